#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "engine/repair_engine.h"
#include "support/faulty_file_system.h"
#include "support/test_support.h"

namespace vellomir {
namespace {

using testing::ReadFile;
using testing::ScopedTempFolder;
using testing::SheetContent;
using testing::TempDir;
using testing::U16;
using testing::U8;
using testing::WriteFile;
using testing::ZipBuilder;

const std::string kMimetype = testing::kSpreadsheetMimetype;
const std::string kManifest = testing::kSpreadsheetManifest;

// A sound OpenDocument spreadsheet as LibreOffice lays it out: mimetype stored first, the other
// members deflated with data descriptors. `content` replaces content.xml's bytes when given.
std::string SmallDocument(std::optional<std::string> content = std::nullopt) {
  ZipBuilder zip;
  ZipBuilder::Member mimetype;
  mimetype.name = "mimetype";
  mimetype.data = kMimetype;
  mimetype.method = 0;
  zip.Add(mimetype);
  ZipBuilder::Member content_member;
  content_member.name = "content.xml";
  content_member.data = content.value_or(SheetContent(200));
  content_member.descriptor = true;
  zip.Add(content_member);
  ZipBuilder::Member manifest;
  manifest.name = "META-INF/manifest.xml";
  manifest.data = kManifest;
  manifest.descriptor = true;
  zip.Add(manifest);
  zip.Finish();
  return zip.bytes();
}

// One document repaired by one engine, as the batch run does it.
struct Repair {
  bool saved = false;
  std::u16string log;
  FileOutcome outcome;
};

Repair RepairOne(const std::string& source, const std::string& output_folder,
                 const RepairOptions& options = {}) {
  Repair result;
  TextRepairLog log;
  {
    CRepairEngine engine(options);
    result.saved = engine.RepairFile(U16(source), U16(output_folder), &log);
    result.outcome = engine.Outcome();
  }
  result.log = log.Text();
  return result;
}

std::u16string Lines(std::initializer_list<std::u16string> lines) {
  std::u16string text;
  for (const std::u16string& line : lines) text += line + u"\r\n";
  return text;
}

std::u16string SevenLines(const std::string& result) {
  return Lines({u"Opening file..", u"Opening file Done..", u"Extracting file content..",
                u"Extracting file content Done..", u"Making new file..", u"Making new file Done..",
                u"Repaired file name : " + U16(result)});
}

// The members of a result, name -> uncompressed data, read as a zip tool reads them.
std::map<std::string, std::string> ResultMembers(const std::string& path) {
  std::string problem;
  auto members = testing::ReadZipMembersFile(path, &problem);
  EXPECT_TRUE(members) << problem;
  return members.value_or(std::map<std::string, std::string>{});
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PutSource("Book.ods", SmallDocument());
    output_ = out_dir_.path() + "/";
  }
  // Whatever a test does, the repair never changes a source document.
  void TearDown() override {
    for (const auto& [path, bytes] : sources_) EXPECT_EQ(ReadFile(path), bytes) << path;
  }
  // Writes a source document and remembers its bytes.
  std::string PutSource(const std::string& name, const std::string& bytes) {
    const std::string path = source_dir_ / name;
    EXPECT_TRUE(WriteFile(path, bytes));
    sources_[path] = bytes;
    return path;
  }
  // Nothing of the workspace is left in the temporary folder but the lock that guards it.
  void ExpectCleanTemp() {
    const auto left = testing::ListFilesRecursively(temp_.private_folder());
    EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"workspace.lock"});
    EXPECT_FALSE(testing::Exists(temp_.private_folder() + "TempDirZanth"));
  }

  ScopedTempFolder temp_;
  TempDir source_dir_;
  TempDir out_dir_;
  std::string output_;
  std::map<std::string, std::string> sources_;
};

