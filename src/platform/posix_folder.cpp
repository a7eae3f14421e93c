// Folders held open, and the per-user private temporary folder.
//
// A held folder is a directory descriptor. A relative path below it is walked one name at a time
// with O_NOFOLLOW, each step relative to the descriptor of the one before, so neither a link met
// on the way nor a rename of the folder or of anything above it can send an operation elsewhere.
//
// The private temporary folder is chosen once: its parent must be a folder where nobody else can
// rename or replace our folder (owned by this user or by root, and not writable by others unless
// the sticky bit is set), and the folder itself must be a real folder of this user. It is then
// held, so every later operation goes to the folder that was checked.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix_files.h"

namespace vellomir::platform::posix {
namespace {

// Deeper trees than this are not the workspace's (member names are at most 260 bytes long); the
// removal in a signal handler keeps its stack bounded by not going further.
constexpr int kMaxRemovalDepth = 300;

// The folder that holds the last name of a relative path, and that name.
class Resolved {
 public:
  Resolved(int root, UniqueFd owned, std::string name)
      : root_(root), owned_(std::move(owned)), name_(std::move(name)) {}
  int folder() const { return owned_.get() >= 0 ? owned_.get() : root_; }
  const std::string& name() const { return name_; }

 private:
  int root_;
  UniqueFd owned_;  // the folder reached, when it is not the root itself
  std::string name_;
};

// Walks `relative` from `root`: every name but the last must be a real folder, reached without
// following a link. An empty path names the root itself ("."). Nothing for an absolute path, a
// name that is empty, "." or "..", or a step that is not a real folder.
std::optional<Resolved> Resolve(int root, const Path& relative) {
  if (relative.empty()) return Resolved(root, UniqueFd(), ".");
  if (relative.find(u'\0') != Path::npos) return std::nullopt;
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find(kSeparator, start);
    if (end == Path::npos) end = relative.size();
    const std::u16string_view name(relative.data() + start, end - start);
    if (name.empty() || name == u"." || name == u"..") return std::nullopt;
    names.push_back(ToNative(name));
    start = end + 1;
  }
  UniqueFd current;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    const int from = current.get() >= 0 ? current.get() : root;
    UniqueFd next(::openat(from, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::nullopt;
    current = std::move(next);
  }
  return Resolved(root, std::move(current), std::move(names.back()));
}

// The Linux directory entry that getdents64 fills in.
struct DirectoryEntry64 {
  ino64_t inode;
  off64_t next;
  unsigned short length;
  unsigned char type;
  char name[1];
};

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool SameAsciiName(const char* native, const char16_t* keep) {
  if (keep == nullptr) return false;
  size_t i = 0;
  for (; keep[i] != u'\0'; ++i) {
    if (keep[i] > 0x7F || static_cast<unsigned char>(native[i]) != keep[i]) return false;
  }
  return native[i] == '\0';
}

// Removes everything in the open folder `fd` but `keep`, never following a link. Only system
// calls, no allocation: safe in a signal handler. The listing is read afresh until a pass
// removes nothing, since entries removed during a pass may hide others from it.
void RemoveContents(int fd, const char16_t* keep, int depth) noexcept {
  alignas(8) char buffer[4096];
  for (;;) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return;
    bool removed = false;
    for (;;) {
      const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const DirectoryEntry64*>(buffer + at);
        at += entry->length;
        const char* name = entry->name;
        if (IsDotOrDotDot(name) || SameAsciiName(name, keep)) continue;
        if (::unlinkat(fd, name, 0) == 0) {
          removed = true;
          continue;
        }
        if (errno != EISDIR && errno != EPERM) continue;
        const int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        // A read-only folder of the workspace keeps its entries even from its owner.
        ::fchmod(sub, S_IRWXU);
        if (depth < kMaxRemovalDepth) RemoveContents(sub, nullptr, depth + 1);
        ::close(sub);
        if (::unlinkat(fd, name, AT_REMOVEDIR) == 0) removed = true;
      }
    }
    if (!removed) return;
  }
}

bool IsEmptyFolder(int fd) {
  alignas(8) char buffer[4096];
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) return true;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const DirectoryEntry64*>(buffer + at);
      at += entry->length;
      if (!IsDotOrDotDot(entry->name)) return false;
    }
  }
}

class PosixFolder final : public Folder {
 public:
  PosixFolder(int fd, Path path) : fd_(fd), path_(std::move(path)) {}

  const Path& OpenedPath() const override { return path_; }

  std::unique_ptr<Folder> OpenFolder(const Path& relative) override {
    const std::optional<Resolved> at = Resolve(fd_.get(), relative);
    if (!at) return nullptr;
    const int fd = OpenFolderAt(at->folder(), at->name());
    if (fd < 0) return nullptr;
    return HoldFolder(fd, Below(relative));
  }

  std::unique_ptr<File> CreateFile(const Path& relative, CreateMode mode,
                                   uint32_t attributes) override {
    const std::optional<Resolved> at = Resolve(fd_.get(), relative);
    if (!at) return nullptr;
    return CreateFileAt(at->folder(), at->name(), ToNative(Below(relative)), mode, attributes);
  }

