// Content extraction: every local header found by the scan is treated as one member and
// recovered into the workspace folder, in file order.
//
// Where a member's data end is decided by one function (FindMemberEnd) for stored and deflated
// members alike, from the strongest evidence at hand: the header's own sizes when nothing
// contradicts them, else the member's own data descriptor, else the next signature or the end of
// the source. Stored members are then copied byte for byte; a deflated member is wrapped with its
// local header into a one-entry scratch archive whose central record describes exactly those
// bytes, and the zip reader decodes it.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "archive/zip_format.h"
#include "salvage/damaged_headers.h"
#include "salvage/flipped_bits.h"
#include "salvage/header_records.h"
#include "salvage/index_hints.h"
#include "salvage/member_bounds.h"
#include "salvage/member_names.h"
#include "salvage/package_folder.h"
#include "salvage/part_checks.h"
#include "salvage/salvage.h"
#include "salvage/signature_index.h"

namespace vellomir {
namespace {

using platform::Path;
using salvage_internal::BudgetedFile;
using salvage_internal::IndexHints;
using salvage_internal::kMaxNameLength;
using salvage_internal::MemberCandidate;
using salvage_internal::SignatureIndex;

constexpr size_t kHeaderBufferSize = 512;
// XML parts with at least this much data are checked beside their decoding; for smaller ones a
// thread of their own would cost more than it saves.
constexpr int64_t kCheckBesideSize = platform::kBlockSize;
// A header that begins closer than this to the end of the source is passed over.
constexpr int64_t kRoomBeforeTheEnd = 32;
// The format's bound on a member's size; a member whose size is not known is decoded up to it.
constexpr uint32_t kUnknownSizeBound = 0xFFFFFFFF;

struct MemberEnd {
  int64_t offset = 0;
  MemberRecord::EndEvidence evidence = MemberRecord::EndEvidence::kEndOfSource;
  std::optional<int64_t> own_descriptor;
};

struct DescriptorValues {
  uint32_t crc32 = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
};

// A member name turned into a path below the workspace.
struct WorkspacePath {
  Path relative;           // "" when the name names nothing
  bool is_folder = false;  // the name ends in a separator: a folder entry
};

bool IsNameSeparator(char16_t c) {
  return c == u'/' || c == u'\\';
}

WorkspacePath WorkspacePathOf(std::u16string_view name) {
  WorkspacePath result;
  result.is_folder = !name.empty() && IsNameSeparator(name.back());
  size_t start = 0;
  bool first = true;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsNameSeparator(name[end])) ++end;
    std::u16string_view component = name.substr(start, end - start);
    // A drive prefix ("C:") at the front names another place, not a folder.
    if (first && component.size() >= 2 && component[1] == u':' &&
        ((component[0] >= u'A' && component[0] <= u'Z') ||
         (component[0] >= u'a' && component[0] <= u'z'))) {
      component.remove_prefix(2);
    }
    first = false;
    if (!component.empty() && component != u"." && component != u"..") {
      if (!result.relative.empty()) result.relative.push_back(platform::kSeparator);
      result.relative.append(component);
    }
    start = end + 1;
  }
  return result;
}

// Whether the member's file was written, whole or not.
bool WroteAFile(MemberRecord::Outcome outcome) {
  return outcome == MemberRecord::Outcome::kWhole || outcome == MemberRecord::Outcome::kPartial ||
         outcome == MemberRecord::Outcome::kCrcMismatch;
}

class MemberSalvage {
 public:
  // `members` is the workspace's folder (null when it could not be made: nothing is written).
  MemberSalvage(platform::File& source, const SignatureIndex& index, const IndexHints& hints,
                platform::Folder& temp, platform::Folder* members,
                std::vector<MemberRecord>* records, SalvageSummary& summary,
                SalvageFindings* findings)
      : source_(source),
        index_(index),
        hints_(hints),
        temp_(temp),
        members_(members),
        records_(records),
        summary_(summary),
        findings_(findings),
        check_parts_(findings != nullptr && findings->check_xml_parts &&
                     std::thread::hardware_concurrency() > 1),
        budget_left_(salvage_internal::WorkspaceBudget(source.Size())) {
    summary_.budget = budget_left_;
  }

  // `progress` hears the source offset reached, counted from `base` (the bytes of the scan).
  void WatchProgress(ProgressMeter* progress, uint64_t base) {
    progress_ = progress;
    progress_base_ = base;
  }

  void RecoverAll() {
    for (int64_t offset : index_.local_headers) RecoverEntry(offset);
    first_pass_records_ = records_ != nullptr ? records_->size() : 0;
    salvage_internal::RecoverDamagedHeaders(
        source_, index_, hints_, coverage_,
        [this](const MemberCandidate& candidate) { return RecoverCandidate(candidate); });
    // Whether the source is an OpenDocument package is known only once the members behind
    // damaged headers are in too: its mimetype may be one of them.
    RecoverUnsoundNames();
    // Members found after the first pass take their place in file order.
    if (records_ != nullptr && records_->size() > first_pass_records_) {
      std::stable_sort(records_->begin(), records_->end(), [](const auto& a, const auto& b) {
        return a.header_offset < b.header_offset;
      });
    }
    ListMembersNotWritten();
  }

