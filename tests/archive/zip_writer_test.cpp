/*
 * Checks the ZIP writer end to end: each test writes source files under a temporary folder, adds
 * them to one archive through ZipWriter, closes it, and then parses the archive bytes with a
 * ZipListing to check offsets, header fields, methods, names, times, attributes, limits and
 * returned statuses. The fixture's Source writes a file under src, and Create opens a writer on
 * the fixture's archive path and expects kOk from it. Entries only reach the directory once Close
 * runs, so every test adds first and closes last. Fault cases install a FaultyFileSystem through
 * ScopedFileSystem for as long as the writer lives. Many tests end by expecting no complaints from
 * the external unzip and Python tools.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "archive/zip_format.h"
#include "support/archive_test.h"
#include "support/faulty_file_system.h"
#include "support/test_support.h"

namespace vellomir {
namespace {

using testing::Crc32;
using testing::EntryNames;
using testing::GetU16;
using testing::GetU32;
using testing::Inflate;
using testing::RandomBytes;
using testing::ReadFile;
using testing::TempDir;
using testing::U16;
using testing::WriteFile;
using testing::ZipListing;

// Method numbers as the ZIP headers store them: 8 for deflate, 0 for stored data.
constexpr uint16_t kDeflated = 8;
constexpr uint16_t kStored = 0;

// Source files beside the archive, and a writer for it.
class ZipWriterTest : public testing::ArchiveTest {
 protected:
  // Size of the archive file as it stands now; comparing it before and after a refused AddFile
  // shows that nothing was written.
  uint64_t ArchiveSize() const { return ArchiveBytes().size(); }

  // Writes a source file and returns its path.
  std::u16string Source(const std::string& name, std::string_view content) {
    // Every source lands in the same src folder, so a name given twice overwrites the earlier
    // file, as the loops that reuse "empty", "second" or "huge" rely on.
    testing::MakeFolders(dir_ / "src");
    const std::string path = dir_ / ("src/" + name);
    EXPECT_TRUE(WriteFile(path, content));
    return U16(path);
  }

  std::unique_ptr<ZipWriter> Create(const ZipWriterLimits& limits = {}) {
    // Preset to a failure so that the check below shows Create really stored kOk.
    ZipStatus status = ZipStatus::kCannotOpen;
    // Tests that need a source or archive ceiling pass a ZipWriterLimits; the others take the
    // defaults.
    std::unique_ptr<ZipWriter> writer = ZipWriter::Create(Archive(), &status, limits);
    EXPECT_TRUE(writer);
    EXPECT_EQ(status, ZipStatus::kOk);
    return writer;
  }
};

// ------------------------------------------------------------------------------------ layout

TEST_F(ZipWriterTest, EmptySourceGivesTheSmallestEntryOfItsMethod) {
  struct Case {
    const char16_t* name;
    ZipMethod asked;
    uint16_t method;
    std::string data;  // an empty deflate stream is one final fixed block with the end code
  };
  // Only the first case asks for deflate outright and so gets the two-byte stream; the other two
  // leave the choice to the writer, which stores both, whatever the suffix.
  const Case cases[] = {
      {u"empty.txt", ZipMethod::kDeflated, kDeflated, std::string("\x03\x00", 2)},
      // Two bytes of deflate are more than nothing: left to the writer, it is stored.
      {u"empty.txt", ZipMethod::kBySuffix, kStored, ""},
      {u"empty.zip", ZipMethod::kBySuffix, kStored, ""},
  };
  std::unique_ptr<ZipWriter> writer = Create();
  for (const Case& c : cases) {
    // Two entries share the name empty.txt; the writer accepts the duplicate, and the listing
    // keeps the order in which they were added.
    EXPECT_EQ(writer->AddFile(c.name, Source("empty", ""), {c.asked, true}), ZipStatus::kOk);
  }
  ASSERT_EQ(writer->Close(), ZipStatus::kOk);

  const ZipListing listing = Listing();
  ASSERT_EQ(listing.entries.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const ZipListing::Entry& entry = listing.entries[i];
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.method, cases[i].method);
    EXPECT_EQ(entry.flags, 0x0000);
    EXPECT_EQ(entry.data, cases[i].data);
    EXPECT_EQ(entry.compressed_size, cases[i].data.size());
    EXPECT_EQ(entry.uncompressed_size, 0u);
    // The CRC-32 of no bytes is zero, whatever the method.
    EXPECT_EQ(entry.crc, 0u);
  }
  EXPECT_EQ(testing::ZipToolComplaints(ArchivePath()), "");
}

TEST_F(ZipWriterTest, TwoEntriesAreLaidOutInOrderWithEveryField) {
  // Both larger than the 16 KiB transfer buffer, so that data goes out in several pieces.
  std::string text;
  // Rows are appended until there are at least 60000 bytes, so the text spans several 16 KiB
  // pieces.
  for (int i = 0; text.size() < 60000; ++i) text += "<row n=\"" + std::to_string(i) + "\"/>\n";
  // Random bytes would not shrink under deflate, but the .zip suffix of the entry name already
  // makes them stored.
  const std::string picture = RandomBytes(40000, 7);
  std::unique_ptr<ZipWriter> writer = Create();
  ASSERT_EQ(writer->AddFile(u"content.xml", Source("content.xml", text)), ZipStatus::kOk);
  // The backslash in the name is written as a forward slash, as the check on second.name shows.
  ASSERT_EQ(writer->AddFile(u"Pictures\\a.zip", Source("a.zip", picture)), ZipStatus::kOk);
  ASSERT_EQ(writer->Close(), ZipStatus::kOk);

  const std::string bytes = ArchiveBytes();
  const ZipListing listing = Listing();
  ASSERT_EQ(listing.entries.size(), 2u);
  const ZipListing::Entry& first = listing.entries[0];
  const ZipListing::Entry& second = listing.entries[1];

  // Local header 1, data 1, local header 2, data 2, central headers, end record.
  EXPECT_EQ(first.local_header_offset, 0u);
  // 30 bytes of fixed local header, 11 of the name content.xml, 17 of the extended timestamp
  // field, and then the deflated data.
  EXPECT_EQ(second.local_header_offset, 30 + 11 + 17 + first.compressed_size);
  // Here the name Pictures/a.zip takes 14 bytes, and the stored data take exactly the 40000 bytes
  // of the picture.
  EXPECT_EQ(listing.central_offset, second.local_header_offset + 30 + 14 + 17 + picture.size());
  // Each central header is 46 fixed bytes, then the name, then the 9-byte timestamp field: 66 + 69
  // = 135 bytes.
  EXPECT_EQ(listing.central_size, (46 + 11 + 9) + (46 + 14 + 9));
  // The 22-byte end record closes the file, with nothing after it.
  EXPECT_EQ(bytes.size(), listing.central_offset + listing.central_size + 22);

  EXPECT_EQ(first.name, "content.xml");
  EXPECT_EQ(first.method, kDeflated);
  EXPECT_EQ(first.flags, 0x0000);  // level 6, zlib's default
  EXPECT_EQ(Inflate(first.data), text);
  // The repetitive rows must shrink to less than a quarter of their size.
  EXPECT_LT(first.compressed_size, text.size() / 4);
  EXPECT_EQ(first.uncompressed_size, text.size());
  EXPECT_EQ(first.crc, Crc32(text));

  EXPECT_EQ(second.name, "Pictures/a.zip");
  EXPECT_EQ(second.method, kStored);
  EXPECT_EQ(second.flags, 0x0000);
  EXPECT_EQ(second.data, picture);
  EXPECT_EQ(second.compressed_size, picture.size());
  EXPECT_EQ(second.crc, Crc32(picture));

  for (const ZipListing::Entry& entry : listing.entries) {
    SCOPED_TRACE(entry.name);
    // These fields must be the same for the deflated and the stored entry.
    EXPECT_EQ(entry.version_made_by, 0x0B17);
    EXPECT_EQ(entry.version_needed, 20);
    EXPECT_EQ(entry.comment_length, 0);
    EXPECT_EQ(entry.disk_start, 0);
    EXPECT_EQ(entry.internal_attributes, 0);
    EXPECT_EQ(entry.external_attributes, 0x81800020u);
    // Extended timestamps: three times in the local form, the modification time alone in the
    // central one, the same in both.
    ASSERT_EQ(entry.local_extra.size(), 17u);
    // 0x5455 is the extended timestamp tag; its 13 data bytes are one flag byte, whose value 7
    // sets the three time bits, and three 4-byte times.
    EXPECT_EQ(GetU16(entry.local_extra, 0), 0x5455);
    EXPECT_EQ(GetU16(entry.local_extra, 2), 13);
    EXPECT_EQ(entry.local_extra[4], 7);
    ASSERT_EQ(entry.central_extra.size(), 9u);
    EXPECT_EQ(GetU16(entry.central_extra, 0), 0x5455);
    // In the central form the data length is 5: the same flag byte and the modification time only.
    EXPECT_EQ(GetU16(entry.central_extra, 2), 5);
    EXPECT_EQ(entry.central_extra[4], 7);
    EXPECT_EQ(GetU32(entry.central_extra, 5), GetU32(entry.local_extra, 5));
  }
  // The local headers were completed in place: no data descriptor flag survives anywhere.
  for (uint32_t offset : {first.local_header_offset, second.local_header_offset}) {
    // Offset 6 of a local header holds the general purpose flags, after the 4-byte signature and
    // the 2-byte version.
    EXPECT_EQ(GetU16(bytes, offset + 6) & 0x0008, 0);
  }
  EXPECT_EQ(testing::ZipToolComplaints(ArchivePath()), "");
}

TEST_F(ZipWriterTest, ArchiveWithoutEntriesIsTheEndRecordAlone) {
  std::unique_ptr<ZipWriter> writer = Create();
  ASSERT_EQ(writer->Close(), ZipStatus::kOk);
  // The end record signature followed by 18 zero bytes: no entries, an empty directory at offset
  // 0, and no comment.
  EXPECT_EQ(ArchiveBytes(), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  // unzip only warns that the archive is empty, so Python alone judges this one.
  const testing::ToolVerdict python = testing::PythonZipTest(ArchivePath());
  // Passes when python3 is not installed; otherwise Python must accept the archive.
  EXPECT_TRUE(python.accepted || !python.available) << python.output;
}

// ------------------------------------------------------------------------------------ methods

// Left to the writer, data are deflated (on every core, in pieces, once they are larger than one
// piece) unless that does not make them smaller: then they are stored.
TEST_F(ZipWriterTest, DeflatesWhatShrinksAndStoresWhatDoesNot) {
  struct Case {
    const char16_t* name;
    std::string data;
    uint16_t method;
  };
  // Forty rows already shrink under deflate, while three bytes do not and are stored. Entry 3 must
  // start 30 + 9 + 17 bytes of header plus the 3145728 stored bytes after entry 2.
  const Case cases[] = {
      {u"short.xml", testing::TextRows(40, 1), kDeflated},
      {u"long.xml", testing::TextRows(60000, 2), kDeflated},  // megabytes: many pieces
      {u"noise.png", RandomBytes(3 << 20, 3), kStored},
      {u"tiny.txt", "abc", kStored},
  };
  std::unique_ptr<ZipWriter> writer = Create();
  for (const Case& c : cases) {
    ASSERT_EQ(writer->AddFile(c.name, Source("data", c.data)), ZipStatus::kOk);
  }
  ASSERT_EQ(writer->Close(), ZipStatus::kOk);
  const ZipListing listing = Listing();
  ASSERT_EQ(listing.entries.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const ZipListing::Entry& entry = listing.entries[i];
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.method, cases[i].method);
    // Stored data are compared as they stand, deflated data after inflating.
    EXPECT_EQ(entry.method == kStored ? entry.data : Inflate(entry.data), cases[i].data);
    EXPECT_EQ(entry.crc, Crc32(cases[i].data));
    if (entry.method == kDeflated) {
      // Deflated entries must come out smaller than a third of their source.
      EXPECT_LT(entry.compressed_size, cases[i].data.size() / 3);
    }
  }
  // The stored entry was deflated first; nothing of that is left between the entries.
  EXPECT_EQ(listing.entries[3].local_header_offset,
            listing.entries[2].local_header_offset + 30 + 9 + 17 + (3u << 20));
  EXPECT_EQ(testing::ZipToolComplaints(ArchivePath()), "");
}

// A file's data that lie compressed elsewhere (a member of the damaged source the salvage read)
// go in as they stand, with the form's method, CRC-32 and compression flags, as long as the file is
// what the form describes; otherwise, and when the form cannot be read, the entry is made from
// the file.
TEST_F(ZipWriterTest, CompressedFormIsCopiedWhileItDescribesTheFile) {
  const std::string text = testing::TextRows(300, 8);
  const std::string deflated = testing::Deflate(text, 9);  // unlike what the writer makes itself
  const std::string noise = RandomBytes(100, 1);
  // Holder layout: 100 noise bytes, the deflated stream at offset 100, the plain text right after
  // it, and 100 more noise bytes; both forms point into this single file.
  const std::string holder = noise + deflated + text + noise;
  ASSERT_TRUE(WriteFile(dir_ / "holder", holder));
  // The forms keep only the raw pointer source.get(), so this handle must stay open while every
  // writer below reads through it.
  std::unique_ptr<platform::File> source = platform::Fs().OpenSharedRead(U16(dir_ / "holder"));
  ASSERT_TRUE(source);
  const std::u16string file = Source("content.xml", text);
  struct stat st {};
  ASSERT_EQ(::stat(testing::U8(file).c_str(), &st), 0);
  // The file's modification time, converted to the FileTime unit; the division of nanoseconds by
  // 100 shows that one unit is 100 ns.
  const platform::FileTime last_write =
      zipformat::UnixSecondsToFileTime(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 100;

  CompressedForm deflated_form;
  deflated_form.source = source.get();
  deflated_form.offset = noise.size();
  deflated_form.compressed_size = deflated.size();
  deflated_form.method = kDeflated;
  // Option flags carried by the form; a copied deflated entry must show them in its own header.
  deflated_form.option_flags = 0x0002;
  deflated_form.crc32 = Crc32(text);
  deflated_form.size = text.size();
  deflated_form.last_write = last_write;
  // The inode number stands as the file's identity, so another file with the same size and times
  // still does not match.
  deflated_form.identity = st.st_ino;
  // The stored form is the same description pointed at the plain text that follows the deflated
  // stream.
  CompressedForm stored_form = deflated_form;
  stored_form.offset = noise.size() + deflated.size();
  stored_form.compressed_size = text.size();
  stored_form.method = kStored;

  struct Case {
    const char* what;
    CompressedForm form;
    std::optional<std::string> copied;  // the entry's data when the form is taken
  };
  // A default from has a null source, so each change is applied to a copy of deflated_form.
  const auto changed = [&](auto change, const CompressedForm& from = {}) {
    CompressedForm form = from.source != nullptr ? from : deflated_form;
    change(form);
    return form;
  };
  // Adding 10'000'000 moves last_write by one second. Moving the offset to 40 bytes before the end
  // of holder makes the form's compressed_size run past the end of its source.
  const Case cases[] = {
      {"a deflated form", deflated_form, deflated},
      {"a stored form", stored_form, text},
      {"the file has another size", changed([](CompressedForm& f) { ++f.size; }), std::nullopt},
      {"the file was written since", changed([](CompressedForm& f) { f.last_write += 10'000'000; }),
       std::nullopt},
      {"another file in its place, of its size and times",
       changed([](CompressedForm& f) { ++f.identity; }), std::nullopt},
      {"a method the writer does not know", changed([](CompressedForm& f) { f.method = 12; }),
       std::nullopt},
      {"the form runs past the end of its source",
       changed([&](CompressedForm& f) { f.offset = holder.size() - 40; }), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case makes a new writer on the same archive path, and Listing reads what that writer
    // closed.
    std::unique_ptr<ZipWriter> writer = Create();
    // The designated initializer sets only copy_from; the other options keep their defaults.
    ASSERT_EQ(writer->AddFile(u"content.xml", file, {.copy_from = &c.form}), ZipStatus::kOk);
    // A second entry from the same file shows where the first entry's data end.
    ASSERT_EQ(writer->AddFile(u"after.xml", file), ZipStatus::kOk);
    ASSERT_EQ(writer->Close(), ZipStatus::kOk);
    const ZipListing listing = Listing();
    ASSERT_EQ(listing.entries.size(), 2u);
    const ZipListing::Entry& entry = listing.entries[0];
    // The CRC-32 and the size are those of the file in every case, whether or not the form was
    // taken.
    EXPECT_EQ(entry.crc, Crc32(text));
    EXPECT_EQ(entry.uncompressed_size, text.size());
    if (c.copied) {
      EXPECT_EQ(entry.data, *c.copied);
      EXPECT_EQ(entry.method, c.form.method);
      // The stored form also carries 0x0002, yet its entry must show no flags; only a deflated
      // copy keeps them.
      EXPECT_EQ(entry.flags, c.form.method == kDeflated ? 0x0002 : 0x0000);
    } else {
      // When the form is refused, the entry is built from the file, and its .xml name makes it
      // deflated.
      EXPECT_EQ(entry.method, kDeflated);
      EXPECT_EQ(entry.flags, 0x0000);
      EXPECT_EQ(Inflate(entry.data), text);
    }
    // The next entry follows the first one's data directly, also after a copy given up halfway.
    EXPECT_EQ(listing.entries[1].local_header_offset, 30 + 11 + 17 + entry.compressed_size);
    EXPECT_EQ(testing::ZipToolComplaints(ArchivePath()), "");
  }
}

// ------------------------------------------------------------------------------------- names

TEST(HasStoredSuffix, MatchesCompressedFormatsFromTheLastDot) {
  struct Case {
    const char* name;
    bool stored;
  };
  // Suffixes match without regard to case and only after the last dot of the last path component:
  // "a/b.zip/c" and "x.gz.txt" do not match, while ".zip" alone does.
  const Case cases[] = {
      {"x.z", true},
      {"x.Z", true},
      {"file.tar.gz", true},
      {"a.zip", true},
      {"A.ZiP", true},
      {"b.zoo", true},
      {"c.arc", true},
      {"d.lzh", true},
      {"e.arj", true},
      {"f.tgz", true},
      {".zip", true},
      {"a.b/c", false},
      {"mimetype", false},
      {"a/b.zip/c", false},
      {"x.zipx", false},
      {"x.gz.txt", false},
      {"x.", false},
      {"", false},
      {"Pictures/a.png", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasStoredSuffix(c.name), c.stored) << c.name;
}

TEST_F(ZipWriterTest, NamesAreWrittenWithForwardSlashesAndTheirEncodingMarked) {
  struct Case {
    std::u16string name;
    ZipStatus status;
    std::string written;  // when accepted
    uint16_t flags;
    uint16_t method;
  };
  // 259 UTF-16 units are the longest name accepted; one more is refused.
  const std::u16string longest(259, u'n');
  // Backslashes become slashes, a leading slash is kept, and the method follows the suffix
  // whatever its case.
  const Case cases[] = {
      {u"Pictures\\a.png", ZipStatus::kOk, "Pictures/a.png", 0x0000, kDeflated},
      {u"/Top\\Sub/x.TXT", ZipStatus::kOk, "/Top/Sub/x.TXT", 0x0000, kDeflated},
      {u"x.z", ZipStatus::kOk, "x.z", 0x0000, kStored},
      {u"x.Z", ZipStatus::kOk, "x.Z", 0x0000, kStored},
      {u"file.tar.gz", ZipStatus::kOk, "file.tar.gz", 0x0000, kStored},
      {u"a.b/c", ZipStatus::kOk, "a.b/c", 0x0000, kDeflated},
      {u"mimetype", ZipStatus::kOk, "mimetype", 0x0000, kDeflated},
      // UTF-8 is marked as such; bytes of no known encoding are carried over unmarked.
      {u"\u00C9t\u00E9.xml", ZipStatus::kOk, "\xC3\x89t\xC3\xA9.xml", 0x0800, kDeflated},
      {u"caf\xDC82.txt", ZipStatus::kOk, "caf\x82.txt", 0x0000, kDeflated},
      {longest, ZipStatus::kOk, std::string(259, 'n'), 0x0000, kDeflated},
      {longest + u"n", ZipStatus::kBadArgument, "", 0, 0},
      {u"", ZipStatus::kBadArgument, "", 0, 0},
      {std::u16string(u"a\0b", 3), ZipStatus::kBadArgument, "", 0, 0},
  };
  // One source serves every case, so the name alone decides each outcome.
  const std::u16string source = Source("data", testing::TextRows(20, 1));
  std::unique_ptr<ZipWriter> writer = Create();
  std::vector<const Case*> accepted;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::U8(c.name));
    const uint64_t size_before = ArchiveSize();
    EXPECT_EQ(writer->AddFile(c.name, source), c.status);
    if (c.status == ZipStatus::kOk) {
      accepted.push_back(&c);
    } else {
      // A refused name must leave the archive exactly as long as before.
      EXPECT_EQ(ArchiveSize(), size_before);
    }
  }
  ASSERT_EQ(writer->Close(), ZipStatus::kOk);

  const ZipListing listing = Listing();
  // Only accepted names appear, in the order they were added.
  ASSERT_EQ(listing.entries.size(), accepted.size());
  for (size_t i = 0; i < accepted.size(); ++i) {
    SCOPED_TRACE(accepted[i]->written);
    EXPECT_EQ(listing.entries[i].name, accepted[i]->written);
    EXPECT_EQ(listing.entries[i].flags, accepted[i]->flags);
    EXPECT_EQ(listing.entries[i].method, accepted[i]->method);
  }
  EXPECT_EQ(testing::ZipToolComplaints(ArchivePath()), "");
}

// --------------------------------------------------------------------------------- lifecycle

TEST_F(ZipWriterTest, ClosedWriterRefusesEntriesAndASecondCloseWritesNothing) {
  std::unique_ptr<ZipWriter> writer = Create();
  const std::u16string source = Source("a.txt", "alpha");
  ASSERT_EQ(writer->AddFile(u"a.txt", source), ZipStatus::kOk);
  ASSERT_EQ(writer->Close(), ZipStatus::kOk);
  const std::string closed = ArchiveBytes();

  // After Close, AddFile refuses with kAlreadyClosed.
  EXPECT_EQ(writer->AddFile(u"b.txt", source), ZipStatus::kAlreadyClosed);
  // A second Close succeeds and leaves the bytes identical to those of the first.
  EXPECT_EQ(writer->Close(), ZipStatus::kOk);
  EXPECT_EQ(ArchiveBytes(), closed);
  EXPECT_EQ(EntryNames(Listing()), std::vector<std::string>{"a.txt"});
}

TEST_F(ZipWriterTest, SourceThatCannotBeOpenedLeavesTheArchiveAsItWas) {
  const std::u16string good = Source("good.txt", "good");
  const std::u16string locked = Source("locked.txt", "locked");
  // The exclusive flock is held for the whole scope of holder, so the source stays locked while
  // the writer tries to open it.
  testing::LockHolder holder(testing::U8(locked), testing::LockHolder::Kind::kFlockExclusive);
  ASSERT_TRUE(holder.locked());
  testing::MakeFolders(dir_ / "src/folder");
  // Four sources that cannot be opened: a missing file, a folder, the locked file, and an empty
  // path.
  const std::u16string unopenable[] = {dir_.u16() + u"/src/missing", dir_.u16() + u"/src/folder",
                                       locked, u""};

  std::unique_ptr<ZipWriter> writer = Create();
  ASSERT_EQ(writer->AddFile(u"first", good), ZipStatus::kOk);
  for (const std::u16string& source : unopenable) {
    SCOPED_TRACE(testing::U8(source));
    const uint64_t size_before = ArchiveSize();
    EXPECT_EQ(writer->AddFile(u"refused", source), ZipStatus::kCannotOpen);
    EXPECT_EQ(ArchiveSize(), size_before);
  }
  // A failed entry does not end the writer.
  ASSERT_EQ(writer->AddFile(u"last", good), ZipStatus::kOk);
  ASSERT_EQ(writer->Close(), ZipStatus::kOk);
  EXPECT_EQ(EntryNames(Listing()), (std::vector<std::string>{"first", "last"}));
}

TEST(ZipWriterCreate, FailsWhereNoFileCanBeCreated) {
  TempDir dir;
  testing::MakeFolders(dir / "folder");
  // A path whose parent folder is missing, an existing folder, and an empty path.
  for (const std::string& path : {dir / "missing/out.zip", dir / "folder", std::string()}) {
    // Preset to kOk so that the check below shows Create really stored the failure.
    ZipStatus status = ZipStatus::kOk;
    EXPECT_FALSE(ZipWriter::Create(U16(path), &status)) << path;
    EXPECT_EQ(status, ZipStatus::kCannotOpen) << path;
  }
}

// ------------------------------------------------------------------------ times, attributes

// Sets TZ for the lifetime of the object; the C library reads it again at once, and again when
// it is restored.
class ScopedTimeZone {
 public:
  // env_ is built in place to set TZ, and tzset makes the C library read the new value at once.
  explicit ScopedTimeZone(const std::string& zone) : env_(std::in_place, "TZ", zone) { ::tzset(); }
  ~ScopedTimeZone() {
    // Resetting env_ first restores TZ, so the following tzset reads the restored value, not the
    // test's.
    env_.reset();
    ::tzset();
  }

 private:
  // Held in an optional so that the destructor can end it before calling tzset.
  std::optional<testing::ScopedEnv> env_;
};

struct DosFields {
  int year, month, day, hour, minute, second;
};

uint16_t DosDate(const DosFields& f) {
  // Years since 1980 in bits 9 to 15, month in bits 5 to 8, day in bits 0 to 4: 2024-05-17 gives
  // (44 << 9) | (5 << 5) | 17 = 22705.
  return ((f.year - 1980) << 9) | (f.month << 5) | f.day;
}
uint16_t DosTime(const DosFields& f) {
  // Seconds are stored halved, so 14:00:11 gives (14 << 11) | 5 = 28677, the same as 14:00:10.
  return (f.hour << 11) | (f.minute << 5) | (f.second / 2);
}

TEST_F(ZipWriterTest, TimesAreTheLocalTimesOfTheFileWithinEachFieldsRange) {
  struct Case {
    const char* what;
    zipformat::CivilTime local_mtime;
    DosFields dos;                        // as the DOS fields must show it
    zipformat::CivilTime local_in_field;  // what the timestamp field must hold, in local time
  };
  // The DOS fields clamp to 1980-01-01 00:00:00 and 2107-12-31 23:59:58. The timestamp field keeps
  // the time of day but moves the date into 1970 to 2037, so 2110-01-01 08:00:00 is written as
  // 2037-12-31 08:00:00.
  const Case cases[] = {
      {"afternoon", {2024, 5, 17, 14, 0, 10}, {2024, 5, 17, 14, 0, 10}, {2024, 5, 17, 14, 0, 10}},
      {"odd second", {2024, 5, 17, 14, 0, 11}, {2024, 5, 17, 14, 0, 10}, {2024, 5, 17, 14, 0, 11}},
      {"before 1980", {1975, 6, 1, 12, 0, 0}, {1980, 1, 1, 0, 0, 0}, {1975, 6, 1, 12, 0, 0}},
      {"before 1970", {1965, 3, 4, 10, 20, 30}, {1980, 1, 1, 0, 0, 0}, {1970, 1, 1, 10, 20, 30}},
      {"after 2037", {2050, 7, 8, 3, 4, 6}, {2050, 7, 8, 3, 4, 6}, {2037, 12, 31, 3, 4, 6}},
      {"after 2107", {2110, 1, 1, 8, 0, 0}, {2107, 12, 31, 23, 59, 58}, {2037, 12, 31, 8, 0, 0}},
  };
  // UTC, and a zone east of it by a time that is not a whole hour, so that the direction and the
  // size of the shift both show.
  for (const char* zone : {"UTC0", "<+0930>-9:30"}) {
    // Each zone has its own writer and archive, made while that zone is in force.
    ScopedTimeZone time_zone(zone);
    // The offset of local time east of UTC: zero under UTC0, and 9.5 hours under the second zone,
    // since utc is local minus offset.
    const int64_t offset = platform::Fs().LocalTimeOffsetSeconds();
    std::unique_ptr<ZipWriter> writer = Create();
    for (const Case& c : cases) {
      const std::u16string source = Source(c.what, "x");
      const int64_t utc = zipformat::CivilToUnixSeconds(c.local_mtime) - offset;
      // Access and modification times are both set to the same instant, so the access field can be
      // checked against the same value.
      const struct timespec times[2] = {{static_cast<time_t>(utc), 0},
                                        {static_cast<time_t>(utc), 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, testing::U8(source).c_str(), times, 0), 0) << c.what;
      ASSERT_EQ(writer->AddFile(U16(c.what), source), ZipStatus::kOk);
    }
    ASSERT_EQ(writer->Close(), ZipStatus::kOk);

    const ZipListing listing = Listing();
    ASSERT_EQ(listing.entries.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const ZipListing::Entry& entry = listing.entries[i];
      SCOPED_TRACE(std::string(zone) + " " + c.what);
      EXPECT_EQ(entry.dos_date, DosDate(c.dos));
      EXPECT_EQ(entry.dos_time, DosTime(c.dos));
      // Under +9:30, 1970-01-01 10:20:30 local is 37230 - 34200 = 3030 seconds after the epoch.
      const auto field_time =
          static_cast<uint32_t>(zipformat::CivilToUnixSeconds(c.local_in_field) - offset);
      EXPECT_EQ(GetU32(entry.local_extra, 5), field_time);  // modification
      EXPECT_EQ(GetU32(entry.local_extra, 9), field_time);  // access
      EXPECT_EQ(GetU32(entry.central_extra, 5), field_time);
    }
  }
}

TEST_F(ZipWriterTest, ExternalAttributesShowReadOnlyAndHidden) {
  struct Case {
    const char* name;
    mode_t mode;
    uint32_t attributes;
  };
  // The read-only cases differ from the writable ones in bit 0 and in 0x00800000; the names that
  // start with a dot also set bit 1.
  const Case cases[] = {
      {"plain.txt", 0644, 0x81800020},
      {"read-only.txt", 0444, 0x81000021},
      {".hidden", 0644, 0x81800022},
      {".hidden-read-only", 0444, 0x81000023},
  };
  std::unique_ptr<ZipWriter> writer = Create();
  for (const Case& c : cases) {
    const std::u16string source = Source(c.name, "x");
    // chmod sets the mode on the source; only the attributes computed from it differ between the
    // entries.
    ASSERT_EQ(::chmod(testing::U8(source).c_str(), c.mode), 0);
    ASSERT_EQ(writer->AddFile(U16(c.name), source), ZipStatus::kOk);
  }
  ASSERT_EQ(writer->Close(), ZipStatus::kOk);
  const ZipListing listing = Listing();
  ASSERT_EQ(listing.entries.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(listing.entries[i].external_attributes, cases[i].attributes) << cases[i].name;
  }
}

// ---------------------------------------------------------------------------------- limits

TEST_F(ZipWriterTest, EntriesStopAt65535) {
  // An empty .zip source makes each entry stored and without data, which keeps 65535 entries
  // small.
  const std::u16string source = Source("empty.zip", "");
  std::unique_ptr<ZipWriter> writer = Create();
  for (int i = 0; i < 65535; ++i) {
    ASSERT_EQ(writer->AddFile(u"e" + U16(std::to_string(i)), source), ZipStatus::kOk) << i;
  }
  const uint64_t size_before = ArchiveSize();
  // The 65536th entry is refused before any byte is written.
  EXPECT_EQ(writer->AddFile(u"one too many", source), ZipStatus::kBadArgument);
  EXPECT_EQ(ArchiveSize(), size_before);
  ASSERT_EQ(writer->Close(), ZipStatus::kOk);
  const std::string bytes = ArchiveBytes();
  // The total entry count sits 10 bytes into the 22-byte end record, which is 12 bytes before the
  // end of the file.
  EXPECT_EQ(GetU16(bytes, bytes.size() - 12), 65535);
  EXPECT_EQ(Listing().entries.size(), 65535u);
}

TEST_F(ZipWriterTest, SourcesOfFourGiBAreRefusedBeforeAnythingIsWritten) {
  // Sparse files: nothing of them is ever read.
  for (const uint64_t size : {uint64_t{0xFFFFFFFF}, uint64_t{0x100000000}}) {
    const std::u16string source = Source("huge", "");
    // truncate extends the empty file to the size without writing any data.
    ASSERT_EQ(::truncate(testing::U8(source).c_str(), static_cast<off_t>(size)), 0);
    // One name the writer would deflate and one it would store; both are refused for size alone.
    for (const char16_t* name : {u"huge.bin", u"huge.zip"}) {
      std::unique_ptr<ZipWriter> writer = Create();
      EXPECT_EQ(writer->AddFile(name, source), ZipStatus::kBadArgument) << size;
      // Not even a local header was written.
      EXPECT_EQ(ArchiveSize(), 0u);
      // Close still succeeds after the refusal.
      EXPECT_EQ(writer->Close(), ZipStatus::kOk);
    }
  }
}

TEST_F(ZipWriterTest, SourceSizeLimitHoldsAtTheLimitAndRefusesOnePast) {
  ZipWriterLimits limits;
  limits.max_source_size = 100;
  std::unique_ptr<ZipWriter> writer = Create(limits);
  // A source of exactly 100 bytes meets the limit and is accepted.
  EXPECT_EQ(writer->AddFile(u"at.txt", Source("at", std::string(100, 'a'))), ZipStatus::kOk);
  const uint64_t size_before = ArchiveSize();
  EXPECT_EQ(writer->AddFile(u"past.txt", Source("past", std::string(101, 'p'))),
            ZipStatus::kBadArgument);
  EXPECT_EQ(ArchiveSize(), size_before);
  ASSERT_EQ(writer->Close(), ZipStatus::kOk);
  EXPECT_EQ(EntryNames(Listing()), std::vector<std::string>{"at.txt"});
}

TEST_F(ZipWriterTest, ArchiveSizeLimitHoldsAtTheLimitAndRefusesOnePast) {
  // A first entry of 100 stored bytes, then a second one: 800 bytes that do not compress, or text
  // smaller than one piece of the compressor, which deflates as zlib alone does, so that its size
  // is known beforehand. "a.zip" and "b.bin" have names of 5 bytes: each entry takes 30 + 5 + 17
  // bytes of local header and 46 + 5 + 9 of central header, and the end record 22.
  const std::string random = RandomBytes(800, 3);
  const std::string text = testing::TextRows(100, 3);
  // Text this short deflates as zlib alone does at level 6, so its compressed size can be computed
  // here.
  const uint64_t deflated_size = testing::Deflate(text, 6).size();
  const std::u16string first = Source("first", std::string(100, 'f'));
  struct Case {
    const char16_t* second_name;
    const std::string* second_data;
    uint64_t second_size;  // of its data in the archive
    int64_t room;          // bytes the limit leaves beyond what both entries need
    ZipStatus second_status;
  };
  // A .zip name is stored, so its size is known before writing, and one byte short is refused with
  // nothing written. A .bin name is deflated, so a shortfall only shows while writing. Random data
  // behind .bin fall back to stored and fit exactly.
  const Case cases[] = {
      {u"b.zip", &random, 800, 0, ZipStatus::kOk},
      {u"b.zip", &random, 800, -1, ZipStatus::kBadArgument},  // known beforehand: nothing written
      {u"b.bin", &text, deflated_size, 0, ZipStatus::kOk},
      {u"b.bin", &text, deflated_size, -1, ZipStatus::kWriteFailed},  // found while writing
      // Deflating runs past the limit, but stored it fits exactly.
      {u"b.bin", &random, 800, 0, ZipStatus::kOk},
      {u"b.bin", &random, 800, -1, ZipStatus::kWriteFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::U8(c.second_name) + " room " + std::to_string(c.room));
    const std::u16string second = Source("second", *c.second_data);
    // Two entries of 52-byte local and 60-byte central headers, plus their data and the end
    // record; for the random cases: 224 + 100 + 800 + 22 = 1146.
    const uint64_t both = 2 * (52 + 60) + 100 + c.second_size + 22;
    ZipWriterLimits limits;
    limits.max_archive_size = both + c.room;
    std::unique_ptr<ZipWriter> writer = Create(limits);
    ASSERT_EQ(writer->AddFile(u"a.zip", first), ZipStatus::kOk);
    const uint64_t size_before = ArchiveSize();
    EXPECT_EQ(writer->AddFile(c.second_name, second), c.second_status);
    // Only a refusal known beforehand is sure to leave the size unchanged; after kWriteFailed the
    // listing still shows one entry.
    if (c.second_status == ZipStatus::kBadArgument) {
      EXPECT_EQ(ArchiveSize(), size_before);
    }
    // An archive that is full takes not even an empty entry more.
    if (c.second_status == ZipStatus::kOk) {
      // Even an empty entry needs 52 + 60 bytes of headers, which a limit met exactly cannot give.
      EXPECT_EQ(writer->AddFile(u"c", Source("empty", "")), ZipStatus::kBadArgument);
    }
    ASSERT_EQ(writer->Close(), ZipStatus::kOk);

    const ZipListing listing = Listing();
    EXPECT_EQ(listing.entries.size(), c.second_status == ZipStatus::kOk ? 2u : 1u);
    EXPECT_LE(ArchiveSize(), limits.max_archive_size);
    if (c.second_status == ZipStatus::kOk) {
      // An archive that took both entries fills the limit to the byte.
      EXPECT_EQ(ArchiveSize(), limits.max_archive_size);
    }
    EXPECT_EQ(testing::ZipToolComplaints(ArchivePath()), "");
  }
}

// -------------------------------------------------------------------------------- failures

TEST_F(ZipWriterTest, EntryWhoseWriteFailsIsLeftOutAndTheNextTakesItsPlace) {
  // Each entry of one data chunk is written in three writes: provisional header, data, final
  // header. Entry 2 uses writes 3, 4 and 5.
  const struct {
    const char* what;
    int failing_write;
  } cases[] = {{"provisional header", 3}, {"data", 4}, {"final header", 5}};
  const std::u16string one = Source("one", "first entry");
  const std::u16string two = Source("two", "second entry, which fails");
  const std::u16string three = Source("three", "third entry");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // failing_write counts writes from zero, so writes 0 to 2 belong to entry one.
    // ScopedFileSystem sends the writer's file operations to faulty while scope lives.
    testing::FaultyFileSystem faulty({.failing_write = c.failing_write});
    platform::ScopedFileSystem scope(faulty);
    std::unique_ptr<ZipWriter> writer = Create();
    ASSERT_EQ(writer->AddFile(u"one.zip", one), ZipStatus::kOk);
    EXPECT_EQ(writer->AddFile(u"two.zip", two), ZipStatus::kWriteFailed);
    // The third entry is written where the failed one began, and its data read back unchanged.
    ASSERT_EQ(writer->AddFile(u"three.zip", three), ZipStatus::kOk);
    ASSERT_EQ(writer->Close(), ZipStatus::kOk);

    const ZipListing listing = Listing();
    ASSERT_EQ(EntryNames(listing), (std::vector<std::string>{"one.zip", "three.zip"}));
    EXPECT_EQ(listing.entries[1].data, "third entry");
    EXPECT_EQ(testing::ZipToolComplaints(ArchivePath()), "");
  }
}

TEST_F(ZipWriterTest, FailedRepositioningStaysPendingAndGivesUpTheArchive) {
  // Each entry repositions twice: to its start, and back to its header to complete it.
  const std::u16string source = Source("a", "alpha");
  // Seek 0 is the move to the entry's start; seek 1 is the move back to its header.
  for (int failing_seek : {0, 1}) {
    SCOPED_TRACE(failing_seek);
    testing::FaultyFileSystem faulty({.failing_seek = failing_seek});
    platform::ScopedFileSystem scope(faulty);
    std::unique_ptr<ZipWriter> writer = Create();
    EXPECT_EQ(writer->AddFile(u"a", source), ZipStatus::kSeekFailed);
    // The number of writes at the moment of failure, to show that nothing more is written
    // afterwards.
    const int writes = faulty.writes();
    // Once a seek has failed, every later AddFile reports kPreviousFailure.
    EXPECT_EQ(writer->AddFile(u"b", source), ZipStatus::kPreviousFailure);
    // No central directory is written where the file's position is not known.
    EXPECT_EQ(writer->Close(), ZipStatus::kSeekFailed);
    // Neither the refused entry nor Close wrote a byte since the failure.
    EXPECT_EQ(faulty.writes(), writes);
    // The second Close reports kOk, since the failure was already reported by the first.
    EXPECT_EQ(writer->Close(), ZipStatus::kOk);
  }
}

TEST_F(ZipWriterTest, FullDiskIsReportedWhereverItStops) {
  // One entry of 100 stored bytes: 152 bytes of entry, 60 of central header, 22 of end record.
  const std::u16string source = Source("a", std::string(100, 'a'));
  const struct {
    const char* what;
    uint64_t capacity;
    ZipStatus add_status;
    ZipStatus close_status;
  } cases[] = {
      {"in the data", 100, ZipStatus::kWriteFailed, ZipStatus::kWriteFailed},
      {"before the central directory", 152, ZipStatus::kOk, ZipStatus::kWriteFailed},
      {"in the end record", 152 + 60 + 21, ZipStatus::kOk, ZipStatus::kWriteFailed},
      {"room enough", 152 + 60 + 22, ZipStatus::kOk, ZipStatus::kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FaultyFileSystem faulty({.capacity = c.capacity});
    platform::ScopedFileSystem scope(faulty);
    std::unique_ptr<ZipWriter> writer = Create();
    // With 100 bytes the data run out of room; from 152 on, the entry fits and only Close fails,
    // until all 234 bytes fit.
    EXPECT_EQ(writer->AddFile(u"a.zip", source), c.add_status);
    EXPECT_EQ(writer->Close(), c.close_status);
  }
}

// ---------------------------------------------------------------------------------- peers

TEST_F(ZipWriterTest, UnzipAndPythonAcceptWhatTheWriterMakes) {
  // A path that does not exist is enough to learn whether each tool is installed.
  const bool unzip = testing::UnzipTest("/nonexistent").available;
  const bool python = testing::PythonZipTest("/nonexistent").available;
  if (!unzip && !python) GTEST_SKIP() << "neither unzip nor python3 is installed";

  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string noise = RandomBytes(50000, 11);
  // The mimetype is stored by explicit choice, forced-deflate.zip is deflated despite its suffix,
  // and the others leave the method to the writer; one name has accents and backslashes.
  const struct {
    std::u16string name;
    std::string content;
    ZipEntryOptions options;
  } entries[] = {
      {u"mimetype", "application/vnd.oasis.opendocument.spreadsheet", {ZipMethod::kStored, false}},
      {u"content.xml", text, {}},
      {u"empty", "", {}},
      {u"empty.gz", "", {}},
      {u"Pictures\\noise.png", noise, {}},
      {u"Pictures\\noise.zip", noise, {}},
      {u"\u00C9t\u00E9\\r\u00E9sum\u00E9.txt", "accents", {}},
      {u"forced-deflate.zip", text, {ZipMethod::kDeflated, true}},
  };
  std::unique_ptr<ZipWriter> writer = Create();
  std::string expected_names;
  int count = 0;
  for (const auto& entry : entries) {
    // Each entry gets its own source file, numbered by count.
    const std::u16string source = Source("peer-" + std::to_string(count++), entry.content);
    ASSERT_EQ(writer->AddFile(entry.name, source, entry.options), ZipStatus::kOk);
    std::string name = testing::U8(entry.name);
    // Names are written with forward slashes, so the expected list converts them the same way.
    std::replace(name.begin(), name.end(), '\\', '/');
    expected_names += name + "\n";
  }
  ASSERT_EQ(writer->Close(), ZipStatus::kOk);

  EXPECT_EQ(testing::ZipToolComplaints(ArchivePath()), "");
  const testing::ToolVerdict python_verdict = testing::PythonZipTest(ArchivePath());
  if (python_verdict.available) {
    // Python must list every name, one per line, in the order in which they were added.
    EXPECT_EQ(python_verdict.output, expected_names);
  }
}

}  // namespace
}  // namespace vellomir
