// Deflate in pieces on every core: the caller reads pieces into a ring of slots and hands them to
// the compressing threads, and writes the finished ones out strictly in order. While it waits for
// the next piece to write, it compresses queued pieces itself, so no core idles and no more
// threads run than there are cores.
#include "archive/piece_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vellomir::archive_internal {
namespace {

// How far back deflate may refer: each piece is primed with this much of the data before it.
constexpr size_t kWindowSize = 32 * 1024;
constexpr int kRawDeflateWindowBits = -15;  // 32 KiB window, no zlib header or trailer
constexpr int kDeflateMemLevel = 8;
// Pieces in flight per compressing thread: one being compressed and one waiting, so that no thread
// idles while the caller reads or writes.
constexpr size_t kPiecesPerThread = 2;
// Room beyond deflateBound for the empty stored block a sync flush ends with.
constexpr size_t kFlushRoom = 16;

struct Piece {
  enum class State { kFree, kQueued, kCompressing, kDone, kFailed };

  // The dictionary ends where the data begin, at kWindowSize, so that both lie in one buffer.
  std::vector<uint8_t> input;
  size_t dictionary = 0;  // bytes before kWindowSize
  size_t size = 0;        // bytes of data from kWindowSize on
  bool last = false;      // ends the stream
  std::vector<uint8_t> output;
  size_t output_size = 0;
  uint32_t crc32 = 0;
  State state = State::kFree;

