/*
 * Stands between the code under test and a real file system (real_): each call is first reported
 * to the optional `before` callback, then forwarded, and the files it returns are wrapped in
 * FaultyFile so a test can inject failures. The failures can hit the Nth seek or write on created
 * files, reads at chosen byte ranges, or writes past a capacity, and creating files, creating
 * pending files and publishing can be refused. Paths are chosen by substring. Count-only paths
 * skip the real data and only track a size, which is kept per path across close and reopen under a
 * mutex and shown in Info, Size and folder listings. Folders are wrapped by ForwardingFolder,
 * whose hooks lead back into the same faults.
 */
#include "support/faulty_file_system.h"

#include <algorithm>

#include "support/forwarding_folder.h"
#include "support/test_support.h"

namespace vellomir::testing {
namespace {

// An empty part matches nothing, so an empty pattern never selects every path.
bool Matches(const std::string& path, const std::string& part) {
  return !part.empty() && path.find(part) != std::string::npos;
}

}  // namespace

// Forwards every call to the real file and fails reads, writes and repositionings where told to.
template <typename Base>
class FaultyFileSystem::FaultyFile : public Base {
 public:
  // A reopened count-only file starts from the size recorded when its creator was destroyed, or 0
  // if none was.
  FaultyFile(std::unique_ptr<Base> real, FaultyFileSystem& owner, std::string path, bool created)
      : real_(std::move(real)),
        owner_(owner),
        path_(std::move(path)),
        created_(created),
        count_only_(owner.CountsOnly(path_)) {
    // A count-only file opened again has the size counted when it was written.
    if (count_only_ && !created_) counted_size_ = owner_.CountedSize(path_);
  }
  // Only a created file records its counted size, so a truncation made through a reopened file is
  // not kept.
  ~FaultyFile() override {
    if (count_only_ && created_) owner_.RememberCountedSize(path_, counted_size_);
  }

  bool Seek(int64_t offset) override {
    // seeks_ is one counter for the whole file system and advances only on created files, so
    // failing_seek 0 fails the first seek on any created file, whichever file it is.
    if (created_ && owner_.faults_.failing_seek == owner_.seeks_++) return false;
    // Count-only files never move the real file; they keep position_ alone and refuse negative
    // offsets themselves.
    if (!count_only_ && !real_->Seek(offset)) return false;
    if (count_only_ && offset < 0) return false;
    position_ = offset;
    return true;
  }
  int64_t Read(void* buffer, size_t size) override {
    // The fault window is clamped to the real file's size. At position 100, a 50-byte read and a
    // fault from offset 120 gives failing 120, so the read shrinks to 20 bytes; kWholeReadFails
    // returns -1 instead.
    const int64_t end = std::min(position_ + static_cast<int64_t>(size), real_->Size());
    if (const std::optional<int64_t> failing = owner_.FirstFailingOffset(path_, position_, end)) {
      if (owner_.read_fault_mode == ReadFaultMode::kWholeReadFails || *failing == position_) {
        return -1;
      }
      size = static_cast<size_t>(*failing - position_);
    }
    // Faults are checked before this, so count-only files can still be made to fail reads.
    if (count_only_) return 0;
    const int64_t n = real_->Read(buffer, size);
    // The position advances only on bytes actually read; a 0 or -1 result leaves it unchanged.
    if (n > 0) position_ += n;
    return n;
  }
  bool Write(const void* buffer, size_t size) override {
    // Uses the same counting scheme as Seek, with the shared writes_ counter.
    if (created_ && owner_.faults_.failing_write == owner_.writes_++) return false;
    const std::optional<uint64_t> capacity = owner_.CapacityFor(path_, created_);
    // With capacity 1000 at position 990, a 20-byte write fits 10, leaves position at 1000 and
    // returns false; the next write fits 0.
    if (capacity && static_cast<uint64_t>(position_) + size > *capacity) {
      // A full disk takes what fits, then refuses the rest.
      const uint64_t at = static_cast<uint64_t>(position_);
      const size_t fits = at < *capacity ? static_cast<size_t>(*capacity - at) : 0;
      // If the partial write itself fails, the position stays where it was.
      if (fits > 0 && WriteThrough(buffer, fits)) position_ += static_cast<int64_t>(fits);
      return false;
    }
    if (!WriteThrough(buffer, size)) return false;
    position_ += static_cast<int64_t>(size);
    return true;
  }
  int64_t Size() override {
    if (count_only_) return counted_size_;
    return real_->Size();
  }
  bool IsDiskFile() override { return real_->IsDiskFile(); }
  // Only the size is replaced; times and other fields come from the real file.
  std::optional<platform::FileInfo> Info() override {
    std::optional<platform::FileInfo> info = real_->Info();
    if (info && count_only_) info->size = static_cast<uint64_t>(counted_size_);
    return info;
  }
  bool SetTimes(const platform::FileTimes& times) override { return real_->SetTimes(times); }
  bool Sync() override { return real_->Sync(); }
  // For count-only files the counted size is set directly, so truncating can also grow it.
  bool Truncate(int64_t size) override {
    if (!count_only_) return real_->Truncate(size);
    if (size < 0) return false;
    counted_size_ = size;
    return true;
  }

