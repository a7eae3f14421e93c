// Member salvage: finds the members of a damaged zip container by their local header signatures,
// without its index, and recovers each into the workspace folder: stored members by copying their
// bytes, deflated ones through a one-entry scratch archive with a rebuilt index that the zip
// reader decodes. Where a local header's signature is damaged, what survives of the container's
// index, and else the header's own shape, still lead to the member.
//
// Usage:
//   std::vector<int64_t> headers, descriptors;
//   std::vector<MemberRecord> members;
//   const RepairWorkspace workspace = RepairWorkspace::Current();
//   ExtractMembers(source_file, workspace, &headers, &descriptors, &members);
#ifndef VELLOMIR_SALVAGE_SALVAGE_H_
#define VELLOMIR_SALVAGE_SALVAGE_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "platform/platform.h"
#include "salvage/part_completion.h"
#include "salvage/recovered_content.h"
#include "salvage/workspace.h"

namespace vellomir {

class ProgressMeter;

// The fixed part of a local file header, as read from the source (every field may be damaged).
struct LocalHeaderInfo {
  uint16_t version_needed = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc32 = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  uint16_t name_length = 0;
  uint16_t extra_length = 0;
};

// What the salvage found out about one local header, for the repair report.
struct MemberRecord {
  enum class Outcome {
    kWhole,         // written, and (where a CRC-32 was known) it matches
    kCrcMismatch,   // written to its end, but its CRC-32 differs from the recorded one
    kPartial,       // written, but cut short: the stream or the copy ended early
    kPassedOver,    // the header was not tried (too close to the end, name too long)
    kInsideMember,  // not tried: it lies inside the data of a member that came out whole with
                    // its CRC-32 confirmed, so it is a byte pattern of that data, not a header
    kUnreadable,    // the header or the name could not be read
    kRefused,       // the reader refused the member's scratch archive, or decoding failed
    kNotWritten,    // the member has no file of its own: see not_written
    kSuperseded,    // a later member of the same name replaced it, or a part the document
                    // needs took its place (a junk file where the part's folder must go)
    kFolder,        // a folder entry (its name ends in a separator): its folder was made
    kOverlapping,   // not written: its data overlap those of a member already written
    kOverBudget,    // not written, or given up: the workspace's bound was reached
    kBeyondFormat,  // written, then left out: a zip container without Zip64 cannot hold it
    kLeftOut,       // not written: in an OpenDocument package, a name that is not valid UTF-8 or
                    // holds control characters, which office programs refuse in a package
  };
  // How the end of the member's data was found.
  enum class EndEvidence { kHeaderSizes, kOwnDescriptor, kNextSignature, kEndOfSource };
  // How the member was found: by its local header's signature, through the container's index
  // where the header's signature is damaged, or by the shape of a header whose signature is
  // damaged and which no index names.
  enum class FoundBy { kLocalHeader, kIndex, kHeaderShape };
  // Why a kNotWritten member has no file of its own.
  enum class NotWritten {
    kNone,
    kNoName,       // its name names no file ("", or folders only)
    kNotCreated,   // its file could not be created
    kWriteFailed,  // a write failed: a full disk or a failing device
    kEarlierKept,  // an earlier member of the same name was decoded and stays
  };

