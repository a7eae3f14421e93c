#include "salvage/flipped_bits.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace vellomir::salvage_internal {

namespace {

bool IsNameStart(uint8_t byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || byte == '_' ||
         byte == ':' || byte >= 0x80;
}

bool IsNameByte(uint8_t byte) {
  return IsNameStart(byte) || (byte >= '0' && byte <= '9') || byte == '-' || byte == '.';
}

constexpr bool IsBlank(uint8_t byte) {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

bool IsControl(uint8_t byte) {
  return byte < 0x20 && !IsBlank(byte);
}

bool IsHexDigit(uint8_t byte) {
  return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f') ||
         (byte >= 'A' && byte <= 'F');
}

// A reference's body (between "&" and ";"): a name, or "#" and decimal digits, or "#x" and hex
// digits.
bool IsReferenceBody(std::string_view body) {
  if (body.empty()) return false;
  if (body[0] != '#') {
    return std::all_of(body.begin(), body.end(), [](char c) { return IsNameByte(c); }) &&
           IsNameStart(static_cast<uint8_t>(body[0]));
  }
  const bool hex = body.size() > 1 && body[1] == 'x';
  const std::string_view digits = body.substr(hex ? 2 : 1);
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [hex](char c) {
    return hex ? IsHexDigit(static_cast<uint8_t>(c)) : (c >= '0' && c <= '9');
  });
}

constexpr size_t kMaxReferenceLength = 32;

// ASCII text bytes that mean nothing more in text, and in attribute values.
constexpr std::array<bool, 256> PlainBytes(std::string_view special) {
  std::array<bool, 256> plain{};
  for (int byte = 0; byte < 0x80; ++byte) {
    plain[byte] = (byte >= 0x20 || IsBlank(static_cast<uint8_t>(byte))) &&
                  special.find(static_cast<char>(byte)) == std::string_view::npos;
  }
  return plain;
}

}  // namespace

const std::array<bool, 256> XmlShape::kPlainText = PlainBytes("<&");
const std::array<bool, 256> XmlShape::kPlainValue = PlainBytes("<&\"'");
const std::array<bool, 256> XmlShape::kNameBytes = [] {
  std::array<bool, 256> name{};
  for (int byte = 0; byte < 0x80; ++byte) name[byte] = IsNameByte(static_cast<uint8_t>(byte));
  return name;
}();

size_t XmlShape::Feed(std::span<const uint8_t> bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // Runs of plain bytes in text and in attribute values change nothing but the offset.
    const size_t run = PlainRun(bytes.subspan(i));
    i += run;
    offset_ += run;
    if (i == bytes.size()) break;
    if (state_ == State::kFailed || !Step(bytes[i])) {
      state_ = State::kFailed;
      return i;
    }
    ++offset_;
    ++i;
  }
  return bytes.size();
}

size_t XmlShape::PlainRun(std::span<const uint8_t> bytes) {
  if (utf8_left_ != 0) return 0;
  const std::array<bool, 256>* plain = nullptr;
  switch (state_) {
    case State::kText:
      if (depth_ == 0) return 0;
      plain = &kPlainText;
      break;
    case State::kValue:
      plain = &kPlainValue;
      break;
    case State::kStartName:
    case State::kEndName:
    case State::kAttributeName:
      plain = &kNameBytes;
      break;
    default:
      return 0;
  }
  size_t i = 0;
  while (i < bytes.size() && (*plain)[bytes[i]]) ++i;
  if (state_ == State::kStartName || state_ == State::kEndName) {
    if (token_.size() + i > kMaxNameLength) return 0;
    token_.append(reinterpret_cast<const char*>(bytes.data()), i);
  }
  return i;
}

bool XmlShape::Complete() const {
  return state_ == State::kText && root_seen_ && depth_ == 0 && utf8_left_ == 0;
}

bool XmlShape::Step(uint8_t byte) {
  if (IsControl(byte) || !StepUtf8(byte)) return false;
  switch (state_) {
    case State::kText:
    case State::kReference:
      return StepText(byte);
    case State::kInstruction:
    case State::kBang:
    case State::kComment:
    case State::kCData:
    case State::kDeclaration:
      return StepSpecial(byte);
    case State::kFailed:
      return false;
    default:
      return StepTag(byte);
  }
}

// UTF-8: a lead byte announces one to three continuation bytes; no other byte above 0x7F stands
// alone.
bool XmlShape::StepUtf8(uint8_t byte) {
  if (utf8_left_ > 0) {
    if ((byte & 0xC0) != 0x80) return false;
    // The second byte rules out overlong forms and the surrogates.
    if (utf8_lead_ != 0) {
      if ((utf8_lead_ == 0xE0 && byte < 0xA0) || (utf8_lead_ == 0xED && byte > 0x9F) ||
          (utf8_lead_ == 0xF0 && byte < 0x90) || (utf8_lead_ == 0xF4 && byte > 0x8F)) {
        return false;
      }
      utf8_lead_ = 0;
    }
    --utf8_left_;
    return true;
  }
  if (byte < 0x80) return true;
  if (byte >= 0xC2 && byte <= 0xDF) {
    utf8_left_ = 1;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    utf8_left_ = 2;
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    utf8_left_ = 3;
  } else {
    return false;
  }
  utf8_lead_ = byte;
  return true;
}

bool XmlShape::StepReference(uint8_t byte, State back) {
  if (byte == ';') {
    if (!IsReferenceBody(token_)) return false;
    state_ = back;
    return true;
  }
  // A character reference may pad its number with any count of zeros ("&#x00000041;"): one kept
  // zero stands for them all, so that the bound on a reference's length does not refuse it.
  if (byte == '0' && (token_ == "#0" || token_ == "#x0")) return true;
  if (token_.size() >= kMaxReferenceLength || !(IsNameByte(byte) || byte == '#')) return false;
  token_.push_back(static_cast<char>(byte));
  return true;
}

