// The deflate decoder with an unknown window and the search for a block start after damage.
#include "salvage/deflate_resync.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace vellomir::resume {
namespace {

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Rows of a spreadsheet's content.xml, as LibreOffice writes them, reproducible from the seed.
std::string SheetRows(size_t rows, uint32_t seed) {
  std::string out;
  for (size_t i = 1; i <= rows; ++i) out += testing::SpreadsheetRow(i, seed, false);
  return out;
}

using testing::DeflateFlushed;

class Collect : public SymbolSink {
 public:
  void Consume(std::span<const Symbol> symbols) override {
    out.insert(out.end(), symbols.begin(), symbols.end());
  }
  std::vector<Symbol> out;
};

struct Decoded {
  BlockStatus status = BlockStatus::kOk;
  std::vector<Symbol> symbols;
  std::vector<BlockInfo> blocks;
};

Decoded DecodeAll(MemberBits& bits, uint64_t bit, SymbolicInflater::Window window) {
  SymbolicInflater inflater(bits);
  inflater.Restart(bit, window);
  Collect sink;
  Decoded decoded;
  BlockInfo block;
  do {
    decoded.status = inflater.DecodeBlock(&block, &sink);
    decoded.blocks.push_back(block);
  } while (decoded.status == BlockStatus::kOk);
  decoded.symbols = std::move(sink.out);
  return decoded;
}

std::string KnownText(const std::vector<Symbol>& symbols) {
  std::string text;
  for (const Symbol symbol : symbols) {
    EXPECT_TRUE(IsKnown(symbol));
    text += static_cast<char>(symbol);
  }
  return text;
}

TEST(SymbolicInflater, DecodesWhatZlibWrote) {
  const std::string rows = SheetRows(3000, 1);
  const std::string random = testing::RandomBytes(100000, 2);
  struct Case {
    const char* what;
    const std::string& data;
    int level;
    int strategy;
    size_t flush_every;
  };
  const Case cases[] = {
      {"dynamic codes", rows, 6, Z_DEFAULT_STRATEGY, 0},
      {"dynamic codes, sync flushes", rows, 6, Z_DEFAULT_STRATEGY, 128 * 1024},
      {"fixed codes", rows, 9, Z_FIXED, 0},
      {"stored blocks", random, 0, Z_DEFAULT_STRATEGY, 0},
      {"incompressible data", random, 9, Z_DEFAULT_STRATEGY, 30000},
      {"runs of one byte", std::string(200000, 'x'), 9, Z_RLE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string compressed = DeflateFlushed(c.data, c.level, c.strategy, c.flush_every);
    MemberBits bits(Bytes(compressed));
    const Decoded decoded = DecodeAll(bits, 0, SymbolicInflater::Window::kEmpty);
    EXPECT_EQ(decoded.status, BlockStatus::kFinal);
    EXPECT_EQ(KnownText(decoded.symbols), c.data);
    EXPECT_EQ((decoded.blocks.back().end_bit + 7) / 8, compressed.size());
  }
}

// Bits, least significant first, as deflate packs them.
class BitWriter {
 public:
  BitWriter& Put(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      if (used_ == 0) bytes_.push_back(0);
      bytes_.back() = static_cast<uint8_t>(bytes_.back() | (((value >> i) & 1) << used_));
      used_ = (used_ + 1) % 8;
    }
    return *this;
  }
  std::vector<uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  int used_ = 0;
};

// A final block with dynamic codes: 257 length codes, one distance code, and the code-length
// code given by `code_lengths` (in the order the format sends them, 3 bits each).
std::vector<uint8_t> DynamicHeader(const std::vector<uint32_t>& code_lengths) {
  BitWriter bits;
  bits.Put(1, 1).Put(2, 2).Put(0, 5).Put(0, 5).Put(static_cast<uint32_t>(code_lengths.size() - 4),
                                                   4);
  for (const uint32_t length : code_lengths) bits.Put(length, 3);
  bits.Put(0, 32);
  return bits.bytes();
}

// Hand-made streams that zlib's inflate refuses, and an empty one that it takes.
TEST(SymbolicInflater, RefusesWhatZlibRefuses) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    BlockStatus status;
  };
  const Case cases[] = {
      {"block type 3", {0x07}, BlockStatus::kInvalid},
      {"stored length without its complement",
       {0x01, 0x05, 0x00, 0x00, 0x00},
       BlockStatus::kInvalid},
      {"stored block cut short", {0x01, 0x05, 0x00, 0xFA, 0xFF, 'a'}, BlockStatus::kNoInput},
      // Fixed codes, a copy of 3 bytes (code 257, 7 bits 0000001) from distance 1 (00000).
      {"distance before the stream's start",
       BitWriter().Put(1, 1).Put(1, 2).Put(0x40, 7).Put(0, 5).Put(0, 8).bytes(),
       BlockStatus::kInvalid},
      // A code-length code with four codes of one bit: over-subscribed.
      {"over-subscribed code lengths", DynamicHeader({1, 1, 1, 1}), BlockStatus::kInvalid},
      // Two codes of two bits: incomplete.
      {"incomplete code lengths", DynamicHeader({2, 2, 0, 0}), BlockStatus::kInvalid},
      {"empty final stored block", {0x01, 0x00, 0x00, 0xFF, 0xFF}, BlockStatus::kFinal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemberBits bits(std::span<const uint8_t>(c.bytes));
    SymbolicInflater inflater(bits);
    inflater.Restart(0, SymbolicInflater::Window::kEmpty);
    BlockInfo block;
    EXPECT_EQ(inflater.DecodeBlock(&block, nullptr), c.status);
    // zlib agrees.
    z_stream stream{};
    ASSERT_EQ(inflateInit2(&stream, -15), Z_OK);
    std::vector<uint8_t> input = c.bytes;
    std::vector<uint8_t> out(64);
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    EXPECT_EQ(status == Z_STREAM_END, c.status == BlockStatus::kFinal);
    EXPECT_EQ(status == Z_DATA_ERROR, c.status == BlockStatus::kInvalid);
  }
}

