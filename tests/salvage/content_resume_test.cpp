// Rows past a damaged stretch of a deflated content.xml: a workspace as the salvage leaves it
// (the member decoded up to where it breaks) is completed with the member's compressed bytes at
// hand, and every cell the completion gives back must be the source's.
#include <expat.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "salvage/content_resume.h"
#include "salvage/part_completion.h"
#include "support/test_support.h"

namespace vellomir {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr char kSpreadsheetType[] = "application/vnd.oasis.opendocument.spreadsheet";
constexpr char kLostStyle[] = "ceLost";

// What a sheet shows: per row, per cell, its value ("" for an empty cell, "LOST" for one marked
// lost), and whether a cell kept a formula.
struct Sheet {
  std::string name;
  std::vector<std::vector<std::string>> rows;
  int formulas = 0;
};

class SheetReader {
 public:
  static std::optional<std::vector<Sheet>> Read(const std::string& xml) {
    SheetReader reader;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(parser, Start, End);
    XML_SetCharacterDataHandler(parser, Text);
    const bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!ok) return std::nullopt;
    return reader.sheets_;
  }

 private:
  static std::string Attribute(const char** attributes, const std::string& name) {
    for (; *attributes != nullptr; attributes += 2) {
      if (name == attributes[0]) return attributes[1];
    }
    return {};
  }
  static void Start(void* self, const char* name, const char** attributes) {
    auto& r = *static_cast<SheetReader*>(self);
    const std::string element = name;
    if (element == "table:table") {
      r.sheets_.push_back({Attribute(attributes, "table:name"), {}, 0});
    } else if (element == "table:table-row") {
      r.sheets_.back().rows.emplace_back();
    } else if (element == "table:table-cell") {
      r.in_cell_ = true;
      r.text_.clear();
      r.value_ = Attribute(attributes, "office:value");
      r.lost_ = Attribute(attributes, "table:style-name") == kLostStyle;
      if (!Attribute(attributes, "table:formula").empty()) ++r.sheets_.back().formulas;
    }
  }
  static void End(void* self, const char* name) {
    auto& r = *static_cast<SheetReader*>(self);
    if (std::string(name) != "table:table-cell") return;
    r.in_cell_ = false;
    r.sheets_.back().rows.back().push_back(r.lost_            ? "LOST"
                                           : r.value_.empty() ? r.text_
                                                              : r.value_);
  }
  static void Text(void* self, const char* text, int length) {
    auto& r = *static_cast<SheetReader*>(self);
    if (r.in_cell_) r.text_.append(text, static_cast<size_t>(length));
  }

  std::vector<Sheet> sheets_;
  bool in_cell_ = false;
  bool lost_ = false;
  std::string text_;
  std::string value_;
};

struct Recovered {
  CompletedPart part;
  std::vector<Sheet> sheets;
};

// Deflates `content` with a sync flush every 64 KiB as LibreOffice does, damages the compressed
// bytes with `damage`, writes them into a source behind some other bytes and the workspace as the
// salvage leaves it, and completes the workspace.
std::optional<Recovered> CompleteDamaged(const std::string& content,
                                         const std::function<void(std::string&)>& damage,
                                         const std::string& settings = "") {
  TempDir dir;
  std::string compressed = testing::DeflateFlushed(content, 6, Z_DEFAULT_STRATEGY, 64 * 1024);
  damage(compressed);
  const std::string lead = "PK\x03\x04 a local header and a name";
  const std::string source = dir / "book.ods";
  EXPECT_TRUE(WriteFile(source, lead + compressed));
  const std::string folder = dir / "workspace";
  testing::MakeFolders(folder);
  EXPECT_TRUE(WriteFile(folder + "/mimetype", kSpreadsheetType));
  EXPECT_TRUE(WriteFile(folder + "/content.xml", testing::Inflate(compressed)));
  if (!settings.empty()) {
    EXPECT_TRUE(WriteFile(folder + "/settings.xml", settings));
  }

  std::unique_ptr<platform::File> file = platform::Fs().OpenSharedRead(testing::U16(source));
  if (!file) return std::nullopt;
  const DamagedContent damaged(DeflatedLocation{file.get(), lead.size(), compressed.size()});
  CompletionOptions options;
  options.damaged = &damaged;
  CompletionResult result = CompleteDamagedParts(dir.u16() + u"/workspace", u"book.ods", options);
  Recovered recovered;
  for (const CompletedPart& part : result.parts) {
    if (part.name == u"content.xml") recovered.part = part;
  }
  const std::optional<std::string> completed = ReadFile(folder + "/content.xml");
  if (!completed) return std::nullopt;
  std::optional<std::vector<Sheet>> sheets = SheetReader::Read(*completed);
  EXPECT_TRUE(sheets) << "the completed content.xml is not well-formed";
  if (!sheets) return std::nullopt;
  recovered.sheets = std::move(*sheets);
  return recovered;
}

