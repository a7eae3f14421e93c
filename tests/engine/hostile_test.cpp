// Hostile folders and hostile containers, through the whole repair: a temporary folder swapped for
// a link while a run writes into it, a private folder that others could write into, members whose
// data overlap so that a few kilobytes would decode to gigabytes, junk in the way of the parts a
// document needs, and names made to break the log.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/repair_engine.h"
#include "support/faulty_file_system.h"
#include "support/test_support.h"

namespace vellomir {
namespace {

using Outcome = MemberRecord::Outcome;
using testing::ReadFile;
using testing::TempDir;
using testing::U16;
using testing::U8;
using testing::WriteFile;
using testing::ZipBuilder;

const std::string kMimetype = testing::kSpreadsheetMimetype;
const std::string kManifest = testing::kSpreadsheetManifest;

ZipBuilder::Member Member(const std::string& name, const std::string& data, uint16_t method) {
  return ZipBuilder::Simple(name, data, method);
}

// A local header written by hand: the CRC-32 is wrong on purpose, the sizes are as given, and
// `extra_length` may reach over whatever follows it.
std::string LocalHeader(const std::string& name, uint16_t method, uint32_t compressed_size,
                        uint32_t uncompressed_size, uint16_t extra_length) {
  std::string header;
  testing::PutU32(header, 0x04034B50);
  testing::PutU16(header, 20);
  testing::PutU16(header, 0);
  testing::PutU16(header, method);
  testing::PutU16(header, 0);
  testing::PutU16(header, 0);
  testing::PutU32(header, 0x12345678);
  testing::PutU32(header, compressed_size);
  testing::PutU32(header, uncompressed_size);
  testing::PutU16(header, static_cast<uint16_t>(name.size()));
  testing::PutU16(header, extra_length);
  return header + name;
}

struct Repaired {
  std::u16string log;
  FileOutcome outcome;
  std::map<std::string, std::string> result;  // the saved result's members
};

class HostileTest : public ::testing::Test {
 protected:
  Repaired Repair(const std::string& name, const std::string& bytes) {
    const std::string source = sources_ / name;
    EXPECT_TRUE(WriteFile(source, bytes));
    Repaired run;
    TextRepairLog log;
    RepairOptions options;
    options.keep_member_records = true;
    {
      CRepairEngine engine(options);
      engine.RepairFile(U16(source), U16(out_.path() + "/"), &log);
      run.outcome = engine.Outcome();
    }
    run.log = log.Text();
    if (HasResult(run.outcome.status)) {
      std::string problem;
      const std::string result = U8(run.outcome.result_path);
      run.result = testing::ReadZipMembersFile(result, &problem).value_or(run.result);
      EXPECT_EQ(problem, "");
      ::unlink(result.c_str());
    }
    return run;
  }

