// A deflate decoder whose window may be unknown, and the search for a block start after damage.
//
// The decoder follows the published deflate format and accepts exactly what zlib's inflate
// accepts: code lengths that over-subscribe a code are refused, an incomplete code only when it
// is a single code of one bit (lengths and distances) or a distance code with no codes at all.
#include "salvage/deflate_resync.h"

#include <algorithm>
#include <bit>

namespace vellomir::resume {
namespace {

// Window indexes wrap by masking with this value, so the ring arithmetic below holds only while
// kWindowSize is a power of two.
constexpr size_t kWindowMask = kWindowSize - 1;
constexpr int kMaxCodeBits = 15;
// Sized for the fixed code, which gives all 288 symbols a length; 286 and 287 can decode but are
// refused where a length code is looked up, since their index is past kLengthBase.
constexpr int kLengthSymbols = 288;   // 286 used; 286 and 287 are invalid
constexpr int kDistanceSymbols = 32;  // 30 used
// Dynamic headers that declare more literal/length or distance codes than these are refused in
// ReadDynamicCodes.
constexpr int kMaxLiteralLengthCodes = 286;
constexpr int kMaxDistanceCodes = 30;
// Output for a sink is batched up to this many symbols, and any remainder is flushed at the end of
// each block.
constexpr size_t kPendingFlush = 64 * 1024;
// Candidate starts that need more than this many compressed bytes ahead are not tried further:
// two true blocks are far smaller.
constexpr uint64_t kSearchLookahead = 2u << 20;
// Of the two whole blocks that a start must give, this many output bytes at least are known.
constexpr uint64_t kMinKnownForStart = 256;
// A final block counts as ending the member when it ends this close to the member's last byte.
constexpr uint64_t kFinalBlockSlackBytes = 4;

// Length symbol 257 + i copies kLengthBase[i] plus kLengthExtra[i] extra bits: symbol 266 is index
// 9, base 13 with one extra bit, giving 13 or 14; symbol 285 is exactly 258.
constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                  15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Distance code i is kDistanceBase[i] plus kDistanceExtra[i] extra bits: code 4 has base 5 and one
// extra bit, giving 5 or 6.
constexpr std::array<uint16_t, 30> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, 30> kDistanceExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                    4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                    9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Order in which a dynamic header sends the code-length code's lengths; only the first
// code_length_count entries are sent and the rest stay zero.
constexpr std::array<uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

// Reverses the low `length` bits, e.g. code 0b110 with length 3 becomes 0b011; bits above `length`
// are dropped.
uint32_t ReverseBits(uint32_t code, int length) {
  uint32_t reversed = 0;
  for (int i = 0; i < length; ++i) {
    reversed = (reversed << 1) | (code & 1);
    code >>= 1;
  }
  return reversed;
}

}  // namespace

// `seen` is a 256-bit set of byte values, one bit per value across four 64-bit words, so its
// popcount is the number of distinct known bytes.
int BlockInfo::DistinctValues() const {
  int distinct = 0;
  for (const uint64_t word : seen) distinct += std::popcount(word);
  return distinct;
}

// ---------------------------------------------------------------------------------------------
// MemberBits

MemberBits::MemberBits(platform::File& source, uint64_t data_offset, uint64_t size,
                       size_t buffer_size)
    : source_(&source), data_offset_(data_offset), size_(size), capacity_(buffer_size) {}

// With no source, Load always succeeds and From serves straight from `fixed_`.
MemberBits::MemberBits(std::span<const uint8_t> bytes) : size_(bytes.size()), fixed_(bytes) {}

// The buffer is kept when `offset` lies inside it and either the buffer reaches the member's end
// or at least half the capacity remains after `offset`. Example with capacity 1 MiB and a buffer
// at [0, 1 MiB): Load(600 KiB) leaves 424 KiB ahead, under half, so the buffer is reread from 600
// KiB. Offsets at or past the member's end succeed without reading.
bool MemberBits::Load(uint64_t offset) {
  if (source_ == nullptr || offset >= size_) return true;
  const uint64_t buffer_end = buffer_begin_ + buffer_.size();
  if (offset >= buffer_begin_ && offset < buffer_end &&
      (buffer_end >= size_ || buffer_end - offset >= capacity_ / 2)) {
    return true;
  }
  // Clamped to the bytes left in the member, so the last buffer may be shorter than the capacity.
  const auto count = static_cast<size_t>(std::min<uint64_t>(capacity_, size_ - offset));
  buffer_.resize(count);
  buffer_begin_ = offset;
  // Refuses an offset whose sum with data_offset_ would wrap; on that or a failed read the buffer
  // is emptied, so From returns nothing afterwards.
  if (offset > UINT64_MAX - data_offset_ ||
      !platform::ReadExactAt(*source_, static_cast<int64_t>(data_offset_ + offset), buffer_.data(),
                             count)) {
    buffer_.clear();
    return false;
  }
  return true;
}

// Returns the bytes from member offset `offset` to the end of what is held, or an empty span when
// the offset is outside it.
std::span<const uint8_t> MemberBits::From(uint64_t offset) const {
  if (source_ == nullptr) {
    return offset < fixed_.size() ? fixed_.subspan(static_cast<size_t>(offset))
                                  : std::span<const uint8_t>();
  }
  if (offset < buffer_begin_ || offset >= buffer_begin_ + buffer_.size()) return {};
  return std::span<const uint8_t>(buffer_).subspan(static_cast<size_t>(offset - buffer_begin_));
}

uint64_t MemberBits::BufferedAfter(uint64_t offset) const {
  return From(offset).size();
}

// ---------------------------------------------------------------------------------------------
// Reading bits, least significant first. Past the member's end (or, in a search, past the
// buffered bytes) zero bits are supplied and counted, so that a decode that used them fails.

class SymbolicInflater::BitReader {
 public:
  // Starts at the byte holding `bit` and discards its low bits, so Position() equals `bit` from
  // the start. Example: bit 19 gives byte 2 with 3 bits skipped.
  BitReader(MemberBits& bits, uint64_t bit, bool may_load) : bits_(bits), may_load_(may_load) {
    byte_ = bit >> 3;
    Attach();
    const int skip = static_cast<int>(bit & 7);
    Need(skip);
    Drop(skip);
  }