 private:
  void RecoverEntry(int64_t offset);
  MemberRecord RecoverMember(MemberRecord record);
  bool RecoverCandidate(const MemberCandidate& candidate);
  void RecoverUnsoundNames();
  bool CopyStoredEntry(MemberRecord& record, const Path& target, const MemberEnd& end);
  bool RecoverDeflatedEntry(MemberRecord& record, const Path& target, const MemberEnd& end);
  void PutFlippedBitsRight(MemberRecord& record, const Path& target, const DescriptorValues& values,
                           uint32_t attributes);
  MemberEnd FindMemberEnd(const LocalHeaderInfo& header, int64_t data_offset) const;
  std::optional<DescriptorValues> FindDescriptor(int64_t data_offset) const;
  std::optional<DescriptorValues> ReadDescriptor(int64_t offset) const;
  bool WriteScratchArchive(const MemberRecord& record, const MemberEnd& end,
                           const DescriptorValues& values);
  void Remember(MemberRecord record);
  void NoteFindings(const MemberRecord& record, const Path& target, uint64_t compressed_size);
  bool ChecksBeside(const MemberRecord& record, const MemberEnd& end) const;
  // Hands a block just written to the member's file to its check, when it has one.
  void FeedCheck(std::span<const uint8_t> block) {
    if (part_check_ != nullptr) part_check_->Feed(block);
  }
  void Count(const MemberRecord& record);
  void RememberDamagedContent(const MemberRecord& record);
  void ListMembersNotWritten();
  void ReachOffset(int64_t offset) const {
    if (progress_ != nullptr && offset > 0) {
      progress_->Reach(progress_base_ + static_cast<uint64_t>(offset));
    }
  }
  void CreateParentFolders(const Path& file_path) const;
  std::optional<MemberRecord::Outcome> LeftOut(const MemberRecord& record, const MemberEnd& end);
  void ClearWayForNeededPart(const Path& target);
  void GiveUp(const Path& target);

  platform::File& source_;
  const SignatureIndex& index_;
  const IndexHints& hints_;
  platform::Folder& temp_;
  platform::Folder* members_;
  std::vector<MemberRecord>* records_;  // null: no records are kept
  SalvageSummary& summary_;
  SalvageFindings* findings_;  // null: none are kept
  const bool check_parts_;
  completion::BackgroundPartCheck* part_check_ = nullptr;  // of the member being written
  // What may still be written into the workspace, and the source ranges written so far.
  uint64_t budget_left_;
  salvage_internal::RecoveredRanges recovered_;
  // The parts the document needs that a member has written, whose only copy it is.
  std::set<Path> needed_parts_written_;
  ProgressMeter* progress_ = nullptr;  // null: nobody watches
  uint64_t progress_base_ = 0;
  size_t records_of_nothing_ = 0;
  // Which record wrote each file of the workspace, so that a later member of the same name can
  // mark the earlier one as replaced.
  std::map<Path, size_t> writers_;
  // The entries of headers that gave nothing, by offset.
  std::map<int64_t, size_t> nothing_at_;
  // The end of the data of the last member confirmed whole by its CRC-32: a signature before it
  // is a byte pattern inside that member, which a salvage would turn into a junk member.
  int64_t confirmed_end_ = 0;
  // The stretches of the source that recovered members take up.
  salvage_internal::Coverage coverage_;
  // Members whose name an OpenDocument package cannot carry, held back until the package's kind
  // is known.
  std::vector<MemberRecord> unsound_names_;
  size_t first_pass_records_ = 0;
  // Members whose file could not be created or written, by workspace name, in file order.
  std::vector<Path> write_failures_;
  std::set<Path> write_failure_names_;
};

void MemberSalvage::RecoverEntry(int64_t offset) {
  MemberRecord record;
  record.header_offset = offset;
  if (offset < confirmed_end_) {
    record.outcome = MemberRecord::Outcome::kInsideMember;
    return Remember(std::move(record));
  }
  const int64_t size = source_.Size();
  if (size < 0 || offset + kRoomBeforeTheEnd > size) {
    record.outcome = MemberRecord::Outcome::kPassedOver;
    return Remember(std::move(record));
  }
  std::array<uint8_t, kHeaderBufferSize> buffer{};
  const int64_t read = platform::ReadAt(source_, offset, buffer.data(), buffer.size());
  zipformat::ByteReader in(std::span(buffer.data(), read > 0 ? static_cast<size_t>(read) : 0));
  const std::optional<LocalHeaderInfo> header = salvage_internal::ParseLocalHeader(in);
  if (!header) {
    record.outcome = MemberRecord::Outcome::kUnreadable;
    return Remember(std::move(record));
  }
  record.header = *header;
  if (header->name_length > kMaxNameLength) {
    // Not tried; the report still shows as much of the name as the header buffer holds (the
    // name is made only for a report: a source of false headers has millions of them).
    if (records_ != nullptr) {
      const std::string_view shown =
          in.Bytes(std::min<size_t>(header->name_length, in.remaining()));
      record.name = platform::FromNative(shown.substr(0, shown.find('\0')));
    }
    record.outcome = MemberRecord::Outcome::kPassedOver;
    return Remember(std::move(record));
  }
  const std::string_view raw_name = in.Bytes(header->name_length);
  // A name that runs past the end of the source is not a name.
  if (!in.ok()) {
    record.outcome = MemberRecord::Outcome::kUnreadable;
    return Remember(std::move(record));
  }
  // A name that damage changed gives way to the index's, where the index names this member.
  const std::string_view name =
      salvage_internal::NameAsTaken(hints_.NameFor(offset, *header, raw_name));
  record.name = platform::FromNative(name);
  if (name != salvage_internal::NameAsTaken(raw_name)) {
    record.header_name = platform::FromNative(salvage_internal::NameAsTaken(raw_name));
  }
  record.data_offset = static_cast<uint64_t>(offset) + zipformat::kLocalHeaderSize +
                       header->name_length + header->extra_length;
  // Nor is a header whose extra field runs past the end: its data, if any, were never there.
  if (record.data_offset > static_cast<uint64_t>(size)) {
    record.outcome = MemberRecord::Outcome::kUnreadable;
    return Remember(std::move(record));
  }
  if (!name.empty() && !salvage_internal::IsSoundName(name)) {
    unsound_names_.push_back(std::move(record));
    return;
  }
  Remember(RecoverMember(std::move(record)));
}

