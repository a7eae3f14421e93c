// A part checked on a thread of its own: the writer's blocks wait in a short queue, and the
// scanner reads them through a file of its own that hands them out in order.
#include "salvage/part_checks.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vellomir {

PartChecks::PartChecks() : entries_(std::make_unique<Entries>()) {}
PartChecks::~PartChecks() = default;
PartChecks::PartChecks(PartChecks&& other) noexcept : PartChecks() {
  std::swap(entries_, other.entries_);
}
PartChecks& PartChecks::operator=(PartChecks&& other) noexcept {
  std::swap(entries_, other.entries_);
  return *this;
}
void PartChecks::Clear() {
  entries_->by_file.clear();
}

namespace completion {
namespace {

// Bytes that may wait for the check; the writer waits beyond them, so memory stays small.
constexpr size_t kMaxWaiting = 16 * platform::kBlockSize;

}  // namespace

const EarlyCheck* FindEarlyCheck(const PartChecks* checks, std::string_view member,
                                 platform::File& file) {
  if (checks == nullptr) return nullptr;
  platform::Path relative = platform::FromNative(member);
  std::replace(relative.begin(), relative.end(), u'/', platform::kSeparator);
  const auto found = checks->entries().by_file.find(relative);
  if (found == checks->entries().by_file.end()) return nullptr;
  const std::optional<platform::FileInfo> info = file.Info();
  const EarlyCheck& check = found->second;
  if (!info || info->size != check.size || info->times.last_write != check.last_write ||
      info->identity != check.identity) {
    return nullptr;
  }
  return &check;
}

struct BackgroundPartCheck::Channel {
  // The part as the scanner reads it: the bytes fed so far, from the first on.
  class FedPart final : public platform::File {
   public:
    explicit FedPart(Channel& channel) : channel_(channel) {}
    int64_t ReadAt(int64_t offset, void* buffer, size_t size) override {
      return channel_.Read(offset, static_cast<uint8_t*>(buffer), size);
    }
    bool Seek(int64_t) override { return false; }
    int64_t Read(void*, size_t) override { return -1; }
    bool Write(const void*, size_t) override { return false; }
    int64_t Size() override { return -1; }
    bool IsDiskFile() override { return false; }
    std::optional<platform::FileInfo> Info() override { return std::nullopt; }
    bool SetTimes(const platform::FileTimes&) override { return false; }
    bool Sync() override { return false; }
    bool Truncate(int64_t) override { return false; }

   private:
    Channel& channel_;
  };

  // Waits until `size` bytes can be read, or what is left once the writer has ended; reads must
  // follow each other from the first byte on. -1 when the writer gave up.
  int64_t Read(int64_t offset, uint8_t* out, size_t size) {
    std::unique_lock<std::mutex> lock(mutex);
    if (offset < 0 || static_cast<uint64_t>(offset) != handed_out) return -1;
    changed.wait(lock, [&] { return given_up || ended || waiting >= size; });
    if (given_up) return -1;
    size_t done = 0;
    while (done < size && !blocks.empty()) {
      std::vector<uint8_t>& front = blocks.front();
      const size_t take = std::min(size - done, front.size() - front_used);
      std::memcpy(out + done, front.data() + front_used, take);
      done += take;
      front_used += take;
      if (front_used == front.size()) {
        blocks.pop_front();
        front_used = 0;
      }
    }
    waiting -= done;
    handed_out += done;
    changed.notify_all();
    return static_cast<int64_t>(done);
  }

  void Check() {
    FedPart part(*this);
    XmlScanResult scan = ScanXmlPart(part);
    const std::lock_guard<std::mutex> lock(mutex);
    result = std::move(scan);
    checked = true;
    blocks.clear();
    waiting = 0;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<uint8_t>> blocks;
  size_t front_used = 0;    // bytes of the first block already read
  size_t waiting = 0;       // bytes fed and not yet read
  uint64_t handed_out = 0;  // bytes read so far
  bool ended = false;       // the writer fed its last bytes
  bool given_up = false;    // the writer gave the check up
  bool checked = false;     // the check has its verdict
  std::optional<XmlScanResult> result;
  std::thread thread;
};

BackgroundPartCheck::BackgroundPartCheck() : channel_(std::make_unique<Channel>()) {
  try {
    channel_->thread = std::thread([channel = channel_.get()] { channel->Check(); });
  } catch (const std::system_error&) {
    channel_.reset();
  }
}

BackgroundPartCheck::~BackgroundPartCheck() {
  if (!channel_ || !channel_->thread.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(channel_->mutex);
    channel_->given_up = true;
    channel_->changed.notify_all();
  }
  channel_->thread.join();
}

void BackgroundPartCheck::Feed(std::span<const uint8_t> bytes) {
  if (!channel_ || bytes.empty()) return;
  Channel& channel = *channel_;
  std::vector<uint8_t> block(bytes.begin(), bytes.end());
  std::unique_lock<std::mutex> lock(channel.mutex);
  channel.changed.wait(lock, [&] { return channel.checked || channel.waiting < kMaxWaiting; });
  if (channel.checked) return;
  channel.waiting += block.size();
  channel.blocks.push_back(std::move(block));
  channel.changed.notify_all();
}

std::optional<XmlScanResult> BackgroundPartCheck::Finish() {
  if (!channel_ || !channel_->thread.joinable()) return std::nullopt;
  {
    const std::lock_guard<std::mutex> lock(channel_->mutex);
    channel_->ended = true;
    channel_->changed.notify_all();
  }
  channel_->thread.join();
  return std::move(channel_->result);
}

}  // namespace completion
}  // namespace vellomir