  int64_t header_offset = 0;
  std::u16string name;            // as the header gives it, or the index where it wins
  std::u16string header_name;     // the local header's own name when the index's was taken
  std::u16string workspace_name;  // the file's path below the workspace ("" when none)
  LocalHeaderInfo header;
  Outcome outcome = Outcome::kUnreadable;
  FoundBy found_by = FoundBy::kLocalHeader;
  NotWritten not_written = NotWritten::kNone;
  EndEvidence end = EndEvidence::kEndOfSource;
  uint64_t data_offset = 0;
  uint64_t compressed_size = 0;  // bytes of data taken from the source
  uint64_t written_size = 0;     // bytes written to the member's file
  bool crc_known = false;
  uint32_t expected_crc = 0;
  uint32_t actual_crc = 0;
  // Bits of the compressed data that were found flipped and put right: the member then came out
  // whole, its recorded size and CRC-32 confirming it.
  size_t flipped_bits = 0;
};

// Where the compressed bytes of a deflated member lie in the source.
struct DeflatedData {
  uint64_t data_offset = 0;
  uint64_t compressed_size = 0;
};

// What a salvage gave, in numbers, and which files it could not vouch for; kept also when no
// records are.
struct SalvageSummary {
  uint64_t written = 0;          // members written to the workspace, whole or not
  uint64_t confirmed_whole = 0;  // of them, those that came out whole with a matching CRC-32
  uint64_t damaged = 0;          // of them, those cut short or with a differing CRC-32
  // Headers that gave no file although they may stand for a member: unreadable, passed over,
  // refused, or not written (an earlier copy that stays does not count). A false header inside a
  // member confirmed whole and a folder entry are not among them.
  uint64_t gave_nothing = 0;
  uint64_t unrecorded = 0;   // headers that gave nothing and have no record of their own
  uint64_t overlapping = 0;  // members left out because their data overlap written ones
  uint64_t over_budget = 0;  // members left out because the workspace's bound was reached
  uint64_t budget = 0;       // that bound, in bytes
  // Members whose file could not be created or written (a full disk, a failing device) and that
  // the workspace lacks at the end, by name ("/" between folders), in file order; at most
  // kMaxNamesNotWritten of them.
  std::vector<std::u16string> not_written;
  // The files (paths below the workspace folder) whose last writer was not confirmed whole: cut
  // short, a CRC-32 that differs, or none to compare with. An encrypted part's bytes cannot be
  // checked otherwise.
  std::set<platform::Path> unconfirmed;
  // The deflated member that wrote the workspace's content.xml, when its CRC-32 did not confirm
  // it whole: the completion may decode past its damage.
  std::optional<DeflatedData> damaged_content;
};

// Scans `source` for signatures and recovers every member into the workspace's folder, in the
// order of their headers; then the members whose local header has a damaged signature (see
// damaged_headers.h), which never replace a member found by its header. Fills the ascending lists
// of local header and data descriptor offsets and, when `members` is given, one record per local
// header and per member found otherwise, in file order. Of the headers that gave nothing (passed
// over, unreadable, refused, left out) only the first kMaxRecordsOfNothing are recorded, so that a
// source made of millions of false headers costs no more than its offset lists; the summary counts
// the rest. A member whose data overlap those of a member already written is left out (unless it
// is the only copy of a part the document needs), and what is written in all stays within a bound
// of the source's size that no sound document reaches (deflate's largest ratio). Never fails: what
// cannot be read is missing from the workspace. `progress`, when given, is told how far the work
// has come, of twice the source's size: the scan reads the whole source once, and the recovery of
// the members goes through it once more.
inline constexpr size_t kMaxRecordsOfNothing = 10000;
inline constexpr size_t kMaxNamesNotWritten = 10000;

// What the salvage learns beside the members, for the steps after it.
struct SalvageFindings {
  // Asked for: check the larger XML parts while they are written, on a thread of their own, for
  // the completion step (on machines with more than one core).
  bool check_xml_parts = false;
  // For every file of the workspace that a member wrote whole, with its CRC-32 confirmed: where
  // that member's compressed data lie in the source, by the file's path below the workspace
  // folder. The source must stay open while they are used. At most kMaxVerifiedForms of them, as
  // many as an archive can hold.
  CompressedForms verified_forms;
  // The checks of XML parts made while they were written, when asked for.
  PartChecks part_checks;
};
inline constexpr size_t kMaxVerifiedForms = 65535;

void ExtractMembers(platform::File& source, const RepairWorkspace& workspace,
                    std::vector<int64_t>* local_header_offsets,
                    std::vector<int64_t>* descriptor_offsets, std::vector<MemberRecord>* members,
                    SalvageSummary* summary = nullptr, ProgressMeter* progress = nullptr,
                    SalvageFindings* findings = nullptr);

// Drops what the findings hold of the parts the completion step listed: a part it looked at may
// have been rewritten, and is then packed from its file.
void ForgetCompletedParts(const CompletionResult& completion, SalvageFindings& findings);

// Removes from the workspace's folder the files a zip container without Zip64 records cannot
// hold (a size of 4 GiB or more, a name of more than 259 bytes, the entries past the 65,535th in
// packing order), which the packer would pass over, so that what the completion lists and what the
// report calls kept is what the packed result holds. Marks their records kBeyondFormat and returns
// their member names
// ("/" between folders), in packing order.
std::vector<std::u16string> LeaveOutWhatTheFormatCannotHold(const RepairWorkspace& workspace,
                                                            std::vector<MemberRecord>* members);

// The path below the workspace folder for a member name: "/" and "\" both separate folders; empty
// components, ".", "..", a leading separator and a drive prefix ("C:") are dropped, so the result
// never leaves the workspace. a/../../x.txt gives a/x.txt. Empty when nothing is left (the name
// named only folders).
platform::Path WorkspaceNameOf(std::u16string_view member_name);

}  // namespace vellomir

#endif  // VELLOMIR_SALVAGE_SALVAGE_H_