TEST_F(PipelineTest, RepairsADocumentAndNamesTheResult) {
  const std::string before = *ReadFile(source_dir_ / "Book.ods");
  const Repair first = RepairOne(source_dir_ / "Book.ods", output_);
  EXPECT_TRUE(first.saved);
  EXPECT_EQ(first.log, SevenLines(output_ + "REC_Book.ods"));
  EXPECT_TRUE(testing::Exists(output_ + "REC_Book.ods"));
  ExpectCleanTemp();

  const Repair second = RepairOne(source_dir_ / "Book.ods", output_);
  EXPECT_EQ(second.log, SevenLines(output_ + "REC_BOOK(1).ODS"));
  // The same members; the containers' bytes differ when the two repairs fall into different
  // seconds, as the members' access and creation times are those of the workspace's files.
  EXPECT_EQ(testing::FileDifferences(ResultMembers(output_ + "REC_BOOK(1).ODS"),
                                     ResultMembers(output_ + "REC_Book.ods")),
            "");
  EXPECT_EQ(ReadFile(source_dir_ / "Book.ods"), before);  // the source is never changed
  EXPECT_EQ(testing::ListFilesRecursively(out_dir_.path()),
            (std::vector<std::string>{"REC_BOOK(1).ODS", "REC_Book.ods"}));
}

// Members that come out whole with their CRC-32 confirmed go into the result as the source has
// them: the same method and the same compressed bytes (a picture stays stored, content.xml keeps
// the deflate stream of the program that wrote it), with their sizes in the local header.
TEST_F(PipelineTest, SoundMembersTravelAsTheSourceHasThem) {
  const std::string content = SheetContent(3000);
  ZipBuilder zip;
  std::map<std::string, ZipBuilder::Placed> placed;
  ZipBuilder::Member mimetype = ZipBuilder::Simple("mimetype", kMimetype, 0);
  placed["mimetype"] = zip.Add(mimetype);
  ZipBuilder::Member content_member = ZipBuilder::Simple("content.xml", content, 8);
  content_member.payload = testing::Deflate(content, 9);  // not what the packer would make
  content_member.descriptor = true;
  placed["content.xml"] = zip.Add(content_member);
  ZipBuilder::Member picture =
      ZipBuilder::Simple("Pictures/a.png", testing::RandomBytes(300000, 4), 0);
  picture.descriptor = true;
  placed["Pictures/a.png"] = zip.Add(picture);
  std::string listed = kManifest;
  listed.insert(listed.find("</manifest:manifest>"),
                "<manifest:file-entry manifest:full-path=\"Pictures/a.png\" "
                "manifest:media-type=\"image/png\"/>");
  ZipBuilder::Member manifest = ZipBuilder::Simple("META-INF/manifest.xml", listed, 8);
  manifest.descriptor = true;
  placed["META-INF/manifest.xml"] = zip.Add(manifest);
  PutSource("Sound.ods", zip.bytes());  // no index: it is never read

  const Repair repair = RepairOne(source_dir_ / "Sound.ods", output_);
  ASSERT_TRUE(repair.saved);
  EXPECT_EQ(repair.log, SevenLines(output_ + "REC_Sound.ods"));
  std::string problem;
  const auto listing = testing::ReadZipListingFile(output_ + "REC_Sound.ods", &problem);
  ASSERT_TRUE(listing) << problem;
  ASSERT_EQ(listing->entries.size(), placed.size());
  for (const auto& entry : listing->entries) {
    SCOPED_TRACE(entry.name);
    const ZipBuilder::Placed& source = placed.at(entry.name);
    EXPECT_EQ(entry.data, source.payload);
    EXPECT_EQ(entry.method,
              entry.name == "content.xml" || entry.name == "META-INF/manifest.xml" ? 8 : 0);
    EXPECT_EQ(entry.flags & 0x0008, 0);
  }
  EXPECT_EQ(testing::ZipToolComplaints(output_ + "REC_Sound.ods"), "");
}

