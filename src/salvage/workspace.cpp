// The workspace below the held private temporary folder, and the folder operations that clear
// and fill it.
#include "salvage/workspace.h"

#include <atomic>

namespace vellomir {
namespace {

using platform::Fs;
using platform::Path;

constexpr std::u16string_view kLockName = u"workspace.lock";
constexpr char16_t kLockNameText[] = u"workspace.lock";

// The private folder of the document being repaired, while its WorkspaceLock is held: what
// RemoveWorkspaceNow clears.
std::atomic<platform::Folder*> g_held_temp_folder{nullptr};

Path WithoutTrailingSeparator(Path path) {
  while (path.size() > 1 && path.back() == platform::kSeparator) path.pop_back();
  return path;
}

// Removes everything in `folder`: sub-folders with their trees, files whatever their attributes,
// and links, which are removed and never followed.
void RemoveEverythingIn(platform::Folder& folder) {
  const auto entries = folder.ListFolder(Path());
  if (!entries) return;
  for (const platform::FolderEntry& entry : *entries) {
    if (entry.is_folder) {
      CDirectoryManager::DeleteFolderTree(folder, entry.name);
    } else if (folder.Exists(entry.name)) {
      folder.SetNormalAttributes(entry.name);
      folder.DeleteFile(entry.name);
    }
  }
}

}  // namespace

Path GetTempFolder() {
  const std::unique_ptr<platform::Folder> folder = Fs().OpenTempFolder();
  if (!folder) return Path();
  return folder->OpenedPath() + platform::kSeparator;
}

RepairWorkspace RepairWorkspace::Current() {
  RepairWorkspace workspace;
  workspace.temp_folder = Fs().OpenTempFolder();
  return workspace;
}

RepairWorkspace RepairWorkspace::Below(const Path& temp_folder) {
  return Below(Fs().OpenFolder(temp_folder));
}

RepairWorkspace RepairWorkspace::Below(std::unique_ptr<platform::Folder> temp_folder) {
  RepairWorkspace workspace;
  workspace.temp_folder = std::move(temp_folder);
  return workspace;
}

std::unique_ptr<platform::Folder> RepairWorkspace::OpenMembersFolder() const {
  if (!valid()) return nullptr;
  const Path name(kFolderName);
  temp_folder->CreateFolder(name);  // fails harmlessly when it exists
  return temp_folder->OpenFolder(name);
}

Path RepairWorkspace::PathOf(std::u16string_view name) const {
  if (!valid()) return Path();
  return temp_folder->OpenedPath() + platform::kSeparator + Path(name);
}

WorkspaceLock::WorkspaceLock(const RepairWorkspace& workspace)
    : temp_folder_(workspace.temp_folder) {
  if (!temp_folder_) return;
  lock_ = temp_folder_->LockExclusive(Path(kLockName));
  if (lock_) g_held_temp_folder.store(temp_folder_.get());
}

WorkspaceLock::~WorkspaceLock() {
  // Forgotten before the folder can go, so that a signal arriving now finds nothing to clear.
  if (lock_) g_held_temp_folder.store(nullptr);
}

void ResetWorkspace(const RepairWorkspace& workspace) {
  if (!workspace.valid()) return;
  platform::Folder& temp = *workspace.temp_folder;
  CDirectoryManager::DeleteFolderTree(temp, Path(RepairWorkspace::kFolderName));
  temp.DeleteFile(Path(RepairWorkspace::kPackedResultName));
  temp.DeleteFile(Path(RepairWorkspace::kScratchArchiveName));
  CDirectoryManager::DeleteFolderTree(temp, Path(RepairWorkspace::kPlainFolderName));
}

void RemoveWorkspaceNow() noexcept {
  // Everything in the private folder is the workspace's, but for the lock that another run of the
  // user may be waiting on.
  if (platform::Folder* held = g_held_temp_folder.load()) held->RemoveContentsNow(kLockNameText);
}

bool CDirectoryManager::DeleteFolderTree(platform::Folder& parent, const Path& relative) {
  if (relative.empty()) return false;
  // A link in the folder's place is not a folder: it is left alone here, and its parent's walk
  // removes the link itself.
  if (!parent.IsFolder(relative)) return false;
  // A folder without write permission keeps its entries even for their owner; open it first.
  parent.SetNormalAttributes(relative);
  if (const std::unique_ptr<platform::Folder> folder = parent.OpenFolder(relative)) {
    RemoveEverythingIn(*folder);
  }
  return parent.RemoveFolder(relative);
}

bool CDirectoryManager::DeleteFolderTree(const Path& folder) {
  const Path path = WithoutTrailingSeparator(folder);
  const size_t last = path.rfind(platform::kSeparator);
  if (last == Path::npos || last + 1 == path.size()) return false;
  const Path parent = last == 0 ? Path(1, platform::kSeparator) : path.substr(0, last);
  const std::unique_ptr<platform::Folder> held = Fs().OpenFolder(parent);
  return held != nullptr && DeleteFolderTree(*held, path.substr(last + 1));
}

bool CDirectoryManager::CreateFolderPath(platform::Folder& root, const Path& relative) {
  if (relative.empty()) return false;
  // Every prefix that ends before a separator names a folder above the last one; one that exists
  // already simply fails to be created again.
  for (size_t i = 1; i < relative.size(); ++i) {
    if (relative[i] == platform::kSeparator && relative[i - 1] != platform::kSeparator) {
      root.CreateFolder(relative.substr(0, i));
    }
  }
  if (relative.back() != platform::kSeparator) root.CreateFolder(relative);
  return true;
}

}  // namespace vellomir
