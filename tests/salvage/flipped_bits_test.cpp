// Single flipped bits in a deflated XML part, found and put right when the CRC-32 confirms it,
// and the check of XML that the search decodes with.
#include "salvage/flipped_bits.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace vellomir::salvage_internal {
namespace {

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// ------------------------------------------------------------------------------ XmlShape

TEST(XmlShape, TakesWholeDocumentsInAnyPieces) {
  const std::string documents[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content a=\"1\" b='2'>"
      "<table:table-row><table:table-cell office:value=\"5\"/><text:p>t &amp; &#38; &#x26;"
      " a > b</text:p></table:table-row><!-- c > d - e --><![CDATA[<x>]]]]><?pi x?>"
      "</office:document-content >\n",
      "\xEF\xBB\xBF<r/>",
      "<!DOCTYPE r>\n<r\n x = \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"\t/>",
      "<\xC3\xA4>\xC3\xA9</\xC3\xA4>",
  };
  for (const std::string& document : documents) {
    SCOPED_TRACE(document);
    XmlShape whole;
    EXPECT_EQ(whole.Feed(Bytes(document)), document.size());
    EXPECT_TRUE(whole.Complete());
    // The state at any point, copied, goes on as the original does: the search relies on it.
    for (size_t split = 0; split <= document.size(); ++split) {
      XmlShape first;
      ASSERT_EQ(first.Feed(Bytes(document).first(split)), split);
      XmlShape copy = first;
      EXPECT_EQ(copy.Feed(Bytes(document).subspan(split)), document.size() - split) << split;
      EXPECT_TRUE(copy.Complete()) << split;
    }
  }
}

TEST(XmlShape, StopsAtTheFirstByteThatCannotBeXml) {
  struct Case {
    const char* what;
    std::string text;
    size_t sound;  // bytes taken before the failure
  };
  const Case cases[] = {
      {"end tag of another element", "<a><b></c>", 9},
      {"attributes not parted by a blank", "<a x=\"1\"y=\"2\"/>", 8},
      {"attribute without a value", "<a x/>", 4},
      {"value without quotes", "<a x=1/>", 5},
      {"markup in a value", "<a x=\"<\"/>", 6},
      {"a control character", "<a>\x01</a>", 3},
      {"a reference that does not end", "<a>&am p;</a>", 6},
      {"an empty reference", "<a>&;</a>", 4},
      {"a character reference with a letter", "<a>&#1a;</a>", 7},
      {"broken UTF-8", "<a>\xC3\x28</a>", 4},
      {"an overlong form", "<a>\xE0\x80\x80</a>", 4},
      {"a byte that is never UTF-8", "<a>\xFF</a>", 3},
      {"text before the root", "x<a/>", 0},
      {"a second root", "<a/><b>", 6},
      {"an end tag at the top", "</a>", 3},
      {"a tag that does not begin with a name", "<a>< b/></a>", 4},
      {"character data outside the root", "<![CDATA[x]]><a/>", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XmlShape shape;
    EXPECT_EQ(shape.Feed(Bytes(c.text)), c.sound);
    EXPECT_TRUE(shape.failed());
    EXPECT_FALSE(shape.Complete());
    EXPECT_EQ(shape.Feed(Bytes("<a/>")), 0u) << "a failure is final";
  }
}

TEST(XmlShape, AnOpenElementIsNoWholeDocument) {
  XmlShape shape;
  const std::string text = "<a><b></b>";
  EXPECT_EQ(shape.Feed(Bytes(text)), text.size());
  EXPECT_FALSE(shape.failed());
  EXPECT_FALSE(shape.Complete());
  EXPECT_EQ(shape.Feed(Bytes("</a>")), 4u);
  EXPECT_TRUE(shape.Complete());
}

// ------------------------------------------------------------------------- flipped bits

// Compressed data with some bits flipped, in a file behind four other bytes.
class Damaged {
 public:
  Damaged(const std::string& compressed, const std::vector<uint64_t>& flips) : bytes_(compressed) {
    for (const uint64_t bit : flips) bytes_[bit / 8] ^= static_cast<char>(1 << (bit % 8));
    EXPECT_TRUE(testing::WriteFile(dir_ / "data", "head" + bytes_));
    file_ = platform::Fs().OpenSharedRead(testing::U16(dir_ / "data"));
    EXPECT_TRUE(file_);
  }
  platform::File& file() { return *file_; }
  const std::string& bytes() const { return bytes_; }
  uint64_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
  testing::TempDir dir_;
  std::unique_ptr<platform::File> file_;
};

// A bit in the compressed data, `fraction` of the way into it.
uint64_t BitAt(const std::string& compressed, double fraction, int bit) {
  return static_cast<uint64_t>(static_cast<double>(compressed.size()) * fraction) * 8 +
         static_cast<uint64_t>(bit);
}

// Searches `damaged`, whose sound content is `original`, and checks the result: the flipped bits
// `flips` when `expected`, nothing otherwise. Gives back what the search found.
std::optional<std::vector<uint64_t>> SearchAndCheck(Damaged& damaged, const std::string& original,
                                                    std::vector<uint64_t> flips, bool expected) {
  EXPECT_NE(testing::Inflate(damaged.bytes()), original) << "no damage";
  std::optional<std::vector<uint64_t>> found =
      FindFlippedBits(damaged.file(), 4, damaged.size(), testing::Crc32(original), original.size());
  EXPECT_EQ(found.has_value(), expected);
  std::sort(flips.begin(), flips.end());
  if (found && expected) {
    EXPECT_EQ(*found, flips);
  }
  return found;
}

TEST(FlippedBits, AreFoundWhereTheCrcConfirmsThem) {
  const std::string content = testing::SpreadsheetContent({{"Sheet1", 6000}}, 11);
  // LibreOffice's blocks, with a sync flush every 128 KiB, and one long stream of zlib's own.
  const std::string flushed = testing::DeflateFlushed(content, 6, Z_DEFAULT_STRATEGY, 128 << 10);
  const std::string plain = testing::Deflate(content);
  // A small part: a flip in its one block's code tables, far before the damage, can trade two
  // digits throughout and give XML all the same, up to the member's end.
  const std::string small = testing::SpreadsheetContent({{"Sheet1", 120}}, 13);
  const std::string small_plain = testing::Deflate(small);
  struct Case {
    const char* what;
    const std::string& compressed;
    std::vector<uint64_t> flips;
    bool found = true;
    const std::string* original = nullptr;  // the content, when not `content`
  };
  const Case cases[] = {
      {"one bit", flushed, {BitAt(flushed, 0.5, 4)}},
      {"three bits far apart",
       flushed,
       {BitAt(flushed, 0.2, 1), BitAt(flushed, 0.5, 7), BitAt(flushed, 0.8, 3)}},
      {"two bits a few hundred bytes apart",
       plain,
       {BitAt(plain, 0.45, 0), BitAt(plain, 0.45, 0) + 8 * 300 + 4}},
      {"a bit in the first block's code tables", plain, {40}},
      {"a bit near the end", plain, {BitAt(plain, 0.999, 5)}},
      {"two bits in a small part",
       small_plain,
       {BitAt(small_plain, 0.25, 2), BitAt(small_plain, 0.75, 5)},
       true,
       &small},
      // The first of these changes a digit and leaves the XML sound: nothing shows where it is,
      // and the CRC-32 never agrees. Nothing is put right then, not even the second.
      {"a bit that leaves the XML sound, and one that does not",
       plain,
       {BitAt(plain, 0.6, 7), BitAt(plain, 0.6, 7) + 8 * 400 + 2},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& original = c.original != nullptr ? *c.original : content;
    Damaged damaged(c.compressed, c.flips);
    const std::optional<std::vector<uint64_t>> found =
        SearchAndCheck(damaged, original, c.flips, c.found);
    if (!found || !c.found) continue;

    testing::TempDir out_dir;
    auto out = platform::Fs().CreateFile(testing::U16(out_dir / "content.xml"),
                                         platform::CreateMode::kReplace, platform::kAttrNormal);
    ASSERT_TRUE(out);
    uint64_t written = 0;
    uint32_t crc = 0;
    EXPECT_TRUE(InflateWithBitsFlipped(damaged.file(), 4, damaged.size(), *found, original.size(),
                                       *out, &written, &crc));
    out.reset();
    EXPECT_EQ(written, original.size());
    EXPECT_EQ(crc, testing::Crc32(original));
    EXPECT_TRUE(testing::ReadFile(out_dir / "content.xml") == original);
  }
}

TEST(FlippedBits, NothingIsPutRightThatFlippedBitsDoNotExplain) {
  const std::string content = testing::SpreadsheetContent({{"Sheet1", 1000}}, 12);
  const std::string compressed = testing::Deflate(content);
  const uint64_t middle = compressed.size() / 2;
  std::string zeroed = compressed;
  std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(middle),
            zeroed.begin() + static_cast<std::ptrdiff_t>(middle + 1024), '\0');
  std::vector<uint64_t> nine;
  for (int i = 1; i <= 9; ++i) nine.push_back(BitAt(compressed, i / 10.0, i % 8));
  struct Case {
    const char* what;
    std::string compressed;
    std::vector<uint64_t> flips;
    uint32_t crc;
    uint64_t size;
  };
  const Case cases[] = {
      {"sound data", compressed, {}, testing::Crc32(content), content.size()},
      {"a zeroed kilobyte", zeroed, {}, testing::Crc32(content), content.size()},
      {"more flipped bits than are looked for", compressed, nine, testing::Crc32(content),
       content.size()},
      // One flip, but the recorded values are not those of the data: no flip gives them.
      {"another CRC-32 recorded",
       compressed,
       {BitAt(compressed, 0.5, 1)},
       testing::Crc32(content) ^ 1,
       content.size()},
      {"another size recorded",
       compressed,
       {BitAt(compressed, 0.5, 1)},
       testing::Crc32(content),
       content.size() + 1},
      {"data cut short", compressed.substr(0, middle), {}, testing::Crc32(content), content.size()},
      {"no XML", testing::Deflate(testing::RandomBytes(20000, 3)), {100}, 0, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Damaged damaged(c.compressed, c.flips);
    EXPECT_FALSE(FindFlippedBits(damaged.file(), 4, damaged.size(), c.crc, c.size));
  }
}

// Where a byte of a spreadsheet's content lies.
enum class CellPart { kFloatText, kFloatValue, kStringText, kOther };

CellPart PartOf(const std::string& content, size_t offset) {
  const size_t cell = content.rfind("<table:table-cell ", offset);
  const size_t tag_end = content.find('>', cell);
  if (cell == std::string::npos || content.find("</table:table-cell>", cell) < offset) {
    return CellPart::kOther;
  }
  const std::string tag = content.substr(cell, tag_end - cell);
  const bool is_float = tag.find("office:value-type=\"float\"") != std::string::npos;
  if (offset < tag_end) {
    const size_t value = tag.find(" office:value=\"");
    const bool in_value = value != std::string::npos && offset > cell + value + 15 &&
                          offset < cell + tag.find('"', value + 15);
    return is_float && in_value ? CellPart::kFloatValue : CellPart::kOther;
  }
  const size_t text = content.find("<text:p>", tag_end);
  if (text == std::string::npos || offset < text + 8 || offset >= content.find('<', text + 8)) {
    return CellPart::kOther;
  }
  return is_float ? CellPart::kFloatText : CellPart::kStringText;
}

// The first bit from `from` on whose flip leaves the data decoding to text of the same size as
// `original` that differs from it only in the part `part` of one cell, in one byte (a changed
// literal) or in `several`: the XML stays sound and nothing but the CRC-32 shows the flip.
std::optional<uint64_t> SilentFlip(const std::string& compressed, const std::string& original,
                                   uint64_t from, CellPart part, bool several = false) {
  for (uint64_t bit = from; bit < compressed.size() * 8; ++bit) {
    std::string flipped = compressed;
    flipped[bit / 8] ^= static_cast<char>(1 << (bit % 8));
    const std::string decoded = testing::Inflate(flipped);
    if (decoded.size() != original.size() || decoded == original) continue;
    const auto first = static_cast<size_t>(
        std::mismatch(decoded.begin(), decoded.end(), original.begin()).first - decoded.begin());
    const auto last = static_cast<size_t>(
        decoded.size() - 1 -
        (std::mismatch(decoded.rbegin(), decoded.rend(), original.rbegin()).first -
         decoded.rbegin()));
    if ((last > first) != several || original.find('<', first) < last) continue;
    if (PartOf(original, first) == part && PartOf(original, last) == part) return bit;
  }
  return std::nullopt;
}

// A flip that turns one digit into another, or that makes a copy take other bytes, can leave the
// XML sound. In a float cell, whose text repeats its value, the two then differ (or the value is
// no number), and that shows where to look; in a text cell nothing does.
TEST(FlippedBits, AFloatCellThatNoLongerAgreesWithItselfShowsTheFlip) {
  const std::string content = testing::SpreadsheetContent({{"Sheet1", 1500}}, 21);
  const std::string compressed = testing::Deflate(content);
  const uint64_t middle = compressed.size() * 4;
  const std::optional<uint64_t> in_text =
      SilentFlip(compressed, content, middle, CellPart::kFloatText);
  const std::optional<uint64_t> in_value =
      SilentFlip(compressed, content, middle + 8 * 2000, CellPart::kFloatValue);
  const std::optional<uint64_t> in_string =
      SilentFlip(compressed, content, middle, CellPart::kStringText);
  const std::optional<uint64_t> copied_text =
      SilentFlip(compressed, content, middle, CellPart::kFloatText, true);
  ASSERT_TRUE(in_text && in_value && in_string && copied_text);
  // A float cell whose text differs from its value as a number format may make it (rounded to
  // one decimal), before the damage: the search looks there in vain and goes on.
  std::string formatted = content;
  const std::string cell = "office:value=\"2\" calcext:value-type=\"float\"><text:p>2</text:p>";
  const size_t at = formatted.find(cell);
  ASSERT_NE(at, std::string::npos);
  formatted.replace(at, cell.size(),
                    "office:value=\"99.95\" calcext:value-type=\"float\"><text:p>100.0</text:p>");
  const std::string formatted_compressed = testing::Deflate(formatted);
  const std::optional<uint64_t> formatted_flip = SilentFlip(
      formatted_compressed, formatted, formatted_compressed.size() * 6, CellPart::kFloatText);
  ASSERT_TRUE(formatted_flip);
  struct Case {
    const char* what;
    const std::string& compressed;
    std::vector<uint64_t> flips;
    bool found;
    const std::string& original;
  };
  const Case cases[] = {
      {"a digit of a float cell's text", compressed, {*in_text}, true, content},
      {"a digit of a float cell's value", compressed, {*in_value}, true, content},
      // The text is mostly a copy of the value just before it: a flip in the copy's length or
      // distance gives it other bytes.
      {"a float cell's text copied from elsewhere", compressed, {*copied_text}, true, content},
      {"one of each, and a bit that breaks the XML",
       compressed,
       {*in_text, *in_value, BitAt(compressed, 0.9, 3)},
       true,
       content},
      {"a float cell that differs as formatted, before the damage",
       formatted_compressed,
       {*formatted_flip},
       true,
       formatted},
      {"a letter of a string cell", compressed, {*in_string}, false, content},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Damaged damaged(c.compressed, c.flips);
    SearchAndCheck(damaged, c.original, c.flips, c.found);
  }
}

// Flips of neighbouring bits often let the output go on as XML equally far: a wrong one gives
// the same text but for a few bytes near it. With several such flipped bits the sets to follow
// outgrow the search. Where the few bytes lie in a float cell, its check tells the right flip
// from its neighbours; where nothing does, the tied flips of the last flipped bit are tried on
// until the right one lets the stream end right. The bits are of a content.xml of 20,000 rows
// deflated as LibreOffice does it, found by the benchmark of flipped bits.
TEST(FlippedBits, NeighboursThatGiveTheSameXmlAreToldApart) {
  const std::string content = testing::SpreadsheetContent({{"Sheet1", 20000}}, 1);
  const std::string compressed =
      testing::DeflateFlushed(content, 6, Z_DEFAULT_STRATEGY, 128 * 1024);
  struct Case {
    const char* what;
    std::vector<uint64_t> flips;
  };
  const Case cases[] = {
      {"told apart by a float cell", {945549, 1196171, 1628204}},
      {"the last of eight tried on",
       {629820, 1254130, 1332596, 2183881, 2300230, 2842459, 3149445, 3424599}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Damaged damaged(compressed, c.flips);
    SearchAndCheck(damaged, content, c.flips, true);
  }
}

}  // namespace
}  // namespace vellomir::salvage_internal
