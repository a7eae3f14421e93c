// What the fuzz targets that write XML parts share: writing and reading a part's file, and the
// check that a part is well-formed.
#ifndef VELLOMIR_TESTS_FUZZ_FUZZ_XML_H_
#define VELLOMIR_TESTS_FUZZ_FUZZ_XML_H_

#include <expat.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz_support.h"

namespace vellomir::fuzz {

inline bool WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

inline std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Where a whole parse of `xml` fails, or nothing when it is well-formed. With `namespaces`, every
// prefix must be declared too, as office programs read their parts.
inline std::optional<uint64_t> ParseError(std::string_view xml, bool namespaces) {
  XML_Parser parser = namespaces ? XML_ParserCreateNS(nullptr, ' ') : XML_ParserCreate(nullptr);
  if (parser == nullptr) Fail("no parser");
  std::optional<uint64_t> error;
  if (XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) != XML_STATUS_OK) {
    error = static_cast<uint64_t>(XML_GetCurrentByteIndex(parser));
  }
  XML_ParserFree(parser);
  return error;
}

}  // namespace vellomir::fuzz

#endif  // VELLOMIR_TESTS_FUZZ_FUZZ_XML_H_
