// Writes zip containers. Each entry's local header goes out first with provisional values and is
// completed once the data is written, so the archive needs no data descriptors; the central
// directory and the end record follow at Close. Data moves through fixed buffers (and the pieces
// of the parallel compressor), so memory does not grow with the files; only the small per-entry
// records wait in memory for Close.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "archive/piece_deflate.h"
#include "archive/zip_format.h"

namespace vellomir {
namespace {

namespace zf = zipformat;
using zf::ZipEntryRecord;

constexpr size_t kTransferSize = platform::kBlockSize;
constexpr uint16_t kVersionNeeded = 20;
// Zip format version 2.3 in the low byte, host system 11 in the high byte.
constexpr uint16_t kVersionMadeBy = 0x0B17;
// zlib's default: on XML parts it gives within 4 % of level 8's size in less than half the time.
constexpr int kCompressionLevel = 6;
constexpr uint8_t kTimestampFlags = 0x07;  // modification, access and creation times present

// The Unix-style mode in the high half of the external attributes.
constexpr uint32_t kModeRegularFile = 0x8000;
constexpr uint32_t kModeFolder = 0x4000;
constexpr uint32_t kModeOwnerRead = 0x0100;
constexpr uint32_t kModeOwnerWrite = 0x0080;
constexpr uint32_t kDosAttributeBits = platform::kAttrReadOnly | platform::kAttrHidden |
                                       platform::kAttrSystem | platform::kAttrDirectory |
                                       platform::kAttrArchive;

// What the writer learns of a source when it opens it.
struct SourceFileInfo {
  uint32_t external_attributes = 0;
  uint64_t size = 0;
  // Unix times for the extended timestamp field.
  int64_t modification = 0;
  int64_t access = 0;
  int64_t creation = 0;
  uint16_t dos_date = 0;
  uint16_t dos_time = 0;
};

uint32_t ExternalAttributes(uint32_t attributes) {
  const bool folder = (attributes & platform::kAttrDirectory) != 0;
  const bool read_only = (attributes & platform::kAttrReadOnly) != 0;
  const uint32_t mode = (folder ? kModeFolder : kModeRegularFile) | kModeOwnerRead |
                        (read_only ? 0 : kModeOwnerWrite);
  return mode << 16 | (attributes & kDosAttributeBits);
}

// A Unix time whose local calendar date is moved into 1970..2037, keeping the local time of day,
// so that it fits the field's 32 bits whoever reads them as signed.
int64_t TimestampFieldTime(platform::FileTime time, int64_t local_offset) {
  zf::CivilTime local = zf::UnixSecondsToCivil(zf::FileTimeToUnixSeconds(time) + local_offset);
  if (local.year < 1970) {
    local.year = 1970, local.month = 1, local.day = 1;
  } else if (local.year > 2037) {
    local.year = 2037, local.month = 12, local.day = 31;
  }
  return zf::CivilToUnixSeconds(local) - local_offset;
}

// Every time is shifted by the local offset as it is now, whatever the season of the file's own
// date, so all entries of one archive agree with each other.
SourceFileInfo ReadSourceFileInfo(const platform::FileInfo& info) {
  const int64_t local_offset = platform::Fs().LocalTimeOffsetSeconds();
  SourceFileInfo source;
  source.external_attributes = ExternalAttributes(info.attributes);
  source.size = info.size;
  source.modification = TimestampFieldTime(info.times.last_write, local_offset);
  source.access = TimestampFieldTime(info.times.last_access, local_offset);
  source.creation = TimestampFieldTime(info.times.creation, local_offset);
  const zf::CivilTime local_write =
      zf::UnixSecondsToCivil(zf::FileTimeToUnixSeconds(info.times.last_write) + local_offset);
  zf::CivilToDos(local_write, &source.dos_date, &source.dos_time);
  return source;
}

// The extended timestamp field. Its local form holds all three times, the central form the
// modification time alone; the flags say which times the local form holds in both.
enum class FieldForm { kLocal, kCentral };
std::string TimestampField(const SourceFileInfo& source, FieldForm form) {
  const bool local = form == FieldForm::kLocal;
  zf::ByteWriter field;
  field.U16(zf::kExtendedTimestampId);
  field.U16(local ? 13 : 5);
  field.U8(kTimestampFlags);
  // Only the low 32 bits of each time are written.
  field.U32(static_cast<uint32_t>(source.modification));
  if (local) {
    field.U32(static_cast<uint32_t>(source.access));
    field.U32(static_cast<uint32_t>(source.creation));
  }
  return field.bytes();
}

// FromNative turns every byte that is not part of valid UTF-8 into an escape that
// ToUtf8ForDisplay writes as U+FFFD, so the round trip gives the same bytes only for valid UTF-8.
bool IsValidUtf8(std::string_view bytes) {
  return platform::ToUtf8ForDisplay(platform::FromNative(bytes)) == bytes;
}

// Readers take names without the UTF-8 flag as code page 437. Pure ASCII reads the same either
// way and keeps the flags readers of document packages expect; other names are marked when they
// are UTF-8 and left unmarked when they are bytes of no known encoding.
uint16_t NameFlags(std::string_view name) {
  const bool ascii =
      std::all_of(name.begin(), name.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
  return !ascii && IsValidUtf8(name) ? zf::kFlagUtf8Name : 0;
}

uint16_t ChooseMethod(ZipMethod method, std::string_view name) {
  switch (method) {
    case ZipMethod::kStored:
      return zf::kMethodStored;
    case ZipMethod::kDeflated:
      return zf::kMethodDeflated;
    case ZipMethod::kBySuffix:
      break;
  }
  return HasStoredSuffix(name) ? zf::kMethodStored : zf::kMethodDeflated;
}

// How one entry's data are made.
struct EntryPlan {
  const CompressedForm* copy_from = nullptr;  // checked to describe the source file as it is
  bool store_unless_smaller = false;          // a deflated entry that does not shrink is stored
};

// The size of the entry's data as far as it is known before the data is written.
uint64_t KnownDataSize(const ZipEntryRecord& record, const SourceFileInfo& source,
                       const EntryPlan& plan) {
  if (plan.copy_from != nullptr) return plan.copy_from->compressed_size;
  return record.method == zf::kMethodStored ? source.size : 0;
}

// A form describes a file as long as it is the same file, with the size and modification time it
// had when the form was found: a member rewritten with the same size keeps its times, but is a
// new file. The form's own values must also be ones the entry's fields can hold.
bool FormDescribes(const CompressedForm& form, const platform::FileInfo& file) {
  const bool known_method = zf::IsKnownMethod(form.method);
  const bool stored_whole = form.method != zf::kMethodStored || form.compressed_size == form.size;
  return form.source != nullptr && known_method && stored_whole && form.size == file.size &&
         form.last_write == file.times.last_write && form.identity == file.identity;
}

// The data of an entry as written: how many bytes of the source, and their CRC-32.
struct EntryData {
  uint64_t size = 0;
  uint32_t crc32 = 0;
};

}  // namespace

struct ZipWriter::State {
  std::unique_ptr<platform::File> output;
  ZipWriterLimits limits;
  // Kept 64 bits wide so that the limits can be checked before anything wraps.
  uint64_t position = 0;
  uint64_t central_size = 0;  // bytes of the central headers of the entries so far
  ZipStatus pending_failure = ZipStatus::kOk;
  bool closed = false;
  std::vector<ZipEntryRecord> entries;
  std::vector<uint8_t> transfer = std::vector<uint8_t>(kTransferSize);
  // Made at the first deflated entry, with its threads, and kept for the next ones.
  std::unique_ptr<archive_internal::PieceDeflater> deflater;
  ProgressMeter* progress = nullptr;  // the entry being written's, while it is written

