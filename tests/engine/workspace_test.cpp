/*
 * Tests deleting a folder tree, creating nested folders under an open root, clearing the private
 * workspace when a repair engine is made, and naming result files. The workspace's folder, scratch
 * archive and packed result are fixed names joined to the private temp folder. Making a
 * `CRepairEngine` removes leftovers of these, and only `workspace.lock` stays. `ResultCandidate`
 * puts "REC_" before the source's file name in the output folder and cuts it to fit 255 bytes.
 * When that name is taken, `MakeResultName` capitalizes a to z and adds the lowest free "(n)".
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/repair_engine.h"
#include "salvage/workspace.h"
#include "support/test_support.h"

namespace vellomir {
namespace {

using testing::ReadFile;
using testing::ScopedTempFolder;
using testing::TempDir;
using testing::U16;
using testing::WriteFile;

// The tree holds a read-only file, a hidden file, read-only folders that still have files in them,
// and a link to a folder outside. `keep.txt` surviving shows that the link itself was removed and
// its target was left alone.
TEST(DeleteFolderTree, RemovesEverythingButNeverFollowsALink) {
  TempDir dir;
  TempDir outside;
  ASSERT_TRUE(WriteFile(outside / "keep.txt", "precious"));
  const std::string tree = dir / "TempDirZanth";
  testing::MakeFolders(tree + "/Pictures/deeper");
  ASSERT_TRUE(WriteFile(tree + "/readonly.xml", "r"));
  ::chmod((tree + "/readonly.xml").c_str(), 0444);
  ASSERT_TRUE(WriteFile(tree + "/.hidden", "h"));
  ASSERT_TRUE(WriteFile(tree + "/Pictures/a.png", "a"));
  ASSERT_TRUE(WriteFile(tree + "/Pictures/deeper/b.png", "b"));
  ::chmod((tree + "/Pictures/deeper").c_str(), 0500);
  ::chmod((tree + "/Pictures").c_str(), 0500);  // a read-only folder with files in it
  ASSERT_EQ(::symlink(outside.path().c_str(), (tree + "/link").c_str()), 0);

  // The path ends in a separator here, and that form is accepted.
  EXPECT_TRUE(CDirectoryManager::DeleteFolderTree(U16(tree + "/")));
  EXPECT_FALSE(testing::Exists(tree));
  EXPECT_EQ(ReadFile(outside / "keep.txt"), "precious");

  // A missing folder, an empty path and a link in the folder's place: false, nothing happens.
  EXPECT_FALSE(CDirectoryManager::DeleteFolderTree(U16(tree)));
  EXPECT_FALSE(CDirectoryManager::DeleteFolderTree(u""));
  // The tree is gone by now, so a link can be placed where it was. Deletion must refuse it rather
  // than empty the folder it points to.
  ASSERT_EQ(::symlink(outside.path().c_str(), tree.c_str()), 0);
  EXPECT_FALSE(CDirectoryManager::DeleteFolderTree(U16(tree)));
  EXPECT_EQ(ReadFile(outside / "keep.txt"), "precious");
}

TEST(CreateFolderPath, CreatesEveryFolderDownToTheLast) {
  TempDir dir;
  const std::unique_ptr<platform::Folder> root = platform::Fs().OpenFolder(dir.u16());
  ASSERT_TRUE(root);
  EXPECT_TRUE(CDirectoryManager::CreateFolderPath(*root, u"a/b/c"));
  EXPECT_TRUE(testing::Exists(dir / "a/b/c"));
  // Asking again for a path that already exists, even with a trailing separator, still succeeds.
  EXPECT_TRUE(CDirectoryManager::CreateFolderPath(*root, u"a/b/c/"));  // exists: ignored
  EXPECT_TRUE(CDirectoryManager::CreateFolderPath(*root, u"single"));
  EXPECT_TRUE(testing::Exists(dir / "single"));
  EXPECT_FALSE(CDirectoryManager::CreateFolderPath(*root, u""));
}

// Leftovers of an earlier run sit in all three workspace places. The engine's constructor must
// clear them before the engine is used.
TEST(Workspace, IsClearedOfStaleFilesWhenAnEngineIsMade) {
  ScopedTempFolder temp;
  const std::string t = temp.private_folder();
  ::mkdir(t.c_str(), 0700);
  testing::MakeFolders(t + "TempDirZanth/Pictures");
  ASSERT_TRUE(WriteFile(t + "TempDirZanth/Pictures/stale.png", "old"));
  ASSERT_TRUE(WriteFile(t + "temp12temp.zip", "old"));
  ASSERT_TRUE(WriteFile(t + "temp12swe.ods", "old"));
  {
    CRepairEngine engine;
    EXPECT_FALSE(testing::Exists(t + "TempDirZanth"));
    EXPECT_FALSE(testing::Exists(t + "temp12temp.zip"));
    EXPECT_FALSE(testing::Exists(t + "temp12swe.ods"));
  }
  // A workspace that does not exist is cleared silently.
  ResetWorkspace();
  // After the engine and the second reset, the only entry left is the lock file.
  EXPECT_EQ(testing::ListFilesRecursively(t), std::vector<std::string>{"workspace.lock"});
}

// The expected paths are plain concatenations, so `private_folder()` must already end in a
// separator.
TEST(Workspace, LivesInAPrivateFolder) {
  ScopedTempFolder temp;
  const RepairWorkspace workspace = RepairWorkspace::Current();
  EXPECT_EQ(GetTempFolder(), U16(temp.private_folder()));
  EXPECT_EQ(workspace.PathOf(RepairWorkspace::kFolderName),
            U16(temp.private_folder() + "TempDirZanth"));
  EXPECT_EQ(workspace.PathOf(RepairWorkspace::kScratchArchiveName),
            U16(temp.private_folder() + "temp12temp.zip"));
  EXPECT_EQ(workspace.PathOf(RepairWorkspace::kPackedResultName),
            U16(temp.private_folder() + "temp12swe.ods"));
}

// ---------------------------------------------------------------------------- result names

TEST(ResultNames, NumberTheFileNamePartInCapitals) {
  TempDir dir;
  const std::string out = dir.path() + "/Out Folder.ods/";
  testing::MakeFolders(out);
  struct Case {
    const char* what;
    std::vector<std::string> present;
    std::string source;
    std::string expected;
  };
  // The counter goes before the last ".ods", or before the last dot when there is no ".ods", or at
  // the end when there is no dot. For example, "a.ods.ods" taken gives "REC_A.ODS(1).ODS", and
  // "x.ods.bak" gives "REC_X(1).ODS.BAK". The lowest free number is used, so a gap at (1) is
  // filled first.
  const Case cases[] = {
      {"nothing there", {}, "/data/Book.ods", "REC_Book.ods"},
      {"first name taken", {"REC_Book.ods"}, "/data/Book.ods", "REC_BOOK(1).ODS"},
      {"two taken", {"REC_Book.ods", "REC_BOOK(1).ODS"}, "/data/Book.ods", "REC_BOOK(2).ODS"},
      {"gap filled", {"REC_Book.ods", "REC_BOOK(2).ODS"}, "/data/Book.ods", "REC_BOOK(1).ODS"},
      {"only a to z in capitals",
       {"REC_\xC3\x89t\xC3\xA9.ods"},
       "/d/\xC3\x89t\xC3\xA9.ods",
       "REC_\xC3\x89T\xC3\xA9(1).ODS"},
      {"several folders", {}, "/A/B/C/Book.ods", "REC_Book.ods"},
      {"no .ods: before the last dot", {"REC_Book.xlsx"}, "/d/Book.xlsx", "REC_BOOK(1).XLSX"},
      {"no dot at all", {"REC_README"}, "/d/README", "REC_README(1)"},
      {".ods twice: the last one", {"REC_a.ods.ods"}, "/d/a.ods.ods", "REC_A.ODS(1).ODS"},
      {"x.ods.bak", {"REC_x.ods.bak"}, "/d/x.ods.bak", "REC_X(1).ODS.BAK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case's files are written and then unlinked, so one case never sees another's names.
    for (const std::string& name : c.present) ASSERT_TRUE(WriteFile(out + name, "x"));
    const platform::Path candidate = ResultCandidate(U16(c.source), U16(out));
    // The folder part, with its ".ods" and its letter case, is kept as given.
    EXPECT_EQ(MakeResultName(candidate), U16(out + c.expected));
    for (const std::string& name : c.present) ::unlink((out + name).c_str());
  }
  // A folder of the candidate's name makes it taken as a file would.
  ::mkdir((out + "REC_Book.ods").c_str(), 0700);
  EXPECT_EQ(MakeResultName(U16(out + "REC_Book.ods")), U16(out + "REC_BOOK(1).ODS"));
}

// "REC_" and a name the file system just takes (255 bytes here) would be too long: the part
// before the extension is cut short, whole characters at a time; "REC_", the extension and the
// counter stay.
TEST(ResultNames, TooLongForTheFileSystemAreShortenedToFit) {
  TempDir dir;
  const std::string out = dir.path() + "/";
  const auto e_acutes = [](int count) {  // two bytes each
    std::string text;
    for (int i = 0; i < count; ++i) text += "\xC3\xA9";
    return text;
  };
  struct Case {
    const char* what;
    std::string file_name;
    std::string first;
    std::string numbered;
  };
  // Worked numbers for 255 bytes: 4 ("REC_") + 247 + 4 (".ods") fits exactly. Adding "(1)" leaves
  // 244 letters. For the "é" case, 1 + 123×2 = 247 bytes. With "(1)" only 244 bytes are free, and
  // 1 + 122×2 = 245 would not fit, so 121 "é" stay. They also stay lowercase, since only a to z
  // are capitalized.
  const Case cases[] = {
      {"just fits", std::string(247, 'a') + ".ods", "REC_" + std::string(247, 'a') + ".ods",
       "REC_" + std::string(244, 'A') + "(1).ODS"},
      {"four bytes too long", std::string(251, 'a') + ".ods",
       "REC_" + std::string(247, 'a') + ".ods", "REC_" + std::string(244, 'A') + "(1).ODS"},
      {"a character is not split", "a" + e_acutes(125) + ".ods", "REC_a" + e_acutes(123) + ".ods",
       "REC_A" + e_acutes(121) + "(1).ODS"},
      {"no extension", std::string(300, 'n'), "REC_" + std::string(251, 'n'),
       "REC_" + std::string(248, 'N') + "(1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const platform::Path candidate = ResultCandidate(U16("/data/" + c.file_name), U16(out));
    // The first candidate is already cut short, before any number is added.
    EXPECT_EQ(candidate, U16(out + c.first));
    // The first name is written so that it is taken, which forces the numbered name.
    ASSERT_TRUE(WriteFile(out + c.first, "x"));
    EXPECT_EQ(MakeResultName(candidate), U16(out + c.numbered));
    ASSERT_TRUE(WriteFile(out + c.numbered, "x"));
    ::unlink((out + c.first).c_str());
    ::unlink((out + c.numbered).c_str());
  }
}

}  // namespace
}  // namespace vellomir