  std::unique_ptr<File> OpenSharedRead(const Path& relative) override {
    const std::optional<Resolved> at = Resolve(fd_.get(), relative);
    if (!at) return nullptr;
    return OpenForReadingAt(at->folder(), at->name(), ToNative(Below(relative)), LOCK_SH,
                            LastLink::kRefuse);
  }

  bool Exists(const Path& relative) override {
    const std::optional<Resolved> at = Resolve(fd_.get(), relative);
    return at && ExistsAt(at->folder(), at->name());
  }

  bool IsFolder(const Path& relative) override {
    const std::optional<Resolved> at = Resolve(fd_.get(), relative);
    return at && IsFolderAt(at->folder(), at->name());
  }

  bool DeleteFile(const Path& relative) override {
    const std::optional<Resolved> at = Resolve(fd_.get(), relative);
    return at && DeleteFileAt(at->folder(), at->name());
  }

  bool CreateFolder(const Path& relative) override {
    const std::optional<Resolved> at = Resolve(fd_.get(), relative);
    return at && CreateFolderAt(at->folder(), at->name());
  }

  bool RemoveFolder(const Path& relative) override {
    const std::optional<Resolved> at = Resolve(fd_.get(), relative);
    return at && RemoveFolderAt(at->folder(), at->name());
  }

  std::optional<std::vector<FolderEntry>> ListFolder(const Path& relative) override {
    const std::optional<Resolved> at = Resolve(fd_.get(), relative);
    if (!at) return std::nullopt;
    return ListFolderAt(at->folder(), at->name());
  }

  bool SetNormalAttributes(const Path& relative) override {
    const std::optional<Resolved> at = Resolve(fd_.get(), relative);
    return at && SetNormalAttributesAt(at->folder(), at->name());
  }

  bool MoveFile(const Path& from, const Path& to) override {
    const std::optional<Resolved> source = Resolve(fd_.get(), from);
    const std::optional<Resolved> target = Resolve(fd_.get(), to);
    return source && target &&
           MoveFileAt(source->folder(), source->name(), target->folder(), target->name());
  }

  std::unique_ptr<FileLock> LockExclusive(const Path& relative) override {
    const std::optional<Resolved> at = Resolve(fd_.get(), relative);
    if (!at) return nullptr;
    return LockExclusiveAt(at->folder(), at->name());
  }

  void RemoveContentsNow(const char16_t* keep) noexcept override {
    RemoveContents(fd_.get(), keep, 0);
  }

 private:
  Path Below(const Path& relative) const {
    if (relative.empty()) return path_;
    return path_ + kSeparator + relative;
  }

  UniqueFd fd_;
  Path path_;
};

// The folders that may hold the private folder, in the order they are tried: $TMPDIR when it
// names an absolute path, then /tmp.
std::vector<std::string> TempFolderCandidates() {
  std::vector<std::string> candidates;
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] == '/') {
    std::string folder = tmpdir;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    candidates.push_back(folder);
  }
  if (candidates.empty() || candidates[0] != "/tmp") candidates.push_back("/tmp");
  return candidates;
}

// A folder in which nobody else can rename, remove or replace this user's folder: owned by this
// user or by root, and either closed to others' writes or marked with the sticky bit (which
// restricts renaming and removing an entry to its owner).
bool IsSafeParent(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !others_write || (st.st_mode & S_ISVTX) != 0;
}

// Opens (creating it when missing) the private folder `name` in `parent`: a real folder owned by
// this user. One that others could enter is closed and then emptied, links removed and never
// followed, so that nothing someone planted in it is used; when it cannot be emptied it is
// refused. -1 when the folder cannot be had.
int OpenPrivateFolderIn(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), S_IRWXU) != 0 && errno != EEXIST) return -1;
  UniqueFd fd(OpenFolderAt(parent, name));
  if (fd.get() < 0) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return -1;
  if ((st.st_mode & 07777) != S_IRWXU && ::fchmod(fd.get(), S_IRWXU) != 0) return -1;
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    RemoveContents(fd.get(), nullptr, 0);
    if (!IsEmptyFolder(fd.get())) return -1;
  }
  return fd.release();
}

}  // namespace

std::unique_ptr<Folder> HoldFolder(int fd, Path path) {
  return std::make_unique<PosixFolder>(fd, std::move(path));
}

std::unique_ptr<Folder> OpenPrivateTempFolder() {
  const std::string name = "vellomir-" + std::to_string(static_cast<unsigned long>(::geteuid()));
  for (const std::string& candidate : TempFolderCandidates()) {
    // The system's temporary folder may itself be reached through a link; what counts is the
    // folder that was opened.
    UniqueFd parent(::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0 || !IsSafeParent(parent.get())) continue;
    // A private folder that is refused (a link, another user's) means no workspace: someone is
    // meddling, and another candidate would only hide it.
    const int fd = OpenPrivateFolderIn(parent.get(), name);
    if (fd < 0) return nullptr;
    const std::string path = candidate == "/" ? "/" + name : candidate + "/" + name;
    return HoldFolder(fd, FromNative(path));
  }
  return nullptr;
}

}  // namespace vellomir::platform::posix