// Writes the member a record describes (its header, name and data offset are set) under its
// name, and adds what it took of the source to the coverage. Returns the record with its outcome.
MemberRecord MemberSalvage::RecoverMember(MemberRecord record) {
  const WorkspacePath path = WorkspacePathOf(record.name);
  record.workspace_name = path.relative;
  const Path& target = path.relative;
  if (members_ == nullptr || path.is_folder || path.relative.empty()) {
    // A folder entry yields just its folder; an empty name yields nothing.
    if (members_ != nullptr && !path.relative.empty()) {
      CDirectoryManager::CreateFolderPath(*members_, target);
    }
    if (members_ == nullptr) {
      record.outcome = MemberRecord::Outcome::kNotWritten;
      record.not_written = MemberRecord::NotWritten::kNotCreated;
    } else if (path.is_folder && !path.relative.empty()) {
      record.outcome = MemberRecord::Outcome::kFolder;
      coverage_.AddMember(record.header_offset, static_cast<int64_t>(record.data_offset), true);
    } else {
      record.outcome = MemberRecord::Outcome::kNotWritten;
      record.not_written = MemberRecord::NotWritten::kNoName;
    }
    return record;
  }
  const MemberEnd end = FindMemberEnd(record.header, static_cast<int64_t>(record.data_offset));
  record.end = end.evidence;
  ReachOffset(static_cast<int64_t>(record.data_offset));
  if (const std::optional<MemberRecord::Outcome> left_out = LeftOut(record, end)) {
    record.outcome = *left_out;
    return record;
  }
  if (salvage_internal::IsPartTheDocumentNeeds(target)) ClearWayForNeededPart(target);
  CreateParentFolders(target);
  std::optional<completion::BackgroundPartCheck> check;
  if (ChecksBeside(record, end)) part_check_ = &check.emplace();
  if (record.header.method == zipformat::kMethodDeflated) {
    RecoverDeflatedEntry(record, target, end);
  } else {
    CopyStoredEntry(record, target, end);
  }
  part_check_ = nullptr;
  ReachOffset(end.offset);
  const bool confirmed = record.outcome == MemberRecord::Outcome::kWhole && record.crc_known;
  if (confirmed) confirmed_end_ = std::max(confirmed_end_, end.offset);
  if (WroteAFile(record.outcome)) {
    const int64_t taken_to = end.own_descriptor
                                 ? *end.own_descriptor + int64_t{zipformat::kDataDescriptorSize}
                                 : end.offset;
    const bool end_known = confirmed || end.evidence == MemberRecord::EndEvidence::kHeaderSizes ||
                           end.evidence == MemberRecord::EndEvidence::kOwnDescriptor;
    coverage_.AddMember(record.header_offset, std::max<int64_t>(taken_to, record.header_offset),
                        end_known);
  }
  return record;
}

// Whether a member is left out before anything of it is written: when the workspace's bound is
// spent, and when its data overlap those of a member already written (the same bytes would be
// written again), unless it is the only copy of a part the document needs.
std::optional<MemberRecord::Outcome> MemberSalvage::LeftOut(const MemberRecord& record,
                                                            const MemberEnd& end) {
  const auto from = static_cast<int64_t>(record.data_offset);
  if (budget_left_ == 0 && end.offset > from) return MemberRecord::Outcome::kOverBudget;
  if (!recovered_.Overlaps(from, end.offset)) return std::nullopt;
  const bool only_copy = salvage_internal::IsPartTheDocumentNeeds(record.workspace_name) &&
                         needed_parts_written_.count(record.workspace_name) == 0;
  if (only_copy) return std::nullopt;
  return MemberRecord::Outcome::kOverlapping;
}

// A junk member written before a part the document needs may hold its name as a file where the
// part needs a folder ("META-INF"), or as a folder where the part needs its file ("mimetype/x"):
// the junk gives way.
void MemberSalvage::ClearWayForNeededPart(const Path& target) {
  const auto superseded = [this](std::map<Path, size_t>::iterator it) {
    (*records_)[it->second].outcome = MemberRecord::Outcome::kSuperseded;
    return writers_.erase(it);
  };
  for (const Path& removed : salvage_internal::ClearWayFor(*members_, target)) {
    if (records_ == nullptr) continue;
    if (const auto file = writers_.find(removed); file != writers_.end()) superseded(file);
    const Path below = removed + platform::kSeparator;
    for (auto it = writers_.lower_bound(below);
         it != writers_.end() && it->first.starts_with(below);) {
      it = superseded(it);
    }
  }
}

