// Putting right single flipped bits in a deflated XML part, private to the member salvage.
//
// A bit that flips on a disk or in memory breaks a deflate stream from that bit on: the codes
// after it decode to other bytes, or the stream ends early, and everything behind the flip is
// lost although every other compressed byte is still right. When the member's CRC-32 and size
// are known, such a flip can be found and flipped back: the decoded part stops being XML soon
// after the flipped bit, so the flip lies in the compressed bytes just before the point where the
// output stops being XML; of the bits there, the one that, flipped back, lets the output go on as
// XML the furthest is taken, and the next failure is looked for behind it. A repair is accepted
// only when the whole stream then decodes to the recorded size with the recorded CRC-32: the
// result is then the member as it was written, never a guess.
//
// The check of the output (XmlShape) is of a kind whose state can be copied along with the
// decoder's at any point: the syntax of tags, attributes, references and comments, the nesting
// of elements by name, UTF-8, and no control characters. A flip that turns one digit into
// another leaves the XML sound; when the XML stays sound to the end with another CRC-32, the
// search is made again with float cells checked as well (a value that is a number, a text that
// repeats it as written), which places a changed digit of a number cell. The same check tells
// apart flips whose tries the XML alone cannot (neighbouring bits that give the same text but
// for a few bytes); flips still alike are decoded on further, where the right one of the last
// flipped bit lets the stream end right.
//
// Time and memory are bounded: at most kMaxFlippedBits flips per member, the bits of the
// kSearchBytes compressed bytes before each failure are tried, each try decodes a bounded amount,
// and the decoder states kept for the tries cover only those bytes.
//
// Usage:
//   std::optional<std::vector<uint64_t>> bits =
//       FindFlippedBits(source, data_offset, compressed_size, crc32, size);
//   if (bits) InflateWithBitsFlipped(source, data_offset, compressed_size, *bits, size, out,
//                                    &written, &crc);
#ifndef VELLOMIR_SALVAGE_FLIPPED_BITS_H_
#define VELLOMIR_SALVAGE_FLIPPED_BITS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace vellomir::salvage_internal {

inline constexpr size_t kMaxFlippedBits = 8;
inline constexpr uint64_t kSearchBytes = 1024;

// A check of XML text that can start anywhere its state was copied: Feed tells how many of the
// bytes it was given are still sound XML.
class XmlShape {
 public:
  // The number of leading bytes of `bytes` that keep the text sound; bytes.size() when all do.
  // After a failure every further byte fails.
  size_t Feed(std::span<const uint8_t> bytes);
  bool failed() const { return state_ == State::kFailed; }
  // Whether the text fed so far is a whole document: its root element has ended.
  bool Complete() const;

  // Bounds that keep a hostile part from growing the state: deeper or longer is a failure.
  static constexpr size_t kMaxDepth = 1000;
  static constexpr size_t kMaxNameLength = 1000;

 private:
  enum class State : uint8_t {
    kText,
    kReference,
    kTagOpen,
    kStartName,
    kInTag,
    kAttributeName,
    kBeforeEquals,
    kBeforeValue,
    kValue,
    kValueReference,
    kAfterValue,
    kEmptyEnd,
    kEndName,
    kAfterEndName,
    kInstruction,
    kBang,
    kComment,
    kCData,
    kDeclaration,
    kFailed,
  };
  size_t PlainRun(std::span<const uint8_t> bytes);
  bool Step(uint8_t byte);
  bool StepUtf8(uint8_t byte);
  bool StepReference(uint8_t byte, State back);
  bool StepText(uint8_t byte);
  bool StepTag(uint8_t byte);
  bool StepSpecial(uint8_t byte);
  bool OpenElement();
  bool CloseElement();
  std::string_view Innermost() const;
  void PopInnermost();

  static const std::array<bool, 256> kPlainText;
  static const std::array<bool, 256> kPlainValue;
  static const std::array<bool, 256> kNameBytes;

  State state_ = State::kText;
  uint8_t quote_ = 0;
  uint8_t utf8_left_ = 0;  // continuation bytes still due
  uint8_t utf8_lead_ = 0;  // the lead byte of the sequence under way
  uint8_t matched_ = 0;    // of an ending such as "-->", how much has been seen
  bool root_seen_ = false;
  uint64_t offset_ = 0;
  std::string token_;  // the name or reference being read
  std::string open_;   // the names of the open elements, each followed by a zero byte
  size_t depth_ = 0;
};

// The bit positions (counted from the member's first data byte, bit 0 the lowest of a byte) that,
// flipped, make the deflated data of `compressed_size` bytes at `data_offset` of `source` decode
// to `size` bytes with the CRC-32 `crc32`, when one to kMaxFlippedBits flipped bits explain the
// damage. Nothing when the data decode right as they are, when the damage cannot be placed, or
// when no such set of flips is found.
std::optional<std::vector<uint64_t>> FindFlippedBits(platform::File& source, uint64_t data_offset,
                                                     uint64_t compressed_size, uint32_t crc32,
                                                     uint64_t size);

// Decodes the data with `bits` (ascending) flipped into `out`. `written` and `crc32` receive the
// bytes written and their CRC-32; false when the data do not decode to their end as XML of
// `size` bytes, or a read or a write failed.
bool InflateWithBitsFlipped(platform::File& source, uint64_t data_offset, uint64_t compressed_size,
                            std::span<const uint64_t> bits, uint64_t size, platform::File& out,
                            uint64_t* written, uint32_t* crc32);

}  // namespace vellomir::salvage_internal

#endif  // VELLOMIR_SALVAGE_FLIPPED_BITS_H_