bool XmlShape::StepText(uint8_t byte) {
  if (state_ == State::kReference) return StepReference(byte, State::kText);
  if (byte == '<') {
    state_ = State::kTagOpen;
    return true;
  }
  if (depth_ == 0) {
    // Outside the root element only blanks, and a byte order mark at the very start.
    const bool mark = (offset_ == 0 && byte == 0xEF) || (offset_ == 1 && byte == 0xBB) ||
                      (offset_ == 2 && byte == 0xBF);
    return IsBlank(byte) || mark;
  }
  if (byte == '&') {
    token_.clear();
    state_ = State::kReference;
  }
  return true;
}

bool XmlShape::OpenElement() {
  if (depth_ >= kMaxDepth || (depth_ == 0 && root_seen_)) return false;
  open_.append(token_);
  open_.push_back('\0');
  ++depth_;
  root_seen_ = true;
  return true;
}

std::string_view XmlShape::Innermost() const {
  // Each name is followed by a zero byte; the innermost is the last.
  const size_t end = open_.size() - 1;
  const size_t before = end == 0 ? std::string::npos : open_.rfind('\0', end - 1);
  const size_t start = before == std::string::npos ? 0 : before + 1;
  return std::string_view(open_).substr(start, end - start);
}

void XmlShape::PopInnermost() {
  open_.resize(open_.size() - Innermost().size() - 1);
  --depth_;
}

bool XmlShape::CloseElement() {
  if (depth_ == 0 || Innermost() != token_) return false;
  PopInnermost();
  return true;
}

bool XmlShape::StepTag(uint8_t byte) {
  switch (state_) {
    case State::kTagOpen:
      token_.clear();
      matched_ = 0;
      if (byte == '/') {
        state_ = State::kEndName;
      } else if (byte == '?') {
        state_ = State::kInstruction;
      } else if (byte == '!') {
        state_ = State::kBang;
      } else if (IsNameStart(byte)) {
        token_.push_back(static_cast<char>(byte));
        state_ = State::kStartName;
      } else {
        return false;
      }
      return true;
    case State::kStartName:
    case State::kEndName:
      if (IsNameByte(byte)) {
        if (token_.size() >= kMaxNameLength) return false;
        token_.push_back(static_cast<char>(byte));
        return true;
      }
      if (state_ == State::kEndName) {
        if (token_.empty()) return false;
        state_ = State::kAfterEndName;
        return StepTag(byte);
      }
      if (!OpenElement()) return false;
      state_ = State::kInTag;
      if (byte == '>' || byte == '/') return StepTag(byte);
      return IsBlank(byte);
    case State::kAfterEndName:
      if (IsBlank(byte)) return true;
      if (byte != '>' || !CloseElement()) return false;
      state_ = State::kText;
      return true;
    case State::kInTag:
    case State::kAfterValue:
      if (byte == '>') {
        state_ = State::kText;
      } else if (byte == '/') {
        state_ = State::kEmptyEnd;
      } else if (IsBlank(byte)) {
        state_ = State::kInTag;
      } else if (state_ == State::kInTag && IsNameStart(byte)) {
        state_ = State::kAttributeName;
      } else {
        return false;  // attributes must be parted by blanks
      }
      return true;
    case State::kEmptyEnd:
      if (byte != '>') return false;
      // The element opened by this tag ends with it.
      PopInnermost();
      state_ = State::kText;
      return true;
    case State::kAttributeName:
      if (IsNameByte(byte)) return true;
      state_ = State::kBeforeEquals;
      return StepTag(byte);
    case State::kBeforeEquals:
      if (IsBlank(byte)) return true;
      if (byte != '=') return false;
      state_ = State::kBeforeValue;
      return true;
    case State::kBeforeValue:
      if (IsBlank(byte)) return true;
      if (byte != '"' && byte != '\'') return false;
      quote_ = byte;
      state_ = State::kValue;
      return true;
    case State::kValue:
      if (byte == quote_) {
        state_ = State::kAfterValue;
      } else if (byte == '<') {
        return false;
      } else if (byte == '&') {
        token_.clear();
        state_ = State::kValueReference;
      }
      return true;
    case State::kValueReference:
      return StepReference(byte, State::kValue);
    default:
      return false;
  }
}

// Processing instructions, comments, character data sections and declarations run to their own
// endings.
bool XmlShape::StepSpecial(uint8_t byte) {
  static constexpr std::string_view kComment = "--";
  static constexpr std::string_view kCData = "[CDATA[";
  std::string_view ending;
  switch (state_) {
    case State::kBang:
      token_.push_back(static_cast<char>(byte));
      if (token_ == kComment) {
        state_ = State::kComment;
      } else if (token_ == kCData) {
        state_ = State::kCData;
      } else if (!kComment.starts_with(token_) && !kCData.starts_with(token_)) {
        if (depth_ != 0 || root_seen_ || byte == '>') return false;
        state_ = State::kDeclaration;
      }
      return true;
    case State::kInstruction:
      ending = "?>";
      break;
    case State::kComment:
      ending = "-->";
      break;
    case State::kCData:
      if (depth_ == 0) return false;
      ending = "]]>";
      break;
    case State::kDeclaration:
      // A document type declaration, before the root; its inner subset is not looked into.
      if (depth_ != 0 || root_seen_) return false;
      if (byte == '>') state_ = State::kText;
      return true;
    default:
      return false;
  }
  if (static_cast<uint8_t>(ending[matched_]) == byte) {
    if (++matched_ == ending.size()) {
      matched_ = 0;
      state_ = State::kText;
    }
  } else {
    // In a run of the ending's first byte, the last ones may begin it ("]]]>").
    const bool doubled = ending.size() == 3 && ending[0] == ending[1];
    if (static_cast<uint8_t>(ending[0]) != byte) {
      matched_ = 0;
    } else if (!(doubled && matched_ == 2)) {
      matched_ = 1;
    }
  }
  return true;
}

namespace {

// The compressed bytes of the member with some bits flipped, read from the source in pieces.
class CorrectedBytes {
 public:
  CorrectedBytes(platform::File& source, uint64_t data_offset, uint64_t size,
                 std::span<const uint64_t> bits)
      : source_(source), data_offset_(data_offset), size_(size), bits_(bits) {}

