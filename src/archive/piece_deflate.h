// Deflates one stream on every core, private to the archive layer.
//
// The data are cut into pieces of 128 KiB that are compressed independently, each on whichever
// thread is free: a piece is primed with the 32 KiB before it as its dictionary, so that it may
// still refer back into its predecessor, and ends with a sync flush, which ends on a byte boundary
// with no final block. The pieces are then written in order, which gives one raw deflate stream
// (the last piece ends it), and the CRC-32 of the whole is combined from those of the pieces.
// Memory is bounded by the pieces in flight, a few per thread, whatever the size of the data. The
// stream depends neither on the number of threads nor on their timing: the same data always give
// the same bytes.
//
// Usage:
//   PieceDeflater deflater(DeflateSettings{6});
//   DeflateOutcome done = deflater.Deflate(
//       [&](uint8_t* buffer, size_t size) { return file.Read(buffer, size); },
//       [&](const uint8_t* bytes, size_t size) { return out.Write(bytes, size); });
#ifndef VELLOMIR_ARCHIVE_PIECE_DEFLATE_H_
#define VELLOMIR_ARCHIVE_PIECE_DEFLATE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace vellomir::archive_internal {

struct DeflateSettings {
  int level = 6;
  size_t piece_size = 128 * 1024;
  // Threads that compress; 0: one per core. The calling thread compresses too while it waits, so
  // with 1 no other thread is started.
  unsigned threads = 0;
};

struct DeflateOutcome {
  bool ok = false;       // the data were read to their end and the whole stream was written
  uint64_t read = 0;     // bytes of data read
  uint64_t written = 0;  // bytes of compressed stream handed to the writer
  uint32_t crc32 = 0;    // of the bytes read
};

// Reads up to `size` bytes into `buffer`: how many, 0 at the end of the data, -1 on a failure.
using DeflateReader = std::function<int64_t(uint8_t* buffer, size_t size)>;
// Takes the next bytes of the compressed stream; false stops the compression.
using DeflateWriter = std::function<bool(const uint8_t* bytes, size_t size)>;

class PieceDeflater {
 public:
  explicit PieceDeflater(const DeflateSettings& settings = {});
  // Ends the threads, once they are done with what they are compressing.
  ~PieceDeflater();
  PieceDeflater(const PieceDeflater&) = delete;
  PieceDeflater& operator=(const PieceDeflater&) = delete;

  // Deflates everything `read` gives into one raw deflate stream (no zlib header or trailer) that
  // goes out through `write`. Reading and writing happen on the calling thread only. After a
  // failure of either, or of the compressor, the outcome is not ok; the writer may have been given
  // part of the stream.
  DeflateOutcome Deflate(const DeflateReader& read, const DeflateWriter& write);

 private:
  struct Pipeline;
  std::unique_ptr<Pipeline> pipeline_;
};

}  // namespace vellomir::archive_internal

#endif  // VELLOMIR_ARCHIVE_PIECE_DEFLATE_H_
