// The process-wide choice of file system and the read helpers shared by every implementation.
#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/platform.h"

namespace vellomir::platform {
namespace {

// Null while no test replacement is in place, so Fs() falls through to SystemFs().
std::atomic<FileSystem*> g_replacement{nullptr};

}  // namespace

FileSystem& Fs() {
  FileSystem* replacement = g_replacement.load(std::memory_order_acquire);
  return replacement != nullptr ? *replacement : SystemFs();
}

ScopedFileSystem::ScopedFileSystem(FileSystem& replacement)
    : previous_(g_replacement.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedFileSystem::~ScopedFileSystem() {
  g_replacement.store(previous_, std::memory_order_release);
}

int64_t File::ReadAt(int64_t offset, void* buffer, size_t size) {
  // A failed seek is reported as a failed read, -1.
  if (!Seek(offset)) return -1;
  return Read(buffer, size);
}

int64_t ReadAt(File& file, int64_t offset, void* buffer, size_t size) {
  return file.ReadAt(offset, buffer, size);
}

bool ReadExactAt(File& file, int64_t offset, void* buffer, size_t size) {
  // An early end, a short read and a failure all give false.
  return ReadAt(file, offset, buffer, size) == static_cast<int64_t>(size);
}

CopyResult CopyRange(File& from, int64_t offset, uint64_t count, File& to,
                     ReadFailure on_read_failure,
                     const std::function<void(std::span<const uint8_t>)>& observe) {
  CopyResult result;
  // Sized by the smaller of count and kBlockSize; a count of 0 gives an empty block and the loop
  // never runs.
  std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(count, kBlockSize)));
  size_t piece = block.size();
  while (result.bytes < count) {
    const auto want = static_cast<size_t>(std::min<uint64_t>(piece, count - result.bytes));
    const int64_t n = ReadAt(from, offset + static_cast<int64_t>(result.bytes), block.data(), want);
    // Under kEndsTheCopy the first failed block is read again from the same offset in kPieceSize
    // pieces; a failure once pieces are small ends the copy with read_failed set.
    if (n < 0 && on_read_failure == ReadFailure::kEndsTheCopy && piece > kPieceSize) {
      piece = kPieceSize;  // the bytes before the bad sector are read in small pieces
      continue;
    }
    if (n < 0) result.read_failed = true;
    // A read of 0 is the source's end: the copy stops short of count with no failure flag.
    if (n <= 0) break;
    const auto got = static_cast<size_t>(n);
    if (!to.Write(block.data(), got)) {
      result.write_failed = true;
      break;
    }
    // The observer sees only bytes that were written, in the order written.
    if (observe) observe(std::span<const uint8_t>(block.data(), got));
    result.bytes += got;
  }
  return result;
}

}  // namespace vellomir::platform