// A member found through the index or by its header's shape. It never takes the place of a
// member already written under its name: one found by its header is the stronger evidence. One
// that gives nothing leaves no entry (it was a test that failed), unless its file could not be
// written: that is a loss to report.
bool MemberSalvage::RecoverCandidate(const MemberCandidate& candidate) {
  MemberRecord record;
  record.header_offset = candidate.header_offset;
  record.header = candidate.header;
  record.name = platform::FromNative(salvage_internal::NameAsTaken(candidate.name));
  record.data_offset = static_cast<uint64_t>(candidate.data_offset);
  record.found_by = candidate.found_by;
  const Path relative = WorkspaceNameOf(record.name);
  if (relative.empty() || members_ == nullptr || members_->Exists(relative)) return false;
  record = RecoverMember(std::move(record));
  const bool written =
      WroteAFile(record.outcome) || record.outcome == MemberRecord::Outcome::kFolder;
  if (written || record.outcome == MemberRecord::Outcome::kNotWritten ||
      record.outcome == MemberRecord::Outcome::kOverBudget) {
    Remember(std::move(record));
  }
  return written;
}

// Names that are not valid UTF-8 or hold control characters make office programs refuse a whole
// package, so in an OpenDocument package such a member is left out (and reported); in any other
// container it is written as it always was.
void MemberSalvage::RecoverUnsoundNames() {
  if (unsound_names_.empty()) return;
  bool open_document = hints_.names_open_document();
  for (const std::string_view marker : salvage_internal::kOpenDocumentMarkers) {
    open_document =
        open_document ||
        (members_ != nullptr && members_->Exists(WorkspaceNameOf(platform::FromNative(marker))));
  }
  for (MemberRecord& record : unsound_names_) {
    if (open_document) {
      record.outcome = MemberRecord::Outcome::kLeftOut;
      Remember(std::move(record));
    } else {
      Remember(RecoverMember(std::move(record)));
    }
  }
  unsound_names_.clear();
}

void MemberSalvage::Count(const MemberRecord& record) {
  using Outcome = MemberRecord::Outcome;
  switch (record.outcome) {
    case Outcome::kWhole:
    case Outcome::kPartial:
    case Outcome::kCrcMismatch:
      ++summary_.written;
      if (record.outcome == Outcome::kWhole && record.crc_known) {
        ++summary_.confirmed_whole;
        summary_.unconfirmed.erase(record.workspace_name);
      } else {
        summary_.unconfirmed.insert(record.workspace_name);
      }
      if (record.outcome != Outcome::kWhole) ++summary_.damaged;
      RememberDamagedContent(record);
      break;
    case Outcome::kNotWritten:
      if (record.not_written == MemberRecord::NotWritten::kEarlierKept) break;
      ++summary_.gave_nothing;
      if ((record.not_written == MemberRecord::NotWritten::kNotCreated ||
           record.not_written == MemberRecord::NotWritten::kWriteFailed) &&
          write_failures_.size() < kMaxNamesNotWritten &&
          write_failure_names_.insert(record.workspace_name).second) {
        write_failures_.push_back(record.workspace_name);
      }
      break;
    case Outcome::kOverBudget:
      // Left out for the workspace's bound: a loss the user must hear of.
      ++summary_.over_budget;
      ++summary_.gave_nothing;
      break;
    case Outcome::kPassedOver:
    case Outcome::kUnreadable:
    case Outcome::kRefused:
    case Outcome::kLeftOut:
      ++summary_.gave_nothing;
      break;
    case Outcome::kOverlapping:
      // Its bytes went into a member already written; nothing of the source is lost by it.
      ++summary_.overlapping;
      break;
    case Outcome::kInsideMember:
    case Outcome::kSuperseded:
    case Outcome::kFolder:
    case Outcome::kBeyondFormat:  // set after the salvage, when the workspace is checked
      break;
  }
}

// The last deflated member written as content.xml, when its CRC-32 did not confirm it whole: the
// completion may decode past its damage.
void MemberSalvage::RememberDamagedContent(const MemberRecord& record) {
  if (record.workspace_name != u"content.xml") return;
  summary_.damaged_content.reset();
  const bool confirmed = record.outcome == MemberRecord::Outcome::kWhole && record.crc_known;
  if (!confirmed && record.header.method == zipformat::kMethodDeflated) {
    summary_.damaged_content = DeflatedData{record.data_offset, record.compressed_size};
  }
}

// A member whose file could not be written is lost unless a later member of the same name was
// written in its place.
void MemberSalvage::ListMembersNotWritten() {
  for (const Path& name : write_failures_) {
    if (members_ != nullptr && members_->Exists(name) && !members_->IsFolder(name)) continue;
    std::u16string member = name;
    std::replace(member.begin(), member.end(), platform::kSeparator, u'/');
    summary_.not_written.push_back(std::move(member));
  }
}

