// Time, peak memory and success of finding flipped bits in a large deflated content.xml.
//
// A spreadsheet content.xml of ROWS rows (default 100,000; about 45 MB, 2.4 MB deflated) is
// deflated as LibreOffice deflates it (a sync flush every 128 KiB of input), and bits of the
// compressed data are flipped: one in the middle; three from the middle on, 3,000 and 9,000 bytes
// apart; eight spread over the data (each of these moved on to the next bit whose flip breaks the
// XML); then TRIALS (default 40) trials with one random flipped bit each and as many with three,
// drawn from a fixed seed. Each search runs in a process of its own whose peak resident size starts
// afresh just before the search, so that it is not the generator's; the size that process had
// before the search is printed with it.
//
// When the search does not give back the flipped bits, each flip is decoded alone to tell why: a
// flip that leaves the decoded part sound XML (a letter or a digit changed) shows nowhere and
// cannot be placed ("silent"); a flip in bits that deflate ignores changes nothing ("harmless").
// The other failures are printed with their flip positions, to be looked at.
//
//   flipped_bits_figures [ROWS] [TRIALS] [FOLDER]    FOLDER holds the sources ($TMPDIR or /tmp)
#include <expat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "process_figures.h"
#include "salvage/flipped_bits.h"
#include "support/test_support.h"

