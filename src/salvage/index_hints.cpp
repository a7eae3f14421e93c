// The index's records read as hints: the shift of their offsets, the name a record gives back to
// a damaged local header, and the members at offsets where the scan found no local header.
#include "salvage/index_hints.h"

#include <algorithm>
#include <array>

#include "archive/zip_format.h"
#include "salvage/header_shape.h"
#include "salvage/member_names.h"

namespace vellomir::salvage_internal {
namespace {

constexpr uint32_t kZip64Marker = 0xFFFFFFFF;
constexpr uint16_t kFlagEncrypted = 0x0001;
// A central record with its longest name that the salvage tries.
constexpr size_t kLongestRecord = zipformat::kCentralHeaderSize + kMaxNameLength;

bool Deferred(const LocalHeaderInfo& header) {
  return (header.flags & zipformat::kFlagDataDescriptor) != 0;
}

std::string_view NameOf(std::span<const uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A record the salvage can take a member from.
bool GivesHint(const IndexRecord& record) {
  const LocalHeaderInfo& fields = record.fields;
  return zipformat::IsKnownMethod(fields.method) && (fields.flags & kFlagEncrypted) == 0 &&
         record.local_header_offset != kZip64Marker && fields.compressed_size != kZip64Marker &&
         fields.uncompressed_size != kZip64Marker && fields.name_length <= kMaxNameLength &&
         IsSoundName(record.name) && !WorkspaceNameOf(platform::FromNative(record.name)).empty();
}

// Whether a local header and a record describe one member, names apart.
bool DescribeOneMember(const LocalHeaderInfo& header, const LocalHeaderInfo& record) {
  if (header.method != record.method || header.name_length != record.name_length) return false;
  return Deferred(header) ||
         (header.crc32 == record.crc32 && header.compressed_size == record.compressed_size &&
          header.uncompressed_size == record.uncompressed_size);
}

size_t CountOnHeaders(const std::vector<IndexRecord>& records, int64_t shift,
                      const std::vector<int64_t>& local_headers) {
  return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const auto& r) {
    return std::binary_search(local_headers.begin(), local_headers.end(),
                              r.local_header_offset + shift);
  }));
}

// The shift of the records' offsets: the bytes in front of the container.
int64_t ShiftOf(const std::vector<IndexRecord>& records,
                const std::optional<std::pair<int64_t, EndRecord>>& last_end,
                const std::vector<int64_t>& local_headers) {
  std::vector<int64_t> candidates;
  if (last_end) {
    const auto& [at, end] = *last_end;
    const int64_t directory_end = int64_t{end.directory_offset} + end.directory_size;
    if (at >= directory_end) candidates.push_back(at - directory_end);
  }
  candidates.push_back(0);
  if (!local_headers.empty() && !records.empty()) {
    const auto first = std::min_element(
        records.begin(), records.end(),
        [](const auto& a, const auto& b) { return a.local_header_offset < b.local_header_offset; });
    const int64_t shift = local_headers.front() - first->local_header_offset;
    if (shift >= 0) candidates.push_back(shift);
  }
  int64_t best = candidates.front();
  size_t best_count = CountOnHeaders(records, best, local_headers);
  for (const int64_t shift : candidates) {
    const size_t count = CountOnHeaders(records, shift, local_headers);
    if (count > best_count) best = shift, best_count = count;
  }
  return best;
}

}  // namespace

IndexHints IndexHints::Read(platform::File& source, const SignatureIndex& index) {
  IndexHints result;
  const int64_t size = source.Size();
  SourceWindow window(source);
  std::vector<IndexRecord> records;
  std::optional<std::pair<int64_t, EndRecord>> last_end;
  for (const int64_t at : index.index_records) {
    const std::span<const uint8_t> bytes = window.Bytes(at, kLongestRecord);
    if (std::optional<IndexRecord> record = ParseIndexRecord(bytes)) {
      record->record_offset = at;
      result.AddExtent(at, std::min(record->end(), size));
      result.names_open_document_ =
          result.names_open_document_ || MarksOpenDocumentPackage(record->name);
      if (GivesHint(*record)) records.push_back(std::move(*record));
    } else if (const std::optional<EndRecord> end = ParseEndRecord(bytes)) {
      last_end.emplace(at, *end);
    }
  }
  // Of several end records the last one counts, as zip tools read them.
  if (last_end) {
    const auto& [at, end] = *last_end;
    result.AddExtent(at,
                     std::min(at + int64_t{zipformat::kEndRecordSize} + end.comment_length, size));
  }
  std::sort(result.extents_.begin(), result.extents_.end());
  const int64_t shift = ShiftOf(records, last_end, index.local_headers);
  for (IndexRecord& record : records) {
    const int64_t offset = record.local_header_offset + shift;
    if (offset + static_cast<int64_t>(zipformat::kLocalHeaderSize) > size) continue;
    result.hints_.push_back(Hint{offset, std::move(record)});
  }
  std::stable_sort(result.hints_.begin(), result.hints_.end(),
                   [](const Hint& a, const Hint& b) { return a.header_offset < b.header_offset; });
  const auto duplicates =
      std::unique(result.hints_.begin(), result.hints_.end(),
                  [](const Hint& a, const Hint& b) { return a.header_offset == b.header_offset; });
  result.hints_.erase(duplicates, result.hints_.end());
  return result;
}