void MemberSalvage::Remember(MemberRecord record) {
  using Outcome = MemberRecord::Outcome;
  Count(record);
  const bool written = WroteAFile(record.outcome);
  if (written) {
    recovered_.Add(static_cast<int64_t>(record.data_offset),
                   static_cast<int64_t>(record.data_offset + record.compressed_size));
    if (salvage_internal::IsPartTheDocumentNeeds(record.workspace_name)) {
      needed_parts_written_.insert(record.workspace_name);
    }
  }
  // Without a caller that asks for them, records are not kept: a source made of millions of
  // false headers would otherwise cost far more memory than its offset lists.
  if (records_ == nullptr) return;
  const bool nothing =
      record.outcome == Outcome::kPassedOver || record.outcome == Outcome::kInsideMember ||
      record.outcome == Outcome::kUnreadable || record.outcome == Outcome::kRefused ||
      record.outcome == Outcome::kLeftOut || record.outcome == Outcome::kOverlapping ||
      record.outcome == Outcome::kOverBudget;
  if (nothing && ++records_of_nothing_ > kMaxRecordsOfNothing) {
    ++summary_.unrecorded;
    return;
  }
  std::vector<MemberRecord>& records = *records_;
  // A member found through the index where a header that gave nothing lies takes that header's
  // entry.
  size_t slot = records.size();
  const auto gave_nothing = nothing_at_.find(record.header_offset);
  if (record.found_by != MemberRecord::FoundBy::kLocalHeader && gave_nothing != nothing_at_.end()) {
    slot = gave_nothing->second;
    nothing_at_.erase(gave_nothing);
  } else if (nothing) {
    nothing_at_.emplace(record.header_offset, slot);
  }
  if (written) {
    const auto [it, inserted] = writers_.try_emplace(record.workspace_name, slot);
    if (!inserted) {
      records[it->second].outcome = MemberRecord::Outcome::kSuperseded;
      it->second = slot;
    }
  }
  if (slot < records.size()) {
    records[slot] = std::move(record);
  } else {
    records.push_back(std::move(record));
  }
}

// An XML part large enough is checked on a thread of its own while it is written, for the
// completion step.
bool MemberSalvage::ChecksBeside(const MemberRecord& record, const MemberEnd& end) const {
  if (!check_parts_ || end.offset - static_cast<int64_t>(record.data_offset) < kCheckBesideSize) {
    return false;
  }
  return completion::IsXmlPart(completion::MemberNameOf(record.workspace_name));
}

// After a member wrote its file (or gave it up), what the steps after the salvage may take from
// it. A member that came out whole with its CRC-32 confirmed is, in the source, a compressed form
// of its file that the packer can copy as it stands: its data from the data offset on, up to the
// end of its deflate stream (or all of a stored member's). A part checked while it was written
// keeps its check. Whatever else wrote or gave up the file replaces what was known of it.
void MemberSalvage::NoteFindings(const MemberRecord& record, const Path& target,
                                 uint64_t compressed_size) {
  if (findings_ == nullptr) return;
  using Outcome = MemberRecord::Outcome;
  std::optional<completion::XmlScanResult> scan;
  if (part_check_ != nullptr) scan = part_check_->Finish();
  const bool written = record.outcome == Outcome::kWhole || record.outcome == Outcome::kPartial ||
                       record.outcome == Outcome::kCrcMismatch;
  const bool confirmed = record.outcome == Outcome::kWhole && record.crc_known &&
                         record.actual_crc == record.expected_crc;
  std::optional<platform::FileInfo> info;
  if (written && (confirmed || scan)) {
    if (std::unique_ptr<platform::File> file = members_->OpenSharedRead(target)) {
      info = file->Info();
    }
  }
  if (info && info->size != record.written_size) info.reset();

  CompressedForms& forms = findings_->verified_forms;
  const bool room = forms.size() < kMaxVerifiedForms || forms.count(record.workspace_name) != 0;
  // A method no reader knows (its bytes were taken as stored) names no form to copy, nor do
  // data whose flipped bits were put right.
  if (confirmed && info && room && zipformat::IsKnownMethod(record.header.method) &&
      record.flipped_bits == 0) {
    CompressedForm form;
    form.source = &source_;
    form.offset = record.data_offset;
    form.compressed_size = compressed_size;
    form.method = record.header.method;
    form.option_flags = record.header.flags & zipformat::kFlagCompressionOptions;
    form.crc32 = record.actual_crc;
    form.size = record.written_size;
    form.last_write = info->times.last_write;
    form.identity = info->identity;
    forms[record.workspace_name] = form;
  } else {
    forms.erase(record.workspace_name);
  }

  auto& checks = findings_->part_checks.entries().by_file;
  if (scan && info) {
    checks[record.workspace_name] = completion::EarlyCheck{std::move(*scan), info->size,
                                                           info->times.last_write, info->identity};
  } else {
    checks.erase(record.workspace_name);
  }
}

void MemberSalvage::CreateParentFolders(const Path& file_path) const {
  const size_t last = file_path.rfind(platform::kSeparator);
  if (last == Path::npos) return;
  CDirectoryManager::CreateFolderPath(*members_, file_path.substr(0, last));
}

MemberEnd MemberSalvage::FindMemberEnd(const LocalHeaderInfo& header, int64_t data_offset) const {
  const int64_t size = source_.Size();
  // The header's own size, when the sizes are not deferred and nothing contradicts them: the end
  // lands on a record or on the end of the source, or no record begins inside the data. This
  // keeps the bytes "PK\3\4" inside a stored picture from cutting it short, and the index that
  // follows the last member out of it.
  if ((header.flags & zipformat::kFlagDataDescriptor) == 0) {
    const int64_t end = data_offset + static_cast<int64_t>(header.compressed_size);
    if (end <= size) {
      const std::optional<int64_t> next = index_.NextSignature(data_offset);
      if (end == size || index_.SignatureAt(end) || !next || *next >= end) {
        return MemberEnd{end, MemberRecord::EndEvidence::kHeaderSizes, std::nullopt};
      }
    }
  }
  if (const std::optional<int64_t> own = index_.OwnDescriptorOf(data_offset)) {
    return MemberEnd{*own, MemberRecord::EndEvidence::kOwnDescriptor, own};
  }
  if (const std::optional<int64_t> next = index_.NextSignature(data_offset)) {
    return MemberEnd{*next, MemberRecord::EndEvidence::kNextSignature, std::nullopt};
  }
  return MemberEnd{std::max<int64_t>(size, data_offset), MemberRecord::EndEvidence::kEndOfSource,
                   std::nullopt};
}