  uint64_t size() const { return size_; }
  // Up to `count` bytes from member byte `offset` on; empty at the end or when a read fails.
  std::span<const uint8_t> Get(uint64_t offset, size_t count) {
    if (offset < begin_ || offset >= begin_ + buffer_.size()) {
      if (!Load(offset)) return {};
    }
    const size_t at = static_cast<size_t>(offset - begin_);
    return std::span<const uint8_t>(buffer_).subspan(at, std::min(count, buffer_.size() - at));
  }
  // Reads [offset, offset + count) into `out` (fewer bytes at the end); false when a read failed.
  bool Copy(uint64_t offset, size_t count, std::vector<uint8_t>* out) {
    out->clear();
    while (out->size() < count && offset < size_) {
      const std::span<const uint8_t> piece = Get(offset, count - out->size());
      if (piece.empty()) return false;
      out->insert(out->end(), piece.begin(), piece.end());
      offset += piece.size();
    }
    return true;
  }
  bool read_failed() const { return read_failed_; }

 private:
  static constexpr size_t kBufferSize = 64 * 1024;
  bool Load(uint64_t offset) {
    if (offset >= size_) return false;
    const auto count = static_cast<size_t>(std::min<uint64_t>(kBufferSize, size_ - offset));
    buffer_.resize(count);
    const int64_t read =
        source_.ReadAt(static_cast<int64_t>(data_offset_ + offset), buffer_.data(), count);
    if (read != static_cast<int64_t>(count)) {
      buffer_.clear();
      read_failed_ = true;
      return false;
    }
    begin_ = offset;
    const auto first = std::lower_bound(bits_.begin(), bits_.end(), offset * 8);
    for (auto bit = first; bit != bits_.end() && *bit < (offset + count) * 8; ++bit) {
      buffer_[static_cast<size_t>(*bit / 8 - offset)] ^= static_cast<uint8_t>(1u << (*bit % 8));
    }
    return true;
  }

  platform::File& source_;
  uint64_t data_offset_;
  uint64_t size_;
  std::span<const uint64_t> bits_;  // ascending
  uint64_t begin_ = 0;
  std::vector<uint8_t> buffer_;
  bool read_failed_ = false;
};

// A float cell's value is a number, and where its text is the value as written
// ("<text:p>12.5</text:p>" for office:value="12.5") the spreadsheet stores the same number twice.
// A flipped bit that turns one digit into another character, or that makes the text a copy of
// other bytes, keeps the XML sound, but the value is then no number, or its two copies differ.
// This check finds such a cell: a value that is no number, or a plain decimal value and a text
// of the same length that is not that value (with a decimal point or a decimal comma). Number
// formats can make a cell's text differ from its value legitimately (rounding, padding, a unit),
// which mostly changes its length; where it does not ("100.0" for 99.95), the search spends some
// time at a place where no flip helps and passes it over. So the search turns the check on only
// once the XML alone tells nothing more.
class FloatCellCheck {
 public:
  // The number of leading bytes of `bytes` before the one that shows a disagreement. Only the
  // start tags of cells and the text right behind them are looked at closely; the rest is
  // passed over a run at a time.
  size_t Feed(std::span<const uint8_t> bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
      const std::span<const uint8_t> rest = bytes.subspan(i);
      switch (state_) {
        case State::kOutside:
        case State::kCellText: {
          const size_t tag = Find(rest, '<');
          if (state_ == State::kCellText) TakeText(rest.first(tag));
          if (tag == rest.size()) return bytes.size();
          const bool agrees = state_ != State::kCellText || Agrees();
          StartTag();
          if (!agrees) return i + tag;  // the '<' behind the text shows it
          i += tag + 1;
          break;
        }
        case State::kTagName:
          StepTagName(rest[0]);
          ++i;
          break;
        case State::kCellTag:
          if (tag_.size() >= kMaxTag) {
            value_.clear();
            state_ = State::kOtherTag;  // and the byte is read as such
            break;
          }
          if (!StepCellTag(rest[0])) return i;
          ++i;
          break;
        case State::kOtherTag:
          i += SkipOtherTag(rest);
          break;
      }
    }
    return bytes.size();
  }

 private:
  enum class State : uint8_t { kOutside, kTagName, kCellTag, kOtherTag, kCellText };
  static constexpr std::string_view kCellStart = "<table:table-cell ";
  static constexpr std::string_view kTextStart = "<text:p>";
  // Longer tags and texts are not of the kind checked; they are passed over.
  static constexpr size_t kMaxTag = 512;
  static constexpr size_t kMaxNumber = 64;

  static size_t Find(std::span<const uint8_t> bytes, uint8_t byte) {
    const void* found = std::memchr(bytes.data(), byte, bytes.size());
    return found == nullptr
               ? bytes.size()
               : static_cast<size_t>(static_cast<const uint8_t*>(found) - bytes.data());
  }

  void StartTag() {
    state_ = State::kTagName;
    tag_.assign(1, '<');
    quote_ = 0;
  }

  void TakeText(std::span<const uint8_t> bytes) {
    if (text_.size() + bytes.size() > kMaxNumber) {
      state_ = State::kOutside;  // too long to be the value as written
      return;
    }
    text_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  // A tag's first bytes, read while they may still begin a cell or a paragraph.
  void StepTagName(uint8_t byte) {
    tag_.push_back(static_cast<char>(byte));
    if (tag_ == kCellStart) {
      state_ = State::kCellTag;
    } else if (tag_ == kTextStart) {
      state_ = State::kOutside;
      if (!value_.empty()) {
        state_ = State::kCellText;
        text_.clear();
      }
    } else if (!kCellStart.starts_with(tag_) && !kTextStart.starts_with(tag_)) {
      // Any other tag ends the watch for a cell's text.
      value_.clear();
      state_ = EndsTag(byte) ? State::kOutside : State::kOtherTag;
    }
  }

  // Follows the quotes of a tag's attribute values, which may hold '>'; whether `byte` ends the
  // tag.
  bool EndsTag(uint8_t byte) {
    if (quote_ != 0) {
      if (byte == quote_) quote_ = 0;
      return false;
    }
    if (byte == '"' || byte == '\'') quote_ = byte;
    return byte == '>';
  }

  // Up to the end of a tag that is not looked at.
  size_t SkipOtherTag(std::span<const uint8_t> bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (EndsTag(bytes[i])) {
        state_ = State::kOutside;
        return i + 1;
      }
    }
    return bytes.size();
  }

