// The log pane's default append, the in-memory log of the command line and the tests, and how
// names are shown in the log.
#include "engine/repair_engine.h"

namespace vellomir {
namespace {

bool IsControl(char16_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::u16string LogShown(std::u16string_view name) {
  constexpr char16_t kHex[] = u"0123456789abcdef";
  std::u16string shown;
  shown.reserve(name.size());
  for (const char16_t c : name) {
    if (!IsControl(c)) {
      shown.push_back(c);
      continue;
    }
    const int digits = c <= 0xFF ? 2 : 4;
    shown.push_back(u'\\');
    shown.push_back(digits == 2 ? u'x' : u'u');
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
      shown.push_back(kHex[(c >> shift) & 0xF]);
  }
  return shown;
}

void RepairLog::Append(std::u16string_view text) {
  std::u16string whole = Text();
  whole.append(text);
  SetText(whole);
}

void TextRepairLog::SetText(const std::u16string& text) {
  text_ = text;
  if (on_change) on_change(text_, LogChange::kReplaced);
}

void TextRepairLog::Append(std::u16string_view text) {
  text_.append(text);
  if (on_change) on_change(text, LogChange::kAppended);
}

}  // namespace vellomir
