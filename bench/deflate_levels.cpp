// The packer's compressor against zlib alone: a file deflated at each level in pieces on every
// core (as the packer does) and as one stream, with the time and the size of each, to choose the
// packer's level and to see that the pieces cost little in size.
//   deflate_levels FILE [LEVEL...]
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "archive/piece_deflate.h"
#include "single_stream.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time of every thread of the process so far, user and system.
double ProcessorSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

size_t InPieces(const std::vector<unsigned char>& data, int level) {
  vellomir::archive_internal::PieceDeflater deflater(
      vellomir::archive_internal::DeflateSettings{level});
  size_t offset = 0;
  const auto outcome = deflater.Deflate(
      [&](uint8_t* buffer, size_t size) {
        const size_t count = std::min(size, data.size() - offset);
        std::memcpy(buffer, data.data() + offset, count);
        offset += count;
        return static_cast<int64_t>(count);
      },
      [](const uint8_t*, size_t) { return true; });
  return outcome.ok ? outcome.written : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: deflate_levels FILE [LEVEL...]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  std::vector<int> levels;
  for (int i = 2; i < argc; ++i) levels.push_back(std::atoi(argv[i]));
  if (levels.empty()) levels = {1, 3, 4, 5, 6, 7, 8, 9};
  // Wall-clock seconds, and the processor seconds of all threads, which a busy machine does not
  // stretch.
  std::printf("%-6s %9s %9s %13s %9s %9s %13s %8s\n", "level", "pieces s", "cpu s", "pieces bytes",
              "one s", "cpu s", "one bytes", "size +%");
  for (const int level : levels) {
    Clock::time_point start = Clock::now();
    double cpu = ProcessorSeconds();
    const size_t pieces = InPieces(data, level);
    const double pieces_seconds = Since(start);
    const double pieces_cpu = ProcessorSeconds() - cpu;
    start = Clock::now();
    cpu = ProcessorSeconds();
    const size_t single = vellomir::bench::DeflateSingleStream(data.data(), data.size(), level);
    const double single_seconds = Since(start);
    const double single_cpu = ProcessorSeconds() - cpu;
    std::printf("%-6d %9.3f %9.3f %13zu %9.3f %9.3f %13zu %8.2f\n", level, pieces_seconds,
                pieces_cpu, pieces, single_seconds, single_cpu, single,
                100.0 * (static_cast<double>(pieces) / static_cast<double>(single) - 1.0));
  }
  return 0;
}