  bool StepCellTag(uint8_t byte) {
    tag_.push_back(static_cast<char>(byte));
    return !EndsTag(byte) || EndCellTag();
  }

  // A float cell's start tag must hold a number, kept for the text that may follow.
  bool EndCellTag() {
    state_ = State::kOutside;
    value_.clear();
    if (tag_.find(" office:value-type=\"float\"") == std::string::npos) return true;
    const std::string_view key = " office:value=\"";
    const size_t at = tag_.find(key);
    const size_t begin = at + key.size();
    const size_t end = at == std::string::npos ? at : tag_.find('"', begin);
    if (end == std::string::npos) return true;
    const std::string_view value = std::string_view(tag_).substr(begin, end - begin);
    if (!IsNumber(value)) return false;
    if (IsPlainDecimal(value)) value_ = value;
    return true;
  }

  // A text as long as the value must be the value, written with a decimal point or comma.
  bool Agrees() const {
    if (text_.size() != value_.size()) return true;
    return std::equal(text_.begin(), text_.end(), value_.begin(), [](char text, char value) {
      return text == value || (text == ',' && value == '.');
    });
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsDigits(std::string_view part) {
    return std::all_of(part.begin(), part.end(), IsDigit);
  }

  // A number as XML Schema writes a double: "-1.5", ".5", "2.", "1E+20", "INF", "NaN".
  static bool IsNumber(std::string_view text) {
    if (text == "NaN") return true;
    if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
    if (text == "INF") return true;
    const size_t exponent = text.find_first_of("Ee");
    if (exponent != std::string_view::npos) {
      std::string_view power = text.substr(exponent + 1);
      if (power.starts_with('-') || power.starts_with('+')) power.remove_prefix(1);
      if (power.empty() || !IsDigits(power)) return false;
      text = text.substr(0, exponent);
    }
    const size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    return whole.size() + fraction.size() > 0 && IsDigits(whole) && IsDigits(fraction);
  }

  static bool IsPlainDecimal(std::string_view text) {
    if (text.starts_with('-')) text.remove_prefix(1);
    const size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    return !whole.empty() && IsDigits(whole) && IsDigits(fraction) &&
           (point == std::string_view::npos || !fraction.empty());
  }

  State state_ = State::kOutside;
  uint8_t quote_ = 0;
  std::string tag_;
  std::string value_;  // of the float cell whose text may follow
  std::string text_;
};

// Raw inflate with the check of its output: the size it must not pass, the XML shape and the
// CRC-32 of what came out. Copying one copies the decoder's whole state, window included.
class CheckedInflater {
 public:
  enum class Status { kGoing, kEnded, kFailed };

  explicit CheckedInflater(uint64_t size) : size_(size) {
    valid_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
    if (!valid_) status_ = Status::kFailed;
  }
  CheckedInflater(const CheckedInflater& other)
      : shape_(other.shape_),
        float_cells_(other.float_cells_),
        size_(other.size_),
        output_(other.output_),
        crc_(other.crc_),
        status_(other.status_),
        failure_at_(other.failure_at_),
        float_cell_failed_(other.float_cell_failed_),
        passed_over_until_(other.passed_over_until_) {
    valid_ = other.valid_ && inflateCopy(&stream_, const_cast<z_stream*>(&other.stream_)) == Z_OK;
    if (!valid_) status_ = Status::kFailed;
  }
  CheckedInflater& operator=(const CheckedInflater&) = delete;
  ~CheckedInflater() {
    if (valid_) inflateEnd(&stream_);
  }

  // From here on, a float cell whose text and value differ is a failure too (FloatCellCheck).
  void CheckFloatCells() { float_cells_.emplace(); }
  bool checks_float_cells() const { return float_cells_.has_value(); }
  // A float cell that shows a disagreement before output offset `until` is passed over: no flip
  // explained it, it may be as written.
  void PassOverFloatCellsBefore(uint64_t until) { passed_over_until_ = until; }
  // Float cells are followed from here on, but a disagreement fails only once
  // PassOverFloatCellsBefore lets it.
  void FollowFloatCells() {
    CheckFloatCells();
    passed_over_until_ = std::numeric_limits<uint64_t>::max();
  }
  Status status() const { return status_; }
  uint64_t output() const { return output_; }
  uint32_t crc() const { return crc_; }
  // Where the output stopped being right (kFailed).
  uint64_t failure_at() const { return failure_at_; }
  // Whether the failure was that of a float cell, the XML being sound.
  bool float_cell_failed() const { return float_cell_failed_; }

  // Decodes `input`, handing the output to `out` when given. A write that fails is a failure.
  Status Feed(std::span<const uint8_t> input, platform::File* out = nullptr) {
    stream_.next_in = const_cast<Bytef*>(input.data());
    stream_.avail_in = static_cast<uInt>(input.size());
    while (status_ == Status::kGoing) {
      stream_.next_out = buffer_.data();
      stream_.avail_out = static_cast<uInt>(buffer_.size());
      const int result = inflate(&stream_, Z_NO_FLUSH);
      const size_t produced = buffer_.size() - stream_.avail_out;
      if (produced > 0) Take(std::span<const uint8_t>(buffer_.data(), produced), out);
      if (status_ != Status::kGoing) break;
      if (result == Z_STREAM_END) {
        if (output_ == size_ && shape_.Complete()) {
          status_ = Status::kEnded;
        } else {
          Fail(output_);
        }
        break;
      }
      if (result != Z_OK && !(result == Z_BUF_ERROR && stream_.avail_in == 0)) {
        Fail(output_);
        break;
      }
      if (stream_.avail_in == 0 && stream_.avail_out != 0) break;
    }
    return status_;
  }

