// The zip records the member salvage reads from an untrusted source, each parsed through the
// bounds-checked byte cursor, and a window that reads a source in blocks for them. Private to the
// member salvage.
#ifndef VELLOMIR_SALVAGE_HEADER_RECORDS_H_
#define VELLOMIR_SALVAGE_HEADER_RECORDS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/zip_format.h"
#include "platform/platform.h"
#include "salvage/salvage.h"

namespace vellomir::salvage_internal {

// The longest member name the salvage tries; a longer one is taken for damage.
inline constexpr uint16_t kMaxNameLength = 260;

// The fixed part of a local header at the start of `bytes`. Its signature is not checked: the
// scan found it, or it is the damage that hid the header. Nothing when fewer than 30 bytes are
// given.
std::optional<LocalHeaderInfo> ParseLocalHeader(std::span<const uint8_t> bytes);
// The same from a cursor, which is left on the name.
std::optional<LocalHeaderInfo> ParseLocalHeader(zipformat::ByteReader& in);

// One central directory record: what the container's index says of one member.
struct IndexRecord {
  int64_t record_offset = 0;         // where the record lies in the source
  uint32_t local_header_offset = 0;  // as the record gives it, from the container's first byte
  // The fields that a local header shares with the record; extra_length is the record's own.
  LocalHeaderInfo fields;
  uint16_t comment_length = 0;
  std::string name;

  // The first byte after the record, its name, its extra field and its comment.
  int64_t end() const {
    return record_offset + 46 + fields.name_length + fields.extra_length + comment_length;
  }
};

// The central record at the start of `bytes`, name included. Nothing when the bytes do not begin
// with a central record's signature or end before its name does.
std::optional<IndexRecord> ParseIndexRecord(std::span<const uint8_t> bytes);

// The end of central directory record: where the index says it lies.
struct EndRecord {
  uint32_t directory_size = 0;
  uint32_t directory_offset = 0;
  uint16_t comment_length = 0;
};
std::optional<EndRecord> ParseEndRecord(std::span<const uint8_t> bytes);

// A member that the scan did not find by its local header's signature, as the index or the
// header's shape describes it: what its recovery needs.
struct MemberCandidate {
  int64_t header_offset = 0;
  // The values the recovery goes by: the header's own where it is sound, else the index's.
  LocalHeaderInfo header;
  std::string name;  // as stored in the container
  int64_t data_offset = 0;
  MemberRecord::FoundBy found_by = MemberRecord::FoundBy::kIndex;
};

// Reads a source through one window of a block's size, for records that are read in ascending
// order: each block of the source is read once.
class SourceWindow {
 public:
  explicit SourceWindow(platform::File& source);
  // Up to `size` bytes at `offset`: fewer at the end of the source, none where it cannot be
  // read. The bytes stay valid until the next call.
  std::span<const uint8_t> Bytes(int64_t offset, size_t size);

 private:
  platform::File& source_;
  std::vector<uint8_t> buffer_;
  int64_t start_ = -1;  // the source offset of buffer_[0]; -1 while nothing is held
  size_t length_ = 0;
};

}  // namespace vellomir::salvage_internal

#endif  // VELLOMIR_SALVAGE_HEADER_RECORDS_H_
