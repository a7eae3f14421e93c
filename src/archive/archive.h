// The archive layer: reads a zip container's first entry, writes new zip containers, and packs a
// folder tree into one.
//
// Usage, reading (the member salvage decodes its one-entry scratch archives this way):
//   ZipStatus status;
//   std::unique_ptr<ZipReader> reader = ZipReader::Open(u"/tmp/scratch.zip", &status);
//   if (!reader) return;  // status says why: kCannotOpen or kNotAnArchive
//   ZipEntryInfo info;
//   if (reader->GetEntry(&info) == ZipStatus::kOk) reader->ExtractEntry(u"/tmp/out");
//   reader->Close();
//
// Usage, writing:
//   PackFolder(u"/tmp/workspace/", u"/tmp/packed.zip");
//
// No operation here throws; every one reports a ZipStatus or a boolean. Names inside zip
// containers are 8-bit strings in the platform's encoding (UTF-8 on POSIX, see
// platform::ToNative), with "/" between folder names.
#ifndef VELLOMIR_ARCHIVE_ARCHIVE_H_
#define VELLOMIR_ARCHIVE_ARCHIVE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace vellomir {

// How far a long piece of work has come, in bytes, for a progress display. The work says how many
// bytes it will handle (Begin), then adds what it has handled as it goes; Add and Reach may be
// called from several threads at once. The observer hears (done, total) at Begin and End, and in
// between at most once per interval, so that a display is fed at a bounded rate however small the
// pieces of work are; it is called from whichever thread adds, never twice at the same time.
//
// Usage:
//   ProgressMeter meter([](uint64_t done, uint64_t total) { Show(done, total); });
//   meter.Begin(file_size);
//   ... meter.Add(block_size); ...
//   meter.End();
class ProgressMeter {
 public:
  using Observer = std::function<void(uint64_t done, uint64_t total)>;
  static constexpr std::chrono::milliseconds kDefaultInterval{100};

  explicit ProgressMeter(Observer observer = {},
                         std::chrono::milliseconds interval = kDefaultInterval);
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  // Starts a piece of work of `total` bytes (0 when the amount is not known): nothing done yet.
  void Begin(uint64_t total);
  // `bytes` more are done.
  void Add(uint64_t bytes);
  // At least `done` bytes are done; a smaller value than the current one changes nothing.
  void Reach(uint64_t done);
  // The work is over: everything is done.
  void End();

  uint64_t done() const { return done_.load(std::memory_order_relaxed); }
  uint64_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  void ReportWhenDue();
  void Report();

  Observer observer_;
  int64_t interval_ns_;
  std::atomic<uint64_t> done_{0};
  std::atomic<uint64_t> total_{0};
  std::atomic<int64_t> next_report_ns_{0};
  std::atomic<bool> reporting_{false};
};

// The result of every reader and writer operation.
enum class ZipStatus : uint32_t {
  kOk = 0x00000000,
  // The archive, a target or a source file could not be opened or created, or a source's file
  // information could not be read.
  kCannotOpen = 0x00000200,
  // A write fell short, compression failed, or (reader) reading the entry or writing the target
  // failed.
  kWriteFailed = 0x00000400,
  // Reader: the first central record cannot be read, or its local header disagrees with it.
  kCorrupt = 0x00000700,
  // Reader: the local extra field cannot be read.
  kReadFailed = 0x00000800,
  // Reader: the archive was refused (no end record, multi-disk, inconsistent counts or a
  // central directory that reaches past the end record). Returned only by ZipReader::Open.
  kNotAnArchive = 0x00000900,
  // An empty entry name or one that cannot be represented; (reader) no entry.
  kBadArgument = 0x00010000,
  // ZipWriter::AddFile while an earlier failure of the writer is pending.
  kPreviousFailure = 0x00040000,
  // ZipWriter::AddFile after ZipWriter::Close.
  kAlreadyClosed = 0x00050000,
  // Kept so that the status values keep the numbers of the system's design; nothing returns them:
  // readers and writers are separate types here, and a writer always has its output open.
  kWrongKind = 0x00080000,
  kNotReady = 0x01000000,
  // Repositioning in the output failed.
  kSeekFailed = 0x02000000,
};