 private:
  void Fail(uint64_t at) {
    status_ = Status::kFailed;
    failure_at_ = at;
  }
  void Take(std::span<const uint8_t> bytes, platform::File* out) {
    const uint64_t room = size_ - output_;
    const std::span<const uint8_t> fitting = bytes.first(std::min<uint64_t>(bytes.size(), room));
    const size_t sound_xml = shape_.Feed(fitting);
    const size_t sound = float_cells_ ? FloatCellsSound(fitting.first(sound_xml)) : sound_xml;
    float_cell_failed_ = sound < sound_xml;
    const std::span<const uint8_t> kept = fitting.first(sound);
    crc_ = static_cast<uint32_t>(crc32(crc_, kept.data(), static_cast<uInt>(kept.size())));
    output_ += kept.size();
    if (out != nullptr && !kept.empty() && !out->Write(kept.data(), kept.size())) {
      Fail(output_ - kept.size());
      return;
    }
    if (kept.size() < bytes.size()) Fail(output_);
  }

  // The number of leading bytes of `bytes`, which follow the output so far, before a float cell
  // that shows a disagreement not passed over.
  size_t FloatCellsSound(std::span<const uint8_t> bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      at += float_cells_->Feed(bytes.subspan(at));
      if (at == bytes.size() || output_ + at >= passed_over_until_) return at;
      ++at;  // the byte that showed the disagreement, passed over
    }
    return bytes.size();
  }

  z_stream stream_{};
  bool valid_ = false;
  XmlShape shape_;
  std::optional<FloatCellCheck> float_cells_;
  uint64_t size_;
  uint64_t output_ = 0;
  uint32_t crc_ = 0;
  Status status_ = Status::kGoing;
  uint64_t failure_at_ = 0;
  bool float_cell_failed_ = false;
  uint64_t passed_over_until_ = 0;
  std::array<uint8_t, 16 * 1024> buffer_{};
};

// A decoder's state at a member byte, kept to go on from there.
struct Checkpoint {
  uint64_t input = 0;
  std::unique_ptr<CheckedInflater> inflater;
};

// How far the first decode went wrong, and the checkpoints over the compressed bytes before.
struct Failure {
  uint64_t output = 0;      // where the output stopped being right
  uint64_t input = 0;       // the member bytes fed up to then
  bool float_cell = false;  // a float cell showed it, the XML being sound
  std::deque<Checkpoint> checkpoints;
};

// Input is fed in steps of this many bytes, a checkpoint after each.
constexpr size_t kStep = 256;
// The checkpoints the tries start from lie this far apart.
constexpr size_t kFineStep = 32;
// A try feeds the bytes behind a flip in steps this small, to stop soon after it fails.
constexpr size_t kTryStep = 64;
// A flip is taken when, flipped back, the output goes on right at least this much further...
constexpr uint64_t kLeastGain = 512;
// ... and a try stops once it goes on right this far behind the old failure.
constexpr uint64_t kReach = 1024 * 1024;
// Flips that go on right equally far as that are tried on this far, so that the right one of
// the last flipped bit lets the stream end right.
constexpr uint64_t kLongReach = 16 * kReach;
// Flips tried per failure.
constexpr size_t kMaxCandidates = 12;
// Sets of flips followed at once.
constexpr size_t kBeamWidth = 8;
// The output all decodes and tries of one member may decode together: kWorkPerByte per byte of
// the member, and beside it kLeastWork, or for a small member kLeastWorkPerByte per byte. The
// search ends when it is spent. The tries at one flipped bit of a large member decode about
// 20 MiB, so that eight flips take some 160 MiB beside the decodes themselves; those of a small
// member decode less, as none goes past the member's end, and a search that finds nothing in a
// small member must end soon: a member of 64 KiB is given up after some 130 MiB.
constexpr uint64_t kWorkPerByte = 8;
constexpr uint64_t kLeastWork = uint64_t{256} << 20;
constexpr uint64_t kLeastWorkPerByte = 2048;
constexpr uint64_t kLargestRatio = 1032;
constexpr uint64_t kWindowBytes = 32 * 1024;
// The compressed bytes behind the search stretch that the tries may read.
constexpr size_t kBytesAfter = 256 * 1024;
// The output decoded by the tries at one failure.
constexpr uint64_t kMaxTryOutput = uint64_t{64} << 20;

Checkpoint CopyOf(const Checkpoint& checkpoint) {
  return Checkpoint{checkpoint.input, std::make_unique<CheckedInflater>(*checkpoint.inflater)};
}

enum class Verdict { kRight, kWrong, kFailed };

// Decodes from `start` to the member's end with the bits flipped. kRight: the output is the
// recorded size with the recorded CRC-32; kFailed: `failure` says where it went wrong; kWrong:
// it went wrong where nothing shows it (a CRC-32 that differs) or a read failed. `work` counts
// the output decoded.
Verdict Decode(CorrectedBytes& bytes, Checkpoint start, uint32_t crc, Failure* failure,
               uint64_t* work) {
  failure->checkpoints.clear();
  CheckedInflater& inflater = *start.inflater;
  struct Count {
    CheckedInflater& inflater;
    uint64_t* work;
    uint64_t before;
    ~Count() { *work += inflater.output() - before; }
  } count{inflater, work, inflater.output()};
  uint64_t at = start.input;
  failure->checkpoints.push_back(CopyOf(start));
  while (at < bytes.size()) {
    const std::span<const uint8_t> piece = bytes.Get(at, kStep);
    if (piece.empty()) return Verdict::kWrong;
    const CheckedInflater::Status status = inflater.Feed(piece);
    at += piece.size();
    if (status == CheckedInflater::Status::kEnded) {
      return inflater.crc() == crc ? Verdict::kRight : Verdict::kWrong;
    }
    if (status == CheckedInflater::Status::kFailed) {
      failure->output = inflater.failure_at();
      failure->input = at;
      failure->float_cell = inflater.float_cell_failed();
      return Verdict::kFailed;
    }
    failure->checkpoints.push_back(Checkpoint{at, std::make_unique<CheckedInflater>(inflater)});
    while (failure->checkpoints.front().input + kSearchBytes + kStep < at) {
      failure->checkpoints.pop_front();
    }
  }
  // The data ran out before the stream ended.
  failure->output = inflater.output();
  failure->input = at;
  return Verdict::kFailed;
}

