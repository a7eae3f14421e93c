// Arbitrary bytes as the compressed data of a spreadsheet's content.xml that was salvaged with
// damage: the workspace holds what inflate gave up to where it broke, and the completion goes on
// past the damage in the compressed bytes. It must end (libFuzzer's timeout says when it does
// not), change nothing outside the package, and leave a completed part that is well-formed and
// whose counts of rows kept after the damage add up.
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "fuzz_xml.h"
#include "platform/platform.h"
#include "salvage/part_completion.h"

namespace {

using vellomir::fuzz::Fail;

constexpr char kMimetype[] = "application/vnd.oasis.opendocument.spreadsheet";
// Inflated bytes kept at most: a few KiB of input may inflate a thousand times over.
constexpr size_t kMaxInflated = 16u << 20;

// What inflate gives of raw deflate data up to its end or to where it breaks.
std::string InflateUntilBroken(const uint8_t* data, size_t size) {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) Fail("no inflater");
  std::string out;
  std::vector<unsigned char> buffer(1 << 16);
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  int status = Z_OK;
  while (status == Z_OK && out.size() < kMaxInflated) {
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(buffer.size());
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - stream.avail_out);
    if (status == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  inflateEnd(&stream);
  return out;
}

}  // namespace

VELLOMIR_FUZZ_TARGET(ContentResumeInput) {
  using namespace vellomir;
  const std::string package = fuzz::ScratchFolder() + "/package";
  fuzz::RemoveTree(package);
  ::mkdir(package.c_str(), 0700);
  const std::string member = fuzz::WriteInput("content.deflated", data, size);
  if (!fuzz::WriteFile(package + "/mimetype", kMimetype) ||
      !fuzz::WriteFile(package + "/content.xml", InflateUntilBroken(data, size))) {
    Fail("cannot write the package");
  }
  std::unique_ptr<platform::File> source =
      platform::Fs().OpenSharedRead(platform::FromNative(member));
  if (!source) Fail("cannot open the member's bytes");
  const vellomir::DamagedContent damaged(vellomir::DeflatedLocation{source.get(), 0, size});
  CompletionOptions options;
  options.damaged = &damaged;

  const fuzz::ChangesOnlyBelow guard({package});
  const CompletionResult result =
      CompleteDamagedParts(platform::FromNative(package + "/"), u"Book.ods", options);
  guard.Check();

  for (const CompletedPart& part : result.parts) {
    if (part.name != u"content.xml" || part.action != CompletedPart::Action::kCompleted) continue;
    const std::optional<std::string> now = fuzz::ReadFile(package + "/content.xml");
    if (!now) Fail("a completed part is gone");
    if (fuzz::ParseError(*now, false)) Fail("a completed part that is not well-formed");
    if (part.resume && part.resume->rows_with_lost_cells == 0 && part.resume->cells_lost > 0) {
      Fail("cells lost without a row that lost them");
    }
  }
  return 0;
}