// The information of one entry, as ZipReader::GetEntry reports it. Every field comes from the
// archive and may be wrong in a damaged one.
struct ZipEntryInfo {
  int32_t index = -1;
  std::string name;         // the central record's name bytes, at most 259
  std::u16string wname;     // the same name as 16-bit text, at most 258 characters
  uint32_t attributes = 0;  // platform::FileAttributes bits
  platform::FileTimes times;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
};

// Reads a zip container from a file and extracts its first entry. Bytes in front of the archive
// are accepted; local headers whose sizes are deferred to a data descriptor are accepted;
// multi-disk archives and local headers that disagree with their central record are refused. A
// CRC-32 mismatch never fails an extraction. Memory does not grow with the archive or the entry.
class ZipReader {
 public:
  // Opens the archive for shared reading and finds its end record and first central record.
  // Returns nullptr with *status kCannotOpen when the file cannot be opened, or kNotAnArchive
  // when it is refused.
  static std::unique_ptr<ZipReader> Open(const platform::Path& path, ZipStatus* status);
  // The same for an archive already open for reading (kCannotOpen for none).
  static std::unique_ptr<ZipReader> Open(std::unique_ptr<platform::File> file, ZipStatus* status);
  ~ZipReader();

  // Information on the first entry. kOk; kBadArgument when the archive lists no entry; kCorrupt
  // when the first central record cannot be read or its local header disagrees with it;
  // kReadFailed when the local extra field cannot be read.
  ZipStatus GetEntry(ZipEntryInfo* info);
  // Writes the first entry's data, stored or inflated, to `target` (created or replaced, with the
  // entry's attributes), then sets the target's times. kOk also when the data are cut short or
  // do not inflate to the end (the target keeps what was decoded); kBadArgument without an entry;
  // the status of GetEntry when the information cannot be had; kCannotOpen when the target cannot
  // be created; kWriteFailed when reading the entry or writing the target failed. `progress`, when
  // given, is told the compressed bytes as they are decoded; `observe`, when given, sees every
  // block once it is written to the target, in order.
  ZipStatus ExtractEntry(const platform::Path& target, ProgressMeter* progress = nullptr,
                         const std::function<void(std::span<const uint8_t>)>& observe = {});
  // Writes the first entry's data into `out`, a file the caller created (with the attributes
  // GetEntry gives), then sets its times. The same answers as ExtractEntry, kCannotOpen aside.
  ZipStatus ExtractEntryTo(platform::File& out, ProgressMeter* progress = nullptr,
                           const std::function<void(std::span<const uint8_t>)>& observe = {});
  // The CRC-32 of the data the last ExtractEntry wrote, and whether that data ran to the end of
  // the entry's deflate stream or to its full stored size.
  uint32_t ExtractedCrc() const { return extracted_crc_; }
  bool ExtractedWhole() const { return extracted_whole_; }
  uint64_t ExtractedSize() const { return extracted_size_; }
  // The bytes of the entry's data that the last ExtractEntry decoded: all of a stored entry's,
  // or a deflated one's up to where its stream ended (data after that end are not counted).
  uint64_t ExtractedCompressedSize() const { return extracted_compressed_size_; }
  // Closes the open entry and the archive file.
  void Close();

 private:
  struct State;
  explicit ZipReader(std::unique_ptr<State> state);
  // Forgets the last extraction's figures and gets the entry's information.
  ZipStatus BeginExtraction(ZipEntryInfo* info);
  std::unique_ptr<State> state_;
  uint32_t extracted_crc_ = 0;
  bool extracted_whole_ = false;
  uint64_t extracted_size_ = 0;
  uint64_t extracted_compressed_size_ = 0;
};

