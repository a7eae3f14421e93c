// The repair workspace: the scratch area in the user's private temporary folder in which one
// document is taken apart and put together again, and the folder operations it needs. The member
// salvage fills it; the repair engine above clears it before and after every document.
//
// With T the per-user temporary folder (GetTempFolder), the workspace is the folder
// T + "TempDirZanth/" that receives the salvaged members, the scratch archive T + "temp12temp.zip",
// the packed result T + "temp12swe.ods" and the folder T + "temp12plain/" in which the encrypted
// parts of a document are decrypted while they are completed. They lie beside the workspace
// folder, so the packer never packs them. The names are fixed; one run at a time per user is the
// rule.
//
// T is checked once and then held open (platform::Folder), and everything below it is reached
// through that handle, never by its path again: renaming T away and putting a link in its place
// during a run redirects nothing.
//
// Usage:
//   const RepairWorkspace workspace = RepairWorkspace::Current();
//   if (!workspace.valid()) return;  // no private folder can be had
//   WorkspaceLock lock(workspace);   // one document at a time per user
//   std::unique_ptr<platform::Folder> members = workspace.OpenMembersFolder();
#ifndef VELLOMIR_SALVAGE_WORKSPACE_H_
#define VELLOMIR_SALVAGE_WORKSPACE_H_

#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vellomir {

// The path of the per-user private temporary folder, ending in the separator, checked afresh at
// every call. Empty when no private folder can be had (see platform::FileSystem::OpenTempFolder);
// nothing is repaired then.
platform::Path GetTempFolder();

// The workspace below the private temporary folder T, which it holds open.
struct RepairWorkspace {
  static constexpr std::u16string_view kFolderName = u"TempDirZanth";
  static constexpr std::u16string_view kScratchArchiveName = u"temp12temp.zip";
  static constexpr std::u16string_view kPackedResultName = u"temp12swe.ods";
  static constexpr std::u16string_view kPlainFolderName = u"temp12plain";

  // T, checked and held open; null when no private folder can be had.
  std::shared_ptr<platform::Folder> temp_folder;

  // The workspace below the private temporary folder, opened afresh.
  static RepairWorkspace Current();
  // The workspace below the folder T at `temp_folder`, held open from now on (a folder the caller
  // made for it, such as the one in which an encrypted package is repaired).
  static RepairWorkspace Below(const platform::Path& temp_folder);
  static RepairWorkspace Below(std::unique_ptr<platform::Folder> temp_folder);
  bool valid() const { return temp_folder != nullptr; }
  // The members' folder T + "TempDirZanth", created when missing, held open. Nothing without a
  // workspace, or when it cannot be made.
  std::unique_ptr<platform::Folder> OpenMembersFolder() const;
  // The path of a name in T ("" without a workspace), for messages and tests only: the workspace
  // is never reached through it.
  platform::Path PathOf(std::u16string_view name) const;
};

// Holds the workspace for one document: the names are fixed, so a second run of the same user (a
// script that starts several repairs at once) waits here until the first is done with its
// document, instead of deleting its files. While it is held, RemoveWorkspaceNow can clear it.
class WorkspaceLock {
 public:
  explicit WorkspaceLock(const RepairWorkspace& workspace);
  ~WorkspaceLock();
  WorkspaceLock(const WorkspaceLock&) = delete;
  WorkspaceLock& operator=(const WorkspaceLock&) = delete;

 private:
  std::shared_ptr<platform::Folder> temp_folder_;
  std::unique_ptr<platform::FileLock> lock_;
};

// Deletes the workspace folder tree, then the packed result, then the scratch archive, then the
// folder of decrypted parts; every failure is ignored.
void ResetWorkspace(const RepairWorkspace& workspace = RepairWorkspace::Current());

// Removes the workspace of the document whose WorkspaceLock is held, at once and with calls that
// are safe in a signal handler; nothing when no document holds it. For a program that is told to
// end at once (a second Ctrl+C): it must not leave gigabytes of scratch files behind.
void RemoveWorkspaceNow() noexcept;

// Folder operations of the workspace.
class CDirectoryManager {
 public:
  virtual ~CDirectoryManager() = default;

  // Removes the folder `relative` below `parent` and everything below it: files whatever their
  // attributes, read-only sub-folders, and links, which are removed themselves and never
  // followed. True when the folder itself was removed; false for an empty path or a missing
  // folder, without any message.
  static bool DeleteFolderTree(platform::Folder& parent, const platform::Path& relative);
  // The same for a folder named by its path; a link in the folder's place is left alone.
  static bool DeleteFolderTree(const platform::Path& folder);

  // Creates every folder along `relative` below `root` that does not exist yet, from the top
  // down. False when the path is empty, so that nothing was tried. Failures of single folders
  // (one that exists already) are ignored.
  static bool CreateFolderPath(platform::Folder& root, const platform::Path& relative);
};

}  // namespace vellomir

#endif  // VELLOMIR_SALVAGE_WORKSPACE_H_