  // True when an entry that ends at `entry_end`, with a central header of `central_header_size`
  // bytes, leaves room for the central directory and the end record within the limit.
  bool Fits(uint64_t entry_end, size_t central_header_size) const {
    return entry_end + central_size + central_header_size + zf::kEndRecordSize <=
           limits.max_archive_size;
  }

  // Moves the output to the write position. A short write leaves the file's own position
  // anywhere in what it wrote; starting every entry and the central directory from the position
  // counted here keeps every offset in the central directory true.
  ZipStatus SeekToWritePosition() {
    if (!output->Seek(static_cast<int64_t>(position))) {
      pending_failure = ZipStatus::kSeekFailed;
      return ZipStatus::kSeekFailed;
    }
    return ZipStatus::kOk;
  }

  // A failed write may have put part of its bytes into the file. The next entry starts after
  // them, so that nothing stale is left behind the end record.
  void SkipPastFailedWrite() {
    const int64_t size = output->Size();
    if (size < 0) {
      pending_failure = ZipStatus::kSeekFailed;  // where the file ends is not known
    } else {
      position = std::max(position, static_cast<uint64_t>(size));
    }
  }

  ZipStatus AddEntry(ZipEntryRecord& record, platform::File& source,
                     const SourceFileInfo& source_info, const EntryPlan& plan);
  ZipStatus WriteEntry(ZipEntryRecord& record, platform::File& source,
                       const SourceFileInfo& source_info, const EntryPlan& plan);
  // Writes the entry's data from the write position on and sets the record's method and flags to
  // what was written.
  ZipStatus WriteEntryData(ZipEntryRecord& record, platform::File& source, const EntryPlan& plan,
                           EntryData* data);
  ZipStatus WriteStored(const ZipEntryRecord& record, platform::File& source, EntryData* data);
  // `past_limit` tells whether the deflated data would have taken the archive past its limit.
  ZipStatus WriteDeflated(const ZipEntryRecord& record, platform::File& source, EntryData* data,
                          bool* past_limit);
  // Copies the form's bytes. kOk; kWriteFailed when the output refused them; kReadFailed when
  // the form could not be read whole.
  ZipStatus CopyForm(const ZipEntryRecord& record, const CompressedForm& form);
  // Takes the write position back to `offset`, dropping what the file holds from there on.
  ZipStatus RewindTo(uint64_t offset);
  // Reads up to `size` bytes of the source, counting them. The number of bytes, 0 at the end, or
  // -1 when the read failed or the source grew past the limit.
  int64_t ReadSource(platform::File& source, uint8_t* buffer, size_t size, EntryData* data);
  // Appends entry data at the write position, refusing what would take the archive past its
  // limit.
  bool WriteData(const ZipEntryRecord& record, const uint8_t* bytes, size_t size);
  ZipStatus WriteCentralDirectory();
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

ZipWriter::~ZipWriter() = default;

std::unique_ptr<ZipWriter> ZipWriter::Create(const platform::Path& path, ZipStatus* status,
                                             const ZipWriterLimits& limits) {
  return Create(platform::Fs().CreateFile(path, platform::CreateMode::kReplace, 0), status, limits);
}

std::unique_ptr<ZipWriter> ZipWriter::Create(std::unique_ptr<platform::File> output,
                                             ZipStatus* status, const ZipWriterLimits& limits) {
  if (status != nullptr) *status = output ? ZipStatus::kOk : ZipStatus::kCannotOpen;
  if (!output) return nullptr;
  auto state = std::make_unique<State>();
  state->output = std::move(output);
  // Limits can be lowered, never raised past what the fields hold.
  const ZipWriterLimits format;
  state->limits.max_archive_size = std::min(limits.max_archive_size, format.max_archive_size);
  state->limits.max_source_size = std::min(limits.max_source_size, format.max_source_size);
  state->limits.max_entries = std::min(limits.max_entries, format.max_entries);
  state->limits.max_name_size = std::min(limits.max_name_size, format.max_name_size);
  return std::unique_ptr<ZipWriter>(new ZipWriter(std::move(state)));
}

ZipStatus ZipWriter::AddFile(std::u16string_view name, const platform::Path& source,
                             const ZipEntryOptions& options) {
  return AddFile(name, platform::Fs().OpenSharedRead(source), options);
}

ZipStatus ZipWriter::AddFile(std::u16string_view name, std::unique_ptr<platform::File> file,
                             const ZipEntryOptions& options) {
  State& state = *state_;
  std::string native_name = platform::ToNative(name);
  // A NUL would end the name early for many readers, so that they would see another name.
  if (native_name.find('\0') != std::string::npos) return ZipStatus::kBadArgument;
  if (state.pending_failure != ZipStatus::kOk) return ZipStatus::kPreviousFailure;
  if (state.closed) return ZipStatus::kAlreadyClosed;
  if (native_name.empty()) return ZipStatus::kBadArgument;
  if (native_name.size() > state.limits.max_name_size ||
      state.entries.size() >= state.limits.max_entries) {
    return ZipStatus::kBadArgument;
  }
  std::replace(native_name.begin(), native_name.end(), '\\', '/');

  if (!file) return ZipStatus::kCannotOpen;
  const std::optional<platform::FileInfo> info = file->Info();
  if (!info) return ZipStatus::kCannotOpen;
  const SourceFileInfo source_info = ReadSourceFileInfo(*info);
  if (source_info.size > state.limits.max_source_size) return ZipStatus::kBadArgument;

  ZipEntryRecord record;
  record.version_made_by = kVersionMadeBy;
  record.version_needed = kVersionNeeded;
  record.method = ChooseMethod(options.method, native_name);
  record.flags = NameFlags(native_name);
  EntryPlan plan;
  if (options.copy_from != nullptr && FormDescribes(*options.copy_from, *info)) {
    plan.copy_from = options.copy_from;
  }
  plan.store_unless_smaller = options.method == ZipMethod::kBySuffix;
  record.dos_date = source_info.dos_date;
  record.dos_time = source_info.dos_time;
  record.external_attributes = source_info.external_attributes;
  record.name = std::move(native_name);
  if (options.timestamp_field) {
    record.local_extra = TimestampField(source_info, FieldForm::kLocal);
    record.central_extra = TimestampField(source_info, FieldForm::kCentral);
  }
  state.progress = options.progress;
  const ZipStatus status = state.AddEntry(record, *file, source_info, plan);
  state.progress = nullptr;
  return status;
}

ZipStatus ZipWriter::State::AddEntry(ZipEntryRecord& record, platform::File& source,
                                     const SourceFileInfo& source_info, const EntryPlan& plan) {
  // A stored or copied entry's size is known now; a deflated one's is checked as its data goes
  // out.
  if (!Fits(position + record.LocalHeaderSize() + KnownDataSize(record, source_info, plan),
            record.CentralHeaderSize())) {
    return ZipStatus::kBadArgument;
  }
  if (const ZipStatus status = SeekToWritePosition(); status != ZipStatus::kOk) return status;
  const ZipStatus status = WriteEntry(record, source, source_info, plan);
  if (status == ZipStatus::kWriteFailed) SkipPastFailedWrite();
  if (status != ZipStatus::kOk) return status;
  central_size += record.CentralHeaderSize();
  entries.push_back(std::move(record));
  return ZipStatus::kOk;
}

ZipStatus ZipWriter::State::WriteEntry(ZipEntryRecord& record, platform::File& source,
                                       const SourceFileInfo& source_info, const EntryPlan& plan) {
  // Provisional values until the data is written; the sizes are below the limit, so they fit.
  record.local_header_offset = static_cast<uint32_t>(position);
  record.flags |= zf::kFlagDataDescriptor;
  record.compressed_size = static_cast<uint32_t>(KnownDataSize(record, source_info, plan));
  record.uncompressed_size = static_cast<uint32_t>(source_info.size);
  if (!output->Write(zf::EncodeLocalHeader(record).data(), record.LocalHeaderSize())) {
    return ZipStatus::kWriteFailed;
  }
  position += record.LocalHeaderSize();

  const uint64_t data_start = position;
  EntryData data;
  const ZipStatus data_status = WriteEntryData(record, source, plan, &data);
  if (data_status != ZipStatus::kOk) return data_status;

  record.flags &= static_cast<uint16_t>(~zf::kFlagDataDescriptor);
  record.crc = data.crc32;
  record.compressed_size = static_cast<uint32_t>(position - data_start);
  record.uncompressed_size = static_cast<uint32_t>(data.size);
  if (!output->Seek(record.local_header_offset)) {
    pending_failure = ZipStatus::kSeekFailed;
    return ZipStatus::kSeekFailed;
  }
  if (!output->Write(zf::EncodeLocalHeader(record).data(), record.LocalHeaderSize())) {
    return ZipStatus::kWriteFailed;
  }
  return ZipStatus::kOk;
}

ZipStatus ZipWriter::State::WriteEntryData(ZipEntryRecord& record, platform::File& source,
                                           const EntryPlan& plan, EntryData* data) {
  const uint64_t data_start = position;
  if (plan.copy_from != nullptr) {
    const CompressedForm& form = *plan.copy_from;
    const ZipStatus copied = CopyForm(record, form);
    if (copied == ZipStatus::kOk) {
      record.method = form.method;
      if (form.method == zf::kMethodDeflated) {
        record.flags |= form.option_flags & zf::kFlagCompressionOptions;
      }
      *data = EntryData{form.size, form.crc32};
      return ZipStatus::kOk;
    }
    if (copied != ZipStatus::kReadFailed) return copied;
    // The form could not be read (a bad sector of the source): the entry is made from the file
    // after all.
    if (const ZipStatus rewound = RewindTo(data_start); rewound != ZipStatus::kOk) return rewound;
  }
  if (record.method == zf::kMethodStored) return WriteStored(record, source, data);
  bool past_limit = false;
  const ZipStatus deflated = WriteDeflated(record, source, data, &past_limit);
  const bool shrank = deflated == ZipStatus::kOk && position - data_start < data->size;
  if (!plan.store_unless_smaller || shrank || (deflated != ZipStatus::kOk && !past_limit)) {
    return deflated;
  }
  // Data that deflate does not shrink (pictures, compressed parts) are stored instead, also when
  // their deflated form would not fit the archive and the stored one may.
  if (const ZipStatus rewound = RewindTo(data_start); rewound != ZipStatus::kOk) return rewound;
  if (!source.Seek(0)) return ZipStatus::kWriteFailed;
  record.method = zf::kMethodStored;
  *data = EntryData{};
  // The file's bytes were counted once already.
  ProgressMeter* const counted = std::exchange(progress, nullptr);
  const ZipStatus stored = WriteStored(record, source, data);
  progress = counted;
  return stored;
}

ZipStatus ZipWriter::State::RewindTo(uint64_t offset) {
  position = offset;
  if (!output->Seek(static_cast<int64_t>(offset)) ||
      !output->Truncate(static_cast<int64_t>(offset))) {
    pending_failure = ZipStatus::kSeekFailed;
    return ZipStatus::kSeekFailed;
  }
  return ZipStatus::kOk;
}

int64_t ZipWriter::State::ReadSource(platform::File& source, uint8_t* buffer, size_t size,
                                     EntryData* data) {
  const int64_t count = source.Read(buffer, size);
  if (count <= 0) return count;
  // A source that grew since it was opened must still fit the size field.
  data->size += static_cast<uint64_t>(count);
  if (data->size > limits.max_source_size) return -1;
  if (progress != nullptr) progress->Add(static_cast<uint64_t>(count));
  return count;
}

bool ZipWriter::State::WriteData(const ZipEntryRecord& record, const uint8_t* bytes, size_t size) {
  if (!Fits(position + size, record.CentralHeaderSize())) return false;
  if (!output->Write(bytes, size)) return false;
  position += size;
  return true;
}

ZipStatus ZipWriter::State::WriteStored(const ZipEntryRecord& record, platform::File& source,
                                        EntryData* data) {
  for (;;) {
    const int64_t count = ReadSource(source, transfer.data(), transfer.size(), data);
    if (count == 0) return ZipStatus::kOk;
    // A read error must not pass for the end of the file: the entry would be cut short silently.
    if (count < 0) return ZipStatus::kWriteFailed;
    data->crc32 =
        static_cast<uint32_t>(crc32(data->crc32, transfer.data(), static_cast<uInt>(count)));
    if (!WriteData(record, transfer.data(), static_cast<size_t>(count))) {
      return ZipStatus::kWriteFailed;
    }
  }
}

ZipStatus ZipWriter::State::WriteDeflated(const ZipEntryRecord& record, platform::File& source,
                                          EntryData* data, bool* past_limit) {
  if (!deflater) {
    deflater = std::make_unique<archive_internal::PieceDeflater>(
        archive_internal::DeflateSettings{kCompressionLevel});
  }
  bool read_failed = false;
  const archive_internal::DeflateOutcome outcome = deflater->Deflate(
      [&](uint8_t* buffer, size_t size) {
        const int64_t count = ReadSource(source, buffer, size, data);
        read_failed = read_failed || count < 0;
        return count;
      },
      [&](const uint8_t* bytes, size_t size) {
        *past_limit = !Fits(position + size, record.CentralHeaderSize());
        return !*past_limit && WriteData(record, bytes, size);
      });
  // A read error must not pass for the end of the file, nor a compressor error for a whole entry.
  if (!outcome.ok || read_failed) return ZipStatus::kWriteFailed;
  data->crc32 = outcome.crc32;
  return ZipStatus::kOk;
}

ZipStatus ZipWriter::State::CopyForm(const ZipEntryRecord& record, const CompressedForm& form) {
  uint64_t copied = 0;
  uint64_t counted = 0;  // of the file's bytes, in proportion to the compressed bytes copied
  while (copied < form.compressed_size) {
    const auto want =
        static_cast<size_t>(std::min<uint64_t>(transfer.size(), form.compressed_size - copied));
    const int64_t count = platform::ReadAt(*form.source, static_cast<int64_t>(form.offset + copied),
                                           transfer.data(), want);
    if (count <= 0) return ZipStatus::kReadFailed;
    if (!WriteData(record, transfer.data(), static_cast<size_t>(count))) {
      return ZipStatus::kWriteFailed;
    }
    copied += static_cast<uint64_t>(count);
    if (progress != nullptr) {
      const auto reached =
          static_cast<uint64_t>(static_cast<double>(form.size) * static_cast<double>(copied) /
                                static_cast<double>(form.compressed_size));
      progress->Add(reached - counted);
      counted = reached;
    }
  }
  if (progress != nullptr) progress->Add(form.size - counted);
  return ZipStatus::kOk;
}

ZipStatus ZipWriter::Close() {
  State& state = *state_;
  if (state.closed) return ZipStatus::kOk;
  state.closed = true;
  ZipStatus status = state.pending_failure;
  // After a failed repositioning the file's position is unknown, and a central directory written
  // there could land on top of entry data: the archive is given up instead.
  if (status == ZipStatus::kOk) status = state.SeekToWritePosition();
  if (status == ZipStatus::kOk) status = state.WriteCentralDirectory();
  state.entries.clear();
  state.entries.shrink_to_fit();
  state.output.reset();
  return status;
}

ZipStatus ZipWriter::State::WriteCentralDirectory() {
  const uint64_t central_offset = position;
  zf::ByteWriter batch;
  const auto flush = [&] {
    const bool written = output->Write(batch.bytes().data(), batch.bytes().size());
    position += batch.bytes().size();
    batch = zf::ByteWriter();
    return written;
  };
  for (const ZipEntryRecord& record : entries) {
    zf::AppendCentralHeader(record, batch);
    if (batch.bytes().size() >= kTransferSize && !flush()) return ZipStatus::kWriteFailed;
  }
  if (!flush()) return ZipStatus::kWriteFailed;
  const std::string end =
      zf::EncodeEndRecord(entries.size(), position - central_offset, central_offset);
  if (!output->Write(end.data(), end.size())) return ZipStatus::kWriteFailed;
  position += end.size();
  return ZipStatus::kOk;
}

bool HasStoredSuffix(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view suffix = name.substr(dot);
  static constexpr std::array<std::string_view, 8> kStoredSuffixes = {
      ".Z", ".zip", ".zoo", ".arc", ".lzh", ".arj", ".gz", ".tgz"};
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::any_of(kStoredSuffixes.begin(), kStoredSuffixes.end(), [&](std::string_view known) {
    return known.size() == suffix.size() &&
           std::equal(known.begin(), known.end(), suffix.begin(),
                      [&](char a, char b) { return lower(a) == lower(b); });
  });
}

}  // namespace vellomir
