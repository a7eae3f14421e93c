// The work a repair cannot avoid, done by zlib alone: every member of a sound zip inflated (when
// deflated) and deflated again at level 8, with its CRC-32, nothing written. The repair benchmark
// compares vellomir-repair's time with this.
//   zlib_baseline ARCHIVE
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "single_stream.h"

namespace {

// Reads a little-endian 32-bit value at `at`, whose four bytes must lie in `b`; the top byte is
// widened to uint32_t before the shift by 24, so that a byte of 0x80 or more does not land in an
// int's sign bit.
uint32_t U32(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
         static_cast<uint8_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
// Little-endian 16-bit value at `at`; both bytes must lie in `b`.
uint16_t U16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zlib_baseline ARCHIVE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Searching from the back takes the last end-record signature in the file.
  const size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) return 1;
  const auto begin = std::chrono::steady_clock::now();
  // In the end record, offset 16 holds where the central directory starts and offset 10 the total
  // count of entries.
  size_t position = U32(zip, end + 16);
  const size_t count = U16(zip, end + 10);
  std::vector<unsigned char> inflated;
  uint64_t bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint16_t method = U16(zip, position + 10);
    const uint32_t compressed = U32(zip, position + 20);
    const uint32_t size = U32(zip, position + 24);
    const uint16_t name_length = U16(zip, position + 28);
    // A central record is 46 fixed bytes, then its name, extra field and comment, whose lengths
    // sit at 28, 30 and 32.
    const size_t next =
        position + 46 + name_length + U16(zip, position + 30) + U16(zip, position + 32);
    const size_t local = U32(zip, position + 42);
    // The data follow the 30-byte local header and its own name and extra field, whose lengths (at
    // 26 and 28) can differ from the central record's.
    const size_t data = local + 30 + U16(zip, local + 26) + U16(zip, local + 28);
    const std::string name = zip.substr(position + 46, name_length);
    position = next;
    // `position` has already moved on, so skipping an empty member keeps the walk in step.
    if (size == 0) continue;
    inflated.resize(size);
    if (method == 8) {
      z_stream s{};
      inflateInit2(&s, -MAX_WBITS);
      s.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(zip.data() + data));
      s.avail_in = compressed;
      s.next_out = inflated.data();
      s.avail_out = size;
      inflate(&s, Z_FINISH);
      inflateEnd(&s);
    } else {
      std::memcpy(inflated.data(), zip.data() + data, size);
    }
    // The result is dropped; the CRC is computed only so that its cost is timed.
    crc32(0, inflated.data(), size);
    // "mimetype" is left out because the packer stores it rather than deflating it.
    if (name != "mimetype") vellomir::bench::DeflateSingleStream(inflated.data(), size, 8);
    bytes += size;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("%.3f seconds for %llu bytes of members\n", seconds,
              static_cast<unsigned long long>(bytes));
  return 0;
}