void IndexHints::AddExtent(int64_t from, int64_t to) {
  if (!extents_.empty() && extents_.back().second >= from) {
    extents_.back().second = std::max(extents_.back().second, to);
  } else {
    extents_.emplace_back(from, to);
  }
}

const IndexHints::Hint* IndexHints::At(int64_t header_offset) const {
  const auto it = std::lower_bound(
      hints_.begin(), hints_.end(), header_offset,
      [](const Hint& hint, int64_t offset) { return hint.header_offset < offset; });
  return it != hints_.end() && it->header_offset == header_offset ? &*it : nullptr;
}

std::string_view IndexHints::NameFor(int64_t header_offset, const LocalHeaderInfo& header,
                                     std::string_view stored_name) const {
  const Hint* hint = At(header_offset);
  if (hint == nullptr || hint->record.name == stored_name) return stored_name;
  if (!DescribeOneMember(header, hint->record.fields)) return stored_name;
  const std::string_view local = NameAsTaken(stored_name);
  if (IsSoundName(local) && IsOpenDocumentMemberName(local) &&
      !IsOpenDocumentMemberName(hint->record.name)) {
    return stored_name;
  }
  return hint->record.name;
}

std::optional<MemberCandidate> CandidateFromIndex(platform::File& source,
                                                  const IndexHints::Hint& hint, ReadBudget& reads) {
  const IndexRecord& record = hint.record;
  const uint16_t name_length = record.fields.name_length;
  std::array<uint8_t, zipformat::kLocalHeaderSize + kMaxNameLength> buffer{};
  const int64_t read = platform::ReadAt(source, hint.header_offset, buffer.data(),
                                        zipformat::kLocalHeaderSize + name_length);
  if (read < static_cast<int64_t>(zipformat::kLocalHeaderSize)) return std::nullopt;
  const std::span<const uint8_t> bytes(buffer.data(), static_cast<size_t>(read));
  const std::optional<LocalHeaderInfo> local = ParseLocalHeader(bytes);

  MemberCandidate candidate;
  candidate.header_offset = hint.header_offset;
  candidate.name = record.name;
  candidate.found_by = MemberRecord::FoundBy::kIndex;
  const bool names_match =
      bytes.size() == zipformat::kLocalHeaderSize + name_length &&
      NameOf(bytes.subspan(zipformat::kLocalHeaderSize)) == std::string_view(record.name);
  // A header that agrees with the record gives its own values (its time, its version); one
  // damaged beyond its signature gives way to the record's. The record's CRC-32 and sizes count
  // either way: a deferred header has none, and the member is recovered by them, not by looking
  // for its descriptor.
  const bool agrees = local && names_match && DescribeOneMember(*local, record.fields);
  candidate.header = agrees ? *local : record.fields;
  candidate.header.flags &= static_cast<uint16_t>(~zipformat::kFlagDataDescriptor);
  candidate.header.crc32 = record.fields.crc32;
  candidate.header.compressed_size = record.fields.compressed_size;
  candidate.header.uncompressed_size = record.fields.uncompressed_size;
  candidate.header.name_length = name_length;

  // The data follow the name and the local extra field, whose length only the local header
  // knows; where that is damaged, the record's extra field length or none is tried.
  std::vector<uint16_t> extra_lengths;
  if (local && local->name_length == name_length) extra_lengths.push_back(local->extra_length);
  extra_lengths.push_back(record.fields.extra_length);
  extra_lengths.push_back(0);
  const int64_t name_end = hint.header_offset + int64_t{zipformat::kLocalHeaderSize} + name_length;
  for (size_t i = 0; i < extra_lengths.size(); ++i) {
    const uint16_t extra = extra_lengths[i];
    const auto tried = extra_lengths.begin() + static_cast<ptrdiff_t>(i);
    if (std::find(extra_lengths.begin(), tried, extra) != tried) continue;
    candidate.header.extra_length = extra;
    candidate.data_offset = name_end + extra;
    if (DataBearOut(source, candidate.header, candidate.data_offset, CutStoredData::kRefused,
                    reads)) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace vellomir::salvage_internal
