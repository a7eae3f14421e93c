// The POSIX file operations shared by the path-based file system (posix_file_system.cpp) and the
// folders held open (posix_folder.cpp). Each works on a name in a folder given by its descriptor:
// the path-based calls pass AT_FDCWD and the whole path, a held folder passes the folder that holds
// the last name of a relative path, reached without following links, and that last name.
#ifndef VELLOMIR_PLATFORM_POSIX_FILES_H_
#define VELLOMIR_PLATFORM_POSIX_FILES_H_

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vellomir::platform::posix {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Whether opening a file follows a link that stands at its last name.
enum class LastLink { kFollow, kRefuse };

// `name` is the native name in `folder`; `display` the whole path, kept by an open file for its
// attributes (a name that begins with "." is hidden).
std::unique_ptr<File> OpenForReadingAt(int folder, const std::string& name, std::string display,
                                       int lock, LastLink link);
std::unique_ptr<File> CreateFileAt(int folder, const std::string& name, std::string display,
                                   CreateMode mode, uint32_t attributes);
bool ExistsAt(int folder, const std::string& name);
bool IsFolderAt(int folder, const std::string& name);
bool DeleteFileAt(int folder, const std::string& name);
bool CreateFolderAt(int folder, const std::string& name);
bool RemoveFolderAt(int folder, const std::string& name);
std::optional<std::vector<FolderEntry>> ListFolderAt(int folder, const std::string& name);
bool SetNormalAttributesAt(int folder, const std::string& name);
bool MoveFileAt(int from_folder, const std::string& from, int to_folder, const std::string& to);
std::unique_ptr<FileLock> LockExclusiveAt(int folder, const std::string& name);

// A real folder at `name` in `folder`, opened for listing; -1 for a link or anything else.
int OpenFolderAt(int folder, const std::string& name);
// Holds the open folder `fd` (taken over), opened at `path`.
std::unique_ptr<Folder> HoldFolder(int fd, Path path);
// The per-user private temporary folder, checked and held (FileSystem::OpenTempFolder).
std::unique_ptr<Folder> OpenPrivateTempFolder();

}  // namespace vellomir::platform::posix

#endif  // VELLOMIR_PLATFORM_POSIX_FILES_H_