// Restarted at a later block with an unknown window, every known byte is the byte zlib gave
// there, and every unknown byte is named after the window byte it copies: one name, one byte.
TEST(SymbolicInflater, NamesEveryUnknownByteAfterItsWindowByte) {
  const std::string rows = SheetRows(4000, 3);
  const std::string compressed = DeflateFlushed(rows, 6, Z_DEFAULT_STRATEGY, 100 * 1024);
  MemberBits bits(Bytes(compressed));
  const Decoded whole = DecodeAll(bits, 0, SymbolicInflater::Window::kEmpty);
  ASSERT_GE(whole.blocks.size(), 4u);
  const BlockInfo& restart = whole.blocks[2];
  ASSERT_GE(restart.output_begin, kWindowSize);

  const Decoded resumed = DecodeAll(bits, restart.start_bit, SymbolicInflater::Window::kUnknown);
  EXPECT_EQ(resumed.status, BlockStatus::kFinal);
  ASSERT_EQ(resumed.symbols.size(), rows.size() - restart.output_begin);
  size_t unknown = 0;
  for (size_t i = 0; i < resumed.symbols.size(); ++i) {
    const Symbol symbol = resumed.symbols[i];
    const char truth = rows[restart.output_begin + i];
    if (IsKnown(symbol)) {
      ASSERT_EQ(static_cast<char>(symbol), truth) << "at " << i;
    } else {
      ++unknown;
      const size_t window_byte = restart.output_begin - kWindowSize + (symbol - kFirstUnknown);
      ASSERT_EQ(rows[window_byte], truth) << "at " << i;
    }
  }
  EXPECT_GT(unknown, resumed.symbols.size() / 2);  // the lost window does not wash out
}

