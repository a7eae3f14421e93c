// What a member name read from a damaged source may be trusted with. Private to the member
// salvage.
#ifndef VELLOMIR_SALVAGE_MEMBER_NAMES_H_
#define VELLOMIR_SALVAGE_MEMBER_NAMES_H_

#include <array>
#include <string_view>

namespace vellomir::salvage_internal {

// The name as the salvage takes it from its bytes: up to the first zero byte.
std::string_view NameAsTaken(std::string_view stored_name);

// True for a name that an office program accepts in a package: not empty, valid UTF-8, and free
// of control characters (U+0000 to U+001F, U+007F to U+009F).
bool IsSoundName(std::string_view name);

// True for the names an OpenDocument package holds: its parts (mimetype, content.xml,
// styles.xml, meta.xml, settings.xml, manifest.rdf, META-INF/manifest.xml) and what lies in the
// folders office programs write (Pictures/, Thumbnails/, Configurations2/, ObjectReplacements/,
// and "Object N/" for embedded objects).
bool IsOpenDocumentMemberName(std::string_view name);

// The names that mark a package as OpenDocument.
inline constexpr std::array<std::string_view, 4> kOpenDocumentMarkers = {
    "mimetype", "content.xml", "styles.xml", "META-INF/manifest.xml"};
bool MarksOpenDocumentPackage(std::string_view name);

}  // namespace vellomir::salvage_internal

#endif  // VELLOMIR_SALVAGE_MEMBER_NAMES_H_
