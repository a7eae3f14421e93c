// Members the new container cannot hold are taken out of the workspace before the completion lists
// the members and the packer packs them, so that the rebuilt manifest, the report and the result
// agree on what was kept.
#include <map>

#include "archive/archive.h"
#include "salvage/salvage.h"

namespace vellomir {
namespace {

using platform::Path;

std::u16string MemberName(Path path) {
  for (char16_t& c : path) {
    if (c == platform::kSeparator) c = u'/';
  }
  return path;
}

bool Written(const MemberRecord& record) {
  return record.outcome == MemberRecord::Outcome::kWhole ||
         record.outcome == MemberRecord::Outcome::kPartial ||
         record.outcome == MemberRecord::Outcome::kCrcMismatch;
}

}  // namespace

std::vector<std::u16string> LeaveOutWhatTheFormatCannotHold(const RepairWorkspace& workspace,
                                                            std::vector<MemberRecord>* members) {
  std::vector<std::u16string> left_out;
  if (!workspace.valid()) return left_out;
  const std::unique_ptr<platform::Folder> folder =
      workspace.temp_folder->OpenFolder(Path(RepairWorkspace::kFolderName));
  if (!folder) return left_out;
  const std::vector<Path> beyond = FilesBeyondTheFormat(*folder);
  if (beyond.empty()) return left_out;
  // The record of each file is the last one that wrote it.
  std::map<Path, MemberRecord*> writers;
  if (members != nullptr) {
    for (MemberRecord& record : *members) {
      if (Written(record)) writers[record.workspace_name] = &record;
    }
  }
  for (const Path& path : beyond) {
    folder->SetNormalAttributes(path);
    if (!folder->DeleteFile(path)) continue;
    left_out.push_back(MemberName(path));
    if (const auto writer = writers.find(path); writer != writers.end()) {
      writer->second->outcome = MemberRecord::Outcome::kBeyondFormat;
    }
  }
  return left_out;
}

}  // namespace vellomir