  // Makes at least `n` (at most 57) bits available in the accumulator.
  void Need(int n) {
    // count_ stays below n before each 8-bit step, so n of at most 57 keeps count_ within the
    // 64-bit accumulator.
    while (count_ < n) {
      // Once padding has started, Reload refuses, so real bytes never follow zero bits and
      // Position keeps counting the padded bytes consistently.
      if (index_ >= data_.size() && !(may_load_ && Reload())) {
        count_ += 8;  // zero bits past the end
        padding_ += 8;
        ++byte_;
        continue;
      }
      accumulator_ |= static_cast<uint64_t>(data_[index_++]) << count_;
      count_ += 8;
      ++byte_;
    }
  }
  uint32_t Peek(int n) {
    Need(n);
    return static_cast<uint32_t>(accumulator_ & ((uint64_t{1} << n) - 1));
  }
  void Drop(int n) {
    accumulator_ >>= n;
    count_ -= n;
  }
  uint32_t Bits(int n) {
    const uint32_t value = Peek(n);
    Drop(n);
    return value;
  }
  void AlignToByte() { Drop(count_ & 7); }
  // True once a bit past the available bytes was used.
  bool Overrun() const { return count_ < padding_; }
  // byte_ counts every byte taken in, padded ones included, less the bits still waiting in the
  // accumulator.
  uint64_t Position() const { return byte_ * 8 - static_cast<uint64_t>(count_); }

 private:
  void Attach() {
    data_ = bits_.From(byte_);
    index_ = 0;
  }
  bool Reload() {
    // Reload fails after any padding, at or past the member's end, or when Load fails; an empty
    // span also counts as failure.
    if (padding_ > 0 || byte_ >= bits_.size() || !bits_.Load(byte_)) return false;
    Attach();
    return !data_.empty();
  }

  MemberBits& bits_;
  const bool may_load_;
  std::span<const uint8_t> data_;
  size_t index_ = 0;
  uint64_t byte_ = 0;  // member offset of the next byte to take into the accumulator
  uint64_t accumulator_ = 0;
  int count_ = 0;
  int padding_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Canonical Huffman codes: a table for codes up to kFastBits long, bit by bit beyond.

struct SymbolicInflater::Huffman {
  // A fast entry packs the code length above bit 9 and the symbol in the low 9 bits; since lengths
  // are at least 1, every filled entry is nonzero and 0 can mean a longer code.
  static constexpr int kFastBits = 10;
  static constexpr uint16_t kSymbolMask = 0x1FF;
  static constexpr int kLengthShift = 9;

