// Arbitrary bytes as the content.xml of a spreadsheet package, completed in place. A part that is
// well-formed, or that the completion leaves alone, keeps every byte; a completed one is the
// part's own prefix followed by end tags, and is well-formed (with namespaces too, whenever the
// kept prefix was); a rebuilt manifest is well-formed and lists what is there; the other parts
// are never touched. Then the cells of what came back are counted against meta.xml's statistic:
// never a negative count, nothing at all for a removed content.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "fuzz_xml.h"
#include "platform/platform.h"
#include "salvage/part_completion.h"
#include "salvage/recovered_content.h"

namespace {

using vellomir::CompletedPart;
using vellomir::fuzz::Fail;
using vellomir::fuzz::ParseError;
using vellomir::fuzz::ReadFile;
using vellomir::fuzz::WriteFile;

constexpr char kMimetype[] = "application/vnd.oasis.opendocument.spreadsheet";
constexpr char kMeta[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-meta "
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:meta=\"urn:oasis:names:tc:opendocument:xmlns:meta:1.0\"><office:meta>"
    "<meta:document-statistic meta:cell-count=\"7\"/></office:meta></office:document-meta>";
constexpr char kStyles[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-styles "
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" office:version=\"1.3\"/>";

void CheckCompleted(const CompletedPart& part, std::string_view input, const std::string& now) {
  if (part.bytes_kept + part.bytes_dropped != input.size()) Fail("kept and dropped do not add up");
  if (part.bytes_kept > now.size() ||
      now.compare(0, part.bytes_kept, input.substr(0, part.bytes_kept)) != 0) {
    Fail("the completed part is not the damaged part's prefix");
  }
  if (ParseError(now, false)) Fail("a completed part that is not well-formed");
  const std::optional<uint64_t> namespace_error = ParseError(input, true);
  if ((!namespace_error || *namespace_error >= part.bytes_kept) && ParseError(now, true)) {
    Fail("a completed part that lost its namespace declarations");
  }
}

}  // namespace

VELLOMIR_FUZZ_TARGET(PartCompletionInput) {
  using namespace vellomir;
  const std::string package = fuzz::ScratchFolder() + "/package";
  fuzz::RemoveTree(package);
  ::mkdir(package.c_str(), 0700);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!WriteFile(package + "/mimetype", kMimetype) ||
      !WriteFile(package + "/styles.xml", kStyles) || !WriteFile(package + "/meta.xml", kMeta) ||
      !WriteFile(package + "/content.xml", input)) {
    Fail("cannot write the package");
  }

  const fuzz::ChangesOnlyBelow guard({package});
  const CompletionResult result =
      CompleteDamagedParts(platform::FromNative(package + "/"), u"Book.ods");
  guard.Check();
  if (!result.odf_package) Fail("a spreadsheet package not taken for one");

  const CompletedPart* content = nullptr;
  for (const CompletedPart& part : result.parts) {
    if (part.name == u"content.xml") content = &part;
    if (part.name == u"styles.xml" || part.name == u"mimetype" || part.name == u"meta.xml") {
      Fail("a sound part was changed");
    }
  }
  const std::optional<std::string> now = ReadFile(package + "/content.xml");
  if (content == nullptr || content->action == CompletedPart::Action::kLeftDamaged) {
    if (now != input) Fail("a part left alone was changed");
  } else if (content->action == CompletedPart::Action::kRemoved) {
    if (now) Fail("a removed part is still there");
  } else if (content->action == CompletedPart::Action::kCompleted) {
    if (!now) Fail("a completed part is gone");
    CheckCompleted(*content, input, *now);
  } else if (content->action == CompletedPart::Action::kKeptEncrypted) {
    // Bytes that are no text and take many values, without a manifest to say otherwise, are taken
    // for an encrypted part: kept byte for byte.
    if (now != input) Fail("a part kept as encrypted was changed");
  } else {
    Fail("content.xml rebuilt");
  }
  if (content != nullptr && !ParseError(input, false)) Fail("a well-formed part was touched");
  if (ReadFile(package + "/styles.xml") != kStyles ||
      ReadFile(package + "/mimetype") != kMimetype || ReadFile(package + "/meta.xml") != kMeta) {
    Fail("a sound part was changed");
  }

  // Nothing when the content lies beyond the scanner's bounds; else a count against the 7 cells.
  const std::optional<RecoveredContent> recovered =
      CountRecoveredContent(platform::FromNative(package + "/"));
  if (!now && (!recovered || recovered->counted != 0)) Fail("a removed content counted cells");
  if (recovered && (recovered->expected != 7 || recovered->counted < 0)) {
    Fail("a count that does not fit the statistic");
  }

  const std::optional<std::string> manifest = ReadFile(package + "/META-INF/manifest.xml");
  if (content != nullptr && content->action == CompletedPart::Action::kKeptEncrypted) {
    // The key parameters of an encrypted part were in the lost manifest: none is written as if
    // the part were plain.
    if (manifest) Fail("a plain manifest beside a part kept as encrypted");
    return 0;
  }
  if (!manifest || ParseError(*manifest, true)) Fail("the rebuilt manifest is not well-formed");
  if (now && manifest->find("manifest:full-path=\"content.xml\"") == std::string::npos) {
    Fail("the rebuilt manifest does not list content.xml");
  }
  return 0;
}
