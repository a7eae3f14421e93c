// The compressor that deflates one stream in pieces on several threads. These tests run under
// ThreadSanitizer too (label tsan).
#include "archive/piece_deflate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace vellomir::archive_internal {
namespace {

using testing::Crc32;
using testing::Inflate;
using testing::RandomBytes;
using testing::TextRows;

// Small pieces, so that a short input makes many of them and dictionaries span several.
constexpr size_t kPiece = 4096;

struct Deflated {
  DeflateOutcome outcome;
  std::string stream;
};

// Deflates `data`, handed out `chunk` bytes per read.
Deflated DeflateAll(PieceDeflater& deflater, const std::string& data, size_t chunk = 1000) {
  Deflated result;
  size_t offset = 0;
  result.outcome = deflater.Deflate(
      [&](uint8_t* buffer, size_t size) {
        const size_t count = std::min({size, chunk, data.size() - offset});
        std::memcpy(buffer, data.data() + offset, count);
        offset += count;
        return static_cast<int64_t>(count);
      },
      [&](const uint8_t* bytes, size_t size) {
        result.stream.append(reinterpret_cast<const char*>(bytes), size);
        return true;
      });
  return result;
}

TEST(PieceDeflater, GivesOneStreamThatDoesNotDependOnTheThreads) {
  const std::string text = TextRows(2000, 1);
  struct Case {
    const char* what;
    std::string data;
  };
  const Case cases[] = {
      {"nothing", ""},
      {"one byte", "x"},
      {"exactly one piece", text.substr(0, kPiece)},
      {"one piece and one byte", text.substr(0, kPiece + 1)},
      {"many pieces of text", text},
      {"many pieces that do not compress", RandomBytes(10 * kPiece + 17, 2)},
      {"text after noise, which refers back across pieces", RandomBytes(3 * kPiece, 3) + text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string first_stream;
    for (const unsigned threads : {1u, 2u, 5u}) {
      SCOPED_TRACE(threads);
      PieceDeflater deflater(DeflateSettings{6, kPiece, threads});
      const Deflated deflated = DeflateAll(deflater, c.data);
      ASSERT_TRUE(deflated.outcome.ok);
      EXPECT_EQ(deflated.outcome.read, c.data.size());
      EXPECT_EQ(deflated.outcome.written, deflated.stream.size());
      EXPECT_EQ(deflated.outcome.crc32, Crc32(c.data));
      EXPECT_EQ(Inflate(deflated.stream), c.data);
      if (first_stream.empty()) first_stream = deflated.stream;
      EXPECT_EQ(deflated.stream, first_stream);
    }
    // Data of one piece give exactly zlib's own stream.
    if (c.data.size() <= kPiece) {
      EXPECT_EQ(first_stream, testing::Deflate(c.data, 6));
    }
  }
}

TEST(PieceDeflater, CostsLessThanOnePercentOverOneStream) {
  const std::string text = TextRows(60000, 4);  // several megabytes, many 128 KiB pieces
  for (const int level : {1, 6, 9}) {
    SCOPED_TRACE(level);
    PieceDeflater deflater(DeflateSettings{level});
    const Deflated deflated = DeflateAll(deflater, text, 1 << 16);
    ASSERT_TRUE(deflated.outcome.ok);
    const double single = static_cast<double>(testing::Deflate(text, level).size());
    EXPECT_LT(static_cast<double>(deflated.stream.size()), single * 1.01);
    EXPECT_EQ(Inflate(deflated.stream), text);
  }
}

// However slow the writer, the reader is never more than the pieces in flight ahead of it.
TEST(PieceDeflater, ReadsAheadOnlyAsFarAsThePiecesInFlight) {
  const std::string data = TextRows(8000, 5);
  constexpr unsigned kThreads = 3;
  const size_t in_flight = (2 * kThreads + 1) * kPiece;
  PieceDeflater deflater(DeflateSettings{6, kPiece, kThreads});
  size_t offset = 0;
  size_t pieces_written = 0;
  size_t furthest_ahead = 0;
  const DeflateOutcome outcome = deflater.Deflate(
      [&](uint8_t* buffer, size_t size) {
        const size_t count = std::min(size, data.size() - offset);
        std::memcpy(buffer, data.data() + offset, count);
        offset += count;
        return static_cast<int64_t>(count);
      },
      [&](const uint8_t*, size_t) {
        furthest_ahead = std::max(furthest_ahead, offset - pieces_written * kPiece);
        ++pieces_written;  // each piece goes out in one write
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return true;
      });
  ASSERT_TRUE(outcome.ok);
  EXPECT_GT(pieces_written, 20u);
  EXPECT_LE(furthest_ahead, in_flight);
}

// A failure of the reader or of the writer ends the stream as not ok, and the deflater, with its
// threads, serves the next stream as if nothing had happened.
TEST(PieceDeflater, AFailureEndsTheStreamAndTheNextOneIsWhole) {
  const std::string data = TextRows(2000, 6);
  struct Case {
    const char* what;
    size_t failing_read;   // reads counted from 0; none when past the data
    size_t failing_write;  // writes counted from 0
  };
  const Case cases[] = {
      {"the first read", 0, 1000},
      {"a read halfway", 40, 1000},
      {"the first write", 1000, 0},
      {"a write halfway", 1000, 7},
  };
  PieceDeflater deflater(DeflateSettings{6, kPiece, 3});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t reads = 0;
    size_t writes = 0;
    size_t offset = 0;
    const DeflateOutcome outcome = deflater.Deflate(
        [&](uint8_t* buffer, size_t size) -> int64_t {
          if (reads++ == c.failing_read) return -1;
          const size_t count = std::min({size, size_t{1000}, data.size() - offset});
          std::memcpy(buffer, data.data() + offset, count);
          offset += count;
          return static_cast<int64_t>(count);
        },
        [&](const uint8_t*, size_t) { return writes++ != c.failing_write; });
    EXPECT_FALSE(outcome.ok);

    const Deflated next = DeflateAll(deflater, data);
    ASSERT_TRUE(next.outcome.ok);
    EXPECT_EQ(Inflate(next.stream), data);
    EXPECT_EQ(next.outcome.crc32, Crc32(data));
  }
}

}  // namespace
}  // namespace vellomir::archive_internal