namespace {

using namespace vellomir;
using salvage_internal::kMaxFlippedBits;
using Bits = std::vector<uint64_t>;  // bit positions in the compressed data, ascending

// The sound member: its compressed bytes, and the size and CRC-32 its header records.
struct Member {
  std::string compressed;
  uint64_t size = 0;
  uint32_t crc = 0;
};

// The content is dropped once deflated, so that the search's processes do not start with it.
Member MakeMember(size_t rows) {
  const std::string content = testing::SpreadsheetContent({{"Sheet1", rows}}, 1);
  return Member{testing::DeflateFlushed(content, 6, Z_DEFAULT_STRATEGY, 128 * 1024), content.size(),
                testing::Crc32(content)};
}

std::string WithBitsFlipped(std::string bytes, const Bits& bits) {
  for (const uint64_t bit : bits) {
    bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
  }
  return bytes;
}

double MiB(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

// ------------------------------------------------------------------------ the search

// What the search hands back from its process.
struct SearchReply {
  double seconds = 0;
  long before_kib = 0;  // the process's resident size before the search
  uint32_t found = 0;   // the number of flips found, 0 for none
  std::array<uint64_t, kMaxFlippedBits> bits{};
};

// The search over the member in the file at `path`, in this (child) process.
bool Search(const std::string& path, const Member& member, std::string* reply) {
  std::unique_ptr<platform::File> source = platform::Fs().OpenSharedRead(testing::U16(path));
  if (!source) return false;
  SearchReply result;
  bench::RestartPeakResident();
  result.before_kib = bench::PeakResidentKiB();
  const auto start = std::chrono::steady_clock::now();
  const std::optional<Bits> found = salvage_internal::FindFlippedBits(
      *source, 0, member.compressed.size(), member.crc, member.size);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (found) {
    if (found->size() > result.bits.size()) return false;
    result.found = static_cast<uint32_t>(found->size());
    std::copy(found->begin(), found->end(), result.bits.begin());
  }
  reply->assign(reinterpret_cast<const char*>(&result), sizeof result);
  return true;
}

// ------------------------------------------------------------- what a flip does alone

// What compressed data decode to, checked as the search checks its output and by expat.
struct Decoded {
  enum class Kind { kSame, kSoundXml, kBroken };
  Kind kind = Kind::kBroken;
  uint64_t sound = 0;          // output bytes that are still sound XML
  bool expat_rejects = false;  // kSoundXml: expat finds the output not well-formed
};

struct ParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

Decoded DecodeChecked(std::string_view compressed, const Member& member) {
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return {};
  const std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreateNS(nullptr, ' '));
  salvage_internal::XmlShape shape;
  std::vector<uint8_t> out(64 * 1024);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  Decoded decoded;
  uint32_t crc = 0;
  int result = Z_OK;
  bool expat_accepts = parser != nullptr;
  while (result == Z_OK) {
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    result = inflate(&stream, Z_NO_FLUSH);
    const size_t produced = out.size() - stream.avail_out;
    const size_t sound = shape.Feed(std::span<const uint8_t>(out.data(), produced));
    crc = static_cast<uint32_t>(crc32(crc, out.data(), static_cast<uInt>(sound)));
    decoded.sound += sound;
    if (sound < produced) break;
    expat_accepts =
        expat_accepts && XML_Parse(parser.get(), reinterpret_cast<char*>(out.data()),
                                   static_cast<int>(produced), XML_FALSE) != XML_STATUS_ERROR;
  }
  inflateEnd(&stream);
  if (result != Z_STREAM_END || shape.failed()) return decoded;
  if (decoded.sound == member.size && crc == member.crc) {
    decoded.kind = Decoded::Kind::kSame;
  } else if (shape.Complete()) {
    decoded.kind = Decoded::Kind::kSoundXml;
    decoded.expat_rejects =
        !expat_accepts || XML_Parse(parser.get(), nullptr, 0, XML_TRUE) == XML_STATUS_ERROR;
  }
  return decoded;
}

// The first bit from `bit` on whose flip alone breaks the decoded XML. The fixed cases measure the
// search on flips it can place; how often a flip cannot be placed, the random trials tell.
uint64_t BreakingBitFrom(uint64_t bit, const Member& member) {
  while (bit + 1 < member.compressed.size() * 8 &&
         DecodeChecked(WithBitsFlipped(member.compressed, {bit}), member).kind !=
             Decoded::Kind::kBroken) {
    ++bit;
  }
  return bit;
}

// ------------------------------------------------------------------------- one trial

enum class Outcome { kPutRight, kHarmless, kSilent, kFailed, kCrashed };

struct Trial {
  Bits flipped;
  Outcome outcome = Outcome::kCrashed;
  Bits found;
  double seconds = 0;
  long before_kib = 0;
  long peak_kib = 0;
  std::vector<Decoded> alone;  // what each flip does alone, when the search did not find them
};

Outcome Judge(const Trial& trial) {
  if (trial.found == trial.flipped) return Outcome::kPutRight;
  const bool found_only_flipped = std::includes(trial.flipped.begin(), trial.flipped.end(),
                                                trial.found.begin(), trial.found.end());
  // Flips the search left out are right to leave when they change nothing.
  bool all_same = true;
  bool any_silent = false;
  for (size_t i = 0; i < trial.flipped.size(); ++i) {
    if (std::binary_search(trial.found.begin(), trial.found.end(), trial.flipped[i])) continue;
    all_same = all_same && trial.alone[i].kind == Decoded::Kind::kSame;
    any_silent = any_silent || trial.alone[i].kind == Decoded::Kind::kSoundXml;
  }
  if (all_same && found_only_flipped) {
    return trial.found.empty() ? Outcome::kHarmless : Outcome::kPutRight;
  }
  if (any_silent && trial.found.empty()) return Outcome::kSilent;
  return Outcome::kFailed;
}

Trial RunTrial(const Member& member, const std::string& path, Bits flipped) {
  Trial trial;
  std::sort(flipped.begin(), flipped.end());
  trial.flipped = std::move(flipped);
  if (!testing::WriteFile(path, WithBitsFlipped(member.compressed, trial.flipped))) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  const bench::ChildOutcome child =
      bench::RunInChild([&](std::string* reply) { return Search(path, member, reply); });
  SearchReply reply;
  if (!child.succeeded || child.reply.size() != sizeof reply) return trial;
  std::memcpy(&reply, child.reply.data(), sizeof reply);
  trial.found.assign(reply.bits.begin(),
                     reply.bits.begin() + std::min<size_t>(reply.found, reply.bits.size()));
  trial.seconds = reply.seconds;
  trial.before_kib = reply.before_kib;
  trial.peak_kib = child.peak_kib;
  if (trial.found != trial.flipped) {
    for (const uint64_t bit : trial.flipped) {
      trial.alone.push_back(DecodeChecked(WithBitsFlipped(member.compressed, {bit}), member));
    }
  }
  trial.outcome = Judge(trial);
  return trial;
}

// ------------------------------------------------------------------------ reporting

std::string Describe(uint64_t bit, const Member& member) {
  char text[96];
  std::snprintf(
      text, sizeof text, "bit %llu (byte %llu bit %u, %.1f%% in)",
      static_cast<unsigned long long>(bit), static_cast<unsigned long long>(bit / 8),
      static_cast<unsigned>(bit % 8),
      100.0 * static_cast<double>(bit / 8) / static_cast<double>(member.compressed.size()));
  return text;
}

std::string Describe(const Decoded& decoded) {
  switch (decoded.kind) {
    case Decoded::Kind::kSame:
      return "changes nothing decoded";
    case Decoded::Kind::kSoundXml:
      return decoded.expat_rejects ? "leaves the XML sound to the search, expat rejects it"
                                   : "leaves the XML sound";
    case Decoded::Kind::kBroken:
      break;
  }
  return "breaks the XML at output byte " + std::to_string(decoded.sound);
}

const char* Describe(Outcome outcome) {
  switch (outcome) {
    case Outcome::kPutRight:
      return "put right";
    case Outcome::kHarmless:
      return "harmless: the data decode right as they are";
    case Outcome::kSilent:
      return "silent: a flip leaves the XML sound";
    case Outcome::kFailed:
      return "FAILED";
    case Outcome::kCrashed:
      break;
  }
  return "FAILED: the search's process did not end normally";
}

// The flips of a trial, what the search found, and what each flip does alone.
void PrintFlips(const Trial& trial, const Member& member) {
  std::string found;
  for (const uint64_t bit : trial.found) found += " " + std::to_string(bit);
  std::printf("    found:%s\n", found.empty() ? " none" : found.c_str());
  for (size_t i = 0; i < trial.flipped.size(); ++i) {
    std::printf("    %s%s%s\n", Describe(trial.flipped[i], member).c_str(),
                i < trial.alone.size() ? ": alone it " : "",
                i < trial.alone.size() ? Describe(trial.alone[i]).c_str() : "");
  }
}

void PrintCase(const char* name, const Trial& trial, const Member& member) {
  const double megabytes = static_cast<double>(member.compressed.size()) / 1e6;
  std::printf(
      "%-15s %-9s | %7.2f s, %6.3f s per MB compressed | peak %6.1f MiB, %6.1f MiB before the "
      "search: %+6.1f MiB\n",
      name, trial.outcome == Outcome::kPutRight ? "put right" : "NOT", trial.seconds,
      trial.seconds / megabytes, MiB(trial.peak_kib), MiB(trial.before_kib),
      MiB(trial.peak_kib - trial.before_kib));
  if (trial.outcome != Outcome::kPutRight) {
    std::printf("  %s\n", Describe(trial.outcome));
    PrintFlips(trial, member);
  }
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// `count` trials of `flips` random flipped bits each, drawn from `random`.
void RunBatch(const Member& member, const std::string& path, size_t count, size_t flips,
              std::mt19937_64& random) {
  std::uniform_int_distribution<uint64_t> any_bit(0, member.compressed.size() * 8 - 1);
  std::array<size_t, 5> outcomes{};
  std::vector<double> seconds;
  long peak_kib = 0;
  long growth_kib = 0;
  size_t silent_flips = 0;
  size_t expat_rejects = 0;
  std::vector<Trial> to_look_at;
  for (size_t i = 0; i < count; ++i) {
    Bits bits;
    while (bits.size() < flips) {
      const uint64_t bit = any_bit(random);
      if (std::find(bits.begin(), bits.end(), bit) == bits.end()) bits.push_back(bit);
    }
    Trial trial = RunTrial(member, path, std::move(bits));
    ++outcomes[static_cast<size_t>(trial.outcome)];
    seconds.push_back(trial.seconds);
    peak_kib = std::max(peak_kib, trial.peak_kib);
    growth_kib = std::max(growth_kib, trial.peak_kib - trial.before_kib);
    bool rejected = false;
    for (const Decoded& alone : trial.alone) {
      if (alone.kind != Decoded::Kind::kSoundXml) continue;
      ++silent_flips;
      expat_rejects += alone.expat_rejects ? 1 : 0;
      rejected = rejected || alone.expat_rejects;
    }
    if (trial.outcome == Outcome::kFailed || trial.outcome == Outcome::kCrashed || rejected) {
      to_look_at.push_back(std::move(trial));
    }
  }
  double total = 0;
  for (const double s : seconds) total += s;
  std::printf(
      "%zu trials of %zu random flipped bit%s: %zu put right, %zu silent (flips that leave the XML "
      "sound: %zu, expat rejects %zu of them), %zu harmless, %zu failed, %zu crashed\n"
      "  time %.1f s in all, median %.2f s, largest %.2f s | peak %.1f MiB at most, search "
      "%+.1f MiB at most\n",
      count, flips, flips == 1 ? "" : "s", outcomes[static_cast<size_t>(Outcome::kPutRight)],
      outcomes[static_cast<size_t>(Outcome::kSilent)], silent_flips, expat_rejects,
      outcomes[static_cast<size_t>(Outcome::kHarmless)],
      outcomes[static_cast<size_t>(Outcome::kFailed)],
      outcomes[static_cast<size_t>(Outcome::kCrashed)], total, Median(seconds),
      seconds.empty() ? 0.0 : *std::max_element(seconds.begin(), seconds.end()), MiB(peak_kib),
      MiB(growth_kib));
  for (const Trial& trial : to_look_at) {
    std::printf("  %s, %.2f s\n", Describe(trial.outcome), trial.seconds);
    PrintFlips(trial, member);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const size_t trials = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 40;
  std::string base = argc > 3 ? argv[3] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  base += "/vellomir-flipped-bits-figures";
  testing::RemoveTree(base);
  testing::MakeFolders(base);
  const std::string path = base + "/member.deflated";

  const Member member = MakeMember(rows);
  const uint64_t middle = member.compressed.size() / 2;
  // The three flips from the middle on need 9 KB behind it.
  if (middle < 16 * 1024) {
    std::fprintf(stderr, "%zu rows are too few: the compressed content needs 32 KB\n", rows);
    return 2;
  }
  std::printf("content.xml: %zu rows, %llu bytes, %zu deflated; this process %.1f MiB\n", rows,
              static_cast<unsigned long long>(member.size), member.compressed.size(),
              MiB(bench::PeakResidentKiB()));

  Bits spread;
  for (uint64_t i = 0; i < kMaxFlippedBits; ++i) {
    spread.push_back(member.compressed.size() * (2 * i + 1) / 16 * 8 + (3 * i + 2) % 8);
  }
  const std::pair<const char*, Bits> cases[] = {
      {"1 flipped bit", {middle * 8 + 4}},
      {"3 flipped bits", {middle * 8 + 4, (middle + 3000) * 8 + 1, (middle + 9000) * 8 + 7}},
      {"8 flipped bits", spread},
  };
  for (const auto& [name, bits] : cases) {
    Bits breaking;
    for (const uint64_t bit : bits) breaking.push_back(BreakingBitFrom(bit, member));
    PrintCase(name, RunTrial(member, path, breaking), member);
  }
  std::fflush(stdout);

  constexpr uint64_t kSeed = 20240611;
  std::mt19937_64 random(kSeed);
  std::printf("random flips from seed %llu\n", static_cast<unsigned long long>(kSeed));
  RunBatch(member, path, trials, 1, random);
  RunBatch(member, path, trials, 3, random);
  testing::RemoveTree(base);
  return 0;
}
