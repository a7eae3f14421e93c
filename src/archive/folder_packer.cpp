// Packs the repair workspace into a new archive: every file below the root, named relative to it,
// folders walked depth first.
#include <algorithm>
#include <string>
#include <vector>

#include "archive/archive.h"

namespace vellomir {
namespace {

constexpr std::u16string_view kMimetypeName = u"mimetype";

platform::Path WithSeparator(platform::Path path) {
  if (path.empty() || path.back() != platform::kSeparator) path.push_back(platform::kSeparator);
  return path;
}

struct ListedEntry {
  std::string sort_key;  // the 8-bit name, compared byte by byte
  platform::FolderEntry entry;
};

bool IsMimetype(const platform::FolderEntry& entry) {
  return !entry.is_folder && entry.name == kMimetypeName;
}

// The order in which a folder's entries go into the archive. Listings come in whatever order the
// file system keeps, so sorting them is what makes the same workspace give the same archive. An
// OpenDocument package must begin with its "mimetype" member, so a root-level one goes first.
std::vector<ListedEntry> PackingOrder(std::vector<platform::FolderEntry> listing, bool at_root) {
  std::vector<ListedEntry> entries;
  entries.reserve(listing.size());
  for (platform::FolderEntry& entry : listing) {
    std::string key = platform::ToNative(entry.name);
    entries.push_back(ListedEntry{std::move(key), std::move(entry)});
  }
  std::sort(entries.begin(), entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.sort_key < b.sort_key; });
  if (at_root) {
    std::stable_partition(entries.begin(), entries.end(),
                          [](const ListedEntry& e) { return IsMimetype(e.entry); });
  }
  return entries;
}

// The "mimetype" member is stored without an extra field, so that tools that recognise a document
// by its first bytes find the media type right after the name; members asked to be stored are
// stored; the rest is left to the writer, which copies a file's compressed form where one is
// known.
ZipEntryOptions OptionsFor(bool root_mimetype, std::u16string entry_name, ProgressMeter* progress,
                           const std::set<std::u16string>& stored, const CompressedForm* form) {
  ZipEntryOptions options;
  std::replace(entry_name.begin(), entry_name.end(), platform::kSeparator, u'/');
  if (root_mimetype) {
    options.method = ZipMethod::kStored;
    options.timestamp_field = false;
  } else if (stored.count(entry_name) != 0) {
    options.method = ZipMethod::kStored;
  } else {
    options.copy_from = form;
  }
  options.progress = progress;
  return options;
}

const CompressedForm* FormOf(const CompressedForms* forms, const platform::Path& relative) {
  if (forms == nullptr) return nullptr;
  const auto found = forms->find(relative);
  return found == forms->end() ? nullptr : &found->second;
}

// The files below `relative` in `root`, in packing order, depth first: `visit` is called with the
// entry name of each (its path below the root), its listing entry and whether it is the root's
// "mimetype", and ends the walk by answering false. False when a listing failed or `visit` ended
// the walk.
template <typename Visit>
bool WalkInPackingOrder(platform::Folder& root, const platform::Path& relative, Visit& visit) {
  const bool at_root = relative.empty();
  std::optional<std::vector<platform::FolderEntry>> listing = root.ListFolder(relative);
  if (!listing) return false;
  for (const ListedEntry& listed : PackingOrder(std::move(*listing), at_root)) {
    const platform::FolderEntry& entry = listed.entry;
    const platform::Path path = at_root ? entry.name : relative + platform::kSeparator + entry.name;
    // The held root is walked without following links: a link in the workspace, to a file or to
    // a folder, cannot be opened through it, so nothing outside is ever packed (opening it fails,
    // which ends the walk as any file that cannot be read does).
    if (entry.is_folder) {
      if (!WalkInPackingOrder(root, path, visit)) return false;
      continue;
    }
    if (!visit(path, entry, IsMimetype(entry) && at_root)) return false;
  }
  return true;
}

// The bytes of every file below `root`, as its listings give them: what packing it will read.
uint64_t FolderTreeSize(platform::Folder& root) {
  uint64_t size = 0;
  auto add = [&](const platform::Path&, const platform::FolderEntry& entry, bool) {
    size += entry.size;
    return true;
  };
  WalkInPackingOrder(root, platform::Path(), add);
  return size;
}

struct PackOutcome {
  bool closed = false;      // the central directory was written: the archive is of use
  bool every_file = false;  // the walk went through every file
};

// Packs the whole of `root` (nothing for none) into `writer` and closes it.
PackOutcome PackAndClose(ZipWriter& writer, platform::Folder* root, ProgressMeter* progress,
                         const std::set<std::u16string>& stored, const CompressedForms* forms) {
  if (progress != nullptr) progress->Begin(root != nullptr ? FolderTreeSize(*root) : 0);
  // A file that cannot be read or written ends the walk; the entries before it are kept and the
  // archive is closed all the same, so that what could be salvaged is saved.
  PackOutcome outcome;
  outcome.every_file =
      root == nullptr || AddFolderTree(writer, *root, platform::Path(), progress, stored, forms);
  outcome.closed = writer.Close() == ZipStatus::kOk;
  return outcome;
}

}  // namespace