// Damaged parts are completed between extraction and packing, with lines of their own; a sound
// document gives the same lines with or without the step, and the step can be turned off. The
// cut content.xml here is a whole member with a matching CRC-32, as another tool's repair leaves
// one: a sound container does not make a sound part, so every XML part is checked.
TEST_F(PipelineTest, CompletesDamagedPartsAndSaysSo) {
  const std::string cut = SheetContent(200).substr(0, 3000);
  PutSource("Cut.ods", SmallDocument(cut));
  const Repair completed = RepairOne(source_dir_ / "Cut.ods", output_);
  std::u16string expected = SevenLines(output_ + "REC_Cut.ods");
  expected.insert(expected.find(u"Making new file..\r\n"),
                  u"Completing damaged parts..\r\nPart completed : content.xml\r\n"
                  u"Completing damaged parts Done..\r\n");
  EXPECT_EQ(completed.log, expected);
  ASSERT_EQ(completed.outcome.completion.parts.size(), 1u);
  EXPECT_GT(completed.outcome.completion.parts[0].rows_kept, 10);
  // The member came out whole with its CRC-32 confirmed, but the step changed it: the result
  // holds the completed part, deflated afresh, not the source's bytes. Also when the completed
  // part has the size the damaged one had (the step keeps a part's times): here the unfinished
  // row after the last whole one is exactly as long as the end tags that replace it.
  const std::string closing =
      "</table:table></office:spreadsheet></office:body></office:document-content>";
  const std::string whole_rows =
      SheetContent(20).substr(0, SheetContent(20).rfind("</table:table-row>") + 18);
  const std::string unfinished = "<table:table-row>" + std::string(closing.size() - 17, 'x');
  PutSource("Same.ods", SmallDocument(whole_rows + unfinished));
  ASSERT_TRUE(RepairOne(source_dir_ / "Same.ods", output_).saved);
  for (const auto& [result, expected_content] :
       {std::pair{output_ + "REC_Cut.ods", std::string()},
        std::pair{output_ + "REC_Same.ods", whole_rows + closing}}) {
    SCOPED_TRACE(result);
    std::string problem;
    const auto members = testing::ReadZipMembersFile(result, &problem);
    ASSERT_TRUE(members) << problem;
    const std::string& content = members->at("content.xml");
    EXPECT_TRUE(content.ends_with(closing));
    if (!expected_content.empty()) {
      EXPECT_EQ(content, expected_content);
    }
  }

  const Repair plain = RepairOne(source_dir_ / "Cut.ods", output_, RepairOptions{false});
  EXPECT_EQ(plain.log, SevenLines(output_ + "REC_CUT(1).ODS"));
  EXPECT_TRUE(plain.outcome.completion.parts.empty());

  const Repair sound = RepairOne(source_dir_ / "Book.ods", output_);
  EXPECT_EQ(sound.log, SevenLines(output_ + "REC_Book.ods"));
  EXPECT_TRUE(sound.outcome.completion.odf_package);
  EXPECT_TRUE(sound.outcome.completion.parts.empty());
}

// Damage inside a deflated content.xml: the rows behind it come back, the completion block says
// how many, and turning the completion off turns this off with it.
TEST_F(PipelineTest, GivesBackRowsBehindDamageInsideContentAndSaysSo) {
  PutSource("Zeroed.ods", testing::SpreadsheetZeroedInside(6000));

  const Repair repaired = RepairOne(source_dir_ / "Zeroed.ods", output_);
  const std::vector<CompletedPart>& parts = repaired.outcome.completion.parts;
  const auto part = std::find_if(parts.begin(), parts.end(),
                                 [](const CompletedPart& p) { return p.name == u"content.xml"; });
  ASSERT_NE(part, parts.end());
  ASSERT_TRUE(part->resume);
  const uint64_t rows = part->resume->rows_whole + part->resume->rows_with_lost_cells;
  EXPECT_GT(rows, 0u);
  const std::u16string block =
      u"Completing damaged parts..\r\nPart completed : content.xml\r\n"
      u"Rows recovered after damage : " +
      U16(std::to_string(rows)) + u"\r\n";
  EXPECT_NE(repaired.log.find(block), std::u16string::npos) << U8(repaired.log);

  const Repair plain = RepairOne(source_dir_ / "Zeroed.ods", output_, RepairOptions{false});
  EXPECT_EQ(plain.log.find(u"Rows recovered after damage"), std::u16string::npos);
  EXPECT_TRUE(plain.outcome.completion.parts.empty());
}