std::optional<DescriptorValues> MemberSalvage::ReadDescriptor(int64_t offset) const {
  std::array<uint8_t, zipformat::kDataDescriptorSize> bytes{};
  if (!platform::ReadExactAt(source_, offset, bytes.data(), bytes.size())) return std::nullopt;
  zipformat::ByteReader in(bytes);
  in.U32();
  DescriptorValues values;
  values.crc32 = in.U32();
  values.compressed_size = in.U32();
  values.uncompressed_size = in.U32();
  return values;
}

std::optional<DescriptorValues> MemberSalvage::FindDescriptor(int64_t data_offset) const {
  const std::optional<int64_t> offset = index_.FirstDescriptorAfter(data_offset);
  if (!offset) return std::nullopt;
  return ReadDescriptor(*offset);
}

// A copy of [from, to) of the source with the CRC-32 of what was copied. A failed read ends it as
// the end of the data would, once the bytes before the unreadable piece are copied.
struct SourceCopy {
  uint64_t bytes = 0;
  uint32_t crc32 = 0;
  bool write_failed = false;
};

// `observe`, when given, sees every block once it is written.
SourceCopy CopyFromSource(platform::File& source, int64_t from, int64_t to, platform::File& out,
                          const std::function<void(std::span<const uint8_t>)>& observe = {}) {
  SourceCopy result;
  const auto count = static_cast<uint64_t>(std::max<int64_t>(0, to - from));
  const platform::CopyResult copy =
      platform::CopyRange(source, from, count, out, platform::ReadFailure::kEndsTheCopy,
                          [&result, &observe](std::span<const uint8_t> block) {
                            result.crc32 = static_cast<uint32_t>(
                                crc32(result.crc32, block.data(), static_cast<uInt>(block.size())));
                            if (observe) observe(block);
                          });
  result.bytes = copy.bytes;
  result.write_failed = copy.write_failed;
  return result;
}

// How a member's data ended in its file.
enum class Ending { kToItsEnd, kCut };

// What became of a member whose file was written: partial when it was cut short, damaged when
// a CRC-32 was recorded for it and differs from what was written, whole otherwise.
MemberRecord::Outcome OutcomeOfWritten(const MemberRecord& record, Ending ending) {
  if (ending == Ending::kCut) return MemberRecord::Outcome::kPartial;
  if (record.crc_known && record.actual_crc != record.expected_crc) {
    return MemberRecord::Outcome::kCrcMismatch;
  }
  return MemberRecord::Outcome::kWhole;
}

// Removes a member's file that could not be written whole (a full disk, the workspace's bound):
// the member is given up and the next one tried.
void MemberSalvage::GiveUp(const Path& target) {
  members_->SetNormalAttributes(target);
  members_->DeleteFile(target);
}

// Why a member's file could not be created: the file of an earlier member of the same name is
// read-only and stays, or nothing could be created at the path.
MemberRecord::NotWritten CreationFailure(platform::Folder& members, const Path& target) {
  return members.Exists(target) && !members.IsFolder(target)
             ? MemberRecord::NotWritten::kEarlierKept
             : MemberRecord::NotWritten::kNotCreated;
}

void MarkNotWritten(MemberRecord& record, MemberRecord::NotWritten why) {
  record.outcome = MemberRecord::Outcome::kNotWritten;
  record.not_written = why;
}

bool MemberSalvage::CopyStoredEntry(MemberRecord& record, const Path& target,
                                    const MemberEnd& end) {
  std::unique_ptr<platform::File> out =
      members_->CreateFile(target, platform::CreateMode::kReplace, platform::kAttrNormal);
  if (!out) {
    MarkNotWritten(record, CreationFailure(*members_, target));
    return false;
  }
  const auto data_offset = static_cast<int64_t>(record.data_offset);
  BudgetedFile budgeted(*out, budget_left_);
  const SourceCopy copy =
      CopyFromSource(source_, data_offset, end.offset, budgeted,
                     [this](std::span<const uint8_t> block) { FeedCheck(block); });
  // The member keeps the time its header gives, as a decoded member does.
  const platform::FileTime time = zipformat::DosStampToFileTime(
      record.header.dos_date, record.header.dos_time, platform::Fs().LocalTimeOffsetSeconds());
  if (!copy.write_failed) out->SetTimes(platform::FileTimes{time, time, time});
  out.reset();
  record.compressed_size = copy.bytes;
  record.written_size = copy.bytes;
  record.actual_crc = copy.crc32;
  if (copy.write_failed) {
    GiveUp(target);
    if (budgeted.exhausted()) {
      record.outcome = MemberRecord::Outcome::kOverBudget;
    } else {
      MarkNotWritten(record, MemberRecord::NotWritten::kWriteFailed);
    }
    NoteFindings(record, target, 0);
    return false;
  }
  std::optional<uint64_t> expected_size;
  if ((record.header.flags & zipformat::kFlagDataDescriptor) == 0) {
    record.crc_known = true;
    record.expected_crc = record.header.crc32;
    expected_size = record.header.uncompressed_size;
  } else if (end.own_descriptor) {
    if (const auto values = ReadDescriptor(*end.own_descriptor)) {
      record.crc_known = true;
      record.expected_crc = values->crc32;
      expected_size = values->uncompressed_size;
    }
  }
  const auto span = static_cast<uint64_t>(std::max<int64_t>(0, end.offset - data_offset));
  const bool cut = copy.bytes < span || (expected_size && copy.bytes < *expected_size) ||
                   (!expected_size && end.evidence == MemberRecord::EndEvidence::kEndOfSource);
  record.outcome = OutcomeOfWritten(record, cut ? Ending::kCut : Ending::kToItsEnd);
  NoteFindings(record, target, copy.bytes);
  return true;
}

