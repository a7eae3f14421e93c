/*
 * Implements the shared test helpers, mostly as thin layers over POSIX calls and zlib: scratch
 * folders and environment overrides that undo themselves in their destructors, whole-file reads
 * and writes, raw deflate and inflate, a zip writer, a strict zip reader, wrappers that run
 * outside zip tools, and a child process that holds a file lock. ZipBuilder::Add writes each local
 * header and its data at once and keeps a central record of it, and Finish then turns those
 * records into the central directory and end record. ReadZipListing walks the other way, from the
 * end record to the central directory to each local header, and MembersOf inflates the entries it
 * finds.
 */
#include "support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/platform.h"

namespace vellomir::testing {

std::u16string U16(std::string_view utf8) {
  return platform::FromNative(utf8);
}
std::string U8(std::u16string_view text) {
  return platform::ToNative(text);
}

namespace {

// VELLOMIR_TEST_TMP is read at each call, so setting it changes where later TempDirs go; without
// it, folders go below /tmp.
std::string SystemTemp() {
  const char* tmpdir = std::getenv("VELLOMIR_TEST_TMP");
  return tmpdir != nullptr ? tmpdir : "/tmp";
}

}  // namespace

// mkdtemp fills in the six X's inside the buffer itself, so `pattern` holds the created path
// afterwards; on failure the constructor throws and no object exists.
TempDir::TempDir() {
  std::string pattern = SystemTemp() + "/vellomir-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// RemoveTree makes folders writable before emptying them, so read-only content left by a test goes
// too.
TempDir::~TempDir() {
  RemoveTree(path_);
}

// The old value is copied into a string before setenv runs, because setenv may invalidate the
// pointer getenv returned; a variable that was unset is unset again rather than left empty.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) previous_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// dir_ is declared before env_, so the folder exists before TMPDIR points at it, and on
// destruction TMPDIR is restored before the folder is removed.
ScopedTempFolder::ScopedTempFolder() : env_("TMPDIR", dir_.path()) {}

// With an effective user id of 1000 this gives "<dir>/vellomir-1000/".
std::string ScopedTempFolder::private_folder() const {
  return dir_.path() + "/vellomir-" + std::to_string(::geteuid()) + "/";
}

// Truncates any existing file; the stream state is false if opening or writing failed.
bool WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// An existing empty file gives an empty string, not nothing; only a file that cannot be opened
// gives nothing.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Reads in 1 MiB blocks: a 2.5 MiB file takes reads of 1, 1 and 0.5 MiB. The short last read ends
// the loop, but gcount still counts its bytes. A size that is an exact multiple adds one empty
// read, which leaves the CRC unchanged.
std::optional<std::pair<uint64_t, uint32_t>> FileDigest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<char> block(1u << 20);
  uint64_t size = 0;
  uLong crc = crc32(0, nullptr, 0);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto n = static_cast<uInt>(in.gcount());
    crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), n);
    size += n;
  }
  // eof and fail are the normal end of the loop; only bad() marks a read error.
  if (in.bad()) return std::nullopt;
  return std::make_pair(size, static_cast<uint32_t>(crc));
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates each prefix that ends before a '/' and then the whole path: "a/b/c" gives mkdir "a",
// "a/b", "a/b/c". Errors are ignored, so folders that already exist are passed over.
void MakeFolders(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0777);
  }
}

// Expected names are checked first, in sorted map order, then names only in `actual`.
std::string FileDifferences(const std::map<std::string, std::string>& actual,
                            const std::map<std::string, std::string>& expected) {
  std::string differences;
  for (const auto& [name, contents] : expected) {
    const auto it = actual.find(name);
    if (it == actual.end()) {
      differences += name + ": missing\n";
    } else if (it->second != contents) {
      // mismatch with both ranges stops at the shorter one, so when one content is a prefix of the
      // other, the difference is reported at the shorter length. Expected "abc" against actual
      // "abd" gives "3 bytes instead of 3, first difference at byte 2".
      const auto first =
          std::mismatch(contents.begin(), contents.end(), it->second.begin(), it->second.end());
      differences += name + ": " + std::to_string(it->second.size()) + " bytes instead of " +
                     std::to_string(contents.size()) + ", first difference at byte " +
                     std::to_string(first.first - contents.begin()) + "\n";
    }
  }
  for (const auto& [name, contents] : actual) {
    if (expected.count(name) == 0) {
      differences += name + ": not expected (" + std::to_string(contents.size()) + " bytes)\n";
    }
  }
  return differences;
}

