// Decoding a deflated member past a damaged stretch, private to the member salvage.
//
// A deflate stream has no resynchronisation points: every block may copy from the 32 KiB of
// output before it. After a damaged stretch the decoder is therefore started again at a later
// block start with a window whose bytes are unknown. SymbolicInflater decodes into symbols
// instead of bytes: a symbol is either a known byte or "the unknown byte at window position k",
// so that every byte copied from the lost window keeps the name of the window byte it came from.
// Two output bytes with the same symbol are equal, which the row rebuilder uses to prove bytes.
//
// FindBlockStart looks for the next block start behind a bit position by trying every bit
// position, with a strict test that false starts do not pass: two whole blocks of at least 4 KiB
// of output each (empty stored blocks between them passed over), known output that is text with
// enough distinct byte values, and a next block header that decodes.
//
// Usage:
//   MemberBits bits(source, data_offset, compressed_size);
//   SymbolicInflater inflater(bits);
//   std::optional<uint64_t> start = FindBlockStart(bits, after_bit, limits, &work);
//   inflater.Restart(*start, SymbolicInflater::Window::kUnknown);
//   BlockInfo block;
//   while (inflater.DecodeBlock(&block, &sink) == BlockStatus::kOk) ...
#ifndef VELLOMIR_SALVAGE_DEFLATE_RESYNC_H_
#define VELLOMIR_SALVAGE_DEFLATE_RESYNC_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/platform.h"

namespace vellomir::resume {

// One byte of decoded output: a known byte (0 to 255), or kFirstUnknown + k for the unknown byte
// at position k of the window in force where decoding was restarted (k = 0 is the oldest byte,
// 32,767 the one right before the restart).
using Symbol = uint16_t;
inline constexpr Symbol kFirstUnknown = 256;
inline constexpr size_t kWindowSize = 32768;

inline bool IsKnown(Symbol symbol) {
  return symbol < kFirstUnknown;
}

// Bytes that never occur in XML text: the control characters other than tab, line feed and
// carriage return.
inline bool IsTextByte(uint8_t byte) {
  return byte >= 0x20 || byte == '\t' || byte == '\n' || byte == '\r';
}

// The compressed bytes of one member, read from the source on demand into a buffer that slides
// forward. Positions are bit positions from the member's first data byte.
class MemberBits {
 public:
  static constexpr size_t kDefaultBufferSize = 4u << 20;

  MemberBits(platform::File& source, uint64_t data_offset, uint64_t size,
             size_t buffer_size = kDefaultBufferSize);
  // Bits that an in-memory span holds (tests, fuzzing).
  explicit MemberBits(std::span<const uint8_t> bytes);

  uint64_t size() const { return size_; }  // in bytes
  uint64_t bit_size() const { return size_ * 8; }

  // Makes member byte `offset` and as many bytes after it as the buffer holds available, reading
  // them from the source when they are not buffered. False when the read failed.
  bool Load(uint64_t offset);
  // The buffered bytes from member byte `offset` on (empty when it is not buffered).
  std::span<const uint8_t> From(uint64_t offset) const;
  // How many bytes after `offset` are buffered.
  uint64_t BufferedAfter(uint64_t offset) const;

 private:
  platform::File* source_ = nullptr;
  uint64_t data_offset_ = 0;
  uint64_t size_ = 0;
  size_t capacity_ = 0;
  uint64_t buffer_begin_ = 0;
  std::vector<uint8_t> buffer_;
  std::span<const uint8_t> fixed_;  // for the in-memory form
};

// What one decoded block gave.
struct BlockInfo {
  uint64_t start_bit = 0;  // its header
  uint64_t end_bit = 0;    // behind its end code (stored blocks: behind their data)
  uint64_t output_begin = 0;
  uint64_t output_size = 0;
  uint8_t type = 0;  // 0 stored, 1 fixed, 2 dynamic codes
  bool final = false;
  uint64_t known = 0;              // output symbols that are known bytes
  uint64_t nontext = 0;            // of those, bytes that are not text (IsTextByte)
  std::array<uint64_t, 4> seen{};  // a bit per known byte value that occurred
  int DistinctValues() const;
};

enum class BlockStatus {
  kOk,       // a block was decoded; more follow
  kFinal,    // the final block was decoded
  kInvalid,  // the bits are not a valid block
  kNoInput,  // the member's bytes ended inside the block
  kTooLong,  // more output than the caller allowed
  kStopped,  // the output reached the caller's stop point (see DecodeBlock)
  kNotText,  // in a search: the known output is not text
};

// Receives decoded symbols in order.
class SymbolSink {
 public:
  virtual ~SymbolSink() = default;
  virtual void Consume(std::span<const Symbol> symbols) = 0;
};

class SymbolicInflater {
 public:
  enum class Window {
    kEmpty,    // the stream's start: nothing may be copied from before it
    kUnknown,  // a restart: the 32 KiB before it are there, but unknown
  };

  explicit SymbolicInflater(MemberBits& bits);
  ~SymbolicInflater();

