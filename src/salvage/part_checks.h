// Checks of XML parts made while the salvage writes them, private to the salvage library.
//
// Checking a large part (a content.xml of a hundred megabytes) takes longer than decoding it. So
// the salvage hands every block of such a part, as it writes it, to a BackgroundPartCheck, which
// checks it on a thread of its own; the completion step then takes that check instead of reading
// the part again, as long as the part's file is still as it was written (same size, same
// modification time). The check sees exactly the blocks the file received, in the same pieces a
// check of the file would read, so its verdict is the same.
//
// Usage:
//   BackgroundPartCheck check;
//   for (each block written to the part's file) check.Feed(block);
//   std::optional<XmlScanResult> result = check.Finish();
#ifndef VELLOMIR_SALVAGE_PART_CHECKS_H_
#define VELLOMIR_SALVAGE_PART_CHECKS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/platform.h"
#include "salvage/part_completion.h"
#include "salvage/xml_part_scanner.h"

namespace vellomir {

namespace completion {

// One part's check and the state of its file when the check was made.
struct EarlyCheck {
  XmlScanResult scan;
  uint64_t size = 0;
  platform::FileTime last_write = 0;
  uint64_t identity = 0;  // the file's, as platform::FileInfo gives it
};

// The check in `checks` of the part `member` ("/" between folders) whose file is open as `file`,
// while it is still the same file, with the size and modification time it had when the check was
// made.
const EarlyCheck* FindEarlyCheck(const PartChecks* checks, std::string_view member,
                                 platform::File& file);

// Checks one part on a thread of its own from the blocks it is fed. Without a thread to be had,
// it keeps nothing and Finish gives nothing.
class BackgroundPartCheck {
 public:
  BackgroundPartCheck();
  // Gives up a check that was not finished and ends the thread.
  ~BackgroundPartCheck();
  BackgroundPartCheck(const BackgroundPartCheck&) = delete;
  BackgroundPartCheck& operator=(const BackgroundPartCheck&) = delete;

  // The next bytes of the part. Waits while the check is more than a few blocks behind; once the
  // check has its verdict (a damaged part stops it early), the rest is dropped.
  void Feed(std::span<const uint8_t> bytes);
  // The part ends here: waits for the check and gives its verdict.
  std::optional<XmlScanResult> Finish();

 private:
  struct Channel;
  std::unique_ptr<Channel> channel_;
};

}  // namespace completion

// The checks, by the part's path below the workspace folder.
struct PartChecks::Entries {
  std::map<platform::Path, completion::EarlyCheck> by_file;
};

}  // namespace vellomir

#endif  // VELLOMIR_SALVAGE_PART_CHECKS_H_
