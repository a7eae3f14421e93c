// A text deflated raw with some of its compressed bits flipped, as an XML part whose CRC-32 and
// size are known but whose data decode wrong. The search for the flipped bits must end, never
// return an empty set, return nothing when no bit was flipped, and whatever set it returns must
// decode to exactly the text. The XML shape check it decodes with must give the same verdict
// however the text is cut into pieces and wherever its state is copied, and must take every
// document that expat calls well-formed (UTF-8, no document type declaration) whole.
//
// Input: a byte for the number of flipped bits (0 to 15: more than the search looks for too), a
// byte for the compression (level, strategy, and whether to flush at the cuts), two bytes that
// choose where the text is cut, three bytes for each flipped bit's position (taken modulo the
// number of compressed bits), and the rest is the text.
#include <expat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "fuzz_xml.h"
#include "platform/platform.h"
#include "salvage/flipped_bits.h"

namespace {

using vellomir::fuzz::Fail;
using vellomir::salvage_internal::XmlShape;

constexpr size_t kHeaderSize = 4;
constexpr size_t kPositionSize = 3;
constexpr size_t kMaxCuts = 8;

struct Input {
  int level = Z_DEFAULT_COMPRESSION;
  int strategy = Z_DEFAULT_STRATEGY;
  int flush = Z_NO_FLUSH;  // at every cut
  std::vector<size_t> cuts;
  std::vector<uint32_t> positions;
  std::string_view text;
};

// Up to kMaxCuts places in the text, ascending, repeats allowed (an empty piece is a case too).
std::vector<size_t> CutsOf(uint16_t seed, size_t size) {
  std::vector<size_t> cuts;
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i <= seed % kMaxCuts; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    cuts.push_back(static_cast<size_t>((state >> 33) % (size + 1)));
  }
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

std::optional<Input> Read(const uint8_t* data, size_t size) {
  if (size < kHeaderSize) return std::nullopt;
  const size_t flips = data[0] % 16;
  const size_t text_at = kHeaderSize + flips * kPositionSize;
  if (size < text_at) return std::nullopt;
  Input input;
  input.level = data[1] % 10;
  static constexpr int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE,
                                        Z_FIXED};
  input.strategy = kStrategies[(data[1] / 10) % 5];
  static constexpr int kFlushes[] = {Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH};
  input.flush = kFlushes[(data[1] / 50) % 3];
  input.text = std::string_view(reinterpret_cast<const char*>(data) + text_at, size - text_at);
  input.cuts = CutsOf(static_cast<uint16_t>(data[2] | data[3] << 8), input.text.size());
  for (size_t i = 0; i < flips; ++i) {
    const uint8_t* p = data + kHeaderSize + i * kPositionSize;
    input.positions.push_back(p[0] | p[1] << 8 | p[2] << 16);
  }
  return input;
}

// The text deflated raw, flushed at the cuts when the input asks for it.
std::vector<uint8_t> Deflate(const Input& input) {
  z_stream stream{};
  if (deflateInit2(&stream, input.level, Z_DEFLATED, -15, 8, input.strategy) != Z_OK) {
    Fail("no deflater");
  }
  std::vector<uint8_t> out;
  std::vector<uint8_t> buffer(1 << 16);
  size_t at = 0;
  const auto run = [&](size_t end, int flush) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.text.data() + at));
    stream.avail_in = static_cast<uInt>(end - at);
    at = end;
    int status = Z_OK;
    do {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      status = deflate(&stream, flush);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) Fail("deflate");
      out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - stream.avail_out));
    } while (flush == Z_FINISH ? status != Z_STREAM_END : stream.avail_out == 0);
  };
  if (input.flush != Z_NO_FLUSH) {
    for (const size_t cut : input.cuts) run(cut, input.flush);
  }
  run(input.text.size(), Z_FINISH);
  deflateEnd(&stream);
  return out;
}