// The stop point is the code that produced the byte asked for: with fixed codes each of these
// letters is an 8-bit literal after the 3 header bits; a stored block's bytes follow its 5 bytes
// of header and lengths.
TEST(SymbolicInflater, TellsWhichCodeProducedAByte) {
  // A de Bruijn sequence of letters: no three of them repeat, so nothing is copied.
  std::string letters;
  std::vector<int> a(4, 0);
  std::function<void(int, int)> lyndon = [&](int t, int p) {
    if (t > 3) {
      if (3 % p == 0) {
        for (int i = 1; i <= p; ++i) letters += static_cast<char>('a' + a[i]);
      }
      return;
    }
    a[t] = a[t - p];
    lyndon(t + 1, p);
    for (int j = a[t - p] + 1; j < 26; ++j) {
      a[t] = j;
      lyndon(t + 1, t);
    }
  };
  lyndon(1, 1);
  letters.resize(1000);
  struct Case {
    const char* what;
    int level;
    int strategy;
    uint64_t first_bit;
  };
  const Case cases[] = {{"fixed codes", 1, Z_FIXED, 3}, {"stored", 0, Z_DEFAULT_STRATEGY, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string compressed = DeflateFlushed(letters, c.level, c.strategy, 0);
    MemberBits bits(Bytes(compressed));
    for (const uint64_t stop : {uint64_t{0}, uint64_t{1}, uint64_t{517}, uint64_t{999}}) {
      SymbolicInflater inflater(bits);
      inflater.Restart(0, SymbolicInflater::Window::kEmpty);
      BlockInfo block;
      ASSERT_EQ(inflater.DecodeBlock(&block, nullptr, UINT64_MAX, stop), BlockStatus::kStopped);
      EXPECT_EQ(inflater.StopBit(), c.first_bit + 8 * stop);
    }
  }
}

std::set<uint64_t> BlockStarts(const Decoded& decoded) {
  std::set<uint64_t> starts;
  for (const BlockInfo& block : decoded.blocks) starts.insert(block.start_bit);
  return starts;
}

// Decoding from `a` gives the same as decoding from `b`, both restarted with an unknown window.
void ExpectSameRestart(MemberBits& bits, uint64_t a, uint64_t b) {
  const Decoded from_a = DecodeAll(bits, a, SymbolicInflater::Window::kUnknown);
  const Decoded from_b = DecodeAll(bits, b, SymbolicInflater::Window::kUnknown);
  EXPECT_EQ(from_a.symbols, from_b.symbols) << "restarts at " << a << " and " << b;
}

// Every start the search finds in a sound stream decodes as the next true block start does (it
// may lie a few bits early, where an empty stored block reads the same), and none is missed.
TEST(FindBlockStart, FindsOnlyTrueStartsInASoundStream) {
  const std::string rows = SheetRows(3000, 5);
  for (const size_t flush : {size_t{0}, size_t{64 * 1024}}) {
    SCOPED_TRACE(flush);
    const std::string compressed = DeflateFlushed(rows, 6, Z_DEFAULT_STRATEGY, flush);
    MemberBits bits(Bytes(compressed));
    const Decoded whole = DecodeAll(bits, 0, SymbolicInflater::Window::kEmpty);
    const std::set<uint64_t> starts = BlockStarts(whole);
    SearchLimits limits;
    limits.max_positions = UINT64_MAX;
    std::set<uint64_t> found;
    for (uint64_t from = 1;;) {
      const std::optional<uint64_t> start = FindBlockStart(bits, from, limits, nullptr);
      if (!start) break;
      const auto next_true = starts.lower_bound(*start);
      ASSERT_NE(next_true, starts.end());
      if (*next_true != *start) ExpectSameRestart(bits, *start, *next_true);
      found.insert(*next_true);
      from = *next_true + 1;
    }
    // Each block that two whole blocks of 4 KiB or more follow is found.
    size_t expected = 0;
    for (size_t i = 1; i + 2 < whole.blocks.size(); ++i) {
      expected += whole.blocks[i].output_size >= 4096 && whole.blocks[i + 1].output_size >= 4096;
    }
    EXPECT_GE(found.size(), expected);
  }
}

TEST(FindBlockStart, GoesOnBehindADamagedStretch) {
  const std::string rows = SheetRows(8000, 6);
  const std::string sound = DeflateFlushed(rows, 6, Z_DEFAULT_STRATEGY, 100 * 1024);
  MemberBits sound_bits(Bytes(sound));
  const Decoded whole = DecodeAll(sound_bits, 0, SymbolicInflater::Window::kEmpty);
  ASSERT_GE(whole.blocks.size(), 6u);
  const std::set<uint64_t> starts = BlockStarts(whole);
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {{"zeros", std::string(2000, '\0')},
                        {"random bytes", testing::RandomBytes(512, 7)},
                        {"one flipped bit", std::string()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = sound;
    const BlockInfo& hit = whole.blocks[2];
    const size_t at = static_cast<size_t>((hit.start_bit + hit.end_bit) / 16);
    size_t end = at + c.bytes.size();
    if (c.bytes.empty()) {
      damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
      end = at + 1;
    } else {
      damaged.replace(at, c.bytes.size(), c.bytes);
    }
    MemberBits bits(Bytes(damaged));
    const std::optional<uint64_t> start = FindBlockStart(bits, at * 8, SearchLimits{}, nullptr);
    ASSERT_TRUE(start);
    const uint64_t next_true = *starts.lower_bound(end * 8);
    EXPECT_LE(*start, next_true);
    ExpectSameRestart(bits, *start, next_true);
  }
}

TEST(FindBlockStart, StopsAtItsLimitAndAtTheEnd) {
  const std::string rows = SheetRows(100, 8);
  const std::string compressed = DeflateFlushed(rows, 6, Z_DEFAULT_STRATEGY, 0);
  MemberBits bits(Bytes(compressed));
  ASSERT_EQ(DecodeAll(bits, 0, SymbolicInflater::Window::kEmpty).blocks.size(), 1u);
  uint64_t tried = 0;
  // One block only: nothing to find behind its start.
  EXPECT_FALSE(FindBlockStart(bits, 1, SearchLimits{}, &tried));
  EXPECT_EQ(tried, bits.bit_size() - 1);
  SearchLimits limits;
  limits.max_positions = 1000;
  EXPECT_FALSE(FindBlockStart(bits, 1, limits, &tried));
  EXPECT_EQ(tried, 1000u);
}

}  // namespace
}  // namespace vellomir::resume
