// Arbitrary bytes as a source document: the whole salvage into the private workspace, which
// nothing may leave, one record for every local header, and no member found through the index
// or by a header's shape in the place of one found by its header.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "fuzz_support.h"
#include "platform/platform.h"
#include "salvage/salvage.h"
#include "salvage/workspace.h"

VELLOMIR_FUZZ_TARGET(SalvageInput) {
  using namespace vellomir;
  const std::string source_path = fuzz::WriteInput("source.ods", data, size);
  const std::string private_folder = "vellomir-" + std::to_string(::geteuid());
  const RepairWorkspace workspace = RepairWorkspace::Current();
  if (!workspace.valid()) fuzz::Fail("no workspace");
  {
    const fuzz::ChangesOnlyBelow guard(
        {platform::ToNative(workspace.PathOf(RepairWorkspace::kFolderName)),
         platform::ToNative(workspace.PathOf(RepairWorkspace::kScratchArchiveName))});
    auto source = platform::Fs().OpenExclusiveRead(platform::FromNative(source_path));
    if (!source) fuzz::Fail("cannot open the source");
    std::vector<int64_t> headers, descriptors;
    std::vector<MemberRecord> members;
    ExtractMembers(*source, workspace, &headers, &descriptors, &members);
    // One record for every local header, and more for members found through the index or by a
    // header's shape; none of those took the name of a member found by its header.
    std::vector<int64_t> recorded;
    std::set<platform::Path> written_by_headers;
    for (const MemberRecord& member : members) {
      recorded.push_back(member.header_offset);
      // Only a header whose member wrote its file holds the name: one left out (overlapping
      // another, beyond the workspace's bound, a name no package may carry) or refused does not.
      const bool wrote = member.outcome == MemberRecord::Outcome::kWhole ||
                         member.outcome == MemberRecord::Outcome::kPartial ||
                         member.outcome == MemberRecord::Outcome::kCrcMismatch;
      if (member.found_by == MemberRecord::FoundBy::kLocalHeader && wrote &&
          !member.workspace_name.empty()) {
        written_by_headers.insert(member.workspace_name);
      }
    }
    std::sort(recorded.begin(), recorded.end());
    if (!std::includes(recorded.begin(), recorded.end(), headers.begin(), headers.end())) {
      fuzz::Fail("a header without its record");
    }
    for (const MemberRecord& member : members) {
      if (member.found_by != MemberRecord::FoundBy::kLocalHeader &&
          written_by_headers.count(member.workspace_name) != 0) {
        fuzz::Fail("a member found otherwise took the name of one found by its header");
      }
    }
    guard.Check();
  }
  if (!fuzz::WrittenOnlyBelow(
          fuzz::ScratchFolder(),
          {"source.ods", private_folder + "/TempDirZanth", private_folder + "/temp12temp.zip"})) {
    fuzz::Fail("a file outside the workspace");
  }
  ResetWorkspace(workspace);
  return 0;
}