// The bits that end up flipped: a position chosen twice flips back.
std::vector<uint64_t> FlippedBits(const std::vector<uint32_t>& positions, size_t compressed_size) {
  std::vector<uint64_t> bits;
  for (const uint32_t position : positions) {
    const uint64_t bit = position % (uint64_t{compressed_size} * 8);
    const auto at = std::lower_bound(bits.begin(), bits.end(), bit);
    if (at != bits.end() && *at == bit) {
      bits.erase(at);
    } else {
      bits.insert(at, bit);
    }
  }
  return bits;
}

std::span<const uint8_t> BytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

uint32_t Crc32Of(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// What expat makes of the text read as UTF-8, with what the shape check bounds.
struct ExpatView {
  bool well_formed = false;
  bool doctype = false;
  size_t deepest = 0;
  size_t longest_name = 0;
  size_t depth = 0;
};

ExpatView ParseWithExpat(std::string_view text) {
  ExpatView view;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) Fail("no parser");
  XML_SetUserData(parser, &view);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char**) {
        auto* view = static_cast<ExpatView*>(data);
        view->deepest = std::max(view->deepest, ++view->depth);
        view->longest_name = std::max(view->longest_name, std::strlen(name));
      },
      [](void* data, const XML_Char*) { --static_cast<ExpatView*>(data)->depth; });
  XML_SetStartDoctypeDeclHandler(
      parser, [](void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<ExpatView*>(data)->doctype = true;
      });
  view.well_formed =
      XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return view;
}

// The shape check's verdict on the text fed in one piece must be the same as when it is fed in
// the pieces between the cuts, and as when its state is copied at a cut and the copy is fed the
// rest (after the original went on: the copy must not share its state).
void CheckShapeInPieces(const Input& input) {
  const std::span<const uint8_t> text = BytesOf(input.text);
  XmlShape whole;
  const size_t accepted = whole.Feed(text);
  if (accepted > text.size()) Fail("the shape check accepted more than it was given");
  if (whole.failed() != (accepted < text.size())) Fail("a failure the shape check did not tell");
  if (whole.failed() && whole.Complete()) Fail("a failed text called complete");

  XmlShape pieces;
  size_t pieces_accepted = 0;
  size_t from = 0;
  std::optional<XmlShape> copy;
  size_t copied_at = 0;
  size_t copy_accepted = 0;
  const size_t copy_cut = input.cuts.size() / 2;
  for (size_t i = 0; i <= input.cuts.size(); ++i) {
    const size_t to = i < input.cuts.size() ? input.cuts[i] : text.size();
    const size_t taken = pieces.Feed(text.subspan(from, to - from));
    if (taken > to - from) Fail("the shape check accepted more than it was given");
    pieces_accepted += taken;
    from = to;
    if (i == copy_cut) {
      copy = pieces;
      copied_at = to;
      copy_accepted = pieces_accepted;
    }
  }
  if (pieces_accepted != accepted || pieces.Complete() != whole.Complete()) {
    Fail("the shape check's verdict depends on where the text is cut");
  }
  copy_accepted += copy->Feed(text.subspan(copied_at));
  if (copy_accepted != accepted || copy->Complete() != whole.Complete()) {
    Fail("a copy of the shape check went on otherwise than the original");
  }

  const ExpatView expat = ParseWithExpat(input.text);
  const bool within_bounds =
      expat.deepest <= XmlShape::kMaxDepth && expat.longest_name <= XmlShape::kMaxNameLength;
  if (expat.well_formed && !expat.doctype && within_bounds &&
      (accepted != text.size() || !whole.Complete())) {
    Fail("the shape check refused a well-formed document");
  }
}

std::unique_ptr<vellomir::platform::File> OpenToRead(const std::string& path) {
  std::unique_ptr<vellomir::platform::File> file =
      vellomir::platform::Fs().OpenSharedRead(vellomir::platform::FromNative(path));
  if (!file) Fail("cannot open the compressed bytes");
  return file;
}