// The scratch archive: the member's header and data as they stand in the source, then a central
// record and an end record that describe exactly those bytes. The copied header always carries
// the compressed size that was copied and the values of the central record, so that the reader's
// check of the two never refuses a member for junk behind its data.
bool MemberSalvage::WriteScratchArchive(const MemberRecord& record, const MemberEnd& end,
                                        const DescriptorValues& values) {
  const LocalHeaderInfo& header = record.header;
  const int64_t header_start = record.header_offset;
  std::unique_ptr<platform::File> scratch =
      temp_.CreateFile(Path(RepairWorkspace::kScratchArchiveName), platform::CreateMode::kReplace,
                       platform::kAttrNormal);
  if (!scratch) return false;
  const SourceCopy copy = CopyFromSource(source_, header_start, end.offset, *scratch);
  const int64_t header_length = static_cast<int64_t>(record.data_offset) - header_start;
  const int64_t compressed = static_cast<int64_t>(copy.bytes) - header_length;
  if (copy.write_failed || compressed <= 0) return false;

  zipformat::ZipEntryRecord record_fields;
  record_fields.version_made_by = header.version_needed;
  record_fields.version_needed = header.version_needed;
  record_fields.flags = header.flags;
  record_fields.method = header.method;
  record_fields.dos_time = header.dos_time;
  record_fields.dos_date = header.dos_date;
  record_fields.crc = values.crc32;
  record_fields.compressed_size = static_cast<uint32_t>(compressed);
  record_fields.uncompressed_size = values.uncompressed_size;
  // External attributes 0: the member's file comes out read-only. Offset 0: the local header is
  // the archive's first byte.
  // The reader holds the entry's name only to its length, and the member's file is written to
  // its own target: a filler of that length serves, and the name is not read from the source
  // again.
  record_fields.name = std::string(header.name_length, 'n');
  zipformat::ByteWriter central;
  zipformat::AppendCentralHeader(record_fields, central);
  central.Bytes(zipformat::EncodeEndRecord(1, central.bytes().size(), copy.bytes));
  // The copied header's fixed part is written afresh from the values the member is recovered
  // by: its signature too, which is damaged in a header found through the index or its shape.
  const std::string fields = zipformat::EncodeLocalHeaderFields(record_fields, header.extra_length);
  return scratch->Write(central.bytes().data(), central.bytes().size()) && scratch->Seek(0) &&
         scratch->Write(fields.data(), fields.size());
}

bool MemberSalvage::RecoverDeflatedEntry(MemberRecord& record, const Path& target,
                                         const MemberEnd& end) {
  const LocalHeaderInfo& header = record.header;
  const auto data_offset = static_cast<int64_t>(record.data_offset);
  const int64_t compressed = end.offset - data_offset;
  record.compressed_size = compressed > 0 ? static_cast<uint64_t>(compressed) : 0;

  // The CRC-32 and the size come from the member's own descriptor, else from the first
  // descriptor after the data when its size agrees, else from the header.
  DescriptorValues values{header.crc32, header.compressed_size, header.uncompressed_size};
  std::optional<DescriptorValues> descriptor =
      end.own_descriptor ? ReadDescriptor(*end.own_descriptor) : FindDescriptor(data_offset);
  const bool agrees = descriptor && compressed > 0 &&
                      descriptor->compressed_size == static_cast<uint32_t>(compressed);
  const bool deferred = (header.flags & zipformat::kFlagDataDescriptor) != 0;
  if (agrees) {
    values = *descriptor;
  } else if (deferred && header.uncompressed_size == 0) {
    // Nothing tells the size: decode until the stream ends, up to the format's bound.
    values.uncompressed_size = kUnknownSizeBound;
  }
  record.crc_known = agrees || !deferred;
  record.expected_crc = values.crc32;

  if (!WriteScratchArchive(record, end, values)) {
    // No data at all gives an archive without index, which the reader would refuse.
    if (compressed > 0) {
      MarkNotWritten(record, MemberRecord::NotWritten::kWriteFailed);
    } else {
      record.outcome = MemberRecord::Outcome::kRefused;
    }
    return compressed <= 0;
  }

  ZipStatus status = ZipStatus::kOk;
  std::unique_ptr<ZipReader> reader =
      ZipReader::Open(temp_.OpenSharedRead(Path(RepairWorkspace::kScratchArchiveName)), &status);
  ZipEntryInfo info;
  if (!reader || reader->GetEntry(&info) != ZipStatus::kOk) {
    record.outcome = MemberRecord::Outcome::kRefused;
    return true;
  }
  std::unique_ptr<platform::File> out =
      members_->CreateFile(target, platform::CreateMode::kReplace, info.attributes);
  if (!out) {
    // Mostly an earlier member of this name that was decoded and is read-only: it stays, and so
    // does what is known of its file.
    MarkNotWritten(record, CreationFailure(*members_, target));
    return true;
  }
  BudgetedFile budgeted(*out, budget_left_);
  status = reader->ExtractEntryTo(budgeted, progress_,
                                  [this](std::span<const uint8_t> block) { FeedCheck(block); });
  out.reset();
  record.written_size = reader->ExtractedSize();
  record.actual_crc = reader->ExtractedCrc();
  const bool whole = reader->ExtractedWhole();
  const uint64_t stream_size = reader->ExtractedCompressedSize();
  reader->Close();
  if (status != ZipStatus::kOk) {
    GiveUp(target);
    if (budgeted.exhausted()) {
      record.outcome = MemberRecord::Outcome::kOverBudget;
    } else {
      MarkNotWritten(record, MemberRecord::NotWritten::kWriteFailed);
    }
  } else {
    record.outcome = OutcomeOfWritten(record, whole ? Ending::kToItsEnd : Ending::kCut);
    const bool size_known = values.uncompressed_size != kUnknownSizeBound;
    if (record.outcome != MemberRecord::Outcome::kWhole && record.crc_known && size_known) {
      PutFlippedBitsRight(record, target, values, info.attributes);
    }
  }
  NoteFindings(record, target, stream_size);
  return true;
}