 protected:
  // The counted size only grows to the furthest byte written: writing 10 bytes at 0 after 50 were
  // counted leaves 50.
  bool WriteThrough(const void* buffer, size_t size) {
    if (!count_only_) return real_->Write(buffer, size);
    counted_size_ = std::max(counted_size_, position_ + static_cast<int64_t>(size));
    return true;
  }

  std::unique_ptr<Base> real_;
  FaultyFileSystem& owner_;
  std::string path_;
  bool created_;
  bool count_only_;
  int64_t position_ = 0;
  int64_t counted_size_ = 0;
};

class FaultyFileSystem::FaultyPendingFile final : public FaultyFile<platform::PendingFile> {
 public:
  using FaultyFile::FaultyFile;
  // refuse_publish short-circuits, so the real pending file is never published and stays
  // unpublished.
  bool Publish(const platform::Path& path) override {
    owner_.Before("Publish", U8(path));
    return !owner_.refuse_publish && real_->Publish(path);
  }
};

void FaultyFileSystem::Before(const char* operation, const std::string& path) const {
  if (before) before(operation, path);
}

std::optional<int64_t> FaultyFileSystem::FirstFailingOffset(const std::string& path, int64_t from,
                                                            int64_t to) const {
  std::optional<int64_t> first;
  for (const ReadFault& fault : read_faults) {
    if (from < to && Matches(path, fault.path_part) && to > fault.from_offset &&
        (!fault.to_offset || from < *fault.to_offset)) {
      const int64_t failing = std::max(from, fault.from_offset);
      first = std::min(first.value_or(failing), failing);
    }
  }
  return first;
}

// Created files begin from faults_.capacity; size faults apply to any opened file that matches,
// and the smallest capacity wins.
std::optional<uint64_t> FaultyFileSystem::CapacityFor(const std::string& path, bool created) const {
  std::optional<uint64_t> capacity;
  if (created) capacity = faults_.capacity;
  for (const SizeFault& fault : size_faults) {
    if (Matches(path, fault.path_part)) {
      capacity = std::min(capacity.value_or(fault.capacity), fault.capacity);
    }
  }
  return capacity;
}

// Shared with ListFolder and with files on other threads, hence the lock.
int64_t FaultyFileSystem::CountedSize(const std::string& path) const {
  const std::lock_guard<std::mutex> hold(counted_mutex_);
  const auto it = counted_sizes_.find(path);
  return it == counted_sizes_.end() ? 0 : it->second;
}

void FaultyFileSystem::RememberCountedSize(const std::string& path, int64_t size) {
  const std::lock_guard<std::mutex> hold(counted_mutex_);
  counted_sizes_[path] = size;
}

bool FaultyFileSystem::RefusesCreate(const std::string& path) const {
  return std::any_of(refuse_create.begin(), refuse_create.end(),
                     [&](const std::string& part) { return Matches(path, part); });
}

bool FaultyFileSystem::CountsOnly(const std::string& path) const {
  return std::any_of(count_only.begin(), count_only.end(),
                     [&](const std::string& part) { return Matches(path, part); });
}

// Opened files are wrapped as not created, so seek and write counters and the default capacity do
// not apply to them.
std::unique_ptr<platform::File> FaultyFileSystem::OpenExclusiveRead(const platform::Path& path) {
  const std::string utf8 = U8(path);
  Before("OpenExclusiveRead", utf8);
  std::unique_ptr<platform::File> real = real_.OpenExclusiveRead(path);
  if (!real) return nullptr;
  return std::make_unique<FaultyFile<platform::File>>(std::move(real), *this, utf8, false);
}

std::unique_ptr<platform::File> FaultyFileSystem::OpenSharedRead(const platform::Path& path) {
  const std::string utf8 = U8(path);
  Before("OpenSharedRead", utf8);
  std::unique_ptr<platform::File> real = real_.OpenSharedRead(path);
  if (!real) return nullptr;
  return std::make_unique<FaultyFile<platform::File>>(std::move(real), *this, utf8, false);
}

std::unique_ptr<platform::File> FaultyFileSystem::CreateFile(const platform::Path& path,
                                                             platform::CreateMode mode,
                                                             uint32_t attributes) {
  const std::string utf8 = U8(path);
  Before("CreateFile", utf8);
  // The refusal comes after the report and before the real file system is touched, so no file
  // appears.
  if (RefusesCreate(utf8)) return nullptr;
  std::unique_ptr<platform::File> real = real_.CreateFile(path, mode, attributes);
  if (!real) return nullptr;
  return std::make_unique<FaultyFile<platform::File>>(std::move(real), *this, utf8, true);
}

// A pending file is matched by its folder's path: count-only, capacity and read faults all use
// that path.
std::unique_ptr<platform::PendingFile> FaultyFileSystem::CreatePendingFile(
    const platform::Path& folder) {
  const std::string utf8 = U8(folder);
  Before("CreatePendingFile", utf8);
  for (const std::string& part : refuse_pending) {
    if (Matches(utf8, part)) return nullptr;
  }
  std::unique_ptr<platform::PendingFile> real = real_.CreatePendingFile(folder);
  if (!real) return nullptr;
  return std::make_unique<FaultyPendingFile>(std::move(real), *this, utf8, true);
}

bool FaultyFileSystem::Exists(const platform::Path& path) {
  Before("Exists", U8(path));
  return real_.Exists(path);
}

bool FaultyFileSystem::IsFolder(const platform::Path& path) {
  Before("IsFolder", U8(path));
  return real_.IsFolder(path);
}

bool FaultyFileSystem::NamesFolder(const platform::Path& path) {
  Before("NamesFolder", U8(path));
  return real_.NamesFolder(path);
}

// This and the clock and folder queries below are forwarded without a report to `before`.
size_t FaultyFileSystem::MaxNameLength(const platform::Path& folder) {
  return real_.MaxNameLength(folder);
}

bool FaultyFileSystem::DeleteFile(const platform::Path& path) {
  Before("DeleteFile", U8(path));
  return real_.DeleteFile(path);
}

bool FaultyFileSystem::CreateFolder(const platform::Path& path) {
  Before("CreateFolder", U8(path));
  return real_.CreateFolder(path);
}

bool FaultyFileSystem::RemoveFolder(const platform::Path& path) {
  Before("RemoveFolder", U8(path));
  return real_.RemoveFolder(path);
}

std::optional<std::vector<platform::FolderEntry>> FaultyFileSystem::ListFolder(
    const platform::Path& path) {
  const std::string utf8 = U8(path);
  Before("ListFolder", utf8);
  std::optional<std::vector<platform::FolderEntry>> entries = real_.ListFolder(path);
  if (entries) ListedCountOnly(utf8, *entries);
  return entries;
}

void FaultyFileSystem::ListedCountOnly(const std::string& folder,
                                       std::vector<platform::FolderEntry>& entries) const {
  for (platform::FolderEntry& entry : entries) {
    // Entry paths are joined with "/", so count-only patterns must match that form; entries never
    // written report size 0.
    const std::string path = folder + "/" + U8(entry.name);
    if (!entry.is_folder && CountsOnly(path)) entry.size = static_cast<uint64_t>(CountedSize(path));
  }
}

bool FaultyFileSystem::SetNormalAttributes(const platform::Path& path) {
  Before("SetNormalAttributes", U8(path));
  return real_.SetNormalAttributes(path);
}

bool FaultyFileSystem::MoveFile(const platform::Path& from, const platform::Path& to) {
  // A move is reported twice, source first, so a test can react to either side.
  Before("MoveFile", U8(from));
  Before("MoveFileTarget", U8(to));
  return real_.MoveFile(from, to);
}

std::unique_ptr<platform::FileLock> FaultyFileSystem::LockExclusive(const platform::Path& path) {
  Before("LockExclusive", U8(path));
  return real_.LockExclusive(path);
}

// The hooks capture this, so the FaultyFileSystem must outlive every folder it returns. Returning
// false from `before` refuses a CreateFile whose path matches refuse_create, and files made inside
// the folder get the same faults as direct ones.
std::unique_ptr<platform::Folder> FaultyFileSystem::Faulty(std::unique_ptr<platform::Folder> real) {
  auto hooks = std::make_shared<ForwardingFolder::Hooks>();
  hooks->before = [this](const char* operation, const std::string& path) {
    Before(operation, path);
    return std::string_view(operation) != "CreateFile" || !RefusesCreate(path);
  };
  hooks->wrap = [this](std::unique_ptr<platform::File> file, const std::string& path,
                       bool created) -> std::unique_ptr<platform::File> {
    return std::make_unique<FaultyFile<platform::File>>(std::move(file), *this, path, created);
  };
  hooks->listed = [this](const std::string& path, std::vector<platform::FolderEntry>& entries) {
    ListedCountOnly(path, entries);
  };
  return ForwardingFolder::Wrap(std::move(real), std::move(hooks));
}

std::unique_ptr<platform::Folder> FaultyFileSystem::OpenFolder(const platform::Path& path) {
  Before("OpenFolder", U8(path));
  return Faulty(real_.OpenFolder(path));
}

std::unique_ptr<platform::Folder> FaultyFileSystem::OpenTempFolder() {
  Before("OpenTempFolder", "");
  return Faulty(real_.OpenTempFolder());
}

platform::Path FaultyFileSystem::CurrentFolder() {
  return real_.CurrentFolder();
}
platform::FileTime FaultyFileSystem::CurrentTime() {
  return real_.CurrentTime();
}
int64_t FaultyFileSystem::LocalTimeOffsetSeconds() {
  return real_.LocalTimeOffsetSeconds();
}

}  // namespace vellomir::testing