// How far the output goes on right when the bytes in `region` (member bytes from `region_begin`
// on) are decoded from `checkpoint`, up to `stop` bytes of output (more counts as `stop`).
// UINT64_MAX when the stream ends there with the recorded size and CRC-32. With `float_cells`,
// a float cell that disagrees with itself is a failure too (the checkpoint follows them).
uint64_t Try(const Checkpoint& checkpoint, std::span<const uint8_t> region, uint64_t region_begin,
             uint64_t stop, uint32_t crc, uint64_t* work, bool float_cells = false) {
  CheckedInflater inflater(*checkpoint.inflater);
  if (float_cells) inflater.PassOverFloatCellsBefore(0);
  const uint64_t before = inflater.output();
  size_t at = static_cast<size_t>(checkpoint.input - region_begin);
  while (at < region.size() && inflater.status() == CheckedInflater::Status::kGoing &&
         inflater.output() < stop) {
    const size_t count = std::min(kTryStep, region.size() - at);
    inflater.Feed(region.subspan(at, count));
    at += count;
  }
  *work += inflater.output() - before;
  switch (inflater.status()) {
    case CheckedInflater::Status::kEnded:
      return inflater.crc() == crc ? std::numeric_limits<uint64_t>::max()
                                   : std::min(inflater.output(), stop);
    case CheckedInflater::Status::kFailed:
      return std::min(inflater.failure_at(), stop);
    case CheckedInflater::Status::kGoing:
      break;
  }
  return std::min(inflater.output(), stop);
}

// A bit that, flipped, lets the output go on right further, and how far (capped, see Try).
struct Candidate {
  uint64_t bit = 0;
  uint64_t reach = 0;
};

// The compressed bytes around a failure, held to try flips in them.
class FailureRegion {
 public:
  FailureRegion(CorrectedBytes& bytes, const Failure& failure, uint32_t crc)
      : failure_(failure),
        crc_(crc),
        first_(failure.checkpoints.front().input),
        follows_float_cells_(!failure.checkpoints.front().inflater->checks_float_cells()) {
    valid_ =
        bytes.Copy(first_, static_cast<size_t>(failure.input - first_) + kBytesAfter, &region_);
    if (valid_) points_ = MakeCheckpoints(false);
  }
  bool valid() const { return valid_; }
  uint64_t first() const { return first_; }
  // The furthest a try goes by default: kReach behind the failure.
  uint64_t stop() const { return failure_.output + kReach; }

  // Whether Reach can check float cells: when the search does not check them all along.
  bool follows_float_cells() const { return follows_float_cells_; }

  // How far the output goes on right with `bit` flipped as well (see Try), at most `distance`
  // behind the failure, with float cells checked when asked; `work` counts the output decoded.
  // 0 for a bit outside the bytes held.
  uint64_t Reach(uint64_t bit, uint64_t* work, bool float_cells = false,
                 uint64_t distance = kReach) {
    // A flip found for another set of flips may lie before this one's first checkpoint.
    if (bit / 8 < first_ || bit / 8 - first_ >= region_.size()) return 0;
    float_cells = float_cells && follows_float_cells_;
    // The checkpoints that follow float cells are made when first asked for: most tries do not
    // need them, and following the cells costs time.
    if (float_cells && following_points_.empty()) following_points_ = MakeCheckpoints(true);
    const std::vector<Checkpoint>& points = float_cells ? following_points_ : points_;
    const auto after =
        std::upper_bound(points.begin(), points.end(), bit / 8,
                         [](uint64_t byte, const Checkpoint& point) { return byte < point.input; });
    uint8_t& byte = region_[static_cast<size_t>(bit / 8 - first_)];
    byte ^= static_cast<uint8_t>(1u << (bit % 8));
    const uint64_t reach = Try(*std::prev(after), region_, first_, failure_.output + distance, crc_,
                               work, float_cells);
    byte ^= static_cast<uint8_t>(1u << (bit % 8));
    return reach;
  }

 private:
  // Checkpoints every kFineStep bytes from the first one to the failure, so that a try decodes
  // little before its flip. With `follow_float_cells` they follow float cells from the first one
  // on, well before any flip tried, so that a try can check them.
  std::vector<Checkpoint> MakeCheckpoints(bool follow_float_cells) const {
    std::vector<Checkpoint> points;
    points.push_back(CopyOf(failure_.checkpoints.front()));
    if (follow_float_cells) points.back().inflater->FollowFloatCells();
    CheckedInflater inflater(*points.back().inflater);
    for (uint64_t at = first_; at + kFineStep <= failure_.input;) {
      const auto piece =
          std::span<const uint8_t>(region_).subspan(static_cast<size_t>(at - first_), kFineStep);
      if (inflater.Feed(piece) != CheckedInflater::Status::kGoing) break;
      at += kFineStep;
      points.push_back(Checkpoint{at, std::make_unique<CheckedInflater>(inflater)});
    }
    return points;
  }

  const Failure& failure_;
  uint32_t crc_;
  uint64_t first_;
  bool follows_float_cells_;
  bool valid_ = false;
  std::vector<uint8_t> region_;
  std::vector<Checkpoint> points_;            // ascending by input
  std::vector<Checkpoint> following_points_;  // the same, following float cells
};

// The bits in the kSearchBytes bytes before the failure that, flipped, let the output go on right
// at least kLeastGain further, nearest to the failure first, at most kMaxCandidates of them. Flips
// of neighbouring bits often decode alike up to the next damage: only the CRC-32 at the end tells
// which one is right, so several are kept. A flip that lets the stream end right ends the list.
std::vector<Candidate> Candidates(FailureRegion& region, const Failure& failure,
                                  std::span<const uint64_t> flipped, uint64_t* work,
                                  uint64_t work_limit) {
  std::vector<Candidate> found;
  const uint64_t low = std::max(
      region.first(), failure.input > kSearchBytes ? failure.input - kSearchBytes : uint64_t{0});
  // Deflate reads the bits of a byte from the lowest up: the nearest is the highest.
  for (uint64_t bit = failure.input * 8; bit-- > low * 8 && *work < work_limit;) {
    if (std::binary_search(flipped.begin(), flipped.end(), bit)) continue;
    const uint64_t reach = region.Reach(bit, work);
    if (reach == std::numeric_limits<uint64_t>::max()) return {Candidate{bit, reach}};
    if (reach >= failure.output + kLeastGain) {
      found.push_back(Candidate{bit, reach});
      if (found.size() == kMaxCandidates) break;
    }
  }
  return found;
}

