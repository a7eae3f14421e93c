/*
 * Gives the fuzz targets a private scratch folder, recursive removal, a way to write an input to
 * disk, and two checks that file changes stay inside chosen folders. ScratchFolder makes its
 * folder once and points TMPDIR into it; RemoveTree and RemoveTreeContents recurse into each other
 * to empty and delete it. WrittenOnlyBelow inspects a tree after the fact, while ChangesOnlyBelow
 * installs a Guard as the program's file system for its lifetime and refuses changes outside the
 * allowed folders as they are asked for. Every broken promise ends in Fail, which calls the
 * handler set through SetFailureHandler when there is one.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/platform.h"
#include "support/forwarding_folder.h"

namespace vellomir::fuzz {
namespace {

// Null until SetFailureHandler sets it, and while null Fail only prints and aborts.
FailureHandler g_failure_handler = nullptr;

}  // namespace

// Granting owner access first lets a read-only folder be listed and its entries unlinked.
void RemoveTreeContents(const std::string& folder) {
  ::chmod(folder.c_str(), 0700);
  // All names are gathered before anything is removed, so entries are never deleted while the
  // directory stream is still being read.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  for (const std::string& name : names) RemoveTree(folder + "/" + name);
}

void RemoveTree(const std::string& path) {
  struct stat st {};
  // lstat rather than stat, so a symbolic link to a folder is unlinked and never followed; a path
  // that does not exist is ignored.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // rmdir removes only empty folders, so the contents must go first.
    RemoveTreeContents(path);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

const std::string& ScratchFolder() {
  // The static is initialised on the first call only; every later call returns the same path, even
  // after RemoveScratchFolder has deleted it.
  static const std::string folder = [] {
    const char* parent = std::getenv("VELLOMIR_FUZZ_TMP");
    std::string pattern =
        std::string(parent != nullptr ? parent : "/tmp") + "/vellomir-fuzz-XXXXXX";
    // mkdtemp replaces the six X's in place, which is why it is given the string's writable
    // buffer.
    if (::mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
    ::setenv("TMPDIR", pattern.c_str(), 1);
    return pattern;
  }();
  return folder;
}

void RemoveScratchFolder() {
  RemoveTree(ScratchFolder());
}

std::string WriteInput(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = ScratchFolder() + "/" + name;
  ::chmod(path.c_str(), 0600);
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) Fail("cannot write the input");
  // A zero-size input skips fwrite, and the "wb" open has already left an empty file.
  if (size > 0 && std::fwrite(data, 1, size, out) != size) Fail("cannot write the input");
  std::fclose(out);
  return path;
}

bool WrittenOnlyBelow(const std::string& root, const std::initializer_list<std::string>& allowed) {
  bool clean = true;
  std::function<void(const std::string&, const std::string&)> walk =
      [&](const std::string& dir, const std::string& relative) {
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) return;
        while (const dirent* e = ::readdir(d)) {
          const std::string name = e->d_name;
          if (name == "." || name == "..") continue;
          // The path is relative to the root, for example "a/b", and has no leading slash at the
          // top level.
          const std::string path = relative.empty() ? name : relative + "/" + name;
          bool permitted = false;
          for (const std::string& prefix : allowed) {
            // A path passes if it equals an allowed prefix, lies below one, or lies on the way to
            // one. With "work/out" allowed, "work" and "work/out/x" pass, but "workshop" fails
            // because the added "/" stops a partial name match.
            permitted = permitted || path == prefix || path.rfind(prefix + "/", 0) == 0 ||
                        prefix.rfind(path + "/", 0) == 0;
          }
          if (!permitted) {
            std::fprintf(stderr, "written outside the workspace: %s\n", path.c_str());
            // The walk continues after a violation, so every stray path is printed.
            clean = false;
          }
          struct stat st {};
          // A symbolic link is judged by its name only and never descended.
          if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            walk(dir + "/" + name, path);
          }
        }
        ::closedir(d);
      };
  walk(root, "");
  return clean;
}

// Forwards to the system's file system; every path a change names is checked first.
class ChangesOnlyBelow::Guard final : public platform::FileSystem {
 public:
  // Trailing slashes are trimmed so that "pkg/" becomes "pkg" and matches "pkg/x" in Allowed; the
  // size check keeps a lone "/".
  explicit Guard(std::vector<std::string> allowed) : allowed_(std::move(allowed)) {
    for (std::string& folder : allowed_) {
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    }
    // A held folder's changes are checked by the whole path they name, as the path-based ones.
    auto hooks = std::make_shared<testing::ForwardingFolder::Hooks>();
    // Operations not in the list, such as reads, pass through unchecked. Checked paths go through
    // Allowed, so they also record the first violation.
    hooks->before = [this](const char* operation, const std::string& path) {
      static const std::vector<std::string_view> kChanges = {
          "CreateFile", "DeleteFile",     "CreateFolder",        "RemoveFolder",
          "MoveFile",   "MoveFileTarget", "SetNormalAttributes", "LockExclusive"};
      if (std::find(kChanges.begin(), kChanges.end(), operation) == kChanges.end()) return true;
      return Allowed(platform::FromNative(path));
    };
    folder_hooks_ = std::move(hooks);
  }

  // Reads and queries are forwarded without any check.
  std::unique_ptr<platform::File> OpenExclusiveRead(const platform::Path& path) override {
    return real_.OpenExclusiveRead(path);
  }
  std::unique_ptr<platform::File> OpenSharedRead(const platform::Path& path) override {
    return real_.OpenSharedRead(path);
  }
  std::unique_ptr<platform::File> CreateFile(const platform::Path& path, platform::CreateMode mode,
                                             uint32_t attributes) override {
    if (!Allowed(path)) return nullptr;
    return real_.CreateFile(path, mode, attributes);
  }
  bool Exists(const platform::Path& path) override { return real_.Exists(path); }
  bool IsFolder(const platform::Path& path) override { return real_.IsFolder(path); }
  bool NamesFolder(const platform::Path& path) override { return real_.NamesFolder(path); }
  size_t MaxNameLength(const platform::Path& folder) override {
    return real_.MaxNameLength(folder);
  }
  bool DeleteFile(const platform::Path& path) override {
    return Allowed(path) && real_.DeleteFile(path);
  }
  bool CreateFolder(const platform::Path& path) override {
    // Creating the folders above the allowed ones fails anyway (they exist); the salvage tries
    // them as it walks down a path.
    if (IsAbove(path)) return real_.CreateFolder(path);
    return Allowed(path) && real_.CreateFolder(path);
  }
  bool RemoveFolder(const platform::Path& path) override {
    return Allowed(path) && real_.RemoveFolder(path);
  }
  std::optional<std::vector<platform::FolderEntry>> ListFolder(
      const platform::Path& path) override {
    return real_.ListFolder(path);
  }
  bool SetNormalAttributes(const platform::Path& path) override {
    return Allowed(path) && real_.SetNormalAttributes(path);
  }
  bool MoveFile(const platform::Path& from, const platform::Path& to) override {
    return Allowed(from) && Allowed(to) && real_.MoveFile(from, to);
  }
  std::unique_ptr<platform::PendingFile> CreatePendingFile(const platform::Path& folder) override {
    if (!Allowed(folder)) return nullptr;
    return real_.CreatePendingFile(folder);
  }
  std::unique_ptr<platform::FileLock> LockExclusive(const platform::Path& path) override {
    if (!Allowed(path)) return nullptr;
    return real_.LockExclusive(path);
  }
  std::unique_ptr<platform::Folder> OpenFolder(const platform::Path& path) override {
    // Wrapping held folders means changes made relative to them are checked by the whole path they
    // name.
    return testing::ForwardingFolder::Wrap(real_.OpenFolder(path), folder_hooks_);
  }
  std::unique_ptr<platform::Folder> OpenTempFolder() override {
    return testing::ForwardingFolder::Wrap(real_.OpenTempFolder(), folder_hooks_);
  }
  platform::Path CurrentFolder() override { return real_.CurrentFolder(); }
  platform::FileTime CurrentTime() override { return real_.CurrentTime(); }
  int64_t LocalTimeOffsetSeconds() override { return real_.LocalTimeOffsetSeconds(); }

  const std::string& first_violation() const { return first_violation_; }

 private:
  // Below an allowed folder, with every component plainly named.
  bool Allowed(const platform::Path& path) {
    const std::string native = platform::ToNative(path);
    for (const std::string& folder : allowed_) {
      // A prefix match alone is not enough: "/tmp/pkgx" shares the prefix "/tmp/pkg", and the next
      // check rejects it because the next character is not '/'.
      if (native.compare(0, folder.size(), folder) != 0) continue;
      if (native.size() > folder.size() && native[folder.size()] != '/') continue;
      // An empty rest, meaning the allowed folder itself, passes.
      if (NeverClimbs(std::string_view(native).substr(folder.size()))) return true;
    }
    // Only the first refusal is kept, but every refusal still returns false.
    if (first_violation_.empty()) first_violation_ = native;
    return false;
  }

  // A folder on the way to an allowed one.
  bool IsAbove(const platform::Path& path) const {
    // The appended "/" makes "/tmp" count as above an allowed "/tmp/pkg". The allowed folder
    // itself becomes "/tmp/pkg/", which is longer than the folder, so it is not above and is left
    // to Allowed.
    const std::string native = platform::ToNative(path) + "/";
    for (const std::string& folder : allowed_) {
      if (folder.compare(0, native.size(), native) == 0 && NeverClimbs(native)) return true;
    }
    return false;
  }

  // Read component by component after the first separator, the path never climbs above where it
  // starts: a ".." that follows a folder name only leads back into it.
  static bool NeverClimbs(std::string_view rest) {
    // The rest must begin at a separator; a relative path given to IsAbove fails here.
    if (!rest.empty() && rest[0] != '/') return false;
    int64_t depth = 0;
    size_t start = 0;
    while (start < rest.size()) {
      // The search starts one past the '/' at start. For "/a/../..", the depth goes 1, 0, then -1,
      // so the path is refused. For "/a//./b/..", the empty and "." components are skipped, the
      // depth ends at 1, and the path passes.
      const size_t end = std::min(rest.find('/', start + 1), rest.size());
      const std::string_view component = rest.substr(start + 1, end - start - 1);
      if (component == "..") {
        if (--depth < 0) return false;
      } else if (!component.empty() && component != ".") {
        ++depth;
      }
      start = end;
    }
    return true;
  }

  std::vector<std::string> allowed_;
  std::shared_ptr<const testing::ForwardingFolder::Hooks> folder_hooks_;
  std::string first_violation_;
  // Calls are forwarded to the system's file system rather than to the one this guard stands in
  // for.
  platform::FileSystem& real_ = platform::SystemFs();
};

// guard_ is declared before scope_, so the guard is built first and, in reverse order, the scope
// is torn down before the guard goes away.
ChangesOnlyBelow::ChangesOnlyBelow(std::initializer_list<std::string> allowed_folders)
    : guard_(std::make_unique<Guard>(std::vector<std::string>(allowed_folders))),
      scope_(std::make_unique<platform::ScopedFileSystem>(*guard_)) {}

ChangesOnlyBelow::~ChangesOnlyBelow() = default;

void ChangesOnlyBelow::Check() const {
  if (!guard_->first_violation().empty()) {
    std::fprintf(stderr, "changed outside the allowed folders: %s\n",
                 guard_->first_violation().c_str());
    Fail("a change outside the allowed folders");
  }
}

void SetFailureHandler(FailureHandler handler) {
  g_failure_handler = handler;
}

void Fail(const char* what) {
  // A handler may throw instead of returning; if it returns, Fail still prints and aborts, keeping
  // its noreturn promise.
  if (g_failure_handler != nullptr) g_failure_handler(what);
  std::fprintf(stderr, "fuzz target failed: %s\n", what);
  std::abort();
}

}  // namespace vellomir::fuzz