bool AddFolderTree(ZipWriter& writer, platform::Folder& root, const platform::Path& relative,
                   ProgressMeter* progress, const std::set<std::u16string>& stored,
                   const CompressedForms* forms) {
  auto add = [&](const platform::Path& entry_name, const platform::FolderEntry&,
                 bool root_mimetype) {
    const ZipStatus status = writer.AddFile(
        entry_name, root.OpenSharedRead(entry_name),
        OptionsFor(root_mimetype, entry_name, progress, stored, FormOf(forms, entry_name)));
    // A file the format cannot hold (a name of more than 259 bytes, a size of 4 GiB or more, an
    // entry past the 65,535th) is passed over: it was never written, and ending the walk there
    // would lose every member after it while the archive looks whole.
    return status == ZipStatus::kOk || status == ZipStatus::kBadArgument;
  };
  return WalkInPackingOrder(root, relative, add);
}

bool AddFolderTree(ZipWriter& writer, const platform::Path& folder, const platform::Path& root,
                   ProgressMeter* progress, const std::set<std::u16string>& stored) {
  const platform::Path folder_path = WithSeparator(folder);
  const platform::Path root_path = WithSeparator(root);
  // Entry names are the part of the path below the root; a folder elsewhere has none.
  if (folder_path.compare(0, root_path.size(), root_path) != 0) return false;
  platform::Path relative = folder_path.substr(root_path.size());
  if (!relative.empty()) relative.pop_back();
  const std::unique_ptr<platform::Folder> held = platform::Fs().OpenFolder(root_path);
  return held != nullptr && AddFolderTree(writer, *held, relative, progress, stored);
}

bool PackFolder(platform::Folder* root, platform::Folder& archive_folder,
                const platform::Path& archive_name, ProgressMeter* progress,
                const std::set<std::u16string>& stored, const CompressedForms* forms) {
  std::unique_ptr<ZipWriter> writer = ZipWriter::Create(
      archive_folder.CreateFile(archive_name, platform::CreateMode::kReplace, 0), nullptr);
  if (!writer) return false;
  // Without its central directory the archive is of no use, and saving it would pass a broken
  // result for a repaired one: it is removed, so the caller sees that packing failed.
  const PackOutcome packed = PackAndClose(*writer, root, progress, stored, forms);
  if (!packed.closed) archive_folder.DeleteFile(archive_name);
  return packed.closed && packed.every_file;
}

bool PackFolder(const platform::Path& folder_root, const platform::Path& archive_path,
                ProgressMeter* progress, const std::set<std::u16string>& stored) {
  std::unique_ptr<ZipWriter> writer = ZipWriter::Create(archive_path, nullptr);
  if (!writer) return false;
  const std::unique_ptr<platform::Folder> root = platform::Fs().OpenFolder(folder_root);
  const PackOutcome packed = PackAndClose(*writer, root.get(), progress, stored, nullptr);
  if (!packed.closed) platform::Fs().DeleteFile(archive_path);
  // A root that cannot be opened is a walk that could not list it.
  return packed.closed && packed.every_file && root != nullptr;
}

std::vector<platform::Path> FilesBeyondTheFormat(platform::Folder& root,
                                                 const ZipWriterLimits& limits) {
  std::vector<platform::Path> beyond;
  uint32_t entries = 0;
  auto check = [&](const platform::Path& entry_name, const platform::FolderEntry& entry, bool) {
    const bool fits = platform::ToNative(entry_name).size() <= limits.max_name_size &&
                      entry.size <= limits.max_source_size && entries < limits.max_entries;
    if (fits) {
      ++entries;
    } else {
      beyond.push_back(entry_name);
    }
    return true;
  };
  WalkInPackingOrder(root, platform::Path(), check);
  return beyond;
}

}  // namespace vellomir