// How the rows of an after-damage sheet compare with the source's rows: every cell kept must be
// the cell of one and the same source row.
struct Tally {
  int whole = 0;
  int with_lost_cells = 0;
  int lost_cells = 0;
  int wrong = 0;
  int first_source_row = -1;  // the source row of the first row told apart, counted from 0
};

Tally Compare(const Sheet& recovered, const Sheet& source) {
  std::map<std::pair<size_t, std::string>, std::set<size_t>> rows_with;
  for (size_t r = 0; r < source.rows.size(); ++r) {
    for (size_t c = 0; c < source.rows[r].size(); ++c) rows_with[{c, source.rows[r][c]}].insert(r);
  }
  Tally tally;
  for (const std::vector<std::string>& row : recovered.rows) {
    std::optional<std::set<size_t>> candidates;
    int lost = 0;
    for (size_t c = 0; c < row.size(); ++c) {
      if (row[c] == "LOST") {
        ++lost;
        continue;
      }
      const std::set<size_t>& with = rows_with[{c, row[c]}];
      if (!candidates) {
        candidates = with;
      } else {
        std::set<size_t> both;
        for (const size_t r : *candidates) {
          if (with.count(r) != 0) both.insert(r);
        }
        candidates = both;
      }
    }
    if (!candidates || candidates->empty()) {
      ++tally.wrong;
      continue;
    }
    if (candidates->size() == 1 && tally.first_source_row < 0) {
      tally.first_source_row = static_cast<int>(*candidates->begin());
    }
    tally.lost_cells += lost;
    if (lost == 0 && row.size() == source.rows[*candidates->begin()].size()) {
      ++tally.whole;
    } else {
      ++tally.with_lost_cells;
    }
  }
  return tally;
}

std::vector<std::string> Names(const std::vector<Sheet>& sheets) {
  std::vector<std::string> names;
  for (const Sheet& sheet : sheets) names.push_back(sheet.name);
  return names;
}

// The middle of the compressed bytes, where each damage is done.
size_t Middle(const std::string& compressed) {
  return compressed.size() / 2;
}

bool WellFormed(const std::string& xml) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  const bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

// Flips one bit from the middle on, the first whose flip the markup shows: many a flip only
// changes a digit, which no check can see.
void FlipABitThatBreaksTheMarkup(std::string& compressed, const std::string& content) {
  for (size_t at = Middle(compressed); at < compressed.size(); ++at) {
    compressed[at] = static_cast<char>(compressed[at] ^ 0x10);
    const std::string decoded = testing::Inflate(compressed);
    if (decoded != content && !WellFormed(decoded)) return;
    compressed[at] = static_cast<char>(compressed[at] ^ 0x10);
  }
  ADD_FAILURE() << "no flip breaks the markup";
}

TEST(ContentResume, GivesBackTheRowsBehindTheDamageInASheetOfTheirOwn) {
  const std::string content = testing::SpreadsheetContent({{"Sheet1", 6000}}, 1);
  const std::optional<std::vector<Sheet>> source = SheetReader::Read(content);
  ASSERT_TRUE(source);
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    double least_whole;  // of the rows behind the first one given back
  };
  const Case cases[] = {
      // Behind these the window is lost: what is known of the rows depends on what the stream
      // happens to give as literals.
      {"a zeroed block of 4 KiB",
       [](std::string& c) { std::fill_n(c.begin() + Middle(c), 4096, '\0'); }, 0.0},
      {"512 random bytes",
       [](std::string& c) { c.replace(Middle(c), 512, testing::RandomBytes(512, 3)); }, 0.0},
      // Going on right behind a flipped bit, the window is the intact part: many rows come back
      // whole.
      {"a flipped bit", [&](std::string& c) { FlipABitThatBreaksTheMarkup(c, content); }, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Recovered> recovered = CompleteDamaged(content, c.damage);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->part.action, CompletedPart::Action::kCompleted);
    ASSERT_TRUE(recovered->part.resume);
    const ResumeFigures& figures = *recovered->part.resume;
    EXPECT_GE(figures.resume_points, 1u);
    // The damaged sheet keeps its rows before the damage; the rows behind it follow in a sheet
    // of their own.
    ASSERT_EQ(Names(recovered->sheets),
              (std::vector<std::string>{"Sheet1", "Sheet1 (after damage)"}));
    const Sheet& after = recovered->sheets[1];
    const Tally tally = Compare(after, source->front());
    EXPECT_EQ(tally.wrong, 0);
    EXPECT_GT(after.rows.size(), 0u);
    EXPECT_EQ(tally.whole, static_cast<int>(figures.rows_whole));
    EXPECT_EQ(tally.with_lost_cells, static_cast<int>(figures.rows_with_lost_cells));
    EXPECT_EQ(tally.lost_cells, static_cast<int>(figures.cells_lost));
    ASSERT_GE(tally.first_source_row, 0);
    const size_t behind = source->front().rows.size() - static_cast<size_t>(tally.first_source_row);
    EXPECT_GE(tally.whole, static_cast<int>(c.least_whole * static_cast<double>(behind)));
    EXPECT_EQ(static_cast<int>(recovered->sheets[0].rows.size()), recovered->part.rows_kept);
  }
}