  // Starts decoding at a block header at `bit`. The output count starts at 0.
  void Restart(uint64_t bit, Window window);
  // In a search the decoder reads only the bytes already buffered, and a block whose known
  // output is clearly not text ends with kNotText as soon as that shows.
  void SetSearchMode(bool search) { search_ = search; }
  // Decodes one block, handing its output to `sink` (may be null). Stops with kTooLong once the
  // block's output passes `max_output`, and with kStopped once the whole output count passes
  // `stop_output`; StopBit() then gives the bit position of the code that produced the symbol at
  // `stop_output`.
  BlockStatus DecodeBlock(BlockInfo* info, SymbolSink* sink, uint64_t max_output = UINT64_MAX,
                          uint64_t stop_output = UINT64_MAX);
  // Reads the next block header, and for dynamic codes the code tables, without decoding the
  // block and without moving on.
  bool NextHeaderDecodes();

  uint64_t bit_position() const { return position_; }
  uint64_t output_count() const { return total_; }
  uint64_t StopBit() const { return stop_bit_; }

  class BitReader;
  struct Huffman;
  struct Codes;

  // The codes of the last block read that has codes (outside a search), and whether it was the
  // final block: decoding can go on inside that block behind damage.
  std::shared_ptr<const Codes> LastCodes() const { return last_codes_; }
  bool LastCodesFinal() const { return last_codes_final_; }
  // Starts decoding at `bit`, a code boundary inside a block that uses `codes`: the next
  // DecodeBlock ends that block, the ones after it read their own headers.
  void RestartInside(uint64_t bit, std::shared_ptr<const Codes> codes, bool final, Window window);

 private:
  static const Codes& FixedCodes();
  BlockStatus DecodeStored(BitReader& in, BlockInfo* info, SymbolSink* sink, uint64_t max_output,
                           uint64_t stop_output);
  BlockStatus DecodeCoded(BitReader& in, const Codes& codes, BlockInfo* info, SymbolSink* sink,
                          uint64_t max_output, uint64_t stop_output);
  static bool ReadDynamicCodes(BitReader& in, Codes* codes);
  void Emit(Symbol symbol, BlockInfo* info);
  void Queue(Symbol symbol, SymbolSink* sink);
  void Flush(SymbolSink* sink);

  MemberBits& bits_;
  bool search_ = false;
  std::shared_ptr<const Codes> last_codes_;
  bool last_codes_final_ = false;
  std::shared_ptr<const Codes> inside_codes_;  // set by RestartInside until its block ends
  std::unique_ptr<Codes> search_codes_;
  uint64_t position_ = 0;  // bit position of the next bit to read
  std::vector<Symbol> window_;
  size_t window_at_ = 0;  // where the next symbol goes in window_
  bool unknown_window_ = false;
  uint64_t total_ = 0;  // symbols decoded since the restart
  uint64_t stop_bit_ = 0;
  std::vector<Symbol> pending_;  // decoded, not yet handed to the sink
};

// Bounds of the search for a block start.
struct SearchLimits {
  // Bit positions tried at most, per search.
  uint64_t max_positions = uint64_t{64} << 20;
  // Output decoded at most per candidate block; a true block is far smaller.
  uint64_t max_block_output = 8u << 20;
  // The least output of each of the two whole blocks.
  uint64_t min_block_output = 4096;
  // The least number of distinct byte values in their known output. Behind a damaged stretch of
  // a spreadsheet the known bytes can be the digits of its numbers alone: all the rest is copied
  // from the lost window.
  int min_distinct_values = 8;
};

// Where decoding can go on inside a block that uses `codes`, behind a damaged stretch that ends
// before `from`: the code boundary at which the decodes started at each of the bit positions
// from `from` on (a code is never longer than 48 bits, so one of 64 is a true boundary) meet,
// provided they meet before the block's end code. `end` receives the bit behind that end code,
// which the caller checks against the next block's start. Nothing when the decodes do not meet
// or the block's end is not reached within `max_bits`.
struct SymbolSync {
  uint64_t start = 0;
  uint64_t end = 0;
};
std::optional<SymbolSync> FindSymbolSync(MemberBits& bits, const SymbolicInflater::Codes& codes,
                                         uint64_t from, uint64_t max_bits);
// The bit behind the last code in [from, until) of a block that uses `codes` that gives a byte
// that is not text, decoding from `from`: a damaged stretch decodes to such bytes, text does not.
// `from` when there is none.
uint64_t LastNonTextLiteral(MemberBits& bits, const SymbolicInflater::Codes& codes, uint64_t from,
                            uint64_t until);
// `bit`, or the start of the first block behind the empty stored blocks that begin at `bit`.
uint64_t SkipEmptyStoredBlocks(MemberBits& bits, uint64_t bit);

// The first bit position at or after `from_bit` at which a block starts that passes the strict
// test. `positions_tried` (may be null) receives how many were tried. Nothing when none does
// before the member's end or the limit.
std::optional<uint64_t> FindBlockStart(MemberBits& bits, uint64_t from_bit,
                                       const SearchLimits& limits, uint64_t* positions_tried);

}  // namespace vellomir::resume

#endif  // VELLOMIR_SALVAGE_DEFLATE_RESYNC_H_
