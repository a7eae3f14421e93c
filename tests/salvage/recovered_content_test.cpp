// What came back of a document's content: the part that holds it, and the count of cells or
// paragraphs against the statistics of meta.xml, on hand-made workspaces. That the counting
// agrees with LibreOffice's own statistics on documents LibreOffice wrote is checked end to end
// (tests/e2e).
#include "salvage/recovered_content.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace vellomir {
namespace {

using testing::MakeFolders;
using testing::TempDir;
using testing::U16;
using testing::WriteFile;
using Unit = RecoveredContent::Unit;

// Namespace declarations spliced into every root element, so each prefix the fixtures use (office,
// table, text, draw, meta, style) resolves when the counter parses them.
const std::string kNamespaces =
    " xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\""
    " xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\""
    " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\""
    " xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\""
    " xmlns:meta=\"urn:oasis:names:tc:opendocument:xmlns:meta:1.0\""
    " xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\"";

// Wraps the given sheets in a complete content.xml. The named-expressions element after the last
// sheet means the counter meets a non-table sibling after the tables, as in real spreadsheets.
std::string Spreadsheet(const std::string& sheets) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content" + kNamespaces +
         "><office:body><office:spreadsheet>" + sheets +
         "<table:named-expressions/></office:spreadsheet></office:body></office:document-content>";
}

// A text document's content with a bulleted list style "L1" and a numbered one "L2".
std::string Text(const std::string& body) {
  // L1's level 1 is a bullet. L2's level 1 is a number and its level 2 is a bullet; the list cases
  // below depend on this difference.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content" + kNamespaces +
         "><office:automatic-styles><text:list-style style:name=\"L1\">"
         "<text:list-level-style-bullet text:level=\"1\" text:bullet-char=\"*\"/>"
         "</text:list-style><text:list-style style:name=\"L2\"><text:list-level-style-number "
         "text:level=\"1\"/><text:list-level-style-bullet text:level=\"2\"/></text:list-style>"
         "</office:automatic-styles><office:body><office:text><text:sequence-decls/>" +
         body + "</office:text></office:body></office:document-content>";
}

// Styles with the headers and footers of two page styles.
std::string Styles(const std::string& master_pages) {
  // Master pages go inside office:master-styles. That is where the header and footer paragraphs of
  // the last check in the paragraph test are placed.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-styles" + kNamespaces +
         "><office:styles/><office:master-styles>" + master_pages +
         "</office:master-styles></office:document-styles>";
}

// One sheet named S with a single column declaration before the given rows. Two Sheet calls in a
// row make a document with two sheets.
std::string Sheet(const std::string& rows) {
  return "<table:table table:name=\"S\"><table:table-column/>" + rows + "</table:table>";
}

// The generator element comes before the statistic. The statistic may be an empty string, which
// gives a meta.xml with no statistics at all.
std::string Meta(const std::string& statistic) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-meta" + kNamespaces +
         "><office:meta><meta:generator>x</meta:generator>" + statistic +
         "</office:meta></office:document-meta>";
}

// One float cell with value 1 and its text; each use of it should count as exactly one cell.
const std::string kFloat =
    "<table:table-cell office:value-type=\"float\" office:value=\"1\">"
    "<text:p>1</text:p></table:table-cell>";
// A cell that has only a style and no value or text; it should count nothing.
const std::string kEmpty = "<table:table-cell table:style-name=\"ce1\"/>";

// A temporary folder that plays the part of a package's extracted members. Put creates the parent
// folders of a member path such as "word/styles.xml" before writing it, and a failed write fails
// the test.
struct Workspace {
  TempDir dir;
  void Put(const std::string& member, const std::string& data) {
    const size_t slash = member.rfind('/');
    if (slash != std::string::npos) MakeFolders(dir / member.substr(0, slash));
    ASSERT_TRUE(WriteFile(dir / member, data));
  }
  // Counts the folder as a workspace, passing its path with a trailing slash and converted to
  // UTF-16.
  std::optional<RecoveredContent> Count() const {
    return CountRecoveredContent(U16(dir.path() + "/"));
  }
};

// The count of a workspace that holds these meta.xml and content.xml.
std::optional<RecoveredContent> CountOf(const std::string& meta, const std::string& content) {
  // The workspace holds only these two members and no styles.xml, so only content.xml can add to
  // the count.
  Workspace workspace;
  workspace.Put("meta.xml", meta);
  workspace.Put("content.xml", content);
  return workspace.Count();
}