std::vector<std::string> ListFilesRecursively(const std::string& folder) {
  std::vector<std::string> files;
  // std::function lets the lambda call itself for subfolders.
  std::function<void(const std::string&, const std::string&)> walk =
      [&](const std::string& dir, const std::string& prefix) {
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) return;
        while (const dirent* e = ::readdir(d)) {
          const std::string name = e->d_name;
          if (name == "." || name == "..") continue;
          struct stat st {};
          const std::string full = dir + "/" + name;
          // lstat means a symbolic link to a folder is listed as a file and never followed; an
          // unreadable folder is skipped without a word.
          if (::lstat(full.c_str(), &st) != 0) continue;
          if (S_ISDIR(st.st_mode)) {
            walk(full, prefix + name + "/");
          } else {
            files.push_back(prefix + name);
          }
        }
        ::closedir(d);
      };
  walk(folder, "");
  // readdir gives no fixed order, so sorting makes the result comparable.
  std::sort(files.begin(), files.end());
  return files;
}

// Every failure is ignored; a path that does not exist returns at once.
void RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    if (DIR* d = ::opendir(path.c_str())) {
      // Names are gathered and the stream closed before recursing, so the folder is not read while
      // entries are removed from it.
      std::vector<std::string> names;
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(d);
      for (const std::string& name : names) RemoveTree(path + "/" + name);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// windowBits -15 gives raw deflate with no zlib header or trailer. The output buffer is sized from
// deflateBound, so one Z_FINISH call completes the stream. total_out then trims the buffer. A
// failed init returns an empty string.
std::string Deflate(std::string_view data, int level) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&stream, data.size()) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Inflates 16 KiB at a time until the stream ends, an error occurs or input runs out. Whatever was
// produced is returned, so a cut or damaged stream gives partial output, not an error.
std::string Inflate(std::string_view raw) {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) return {};
  std::string out;
  char buffer[16384];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  stream.avail_in = static_cast<uInt>(raw.size());
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (status == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  inflateEnd(&stream);
  return out;
}

// Starting from 0, zlib's crc32 is the CRC-32 that zip headers store.
uint32_t Crc32(std::string_view data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Without a seed the generator is built but never used, and row i holds the number i. Each value
// appears both as office:value and as the cell's text.
std::string SheetContent(int rows, std::optional<uint32_t> seed) {
  std::mt19937 numbers(seed.value_or(0));
  std::string content =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.3\">"
      "<office:body><office:spreadsheet><table:table table:name=\"Sheet1\">";
  for (int i = 0; i < rows; ++i) {
    const std::string value = std::to_string(seed ? numbers() : static_cast<uint32_t>(i));
    content += "<table:table-row><table:table-cell office:value-type=\"float\" office:value=\"" +
               value + "\"><text:p>" + value + "</text:p></table:table-cell></table:table-row>";
  }
  return content + kSheetContentClose;
}

// Row numbers count from 0; each value is below 100000 because of the modulo.
std::string TextRows(size_t rows, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string out;
  for (size_t i = 0; i < rows; ++i) {
    out +=
        "<row n=\"" + std::to_string(i) + "\">" + std::to_string(generator() % 100000) + "</row>\n";
  }
  return out;
}

// Each byte is the low 8 bits of one generator output.
std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(generator() & 0xFF);
  return out;
}

// Little-endian: 0x1234 appends 0x34, then 0x12.
void PutU16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