// Flips whose tries all went on right equally far (as far as a try goes, or to the next flipped
// bit) cannot be told apart by the XML: a neighbour of the flipped bit often gives the same text
// but for a few bytes near it. Where those bytes lie in a float cell, the cell shows it: the tied
// flips are tried again with float cells checked, and go on as far as that lets them. Those that
// still go on as far as a try goes are tried on further (while `work` stays below `work_limit`):
// where this is the last flipped bit, the right one lets the stream end right. Nothing of this at
// the member's end (`size`), where each of them is decoded to its end anyway.
void SetTiesApart(FailureRegion& region, std::vector<Candidate>& found, uint64_t size,
                  uint64_t* work, uint64_t work_limit) {
  const auto furthest = [&] {
    uint64_t reach = 0;
    for (const Candidate& candidate : found) reach = std::max(reach, candidate.reach);
    return reach;
  };
  const auto retry = [&](bool float_cells, uint64_t distance) {
    const uint64_t tie = furthest();
    if (tie >= size || std::count_if(found.begin(), found.end(),
                                     [&](const Candidate& c) { return c.reach == tie; }) < 2) {
      return;
    }
    for (Candidate& candidate : found) {
      if (candidate.reach == tie && *work < work_limit) {
        candidate.reach = region.Reach(candidate.bit, work, float_cells, distance);
      }
    }
  };
  if (region.follows_float_cells()) retry(true, kReach);
  if (furthest() == region.stop()) retry(region.follows_float_cells(), kLongReach);
}

// The candidates found for another set of flips that failed at the same place, tried again with
// this set: how far each goes on may differ, and one may now let the stream end right.
std::vector<Candidate> CandidatesAgain(FailureRegion& region, std::span<const Candidate> known,
                                       std::span<const uint64_t> flipped, uint64_t* work) {
  std::vector<Candidate> found;
  for (const Candidate& candidate : known) {
    if (std::binary_search(flipped.begin(), flipped.end(), candidate.bit)) continue;
    const uint64_t reach = region.Reach(candidate.bit, work);
    if (reach == std::numeric_limits<uint64_t>::max()) return {Candidate{candidate.bit, reach}};
    found.push_back(Candidate{candidate.bit, reach});
  }
  return found;
}

// A beam search over sets of flips: each round decodes every set of the beam from its checkpoint
// to where it fails, finds the candidate flips there, and keeps kBeamWidth sets of one flip more
// (see Choose). A wrong flip that lets the output go on for a while fails again; the right ones go
// on to the next flipped bit. Only a decode to the recorded size and CRC-32 ends the search with
// a result.
class FlipSearch {
 public:
  FlipSearch(platform::File& source, uint64_t data_offset, uint64_t compressed_size, uint32_t crc)
      : source_(source), data_offset_(data_offset), compressed_size_(compressed_size), crc_(crc) {}

  std::optional<std::vector<uint64_t>> Run(uint64_t size) {
    size_ = size;
    // The recorded size may be hostile: no deflate stream gives more than 1032 bytes per byte.
    const uint64_t output = std::min(size, compressed_size_ * kLargestRatio + kWindowBytes);
    budget_ = kWorkPerByte * output + std::min(kLeastWork, kLeastWorkPerByte * output);
    if (std::optional<std::vector<uint64_t>> right = Search({}, false)) return right;
    // The sets of flips with which the XML stayed sound to the end but the CRC-32 differed: a
    // flip that turned a digit into another character may be left, which the float cells show.
    // They are searched on from the member's start with that check, as the digit may lie before
    // any of their flips.
    const std::vector<std::vector<uint64_t>> sound_sets = std::move(sound_sets_);
    for (const std::vector<uint64_t>& flipped : sound_sets) {
      if (std::optional<std::vector<uint64_t>> right = Search(flipped, true)) return right;
    }
    return std::nullopt;
  }

 private:
  // The beam search from the member's start with `flipped` (ascending) flipped.
  std::optional<std::vector<uint64_t>> Search(std::vector<uint64_t> flipped,
                                              bool check_float_cells) {
    auto start = std::make_unique<CheckedInflater>(size_);
    if (check_float_cells) start->CheckFloatCells();
    std::vector<Node> beam;
    beam.push_back(Node{std::move(flipped), Checkpoint{0, std::move(start)}, 0});
    for (size_t round = 0; round <= kMaxFlippedBits && !beam.empty(); ++round) {
      std::vector<Node> next;
      candidates_.clear();
      for (size_t i = 0; i < beam.size(); ++i) {
        Node& node = beam[i];
        if (work_ > budget_) return std::nullopt;
        if (std::optional<std::vector<uint64_t>> right = Expand(node, i, &next)) return right;
      }
      beam = Choose(std::move(next));
    }
    return std::nullopt;
  }

  struct Node {
    std::vector<uint64_t> flipped;  // ascending
    Checkpoint start;               // where decoding goes on: before the last flip
    uint64_t distance = 0;          // in bits, from the last flip to where the output went wrong
    uint64_t reach = 0;             // how far the output goes on right with the last flip
    size_t parent = 0;              // the place in the last beam of the set it grew from
  };

