// The check of an XML part on a thread of its own, fed the part's bytes as they are written.
// These tests run under ThreadSanitizer too (label tsan).
#include "salvage/part_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"

namespace vellomir::completion {
namespace {

using testing::TempDir;
using testing::U16;

const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content "
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" office:version=\"1.3\">"
    "<office:body><office:spreadsheet><table:table table:name=\"S\">";
const std::string kTail =
    "</table:table></office:spreadsheet></office:body></office:document-content>";

std::string Rows(int count) {
  std::string rows;
  for (int i = 0; i < count; ++i) {
    rows += "<table:table-row><table:table-cell>" + std::to_string(i) +
            "</table:table-cell></table:table-row>";
  }
  return rows;
}

// What the completion step would find reading the part from its file.
XmlScanResult ScanOfFile(const std::string& bytes) {
  TempDir dir;
  EXPECT_TRUE(testing::WriteFile(dir / "part.xml", bytes));
  std::unique_ptr<platform::File> file = platform::Fs().OpenSharedRead(U16(dir / "part.xml"));
  return ScanXmlPart(*file);
}

std::optional<XmlScanResult> ScanFed(const std::string& bytes, size_t block) {
  BackgroundPartCheck check;
  for (size_t at = 0; at < bytes.size(); at += block) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
    check.Feed(std::span<const uint8_t>(data, std::min(block, bytes.size() - at)));
  }
  return check.Finish();
}

TEST(BackgroundPartCheck, FindsWhatACheckOfTheFileFinds) {
  const std::string whole = kHead + Rows(20000) + kTail;
  struct Case {
    const char* what;
    std::string part;
  };
  const Case cases[] = {
      {"well-formed", whole},
      {"cut in a row", whole.substr(0, whole.size() / 2)},
      {"broken before the root is whole", "<?xml version=\"1.0\"?><office:docu"},
      {"not UTF-8", std::string("\xFF\xFE<\0a\0", 6)},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const XmlScanResult expected = ScanOfFile(c.part);
    for (const size_t block : {size_t{1} << 20, size_t{16384}, size_t{1000}, size_t{7}}) {
      SCOPED_TRACE(block);
      const std::optional<XmlScanResult> fed = ScanFed(c.part, block);
      ASSERT_TRUE(fed);
      EXPECT_EQ(fed->verdict, expected.verdict);
      EXPECT_EQ(fed->keep_bytes, expected.keep_bytes);
      EXPECT_EQ(fed->closing_tags, expected.closing_tags);
      EXPECT_EQ(fed->rows_kept, expected.rows_kept);
      EXPECT_EQ(fed->office_version, expected.office_version);
      EXPECT_EQ(fed->root_end_tag_offset, expected.root_end_tag_offset);
    }
  }
}

// A part found damaged early stops the check; what is fed after it is dropped at once, whatever
// its size, and a check given up halfway ends its thread.
TEST(BackgroundPartCheck, NeitherAnEarlyVerdictNorAGivenUpCheckHoldsTheWriter) {
  const std::string block(1 << 16, '<');
  {
    BackgroundPartCheck check;
    check.Feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("</b>"), 4));
    for (int i = 0; i < 400; ++i) {  // 25 MiB, far more than may wait for the check
      check.Feed(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(block.data()), block.size()));
    }
    const std::optional<XmlScanResult> result = check.Finish();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->verdict, XmlScanResult::Verdict::kNothingToKeep);
  }
  {
    BackgroundPartCheck check;
    const std::string start = kHead + Rows(100);
    check.Feed(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(start.data()), start.size()));
  }  // given up without Finish
}

}  // namespace
}  // namespace vellomir::completion