// Cells as LibreOffice counts them: a value, a text or a formula makes a cell, repeated over the
// columns and rows it is repeated over; formats, comments and shapes make none.
TEST(RecoveredContent, CountsNonEmptyCellsAsTheStatisticsDo) {
  // what names the case in the trace, sheets is the spreadsheet body, and cells is the count it
  // must give.
  struct Case {
    const char* what;
    std::string sheets;
    int64_t cells;
  };
  // Worked figures: repeated rows give 3 rows × (4 repeated cells + 0 for kEmpty + 1 for kFloat) =
  // 15. Over a million repeated empty rows still give 0. In the overflow case, the first row's
  // product is held at 2^62, and the row whose repeat count is "x" adds its one cell, so the total
  // is 2^62 + 1.
  const Case cases[] = {
      {"values and a text",
       Sheet("<table:table-row>" + kFloat +
             "<table:table-cell office:value-type=\"string\"><text:p>a"
             "</text:p></table:table-cell></table:table-row>"),
       2},
      {"empty and formatted cells count nothing",
       Sheet("<table:table-row>" + kEmpty +
             "<table:table-cell table:number-columns-repeated=\"1020\"/></table:table-row>"
             "<table:table-row table:number-rows-repeated=\"1048570\"><table:table-cell "
             "table:number-columns-repeated=\"1024\"/></table:table-row>"),
       0},
      {"a formula whose result is empty",
       Sheet("<table:table-row><table:table-cell table:formula=\"of:=&quot;&quot;\"/>"
             "</table:table-row>"),
       1},
      {"text without a value type, and a cell of one space",
       Sheet("<table:table-row><table:table-cell><text:p>a</text:p></table:table-cell>"
             "<table:table-cell><text:p><text:s/></text:p></table:table-cell>"
             "<table:table-cell><text:p>   </text:p></table:table-cell></table:table-row>"),
       2},
      {"repeated cells in repeated rows",
       Sheet("<table:table-row table:number-rows-repeated=\"3\">"
             "<table:table-cell office:value-type=\"float\" office:value=\"7\" "
             "table:number-columns-repeated=\"4\"><text:p>7</text:p></table:table-cell>" +
             kEmpty + kFloat + "</table:table-row>"),
       15},
      {"covered cells with content count, a comment alone does not",
       Sheet("<table:table-row><table:table-cell table:number-columns-spanned=\"2\" "
             "office:value-type=\"string\"><text:p>a</text:p></table:table-cell>"
             "<table:covered-table-cell office:value-type=\"float\" office:value=\"2\">"
             "<text:p>2</text:p></table:covered-table-cell><table:table-cell><office:annotation>"
             "<text:p>note</text:p></office:annotation></table:table-cell></table:table-row>"),
       2},
      {"rows in header rows, row groups and several sheets",
       Sheet("<table:table-header-rows><table:table-row>" + kFloat +
             "</table:table-row></table:table-header-rows><table:table-row-group>"
             "<table:table-row>" +
             kFloat + kFloat + "</table:table-row></table:table-row-group>") +
           Sheet("<table:table-row>" + kFloat + "</table:table-row>"),
       4},
      {"shapes of a sheet hold no cells",
       Sheet("<table:shapes><draw:frame><draw:text-box><text:p>x</text:p></draw:text-box>"
             "</draw:frame></table:shapes><table:table-row>" +
             kFloat + "</table:table-row>"),
       1},
      {"a repetition beyond any sheet counts as the largest one",
       Sheet("<table:table-row table:number-rows-repeated=\"99999999999999999999\">"
             "<table:table-cell office:value-type=\"float\" office:value=\"1\" "
             "table:number-columns-repeated=\"99999999999\"/></table:table-row>"
             "<table:table-row table:number-rows-repeated=\"x\">" +
             kFloat + "</table:table-row>"),
       (int64_t{1} << 62) + 1},
  };
  // Each case shares one meta.xml. The expected figure of 1206 comes from meta:cell-count whatever
  // the sheets hold, while counted comes from content.xml alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<RecoveredContent> recovered =
        CountOf(Meta("<meta:document-statistic meta:table-count=\"1\" meta:cell-count=\"1206\" "
                     "meta:object-count=\"0\"/>"),
                Spreadsheet(c.sheets));
    ASSERT_TRUE(recovered);
    // A spreadsheet body must be measured in cells.
    EXPECT_EQ(recovered->unit, Unit::kCells);
    EXPECT_EQ(recovered->expected, 1206);
    EXPECT_EQ(recovered->counted, c.cells);
  }
}