  // The sets to follow next: half of them those whose last flip lets the output go on right the
  // furthest, the rest those whose last flip lies nearest before the place where the output went
  // wrong. Either alone misses cases: a flip in a block's code tables can make the whole block
  // decode to other text that is XML all the same (two digits trading places) and go on further
  // than the right flip, which stops at the next flipped bit; and wrong flips just before the
  // damage can each let the output go on a little, again and again, nearer than the right one.
  static std::vector<Node> Choose(std::vector<Node> nodes) {
    std::vector<Node> chosen;
    // Takes nodes in their order up to `up_to` chosen: first one per set they grew from, as sets
    // that differ only in neighbouring flips grow alike and would crowd out the right one.
    const auto take = [&](size_t up_to) {
      std::vector<size_t> parents;
      for (const bool one_per_parent : {true, false}) {
        for (Node& node : nodes) {
          if (chosen.size() == up_to) return;
          if (node.start.inflater == nullptr) continue;  // taken already
          if (one_per_parent &&
              std::find(parents.begin(), parents.end(), node.parent) != parents.end()) {
            continue;
          }
          const bool seen = std::any_of(chosen.begin(), chosen.end(), [&](const Node& kept) {
            return kept.flipped == node.flipped;
          });
          if (seen) continue;
          parents.push_back(node.parent);
          chosen.push_back(std::move(node));
        }
      }
    };
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const Node& a, const Node& b) { return a.reach > b.reach; });
    take(kBeamWidth / 2);
    const auto nearer = [](const Node& a, const Node& b) { return a.distance < b.distance; };
    std::stable_sort(nodes.begin(), nodes.end(), nearer);
    take(kBeamWidth);
    // The nearest are followed first: where one lets the stream end right, the rest are spared.
    std::stable_sort(chosen.begin(), chosen.end(), nearer);
    return chosen;
  }

  // Decodes the node's set of flips. The set, when the data then decode right; otherwise adds
  // the sets with one flip more, for the candidates where it fails.
  std::optional<std::vector<uint64_t>> Expand(Node& node, size_t index, std::vector<Node>* next) {
    CorrectedBytes bytes(source_, data_offset_, compressed_size_, node.flipped);
    Failure failure;
    const bool checks_float_cells = node.start.inflater->checks_float_cells();
    const Verdict verdict = Decode(bytes, std::move(node.start), crc_, &failure, &work_);
    if (verdict == Verdict::kWrong && !checks_float_cells && !bytes.read_failed() &&
        node.flipped.size() < kMaxFlippedBits && sound_sets_.size() < kBeamWidth) {
      sound_sets_.push_back(node.flipped);
    }
    if (verdict == Verdict::kRight) {
      if (node.flipped.empty()) return std::nullopt;
      return node.flipped;
    }
    if (verdict == Verdict::kWrong || node.flipped.size() == kMaxFlippedBits) return std::nullopt;
    FailureRegion region(bytes, failure, crc_);
    if (!region.valid()) return std::nullopt;
    // Sets that differ in a flip whose bits decode alike fail at the same place, where the same
    // flips are found: the search there is made once, and its finds are tried again. Not at the
    // member's end, where no flip can let the output go on further and only one that lets the
    // stream end right counts, which differs from set to set.
    const Place place{failure.output, failure.input,
                      failure.checkpoints.front().inflater->checks_float_cells()};
    const bool at_end = failure.output + kLeastGain > size_;
    const auto known = at_end ? candidates_.end() : candidates_.find(place);
    std::vector<Candidate> candidates =
        known == candidates_.end() ? Candidates(region, failure, node.flipped, &work_,
                                                std::min(work_ + kMaxTryOutput, budget_))
                                   : CandidatesAgain(region, known->second, node.flipped, &work_);
    if (known == candidates_.end() && !at_end) candidates_.emplace(place, candidates);
    SetTiesApart(region, candidates, size_, &work_, std::min(work_ + kMaxTryOutput, budget_));
    // A float cell may differ from its value as its number format writes it: beside the flips
    // that would explain it, the search goes on with it passed over.
    if (failure.float_cell) {
      Checkpoint same = CopyOf(failure.checkpoints.back());
      same.inflater->PassOverFloatCellsBefore(failure.output + 1);
      next->push_back(Node{node.flipped, std::move(same), 0, failure.output, index});
    }
    for (const Candidate& candidate : candidates) {
      if (candidate.reach == std::numeric_limits<uint64_t>::max()) {
        // The stream ended right with this flip: the search is over.
        std::vector<uint64_t> right = node.flipped;
        right.insert(std::upper_bound(right.begin(), right.end(), candidate.bit), candidate.bit);
        return right;
      }
      // Decoding goes on from the last checkpoint before the flip.
      auto before = std::find_if(failure.checkpoints.rbegin(), failure.checkpoints.rend(),
                                 [&](const Checkpoint& c) { return c.input <= candidate.bit / 8; });
      if (before == failure.checkpoints.rend()) continue;
      Node child{node.flipped, CopyOf(*before), failure.input * 8 - candidate.bit, candidate.reach,
                 index};
      child.flipped.insert(
          std::upper_bound(child.flipped.begin(), child.flipped.end(), candidate.bit),
          candidate.bit);
      next->push_back(std::move(child));
    }
    return std::nullopt;
  }

  platform::File& source_;
  uint64_t data_offset_;
  uint64_t compressed_size_;
  uint32_t crc_;
  uint64_t size_ = 0;  // the recorded size
  // The output decoded so far, in decodes and tries, and how much may be.
  uint64_t work_ = 0;
  uint64_t budget_ = 0;
  // The candidates found this round, by where the output stopped being right (output, input,
  // and whether the float cells were checked).
  using Place = std::tuple<uint64_t, uint64_t, bool>;
  std::map<Place, std::vector<Candidate>> candidates_;
  // The sets of flips whose decode stayed sound XML to the end with another CRC-32 (see Run).
  std::vector<std::vector<uint64_t>> sound_sets_;
};

}  // namespace

std::optional<std::vector<uint64_t>> FindFlippedBits(platform::File& source, uint64_t data_offset,
                                                     uint64_t compressed_size, uint32_t crc32,
                                                     uint64_t size) {
  return FlipSearch(source, data_offset, compressed_size, crc32).Run(size);
}

bool InflateWithBitsFlipped(platform::File& source, uint64_t data_offset, uint64_t compressed_size,
                            std::span<const uint64_t> bits, uint64_t size, platform::File& out,
                            uint64_t* written, uint32_t* crc32) {
  CorrectedBytes bytes(source, data_offset, compressed_size, bits);
  CheckedInflater inflater(size);
  uint64_t at = 0;
  while (at < compressed_size && inflater.status() == CheckedInflater::Status::kGoing) {
    const std::span<const uint8_t> piece = bytes.Get(at, 64 * 1024);
    if (piece.empty()) break;
    inflater.Feed(piece, &out);
    at += piece.size();
  }
  *written = inflater.output();
  *crc32 = inflater.crc();
  return inflater.status() == CheckedInflater::Status::kEnded;
}

}  // namespace vellomir::salvage_internal