// settings.xml as LibreOffice writes it: the view settings of every sheet, in the sheets' order.
std::string Settings(const std::vector<std::string>& sheets) {
  std::string tables;
  for (const std::string& name : sheets) {
    tables += "<config:config-item-map-entry config:name=\"" + name +
              "\"><config:config-item config:name=\"CursorPositionX\" config:type=\"int\">0"
              "</config:config-item></config:config-item-map-entry>";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-settings "
         "xmlns:config=\"urn:oasis:names:tc:opendocument:xmlns:config:1.0\" "
         "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\"><office:settings>"
         "<config:config-item-set config:name=\"ooo:view-settings\">"
         "<config:config-item-map-indexed config:name=\"Views\"><config:config-item-map-entry>"
         "<config:config-item config:name=\"ViewId\" config:type=\"string\">view1"
         "</config:config-item><config:config-item-map-named config:name=\"Tables\">" +
         tables +
         "</config:config-item-map-named></config:config-item-map-entry>"
         "</config:config-item-map-indexed></config:config-item-set></office:settings>"
         "</office:document-settings>";
}

// Rows as LibreOffice writes them: a label, a number shown as itself, a note.
std::string LabelledRows(size_t rows) {
  std::mt19937 random(5);
  std::string body;
  for (size_t row = 1; row <= rows; ++row) {
    const std::string number = std::to_string(random() % 99999 + 1);
    const std::string note = std::to_string(1000000 + random() % 1000000).substr(1);
    body +=
        "<table:table-row table:style-name=\"ro1\"><table:table-cell "
        "office:value-type=\"string\" calcext:value-type=\"string\"><text:p>Item " +
        std::to_string(row) +
        "</text:p></table:table-cell><table:table-cell office:value-type=\"float\" "
        "office:value=\"" +
        number + "\" calcext:value-type=\"float\"><text:p>" + number +
        "</text:p></table:table-cell><table:table-cell office:value-type=\"string\" "
        "calcext:value-type=\"string\"><text:p>note 0." +
        note + "</text:p></table:table-cell></table:table-row>";
  }
  const std::string frame = testing::SpreadsheetContent({{"Sheet1", 1}}, 1);
  const size_t first_row = frame.find("<table:table-row");
  return frame.substr(0, first_row) + body + frame.substr(frame.find("</table:table>"));
}

// Three flipped bits a few KiB apart: behind the first resume point the second flip's stretch
// still decodes as text, and the parses of the rows there contradict each other. The rows before
// that stretch and behind it come back all the same.
TEST(ContentResume, GoesOnBehindEachOfSeveralFlippedBits) {
  const std::string content = LabelledRows(20000);
  const std::optional<std::vector<Sheet>> source = SheetReader::Read(content);
  ASSERT_TRUE(source);
  const std::optional<Recovered> recovered = CompleteDamaged(content, [](std::string& c) {
    for (const auto& [at, bit] : {std::pair<size_t, int>{Middle(c), 0x10},
                                  {Middle(c) + 3000, 0x02},
                                  {Middle(c) + 9000, 0x80}}) {
      c[at] = static_cast<char>(c[at] ^ bit);
    }
  });
  ASSERT_TRUE(recovered);
  ASSERT_TRUE(recovered->part.resume);
  EXPECT_GE(recovered->part.resume->resume_points, 2u);
  ASSERT_EQ(Names(recovered->sheets),
            (std::vector<std::string>{"Sheet1", "Sheet1 (after damage)"}));
  const Tally tally = Compare(recovered->sheets[1], source->front());
  EXPECT_EQ(tally.wrong, 0);
  const size_t behind = source->front().rows.size() - recovered->sheets[0].rows.size();
  EXPECT_GE(static_cast<size_t>(tally.whole + tally.with_lost_cells), behind * 3 / 4);
}

TEST(SheetOrderFromSettings, ListsTheSheetsOfTheTablesMapInOrder) {
  const std::string written = Settings({"Summary", "Orders &amp; Notes", "Log"});
  const std::string nested =
      "<config:config-item-map-named config:name=\"Tables\"><config:config-item-map-entry "
      "config:name=\"A\"><config:config-item-map-indexed config:name=\"Panes\">"
      "<config:config-item-map-entry config:name=\"inner\"/></config:config-item-map-indexed>"
      "</config:config-item-map-entry><config:config-item-map-entry config:name=\"B\"/>"
      "</config:config-item-map-named><config:config-item-map-entry config:name=\"after\"/>";
  const struct {
    const char* what;
    std::string settings;
    std::vector<std::string> names;
  } cases[] = {
      {"as LibreOffice writes them", written, {"Summary", "Orders &amp; Notes", "Log"}},
      {"cut inside the second sheet's entry",
       written.substr(0, written.find("Log") - 40),
       {"Summary", "Orders &amp; Notes"}},
      {"entries inside a sheet's entry, and after the map", nested, {"A", "B"}},
      {"no map of tables", "<office:document-settings/>", {}},
      {"not XML", std::string("\0\x01PK", 4), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(resume::SheetOrderFromSettings(c.settings), c.names);
  }
}

TEST(ContentResume, SheetsThatBeginBehindTheDamageComeBackAsThemselves) {
  const std::string content =
      testing::SpreadsheetContent({{"Orders", 4000}, {"Summary", 300}, {"Log", 2500}}, 2);
  const std::optional<std::vector<Sheet>> source = SheetReader::Read(content);
  ASSERT_TRUE(source);
  for (const bool with_settings : {false, true}) {
    SCOPED_TRACE(with_settings ? "with the settings" : "without settings");
    // Zeros over a stretch in the middle of Orders.
    const std::optional<Recovered> recovered = CompleteDamaged(
        content,
        [](std::string& c) {
          std::fill_n(c.begin() + static_cast<std::ptrdiff_t>(c.size() / 4), 3000, '\0');
        },
        with_settings ? Settings({"Orders", "Summary", "Log"}) : "");
    ASSERT_TRUE(recovered);
    ASSERT_GE(recovered->sheets.size(), 3u);
    const std::vector<std::string> names = Names(recovered->sheets);
    EXPECT_EQ(names[0], "Orders");
    EXPECT_EQ(names[1], "Orders (after damage)");
    // Summary's name lies in bytes copied from the lost window ("Sheet (after damage)" without
    // settings); the settings give it back, as the one sheet after Orders whose name agrees.
    if (with_settings) {
      EXPECT_NE(std::find(names.begin(), names.end(), "Summary"), names.end());
      EXPECT_EQ(std::find(names.begin(), names.end(), "Sheet (after damage)"), names.end());
    }
    // Every row of the source, for sheets after damage whose name was lost with the damage.
    Sheet every;
    for (const Sheet& sheet : *source) {
      every.rows.insert(every.rows.end(), sheet.rows.begin(), sheet.rows.end());
    }
    bool log_came_back = false;
    for (size_t s = 1; s < recovered->sheets.size(); ++s) {
      const Sheet& back = recovered->sheets[s];
      SCOPED_TRACE(back.name);
      const auto original = std::find_if(source->begin(), source->end(), [&](const Sheet& sheet) {
        return sheet.name == back.name;
      });
      if (original == source->end()) {
        // Rows whose places are unknown: each kept cell is one of a source row's, and no formula
        // is kept, since it would point at the wrong cells.
        EXPECT_EQ(Compare(back, every).wrong, 0);
        EXPECT_EQ(back.formulas, 0);
        continue;
      }
      // A sheet that came back as itself keeps its rows in their places, formulas included.
      ASSERT_LE(back.rows.size(), original->rows.size());
      for (size_t r = 0; r < back.rows.size(); ++r) {
        ASSERT_EQ(back.rows[r].size(), original->rows[r].size()) << "row " << r;
        for (size_t c = 0; c < back.rows[r].size(); ++c) {
          if (back.rows[r][c] != "LOST") {
            EXPECT_EQ(back.rows[r][c], original->rows[r][c]);
          }
        }
      }
      if (back.name == "Log") {
        log_came_back = true;
        EXPECT_GT(back.formulas, 0);
      }
    }
    EXPECT_TRUE(log_came_back);
  }
}

// A member cut short leaves nothing to go on with: the part is cut as before.
TEST(ContentResume, AMemberCutShortIsCutAsBefore) {
  const std::string content = testing::SpreadsheetContent({{"Sheet1", 3000}}, 4);
  const std::optional<Recovered> recovered =
      CompleteDamaged(content, [](std::string& c) { c.resize(c.size() / 2); });
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->part.action, CompletedPart::Action::kCompleted);
  EXPECT_FALSE(recovered->part.resume);
  EXPECT_EQ(Names(recovered->sheets), std::vector<std::string>{"Sheet1"});
}

}  // namespace
}  // namespace vellomir