struct Decoded {
  bool whole = false;
  uint64_t written = 0;
  uint32_t crc = 0;
  std::string bytes;
};

// InflateWithBitsFlipped into a scratch file, and what it wrote there.
Decoded DecodeWithBitsFlipped(vellomir::platform::File& source, uint64_t compressed_size,
                              std::span<const uint64_t> bits, uint64_t size) {
  using namespace vellomir;
  const std::string path = fuzz::ScratchFolder() + "/decoded.xml";
  Decoded decoded;
  {
    std::unique_ptr<platform::File> out =
        platform::Fs().CreateFile(platform::FromNative(path), platform::CreateMode::kReplace, 0);
    if (!out) Fail("cannot create the decoded file");
    decoded.whole = salvage_internal::InflateWithBitsFlipped(source, 0, compressed_size, bits, size,
                                                             *out, &decoded.written, &decoded.crc);
  }
  std::optional<std::string> bytes = fuzz::ReadFile(path);
  if (!bytes) Fail("cannot read the decoded file");
  decoded.bytes = std::move(*bytes);
  if (decoded.bytes.size() != decoded.written) Fail("the bytes written are not those counted");
  if (Crc32Of(decoded.bytes) != decoded.crc) {
    Fail("the CRC-32 given is not that of the bytes written");
  }
  return decoded;
}

}  // namespace

VELLOMIR_FUZZ_TARGET(FlippedBitsInput) {
  using namespace vellomir;
  const std::optional<Input> input = Read(data, size);
  if (!input) return 0;
  CheckShapeInPieces(*input);

  std::vector<uint8_t> compressed = Deflate(*input);
  const std::vector<uint64_t> flipped = FlippedBits(input->positions, compressed.size());
  for (const uint64_t bit : flipped) {
    compressed[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
  }
  const std::string path =
      fuzz::WriteInput("flipped.deflated", compressed.data(), compressed.size());
  const std::unique_ptr<platform::File> source = OpenToRead(path);
  const std::string_view text = input->text;
  const uint32_t crc = Crc32Of(text);

  // Flipping the same bits back gives the text's own stream: it decodes as far as the text is
  // sound XML, and whole when all of it is a document.
  XmlShape shape;
  const size_t sound = shape.Feed(BytesOf(text));
  const bool document = sound == text.size() && shape.Complete();
  const Decoded restored = DecodeWithBitsFlipped(*source, compressed.size(), flipped, text.size());
  if (restored.whole != document) Fail("the text's own stream decoded otherwise than it checks");
  if (restored.written != sound || restored.bytes != text.substr(0, sound)) {
    Fail("the text's own stream decoded to other bytes");
  }

  // Flips that change nothing leave nothing to put right.
  const Decoded as_is = DecodeWithBitsFlipped(*source, compressed.size(), {}, text.size());
  const bool right_as_is = as_is.whole && as_is.crc == crc;

  const std::optional<std::vector<uint64_t>> bits =
      salvage_internal::FindFlippedBits(*source, 0, compressed.size(), crc, text.size());
  if (!bits) return 0;
  if (flipped.empty()) Fail("flipped bits found where none was flipped");
  if (right_as_is) Fail("flipped bits found in data that decode right as they are");
  if (bits->empty() || bits->size() > salvage_internal::kMaxFlippedBits) {
    Fail("a set of flipped bits of a size the search does not give");
  }
  if (!std::is_sorted(bits->begin(), bits->end()) ||
      std::adjacent_find(bits->begin(), bits->end()) != bits->end() ||
      bits->back() >= uint64_t{compressed.size()} * 8) {
    Fail("flipped bits out of order or outside the data");
  }
  const Decoded repaired = DecodeWithBitsFlipped(*source, compressed.size(), *bits, text.size());
  if (!repaired.whole || repaired.crc != crc || repaired.bytes != text) {
    Fail("the flipped bits found do not give the text back");
  }
  return 0;
}