// Paragraphs as LibreOffice Writer counts them: those with something in them, wherever they
// stand in the body, and empty ones that carry a list's number or bullet.
TEST(RecoveredContent, CountsNonEmptyParagraphsOfATextDocument) {
  // body is the office:text content passed to Text, which supplies the list styles L1 and L2.
  struct Case {
    const char* what;
    std::string body;
    int64_t paragraphs;
  };
  // Worked figures: in the second case, the space, the tab, the page number and the as-char frame
  // count (4), while a paragraph-anchored frame or a bookmark with a page break alone does not. In
  // the third case, the span paragraph, the note, the filled cell and "boxed" count (4), but the
  // empty cell and the paragraph holding only the anchored frame do not. In the nested list, level
  // 2 of L2 is a bullet, so both empty paragraphs count.
  const Case cases[] = {
      {"text, a heading, an empty paragraph",
       "<text:h text:outline-level=\"1\">Title</text:h><text:p>one</text:p><text:p/>"
       "<text:p text:style-name=\"P1\"></text:p>",
       2},
      {"a space, a tab, a field or a character frame is something",
       "<text:p><text:s/></text:p><text:p><text:tab/></text:p><text:p><text:page-number>1"
       "</text:page-number></text:p><text:p><draw:frame text:anchor-type=\"as-char\"/></text:p>"
       "<text:p><draw:frame text:anchor-type=\"paragraph\"/></text:p><text:p><text:bookmark "
       "text:name=\"b\"/><text:soft-page-break/></text:p>",
       4},
      {"spans, tables, frames and notes hold paragraphs of their own",
       "<text:p><text:span>a</text:span><text:note><text:note-citation>1</text:note-citation>"
       "<text:note-body><text:p>note</text:p></text:note-body></text:note></text:p>"
       "<table:table><table:table-row><table:table-cell><text:p>cell</text:p>"
       "</table:table-cell><table:table-cell><text:p/></table:table-cell></table:table-row>"
       "</table:table><text:p><draw:frame text:anchor-type=\"paragraph\"><draw:text-box>"
       "<text:p>boxed</text:p></draw:text-box></draw:frame></text:p>",
       4},
      {"every paragraph of a bulleted list shows its bullet",
       "<text:list text:style-name=\"L1\"><text:list-item><text:p/><text:p/></text:list-item>"
       "<text:list-header><text:p/></text:list-header></text:list>",
       3},
      {"the first paragraph of a numbered item shows its number",
       "<text:list text:style-name=\"L2\"><text:list-item><text:p/><text:p/></text:list-item>"
       "<text:list-header><text:p/></text:list-header><text:list-item><text:p>b</text:p>"
       "</text:list-item></text:list><text:list><text:list-item><text:p/></text:list-item>"
       "</text:list>",
       3},
      {"a list inside a list takes the next level of its style",
       "<text:list text:style-name=\"L2\"><text:list-item><text:list><text:list-item><text:p/>"
       "<text:p/></text:list-item></text:list></text:list-item></text:list>",
       2},
      {"comments, tracked deletions and index templates are not the document's",
       "<text:tracked-changes><text:changed-region><text:deletion><text:p>gone</text:p>"
       "</text:deletion></text:changed-region></text:tracked-changes><text:p>x<office:annotation>"
       "<text:p>comment</text:p></office:annotation></text:p><text:table-of-content>"
       "<text:table-of-content-source><text:index-title-template>Contents"
       "</text:index-title-template></text:table-of-content-source><text:index-body>"
       "<text:p>Chapter 1</text:p></text:index-body></text:table-of-content>",
       2},
  };
  // Same scheme as the cell test, with meta:paragraph-count as the expected figure and the unit
  // switched to paragraphs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<RecoveredContent> recovered =
        CountOf(Meta("<meta:document-statistic meta:table-count=\"0\" "
                     "meta:paragraph-count=\"12\" meta:word-count=\"30\"/>"),
                Text(c.body));
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->unit, Unit::kParagraphs);
    EXPECT_EQ(recovered->expected, 12);
    EXPECT_EQ(recovered->counted, c.paragraphs);
  }
  // The paragraphs of headers and footers are the document's too; they stand in styles.xml.
  Workspace workspace;
  workspace.Put("meta.xml", Meta("<meta:document-statistic meta:paragraph-count=\"12\"/>"));
  workspace.Put("styles.xml",
                Styles("<style:master-page style:name=\"Standard\"><style:header><text:p>top"
                       "</text:p></style:header><style:footer><text:p/><text:p>end</text:p>"
                       "</style:footer></style:master-page><style:master-page style:name=\"Left\">"
                       "<style:header-left><text:p>left</text:p></style:header-left>"
                       "</style:master-page>"));
  workspace.Put("content.xml", Text("<text:p>body</text:p>"));
  // Worked figure: "top", "end" and "left" from styles.xml plus "body" make 4, and the empty
  // footer paragraph adds nothing. value_or turns a missing result into a failed comparison
  // instead of an exception.
  EXPECT_EQ(workspace.Count().value_or(RecoveredContent{}).counted, 4);
}

