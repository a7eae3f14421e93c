/*
 * Tests the Linux platform layer: converting native names between bytes and UTF-16, opening
 * documents exclusively or shared against locks held by other processes, creating files,
 * publishing pending files, copying byte ranges under injected faults, and the private temporary
 * folder and held folders. Each test builds its own files in a TempDir that is removed when it
 * goes out of scope. Lock conflicts come from LockHolder, which holds a flock or fcntl lock of the
 * chosen kind. Read faults and a full disk come from ScopedFaults, which is in effect only for its
 * scope, so each copy case starts without faults.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/faulty_file_system.h"
#include "support/test_support.h"

namespace vellomir {
namespace {

using platform::CreateMode;
using platform::Fs;
using testing::LockHolder;
using testing::ReadFile;
using testing::TempDir;
using testing::U16;
using testing::WriteFile;

// ------------------------------------------------------------------------------------- text

struct TextCase {
  // Label that SCOPED_TRACE prints; bytes is the native form and text the UTF-16 form, and the
  // test checks that each converts into the other.
  const char* what;
  std::string bytes;
  std::u16string text;
};

TEST(NativeText, ConvertsBothWaysAndKeepsInvalidBytes) {
  // A byte that is not part of valid UTF-8 becomes the lone code unit 0xDC00 plus that byte: in
  // "caf\x82" the byte 0x82 becomes U+DC82, and ToNative turns it back into 0x82. Overlong forms,
  // cut sequences and encoded surrogates are kept byte by byte in the same way.
  const TextCase cases[] = {
      {"ascii", "content.xml", u"content.xml"},
      {"two-byte", "\xC3\x89t\xC3\xA9.ods", u"\u00C9t\u00E9.ods"},
      {"four-byte", "\xF0\x9F\x93\x84", u"\U0001F4C4"},
      {"code page 437 byte", "caf\x82", u"caf\xDC82"},
      {"overlong slash", "\xC0\xAF", u"\xDCC0\xDCAF"},
      {"cut sequence", "a\xE2\x82", u"a\xDCE2\xDC82"},
      {"encoded surrogate", "\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Both directions are checked, so a name read from disk converts back to exactly the same
    // bytes.
    EXPECT_EQ(platform::FromNative(c.bytes), c.text);
    EXPECT_EQ(platform::ToNative(c.text), c.bytes);
  }
}

TEST(NativeText, DisplayFormReplacesWhatIsNotText) {
  // The display form does not keep escaped bytes: U+DC82 becomes U+FFFD, which is EF BF BD in
  // UTF-8.
  EXPECT_EQ(platform::ToUtf8ForDisplay(u"caf\xDC82"), "caf\xEF\xBF\xBD");
  EXPECT_EQ(platform::ToNative(u"\xD800x"), "\xEF\xBF\xBDx");  // a lone high surrogate
}

// ----------------------------------------------------------------------- opening documents

TEST(OpenExclusiveRead, ReadsARegularFileAndHoldsItAgainstOthers) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "book.ods", "0123456789"));
  auto file = Fs().OpenExclusiveRead(U16(dir / "book.ods"));
  ASSERT_TRUE(file);
  // The size is that of the ten bytes written above.
  EXPECT_EQ(file->Size(), 10);
  EXPECT_TRUE(file->IsDiskFile());
  char buffer[4] = {};
  // Reading four bytes from offset 6 of a ten-byte file returns exactly the last four.
  EXPECT_EQ(platform::ReadAt(*file, 6, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  // Reading at the end returns 0 bytes rather than failing.
  EXPECT_EQ(platform::ReadAt(*file, 10, buffer, 4), 0);
  // From offset 8 only two bytes remain, so asking for exactly four fails.
  EXPECT_FALSE(platform::ReadExactAt(*file, 8, buffer, 4));

  // While it is open, neither this process nor another one gets it.
  EXPECT_FALSE(Fs().OpenExclusiveRead(U16(dir / "book.ods")));
  // A shared open is refused as well while the exclusive handle is open.
  EXPECT_FALSE(Fs().OpenSharedRead(U16(dir / "book.ods")));
  // The other process cannot take an fcntl write lock on the file, so the exclusive hold is seen
  // outside this process.
  LockHolder other(dir / "book.ods", LockHolder::Kind::kFcntlWrite);
  EXPECT_FALSE(other.locked());
  // Closing the handle releases the hold, so the next exclusive open succeeds.
  file.reset();
  EXPECT_TRUE(Fs().OpenExclusiveRead(U16(dir / "book.ods")));
}

TEST(OpenExclusiveRead, FailsForWhatIsNotAnOpenableRegularFile) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "unreadable.ods", "x"));
  ::chmod((dir / "unreadable.ods").c_str(), 0);  // refused also when root runs the test
  ASSERT_EQ(::mkfifo((dir / "pipe.ods").c_str(), 0600), 0);
  ::mkdir((dir / "folder.ods").c_str(), 0700);
  // A missing file, a folder, a FIFO, a device, a file with no permissions and the empty path must
  // each be refused.
  const std::string cases[] = {dir / "missing.ods", dir / "folder.ods",     dir / "pipe.ods",
                               "/dev/zero",         dir / "unreadable.ods", ""};
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(Fs().OpenExclusiveRead(U16(path)));
  }
}

TEST(OpenExclusiveRead, FailsWhileAnotherProcessHoldsAnyKindOfLock) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "book.ods", "data"));
  // All four kinds of lock are tried, covering both flock and fcntl, shared and exclusive.
  const LockHolder::Kind kinds[] = {LockHolder::Kind::kFlockExclusive,
                                    LockHolder::Kind::kFlockShared, LockHolder::Kind::kFcntlWrite,
                                    LockHolder::Kind::kFcntlRead};
  // The holder is destroyed at the end of each pass, so each kind is tried alone.
  for (LockHolder::Kind kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    LockHolder holder(dir / "book.ods", kind);
    ASSERT_TRUE(holder.locked());
    EXPECT_FALSE(Fs().OpenExclusiveRead(U16(dir / "book.ods")));
  }
  // Once every holder is gone the file opens again, so a refusal above came from the lock and not
  // from the file.
  EXPECT_TRUE(Fs().OpenExclusiveRead(U16(dir / "book.ods")));
}

TEST(OpenSharedRead, AllowsOtherReadersButNotAnExclusiveHolder) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "a.png", "data"));
  {
    // A shared flock held elsewhere does not keep a shared reader out.
    LockHolder reader(dir / "a.png", LockHolder::Kind::kFlockShared);
    auto file = Fs().OpenSharedRead(U16(dir / "a.png"));
    EXPECT_TRUE(file);
  }
  // An exclusive flock held elsewhere does.
  LockHolder writer(dir / "a.png", LockHolder::Kind::kFlockExclusive);
  EXPECT_FALSE(Fs().OpenSharedRead(U16(dir / "a.png")));
}

// ---------------------------------------------------------------------------- creating files

mode_t ModeOf(const std::string& path) {
  // Zeroed first, so a failed lstat yields mode 0.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  // lstat reports a link's own mode, and the mask keeps only the permission and special bits, not
  // the file type.
  return st.st_mode & 07777;
}

TEST(CreateFile, ReplacesWritableFilesButNeverReadOnlyOnes) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "writable", "old contents"));
  // kReplace truncates an existing writable file, leaving only the three new bytes.
  auto file = Fs().CreateFile(U16(dir / "writable"), CreateMode::kReplace, 0);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->Write("new", 3));
  file.reset();
  EXPECT_EQ(ReadFile(dir / "writable"), "new");

  ASSERT_TRUE(WriteFile(dir / "readonly", "first version"));
  ::chmod((dir / "readonly").c_str(), 0444);
  // A file whose write bits are off is never replaced, and its contents stay as they were.
  EXPECT_FALSE(Fs().CreateFile(U16(dir / "readonly"), CreateMode::kReplace, 0));
  EXPECT_EQ(ReadFile(dir / "readonly"), "first version");

  // kNewOnly fails on any existing file.
  EXPECT_FALSE(Fs().CreateFile(U16(dir / "writable"), CreateMode::kNewOnly, 0));
}

TEST(CreateFile, MakesReadOnlyFilesThatCanStillBeWrittenThroughTheirHandle) {
  TempDir dir;
  // The read-only attribute is applied to the file as created, yet the open handle may still write
  // to it.
  auto file = Fs().CreateFile(U16(dir / "member.xml"), CreateMode::kReplace,
                              platform::kAttrReadOnly | platform::kAttrNormal);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->Write("<a/>", 4));
  file.reset();
  // After closing, every write bit is off.
  EXPECT_EQ(ModeOf(dir / "member.xml") & 0222, 0u);
  EXPECT_EQ(ReadFile(dir / "member.xml"), "<a/>");
  // The file now counts as read-only, so it cannot be replaced.
  EXPECT_FALSE(Fs().CreateFile(U16(dir / "member.xml"), CreateMode::kReplace, 0));
}

TEST(CreateFile, NeverFollowsALink) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "target", "keep"));
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  // Creating through a symbolic link fails instead of writing to the link's target.
  EXPECT_FALSE(Fs().CreateFile(U16(dir / "link"), CreateMode::kReplace, 0));
  EXPECT_EQ(ReadFile(dir / "target"), "keep");
}

TEST(CreateFile, FailsWhileAnotherProcessUsesTheFile) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "busy", "in use"));
  LockHolder holder(dir / "busy", LockHolder::Kind::kFlockShared);
  ASSERT_TRUE(holder.locked());
  // Even a shared flock held by another process stops a replace, and the contents stay.
  EXPECT_FALSE(Fs().CreateFile(U16(dir / "busy"), CreateMode::kReplace, 0));
  EXPECT_EQ(ReadFile(dir / "busy"), "in use");
}

TEST(FileTimesAndInfo, SetTimesAreReadBackAndAttributesFollowTheMode) {
  TempDir dir;
  // The leading dot is what gives this file the hidden attribute.
  auto file = Fs().CreateFile(U16(dir / ".hidden"), CreateMode::kReplace, 0);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("12345", 5));
  platform::FileTimes times;
  times.last_write = 133000000000000000ull;   // 2022-06-20
  times.last_access = 132000000000000000ull;  // 2019-04-15
  times.creation = 131000000000000000ull;     // cannot be set on Linux
  ASSERT_TRUE(file->SetTimes(times));
  const auto info = file->Info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 5u);
  // Only the last write and last access times are compared; the creation time cannot be set here.
  EXPECT_EQ(info->times.last_write, times.last_write);
  EXPECT_EQ(info->times.last_access, times.last_access);
  // Hidden follows from the name, and read-only is clear because the file's mode still has write
  // bits.
  EXPECT_EQ(info->attributes & (platform::kAttrHidden | platform::kAttrReadOnly),
            platform::kAttrHidden);
  file.reset();
  ::chmod((dir / ".hidden").c_str(), 0444);
  // After chmod 0444 a new handle reports the read-only attribute.
  auto reopened = Fs().OpenSharedRead(U16(dir / ".hidden"));
  ASSERT_TRUE(reopened);
  EXPECT_NE(reopened->Info()->attributes & platform::kAttrReadOnly, 0u);
}

// ---------------------------------------------------------------------------- pending files

TEST(PendingFile, AppearsWholeUnderItsNameOrNotAtAll) {
  TempDir dir;
  {
    // The pending file is made in the given folder with no name yet.
    auto pending = Fs().CreatePendingFile(U16(dir.path()));
    ASSERT_TRUE(pending);
    ASSERT_TRUE(pending->Write("result", 6));
    // Written but not published, it does not appear in the folder at all.
    EXPECT_TRUE(testing::ListFilesRecursively(dir.path()).empty());
    ASSERT_TRUE(pending->Publish(U16(dir / "REC_Book.ods")));
  }
  EXPECT_EQ(ReadFile(dir / "REC_Book.ods"), "result");
  // After publishing, the published name is the only file, so no temporary file is left behind.
  EXPECT_EQ(testing::ListFilesRecursively(dir.path()), std::vector<std::string>{"REC_Book.ods"});

  {
    auto pending = Fs().CreatePendingFile(U16(dir.path()));
    ASSERT_TRUE(pending);
    ASSERT_TRUE(pending->Write("second", 6));
    // Publishing over an existing name fails and leaves both files as they were.
    EXPECT_FALSE(pending->Publish(U16(dir / "REC_Book.ods")));  // never replaces
    // The same pending file can still be published under a free name after a refused attempt.
    EXPECT_TRUE(pending->Publish(U16(dir / "REC_BOOK(1).ODS")));
  }
  EXPECT_EQ(ReadFile(dir / "REC_Book.ods"), "result");
  EXPECT_EQ(ReadFile(dir / "REC_BOOK(1).ODS"), "second");

  {
    // Dropped without being published.
    auto abandoned = Fs().CreatePendingFile(U16(dir.path()));
    ASSERT_TRUE(abandoned);
    ASSERT_TRUE(abandoned->Write("partial", 7));
  }
  // The abandoned file leaves nothing behind: only the two published files remain.
  EXPECT_EQ(testing::ListFilesRecursively(dir.path()).size(), 2u);
  // A pending file cannot be made in a missing folder.
  EXPECT_FALSE(Fs().CreatePendingFile(U16(dir / "missing")));
}

// ------------------------------------------------------------------------------- block copy

// A range copied block by block: what was copied is the source's own bytes at the offset, the
// observer saw exactly them, and the result says why the copy stopped.
TEST(CopyRange, CopiesWhatCanBeReadAndSaysWhyItStopped) {
  using platform::ReadFailure;
  using Reads = testing::FaultyFileSystem::ReadFaultMode;
  constexpr ReadFailure kFails = ReadFailure::kFailsTheCopy;
  constexpr ReadFailure kEnds = ReadFailure::kEndsTheCopy;
  constexpr Reads kWhole = Reads::kWholeReadFails;
  constexpr Reads kShort = Reads::kShortFirst;
  // 200000 pseudo-random bytes, made from seed 9.
  const std::string source = testing::RandomBytes(200000, 9);
  struct Case {
    const char* what;
    int64_t offset;
    uint64_t count;
    ReadFailure on_read_failure;
    std::optional<int64_t> bad_sector;  // a read that reaches into its 512 bytes fails
    Reads reads;                        // how that read fails
    std::optional<uint64_t> capacity;   // the target's disk is full at this size
    // Expected results: the bytes copied and which side failed.
    uint64_t bytes;
    bool read_failed;
    bool write_failed;
  };
  // Worked numbers with the bad sector at 100000 to 100512: failing the copy keeps the first
  // 65536-byte block only, because the block from 65536 to 131071 holds the sector. Ending the
  // copy keeps 24 * 4096 = 98304 bytes, the start of the 4 KiB piece that holds offset 100000. A
  // range from 99990 of 20 bytes reaches the sector in its first piece and copies nothing. A read
  // that returns short first yields exactly 100000 in either mode. A disk full at 100000 bytes
  // keeps the first block and reports a failed write.
  const Case cases[] = {
      {"the whole file", 0, platform::kToTheEnd, kFails, {}, kWhole, {}, 200000, false, false},
      {"a range of several blocks", 1000, 140000, kFails, {}, kWhole, {}, 140000, false, false},
      {"a count past the end", 150000, 100000, kFails, {}, kWhole, {}, 50000, false, false},
      {"nothing", 5, 0, kFails, {}, kWhole, {}, 0, false, false},
      {"a bad sector fails the copy at its block",
       0,
       platform::kToTheEnd,
       kFails,
       100000,
       kWhole,
       {},
       65536,
       true,
       false},
      {"a bad sector ends the copy at its 4 KiB piece",
       0,
       platform::kToTheEnd,
       kEnds,
       100000,
       kWhole,
       {},
       24 * 4096,
       true,
       false},
      {"a bad sector in the first piece of a short range",
       99990,
       20,
       kEnds,
       100000,
       kWhole,
       {},
       0,
       true,
       false},
      {"a bad sector read short first fails the copy at the sector",
       0,
       platform::kToTheEnd,
       kFails,
       100000,
       kShort,
       {},
       100000,
       true,
       false},
      {"a bad sector read short first ends the copy at the sector",
       0,
       platform::kToTheEnd,
       kEnds,
       100000,
       kShort,
       {},
       100000,
       true,
       false},
      {"a full disk", 0, platform::kToTheEnd, kFails, {}, kWhole, 100000, 65536, false, true},
  };
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "source.bin", source));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The faults hold only for this pass; the capacity limits files created while it is in effect.
    testing::ScopedFaults faults(testing::CreatedFileFaults{.capacity = c.capacity});
    if (c.bad_sector) {
      // The fault covers the 512 bytes of the sector in the file named source.bin.
      faults.faults.read_faults = {{"source.bin", *c.bad_sector, *c.bad_sector + 512}};
    }
    faults.faults.read_fault_mode = c.reads;
    std::unique_ptr<platform::File> from = Fs().OpenSharedRead(U16(dir / "source.bin"));
    std::unique_ptr<platform::File> to =
        Fs().CreateFile(U16(dir / "copy.bin"), CreateMode::kReplace, platform::kAttrNormal);
    ASSERT_TRUE(from && to);
    std::string observed;
    const platform::CopyResult result =
        platform::CopyRange(*from, c.offset, c.count, *to, c.on_read_failure,
                            [&observed](std::span<const uint8_t> block) {
                              observed.append(block.begin(), block.end());
                            });
    // Closed before the copy is read back from disk.
    to.reset();
    EXPECT_EQ(result.bytes, c.bytes);
    EXPECT_EQ(result.read_failed, c.read_failed);
    EXPECT_EQ(result.write_failed, c.write_failed);
    // The bytes the source holds at the copy's offset, as many as the case expects.
    const std::string expected = source.substr(static_cast<size_t>(c.offset), c.bytes);
    EXPECT_TRUE(observed == expected);
    // A full disk keeps the part of the failed block that fitted.
    EXPECT_TRUE(ReadFile(dir / "copy.bin").value_or("").substr(0, c.bytes) == expected);
  }
}

// ------------------------------------------------------------------------- folders and temp

TEST(Folders, ListingReportsLinksToFoldersAsFiles) {
  TempDir dir;
  testing::MakeFolders(dir / "tree/sub");
  ASSERT_TRUE(WriteFile(dir / "tree/.hidden", ""));
  ASSERT_EQ(::symlink((dir / "tree/sub").c_str(), (dir / "tree/link").c_str()), 0);
  // The listing includes names that start with a dot.
  auto entries = Fs().ListFolder(U16(dir / "tree"));
  ASSERT_TRUE(entries);
  std::map<std::string, bool> seen;
  // Each name is mapped to whether the listing reports it as a folder.
  for (const auto& entry : *entries) seen[testing::U8(entry.name)] = entry.is_folder;
  EXPECT_EQ(seen,
            (std::map<std::string, bool>{{".hidden", false}, {"link", false}, {"sub", true}}));
  // A link to a folder cannot be listed as a folder, and a missing folder cannot be listed at all.
  EXPECT_FALSE(Fs().ListFolder(U16(dir / "tree/link")));
  EXPECT_FALSE(Fs().ListFolder(U16(dir / "nothing")));
}

// The path of the private temporary folder as it is opened now, "" when none can be had.
std::string TempFolderPath() {
  // The folder handle is released when the function returns; only its path is kept.
  const std::unique_ptr<platform::Folder> folder = Fs().OpenTempFolder();
  return folder ? testing::U8(folder->OpenedPath()) : "";
}

TEST(TempFolder, IsAPrivateFolderOfThisUser) {
  TempDir dir;
  testing::ScopedEnv tmpdir("TMPDIR", dir.path());
  // The private folder is named after the effective user id and made under TMPDIR.
  const std::string expected = dir / ("vellomir-" + std::to_string(::geteuid()));
  EXPECT_EQ(TempFolderPath(), expected);
  // Only its owner may enter it, read it or write to it.
  EXPECT_EQ(ModeOf(expected), 0700u);
}

// A private folder found open to others may hold what others planted: it is closed and emptied
// (links removed, never followed) before anything is written into it.
TEST(TempFolder, OneFoundOpenToOthersIsClosedAndEmptied) {
  TempDir dir;
  TempDir elsewhere;
  ASSERT_TRUE(WriteFile(elsewhere / "keep.txt", "precious"));
  testing::ScopedEnv tmpdir("TMPDIR", dir.path());
  const std::string folder = dir / ("vellomir-" + std::to_string(::geteuid()));
  testing::MakeFolders(folder + "/Planted/deeper");
  ASSERT_TRUE(WriteFile(folder + "/Planted/deeper/file", "x"));
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (folder + "/TempDirZanth").c_str()), 0);
  ASSERT_EQ(::symlink((elsewhere / "keep.txt").c_str(), (folder + "/temp12temp.zip").c_str()), 0);
  ::chmod(folder.c_str(), 0777);

  // Opening the folder found with mode 0777 is what closes it and removes its contents.
  const std::unique_ptr<platform::Folder> temp = Fs().OpenTempFolder();
  ASSERT_TRUE(temp);
  // Closed back to 0700.
  EXPECT_EQ(ModeOf(folder), 0700u);
  // The planted files are gone.
  EXPECT_EQ(testing::ListFilesRecursively(folder), std::vector<std::string>{});
  EXPECT_FALSE(temp->Exists(u"TempDirZanth"));
  // The linked file is untouched, so its link was removed without being followed.
  EXPECT_EQ(ReadFile(elsewhere / "keep.txt"), "precious");

  // One that was only loosened for reading is closed; what its owner put there stays.
  ASSERT_TRUE(WriteFile(folder + "/workspace.lock", ""));
  ::chmod(folder.c_str(), 0700);
  EXPECT_TRUE(Fs().OpenTempFolder());
  // This time the file stays: the folder is not emptied.
  EXPECT_EQ(testing::ListFilesRecursively(folder), std::vector<std::string>{"workspace.lock"});
}

// A system temporary folder in which others could rename or replace the private folder (one that
// others may write to without the sticky bit, or one of another user) is passed over for the next
// candidate, /tmp. A link or another user's folder in the private folder's place means no private
// folder at all.
TEST(TempFolder, RefusesFoldersOthersCouldSwap) {
  // /tmp is the next candidate, used when the folder that TMPDIR names is refused.
  const std::string name = "vellomir-" + std::to_string(::geteuid());
  const std::string fallback = "/tmp/" + name;
  TempDir dir;
  testing::ScopedEnv tmpdir("TMPDIR", dir.path());
  testing::MakeFolders(dir / "elsewhere");
  // A link stands where the private folder would be.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / name).c_str()), 0);
  // No private folder is given.
  EXPECT_EQ(TempFolderPath(), "");
  // Nothing was made through the link.
  EXPECT_EQ(testing::ListFilesRecursively(dir / "elsewhere"), std::vector<std::string>{});
  ::unlink((dir / name).c_str());

  struct Case {
    const char* what;
    mode_t mode;
    bool other_owner;  // needs root
    std::string expected;
  };
  // A folder writable by all is accepted only with the sticky bit set; write access for others or
  // for the group without it sends the folder to /tmp.
  const Case cases[] = {
      {"closed to others", 0700, false, dir / name},
      {"writable by all, sticky", 01777, false, dir / name},
      {"writable by all, not sticky", 0777, false, fallback},
      {"writable by its group, not sticky", 0770, false, fallback},
      {"another user's", 0755, true, fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other_owner && ::geteuid() != 0) continue;  // only root can give a folder away
    // Sets the mode of the folder that TMPDIR names, which holds the private folder.
    ASSERT_EQ(::chmod(dir.path().c_str(), c.mode), 0);
    if (c.other_owner) {
      // Gives the folder to a user id other than the test's.
      ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(TempFolderPath(), c.expected);
    // Restores ownership and mode 0700, so each case starts from the same folder.
    ASSERT_EQ(::chown(dir.path().c_str(), ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  }

  // The private folder is made again and given away, so that another user's folder stands in its
  // place.
  if (::geteuid() == 0) {  // only root can give a folder to another user
    ::rmdir((dir / name).c_str());
    ::mkdir((dir / name).c_str(), 0700);
    // With another user's folder in its place no private folder is given, and /tmp is not tried.
    ASSERT_EQ(::chown((dir / name).c_str(), 65534, 65534), 0);
    EXPECT_EQ(TempFolderPath(), "");
  }
}

// A held folder reaches what lies below it without ever following a link, whatever happens to
// its path afterwards.
TEST(HeldFolder, StaysTheFolderThatWasOpenedAndNeverFollowsALink) {
  TempDir dir;
  TempDir elsewhere;
  testing::MakeFolders(dir / "held/sub");
  ASSERT_TRUE(WriteFile(dir / "held/sub/a.txt", "a"));
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir / "held/link").c_str()), 0);
  // The handle keeps this folder, whatever later becomes of its path.
  std::unique_ptr<platform::Folder> held = Fs().OpenFolder(U16(dir / "held"));
  ASSERT_TRUE(held);
  // Opening a link as a folder fails.
  EXPECT_FALSE(Fs().OpenFolder(U16(dir / "held/link")));

  // Names that climb, are empty or lead through a link are refused.
  for (const char16_t* bad : {u"../escape.txt", u"sub/../../escape.txt", u"/tmp/escape.txt",
                              u"sub//a.txt", u"./sub/a.txt", u"link/escape.txt", u"link"}) {
    // Each bad name must be refused by all four calls below.
    SCOPED_TRACE(testing::U8(bad));
    EXPECT_FALSE(held->CreateFile(bad, CreateMode::kReplace, 0));
    EXPECT_FALSE(held->CreateFolder(bad));
    EXPECT_FALSE(held->OpenFolder(bad));
    EXPECT_FALSE(held->OpenSharedRead(bad));
  }
  // A plain relative path to a file below the folder is accepted.
  EXPECT_TRUE(held->OpenSharedRead(u"sub/a.txt"));
  // Exists reports the link itself, without following it.
  EXPECT_TRUE(held->Exists(u"link"));     // the link itself
  EXPECT_FALSE(held->IsFolder(u"link"));  // is not a folder
  // Deleting removes the link only: the folder it pointed to stays empty.
  EXPECT_TRUE(held->DeleteFile(u"link"));
  EXPECT_EQ(testing::ListFilesRecursively(elsewhere.path()), std::vector<std::string>{});

  // The folder is renamed away and a link put in its place: the held folder is still the one
  // that was opened.
  ASSERT_EQ(::rename((dir / "held").c_str(), (dir / "moved").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir / "held").c_str()), 0);
  // Made in the renamed folder, not in the folder the new link points to.
  EXPECT_TRUE(held->CreateFolder(u"new"));
  auto file = held->CreateFile(u"new/b.txt", CreateMode::kNewOnly, 0);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->Write("b", 1));
  file.reset();
  // Both paths are taken below the held folder, so the file moves within the renamed folder.
  EXPECT_TRUE(held->MoveFile(u"new/b.txt", u"sub/c.txt"));
  // The moved file is read from the folder's new path.
  EXPECT_EQ(ReadFile(dir / "moved/sub/c.txt"), "b");
  EXPECT_EQ(testing::ListFilesRecursively(elsewhere.path()), std::vector<std::string>{});

  // Emptied at once, with calls fit for a signal handler, but for the entry it keeps.
  ASSERT_TRUE(WriteFile(dir / "moved/workspace.lock", ""));
  ::chmod((dir / "moved/sub").c_str(), 0500);
  // The entry with the given name is kept; the files in sub, whose write bit was taken off, must
  // be removed as well.
  held->RemoveContentsNow(u"workspace.lock");
  EXPECT_EQ(testing::ListFilesRecursively(dir / "moved"),
            std::vector<std::string>{"workspace.lock"});
}

TEST(Folders, SetNormalAttributesOpensReadOnlyFilesAndFolders) {
  TempDir dir;
  testing::MakeFolders(dir / "locked");
  ASSERT_TRUE(WriteFile(dir / "locked/file", "x"));
  ::chmod((dir / "locked/file").c_str(), 0444);
  ::chmod((dir / "locked").c_str(), 0500);
  // The folder is opened for its owner before the file inside it is changed.
  EXPECT_TRUE(Fs().SetNormalAttributes(U16(dir / "locked")));
  EXPECT_TRUE(Fs().SetNormalAttributes(U16(dir / "locked/file")));
  EXPECT_EQ(ModeOf(dir / "locked") & 0700, 0700u);
  EXPECT_EQ(ModeOf(dir / "locked/file") & 0200, 0200u);
  // A missing path fails.
  EXPECT_FALSE(Fs().SetNormalAttributes(U16(dir / "none")));
}

}  // namespace
}  // namespace vellomir