  testing::ScopedTempFolder temp_;
  TempDir sources_;
  TempDir out_;
};

std::vector<Outcome> Outcomes(const FileOutcome& outcome) {
  std::vector<Outcome> outcomes;
  for (const MemberRecord& member : outcome.members) outcomes.push_back(member.outcome);
  return outcomes;
}

uint64_t BytesWritten(const FileOutcome& outcome) {
  uint64_t written = 0;
  for (const MemberRecord& member : outcome.members) written += member.written_size;
  return written;
}

// ----------------------------------------------------------------- the temporary folder

// A source of many small members in many folders, so that the run is busy writing for a while.
std::string ManyMembers(int count) {
  ZipBuilder zip;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%03d/m%05d.xml", i % 100, i);
    zip.Add(Member(name, std::string(1500, static_cast<char>('a' + i % 26)), 0));
  }
  return zip.bytes();
}

// A second process swaps the private folder for a link to a folder of its own, and back, again and
// again while a run writes into it. The run writes nothing through the link, whoever does the
// swapping: the folder's own user, in a folder of theirs (the private folder stays held), or
// another user in a system temporary folder that everybody may write to without the sticky bit,
// which the run then does not use at all.
TEST_F(HostileTest, ASwappedTemporaryFolderRedirectsNothing) {
  constexpr int kMembers = 3000;
  const std::string document = ManyMembers(kMembers);
  struct Case {
    const char* what;
    bool other_user;  // needs root
  };
  for (const Case c : {Case{"swapped by its own user", false},
                       Case{"swapped by another user in a folder open to all", true}}) {
    SCOPED_TRACE(c.what);
    if (c.other_user && ::geteuid() != 0) {
      std::printf("skipped: only root can act as another user\n");
      continue;
    }
    TempDir tmpdir;
    TempDir victim;
    testing::ScopedEnv env("TMPDIR", tmpdir.path());
    const std::string private_folder = tmpdir / ("vellomir-" + std::to_string(::geteuid()));
    const std::string away = private_folder + ".away";
    if (c.other_user) {
      ASSERT_EQ(::chmod(tmpdir.path().c_str(), 0777), 0);
      ASSERT_EQ(::chown(victim.path().c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chmod(victim.path().c_str(), 0777), 0);
    }
    const pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
      if (c.other_user && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
      for (;;) {
        if (::rename(private_folder.c_str(), away.c_str()) == 0) {
          ::symlink(victim.path().c_str(), private_folder.c_str());
          ::usleep(3000);
          ::unlink(private_folder.c_str());
          ::rename(away.c_str(), private_folder.c_str());
        }
        ::usleep(1000);
      }
    }
    Repaired run;
    for (int attempt = 0; attempt < 3 && run.result.empty(); ++attempt) {
      run = Repair("many.ods", document);
    }
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);

    ::rename(away.c_str(), private_folder.c_str());

    EXPECT_EQ(testing::ListFilesRecursively(victim.path()), std::vector<std::string>{});
    // The run got its private folder (a run that starts while the folder is swapped out has none)
    // and repaired the whole document.
    EXPECT_EQ(run.result.size(), static_cast<size_t>(kMembers)) << U8(run.log);
    if (c.other_user) {
      // The folder open to all was passed over: the run never made its private folder there.
      EXPECT_FALSE(testing::Exists(private_folder));
    } else {
      for (const std::string& left : testing::ListFilesRecursively(private_folder)) {
        EXPECT_EQ(left, "workspace.lock");
      }
    }
  }
}

// The same swap at a known moment: the private folder is renamed away and a link to another
// folder put in its place just as the first member is written. Every member still goes into the
// folder that was checked and held, and the whole document is repaired.
TEST_F(HostileTest, ATemporaryFolderSwappedAtTheFirstMemberRedirectsNothing) {
  constexpr int kMembers = 200;
  TempDir victim;
  std::string private_folder = temp_.private_folder();
  private_folder.pop_back();  // the separator
  const std::string away = private_folder + ".away";
  bool swapped = false;
  {
    testing::ScopedFaults faults;
    faults.faults.before = [&](const char* operation, const std::string& path) {
      if (swapped || std::string(operation) != "CreateFile" ||
          path.find("/TempDirZanth/") == std::string::npos) {
        return;
      }
      swapped = ::rename(private_folder.c_str(), away.c_str()) == 0 &&
                ::symlink(victim.path().c_str(), private_folder.c_str()) == 0;
    };
    const Repaired run = Repair("many.ods", ManyMembers(kMembers));
    EXPECT_EQ(run.result.size(), static_cast<size_t>(kMembers)) << U8(run.log);
  }
  ::unlink(private_folder.c_str());
  ::rename(away.c_str(), private_folder.c_str());
  EXPECT_TRUE(swapped);
  EXPECT_EQ(testing::ListFilesRecursively(victim.path()), std::vector<std::string>{});
}

// A private folder that others could write into may hold their links (the workspace folder's name
// leading into a folder of theirs): it is emptied before use, the links removed and never followed.
TEST_F(HostileTest, APrivateFolderOpenToOthersIsEmptiedBeforeUse) {
  TempDir victim;
  ASSERT_TRUE(WriteFile(victim / "theirs.txt", "theirs"));
  const std::string folder = temp_.private_folder();
  testing::MakeFolders(folder);
  ASSERT_EQ(::symlink(victim.path().c_str(), (folder + "TempDirZanth").c_str()), 0);
  ASSERT_EQ(::symlink((victim / "theirs.txt").c_str(), (folder + "temp12temp.zip").c_str()), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);

  ZipBuilder zip;
  zip.Add(Member("mimetype", kMimetype, 0));
  ZipBuilder::Member content = Member("content.xml", testing::SheetContent(50), 8);
  content.descriptor = true;
  zip.Add(content);
  zip.Add(Member("META-INF/manifest.xml", kManifest, 8));
  const Repaired run = Repair("Book.ods", zip.bytes());
  EXPECT_EQ(run.result.size(), 3u);
  EXPECT_EQ(testing::ListFilesRecursively(victim.path()), std::vector<std::string>{"theirs.txt"});
  EXPECT_EQ(ReadFile(victim / "theirs.txt"), "theirs");
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// ----------------------------------------------------------------------- overlapping members

// Local headers whose data overlap: the same bytes are written once, and the log says how many
// members were left out. A part the document needs is still taken from inside another member's
// data when that is its only copy.
TEST_F(HostileTest, OverlappingMembersAreWrittenOnce) {
  const std::string rows =
      testing::SheetContent(20000);  // about 2 MB that deflates to a few tens of KB
  const std::string stream = testing::Deflate(rows);
  struct Case {
    const char* what;
    std::string bytes;
    std::map<std::string, std::string> result;
    uint64_t written;  // bytes written into the workspace
    uint64_t overlapping;
  };
  std::vector<Case> cases;
  {
    // 400 headers whose extra fields reach over the headers after them, so that the data of every
    // one of them is the one deflate stream behind the last.
    constexpr int kHeaders = 400;
    std::vector<std::string> headers;
    size_t rest = 0;
    for (int i = kHeaders - 1; i >= 0; --i) {
      const std::string name = "m" + std::to_string(1000 + i) + ".xml";
      headers.insert(headers.begin(),
                     LocalHeader(name, 8, static_cast<uint32_t>(stream.size()),
                                 static_cast<uint32_t>(rows.size()), static_cast<uint16_t>(rest)));
      rest += headers.front().size();
    }
    std::string bytes;
    for (const std::string& header : headers) bytes += header;
    cases.push_back({"many headers over one deflate stream",
                     bytes + stream,
                     {{"m1000.xml", rows}},
                     rows.size(),
                     kHeaders - 1});
  }
  {
    // Stored members, each holding the rest of the file from just after its own header.
    constexpr int kMembers = 60;
    const std::string data = testing::RandomBytes(200000, 7);
    std::vector<std::string> names;
    size_t headers_size = 0;
    for (int i = 0; i < kMembers; ++i) {
      names.push_back("r" + std::to_string(100 + i) + ".bin");
      headers_size += 30 + names.back().size();
    }
    const size_t total = headers_size + data.size();
    std::string bytes;
    for (const std::string& name : names) {
      const auto rest = static_cast<uint32_t>(total - bytes.size() - 30 - name.size());
      bytes += LocalHeader(name, 0, rest, rest, 0);
    }
    bytes += data;
    const std::string first_data = bytes.substr(30 + names[0].size());
    cases.push_back({"stored members each holding the rest of the file",
                     bytes,
                     {{names[0], first_data}},
                     first_data.size(),
                     kMembers - 1});
  }
  {
    // A junk member whose size runs to the end of the file swallows the document's members; its
    // CRC-32 is wrong. The content is the only copy of a part the document needs and is still
    // taken; the picture inside the junk is not written again.
    ZipBuilder document;
    document.Add(Member("mimetype", kMimetype, 0));
    document.Add(Member("Pictures/a.png", "picture", 0));
    document.Add(Member("content.xml", rows, 8));
    const std::string junk_header =
        LocalHeader("junk.bin", 0, static_cast<uint32_t>(document.size()),
                    static_cast<uint32_t>(document.size()), 0);
    cases.push_back(
        {"the only copy of the content inside a junk member",
         junk_header + document.bytes(),
         {{"junk.bin", document.bytes()}, {"mimetype", kMimetype}, {"content.xml", rows}},
         document.size() + kMimetype.size() + rows.size(),
         1});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Repaired run = Repair("overlap.ods", c.bytes);
    std::map<std::string, std::string> result = run.result;
    result.erase("META-INF/manifest.xml");  // rebuilt for the content, where there is one
    EXPECT_TRUE(result == c.result) << result.size();
    EXPECT_EQ(BytesWritten(run.outcome), c.written);
    EXPECT_EQ(run.outcome.salvage.overlapping, c.overlapping);
    EXPECT_NE(run.log.find(u"Members left out : " + U16(std::to_string(c.overlapping)) +
                           u" (their data overlap other members' data)\r\n"),
              std::u16string::npos)
        << U8(run.log);
  }
}

// Where overlapping members cannot be told apart (each is the only copy of a part the document
// needs), the bound on what the workspace takes ends the salvage: each part the document needs
// decodes one deflate stream that inflates a thousandfold, and the bound leaves out what exceeds
// deflate's own largest ratio.
TEST_F(HostileTest, TheWorkspaceBoundLeavesOutWhatNoSoundSourceGives) {
  const ZipBuilder::Member bomb = testing::EndlessDeflatedMember("x", 64);  // 64 MiB of zeros
  const std::string& stream = *bomb.payload;
  const std::vector<std::string> names = {"content.xml", "styles.xml", "meta.xml", "settings.xml"};
  std::vector<std::string> headers(names.size());
  size_t rest = 0;
  for (size_t i = names.size(); i-- > 0;) {
    headers[i] = LocalHeader(names[i], 8, static_cast<uint32_t>(stream.size()), 64u << 20,
                             static_cast<uint16_t>(rest));
    rest += headers[i].size();
  }
  std::string bytes;
  for (const std::string& header : headers) bytes += header;
  bytes += stream;

  testing::ScopedFaults faults;
  faults.faults.count_only = {"TempDirZanth/"};
  const Repaired run = Repair("bomb.ods", bytes);
  EXPECT_LE(BytesWritten(run.outcome), 1100 * bytes.size());
  EXPECT_EQ(Outcomes(run.outcome),
            (std::vector<Outcome>{Outcome::kPartial, Outcome::kOverBudget, Outcome::kOverBudget,
                                  Outcome::kOverBudget}));
  EXPECT_NE(run.log.find(u"Members left out : 3 (the workspace's limit was reached)\r\n"),
            std::u16string::npos)
      << U8(run.log);
}

// ------------------------------------------------------------------ the parts a document needs

// A junk file named "META-INF" or a junk folder "mimetype/" that comes before the real members, or
// that stands where a lost manifest is rebuilt, gives way to the part the document needs.
TEST_F(HostileTest, JunkInTheWayOfANeededPartGivesWay) {
  struct Case {
    const char* what;
    std::vector<ZipBuilder::Member> members;
    std::vector<Outcome> outcomes;
    std::u16string in_log;
  };
  const std::vector<Case> cases = {
      {"a file META-INF before the manifest",
       {Member("META-INF", "junk", 0), Member("mimetype", kMimetype, 0),
        Member("content.xml", testing::SheetContent(5), 8),
        Member("META-INF/manifest.xml", kManifest, 8)},
       {Outcome::kSuperseded, Outcome::kWhole, Outcome::kWhole, Outcome::kWhole},
       u""},
      {"a folder mimetype before the mimetype",
       {Member("mimetype/x", "junk", 0), Member("mimetype/y/z", "junk", 0),
        Member("mimetype", kMimetype, 0), Member("content.xml", testing::SheetContent(5), 8),
        Member("META-INF/manifest.xml", kManifest, 8)},
       {Outcome::kSuperseded, Outcome::kSuperseded, Outcome::kWhole, Outcome::kWhole,
        Outcome::kWhole},
       u""},
      {"a file META-INF where a lost manifest is rebuilt",
       {Member("mimetype", kMimetype, 0), Member("META-INF", "junk", 0),
        Member("content.xml", testing::SheetContent(5), 8)},
       {Outcome::kWhole, Outcome::kWhole, Outcome::kWhole},
       u"Part removed : META-INF\r\nPart rebuilt : META-INF/manifest.xml\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipBuilder zip;
    for (const ZipBuilder::Member& member : c.members) zip.Add(member);
    const Repaired run = Repair("Junk.ods", zip.bytes());
    EXPECT_EQ(run.result.count("mimetype"), 1u);
    EXPECT_EQ(run.result.at("mimetype"), kMimetype);
    ASSERT_EQ(run.result.count("META-INF/manifest.xml"), 1u);
    EXPECT_EQ(run.result.count("META-INF"), 0u);
    EXPECT_EQ(run.result.count("mimetype/x"), 0u);
    EXPECT_EQ(Outcomes(run.outcome), c.outcomes);
    EXPECT_NE(run.log.find(c.in_log), std::u16string::npos) << U8(run.log);
  }
}

// ----------------------------------------------------------------------------- names in the log

// Control characters in the source's name and in member names are shown escaped: a name cannot
// forge a log line or reach the terminal with an escape sequence. (An OpenDocument package leaves
// such a member out; another container keeps it, and its name shows when it cannot be written.)
TEST_F(HostileTest, ControlCharactersInNamesAreEscapedInTheLog) {
  const std::string cut = testing::SheetContent(30);
  ZipBuilder document;
  document.Add(Member("mimetype", kMimetype, 0));
  document.Add(Member("content.xml", cut.substr(0, cut.size() / 2), 0));  // completed: a log line
  document.Add(Member("META-INF/manifest.xml", kManifest, 8));
  ZipBuilder files;
  files.Add(Member("a.txt", "a", 0));
  files.Add(Member("Object\n1\x1b[2J/content.xml", "b", 0));
  struct Case {
    const char* what;
    std::string name;
    std::string bytes;
    std::u16string in_log;
  };
  const std::string forged = "\r\nRepaired file name : forged";
  const std::vector<Case> cases = {
      {"the source's name", "Bo\x1b]0;owned\x07ok" + forged + ".ods", document.bytes(),
       u"Repaired file name : " + U16(out_.path() + "/") +
           u"REC_Bo\\x1b]0;owned\\x07ok\\x0d\\x0aRepaired file name : forged.ods\r\n"},
      {"a member's name", "Files" + forged + ".zip", files.bytes(),
       u"Part not written : Object\\x0a1\\x1b[2J/content.xml\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScopedFaults faults;
    faults.faults.refuse_create = {"Object"};
    const Repaired run = Repair(c.name, c.bytes);
    EXPECT_NE(run.log.find(c.in_log), std::u16string::npos) << U8(run.log);
    // Every line of the log ends in CR LF, and no other CR, LF, ESC or BEL is in it.
    for (const char16_t ch : run.log) {
      EXPECT_TRUE(ch >= 0x20 || ch == u'\r' || ch == u'\n') << static_cast<int>(ch);
    }
    size_t lines = 0;
    for (size_t at = run.log.find(u"\r\n"); at != std::u16string::npos;
         at = run.log.find(u"\r\n", at + 2)) {
      ++lines;
    }
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), u'\n'), static_cast<long>(lines));
  }
  EXPECT_EQ(LogShown(u"\u0085\u2028\u2029\u007f"), u"\\x85\\u2028\\u2029\\x7f");
}

}  // namespace
}  // namespace vellomir