// Without figures to count against, nothing is said rather than a guess; a lost content counts
// nothing; a content cut short counts up to its damage.
TEST(RecoveredContent, GivesAFigureOnlyAgainstStatisticsItCanRead) {
  // meta.xml promises 6 cells, while the intact content below holds only 2, so each case shows
  // counted and expected apart.
  const std::string statistic = "<meta:document-statistic meta:cell-count=\"6\"/>";
  const std::string content =
      Spreadsheet(Sheet("<table:table-row>" + kFloat + kFloat + "</table:table-row>"));
  // meta and content are nullopt when that member is not written at all. counted is nullopt when
  // no figure should be given.
  struct Case {
    const char* what;
    std::optional<std::string> meta;
    std::optional<std::string> content;
    std::optional<int64_t> counted;
  };
  // In the cut meta.xml, the file ends five characters past the statistic, so its end tags are
  // missing but the figure is still read. The cut content keeps the first row up to its closing
  // tag (18 characters) and then starts a second row that never closes, and only the first row's 2
  // cells count.
  const Case cases[] = {
      {"no meta.xml", std::nullopt, content, std::nullopt},
      {"no statistics", Meta(""), content, std::nullopt},
      {"a statistic without a usable figure",
       Meta("<meta:document-statistic meta:cell-count=\"-3\" meta:table-count=\"1\"/>"), content,
       std::nullopt},
      {"a meta.xml cut after its statistics",
       Meta(statistic).substr(0, Meta(statistic).find(statistic) + statistic.size() + 5), content,
       2},
      {"the content is lost", Meta(statistic), std::nullopt, 0},
      {"the content is cut inside its second row", Meta(statistic),
       content.substr(0, content.find("</table:table-row>") + 18) + "<table:table-row>" + kFloat,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Workspace workspace;
    if (c.meta) workspace.Put("meta.xml", *c.meta);
    if (c.content) workspace.Put("content.xml", *c.content);
    const std::optional<RecoveredContent> recovered = workspace.Count();
    // Having a result and expecting a count must match both ways; this rejects a figure given
    // without usable statistics as well as a missing one.
    ASSERT_EQ(recovered.has_value(), c.counted.has_value());
    if (recovered) {
      EXPECT_EQ(recovered->counted, *c.counted);
      // Whenever a figure is given, the expected count is the 6 from meta.xml, even when
      // content.xml is missing.
      EXPECT_EQ(recovered->expected, 6);
    }
  }
}

TEST(RecoveredContent, NamesTheMissingPartByTheKindOfPackage) {
  // members are written into the workspace, source is the package's file name, and odf_package is
  // the flag passed to MissingMainPart. missing is the main part it should name, or empty when
  // none is missing or the package kind is not recognized.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> members;
    const char* source;
    bool odf_package;
    std::u16string missing;
  };
  const std::string ods_type = "application/vnd.oasis.opendocument.spreadsheet";
  // Cases show the kind of package being found through a mimetype member, the odf_package flag,
  // the file extension in any letter case, or a [Content_Types].xml together with the folder of
  // its parts. A folder standing where content.xml should be still counts as missing.
  const Case cases[] = {
      {"OpenDocument by its mimetype", {{"mimetype", ods_type}}, "x.bin", false, u"content.xml"},
      {"OpenDocument as the completion found it",
       {{"styles.xml", "<s/>"}},
       "x.bin",
       true,
       u"content.xml"},
      {"OpenDocument by its name",
       {{"Thumbnails/thumbnail.png", "png"}},
       "Book.ODS",
       false,
       u"content.xml"},
      {"its content is there",
       {{"mimetype", ods_type}, {"content.xml", "<c/>"}},
       "Book.ods",
       false,
       u""},
      {"a word processing document by its name",
       {{"word/styles.xml", "<s/>"}},
       "Letter.docx",
       false,
       u"word/document.xml"},
      {"a workbook by its content types",
       {{"[Content_Types].xml", "<T/>"}, {"xl/styles.xml", ""}},
       "book.zip",
       false,
       u"xl/workbook.xml"},
      {"a presentation whose main part is there",
       {{"[Content_Types].xml", "<T/>"}, {"ppt/presentation.xml", "<p/>"}},
       "talk.pptx",
       false,
       u""},
      {"a zip of something else", {{"photo.jpg", "jpg"}}, "photos.zip", false, u""},
      {"a folder where the content should be",
       {{"mimetype", ods_type}, {"content.xml/x", ""}},
       "Book.ods",
       false,
       u"content.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Workspace workspace;
    for (const auto& [name, data] : c.members) workspace.Put(name, data);
    // The workspace path is passed without a trailing slash, and the source as a path under /data/
    // built from the case's file name.
    EXPECT_EQ(MissingMainPart(U16(workspace.dir.path()), U16("/data/" + std::string(c.source)),
                              c.odf_package),
              c.missing);
  }
}

}  // namespace
}  // namespace vellomir