// A completed part that cannot be written leaves the part as it was salvaged: no completion line,
// and no half-written new version in the result.
TEST_F(PipelineTest, ACompletionThatCannotBeWrittenLeavesThePartAsSalvaged) {
  const std::string cut = SheetContent(200).substr(0, 3000);
  const std::string source = PutSource("Cut.ods", SmallDocument(cut));
  struct Case {
    const char* what;
    std::function<void(testing::FaultyFileSystem&)> arrange;
  };
  const Case cases[] = {
      {"its new version cannot be created",
       [](testing::FaultyFileSystem& f) { f.refuse_create = {"content.xml~"}; }},
      {"the disk fills up while it is written",
       [](testing::FaultyFileSystem& f) {
         f.size_faults = {{"content.xml~", 1000}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Repair repair;
    {
      testing::ScopedFaults faults;
      c.arrange(faults.faults);
      repair = RepairOne(source, output_);
    }
    EXPECT_EQ(repair.log, SevenLines(output_ + "REC_Cut.ods"));
    std::string problem;
    const auto listing = testing::ReadZipListingFile(output_ + "REC_Cut.ods", &problem);
    ASSERT_TRUE(listing) << problem;
    EXPECT_EQ(testing::EntryNames(*listing),
              (std::vector<std::string>{"mimetype", "META-INF/manifest.xml", "content.xml"}));
    for (const auto& entry : listing->entries) {
      if (entry.name == "content.xml") {
        EXPECT_EQ(testing::Inflate(entry.data), cut);
      }
    }
    ExpectCleanTemp();
    ::unlink((output_ + "REC_Cut.ods").c_str());
  }
}

TEST_F(PipelineTest, ASourceThatCannotBeOpenedGivesTwoLinesAndNoResult) {
  PutSource("locked.ods", SmallDocument());
  const int fd = ::open((source_dir_ / "locked.ods").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  for (const std::string& source : {source_dir_ / "missing.ods", source_dir_ / "locked.ods"}) {
    SCOPED_TRACE(source);
    const Repair repair = RepairOne(source, output_);
    EXPECT_FALSE(repair.saved);
    EXPECT_EQ(repair.log, Lines({u"Opening file..", u"Opening file Fail.."}));
  }
  ::close(fd);
  EXPECT_TRUE(testing::ListFilesRecursively(out_dir_.path()).empty());
  ExpectCleanTemp();
}

TEST_F(PipelineTest, StaleScratchFilesNeverReachAResult) {
  const std::string t = temp_.private_folder();
  ::mkdir(t.c_str(), 0700);
  testing::MakeFolders(t + "TempDirZanth");
  ASSERT_TRUE(WriteFile(t + "TempDirZanth/stale.xml", "from an aborted run"));
  ASSERT_TRUE(WriteFile(t + "temp12swe.ods", "stale packed result"));
  ASSERT_TRUE(WriteFile(t + "temp12temp.zip", "stale scratch"));
  const Repair repair = RepairOne(source_dir_ / "Book.ods", output_);
  EXPECT_TRUE(repair.saved);
  const std::string result = *ReadFile(output_ + "REC_Book.ods");
  EXPECT_EQ(result.find("stale"), std::string::npos);
  EXPECT_NE(result.find("content.xml"), std::string::npos);
  ExpectCleanTemp();
}

TEST_F(PipelineTest, WithoutAPrivateTemporaryFolderNothingIsRepaired) {
  ::rmdir(temp_.private_folder().c_str());
  TempDir elsewhere;
  const std::string name = temp_.private_folder().substr(0, temp_.private_folder().size() - 1);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), name.c_str()), 0);
  const Repair repair = RepairOne(source_dir_ / "Book.ods", output_);
  EXPECT_EQ(repair.log, Lines({u"Opening file..", u"Opening file Fail.."}));
  EXPECT_TRUE(testing::ListFilesRecursively(elsewhere.path()).empty());
}

const RepairOptions kWithoutCompletion{false};

// A document of five members across two 64 KiB blocks, with the places a fault can hit.
struct FaultDocument {
  std::string bytes;
  std::map<std::string, std::string> members;  // name -> uncompressed data
  std::map<std::string, ZipBuilder::Placed> placed;
};

FaultDocument MakeFaultDocument() {
  FaultDocument document;
  ZipBuilder zip;
  const auto add = [&](const std::string& name, const std::string& data, uint16_t method,
                       bool descriptor) {
    ZipBuilder::Member member;
    member.name = name;
    member.data = data;
    member.method = method;
    member.descriptor = descriptor;
    document.members[name] = data;
    document.placed[name] = zip.Add(member);
  };
  add("mimetype", kMimetype, 0, false);
  add("content.xml", testing::TextRows(400, 11), 8, true);
  add("Pictures/a.png", testing::RandomBytes(100000, 5), 0, false);
  add("styles.xml", testing::TextRows(60, 3), 8, false);
  add("META-INF/manifest.xml", "<manifest/>", 8, true);
  zip.Finish();
  document.bytes = zip.bytes();
  return document;
}

std::vector<std::string> Names(const std::map<std::string, std::string>& members) {
  std::vector<std::string> names;
  for (const auto& [name, data] : members) names.push_back(name);
  return names;
}

// Faults of the source and of the disks, from the scan to the copy into the output folder. Each
// ends with its exact log lines and either a whole, consistent result or nothing at all under a
// REC_ name; nothing stays in the temporary folder and the source is never changed. The
// completion of damaged parts is left out, so that what the faults left is seen as it is. Every
// case runs twice: once with reads that fail as a whole, once with reads that first give the bytes
// before the failure, so that every reader of the pipeline (the scan, the member copies, the zip
// reader, the packer, the copy into the output folder) meets both.
TEST_F(PipelineTest, FaultsOfTheSourceAndOfTheDisksEndCleanly) {
  const FaultDocument document = MakeFaultDocument();
  const std::string source = PutSource("Book.ods", document.bytes);
  const std::u16string five =
      Lines({u"Opening file..", u"Opening file Done..", u"Extracting file content..",
             u"Extracting file content Done..", u"Making new file.."});
  const std::u16string saved = SevenLines(output_ + "REC_Book.ods");
  // A saved result whose log says, after the extraction, what became of some parts.
  const auto saved_saying = [&](const std::u16string& part_lines) {
    std::u16string log = saved;
    log.insert(log.find(u"Making new file..\r\n"), part_lines);
    return log;
  };
  // "Part not written : " for each member, in file order, that is not among `kept`.
  const auto not_written = [&](const std::vector<std::string>& kept) {
    std::map<size_t, std::string> in_file_order;
    for (const auto& [name, placed] : document.placed) in_file_order[placed.header_offset] = name;
    std::u16string lines;
    for (const auto& [offset, name] : in_file_order) {
      if (std::find(kept.begin(), kept.end(), name) == kept.end()) {
        lines += u"Part not written : " + U16(name) + u"\r\n";
      }
    }
    return lines;
  };
  const std::u16string not_packed = five + u"Making new file Fail..\r\n";
  const std::u16string not_saved =
      five + u"Making new file Done..\r\nSaving repaired file Fail..\r\n";
  const std::vector<std::string> all = Names(document.members);
  // Runs `change` once, when the salvage creates its first member file: after the scan, before
  // any member is copied.
  const auto when_extracting = [](testing::FaultyFileSystem& f, std::function<void()> change) {
    f.before = [change, done = false](const char* operation, const std::string& path) mutable {
      if (!done && std::string(operation) == "CreateFile" &&
          path.find("TempDirZanth") != std::string::npos) {
        done = true;
        change();
      }
    };
  };
  // The members whose files stay within `capacity` bytes, and those whose one-entry scratch
  // archive does (every stored member, and deflated ones whose archive fits).
  const auto members_up_to = [&](size_t capacity) {
    std::vector<std::string> names;
    for (const auto& [name, data] : document.members) {
      if (data.size() <= capacity) names.push_back(name);
    }
    return names;
  };
  const auto scratch_up_to = [&](size_t capacity) {
    std::vector<std::string> names;
    for (const auto& [name, placed] : document.placed) {
      const bool stored = name == "mimetype" || name == "Pictures/a.png";
      const size_t archive = placed.data_end - placed.header_offset + 46 + name.size() + 22;
      if (stored || archive <= capacity) names.push_back(name);
    }
    return names;
  };
  const size_t picture_data = document.placed.at("Pictures/a.png").data_offset;
  const size_t bad_sector = picture_data + 70000;
  const size_t content_payload = document.placed.at("content.xml").payload.size();

  enum class SourceAfter { kAsItWas, kCut };
  struct Case {
    const char* what;
    std::function<void(testing::FaultyFileSystem&)> arrange;
    std::u16string log;
    // The result's members; none when no result may exist.
    std::optional<std::vector<std::string>> members;
    // Members that may come out cut short, each checked by `check`; every other one is whole.
    std::vector<std::string> partial = {};
    std::function<void(const std::map<std::string, std::string>&)> check = {};
    SourceAfter source_after = SourceAfter::kAsItWas;
    // Nothing was lost: the fault hit nothing the result needs.
    bool lossless = false;
  };
  const Case cases[] = {
      {"a bad sector inside the picture: the rest of its block is still read",
       [&](testing::FaultyFileSystem& f) {
         f.read_faults = {{"Book.ods", static_cast<int64_t>(bad_sector),
                           static_cast<int64_t>(bad_sector + 512)}};
       },
       saved,
       all,
       {"Pictures/a.png"},
       [&](const std::map<std::string, std::string>& result) {
         const std::string& picture = result.at("Pictures/a.png");
         // Everything up to the unreadable piece of the sector stays.
         EXPECT_GT(picture.size(), 70000u - 4096u);
         EXPECT_LE(picture.size(), 70000u);
         EXPECT_EQ(picture, document.members.at("Pictures/a.png").substr(0, picture.size()));
       }},
      {"the source shrinks between the scan and the copy",
       [&](testing::FaultyFileSystem& f) {
         const size_t cut = document.placed.at("content.xml").data_offset + content_payload / 2;
         when_extracting(f, [source, cut] { ASSERT_EQ(::truncate(source.c_str(), cut), 0); });
       },
       saved,
       std::vector<std::string>{"content.xml", "mimetype"},
       {"content.xml"},
       [&](const std::map<std::string, std::string>& result) {
         const std::string& content = result.at("content.xml");
         EXPECT_GT(content.size(), 0u);
         EXPECT_LT(content.size(), document.members.at("content.xml").size());
         EXPECT_EQ(content, document.members.at("content.xml").substr(0, content.size()));
       },
       SourceAfter::kCut},
      {"the source vanishes between the scan and the copy",
       [&](testing::FaultyFileSystem& f) {
         when_extracting(f, [&f] { f.read_faults = {{"Book.ods", 0}}; });
       },
       // A stored member's file is made before its first read: it comes out empty. The
       // document's content is lost, and the log says so.
       saved_saying(u"Part missing : content.xml\r\n"),
       std::vector<std::string>{"mimetype"},
       {"mimetype"},
       [](const std::map<std::string, std::string>& result) {
         EXPECT_EQ(result.at("mimetype"), "");
       }},
      // The scratch archive lies in the workspace: a bad sector there is a failing device of the
      // workspace, and the member it held could not be written into the workspace. Members too
      // short to reach the sector fail at their index and give nothing.
      {"the scratch archive has a bad sector: no deflated member is decoded",
       [](testing::FaultyFileSystem& f) {
         f.read_faults = {{"temp12temp.zip", 100, 101}};
       },
       saved_saying(u"Part not written : content.xml\r\n"),
       std::vector<std::string>{"Pictures/a.png", "mimetype"}},
      // A member confirmed whole travels as the source has it, so its workspace file is not
      // read; only when its bytes in the source cannot be read either does the packing end there.
      {"the file of a member confirmed whole has a bad sector: its form comes from the source",
       [&](testing::FaultyFileSystem& f) {
         const auto middle = static_cast<int64_t>(document.members.at("styles.xml").size() / 2);
         f.read_faults = {{"TempDirZanth/styles.xml", middle, middle + 1}};
       },
       saved,
       all,
       {},
       {},
       SourceAfter::kAsItWas,
       true},
      {"a member's form in the source and its file both have a bad sector: the packing ends at it",
       [&](testing::FaultyFileSystem& f) {
         f.before = [&f, &document, done = false](const char* operation,
                                                  const std::string& path) mutable {
           if (done || std::string(operation) != "CreateFile" ||
               path.find("temp12swe") == std::string::npos) {
             return;
           }
           done = true;
           const auto in_source =
               static_cast<int64_t>(document.placed.at("styles.xml").data_offset);
           const auto middle = static_cast<int64_t>(document.members.at("styles.xml").size() / 2);
           f.read_faults = {{"Book.ods", in_source + 10, in_source + 11},
                            {"TempDirZanth/styles.xml", middle, middle + 1}};
         };
       },
       saved,
       std::vector<std::string>{"META-INF/manifest.xml", "Pictures/a.png", "content.xml",
                                "mimetype"}},
      {"the packed archive has a bad sector",
       [](testing::FaultyFileSystem& f) {
         f.read_faults = {{"temp12swe.ods", 1000, 1001}};
       },
       not_saved, std::nullopt},
      {"member files of the workspace fail after 2,000 bytes",
       [](testing::FaultyFileSystem& f) {
         f.size_faults = {{"TempDirZanth", 2000}};
       },
       saved_saying(not_written(members_up_to(2000))), members_up_to(2000)},
      {"the scratch archive fails after 1,000 bytes",
       [](testing::FaultyFileSystem& f) {
         f.size_faults = {{"temp12temp.zip", 1000}};
       },
       saved_saying(not_written(scratch_up_to(1000))), scratch_up_to(1000)},
      {"the packed archive cannot be created",
       [](testing::FaultyFileSystem& f) { f.refuse_create = {"temp12swe.ods"}; }, not_packed,
       std::nullopt},
      {"the packed archive runs out of disk",
       [](testing::FaultyFileSystem& f) {
         f.size_faults = {{"temp12swe.ods", 100}};
       },
       not_packed, std::nullopt},
      {"the packed archive's central directory cannot be written",
       [&](testing::FaultyFileSystem& f) {
         f.size_faults = {{"temp12swe.ods", document.bytes.size() - 200}};
       },
       not_packed, std::nullopt},
      {"the output folder takes no new file",
       [](testing::FaultyFileSystem& f) { f.refuse_pending = {"/"}; }, not_saved, std::nullopt},
      {"the copy runs out of disk midway",
       [&](testing::FaultyFileSystem& f) {
         f.size_faults = {{out_dir_.path(), 300}};
       },
       not_saved, std::nullopt},
      {"the result cannot be named", [](testing::FaultyFileSystem& f) { f.refuse_publish = true; },
       not_saved, std::nullopt},
      {"the output folder is removed during the extraction",
       [&](testing::FaultyFileSystem& f) {
         when_extracting(f, [&] { ASSERT_EQ(::rmdir(out_dir_.path().c_str()), 0); });
       },
       not_saved, std::nullopt},
      {"the output folder is removed while the copy waits for its name",
       [&](testing::FaultyFileSystem& f) {
         f.before = [&](const char* operation, const std::string&) {
           if (std::string(operation) == "Publish") ::rmdir(out_dir_.path().c_str());
         };
       },
       not_saved, std::nullopt},
      // As root the kernel lets a write through a read-only folder; the seam then refuses the new
      // file as the system would refuse it to anybody else.
      {"the output folder is made read-only during the extraction",
       [&](testing::FaultyFileSystem& f) {
         when_extracting(f, [&] {
           ASSERT_EQ(::chmod(out_dir_.path().c_str(), 0555), 0);
           if (::geteuid() == 0) f.refuse_pending = {out_dir_.path()};
         });
       },
       not_saved, std::nullopt},
  };
  using ReadFaultMode = testing::FaultyFileSystem::ReadFaultMode;
  std::vector<std::pair<ReadFaultMode, const Case*>> runs;
  for (const ReadFaultMode mode : {ReadFaultMode::kWholeReadFails, ReadFaultMode::kShortFirst}) {
    for (const Case& c : cases) runs.emplace_back(mode, &c);
  }
  for (const auto& [mode, each] : runs) {
    const Case& c = *each;
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(mode == ReadFaultMode::kShortFirst ? "short reads first" : "whole reads fail");
    ::mkdir(out_dir_.path().c_str(), 0700);
    ::chmod(out_dir_.path().c_str(), 0700);
    PutSource("Book.ods", document.bytes);
    Repair repair;
    {
      testing::ScopedFaults faults;
      faults.faults.read_fault_mode = mode;
      c.arrange(faults.faults);
      repair = RepairOne(source, output_, kWithoutCompletion);
    }
    ::chmod(out_dir_.path().c_str(), 0700);
    EXPECT_EQ(repair.log, c.log);
    EXPECT_EQ(repair.saved, c.members.has_value());
    // The status follows from what the log and the result show: a member that could not be
    // written, or a result without content.xml, is no repair; every other saved case lost
    // something, unless it says otherwise.
    FileStatus status = c.log == not_packed ? FileStatus::kNotPacked : FileStatus::kNotSaved;
    if (c.members) {
      const bool content =
          std::find(c.members->begin(), c.members->end(), "content.xml") != c.members->end();
      status = content ? FileStatus::kRepairedWithLosses : FileStatus::kContentMissing;
      if (c.lossless) status = FileStatus::kRepaired;
      if (c.log.find(u"Part not written") != std::u16string::npos) {
        status = FileStatus::kPartsNotWritten;
      }
    }
    EXPECT_EQ(repair.outcome.status, status);
    ExpectCleanTemp();
    if (c.source_after == SourceAfter::kAsItWas) {
      EXPECT_EQ(ReadFile(source), document.bytes);
    }
    if (!c.members) {
      EXPECT_TRUE(testing::ListFilesRecursively(out_dir_.path()).empty());
      continue;
    }
    const std::string result = output_ + "REC_Book.ods";
    EXPECT_EQ(testing::ListFilesRecursively(out_dir_.path()),
              std::vector<std::string>{"REC_Book.ods"});
    EXPECT_EQ(testing::ZipToolComplaints(result), "");
    const std::map<std::string, std::string> members = ResultMembers(result);
    EXPECT_EQ(Names(members), *c.members);
    for (const auto& [name, data] : members) {
      const bool may_be_cut =
          std::find(c.partial.begin(), c.partial.end(), name) != c.partial.end();
      if (!may_be_cut) {
        EXPECT_EQ(data, document.members.at(name)) << name;
      }
    }
    if (c.check) c.check(members);
    ::unlink(result.c_str());
  }
  // The output folder gone altogether.
  const Repair gone = RepairOne(source, output_ + "missing/", kWithoutCompletion);
  EXPECT_EQ(gone.log, not_saved);
}

// Two runs of the same user share the workspace's names: the second waits for the first to finish
// its document instead of deleting its files.
TEST_F(PipelineTest, ASecondRunWaitsForTheWorkspace) {
  int held[2];
  int release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    {
      CRepairEngine engine;
      char byte = 'h';
      if (::write(held[1], &byte, 1) != 1) ::_exit(1);
      if (::read(release[0], &byte, 1) != 1) ::_exit(1);
    }
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(held[0], &byte, 1), 1);
  std::atomic<bool> constructed{false};
  std::thread second([&] {
    CRepairEngine engine;
    constructed = true;
  });
  ::usleep(200000);
  EXPECT_FALSE(constructed.load());  // still waiting for the other process
  ASSERT_EQ(::write(release[1], "r", 1), 1);
  second.join();
  EXPECT_TRUE(constructed.load());
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
}

TEST_F(PipelineTest, ANameTakenBetweenTheTestAndTheCopyIsLeftAlone) {
  testing::ScopedFaults faults;
  bool planted = false;
  faults.faults.before = [&](const char* operation, const std::string&) {
    // Another program creates the candidate after it was found free, just before the copy is
    // given that name.
    if (!planted && std::string(operation) == "Publish") {
      planted = true;
      WriteFile(output_ + "REC_Book.ods", "another program's file");
    }
  };
  const Repair repair = RepairOne(source_dir_ / "Book.ods", output_);
  EXPECT_TRUE(repair.saved);
  EXPECT_EQ(ReadFile(output_ + "REC_Book.ods"), "another program's file");
  EXPECT_EQ(repair.outcome.result_path, U16(output_ + "REC_BOOK(1).ODS"));
}

}  // namespace
}  // namespace vellomir