  std::array<uint16_t, kMaxCodeBits + 1> count{};
  std::array<uint16_t, kLengthSymbols> symbol{};
  std::array<uint16_t, 1 << kFastBits> fast{};  // (length << 9) | symbol; 0: a longer code

  enum class Kind { kCodeLengths, kLiteralLengths, kDistances };

  // Builds a canonical code: counts the lengths, checks that they neither over-subscribe nor leave
  // space (with the zlib exceptions), sorts symbols by length then index, and fills the fast
  // table.
  bool Build(const uint8_t* lengths, int n, Kind kind) {
    count.fill(0);
    fast.fill(0);
    for (int i = 0; i < n; ++i) ++count[lengths[i]];
    // Symbols of length 0 have no code and must not take code space.
    count[0] = 0;
    int max = 0;
    for (int len = kMaxCodeBits; len > 0; --len) {
      if (count[len] != 0) {
        max = len;
        break;
      }
    }
    // No codes at all: every decode fails. zlib allows it for distances only (a block of
    // literals).
    if (max == 0) return kind == Kind::kDistances;
    // `left` is the code space still unused after each length. Lengths {1, 1} leave 0, complete;
    // {1, 2} leave 1, incomplete, and are refused because max is 2; a lone length-1 code leaves 1
    // but is allowed for literal/length and distance codes.
    int left = 1;
    for (int len = 1; len <= kMaxCodeBits; ++len) {
      left <<= 1;
      left -= count[len];
      if (left < 0) return false;  // over-subscribed
    }
    if (left > 0 && (kind == Kind::kCodeLengths || max != 1)) return false;  // incomplete
    // offset[len] is where codes of that length begin in `symbol`, so symbols of equal length stay
    // in index order.
    std::array<uint16_t, kMaxCodeBits + 2> offset{};
    for (int len = 1; len <= kMaxCodeBits; ++len) offset[len + 1] = offset[len] + count[len];
    for (int i = 0; i < n; ++i) {
      if (lengths[i] != 0) symbol[offset[lengths[i]]++] = static_cast<uint16_t>(i);
    }
    // The fast table: codes are sent most significant bit first, so the table is indexed by
    // the reversed code.
    uint32_t code = 0;
    int index = 0;
    // Within a length the code counts up; between lengths it shifts left, as canonical codes
    // require. Each code shorter than kFastBits fills every slot whose low `len` bits equal its
    // reversed code, stepping by 1 << len.
    for (int len = 1; len <= kFastBits; ++len) {
      for (int k = 0; k < count[len]; ++k, ++index, ++code) {
        const uint32_t reversed = ReverseBits(code, len);
        const auto entry = static_cast<uint16_t>((len << kLengthShift) | symbol[index]);
        for (uint32_t fill = reversed; fill < (1u << kFastBits); fill += 1u << len) {
          fast[fill] = entry;
        }
      }
      code <<= 1;
    }
    return true;
  }

