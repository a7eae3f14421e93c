// The search for local headers by their shape, and the data tests that keep it from inventing
// members.
#include "salvage/header_shape.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "archive/zip_format.h"
#include "salvage/member_names.h"

namespace vellomir::salvage_internal {
namespace {

constexpr size_t kHeaderWithName = zipformat::kLocalHeaderSize + kMaxNameLength;
// Deflate blocks as writers make them are a few tens of kilobytes; one that does not end within
// this many bytes is not taken for the start of a member.
constexpr uint64_t kInflateProbeLimit = uint64_t{1} << 20;
constexpr size_t kInflateChunk = 16384;
// Extra fields as writers make them (timestamps, Unix ids, Zip64 sizes, alignment) are far
// shorter.
constexpr uint16_t kLongestPlausibleExtra = 1024;
// The flags a document's writer sets: compression options, deferred sizes, UTF-8 names. Any
// other (encryption, reserved bits) does not belong to a member the salvage could take.
constexpr uint16_t kPlausibleFlags =
    0x0002 | 0x0004 | zipformat::kFlagDataDescriptor | zipformat::kFlagUtf8Name;
constexpr unsigned kHighestVersion = 63;  // the format's newest version, 6.3
constexpr unsigned kHighestHostSystem = 19;

bool Deferred(const LocalHeaderInfo& header) {
  return (header.flags & zipformat::kFlagDataDescriptor) != 0;
}

bool PlausibleStamp(uint16_t dos_date, uint16_t dos_time) {
  if (dos_date == 0 && dos_time == 0) return true;
  const zipformat::CivilTime civil = zipformat::DosToCivil(dos_date, dos_time);
  return civil.month >= 1 && civil.month <= 12 && civil.day >= 1 && civil.hour <= 23 &&
         civil.minute <= 59 && civil.second <= 58;
}

bool PlausibleShape(const LocalHeaderInfo& header) {
  const unsigned version = header.version_needed & 0xFF;
  const unsigned host = header.version_needed >> 8;
  const bool stored = header.method == zipformat::kMethodStored;
  return version <= kHighestVersion && host <= kHighestHostSystem &&
         (header.flags & ~kPlausibleFlags) == 0 &&
         (stored || header.method == zipformat::kMethodDeflated) &&
         PlausibleStamp(header.dos_date, header.dos_time) && header.name_length > 0 &&
         header.name_length <= kMaxNameLength && header.extra_length <= kLongestPlausibleExtra &&
         (!stored || Deferred(header) || header.compressed_size == header.uncompressed_size);
}

// The candidate whose header and name are `bytes` at `offset`, when it passes every test.
std::optional<MemberCandidate> TestShape(platform::File& source, const SignatureIndex& index,
                                         int64_t offset, std::span<const uint8_t> bytes,
                                         ShapeBudget& budget, ReadBudget& reads) {
  const std::optional<LocalHeaderInfo> header = ParseLocalHeader(bytes);
  if (!header || !PlausibleShape(*header)) return std::nullopt;
  const std::span<const uint8_t> name_bytes =
      bytes.subspan(zipformat::kLocalHeaderSize, header->name_length);
  const std::string_view name(reinterpret_cast<const char*>(name_bytes.data()), name_bytes.size());
  if (!IsSoundName(name) || !IsOpenDocumentMemberName(name)) return std::nullopt;
  if (std::binary_search(index.local_headers.begin(), index.local_headers.end(), offset)) {
    return std::nullopt;  // found by its signature, and tried as such
  }
  if (budget.tests <= 0) return std::nullopt;
  --budget.tests;
  MemberCandidate candidate;
  candidate.header_offset = offset;
  candidate.header = *header;
  candidate.name = std::string(name);
  candidate.data_offset =
      offset + int64_t{zipformat::kLocalHeaderSize} + header->name_length + header->extra_length;
  candidate.found_by = MemberRecord::FoundBy::kHeaderShape;
  if (!DataBearOut(source, candidate.header, candidate.data_offset, CutStoredData::kAccepted,
                   reads)) {
    return std::nullopt;
  }
  return candidate;
}

// Whether raw inflate accepts the data at `data_offset` up to the end of their first block that
// yields bytes, or to the end of a stream, reading at most `limit` bytes.
bool InflatesOneBlock(platform::File& source, int64_t data_offset, uint64_t limit,
                      ReadBudget& reads) {
  limit = std::min(
      {limit, kInflateProbeLimit, static_cast<uint64_t>(std::max<int64_t>(reads.bytes, 0))});
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
  std::vector<uint8_t> in(kInflateChunk);
  std::vector<uint8_t> out(2 * kInflateChunk);
  uint64_t taken = 0;
  bool accepted = false;
  for (;;) {
    if (stream.avail_in == 0) {
      if (taken >= limit) break;
      const auto want = static_cast<size_t>(std::min<uint64_t>(in.size(), limit - taken));
      const int64_t n =
          platform::ReadAt(source, data_offset + static_cast<int64_t>(taken), in.data(), want);
      if (n <= 0) break;
      taken += static_cast<uint64_t>(n);
      reads.bytes -= n;
      stream.next_in = in.data();
      stream.avail_in = static_cast<uInt>(n);
    }
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    // Z_BLOCK stops at the end of each block; inflate then marks the block boundary with bit 7
    // of data_type.
    const int status = inflate(&stream, Z_BLOCK);
    if (status == Z_STREAM_END) {
      accepted = true;
      break;
    }
    if (status != Z_OK && status != Z_BUF_ERROR) break;
    if ((stream.data_type & 128) != 0) {
      // An empty first block is not how writers begin a member's data.
      accepted = stream.total_out > 0;
      break;
    }
  }
  inflateEnd(&stream);
  return accepted;
}

// The CRC-32 of the `length` bytes at `offset`; nothing when they cannot all be read, or the
// budget does not allow reading them.
std::optional<uint32_t> CrcOfRange(platform::File& source, int64_t offset, uint64_t length,
                                   ReadBudget& reads) {
  if (length > static_cast<uint64_t>(std::max<int64_t>(reads.bytes, 0))) return std::nullopt;
  reads.bytes -= static_cast<int64_t>(length);
  std::vector<uint8_t> block(std::min<uint64_t>(platform::kBlockSize, length));
  uLong crc = crc32(0, nullptr, 0);
  for (uint64_t done = 0; done < length;) {
    const auto want = static_cast<size_t>(std::min<uint64_t>(block.size(), length - done));
    if (!platform::ReadExactAt(source, offset + static_cast<int64_t>(done), block.data(), want)) {
      return std::nullopt;
    }
    crc = crc32(crc, block.data(), static_cast<uInt>(want));
    done += want;
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace

std::optional<MemberCandidate> FindHeaderShape(platform::File& source, const SignatureIndex& index,
                                               int64_t from, int64_t to, ShapeBudget& budget,
                                               ReadBudget& reads) {
  // Windows overlap by a header with its longest name, so that one that begins near a window's
  // end is read whole.
  std::vector<uint8_t> buffer(platform::kBlockSize + kHeaderWithName);
  for (int64_t start = from; start < to && budget.bytes > 0 && budget.tests > 0;
       start += static_cast<int64_t>(platform::kBlockSize)) {
    const auto want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), to - start));
    const int64_t read = platform::ReadAt(source, start, buffer.data(), want);
    if (read < static_cast<int64_t>(zipformat::kLocalHeaderSize)) continue;  // unreadable
    const auto length = static_cast<size_t>(read);
    const size_t positions =
        std::min(platform::kBlockSize, length - zipformat::kLocalHeaderSize + 1);
    budget.bytes -= static_cast<int64_t>(positions);
    for (size_t i = 0; i < positions; ++i) {
      // A quick look at the method and the name length before anything else: most bytes of a
      // stretch fail here.
      const uint8_t* p = buffer.data() + i;
      if (p[9] != 0 || (p[8] != zipformat::kMethodStored && p[8] != zipformat::kMethodDeflated)) {
        continue;
      }
      const size_t name_length = p[26] | size_t{p[27]} << 8;
      if (name_length == 0 || name_length > kMaxNameLength ||
          i + zipformat::kLocalHeaderSize + name_length > length) {
        continue;
      }
      std::optional<MemberCandidate> candidate = TestShape(
          source, index, start + static_cast<int64_t>(i),
          std::span<const uint8_t>(p, zipformat::kLocalHeaderSize + name_length), budget, reads);
      if (candidate) return candidate;
    }
  }
  return std::nullopt;
}

bool DataBearOut(platform::File& source, const LocalHeaderInfo& header, int64_t data_offset,
                 CutStoredData cut, ReadBudget& budget) {
  if (header.method == zipformat::kMethodDeflated) {
    return InflatesOneBlock(source, data_offset,
                            Deferred(header) ? kInflateProbeLimit : header.compressed_size, budget);
  }
  if (Deferred(header)) return false;
  if (data_offset + int64_t{header.compressed_size} > source.Size()) {
    return cut == CutStoredData::kAccepted;  // what there is of them is kept
  }
  const std::optional<uint32_t> crc =
      CrcOfRange(source, data_offset, header.compressed_size, budget);
  return crc && *crc == header.crc32;
}

}  // namespace vellomir::salvage_internal
