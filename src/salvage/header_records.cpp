// Parsers of the local header, the central record and the end record, and the source window.
#include "salvage/header_records.h"

#include <algorithm>

#include "archive/zip_format.h"

namespace vellomir::salvage_internal {
namespace {

// The fields that local headers and central records share, in the same order, from the
// version needed to the name length.
void ReadSharedFields(zipformat::ByteReader& in, LocalHeaderInfo& fields) {
  fields.version_needed = in.U16();
  fields.flags = in.U16();
  fields.method = in.U16();
  fields.dos_time = in.U16();
  fields.dos_date = in.U16();
  fields.crc32 = in.U32();
  fields.compressed_size = in.U32();
  fields.uncompressed_size = in.U32();
  fields.name_length = in.U16();
}

}  // namespace

std::optional<LocalHeaderInfo> ParseLocalHeader(zipformat::ByteReader& in) {
  in.U32();  // the signature
  LocalHeaderInfo header;
  ReadSharedFields(in, header);
  header.extra_length = in.U16();
  if (!in.ok()) return std::nullopt;
  return header;
}

std::optional<LocalHeaderInfo> ParseLocalHeader(std::span<const uint8_t> bytes) {
  zipformat::ByteReader in(bytes);
  return ParseLocalHeader(in);
}

std::optional<IndexRecord> ParseIndexRecord(std::span<const uint8_t> bytes) {
  zipformat::ByteReader in(bytes);
  if (in.U32() != zipformat::kCentralHeaderSignature) return std::nullopt;
  IndexRecord record;
  in.U16();  // version made by
  ReadSharedFields(in, record.fields);
  record.fields.extra_length = in.U16();
  record.comment_length = in.U16();
  in.U16();  // disk number start
  in.U16();  // internal attributes
  in.U32();  // external attributes
  record.local_header_offset = in.U32();
  const size_t name_at = in.position();
  in.Skip(record.fields.name_length);
  if (!in.ok()) return std::nullopt;
  const std::span<const uint8_t> name = bytes.subspan(name_at, record.fields.name_length);
  record.name.assign(name.begin(), name.end());
  return record;
}

std::optional<EndRecord> ParseEndRecord(std::span<const uint8_t> bytes) {
  zipformat::ByteReader in(bytes);
  if (in.U32() != zipformat::kEndRecordSignature) return std::nullopt;
  in.U16();  // this disk
  in.U16();  // disk of the central directory
  in.U16();  // entries on this disk
  in.U16();  // total entries
  EndRecord end;
  end.directory_size = in.U32();
  end.directory_offset = in.U32();
  end.comment_length = in.U16();
  if (!in.ok()) return std::nullopt;
  return end;
}

SourceWindow::SourceWindow(platform::File& source) : source_(source) {}

std::span<const uint8_t> SourceWindow::Bytes(int64_t offset, size_t size) {
  const bool held =
      start_ >= 0 && offset >= start_ && static_cast<uint64_t>(offset - start_) + size <= length_;
  if (!held) {
    buffer_.resize(std::max(platform::kBlockSize, size));
    const int64_t n = platform::ReadAt(source_, offset, buffer_.data(), buffer_.size());
    start_ = offset;
    length_ = n > 0 ? static_cast<size_t>(n) : 0;
  }
  const auto at = static_cast<size_t>(offset - start_);
  return std::span<const uint8_t>(buffer_.data() + at, std::min(size, length_ - at));
}

}  // namespace vellomir::salvage_internal
