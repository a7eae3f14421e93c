// Result names: "REC_" + the source's file name, numbered in capitals when that name is taken.
#include <string>

#include "engine/decimal_text.h"
#include "engine/repair_engine.h"

namespace vellomir {
namespace {

using platform::Path;

constexpr std::u16string_view kOdsExtension = u".ODS";
constexpr std::u16string_view kResultPrefix = u"REC_";

Path ToUpperAscii(Path text) {
  for (char16_t& c : text) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return text;
}

std::u16string CounterText(int64_t n) {
  std::u16string text(1, u'(');
  text += DecimalText(n);
  text += u')';
  return text;
}

// Where the counter goes in a file name already in capitals: before its last ".ODS", else before
// its last ".", else at its end.
size_t CounterPosition(const Path& upper_name) {
  const size_t ods = upper_name.rfind(kOdsExtension);
  if (ods != Path::npos) return ods;
  const size_t dot = upper_name.rfind(u'.');
  return dot != Path::npos ? dot : upper_name.size();
}

bool IsLowSurrogate(char16_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}
bool IsHighSurrogate(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}

// Fits a file name into `limit` (in the file system's units): characters are taken off the end of
// the part before `keep_from` (the extension, or the counter and the extension, stay), never out
// of the prefix "REC_", a character made of two 16-bit units whole. A name whose kept parts alone
// are too long is cut at its end.
Path FitName(Path name, size_t keep_from, size_t limit) {
  const auto too_long = [&] { return platform::NativeNameLength(name) > limit; };
  while (too_long() && keep_from > kResultPrefix.size()) {
    size_t cut = keep_from - 1;
    if (IsLowSurrogate(name[cut]) && cut > kResultPrefix.size() && IsHighSurrogate(name[cut - 1])) {
      --cut;
    }
    name.erase(cut, keep_from - cut);
    keep_from = cut;
  }
  while (too_long() && name.size() > kResultPrefix.size()) name.pop_back();
  return name;
}

size_t NameStart(const Path& path) {
  const size_t last = path.rfind(platform::kSeparator);
  return last == Path::npos ? 0 : last + 1;
}

}  // namespace

Path ResultCandidate(const Path& source, const Path& output_folder) {
  const Path name = Path(kResultPrefix) + source.substr(NameStart(source));
  const size_t limit = platform::Fs().MaxNameLength(output_folder);
  if (platform::NativeNameLength(name) <= limit) return output_folder + name;
  return output_folder + FitName(name, CounterPosition(ToUpperAscii(name)), limit);
}

Path MakeResultName(const Path& candidate) {
  if (!platform::Fs().Exists(candidate)) return candidate;
  // On a file system that tells letter case apart an upper-cased folder would be another folder:
  // only the file-name part is put in capitals and numbered.
  const size_t name_start = NameStart(candidate);
  const Path folder = candidate.substr(0, name_start);
  const Path upper_name = ToUpperAscii(candidate.substr(name_start));
  const size_t at = CounterPosition(upper_name);
  const size_t limit = platform::Fs().MaxNameLength(folder);
  // Every n gives another name, so the search ends at the first free one; a name shortened to fit
  // keeps its counter, so it stays another name.
  for (int64_t n = 1;; ++n) {
    const Path numbered = upper_name.substr(0, at) + CounterText(n) + upper_name.substr(at);
    const Path path = folder + FitName(numbered, at, limit);
    if (!platform::Fs().Exists(path)) return path;
  }
}

}  // namespace vellomir
