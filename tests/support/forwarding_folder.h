// A held folder for test file systems: forwards every call to a real one, after telling a hook the
// operation and the whole path it names, which may refuse it, and lets every file opened through
// it be wrapped. Folders opened below it forward the same way. Used by the file system that fails
// on cue and by the fuzz targets' guard against changes outside the workspace.
#ifndef VELLOMIR_TESTS_SUPPORT_FORWARDING_FOLDER_H_
#define VELLOMIR_TESTS_SUPPORT_FORWARDING_FOLDER_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace vellomir::testing {

class ForwardingFolder final : public platform::Folder {
 public:
  struct Hooks {
    // Called before every operation with its name ("CreateFile", "DeleteFile", ...; a MoveFile is
    // announced as "MoveFile" with its source, then "MoveFileTarget" with its target) and the
    // whole path it names, in UTF-8. False refuses the operation: it fails without reaching the
    // real folder.
    std::function<bool(const char* operation, const std::string& path)> before;
    // Wraps each file opened through the folder; `created` for CreateFile.
    std::function<std::unique_ptr<platform::File>(std::unique_ptr<platform::File> file,
                                                  const std::string& path, bool created)>
        wrap;
    // Sees each listing of the folder at `path`, and may change what it says of its entries.
    std::function<void(const std::string& path, std::vector<platform::FolderEntry>& entries)>
        listed;
  };

  // Nothing when `real` is nothing.
  static std::unique_ptr<platform::Folder> Wrap(std::unique_ptr<platform::Folder> real,
                                                std::shared_ptr<const Hooks> hooks) {
    if (!real) return nullptr;
    return std::unique_ptr<platform::Folder>(new ForwardingFolder(std::move(real), hooks));
  }

  const platform::Path& OpenedPath() const override { return real_->OpenedPath(); }
  std::unique_ptr<platform::Folder> OpenFolder(const platform::Path& relative) override {
    if (!Before("OpenFolder", relative)) return nullptr;
    return Wrap(real_->OpenFolder(relative), hooks_);
  }
  std::unique_ptr<platform::File> CreateFile(const platform::Path& relative,
                                             platform::CreateMode mode,
                                             uint32_t attributes) override {
    if (!Before("CreateFile", relative)) return nullptr;
    return Wrapped(real_->CreateFile(relative, mode, attributes), relative, true);
  }
  std::unique_ptr<platform::File> OpenSharedRead(const platform::Path& relative) override {
    if (!Before("OpenSharedRead", relative)) return nullptr;
    return Wrapped(real_->OpenSharedRead(relative), relative, false);
  }
  bool Exists(const platform::Path& relative) override {
    return Before("Exists", relative) && real_->Exists(relative);
  }
  bool IsFolder(const platform::Path& relative) override {
    return Before("IsFolder", relative) && real_->IsFolder(relative);
  }
  bool DeleteFile(const platform::Path& relative) override {
    return Before("DeleteFile", relative) && real_->DeleteFile(relative);
  }
  bool CreateFolder(const platform::Path& relative) override {
    return Before("CreateFolder", relative) && real_->CreateFolder(relative);
  }
  bool RemoveFolder(const platform::Path& relative) override {
    return Before("RemoveFolder", relative) && real_->RemoveFolder(relative);
  }
  std::optional<std::vector<platform::FolderEntry>> ListFolder(
      const platform::Path& relative) override {
    if (!Before("ListFolder", relative)) return std::nullopt;
    std::optional<std::vector<platform::FolderEntry>> entries = real_->ListFolder(relative);
    if (entries && hooks_->listed) hooks_->listed(FullPath(relative), *entries);
    return entries;
  }
  bool SetNormalAttributes(const platform::Path& relative) override {
    return Before("SetNormalAttributes", relative) && real_->SetNormalAttributes(relative);
  }
  bool MoveFile(const platform::Path& from, const platform::Path& to) override {
    return Before("MoveFile", from) && Before("MoveFileTarget", to) && real_->MoveFile(from, to);
  }
  std::unique_ptr<platform::FileLock> LockExclusive(const platform::Path& relative) override {
    if (!Before("LockExclusive", relative)) return nullptr;
    return real_->LockExclusive(relative);
  }
  void RemoveContentsNow(const char16_t* keep) noexcept override { real_->RemoveContentsNow(keep); }

 private:
  ForwardingFolder(std::unique_ptr<platform::Folder> real, std::shared_ptr<const Hooks> hooks)
      : real_(std::move(real)), hooks_(std::move(hooks)) {}

  std::string FullPath(const platform::Path& relative) const {
    platform::Path path = real_->OpenedPath();
    if (!relative.empty()) path += platform::kSeparator + relative;
    return platform::ToNative(path);
  }
  bool Before(const char* operation, const platform::Path& relative) const {
    return !hooks_->before || hooks_->before(operation, FullPath(relative));
  }
  std::unique_ptr<platform::File> Wrapped(std::unique_ptr<platform::File> file,
                                          const platform::Path& relative, bool created) const {
    if (!file || !hooks_->wrap) return file;
    return hooks_->wrap(std::move(file), FullPath(relative), created);
  }

  std::unique_ptr<platform::Folder> real_;
  std::shared_ptr<const Hooks> hooks_;
};

}  // namespace vellomir::testing

#endif  // VELLOMIR_TESTS_SUPPORT_FORWARDING_FOLDER_H_
