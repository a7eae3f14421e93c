// zlib alone deflating one raw stream, the yardstick the benchmarks hold the packer against.
#ifndef VELLOMIR_BENCH_SINGLE_STREAM_H_
#define VELLOMIR_BENCH_SINGLE_STREAM_H_

#include <zlib.h>

#include <cstddef>
#include <vector>

namespace vellomir::bench {

// Deflates `size` bytes at `level` as one raw stream into a scratch buffer and returns the size
// of the stream; the stream itself is not kept.
inline size_t DeflateSingleStream(const unsigned char* data, size_t size, int level) {
  z_stream s{};
  deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> out(1 << 16);
  s.next_in = const_cast<unsigned char*>(data);
  s.avail_in = static_cast<uInt>(size);
  size_t total = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    status = deflate(&s, Z_FINISH);
    total += out.size() - s.avail_out;
  }
  deflateEnd(&s);
  return total;
}

}  // namespace vellomir::bench

#endif  // VELLOMIR_BENCH_SINGLE_STREAM_H_
