// Checks on member names read from a damaged source.
#include "salvage/member_names.h"

#include <algorithm>
#include <array>

#include "platform/platform.h"
#include "salvage/odf_manifest.h"

namespace vellomir::salvage_internal {
namespace {

// Matched against the whole name, so "Object 1/content.xml" does not match here; the object folder
// check below catches it instead.
constexpr std::array<std::string_view, 7> kPartNames = {completion::kMimetypePath,
                                                        "content.xml",
                                                        "styles.xml",
                                                        "meta.xml",
                                                        "settings.xml",
                                                        "manifest.rdf",
                                                        completion::kManifestPath};
constexpr std::array<std::string_view, 4> kFolders = {"Pictures/", "Thumbnails/",
                                                      "Configurations2/", "ObjectReplacements/"};
constexpr std::string_view kObjectFolder = "Object ";

// Covers the C0 controls, DEL and the C1 range. It sees UTF-16 code units, and the surrogate units
// of characters beyond U+FFFF lie above this range, so those characters pass.
bool IsControlCharacter(char16_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// "Object 12/..." : an embedded object's folder.
bool IsInObjectFolder(std::string_view name) {
  if (!name.starts_with(kObjectFolder)) return false;
  name.remove_prefix(kObjectFolder.size());
  const size_t digits =
      static_cast<size_t>(std::find_if_not(name.begin(), name.end(), IsDigit) - name.begin());
  // At least one digit, then a slash: "Object 12/content.xml" leaves "12/content.xml", digits is 2
  // and name[2] is '/', so it passes, while "Object /x" and "Object 12" fail.
  return digits > 0 && digits < name.size() && name[digits] == '/';
}

}  // namespace

std::string_view NameAsTaken(std::string_view stored_name) {
  // With no zero byte, find gives npos and the whole name is kept; "a.xml" followed by a zero byte
  // and more bytes gives "a.xml".
  return stored_name.substr(0, stored_name.find('\0'));
}

bool IsSoundName(std::string_view name) {
  if (name.empty() || !platform::IsValidUtf8(name)) return false;
  // The UTF-8 check comes first, so the conversion only ever sees valid text.
  const std::u16string text = platform::FromNative(name);
  return std::none_of(text.begin(), text.end(), IsControlCharacter);
}

bool IsOpenDocumentMemberName(std::string_view name) {
  if (std::find(kPartNames.begin(), kPartNames.end(), name) != kPartNames.end()) return true;
  const auto in_folder = [name](std::string_view folder) { return name.starts_with(folder); };
  return std::any_of(kFolders.begin(), kFolders.end(), in_folder) || IsInObjectFolder(name);
}

bool MarksOpenDocumentPackage(std::string_view name) {
  return std::find(kOpenDocumentMarkers.begin(), kOpenDocumentMarkers.end(), name) !=
         kOpenDocumentMarkers.end();
}

}  // namespace vellomir::salvage_internal
