// The signature scan: one pass over the source in 64 KiB blocks.
#include <algorithm>
#include <array>
#include <cstring>

#include "archive/zip_format.h"
#include "salvage/signature_index.h"

namespace vellomir::salvage_internal {
namespace {

using platform::kBlockSize;
// A block that cannot be read is read again in pieces, so that one bad sector costs the signatures
// of its own piece, not of the whole block around it.
using platform::kPieceSize;
// The bytes of a block's end that are kept for the next round, so that a signature that begins in
// a block's last three bytes is seen whole.
constexpr size_t kCarry = 3;
constexpr auto kSmallestHeader = static_cast<int64_t>(zipformat::kLocalHeaderSize);
// Where a data descriptor's compressed size lies, behind its signature and CRC-32.
constexpr size_t kCompressedSizeField = 8;

std::optional<int64_t> FirstAtOrAfter(const std::vector<int64_t>& list, int64_t offset) {
  const auto it = std::lower_bound(list.begin(), list.end(), offset);
  if (it == list.end()) return std::nullopt;
  return *it;
}

bool Contains(const std::vector<int64_t>& list, int64_t offset) {
  return std::binary_search(list.begin(), list.end(), offset);
}

class Scanner {
 public:
  Scanner(platform::File& source, ProgressMeter* progress) : source_(source), progress_(progress) {}

  SignatureIndex Run() {
    std::vector<uint8_t> buffer(kCarry + kBlockSize);
    size_t carried = 0;
    int64_t position = 0;      // file offset of the next block
    int64_t pieces_until = 0;  // up to here, the source is read in pieces
    for (;;) {
      const size_t want = position < pieces_until ? kPieceSize : kBlockSize;
      const int64_t n = platform::ReadAt(source_, position, buffer.data() + carried, want);
      if (n == 0) break;
      if (n < 0) {
        if (want == kBlockSize) {
          pieces_until = position + static_cast<int64_t>(kBlockSize);
          continue;
        }
        // A piece that cannot be read is passed over; whatever follows it is still found.
        const int64_t size = source_.Size();
        position += static_cast<int64_t>(want);
        carried = 0;
        if (size < 0 || position >= size) break;
        continue;
      }
      const int64_t base = position - static_cast<int64_t>(carried);
      const size_t length = carried + static_cast<size_t>(n);
      ScanBlock(buffer.data(), length, base);
      if (progress_ != nullptr) progress_->Add(static_cast<uint64_t>(n));
      position += n;
      carried = std::min(kCarry, length);
      std::memmove(buffer.data(), buffer.data() + length - carried, carried);
    }
    std::sort(index_.claims.begin(), index_.claims.end());
    return std::move(index_);
  }

 private:
  // Records every signature that begins in block[0, length - 3].
  void ScanBlock(const uint8_t* block, size_t length, int64_t base) {
    if (length < 4) return;
    const uint8_t* p = block;
    const uint8_t* const last = block + length - 3;  // the last start that has four bytes
    while (p < last) {
      p = static_cast<const uint8_t*>(std::memchr(p, 'P', static_cast<size_t>(last - p)));
      if (p == nullptr) break;
      if (p[1] == 'K') Record(zipformat::LoadU32(p), block, length, p - block, base);
      ++p;
    }
  }

  void Record(uint32_t signature, const uint8_t* block, size_t length, ptrdiff_t at, int64_t base) {
    const int64_t offset = base + at;
    switch (signature) {
      case zipformat::kLocalHeaderSignature:
        index_.local_headers.push_back(offset);
        break;
      case zipformat::kDataDescriptorSignature:
        index_.descriptors.push_back(offset);
        RecordClaim(block, length, static_cast<size_t>(at), offset);
        break;
      case zipformat::kCentralHeaderSignature:
      case zipformat::kEndRecordSignature:
      case zipformat::kZip64EndRecordSignature:
      case zipformat::kZip64LocatorSignature:
        index_.index_records.push_back(offset);
        break;
      default:
        break;
    }
  }

  // The compressed-size field of a descriptor, from the block when it lies there, else read.
  void RecordClaim(const uint8_t* block, size_t length, size_t at, int64_t offset) {
    zipformat::ByteReader in(std::span(block + at, length - at));
    in.Skip(kCompressedSizeField);
    int64_t compressed = in.U32();
    if (!in.ok()) {
      std::array<uint8_t, 4> field{};
      if (!platform::ReadExactAt(source_, offset + kCompressedSizeField, field.data(),
                                 field.size())) {
        return;
      }
      compressed = zipformat::ByteReader(field).U32();
    }
    const int64_t data_offset = offset - compressed;
    // Data claimed to begin before any header could have been written cannot be a member's.
    if (compressed == 0 || data_offset < kSmallestHeader) return;
    index_.claims.push_back(SignatureIndex::Claim{data_offset, offset});
  }

  platform::File& source_;
  ProgressMeter* progress_;  // null: nobody watches
  SignatureIndex index_;
};

}  // namespace

bool SignatureIndex::SignatureAt(int64_t offset) const {
  return Contains(local_headers, offset) || Contains(descriptors, offset) ||
         Contains(index_records, offset);
}

std::optional<int64_t> SignatureIndex::NextSignature(int64_t offset) const {
  std::optional<int64_t> next;
  for (const auto* list : {&local_headers, &descriptors, &index_records}) {
    const std::optional<int64_t> found = FirstAtOrAfter(*list, offset);
    if (found && (!next || *found < *next)) next = found;
  }
  return next;
}

std::optional<int64_t> SignatureIndex::FirstDescriptorAfter(int64_t offset) const {
  const auto it = std::upper_bound(descriptors.begin(), descriptors.end(), offset);
  if (it == descriptors.end()) return std::nullopt;
  return *it;
}

std::optional<int64_t> SignatureIndex::OwnDescriptorOf(int64_t data_offset) const {
  const auto it = std::lower_bound(claims.begin(), claims.end(), Claim{data_offset, 0});
  if (it == claims.end() || it->data_offset != data_offset) return std::nullopt;
  return it->descriptor_offset;
}

SignatureIndex ScanSignatures(platform::File& source, ProgressMeter* progress) {
  return Scanner(source, progress).Run();
}

}  // namespace vellomir::salvage_internal