  const uint8_t* data() const { return input.data() + kWindowSize; }
  uint8_t* data() { return input.data() + kWindowSize; }
};

// One raw deflate stream state, reset for every piece.
class Compressor {
 public:
  explicit Compressor(int level) {
    ready_ = deflateInit2(&stream_, level, Z_DEFLATED, kRawDeflateWindowBits, kDeflateMemLevel,
                          Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Compressor() {
    if (ready_) deflateEnd(&stream_);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  bool Compress(Piece& piece) {
    if (!ready_ || deflateReset(&stream_) != Z_OK) return false;
    if (piece.dictionary > 0 && deflateSetDictionary(&stream_, piece.data() - piece.dictionary,
                                                     static_cast<uInt>(piece.dictionary)) != Z_OK) {
      return false;
    }
    stream_.next_in = piece.data();
    stream_.avail_in = static_cast<uInt>(piece.size);
    const size_t bound = deflateBound(&stream_, static_cast<uLong>(piece.size)) + kFlushRoom;
    if (piece.output.size() < bound) piece.output.resize(bound);
    piece.output_size = 0;
    // A sync flush ends the piece on a byte boundary without a final block, so that the next
    // piece's blocks can follow it directly.
    const int flush = piece.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      stream_.next_out = piece.output.data() + piece.output_size;
      stream_.avail_out = static_cast<uInt>(piece.output.size() - piece.output_size);
      const int status = deflate(&stream_, flush);
      piece.output_size = piece.output.size() - stream_.avail_out;
      if (status == Z_STREAM_ERROR) return false;
      if (piece.last ? status == Z_STREAM_END : stream_.avail_out > 0) break;
      if (stream_.avail_out > 0) return false;  // no progress, and no end
      piece.output.resize(piece.output.size() * 2);
    }
    piece.crc32 = static_cast<uint32_t>(crc32(0, piece.data(), static_cast<uInt>(piece.size)));
    return true;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

unsigned ThreadsFor(unsigned requested) {
  if (requested > 0) return requested;
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

struct PieceDeflater::Pipeline {
  explicit Pipeline(const DeflateSettings& settings)
      : settings(settings),
        helpers(ThreadsFor(settings.threads) - 1),
        pieces(std::max<size_t>(2, (helpers + 1) * kPiecesPerThread + 1)),
        caller(settings.level) {
    for (Piece& piece : pieces) piece.input.resize(kWindowSize + settings.piece_size);
  }

  ~Pipeline() {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    work_ready.notify_all();
    for (std::thread& thread : threads) thread.join();
  }

  DeflateOutcome Deflate(const DeflateReader& read, const DeflateWriter& write);

  Piece& At(uint64_t index) { return pieces[index % pieces.size()]; }
  // Reads the next piece into `piece`, primed with the end of `previous`. False on a failed read.
  bool Fill(const DeflateReader& read, Piece& piece, const Piece* previous, uint64_t* total);
  // Compresses the piece on a thread, or at once on the caller's when it is the whole stream or
  // no other thread is to be had.
  void Submit(uint64_t index);
  bool IsFinished(uint64_t index);
  // Waits until the piece is compressed, compressing queued pieces meanwhile. False when its
  // compression failed.
  bool AwaitPiece(uint64_t index);
  // Waits until no thread works on any piece, drops the queue and frees every slot.
  void Abandon();
  void StartThreads();
  void Work(Compressor& compressor);
  // Takes the first queued piece and compresses it with the lock released. `lock` holds the
  // mutex, and holds it again on return; the queue is not empty.
  void CompressFirstQueued(std::unique_lock<std::mutex>& lock, Compressor& compressor);
  void Finish(Piece& piece, bool compressed);

  const DeflateSettings settings;
  const unsigned helpers;  // threads besides the caller's
  std::vector<Piece> pieces;
  Compressor caller;

  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable piece_finished;
  std::deque<Piece*> queue;
  bool stopping = false;
  bool threads_started = false;
  std::vector<std::thread> threads;
};

bool PieceDeflater::Pipeline::Fill(const DeflateReader& read, Piece& piece, const Piece* previous,
                                   uint64_t* total) {
  piece.dictionary = 0;
  if (previous != nullptr) {
    const size_t available = previous->dictionary + previous->size;
    const size_t take = std::min(kWindowSize, available);
    std::memcpy(piece.data() - take, previous->data() + previous->size - take, take);
    piece.dictionary = take;
  }
  piece.size = 0;
  piece.last = false;
  while (piece.size < settings.piece_size) {
    const int64_t count = read(piece.data() + piece.size, settings.piece_size - piece.size);
    if (count < 0) return false;
    if (count == 0) break;
    piece.size += static_cast<size_t>(count);
    *total += static_cast<uint64_t>(count);
  }
  return true;
}

void PieceDeflater::Pipeline::Finish(Piece& piece, bool compressed) {
  piece.state = compressed ? Piece::State::kDone : Piece::State::kFailed;
  piece_finished.notify_all();
}

void PieceDeflater::Pipeline::Submit(uint64_t index) {
  Piece& piece = At(index);
  const bool whole_stream = index == 0 && piece.last;
  if (!whole_stream && helpers > 0) StartThreads();
  std::unique_lock<std::mutex> lock(mutex);
  if (whole_stream || threads.empty()) {
    lock.unlock();
    const bool compressed = caller.Compress(piece);
    lock.lock();
    Finish(piece, compressed);
    return;
  }
  piece.state = Piece::State::kQueued;
  queue.push_back(&piece);
  work_ready.notify_one();
}

void PieceDeflater::Pipeline::StartThreads() {
  if (threads_started) return;
  threads_started = true;
  for (unsigned i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back([this] {
        Compressor compressor(settings.level);
        Work(compressor);
      });
    } catch (const std::system_error&) {
      break;  // fewer threads: the caller compresses what they do not
    }
  }
}

void PieceDeflater::Pipeline::Work(Compressor& compressor) {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    work_ready.wait(lock, [this] { return stopping || !queue.empty(); });
    if (queue.empty()) return;  // stopping
    CompressFirstQueued(lock, compressor);
  }
}

void PieceDeflater::Pipeline::CompressFirstQueued(std::unique_lock<std::mutex>& lock,
                                                  Compressor& compressor) {
  Piece& piece = *queue.front();
  queue.pop_front();
  piece.state = Piece::State::kCompressing;
  lock.unlock();
  const bool compressed = compressor.Compress(piece);
  lock.lock();
  Finish(piece, compressed);
}

bool PieceDeflater::Pipeline::IsFinished(uint64_t index) {
  const std::lock_guard<std::mutex> lock(mutex);
  const Piece::State state = At(index).state;
  return state == Piece::State::kDone || state == Piece::State::kFailed;
}

bool PieceDeflater::Pipeline::AwaitPiece(uint64_t index) {
  Piece& awaited = At(index);
  std::unique_lock<std::mutex> lock(mutex);
  while (awaited.state == Piece::State::kQueued || awaited.state == Piece::State::kCompressing) {
    if (queue.empty()) {
      piece_finished.wait(lock);
    } else {
      CompressFirstQueued(lock, caller);
    }
  }
  return awaited.state == Piece::State::kDone;
}

void PieceDeflater::Pipeline::Abandon() {
  std::unique_lock<std::mutex> lock(mutex);
  for (Piece* piece : queue) piece->state = Piece::State::kFree;
  queue.clear();
  piece_finished.wait(lock, [this] {
    return std::none_of(pieces.begin(), pieces.end(), [](const Piece& piece) {
      return piece.state == Piece::State::kCompressing;
    });
  });
  for (Piece& piece : pieces) piece.state = Piece::State::kFree;
}

DeflateOutcome PieceDeflater::Pipeline::Deflate(const DeflateReader& read,
                                                const DeflateWriter& write) {
  DeflateOutcome outcome;
  uint64_t next_to_write = 0;
  const auto write_next = [&]() {
    Piece& piece = At(next_to_write);
    if (!AwaitPiece(next_to_write)) return false;
    if (piece.output_size > 0 && !write(piece.output.data(), piece.output_size)) return false;
    outcome.written += piece.output_size;
    outcome.crc32 = static_cast<uint32_t>(
        crc32_combine(outcome.crc32, piece.crc32, static_cast<z_off_t>(piece.size)));
    {
      const std::lock_guard<std::mutex> lock(mutex);
      piece.state = Piece::State::kFree;
    }
    ++next_to_write;
    return true;
  };
  const auto fail = [&]() {
    Abandon();
    return outcome;
  };

  // Each piece is read before the one before it is handed out, so that the last piece is known
  // to be the last and ends the stream.
  uint64_t current = 0;
  if (!Fill(read, At(0), nullptr, &outcome.read)) return fail();
  for (;;) {
    const uint64_t next = current + 1;
    // The slot of the next piece is free once the piece that had it is written.
    while (next_to_write + pieces.size() <= next) {
      if (!write_next()) return fail();
    }
    if (!Fill(read, At(next), &At(current), &outcome.read)) return fail();
    At(current).last = At(next).size == 0;
    const bool last = At(current).last;
    Submit(current);
    while (next_to_write <= current && IsFinished(next_to_write)) {
      if (!write_next()) return fail();
    }
    if (last) break;
    current = next;
  }
  while (next_to_write <= current) {
    if (!write_next()) return fail();
  }
  outcome.ok = true;
  return outcome;
}

PieceDeflater::PieceDeflater(const DeflateSettings& settings)
    : pipeline_(std::make_unique<Pipeline>(settings)) {}

PieceDeflater::~PieceDeflater() = default;

DeflateOutcome PieceDeflater::Deflate(const DeflateReader& read, const DeflateWriter& write) {
  return pipeline_->Deflate(read, write);
}

}  // namespace vellomir::archive_internal