  // The next symbol, or -1 for bits that are no code.
  int Decode(BitReader& in) const {
    const uint32_t bits = in.Peek(kMaxCodeBits);
    const uint16_t entry = fast[bits & ((1u << kFastBits) - 1)];
    if (entry != 0) {
      in.Drop(entry >> kLengthShift);
      return entry & kSymbolMask;
    }
    int code = 0;
    int first = 0;
    int index = 0;
    for (int len = 1; len <= kMaxCodeBits; ++len) {
      code |= static_cast<int>((bits >> (len - 1)) & 1);
      const int c = count[len];
      // Codes of this length run from `first` to first + c - 1, so code - c < first means the bits
      // read so far are one of them.
      if (code - c < first) {
        in.Drop(len);
        return symbol[index + (code - first)];
      }
      index += c;
      first += c;
      first <<= 1;
      code <<= 1;
    }
    return -1;
  }
};

struct SymbolicInflater::Codes {
  Huffman literal_lengths;
  Huffman distances;
};

// ---------------------------------------------------------------------------------------------
// The decoder

SymbolicInflater::SymbolicInflater(MemberBits& bits)
    : bits_(bits), search_codes_(std::make_unique<Codes>()), window_(kWindowSize) {
  pending_.reserve(kPendingFlush);
}

SymbolicInflater::~SymbolicInflater() = default;

// Resumes decoding inside a block with codes from before, so the next DecodeBlock skips the block
// header.
void SymbolicInflater::RestartInside(uint64_t bit, std::shared_ptr<const Codes> codes, bool final,
                                     Window window) {
  Restart(bit, window);
  inside_codes_ = std::move(codes);
  last_codes_final_ = final;
}

// With an unknown window, copies that reach before the restart produce placeholder symbols instead
// of failing.
void SymbolicInflater::Restart(uint64_t bit, Window window) {
  inside_codes_.reset();
  position_ = bit;
  window_at_ = 0;
  unknown_window_ = window == Window::kUnknown;
  total_ = 0;
  stop_bit_ = 0;
  pending_.clear();
}

void SymbolicInflater::Flush(SymbolSink* sink) {
  if (sink != nullptr && !pending_.empty()) sink->Consume(pending_);
  pending_.clear();
}

// Every symbol enters the window and total_, but only known symbols count toward the block's
// known, non-text and distinct-value figures.
inline void SymbolicInflater::Emit(Symbol symbol, BlockInfo* info) {
  window_[window_at_] = symbol;
  window_at_ = (window_at_ + 1) & kWindowMask;
  ++total_;
  if (IsKnown(symbol)) {
    ++info->known;
    if (!IsTextByte(static_cast<uint8_t>(symbol))) ++info->nontext;
    info->seen[symbol >> 6] |= uint64_t{1} << (symbol & 63);
  }
}

BlockStatus SymbolicInflater::DecodeBlock(BlockInfo* info, SymbolSink* sink, uint64_t max_output,
                                          uint64_t stop_output) {
  *info = BlockInfo{};
  info->start_bit = position_;
  info->output_begin = total_;
  // In a search the reader never loads: bits beyond the buffered bytes are padding, so a decode
  // needing them ends in kNoInput.
  BitReader in(bits_, position_, !search_);
  BlockStatus status = BlockStatus::kInvalid;
  if (inside_codes_) {
    // The rest of a block that decoding went on inside.
    const std::shared_ptr<const Codes> codes = std::move(inside_codes_);
    inside_codes_.reset();
    info->final = last_codes_final_;
    info->type = 2;
    status = DecodeCoded(in, *codes, info, sink, max_output, stop_output);
  } else {
    info->final = in.Bits(1) != 0;
    info->type = static_cast<uint8_t>(in.Bits(2));
    if (in.Overrun()) {
      status = BlockStatus::kNoInput;
    } else if (info->type == 0) {
      status = DecodeStored(in, info, sink, max_output, stop_output);
    } else if (info->type == 1) {
      if (!search_) {
        // Shares the fixed codes, owning nothing.
        last_codes_ = std::shared_ptr<const Codes>(std::shared_ptr<const Codes>(), &FixedCodes());
        last_codes_final_ = info->final;
      }
      status = DecodeCoded(in, FixedCodes(), info, sink, max_output, stop_output);
    } else if (info->type == 2) {
      // A search tries millions of positions: it reads codes into one table of its own.
      std::shared_ptr<Codes> kept;
      // Outside a search each dynamic block gets its own shared Codes, kept in last_codes_ below
      // so that a later RestartInside can reuse them.
      Codes* codes = search_ ? search_codes_.get() : (kept = std::make_shared<Codes>()).get();
      if (!ReadDynamicCodes(in, codes)) {
        status = in.Overrun() ? BlockStatus::kNoInput : BlockStatus::kInvalid;
      } else {
        if (kept) {
          last_codes_ = kept;
          last_codes_final_ = info->final;
        }
        status = DecodeCoded(in, *codes, info, sink, max_output, stop_output);
      }
    }
  }
  // Set for every status, so a failed block still reports the output it produced.
  info->output_size = total_ - info->output_begin;
  Flush(sink);
  // Only a block that ended at its end code or its stored length becomes kFinal.
  if (status == BlockStatus::kOk && info->final) status = BlockStatus::kFinal;
  // position_ advances even when the block failed; a caller that wants another try restarts at a
  // bit of its own.
  position_ = in.Position();
  info->end_bit = position_;
  return status;
}

// After aligning, LEN and its complement must agree: LEN 0x0005 needs 0xFFFA. A LEN above
// max_output is refused before any byte is emitted.
BlockStatus SymbolicInflater::DecodeStored(BitReader& in, BlockInfo* info, SymbolSink* sink,
                                           uint64_t max_output, uint64_t stop_output) {
  in.AlignToByte();
  const uint32_t length = in.Bits(16);
  const uint32_t complement = in.Bits(16);
  if (in.Overrun()) return BlockStatus::kNoInput;
  if ((length ^ 0xFFFF) != complement) return BlockStatus::kInvalid;
  if (length > max_output) return BlockStatus::kTooLong;
  for (uint32_t i = 0; i < length; ++i) {
    const uint64_t at = in.Position();
    const auto byte = static_cast<Symbol>(in.Bits(8));
    if (in.Overrun()) return BlockStatus::kNoInput;
    Emit(byte, info);
    if (sink != nullptr) Queue(byte, sink);
    if (total_ > stop_output) {
      // stop_bit_ is where the byte that carried total_ past stop_output began.
      stop_bit_ = at;
      return BlockStatus::kStopped;
    }
  }
  return BlockStatus::kOk;
}

BlockStatus SymbolicInflater::DecodeCoded(BitReader& in, const Codes& codes, BlockInfo* info,
                                          SymbolSink* sink, uint64_t max_output,
                                          uint64_t stop_output) {
  const uint64_t begin = total_;
  for (;;) {
    const uint64_t at = in.Position();
    const int symbol = codes.literal_lengths.Decode(in);
    if (in.Overrun()) return BlockStatus::kNoInput;
    if (symbol < 0) return BlockStatus::kInvalid;
    if (symbol < 256) {
      Emit(static_cast<Symbol>(symbol), info);
      if (sink != nullptr) Queue(static_cast<Symbol>(symbol), sink);
    } else if (symbol == 256) {
      return BlockStatus::kOk;
    } else {
      const int length_code = symbol - 257;
      if (length_code >= static_cast<int>(kLengthBase.size())) return BlockStatus::kInvalid;
      const uint32_t length = kLengthBase[length_code] + in.Bits(kLengthExtra[length_code]);
      const int distance_code = codes.distances.Decode(in);
      if (distance_code < 0 || distance_code >= static_cast<int>(kDistanceBase.size())) {
        return in.Overrun() ? BlockStatus::kNoInput : BlockStatus::kInvalid;
      }
      const uint32_t distance =
          kDistanceBase[distance_code] + in.Bits(kDistanceExtra[distance_code]);
      if (in.Overrun()) return BlockStatus::kNoInput;
      // With a known window a copy from before the first output is refused. With an unknown one
      // each distance past the start maps to its own placeholder: total_ 10 and distance 14 give
      // kFirstUnknown + kWindowSize - 4.
      if (!unknown_window_ && distance > total_) return BlockStatus::kInvalid;
      for (uint32_t i = 0; i < length; ++i) {
        const Symbol copied =
            distance > total_
                ? static_cast<Symbol>(kFirstUnknown + kWindowSize - (distance - total_))
                : window_[(window_at_ - distance) & kWindowMask];
        Emit(copied, info);
        if (sink != nullptr) Queue(copied, sink);
      }
    }
    // A search gives up once non-text bytes exceed one per hundred known, plus one: at 250 known
    // bytes, a fourth non-text byte ends it.
    if (search_ && info->nontext > 1 + info->known / 100) return BlockStatus::kNotText;
    // Checked after each whole symbol, so a block can pass max_output by up to one copy of 258
    // bytes before kTooLong.
    if (total_ - begin > max_output) return BlockStatus::kTooLong;
    if (total_ > stop_output) {
      // `at` is the start of the code that crossed stop_output, so a decode restarted there
      // reproduces it whole.
      stop_bit_ = at;
      return BlockStatus::kStopped;
    }
  }
}

inline void SymbolicInflater::Queue(Symbol symbol, SymbolSink* sink) {
  pending_.push_back(symbol);
  if (pending_.size() >= kPendingFlush) Flush(sink);
}

bool SymbolicInflater::ReadDynamicCodes(BitReader& in, Codes* codes) {
  // Header fields add 257, 1 and 4; a 5-bit field of 31 gives 288 literal/length codes, refused on
  // the next line.
  const int literal_count = static_cast<int>(in.Bits(5)) + 257;
  const int distance_count = static_cast<int>(in.Bits(5)) + 1;
  const int code_length_count = static_cast<int>(in.Bits(4)) + 4;
  if (literal_count > kMaxLiteralLengthCodes || distance_count > kMaxDistanceCodes) return false;
  std::array<uint8_t, 19> code_lengths{};
  for (int i = 0; i < code_length_count; ++i) {
    code_lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(in.Bits(3));
  }
  Huffman code_length_code;
  if (in.Overrun() ||
      !code_length_code.Build(code_lengths.data(), 19, Huffman::Kind::kCodeLengths)) {
    return false;
  }
  std::array<uint8_t, kMaxLiteralLengthCodes + kMaxDistanceCodes> lengths{};
  const int total = literal_count + distance_count;
  for (int i = 0; i < total;) {
    const int symbol = code_length_code.Decode(in);
    if (symbol < 0 || in.Overrun()) return false;
    if (symbol < 16) {
      lengths[i++] = static_cast<uint8_t>(symbol);
      continue;
    }
    uint8_t value = 0;
    int repeat = 0;
    if (symbol == 16) {
      // 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros, 18 writes 11 to 138
      // zeros; one array holds both codes, so a run may cross from literal/length lengths into
      // distance lengths.
      if (i == 0) return false;  // nothing to repeat
      value = lengths[i - 1];
      repeat = 3 + static_cast<int>(in.Bits(2));
    } else if (symbol == 17) {
      repeat = 3 + static_cast<int>(in.Bits(3));
    } else {
      repeat = 11 + static_cast<int>(in.Bits(7));
    }
    // A run past the declared total is refused rather than clipped.
    if (i + repeat > total) return false;
    std::fill_n(lengths.begin() + i, repeat, value);
    i += repeat;
  }
  // Without a length for symbol 256 the block could never end.
  if (in.Overrun() || lengths[256] == 0) return false;  // no end-of-block code
  return codes->literal_lengths.Build(lengths.data(), literal_count,
                                      Huffman::Kind::kLiteralLengths) &&
         codes->distances.Build(lengths.data() + literal_count, distance_count,
                                Huffman::Kind::kDistances);
}

// Reads the header at position_ with a local reader, so position_ is unchanged: a stored header
// must have a matching complement, a fixed one always passes, a dynamic one must build its codes,
// and type 3 fails.
bool SymbolicInflater::NextHeaderDecodes() {
  BitReader in(bits_, position_, !search_);
  in.Bits(1);
  const uint32_t type = in.Bits(2);
  bool decodes = false;
  if (type == 0) {
    in.AlignToByte();
    const uint32_t length = in.Bits(16);
    decodes = (length ^ 0xFFFF) == in.Bits(16);
  } else if (type == 1) {
    decodes = true;
  } else if (type == 2) {
    Codes codes;
    decodes = ReadDynamicCodes(in, &codes);
  }
  return decodes && !in.Overrun();
}

namespace {

// The fixed code: symbols 0 to 143 take 8 bits, 144 to 255 take 9, 256 to 279 take 7, 280 to 287
// take 8, and all 32 distance codes take 5.
SymbolicInflater::Codes MakeFixedCodes() {
  SymbolicInflater::Codes codes;
  std::array<uint8_t, kLengthSymbols> lengths{};
  std::fill(lengths.begin(), lengths.begin() + 144, 8);
  std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
  std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
  std::fill(lengths.begin() + 280, lengths.end(), 8);
  codes.literal_lengths.Build(lengths.data(), kLengthSymbols,
                              SymbolicInflater::Huffman::Kind::kLiteralLengths);
  std::array<uint8_t, kDistanceSymbols> distances{};
  distances.fill(5);
  codes.distances.Build(distances.data(), kDistanceSymbols,
                        SymbolicInflater::Huffman::Kind::kDistances);
  return codes;
}

}  // namespace

// Built once on first use; the function-local static is initialized once even when called from
// several threads.
const SymbolicInflater::Codes& SymbolicInflater::FixedCodes() {
  static const Codes codes = MakeFixedCodes();
  return codes;
}

// ---------------------------------------------------------------------------------------------
// The search

namespace {

// Decodes from `bit` as a restart and tells whether it is a true block start (see the header).
bool PassesStrictTest(SymbolicInflater& inflater, const MemberBits& bits, uint64_t bit,
                      const SearchLimits& limits) {
  // A start passes with two whole non-empty blocks, each giving at least min_block_output, or with
  // a final block that ends the member. Empty stored blocks are passed over without counting.
  inflater.Restart(bit, SymbolicInflater::Window::kUnknown);
  uint64_t known = 0;
  uint64_t nontext = 0;
  std::array<uint64_t, 4> seen{};
  int whole = 0;
  BlockInfo block;
  while (whole < 2) {
    const BlockStatus status = inflater.DecodeBlock(&block, nullptr, limits.max_block_output);
    if (status != BlockStatus::kOk && status != BlockStatus::kFinal) return false;
    const bool empty_stored = block.type == 0 && block.output_size == 0;
    if (!empty_stored) {
      if (block.output_size < limits.min_block_output) return false;
      ++whole;
      known += block.known;
      nontext += block.nontext;
      for (size_t i = 0; i < seen.size(); ++i) seen[i] |= block.seen[i];
    }
    if (status == BlockStatus::kFinal) {
      // The stream ends here: it must end where the member's bytes end.
      const uint64_t end_byte = (block.end_bit + 7) / 8;
      if (whole == 0 || end_byte > bits.size() || bits.size() - end_byte > kFinalBlockSlackBytes) {
        return false;
      }
      break;
    }
  }
  // After two whole non-final blocks the header that follows must decode too.
  if (whole == 2 && !block.final && !inflater.NextHeaderDecodes()) return false;
  BlockInfo all;
  all.seen = seen;
  // Totals over both blocks: 300 known bytes allow 3 non-text ones, and a fourth fails.
  return known >= kMinKnownForStart && nontext * 100 <= known &&
         all.DistinctValues() >= limits.min_distinct_values;
}

}  // namespace

// Tries each bit from from_bit until max_positions or the member's end; the first start that
// passes the strict test wins. A failed load ends the search.
std::optional<uint64_t> FindBlockStart(MemberBits& bits, uint64_t from_bit,
                                       const SearchLimits& limits, uint64_t* positions_tried) {
  SymbolicInflater inflater(bits);
  inflater.SetSearchMode(true);
  uint64_t tried = 0;
  std::optional<uint64_t> found;
  for (uint64_t bit = from_bit; bit < bits.bit_size() && tried < limits.max_positions;
       ++bit, ++tried) {
    const uint64_t byte = bit >> 3;
    const uint64_t buffered = bits.BufferedAfter(byte);
    // Reloads when fewer than kSearchLookahead bytes are buffered ahead and the buffer does not
    // already reach the member's end.
    if (buffered < kSearchLookahead && byte + buffered < bits.size() && !bits.Load(byte)) break;
    // The block type in bits 1 and 2: 3 is no block.
    const std::span<const uint8_t> ahead = bits.From(byte);
    if (ahead.empty()) break;
    // Two bytes are taken so that a shift of up to 7 still leaves bits 1 and 2: with bit & 7 equal
    // to 7, they come from the low bits of the second byte.
    const uint32_t first_bits = (ahead[0] | (ahead.size() > 1 ? ahead[1] << 8 : 0)) >> (bit & 7);
    if (((first_bits >> 1) & 3) == 3) continue;
    if (PassesStrictTest(inflater, bits, bit, limits)) {
      found = bit;
      // The loop's own increment is skipped by the break, so the found position is counted here.
      ++tried;
      break;
    }
  }
  if (positions_tried != nullptr) *positions_tried = tried;
  return found;
}

// ---------------------------------------------------------------------------------------------
// Going on inside a damaged block

namespace {

// Decodes one code of a block that uses `codes`, without output. `byte` receives a literal.
enum class CodeStep { kLiteral, kCopy, kEnd, kInvalid };

// Follows one code as DecodeCoded does, but only consumes bits: copies are not performed, so no
// window or known output is needed.
CodeStep WalkCode(SymbolicInflater::BitReader& in, const SymbolicInflater::Codes& codes,
                  uint8_t* byte) {
  const int symbol = codes.literal_lengths.Decode(in);
  if (symbol < 0 || in.Overrun()) return CodeStep::kInvalid;
  if (symbol < 256) {
    *byte = static_cast<uint8_t>(symbol);
    return CodeStep::kLiteral;
  }
  if (symbol == 256) return CodeStep::kEnd;
  const int length_code = symbol - 257;
  if (length_code >= static_cast<int>(kLengthBase.size())) return CodeStep::kInvalid;
  in.Bits(kLengthExtra[length_code]);
  const int distance_code = codes.distances.Decode(in);
  if (distance_code < 0 || distance_code >= static_cast<int>(kDistanceBase.size())) {
    return CodeStep::kInvalid;
  }
  in.Bits(kDistanceExtra[distance_code]);
  return in.Overrun() ? CodeStep::kInvalid : CodeStep::kCopy;
}

// A start position from which a decode is tried: one of 64 bits holds a true code boundary.
constexpr uint64_t kSyncSpread = 64;

}  // namespace

// Decodes from each of up to kSyncSpread starts until one reaches the block's end code, recording
// its code boundaries. Every later start is then walked until it lands on a recorded boundary or
// fails; the latest landing point is where all readings agree. No end code, or a second reading
// that ends the block elsewhere, gives nullopt.
std::optional<SymbolSync> FindSymbolSync(MemberBits& bits, const SymbolicInflater::Codes& codes,
                                         uint64_t from, uint64_t max_bits) {
  const uint64_t limit = std::min(bits.bit_size(), from + max_bits);
  if (from >= limit) return std::nullopt;
  // The code boundaries of the first decode that reaches the block's end code, as a bitmap.
  std::vector<uint64_t> boundaries((limit - from + 64) / 64, 0);
  const auto mark = [&](uint64_t bit) {
    boundaries[(bit - from) / 64] |= uint64_t{1} << ((bit - from) % 64);
  };
  const auto marked = [&](uint64_t bit) {
    return (boundaries[(bit - from) / 64] >> ((bit - from) % 64)) & 1;
  };
  uint64_t first = from;
  std::optional<uint64_t> end;
  for (; first < from + kSyncSpread && !end; ++first) {
    std::fill(boundaries.begin(), boundaries.end(), 0);
    bits.Load(first / 8);
    SymbolicInflater::BitReader in(bits, first, true);
    uint8_t byte = 0;
    for (uint64_t at = first; at < limit;) {
      mark(at);
      const CodeStep step = WalkCode(in, codes, &byte);
      if (step == CodeStep::kInvalid) break;
      if (step == CodeStep::kEnd) {
        end = in.Position();
        break;
      }
      at = in.Position();
    }
  }
  if (!end) return std::nullopt;
  // Every other start meets that decode, or fails: the last meeting point is a true boundary.
  uint64_t meet = first - 1;
  for (uint64_t start = first; start < from + kSyncSpread; ++start) {
    SymbolicInflater::BitReader in(bits, start, true);
    uint8_t byte = 0;
    for (uint64_t at = start; at < *end;) {
      if (marked(at)) {
        meet = std::max(meet, at);
        break;
      }
      const CodeStep step = WalkCode(in, codes, &byte);
      if (step == CodeStep::kInvalid) break;
      // A decode that ends the block elsewhere is a second reading: nothing can be trusted.
      if (step == CodeStep::kEnd) return std::nullopt;
      at = in.Position();
    }
  }
  return SymbolSync{meet, *end};
}

// Walks codes from `from` to `until` and returns the bit just after the last non-text literal, or
// one bit past the last position where bits were no code; `from` when neither occurs. An end code
// stops the walk.
uint64_t LastNonTextLiteral(MemberBits& bits, const SymbolicInflater::Codes& codes, uint64_t from,
                            uint64_t until) {
  uint64_t last = from;
  uint8_t byte = 0;
  for (uint64_t at = from; at < until;) {
    SymbolicInflater::BitReader in(bits, at, true);
    for (;;) {
      const uint64_t here = in.Position();
      if (here >= until) return last;
      const CodeStep step = WalkCode(in, codes, &byte);
      if (step == CodeStep::kEnd) return last;
      if (step == CodeStep::kInvalid) {
        // Bits that are no code: damage. Decode again from the next bit.
        last = here + 1;
        at = here + 1;
        break;
      }
      if (step == CodeStep::kLiteral && !IsTextByte(byte)) last = in.Position();
    }
  }
  return last;
}

// Skips up to 8 empty stored blocks in a row. A max_output of 0 makes any block that outputs a
// byte fail, and a final block gives kFinal, so the bit of the first such block is returned.
uint64_t SkipEmptyStoredBlocks(MemberBits& bits, uint64_t bit) {
  SymbolicInflater inflater(bits);
  for (int i = 0; i < 8; ++i) {
    inflater.Restart(bit, SymbolicInflater::Window::kUnknown);
    BlockInfo block;
    const BlockStatus status = inflater.DecodeBlock(&block, nullptr, 0);
    if (status != BlockStatus::kOk || block.type != 0 || block.output_size != 0) return bit;
    bit = block.end_bit;
  }
  return bit;
}

}  // namespace vellomir::resume