// An XML part whose data a few flipped bits broke comes back whole when flipping them back gives
// its recorded size and CRC-32 (flipped_bits.h). Its file is written again; what its check saw
// was the damaged file, and the source's data are no compressed form of the file.
void MemberSalvage::PutFlippedBitsRight(MemberRecord& record, const Path& target,
                                        const DescriptorValues& values, uint32_t attributes) {
  if (!completion::IsXmlPart(completion::MemberNameOf(record.workspace_name))) return;
  const std::optional<std::vector<uint64_t>> bits = salvage_internal::FindFlippedBits(
      source_, record.data_offset, record.compressed_size, values.crc32, values.uncompressed_size);
  if (!bits) return;
  if (part_check_ != nullptr) {
    part_check_->Finish();
    part_check_ = nullptr;
  }
  GiveUp(target);
  budget_left_ += record.written_size;
  std::unique_ptr<platform::File> out =
      members_->CreateFile(target, platform::CreateMode::kReplace, attributes);
  if (!out) {
    MarkNotWritten(record, CreationFailure(*members_, target));
    return;
  }
  BudgetedFile budgeted(*out, budget_left_);
  const bool whole = salvage_internal::InflateWithBitsFlipped(
      source_, record.data_offset, record.compressed_size, *bits, values.uncompressed_size,
      budgeted, &record.written_size, &record.actual_crc);
  out.reset();
  if (!whole || record.actual_crc != record.expected_crc) {
    GiveUp(target);
    if (budgeted.exhausted()) {
      record.outcome = MemberRecord::Outcome::kOverBudget;
    } else {
      MarkNotWritten(record, MemberRecord::NotWritten::kWriteFailed);
    }
    return;
  }
  record.outcome = MemberRecord::Outcome::kWhole;
  record.flipped_bits = bits->size();
}

}  // namespace

Path WorkspaceNameOf(std::u16string_view member_name) {
  return WorkspacePathOf(member_name).relative;
}

void ForgetCompletedParts(const CompletionResult& completion, SalvageFindings& findings) {
  for (const std::vector<CompletedPart>* parts : {&completion.parts, &completion.package_parts}) {
    for (const CompletedPart& part : *parts) {
      const Path name = WorkspaceNameOf(part.name);
      findings.verified_forms.erase(name);
      findings.part_checks.entries().by_file.erase(name);
    }
  }
}

void ExtractMembers(platform::File& source, const RepairWorkspace& workspace,
                    std::vector<int64_t>* local_header_offsets,
                    std::vector<int64_t>* descriptor_offsets, std::vector<MemberRecord>* members,
                    SalvageSummary* summary, ProgressMeter* progress, SalvageFindings* findings) {
  const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(0, source.Size()));
  if (progress != nullptr) progress->Begin(2 * size);
  SignatureIndex index = salvage_internal::ScanSignatures(source, progress);
  // Bytes the scan could not read count as scanned all the same.
  if (progress != nullptr) progress->Reach(size);
  SalvageSummary ignored;
  if (findings != nullptr) {
    findings->verified_forms.clear();
    findings->part_checks.Clear();
  }
  if (workspace.valid()) {
    const IndexHints hints = IndexHints::Read(source, index);
    const std::unique_ptr<platform::Folder> folder = workspace.OpenMembersFolder();
    MemberSalvage salvage(source, index, hints, *workspace.temp_folder, folder.get(), members,
                          summary != nullptr ? *summary : ignored, findings);
    salvage.WatchProgress(progress, size);
    salvage.RecoverAll();
  }
  if (progress != nullptr) progress->End();
  if (local_header_offsets != nullptr) *local_header_offsets = std::move(index.local_headers);
  if (descriptor_offsets != nullptr) *descriptor_offsets = std::move(index.descriptors);
}

}  // namespace vellomir
