// Conversion between 16-bit texts and UTF-8 names, with invalid bytes carried through as lone
// surrogates so that any name read from a file or a folder comes back as the same bytes.
#include "platform/platform.h"

namespace vellomir::platform {
namespace {

// A byte b that starts no valid sequence becomes the lone trail surrogate 0xDC00 + b, so 0xFF
// becomes U+DCFF; only 0x80..0xFF can need this, because bytes below 0x80 are always valid.
constexpr char16_t kEscapeBase = 0xDC00;  // U+DC80..U+DCFF stand for the bytes 0x80..0xFF

bool IsContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Length of the valid UTF-8 sequence at `text[i]`, 0 if there is none. Overlong forms, surrogate
// code points and values above U+10FFFF are invalid, as the standard says.
size_t ValidSequenceLength(std::string_view text, size_t i, char32_t& code_point) {
  // Indexes from `i`, so callers must keep `i` below `text.size()`.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const size_t left = text.size() - i;
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // For example, lead 0xE2 gives length 3, payload 0x02 and minimum 0x800.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    // Lone continuation bytes 0x80..0xBF and leads 0xF8..0xFF land here.
    return 0;
  }
  // A sequence cut short by the end of the text is refused, so each of its bytes is escaped on its
  // own.
  if (left < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    if (!IsContinuation(byte(k))) return 0;
    value = (value << 6) | (byte(k) & 0x3F);
  }
  // C0 80 decodes to 0, below 0x80, so it is refused as overlong; ED A0 80 gives 0xD800 and F4 90
  // 80 80 gives 0x110000, and both are refused too.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

void AppendUtf16(std::u16string& out, char32_t code_point) {
  if (code_point < 0x10000) {
    out.push_back(static_cast<char16_t>(code_point));
  } else {
    // U+1F600 becomes 0xF600: 0xF600 >> 10 = 0x3D gives 0xD83D, and 0xF600 & 0x3FF = 0x200 gives
    // 0xDE00.
    code_point -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
  }
}

void AppendUtf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

enum class LoneSurrogates { kAsEscapedBytes, kAsReplacement };

std::string ToUtf8(std::u16string_view text, LoneSurrogates lone) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    // A lead surrogate pairs only with a trail that follows inside the text.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      // Only U+DC80..U+DCFF turn back into raw bytes, so U+DCFF becomes 0xFF; U+DC41 or an
      // unpaired lead becomes U+FFFD (EF BF BD).
      if (lone == LoneSurrogates::kAsEscapedBytes && unit >= kEscapeBase + 0x80 &&
          unit <= kEscapeBase + 0xFF) {
        out.push_back(static_cast<char>(unit - kEscapeBase));
      } else {
        AppendUtf8(out, 0xFFFD);
      }
    } else {
      // A unit outside the surrogate range needs at most three bytes.
      AppendUtf8(out, unit);
    }
  }
  return out;
}

}  // namespace

std::u16string FromNative(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  // Each pass advances by the sequence length or by 1, so the loop always ends.
  for (size_t i = 0; i < bytes.size();) {
    char32_t code_point = 0;
    const size_t length = ValidSequenceLength(bytes, i, code_point);
    if (length == 0) {
      // "a", 0xFF, "b" becomes u"a\xDCFFb", and ToNative turns it back into the same three bytes.
      out.push_back(static_cast<char16_t>(kEscapeBase + static_cast<unsigned char>(bytes[i])));
      ++i;
    } else {
      AppendUtf16(out, code_point);
      i += length;
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    char32_t code_point = 0;
    const size_t length = ValidSequenceLength(bytes, i, code_point);
    // An empty view has no sequence to refuse, so the result is true.
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string ToNative(std::u16string_view text) {
  return ToUtf8(text, LoneSurrogates::kAsEscapedBytes);
}

// The result is always valid UTF-8, but escaped bytes are lost, so it must not be used for names
// that are passed back to the file system.
std::string ToUtf8ForDisplay(std::u16string_view text) {
  return ToUtf8(text, LoneSurrogates::kAsReplacement);
}

}  // namespace vellomir::platform