// Where a file's data already lie compressed and checked, so that an archive can take them as
// they stand instead of compressing the file again: `compressed_size` bytes at `offset` of
// `source`, which give the file's bytes, `size` of them with the CRC-32 `crc32`, when decoded
// with `method` (stored or deflated). It describes the file only while the file is as it was
// when the form was found: `size` bytes, last written at `last_write`.
struct CompressedForm {
  platform::File* source = nullptr;  // borrowed; open while the archive is written
  uint64_t offset = 0;
  uint64_t compressed_size = 0;
  uint16_t method = 0;
  uint16_t option_flags = 0;  // the compression option bits (1 and 2) its header recorded
  uint32_t crc32 = 0;
  uint64_t size = 0;
  platform::FileTime last_write = 0;
  uint64_t identity = 0;  // the file's, as platform::FileInfo gives it
};
// Compressed forms of files below a folder, by their path relative to it (platform separators).
using CompressedForms = std::map<platform::Path, CompressedForm>;

// How ZipWriter::AddFile writes one entry.
enum class ZipMethod {
  kBySuffix,  // stored when HasStoredSuffix holds, else deflated unless that does not make it
              // smaller, and then stored
  kStored,
  kDeflated,  // deflated even when that does not make it smaller
};
struct ZipEntryOptions {
  ZipMethod method = ZipMethod::kBySuffix;
  bool timestamp_field = true;        // the extended timestamp extra field
  ProgressMeter* progress = nullptr;  // told the source's bytes as they are read
  // When given and the file is still as the form describes it, the entry's data are copied from
  // the form, with its method and CRC-32, instead of being made from the file; `method` then
  // does not apply.
  const CompressedForm* copy_from = nullptr;
};

// What an archive without Zip64 records can hold. Every offset and size field has 32 bits, and
// the value 0xFFFFFFFF in one of them tells readers to look for a Zip64 record, so the archive as
// a whole (central directory and end record included) stays at or below 0xFFFFFFFF bytes and a
// source below 0xFFFFFFFF bytes. A writer may be given lower limits (higher ones count as
// these); the tests use that to reach them with small files.
struct ZipWriterLimits {
  uint64_t max_archive_size = 0xFFFFFFFF;
  uint64_t max_source_size = 0xFFFFFFFE;
  uint32_t max_entries = 65535;
  uint32_t max_name_size = 259;  // bytes of the 8-bit name
};

// Writes a new zip container, one whole file from disk per entry, stored, deflated (raw deflate,
// level 6, in pieces on every core) or copied from a compressed form found elsewhere. Local
// headers are completed after the data, so no data descriptors are written. Entries the format
// cannot hold without Zip64 are refused (see ZipWriterLimits), and a refused or failed entry never
// appears in the central directory, so the archive stays consistent whatever AddFile answers.
//
// Usage:
//   ZipStatus status;
//   std::unique_ptr<ZipWriter> writer = ZipWriter::Create(u"/tmp/packed.zip", &status);
//   if (!writer) return;
//   writer->AddFile(u"Pictures/a.png", u"/tmp/workspace/Pictures/a.png");
//   if (writer->Close() != ZipStatus::kOk) { /* the archive is incomplete */ }
class ZipWriter {
 public:
  // Creates or empties the archive file. Returns nullptr with *status kCannotOpen when the file
  // cannot be created (`status` may be null).
  static std::unique_ptr<ZipWriter> Create(const platform::Path& path, ZipStatus* status,
                                           const ZipWriterLimits& limits = {});
  // The same for an output file the caller created (kCannotOpen for none).
  static std::unique_ptr<ZipWriter> Create(std::unique_ptr<platform::File> output,
                                           ZipStatus* status, const ZipWriterLimits& limits = {});
  // Releases the file. Without a Close before, the archive has no central directory.
  ~ZipWriter();

