/*
 * Reads and writes the manifest of an OpenDocument package and chooses the media types it lists. A
 * document's type comes from its file's extension or from what a scan of its content found, and a
 * member's from its folder or extension, each by a table lookup that gives an empty view when
 * nothing matches. ManifestReader is fed start tags with their depth, the root at 1: it keeps the
 * "/" entry's media type, marks which listed paths are in its member set, counts listed files it
 * lacks, and gathers each entry's encryption details with the places their attributes were
 * written. WithAttributeValue rewrites one attribute in a tag's raw text, and the render functions
 * write a whole manifest or only entries to add, with values escaped.
 */
#include "salvage/odf_manifest.h"

#include <array>
#include <cstdint>
#include <utility>

namespace vellomir::completion {

namespace {

constexpr std::string_view kManifestNamespace =
    "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0";

// Only the letters A to Z change; every other byte, UTF-8 bytes included, passes unchanged.
char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The extension is what follows the last dot of the last path segment, lowered: "Pictures/a.B.PNG"
// gives "png", while "dir.d/name" and "name." give an empty string.
std::string LowerExtension(std::string_view path) {
  const size_t name_start = path.rfind('/');
  const std::string_view name =
      name_start == std::string_view::npos ? path : path.substr(name_start + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string extension;
  for (const char c : name.substr(dot + 1)) extension += LowerAscii(c);
  return extension;
}

// A linear search over a small table; a key that no pair holds gives an empty view, which the
// media-type functions pass on as no match.
template <size_t N>
std::string_view Lookup(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                        std::string_view key) {
  for (const auto& [from, to] : table) {
    if (from == key) return to;
  }
  return {};
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kDocumentExtensions = {{
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"ots", "application/vnd.oasis.opendocument.spreadsheet-template"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ott", "application/vnd.oasis.opendocument.text-template"},
    {"odm", "application/vnd.oasis.opendocument.text-master"},
    {"otm", "application/vnd.oasis.opendocument.text-master-template"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"otp", "application/vnd.oasis.opendocument.presentation-template"},
    {"odg", "application/vnd.oasis.opendocument.graphics"},
    {"otg", "application/vnd.oasis.opendocument.graphics-template"},
    {"odc", "application/vnd.oasis.opendocument.chart"},
    {"otc", "application/vnd.oasis.opendocument.chart-template"},
    {"odf", "application/vnd.oasis.opendocument.formula"},
    {"otf", "application/vnd.oasis.opendocument.formula-template"},
    {"odi", "application/vnd.oasis.opendocument.image"},
    {"oti", "application/vnd.oasis.opendocument.image-template"},
    {"odb", "application/vnd.oasis.opendocument.base"},
}};

// The child of office:body names the kind of document.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kBodyKinds = {{
    {"spreadsheet", "application/vnd.oasis.opendocument.spreadsheet"},
    {"text", "application/vnd.oasis.opendocument.text"},
    {"presentation", "application/vnd.oasis.opendocument.presentation"},
    {"drawing", "application/vnd.oasis.opendocument.graphics"},
    {"chart", "application/vnd.oasis.opendocument.chart"},
    {"image", "application/vnd.oasis.opendocument.image"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kMemberExtensions = {{
    {"xml", "text/xml"},
    {"rdf", "application/rdf+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"webp", "image/webp"},
    {"wmf", "image/x-wmf"},
    {"emf", "image/x-emf"},
    {"pdf", "application/pdf"},
}};

// The pictures that stand in for embedded objects have no extension; office programs write them
// as metafiles.
constexpr std::string_view kObjectReplacementFolder = "ObjectReplacements/";
constexpr std::string_view kObjectReplacementMediaType =
    "application/x-openoffice-gdimetafile;windows_formatname=\"GDIMetaFile\"";

// Decodes one UTF-8 sequence at `at`; false for a malformed one (overlong forms and surrogates
// included).
bool DecodeUtf8(std::string_view text, size_t& at, uint32_t& code_point) {
  // Expects `at` below text.size(). The lead byte sets the length and the least value that length
  // may code, so an overlong form fails: C0 80 decodes to 0, below the minimum 0x80. E2 82 AC
  // builds 0x2, then 0x82, then 0x20AC, which passes. Stray continuation bytes and leads from F8
  // up fall to the last branch.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length;
  uint32_t minimum;
  if (lead < 0x80) {
    code_point = lead;
    ++at;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, minimum = 0x80, code_point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, code_point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, code_point = lead & 0x07;
  } else {
    return false;
  }
  // As `at` is below the size, the subtraction cannot wrap; a sequence cut off by the end of the
  // text fails here.
  if (text.size() - at < length) return false;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return false;
    code_point = (code_point << 6) | (byte(at + i) & 0x3F);
  }
  at += length;
  return code_point >= minimum && code_point <= 0x10FFFF &&
         !(code_point >= 0xD800 && code_point <= 0xDFFF);
}

// The characters XML 1.0 allows in a document: controls other than tab and line ends, surrogates,
// U+FFFE and U+FFFF are out.
bool IsXmlCharacter(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Escapes a text for an attribute value in double quotes. Tabs and line ends become character
// references, as a parser would otherwise turn them into blanks.
void AppendAttributeValue(std::string& out, std::string_view value) {
  for (const char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
}

// Appends ` name="value"`, the value escaped.
void AppendAttribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  AppendAttributeValue(out, value);
  out += '"';
}

// Encryption values are short texts (base64 of a few bytes, names, numbers); a longer one is not
// one of them and is taken as missing.
constexpr size_t kLongestEncryptionValue = 1024;

// A missing value and one longer than the bound both come out as an empty string, so readers
// cannot tell them apart.
std::string BoundedValue(std::optional<std::string_view> value) {
  if (!value || value->size() > kLongestEncryptionValue) return {};
  return std::string(*value);
}

// Pairs the tag's place with the attribute's name as the attributes give it for the manifest
// namespace; nothing when the tag lacks that attribute.
std::optional<AttributePlace> PlaceOf(const XmlAttributes& attributes, std::string_view local,
                                      XmlTagPlace tag) {
  const std::optional<std::string_view> name =
      attributes.WrittenName(XmlNamespace::kManifest, local);
  if (!name) return std::nullopt;
  return AttributePlace{tag, std::string(*name)};
}

// The version goes only where it is not empty. With kOnEachEntry every entry declares the
// manifest: prefix itself, so it reads right even inside a root that does not bind that prefix.
void AppendEntry(std::string& out, const ManifestEntry& entry, std::string_view version,
                 PrefixDeclaration prefix) {
  out += " <manifest:file-entry";
  if (prefix == PrefixDeclaration::kOnEachEntry) {
    AppendAttribute(out, "xmlns:manifest", kManifestNamespace);
  }
  AppendAttribute(out, "manifest:full-path", entry.path);
  if (!version.empty()) AppendAttribute(out, "manifest:version", version);
  AppendAttribute(out, "manifest:media-type", entry.media_type);
  out += "/>\n";
}

}  // namespace

// Unlike the narrow form above, this splits at either slash and gives nothing for a non-ASCII
// extension: "Report.ODT" gives "odt", while a name ending in ".ödt" gives an empty string.
std::string LowerExtension(std::u16string_view path) {
  const size_t name_start = path.find_last_of(u"/\\");
  const std::u16string_view name =
      name_start == std::u16string_view::npos ? path : path.substr(name_start + 1);
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos) return {};
  std::string extension;
  for (const char16_t c : name.substr(dot + 1)) {
    if (c > 0x7F) return {};
    extension += LowerAscii(static_cast<char>(c));
  }
  return extension;
}

bool IsPlausibleMediaType(std::string_view text) {
  // Asks for a slash, at most 255 bytes and only printable ASCII without blanks: "text/xml"
  // passes, "text / xml" fails. Where char is signed, bytes from 0x80 up are negative and fail the
  // first test, so they are refused either way.
  if (text.empty() || text.size() > 255 || text.find('/') == std::string_view::npos) return false;
  for (const char c : text) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

std::string_view MediaTypeForExtension(std::u16string_view file_name) {
  return Lookup(kDocumentExtensions, LowerExtension(file_name));
}

std::string_view MediaTypeForContent(const XmlScanResult& content) {
  // A MathML root named math is checked first; any other content is typed by the kind of
  // office:body it holds, empty when that kind is unknown.
  if (content.root_ns == XmlNamespace::kMathMl && content.root_local == "math") {
    return "application/vnd.oasis.opendocument.formula";
  }
  return Lookup(kBodyKinds, content.body_kind);
}

std::string_view MediaTypeForMember(std::string_view path) {
  // The folder is checked before the extension, so every picture in it gets the metafile type
  // whatever its name ends with.
  if (path.starts_with(kObjectReplacementFolder)) return kObjectReplacementMediaType;
  return Lookup(kMemberExtensions, LowerExtension(path));
}

// The path must decode whole as UTF-8 of characters XML allows, as it goes into an attribute
// value; a path holding the byte 01 fails on U+0001, and an empty path fails too.
bool CanBeListed(std::string_view path) {
  if (path.empty()) return false;
  size_t at = 0;
  while (at < path.size()) {
    uint32_t code_point = 0;
    if (!DecodeUtf8(path, at, code_point) || !IsXmlCharacter(code_point)) return false;
  }
  return true;
}

void ManifestReader::OnStartTag(size_t depth, XmlNamespace ns, std::string_view local,
                                const XmlAttributes& attributes, XmlTagPlace place) {
  // The root tag decides whether the tags below are read at all, and whether it binds manifest: to
  // the manifest namespace itself.
  if (depth == 1) {
    is_manifest_ = ns == XmlNamespace::kManifest && local == "manifest";
    root_binds_prefix_ = attributes.FindQualified("xmlns:manifest") == kManifestNamespace;
    return;
  }
  // A new file entry, or a new child of one, ends what was being read at that depth or deeper.
  if (depth == 2) entry_path_.reset();
  if (depth <= 3) encryption_ = nullptr;
  if (!is_manifest_ || ns != XmlNamespace::kManifest) return;
  if (depth == 2 && local == "file-entry") {
    ReadFileEntry(attributes, place);
  } else if (depth == 3 && local == "encryption-data" && entry_path_) {
    ReadEncryptionData(attributes, place);
  } else if (depth == 4 && encryption_ != nullptr) {
    ReadEncryptionDetail(local, attributes, place);
  }
}

// An entry without full-path is passed over. A path not in the member set gets no entry_path_, so
// encryption data under it are ignored, and it counts as absent only when it is not a folder's
// path ending in a slash.
void ManifestReader::ReadFileEntry(const XmlAttributes& attributes, XmlTagPlace place) {
  const std::optional<std::string_view> path =
      attributes.Find(XmlNamespace::kManifest, "full-path");
  if (!path) return;
  // "/" stands for the document itself; the first such entry wins, and one without a media-type
  // still counts, as an empty string.
  if (*path == "/") {
    if (!root_media_type_) {
      root_media_type_ =
          std::string(attributes.Find(XmlNamespace::kManifest, "media-type").value_or(""));
    }
    return;
  }
  const std::string listed(*path);
  if (members_.count(listed) == 0) {
    if (!listed.ends_with('/')) ++listed_but_absent_;
    return;
  }
  listed_.insert(listed);
  entry_path_ = listed;
  // The size sits on the file entry but belongs with its encryption data, so it is kept until an
  // encryption-data child takes it.
  entry_size_ = BoundedValue(attributes.Find(XmlNamespace::kManifest, "size"));
  entry_size_place_ = PlaceOf(attributes, "size", place);
}

void ManifestReader::ReadEncryptionData(const XmlAttributes& attributes, XmlTagPlace place) {
  // Assigning a fresh value means a second encryption-data for the same path replaces the first
  // instead of merging with it.
  EncryptedEntry& entry = encrypted_[*entry_path_];
  entry = EncryptedEntry{};
  entry.attributes.size = entry_size_;
  entry.size = entry_size_place_;
  entry.attributes.checksum_type =
      BoundedValue(attributes.Find(XmlNamespace::kManifest, "checksum-type"));
  entry.attributes.checksum = BoundedValue(attributes.Find(XmlNamespace::kManifest, "checksum"));
  entry.checksum = PlaceOf(attributes, "checksum", place);
  encryption_ = &entry;
}

void ManifestReader::ReadEncryptionDetail(std::string_view local, const XmlAttributes& attributes,
                                          XmlTagPlace place) {
  EncryptionAttributes& out = encryption_->attributes;
  const auto value = [&](std::string_view name) {
    return BoundedValue(attributes.Find(XmlNamespace::kManifest, name));
  };
  if (local == "algorithm") {
    out.algorithm = value("algorithm-name");
    out.initialisation_vector = value("initialisation-vector");
    encryption_->initialisation_vector = PlaceOf(attributes, "initialisation-vector", place);
  } else if (local == "start-key-generation") {
    out.start_key_generation = value("start-key-generation-name");
    out.start_key_size = value("key-size");
  } else if (local == "key-derivation") {
    out.key_derivation = value("key-derivation-name");
    out.iteration_count = value("iteration-count");
    out.salt = value("salt");
    out.key_size = value("key-size");
    // Argon2's parameters are written in LibreOffice's own namespace, or in the manifest's.
    const auto argon2 = [&](std::string_view name) {
      // An empty text, whether missing or too long, falls back to the manifest namespace.
      std::string text = BoundedValue(attributes.Find(XmlNamespace::kLoext, name));
      return text.empty() ? value(name) : text;
    };
    out.argon2_iterations = argon2("argon2-iterations");
    out.argon2_memory = argon2("argon2-memory");
    out.argon2_lanes = argon2("argon2-lanes");
  }
}

// Scans a start tag's raw text attribute by attribute and returns it with the first attribute
// spelled `name` given `value`, inserted as it stands without escaping. For `<manifest:file-entry
// manifest:size="12"/>`, manifest:size and 30, the result ends `manifest:size="30"/>`. A tag
// without a blank, an attribute lacking = or a quoted value, or reaching "/" or ">" before a match
// gives nothing.
std::optional<std::string> WithAttributeValue(std::string_view tag, std::string_view name,
                                              std::string_view value) {
  const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t at = tag.find_first_of(" \t\n\r");  // past "<" and the element's name
  while (at < tag.size()) {
    while (at < tag.size() && is_blank(tag[at])) ++at;
    const size_t name_begin = at;
    while (at < tag.size() && !is_blank(tag[at]) && tag[at] != '=' && tag[at] != '/' &&
           tag[at] != '>') {
      ++at;
    }
    const std::string_view attribute = tag.substr(name_begin, at - name_begin);
    if (attribute.empty()) return std::nullopt;
    while (at < tag.size() && is_blank(tag[at])) ++at;
    if (at >= tag.size() || tag[at] != '=') return std::nullopt;
    ++at;
    while (at < tag.size() && is_blank(tag[at])) ++at;
    if (at >= tag.size() || (tag[at] != '"' && tag[at] != '\'')) return std::nullopt;
    const size_t value_begin = at + 1;
    // The value ends at the next quote of the same kind, so a single-quoted value may hold double
    // quotes.
    const size_t value_end = tag.find(tag[at], value_begin);
    if (value_end == std::string_view::npos) return std::nullopt;
    if (attribute == name) {
      // The opening quote stays in the prefix and the closing one starts the rest, so the new
      // value keeps the old quoting.
      std::string changed(tag.substr(0, value_begin));
      changed += value;
      changed += tag.substr(value_end);
      return changed;
    }
    at = value_end + 1;
  }
  return std::nullopt;
}

std::string RenderManifest(std::string_view document_media_type, std::string_view version,
                           const std::vector<ManifestEntry>& entries) {
  // The root declares the namespace for every entry; the version goes on the root and on the "/"
  // entry, which is left out when no document media type is given.
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<manifest:manifest";
  AppendAttribute(out, "xmlns:manifest", kManifestNamespace);
  if (!version.empty()) AppendAttribute(out, "manifest:version", version);
  out += ">\n";
  if (!document_media_type.empty()) {
    AppendEntry(out, {"/", std::string(document_media_type)}, version,
                PrefixDeclaration::kByTheRoot);
  }
  for (const ManifestEntry& entry : entries) {
    AppendEntry(out, entry, {}, PrefixDeclaration::kByTheRoot);
  }
  out += "</manifest:manifest>\n";
  return out;
}

std::string RenderAddedEntries(const std::vector<ManifestEntry>& entries,
                               PrefixDeclaration prefix) {
  std::string out;
  for (const ManifestEntry& entry : entries) AppendEntry(out, entry, {}, prefix);
  return out;
}

}  // namespace vellomir::completion
