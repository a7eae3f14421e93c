// Time and peak memory of giving back the rows behind damage inside a large deflated content.xml.
//
// A spreadsheet content.xml of ROWS rows (default 100,000; about 45 MB) is deflated as LibreOffice
// deflates it (a sync flush every 128 KiB of input) and damaged four ways inside the compressed
// bytes: 4 KiB of zeros in the middle, 512 random bytes in the middle, three flipped bits from the
// middle on, and 1 MiB of zeros from a quarter in (a lost disk extent). Each case completes the
// workspace the salvage would leave (the part decoded up to where inflate breaks) in a process of
// its own, so that its peak resident size is the completion's alone, and prints the rows given
// back, the time, the time per MB of compressed bytes searched behind the damage and the peak.
//
//   resume_figures [ROWS] [FOLDER]     FOLDER holds the sources (default: $TMPDIR or /tmp)
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "process_figures.h"
#include "salvage/part_completion.h"
#include "support/test_support.h"

namespace {

using vellomir::bench::PeakResidentKiB;
using vellomir::testing::WriteFile;

struct Damage {
  const char* name;
  std::function<size_t(std::string&)> apply;  // damages the bytes, returns where it begins
};

std::vector<Damage> Damages() {
  return {
      {"4 KiB zeroed",
       [](std::string& c) {
         const size_t at = c.size() / 2;
         c.replace(at, 4096, std::string(4096, '\0'));
         return at;
       }},
      {"512 random bytes",
       [](std::string& c) {
         const size_t at = c.size() / 2;
         c.replace(at, 512, vellomir::testing::RandomBytes(512, 7));
         return at;
       }},
      {"three flipped bits",
       [](std::string& c) {
         const size_t at = c.size() / 2;
         c[at] = static_cast<char>(c[at] ^ 0x10);
         c[at + 3000] = static_cast<char>(c[at + 3000] ^ 0x02);
         c[at + 9000] = static_cast<char>(c[at + 9000] ^ 0x80);
         return at;
       }},
      {"1 MiB zeroed",
       [](std::string& c) {
         const size_t at = c.size() / 4;
         c.replace(at, 1u << 20, std::string(1u << 20, '\0'));
         return at;
       }},
  };
}

// The completion of one damaged case, in this (child) process.
bool Complete(const std::string& folder, const Damage& damage, uint64_t searched) {
  using namespace vellomir;
  const std::string member = folder + "/member.deflated";
  std::unique_ptr<platform::File> source = platform::Fs().OpenSharedRead(testing::U16(member));
  if (!source) return false;
  const vellomir::DamagedContent damaged(
      vellomir::DeflatedLocation{source.get(), 0, static_cast<uint64_t>(source->Size())});
  CompletionOptions options;
  options.damaged = &damaged;
  const long before = PeakResidentKiB();
  const auto start = std::chrono::steady_clock::now();
  const CompletionResult result =
      CompleteDamagedParts(testing::U16(folder + "/workspace/"), u"Book.ods", options);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ResumeFigures figures;
  int kept = 0;
  for (const CompletedPart& part : result.parts) {
    if (part.name != u"content.xml") continue;
    kept = part.rows_kept;
    if (part.resume) figures = *part.resume;
  }
  const double megabytes = static_cast<double>(searched) / 1e6;
  std::printf(
      "%-20s rows kept before %7d | after: %6llu whole, %6llu with %llu lost cells; "
      "%u resume points, %llu bytes skipped | %6.2f s, %6.2f s per MB searched (%.2f MB) | "
      "peak %ld KiB (%ld KiB before)\n",
      damage.name, kept, static_cast<unsigned long long>(figures.rows_whole),
      static_cast<unsigned long long>(figures.rows_with_lost_cells),
      static_cast<unsigned long long>(figures.cells_lost), figures.resume_points,
      static_cast<unsigned long long>(figures.bytes_skipped), seconds,
      megabytes > 0 ? seconds / megabytes : 0.0, megabytes, PeakResidentKiB(), before);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vellomir;
  const size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  std::string base = argc > 2 ? argv[2] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  base += "/vellomir-resume-figures";
  testing::RemoveTree(base);
  const std::string content = testing::SpreadsheetContent({{"Sheet1", rows}}, 1);
  const std::string compressed =
      testing::DeflateFlushed(content, 6, Z_DEFAULT_STRATEGY, 128 * 1024);
  std::printf("content.xml: %zu rows, %zu bytes, %zu deflated\n", rows, content.size(),
              compressed.size());
  std::fflush(stdout);
  for (const Damage& damage : Damages()) {
    std::string bytes = compressed;
    const size_t at = damage.apply(bytes);
    const std::string folder = base + "/case";
    testing::RemoveTree(folder);
    testing::MakeFolders(folder + "/workspace");
    if (!WriteFile(folder + "/member.deflated", bytes) ||
        !WriteFile(folder + "/workspace/mimetype",
                   "application/vnd.oasis.opendocument.spreadsheet") ||
        !WriteFile(folder + "/workspace/content.xml", testing::Inflate(bytes))) {
      std::fprintf(stderr, "cannot write %s\n", folder.c_str());
      return 1;
    }
    const bench::ChildOutcome completed = bench::RunInChild(
        [&](std::string*) { return Complete(folder, damage, bytes.size() - at); });
    if (!completed.succeeded) {
      std::fprintf(stderr, "%s: the completion failed\n", damage.name);
      return 1;
    }
  }
  testing::RemoveTree(base);
  return 0;
}