void PutU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Bytes are cast to unsigned char first, so a byte of 0x80 or more is not sign-extended. The
// caller must ensure at + 1 lies within `bytes`.
uint16_t GetU16(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                               static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// The bytes 50 4B 03 04 read as 0x04034B50, the local header signature.
uint32_t GetU32(std::string_view bytes, size_t at) {
  return static_cast<uint32_t>(GetU16(bytes, at)) | static_cast<uint32_t>(GetU16(bytes, at + 2))
                                                        << 16;
}

ZipBuilder::Member ZipBuilder::Simple(const std::string& name, const std::string& data,
                                      uint16_t method) {
  Member member;
  member.name = name;
  member.data = data;
  member.method = method;
  return member;
}

// An explicit payload is written as given; otherwise method 8 deflates `data` and any other method
// stores it. The CRC and uncompressed size always come from `data`.
ZipBuilder::Placed ZipBuilder::Add(const Member& member) {
  Placed placed;
  placed.header_offset = bytes_.size();
  placed.payload =
      member.payload ? *member.payload : (member.method == 8 ? Deflate(member.data) : member.data);
  const uint32_t crc = Crc32(member.data);
  const auto csize = static_cast<uint32_t>(placed.payload.size());
  const auto usize = static_cast<uint32_t>(member.data.size());
  // Bit 3 is added whenever a descriptor follows, on top of any flags the member asks for.
  const uint16_t flags = static_cast<uint16_t>(member.flags | (member.descriptor ? 0x0008 : 0));

  std::string header;
  PutU32(header, 0x04034B50);
  PutU16(header, 20);
  PutU16(header, flags);
  PutU16(header, member.method);
  PutU16(header, member.dos_time);
  PutU16(header, member.dos_date);
  // With a descriptor the header's CRC and sizes are zero unless an override gives them.
  PutU32(header, member.header_crc.value_or(member.descriptor ? 0 : crc));
  PutU32(header, member.header_compressed_size.value_or(member.descriptor ? 0 : csize));
  PutU32(header, member.header_uncompressed_size.value_or(member.descriptor ? 0 : usize));
  PutU16(header, member.header_name_length.value_or(static_cast<uint16_t>(member.name.size())));
  PutU16(header, static_cast<uint16_t>(member.extra.size()));
  header += member.name;
  header += member.extra;
  bytes_ += header;
  // The offsets in Placed let a test damage exact bytes of the header or data.
  placed.data_offset = bytes_.size();
  bytes_ += placed.payload;
  placed.data_end = bytes_.size();
  if (member.descriptor) {
    PutU32(bytes_, 0x08074B50);
    PutU32(bytes_, crc);
    PutU32(bytes_, csize);
    PutU32(bytes_, usize);
  }
  // The central record keeps the computed values, not the header overrides, so Finish writes true
  // values even for a damaged local header.
  central_.push_back(Central{member, crc, csize, usize, placed.header_offset});
  return placed;
}

// Add computes this member's central values from the empty data and the payload, while its local
// header is forced to zeros.
ZipBuilder::Member EndlessDeflatedMember(const std::string& name, size_t mebibytes) {
  ZipBuilder::Member member = ZipBuilder::Simple(name, "", 8);
  member.flags = 0x0008;
  member.header_crc = 0;
  member.header_compressed_size = 0;
  member.header_uncompressed_size = 0;
  member.payload = std::string();
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return member;
  std::string zeros(1u << 20, '\0');
  std::string chunk(64u << 10, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
  stream.avail_in = static_cast<uInt>(zeros.size());
  stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
  stream.avail_out = static_cast<uInt>(chunk.size());
  // Z_FULL_FLUSH ends the output on a byte boundary without a final block and resets the history,
  // so the chunk can be repeated and the stream stays valid and unfinished.
  const int flushed = deflate(&stream, Z_FULL_FLUSH);
  // If the 1 MiB did not all go in, the payload stays empty.
  const bool whole = flushed == Z_OK && stream.avail_in == 0;
  chunk.resize(chunk.size() - stream.avail_out);
  deflateEnd(&stream);
  if (!whole) return member;
  member.payload->reserve(chunk.size() * mebibytes);
  for (size_t i = 0; i < mebibytes; ++i) *member.payload += chunk;
  return member;
}

// Writes one central header per Add call, in order, with offsets taken from the records, so bytes
// added with Raw between members are skipped. Name lengths come from the real names even where a
// local header was overridden.
void ZipBuilder::Finish() {
  const size_t directory_offset = bytes_.size();
  for (const Central& c : central_) {
    PutU32(bytes_, 0x02014B50);
    // In the zip format the upper byte of "version made by" is the host system (3 is Unix) and the
    // lower byte the version (20 is 2.0).
    PutU16(bytes_, 0x0314);
    PutU16(bytes_, 20);
    PutU16(bytes_, static_cast<uint16_t>(c.member.flags | (c.member.descriptor ? 0x0008 : 0)));
    PutU16(bytes_, c.member.method);
    PutU16(bytes_, c.member.dos_time);
    PutU16(bytes_, c.member.dos_date);
    PutU32(bytes_, c.crc);
    PutU32(bytes_, c.compressed_size);
    PutU32(bytes_, c.uncompressed_size);
    PutU16(bytes_, static_cast<uint16_t>(c.member.name.size()));
    // Extra length, comment length, disk number and internal attributes are all written as zero.
    PutU16(bytes_, 0);
    PutU16(bytes_, 0);
    PutU16(bytes_, 0);
    PutU16(bytes_, 0);
    PutU32(bytes_, c.member.external_attributes);
    PutU32(bytes_, static_cast<uint32_t>(c.offset));
    bytes_ += c.member.name;
  }
  const size_t directory_size = bytes_.size() - directory_offset;
  // End record: both disk numbers zero, the entry count given twice, and no comment.
  PutU32(bytes_, 0x06054B50);
  PutU16(bytes_, 0);
  PutU16(bytes_, 0);
  PutU16(bytes_, static_cast<uint16_t>(central_.size()));
  PutU16(bytes_, static_cast<uint16_t>(central_.size()));
  PutU32(bytes_, static_cast<uint32_t>(directory_size));
  PutU32(bytes_, static_cast<uint32_t>(directory_offset));
  PutU16(bytes_, 0);
}

// ------------------------------------------------------------------------- reading archives

namespace {

// Sizes of the fixed parts of the end record, the central header and the local header.
constexpr size_t kEndRecordSize = 22;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;

// Returns false, so a caller can fail and set the reason in one statement; `problem` may be null.
bool Fail(std::string* problem, const std::string& why) {
  if (problem != nullptr) *problem = why;
  return false;
}

// Reads the central header at `at` into `entry` and moves `at` past it.
bool ReadCentralHeader(std::string_view archive, size_t& at, size_t end, ZipListing::Entry& entry,
                       std::string* problem) {
  // The caller keeps at at or below end, so `end - at` cannot wrap; the same check makes the
  // subtraction below safe.
  if (end - at < kCentralHeaderSize || GetU32(archive, at) != 0x02014B50) {
    return Fail(problem, "no central header at " + std::to_string(at));
  }
  entry.version_made_by = GetU16(archive, at + 4);
  entry.version_needed = GetU16(archive, at + 6);
  entry.flags = GetU16(archive, at + 8);
  entry.method = GetU16(archive, at + 10);
  entry.dos_time = GetU16(archive, at + 12);
  entry.dos_date = GetU16(archive, at + 14);
  entry.crc = GetU32(archive, at + 16);
  entry.compressed_size = GetU32(archive, at + 20);
  entry.uncompressed_size = GetU32(archive, at + 24);
  const size_t name_length = GetU16(archive, at + 28);
  const size_t extra_length = GetU16(archive, at + 30);
  entry.comment_length = GetU16(archive, at + 32);
  entry.disk_start = GetU16(archive, at + 34);
  entry.internal_attributes = GetU16(archive, at + 36);
  entry.external_attributes = GetU32(archive, at + 38);
  entry.local_header_offset = GetU32(archive, at + 42);
  const size_t variable = name_length + extra_length + entry.comment_length;
  if (end - at - kCentralHeaderSize < variable) return Fail(problem, "central header cut short");
  entry.name = std::string(archive.substr(at + kCentralHeaderSize, name_length));
  entry.central_extra =
      std::string(archive.substr(at + kCentralHeaderSize + name_length, extra_length));
  // The comment is bounds-checked and skipped, not stored.
  at += kCentralHeaderSize + variable;
  return true;
}

// Reads the local header and data of `entry` and checks them against its central record.
bool ReadLocalEntry(std::string_view archive, size_t central_offset, ZipListing::Entry& entry,
                    std::string* problem) {
  const size_t at = entry.local_header_offset;
  const std::string where = " (" + entry.name + ")";
  // The local header must start before the central directory, with its fixed part fitting in front
  // of it.
  if (at > central_offset || central_offset - at < kLocalHeaderSize ||
      GetU32(archive, at) != 0x04034B50) {
    return Fail(problem, "no local header at " + std::to_string(at) + where);
  }
  // Every field must match, so a member written with a descriptor, whose local CRC and sizes are
  // zero, is refused unless its real values are zero too.
  const bool agrees =
      GetU16(archive, at + 4) == entry.version_needed && GetU16(archive, at + 6) == entry.flags &&
      GetU16(archive, at + 8) == entry.method && GetU16(archive, at + 10) == entry.dos_time &&
      GetU16(archive, at + 12) == entry.dos_date && GetU32(archive, at + 14) == entry.crc &&
      GetU32(archive, at + 18) == entry.compressed_size &&
      GetU32(archive, at + 22) == entry.uncompressed_size &&
      GetU16(archive, at + 26) == entry.name.size();
  if (!agrees) return Fail(problem, "local header disagrees with the central one" + where);
  const size_t extra_length = GetU16(archive, at + 28);
  const size_t data_offset = at + kLocalHeaderSize + entry.name.size() + extra_length;
  // Testing data_offset against central_offset first keeps the subtraction from wrapping. The data
  // must end at or before the central directory.
  if (data_offset > central_offset || central_offset - data_offset < entry.compressed_size) {
    return Fail(problem, "entry reaches into the central directory" + where);
  }
  if (archive.substr(at + kLocalHeaderSize, entry.name.size()) != entry.name) {
    return Fail(problem, "local name differs" + where);
  }
  entry.local_extra =
      std::string(archive.substr(at + kLocalHeaderSize + entry.name.size(), extra_length));
  // The data's length is the central compressed size.
  entry.data = std::string(archive.substr(data_offset, entry.compressed_size));
  return true;
}

}  // namespace

std::optional<ZipListing> ReadZipListing(std::string_view archive, std::string* problem) {
  const auto refuse = [&](const std::string& why) {
    Fail(problem, why);
    return std::nullopt;
  };
  // The end record must be the last 22 bytes with a zero comment length, so an archive with a zip
  // comment is refused.
  if (archive.size() < kEndRecordSize) return refuse("too short");
  const size_t end_offset = archive.size() - kEndRecordSize;
  if (GetU32(archive, end_offset) != 0x06054B50 || GetU16(archive, end_offset + 20) != 0) {
    return refuse("no end record at the end");
  }
  const uint16_t count = GetU16(archive, end_offset + 10);
  if (GetU16(archive, end_offset + 4) != 0 || GetU16(archive, end_offset + 6) != 0 ||
      GetU16(archive, end_offset + 8) != count) {
    return refuse("disk numbers or counts disagree");
  }
  ZipListing listing;
  listing.central_size = GetU32(archive, end_offset + 12);
  listing.central_offset = GetU32(archive, end_offset + 16);
  // The sum is taken in 64 bits, so a large offset cannot wrap. Because end_offset is below the
  // archive's size, the walk below starts within bounds. One stored member "a" of one byte gives
  // 32 local bytes, a 47-byte central header at 32, and the end record at 79.
  if (uint64_t{listing.central_offset} + listing.central_size != end_offset) {
    return refuse("central directory does not end at the end record");
  }
  size_t at = listing.central_offset;
  for (uint16_t i = 0; i < count; ++i) {
    ZipListing::Entry entry;
    if (!ReadCentralHeader(archive, at, end_offset, entry, problem) ||
        !ReadLocalEntry(archive, listing.central_offset, entry, problem)) {
      return std::nullopt;
    }
    listing.entries.push_back(std::move(entry));
  }
  // Leftover bytes between the last central header and the end record are refused.
  if (at != end_offset) return refuse("bytes after the last central header");
  return listing;
}

std::optional<ZipListing> ReadZipListingFile(const std::string& path, std::string* problem) {
  const std::optional<std::string> bytes = ReadFile(path);
  if (!bytes) {
    Fail(problem, "no archive at " + path);
    return std::nullopt;
  }
  return ReadZipListing(*bytes, problem);
}

std::vector<std::string> EntryNames(const ZipListing& listing) {
  std::vector<std::string> names;
  for (const ZipListing::Entry& entry : listing.entries) names.push_back(entry.name);
  return names;
}

namespace {

// Method 8 entries are inflated and every other method is returned as stored. For a duplicated
// name the later entry wins, and a damaged stream yields partial data.
std::optional<std::map<std::string, std::string>> MembersOf(
    const std::optional<ZipListing>& listing) {
  if (!listing) return std::nullopt;
  std::map<std::string, std::string> members;
  for (const ZipListing::Entry& entry : listing->entries) {
    members[entry.name] = entry.method == 8 ? Inflate(entry.data) : entry.data;
  }
  return members;
}

}  // namespace

std::optional<std::map<std::string, std::string>> ReadZipMembersFile(const std::string& path,
                                                                     std::string* problem) {
  return MembersOf(ReadZipListingFile(path, problem));
}

std::optional<std::map<std::string, std::string>> ReadZipMembers(std::string_view archive,
                                                                 std::string* problem) {
  return MembersOf(ReadZipListing(archive, problem));
}

// ------------------------------------------------------------------------------ zip tools

namespace {

// `command -v` exits with 0 only when the shell finds the command.
bool HaveCommand(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

// Each single quote becomes '\'' (close, escaped quote, reopen): it's gives 'it'\''s'.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A missing tool leaves `available` false. If popen fails, the result is available but not
// accepted, with empty output. A tool killed by a signal is not accepted.
ToolVerdict RunTool(const std::string& tool, const std::string& command) {
  ToolVerdict verdict;
  if (!HaveCommand(tool)) return verdict;
  verdict.available = true;
  // 2>&1 merges standard error into the captured output.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return verdict;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) verdict.output.append(buffer, n);
  const int status = ::pclose(pipe);
  verdict.accepted = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return verdict;
}

ToolVerdict UnzipTest(const std::string& archive) {
  return RunTool("unzip", "unzip -t " + ShellQuoted(archive));
}

// testzip returns the first entry whose CRC fails; sys.exit with a string prints it to standard
// error and exits with 1. surrogateescape keeps the write from raising on names that hold lone
// surrogates.
ToolVerdict PythonZipTest(const std::string& archive) {
  const std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1]) as z:\n"
      "    bad = z.testzip()\n"
      "    if bad is not None: sys.exit('bad entry: ' + bad)\n"
      "    sys.stdout.buffer.write(b''.join(n.encode('utf-8', 'surrogateescape') + b'\\n'"
      " for n in z.namelist()))\n";
  return RunTool("python3", "python3 -c " + ShellQuoted(script) + " " + ShellQuoted(archive));
}

// Both tools always run. Only an installed tool that refused adds its output.
std::string ZipToolComplaints(const std::string& archive) {
  std::string complaints;
  for (const ToolVerdict& verdict : {UnzipTest(archive), PythonZipTest(archive)}) {
    if (verdict.available && !verdict.accepted) complaints += verdict.output;
  }
  return complaints;
}

// ------------------------------------------------------------------------------- locking

LockHolder::LockHolder(const std::string& path, Kind kind) {
  // The pipe makes the parent wait until the child has tried to lock. A child that dies first
  // closes the pipe, so the read returns 0 and counts as not locked. A separate process is needed
  // because a process's fcntl locks never conflict with its own. If pipe or fork fails, locked_
  // stays false.
  int ready[2];
  if (::pipe(ready) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // The child shares the parent's open files, and with them their flock and OFD locks:
    // close them, so that the parent's locks end when the parent closes its files.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != ready[1]) ::close(fd);
    }
    const bool write = kind == Kind::kFcntlWrite;
    // A write lock needs a descriptor opened for writing. If open fails, fd is -1, locking fails
    // and the answer is 'n'.
    const int fd = ::open(path.c_str(), write ? O_RDWR : O_RDONLY);
    bool locked = false;
    if (kind == Kind::kFlockExclusive || kind == Kind::kFlockShared) {
      locked = ::flock(fd, kind == Kind::kFlockExclusive ? LOCK_EX : LOCK_SH) == 0;
    } else {
      // The zeroed l_start and l_len lock the whole file, to its end. F_SETLK fails at once on a
      // conflict rather than waiting.
      struct flock lock {};
      lock.l_type = write ? F_WRLCK : F_RDLCK;
      lock.l_whence = SEEK_SET;
      locked = ::fcntl(fd, F_SETLK, &lock) == 0;
    }
    const char answer = locked ? 'y' : 'n';
    // _exit skips atexit handlers and stdio flushing, which belong to the parent.
    if (::write(ready[1], &answer, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char answer = 'n';
  if (::read(ready[0], &answer, 1) != 1) answer = 'n';
  ::close(ready[0]);
  locked_ = answer == 'y';
}

// pid_ is positive only in a parent that forked. SIGKILL ends the paused child, its locks end with
// it, and waitpid reaps it so no zombie is left.
LockHolder::~LockHolder() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace vellomir::testing