  // Appends the whole file at `source` as the entry `name` ("\" becomes "/", nothing else
  // changes). Answers:
  //   kOk              the entry is complete, its local header final.
  //   kBadArgument     the name is empty or holds a NUL; or the entry is beyond the limits: a
  //                    name too long, one entry too many, a source too large, or a stored entry
  //                    or the next local header that would take the archive past its size.
  //                    Nothing is written.
  //   kCannotOpen      the source cannot be opened or its information read. Nothing is written.
  //   kWriteFailed     a write fell short, the source could not be read to its end, compression
  //                    failed, or the deflated data would take the archive past its size. The
  //                    file may hold part of the entry; later entries overwrite it.
  //   kSeekFailed      the output could not be repositioned; this stays pending.
  //   kPreviousFailure an earlier kSeekFailed is pending; nothing is written.
  //   kAlreadyClosed   after Close; nothing is written.
  ZipStatus AddFile(std::u16string_view name, const platform::Path& source,
                    const ZipEntryOptions& options = {});
  // The same for a source the caller opened (kCannotOpen for none).
  ZipStatus AddFile(std::u16string_view name, std::unique_ptr<platform::File> source,
                    const ZipEntryOptions& options = {});
  // Writes the central directory and the end record once and closes the file. kOk; kWriteFailed
  // when a write fell short (no end record follows then); the pending failure, without writing
  // anything, when the output could not be repositioned before. A second call writes nothing and
  // returns kOk.
  ZipStatus Close();

 private:
  struct State;
  explicit ZipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// True when the 8-bit entry name ends, from its last ".", in one of the suffixes of files that are
// compressed already (".Z", ".zip", ".zoo", ".arc", ".lzh", ".arj", ".gz", ".tgz"), ignoring ASCII
// case. Such entries are stored, all others deflated. Folder names count: "a/b.zip/c" ends in
// ".zip/c" and is deflated.
bool HasStoredSuffix(std::string_view name);

// Packs every file below `folder_root` into a new archive at `archive_path` (which lies outside
// the root), with entry names relative to the root. A root-level file "mimetype" comes first,
// stored and without extra field, as OpenDocument packages need it; every folder's entries follow
// sorted by the bytes of their names, depth first, so the same folder always gives the same
// archive. Folders get no entries of their own. The walk stops at the first file that cannot be
// added; the entries before it stay. Whether there is an archive shows in whether it exists
// afterwards: when its central directory cannot be written, the archive is deleted. True when the
// archive exists and the walk went through every file; false when a file ended it, so that a
// caller does not take a result that lost files for a whole one. `progress`,
// when given, is told the bytes of the files as they are packed, of the sum of their sizes. The
// files named in `stored` (entry names, "/" between folders) are stored as they are, never
// deflated: the encrypted members of a document, which office programs refuse compressed.
bool PackFolder(const platform::Path& folder_root, const platform::Path& archive_path,
                ProgressMeter* progress = nullptr, const std::set<std::u16string>& stored = {});
// The same for a root folder held open (null: an archive without entries), with the archive
// written as `archive_name` in `archive_folder`, which lies outside the root. Any file not named
// in `stored` that has a form in `forms` (by its path relative to the root) and is still as the
// form describes it goes in as that form, copied, instead of being compressed again.
bool PackFolder(platform::Folder* root, platform::Folder& archive_folder,
                const platform::Path& archive_name, ProgressMeter* progress = nullptr,
                const std::set<std::u16string>& stored = {},
                const CompressedForms* forms = nullptr);
// Adds every file below `folder` to `writer`, named relative to `root` (both with or without a
// trailing separator; `folder` must lie in `root`), those named in `stored` stored. False as soon
// as a listing fails or a file cannot be added; the entries added before stay. `progress` is told
// the bytes packed.
bool AddFolderTree(ZipWriter& writer, const platform::Path& folder, const platform::Path& root,
                   ProgressMeter* progress = nullptr, const std::set<std::u16string>& stored = {});
// The same for the folder `relative` below a root held open ("" for the root itself), copying the
// compressed forms of `forms` where they still describe their files.
bool AddFolderTree(ZipWriter& writer, platform::Folder& root, const platform::Path& relative,
                   ProgressMeter* progress = nullptr, const std::set<std::u16string>& stored = {},
                   const CompressedForms* forms = nullptr);

// The files below `root` that PackFolder passes over because an archive without Zip64 records
// cannot hold them (a name longer than the limit, a size past it, every entry past the last one
// the archive can list), as paths relative to the root, in packing order. What takes the archive
// as a whole past its size cannot be told before it is written, and is not among them.
std::vector<platform::Path> FilesBeyondTheFormat(platform::Folder& root,
                                                 const ZipWriterLimits& limits = {});

}  // namespace vellomir

#endif  // VELLOMIR_ARCHIVE_ARCHIVE_H_
