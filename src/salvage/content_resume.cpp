#include "salvage/content_resume.h"

#include <algorithm>
#include <deque>
#include <map>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "salvage/row_rebuilder.h"

namespace vellomir::resume {
namespace {

// The intact part's rows that the grammar learns from: its last 8 MiB, and its first MiB for the
// start of a sheet and its columns.
constexpr uint64_t kLearnTailBytes = 8u << 20;
constexpr uint64_t kLearnHeadBytes = 1u << 20;
constexpr size_t kLearnSheetStartBytes = 64 * 1024;
// Stretches in a row that give no row: what follows has shapes the intact part does not show,
// and decoding stops going on.
constexpr int kMaxFruitlessStretches = 3;
// Symbols of each resumed stretch that the solver works on.
constexpr size_t kSampleSymbols = 2u << 20;
// Rows held back until the block they lie in is known to be sound, at most.
constexpr size_t kMaxPendingEvents = 1u << 16;
constexpr size_t kReadBlock = 64 * 1024;
constexpr size_t kMaxSheetNames = 10000;
constexpr size_t kMaxSheetTagBytes = 64 * 1024;
// Going on inside the damaged block: how far behind the damage its end may lie, how far back a
// zeroed stretch is looked for and how long it is at least, and the margin kept behind the last
// sign of damage.
constexpr uint64_t kMaxInsideBits = uint64_t{4} << 23;  // 4 MiB of compressed bytes
constexpr uint64_t kZeroLookBack = 64;
constexpr size_t kZeroRunBytes = 16;
// Elsewhere the start is moved forward in steps until the window lines up with the intact part,
// checked on a piece of this many symbols.
constexpr uint64_t kInsideTries = 16;
constexpr uint64_t kInsideStepBits = 1024;
constexpr size_t kCheckSymbols = 256 * 1024;
constexpr uint64_t kFinalSlackBytes = 4;
// Proving the window from the intact part: the proven window bytes a place must agree with at
// least, runs of proven bytes looked for and their length, and the margin kept before the first
// byte that disagrees.
constexpr size_t kMinAlignmentMatches = 128;
constexpr size_t kAlignmentAnchors = 8;
constexpr size_t kAnchorBytes = 16;
constexpr uint64_t kAlignmentGuard = 1024;
constexpr ByteSet kAnyByte = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};

constexpr std::string_view kSpreadsheetEnd = "</office:spreadsheet>";
constexpr std::string_view kSheetStart = "<table:table ";
constexpr std::string_view kNameAttribute = "table:name=\"";
constexpr std::string_view kSheetSuffix = " (after damage)";
constexpr std::string_view kUnnamedSheet = "Sheet";
constexpr std::string_view kLostCellNote = "Lost: this cell lay in a damaged part of the file.";
// Lost cells are marked with a cell style of their own, a pale red background; a comment in each
// would make an office program take minutes to open a sheet of many thousand rows.
constexpr std::string_view kLostStyleName = "ceLost";
constexpr std::string_view kLostStyle =
    "<style:style style:name=\"ceLost\" style:family=\"table-cell\" "
    "style:parent-style-name=\"Default\"><style:table-cell-properties "
    "fo:background-color=\"#ffc7ce\"/></style:style>";
constexpr std::string_view kStylesEnd = "</office:automatic-styles>";
constexpr std::string_view kStylesEmpty = "<office:automatic-styles/>";
constexpr std::string_view kStyleNamespace =
    "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\"";
constexpr std::string_view kFoNamespace =
    "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\"";
constexpr std::string_view kValueType = "office:value-type=\"";
constexpr std::string_view kCellStyle = " table:style-name=\"";
constexpr std::string_view kFormula = "table:formula";
constexpr std::string_view kColumnsRepeated = "table:number-columns-repeated";
constexpr std::string_view kRowsRepeated = "table:number-rows-repeated";
constexpr std::string_view kAnnotationStart = "<office:annotation";
constexpr std::string_view kAnnotationEnd = "</office:annotation>";
constexpr std::string_view kTextStart = "<text:p>";

bool AllKnown(const std::vector<Symbol>& field) {
  return std::all_of(field.begin(), field.end(), IsKnown);
}

std::string BytesOf(const std::vector<Symbol>& field) {
  std::string bytes;
  bytes.reserve(field.size());
  for (const Symbol symbol : field) bytes += static_cast<char>(symbol);
  return bytes;
}

bool WriteText(platform::File& out, std::string_view text) {
  return text.empty() || out.Write(text.data(), text.size());
}

// Copies bytes [begin, end) of one file to the end of another.
bool CopyBytes(platform::File& from, uint64_t begin, uint64_t end, platform::File& out) {
  const platform::CopyResult copy =
      platform::CopyRange(from, static_cast<int64_t>(begin), end - begin, out);
  return copy.bytes == end - begin && !copy.read_failed && !copy.write_failed;
}

bool ReadRange(platform::File& from, uint64_t begin, uint64_t end, std::string& into) {
  into.resize(static_cast<size_t>(end - begin));
  return into.empty() ||
         platform::ReadExactAt(from, static_cast<int64_t>(begin), into.data(), into.size());
}

// The first place of `needle` in [begin, end) of a file.
std::optional<uint64_t> FindInFile(platform::File& file, uint64_t begin, uint64_t end,
                                   std::string_view needle) {
  std::string block;
  for (uint64_t at = begin; at < end;) {
    const uint64_t to = std::min<uint64_t>(end, at + kReadBlock + needle.size());
    if (!ReadRange(file, at, to, block)) return std::nullopt;
    const size_t found = block.find(needle);
    if (found != std::string::npos) return at + found;
    if (to == end) break;
    at = to - needle.size();
  }
  return std::nullopt;
}

// The literal bytes of a token, its fields left out.
std::string LiteralOf(const Token& token) {
  std::string literal;
  for (const TokenPiece& piece : token.pieces) {
    if (!piece.is_field) literal += piece.literal;
  }
  return literal;
}

bool LiteralStartsWith(const Token& token, std::string_view text) {
  return !token.pieces.empty() && !token.pieces.front().is_field &&
         token.pieces.front().literal.starts_with(text);
}

// The value of an attribute written in a token's literal bytes ("" when it has none).
std::string LiteralAttribute(const Token& token, std::string_view prefix) {
  const std::string literal = LiteralOf(token);
  const size_t at = literal.find(prefix);
  if (at == std::string::npos) return {};
  const size_t begin = at + prefix.size();
  const size_t end = literal.find('"', begin);
  return end == std::string::npos ? std::string() : literal.substr(begin, end - begin);
}

// Writes tokens back as markup. An attribute whose value holds fields is left out when
// `keep(attribute, known)` says no; `known` tells whether all of its fields' bytes are known.
class MarkupWriter {
 public:
  explicit MarkupWriter(const TableGrammar& grammar) : grammar_(grammar) {}

  template <typename Keep>
  void Append(std::string& out, const TokenInstance& instance, Keep keep) const {
    struct Value {
      std::string attribute;
      size_t first = 0;     // where its first field begins in `text`
      size_t last_end = 0;  // where its last field ends
      bool known = true;
    };
    std::string text;
    std::vector<Value> values;
    size_t field = 0;
    for (const TokenPiece& piece : grammar_.tokens()[instance.token].pieces) {
      if (!piece.is_field) {
        text += piece.literal;
        continue;
      }
      const std::vector<Symbol>& bytes = instance.fields[field++];
      const size_t at = text.size();
      text += BytesOf(bytes);
      if (piece.attribute.empty()) continue;
      if (values.empty() || values.back().attribute != piece.attribute) {
        values.push_back({piece.attribute, at, text.size(), AllKnown(bytes)});
      } else {
        values.back().last_end = text.size();
        values.back().known = values.back().known && AllKnown(bytes);
      }
    }
    // Left out from the blank before the attribute's name to its closing quote.
    for (auto value = values.rbegin(); value != values.rend(); ++value) {
      if (keep(value->attribute, value->known)) continue;
      const size_t begin = text.rfind(" " + value->attribute + "=", value->first);
      const size_t quote = text.find_first_of("\"'", value->last_end);
      if (begin == std::string::npos || quote == std::string::npos) continue;
      text.erase(begin, quote + 1 - begin);
    }
    out += text;
  }

 private:
  const TableGrammar& grammar_;
};

// How one cell is written, and what it tells about its row.
struct CellOutput {
  std::string markup;
  bool has_data = false;  // it holds a value or text
  bool lost = false;      // ... that is not known: written empty with a note
  bool unplaced = false;  // its repeat count is not known: the cells after it have no place
};

enum class SheetMode { kNone, kExact, kAfterDamage };

}  // namespace

// Writes the recovered sheets, and counts what they hold.
class SheetWriter {
 public:
  SheetWriter(platform::File& out, const TableGrammar& grammar, std::string damaged_sheet,
              std::set<std::string> names, const std::vector<std::string>& order,
              bool general_floats, bool lost_style)
      : out_(out),
        grammar_(grammar),
        markup_(grammar),
        current_name_(std::move(damaged_sheet)),
        names_(std::move(names)),
        order_(order),
        order_at_(PlaceInOrder(current_name_)),
        general_floats_(general_floats),
        lost_style_(lost_style) {}

  // Decoding went on behind a damaged stretch: the rows that follow do not continue those before.
  void BeginResume() { Interrupt(); }

  void SheetStart(const TokenInstance& start) {
    CloseSheet();
    const Token& token = grammar_.tokens()[start.token];
    std::optional<std::string> name;
    bool known = true;
    for (size_t p = 0, f = 0; p < token.pieces.size(); ++p) {
      if (!token.pieces[p].is_field) continue;
      const std::vector<Symbol>& bytes = start.fields[f++];
      known = known && AllKnown(bytes);
      if (token.pieces[p].attribute != "table:name") continue;
      if (AllKnown(bytes)) {
        name = BytesOf(bytes);
      } else if (const std::optional<size_t> place = NameInOrder(bytes)) {
        // Only the name is taken: the sheet's other attributes stay unknown.
        name = order_[*place];
        known = false;
      }
    }
    if (name) order_at_ = PlaceInOrder(*name);
    // A name whose sheet's other attributes are not known is taken only while no sheet holds it.
    if (!name || (!known && names_.count(*name) != 0)) {
      // A sheet whose name is lost: its rows are shown as rows after damage.
      current_name_ = std::string(kUnnamedSheet);
      mode_ = SheetMode::kAfterDamage;
      return;
    }
    current_name_ = *name;
    mode_ = SheetMode::kExact;
    std::string markup;
    const std::string unique = UniqueName(*name);
    if (unique == *name && known) {
      markup_.Append(markup, start, [](const std::string&, bool) { return true; });
    } else {
      markup = SheetStartTag(unique);
    }
    Write(markup);
    open_ = true;
  }

  void SheetEnd() {
    CloseSheet();
    mode_ = SheetMode::kNone;
  }

  void Gap() { Interrupt(); }

  void Row(const TokenInstance& start, std::span<const TokenInstance> content) {
    if (mode_ == SheetMode::kNone) return;
    std::string cells;
    uint64_t data = 0;
    uint64_t lost = 0;
    bool unplaced = false;
    for (size_t i = 0; i < content.size() && !unplaced;) {
      const size_t end = CellEnd(content, i);
      const CellOutput cell = Cell(content.subspan(i, end - i), mode_ == SheetMode::kExact);
      i = end;
      cells += cell.markup;
      data += cell.has_data;
      lost += cell.lost;
      unplaced = cell.unplaced;
    }
    const bool row_count_known = RowCountKnown(start);
    if (mode_ == SheetMode::kExact && (unplaced || !row_count_known)) {
      // The rows after this one would not keep their places: they go on after damage.
      Interrupt();
    }
    if (mode_ == SheetMode::kAfterDamage && data == lost) return;  // nothing known in it
    std::string markup;
    markup_.Append(markup, start, [](const std::string&, bool known) { return known; });
    if (grammar_.tokens()[start.token].role == TokenRole::kRowStart) {
      markup += cells;
      markup += "</table:table-row>";
    }
    Open();
    Write(markup);
    ++rows_written_;
    if (data > 0) {
      if (lost == 0) {
        ++figures_.rows_whole;
      } else {
        ++figures_.rows_with_lost_cells;
        figures_.cells_lost += lost;
      }
    }
  }

  bool Finish() {
    CloseSheet();
    return ok_;
  }

  const ResumeFigures& figures() const { return figures_; }
  uint64_t RowsWritten() const { return rows_written_; }

 private:
  void Interrupt() {
    if (mode_ == SheetMode::kExact) CloseSheet();
    if (mode_ != SheetMode::kNone || !current_name_.empty()) mode_ = SheetMode::kAfterDamage;
  }

  void Open() {
    if (open_) return;
    const std::string name = UniqueName(current_name_ + std::string(kSheetSuffix));
    Write(SheetStartTag(name));
    open_ = true;
  }

  void CloseSheet() {
    if (open_) Write("</table:table>");
    open_ = false;
  }

  std::string UniqueName(const std::string& name) {
    std::string unique = name;
    for (int number = 2; names_.count(unique) != 0; ++number) {
      unique = name + " " + std::to_string(number);
    }
    names_.insert(unique);
    return unique;
  }

  void Write(std::string_view text) { ok_ = WriteText(out_, text) && ok_; }

  static std::string SheetStartTag(const std::string& name) {
    return "<table:table table:name=\"" + name + "\">";
  }

  std::optional<size_t> PlaceInOrder(const std::string& name) const {
    const auto found = std::find(order_.begin(), order_.end(), name);
    if (found == order_.end()) return std::nullopt;
    return static_cast<size_t>(found - order_.begin());
  }

  // The one sheet after the last one read, in the settings' order, whose name agrees with the
  // known bytes of `bytes` (the same unknown byte standing for the same letter), and that is not
  // taken yet. Nothing when none or several agree, or the last sheet read is not in the order.
  std::optional<size_t> NameInOrder(const std::vector<Symbol>& bytes) const {
    if (!order_at_) return std::nullopt;
    std::optional<size_t> found;
    for (size_t place = *order_at_ + 1; place < order_.size(); ++place) {
      if (names_.count(order_[place]) != 0 || !Agrees(order_[place], bytes)) continue;
      if (found) return std::nullopt;
      found = place;
    }
    return found;
  }

  static bool Agrees(const std::string& name, const std::vector<Symbol>& bytes) {
    if (name.size() != bytes.size()) return false;
    std::map<Symbol, char> unknown;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (IsKnown(bytes[i])) {
        if (static_cast<uint8_t>(name[i]) != bytes[i]) return false;
        continue;
      }
      const auto [it, first] = unknown.try_emplace(bytes[i], name[i]);
      if (!first && it->second != name[i]) return false;
    }
    return true;
  }

  TokenRole RoleOf(const TokenInstance& instance) const {
    return grammar_.tokens()[instance.token].role;
  }

  // The end of the cell that starts at `begin` (one past its last token).
  size_t CellEnd(std::span<const TokenInstance> content, size_t begin) const {
    const TokenRole first = RoleOf(content[begin]);
    if (first != TokenRole::kCellStart) return begin + 1;
    int depth = 0;
    for (size_t i = begin; i < content.size(); ++i) {
      const TokenRole role = RoleOf(content[i]);
      if (role == TokenRole::kCellStart) ++depth;
      if (role == TokenRole::kCellEnd && --depth == 0) return i + 1;
    }
    return content.size();
  }

  bool RowCountKnown(const TokenInstance& start) const {
    const Token& token = grammar_.tokens()[start.token];
    for (size_t p = 0, f = 0; p < token.pieces.size(); ++p) {
      if (!token.pieces[p].is_field) continue;
      if (token.pieces[p].attribute == kRowsRepeated && !AllKnown(start.fields[f])) return false;
      ++f;
    }
    return true;
  }

  CellOutput Cell(std::span<const TokenInstance> tokens, bool keep_formulas) const;

  platform::File& out_;
  const TableGrammar& grammar_;
  MarkupWriter markup_;
  SheetMode mode_ = SheetMode::kAfterDamage;
  std::string current_name_;
  std::set<std::string> names_;
  const std::vector<std::string>& order_;  // the sheets' names as the settings list them
  std::optional<size_t> order_at_;         // the place there of the last sheet read
  bool general_floats_;
  bool lost_style_;  // mark lost cells with the style, else with a comment
  bool open_ = false;
  bool ok_ = true;
  ResumeFigures figures_;
  uint64_t rows_written_ = 0;
};

CellOutput SheetWriter::Cell(std::span<const TokenInstance> tokens, bool keep_formulas) const {
  CellOutput cell;
  const TokenInstance& start = tokens.front();
  const Token& start_token = grammar_.tokens()[start.token];
  const TokenRole role = start_token.role;
  if (role != TokenRole::kCellStart && role != TokenRole::kCellEmpty) {
    cell.unplaced = true;  // not a cell: the row's shape is not understood from here
    return cell;
  }
  const std::string value_type = LiteralAttribute(start_token, kValueType);
  const bool has_style = LiteralOf(start_token).find(kCellStyle) != std::string::npos;

  // The fields of the start tag, and the text nodes outside comments.
  std::vector<Symbol> value;
  bool value_present = false;
  bool count_known = true;
  std::string count;
  bool needed_known = true;
  for (size_t p = 0, f = 0; p < start_token.pieces.size(); ++p) {
    const TokenPiece& piece = start_token.pieces[p];
    if (!piece.is_field) continue;
    const std::vector<Symbol>& bytes = start.fields[f++];
    if (piece.attribute == kColumnsRepeated) {
      count_known = AllKnown(bytes);
      if (count_known) count = BytesOf(bytes);
    } else if (piece.attribute == "office:string-value") {
      needed_known = needed_known && AllKnown(bytes);
    } else if (piece.kind == FieldKind::kNumber || piece.kind == FieldKind::kDate ||
               piece.kind == FieldKind::kTime || piece.kind == FieldKind::kBoolean) {
      value = bytes;
      value_present = true;
    }
  }
  std::vector<const TokenInstance*> texts;
  bool in_annotation = false;
  bool content_known = true;
  for (size_t i = 1; i < tokens.size(); ++i) {
    const Token& token = grammar_.tokens()[tokens[i].token];
    if (LiteralStartsWith(token, kAnnotationStart)) in_annotation = true;
    if (LiteralStartsWith(token, kAnnotationEnd)) in_annotation = false;
    if (in_annotation) continue;
    for (const std::vector<Symbol>& bytes : tokens[i].fields) {
      content_known = content_known && AllKnown(bytes);
    }
    if (token.role == TokenRole::kText) texts.push_back(&tokens[i]);
  }

  const bool is_value = value_present && value_type != "string";
  cell.has_data = !value_type.empty() || !texts.empty();
  bool known;
  if (is_value) {
    // A float cell in the General format shows its value as it is written, so its text and its
    // value are the same bytes: one gives the other.
    if (!AllKnown(value) && general_floats_ && value_type == "float" && !has_style &&
        texts.size() == 1 && tokens.size() == 5 &&
        LiteralStartsWith(grammar_.tokens()[tokens[1].token], kTextStart) &&
        texts.front()->fields.front().size() == value.size()) {
      const std::vector<Symbol>& text = texts.front()->fields.front();
      for (size_t i = 0; i < value.size(); ++i) {
        if (!IsKnown(value[i])) value[i] = text[i];
      }
    }
    known = AllKnown(value);
  } else {
    known = content_known && needed_known;
  }
  if (!count_known) cell.unplaced = true;

  if (cell.has_data && !known) {
    cell.lost = true;
    cell.markup = "<table:table-cell";
    if (lost_style_) cell.markup += " table:style-name=\"" + std::string(kLostStyleName) + "\"";
    if (count_known && !count.empty()) {
      cell.markup += " table:number-columns-repeated=\"" + count + "\"";
    }
    if (lost_style_) {
      cell.markup += "/>";
    } else {
      cell.markup += "><office:annotation><text:p>";
      cell.markup += kLostCellNote;
      cell.markup += "</text:p></office:annotation></table:table-cell>";
    }
    return cell;
  }
  // Known (or without data): written as it was, the formula left out when its text or the
  // cells it points at are not known, the value filled in from the text where that was proven.
  const auto keep = [&](const std::string& attribute, bool known) {
    if (attribute == kFormula) return keep_formulas && known && start.literal_proven;
    return known;
  };
  TokenInstance filled = start;
  for (size_t p = 0, f = 0; p < start_token.pieces.size(); ++p) {
    if (!start_token.pieces[p].is_field) continue;
    if (start_token.pieces[p].kind == FieldKind::kNumber && is_value) filled.fields[f] = value;
    ++f;
  }
  markup_.Append(cell.markup, filled, keep);
  if (role == TokenRole::kCellEmpty) return cell;
  if (content_known) {
    for (size_t i = 1; i + 1 < tokens.size(); ++i) {
      markup_.Append(cell.markup, tokens[i], keep);
    }
  }
  cell.markup += "</table:table-cell>";
  return cell;
}

namespace {

// Holds the rows of a resumed stretch until the block they lie in is known to be sound.
class PendingRows : public RowSink {
 public:
  explicit PendingRows(SheetWriter& writer) : writer_(writer) {}

  void OnSheetStart(const TokenInstance& start, uint64_t end) override {
    Add(Event{end, Event::Kind::kSheetStart, start, {}});
  }
  void OnSheetEnd(uint64_t end) override { Add(Event{end, Event::Kind::kSheetEnd, {}, {}}); }
  void OnRow(const TokenInstance& start, std::span<const TokenInstance> content,
             uint64_t end) override {
    Add(Event{end, Event::Kind::kRow, start, {content.begin(), content.end()}});
  }
  void OnGap(uint64_t at) override { Add(Event{at, Event::Kind::kGap, {}, {}}); }

  // Hands on everything that ends at or before `offset`.
  void Release(uint64_t offset) {
    while (!events_.empty() && events_.front().end <= offset) {
      Apply(events_.front());
      events_.pop_front();
    }
  }
  // Drops everything that ends after `offset`.
  void Cut(uint64_t offset) {
    Release(offset);
    events_.clear();
  }

 private:
  struct Event {
    uint64_t end;
    enum class Kind { kSheetStart, kSheetEnd, kRow, kGap } kind;
    TokenInstance start;
    std::vector<TokenInstance> content;
  };

  void Add(Event event) {
    events_.push_back(std::move(event));
    if (events_.size() > kMaxPendingEvents) {
      Apply(events_.front());
      events_.pop_front();
    }
  }

  void Apply(const Event& event) {
    switch (event.kind) {
      case Event::Kind::kSheetStart:
        writer_.SheetStart(event.start);
        break;
      case Event::Kind::kSheetEnd:
        writer_.SheetEnd();
        break;
      case Event::Kind::kRow:
        writer_.Row(event.start, event.content);
        break;
      case Event::Kind::kGap:
        writer_.Gap();
        break;
    }
  }

  SheetWriter& writer_;
  std::deque<Event> events_;
};

// Collects the first symbols of a stretch for the solver.
class SampleSink : public SymbolSink {
 public:
  SampleSink(std::vector<Symbol>& sample, size_t limit) : sample_(sample), limit_(limit) {}
  void Consume(std::span<const Symbol> symbols) override {
    const size_t room = limit_ - std::min(limit_, sample_.size());
    sample_.insert(sample_.end(), symbols.begin(),
                   symbols.begin() + static_cast<std::ptrdiff_t>(std::min(room, symbols.size())));
  }

 private:
  std::vector<Symbol>& sample_;
  size_t limit_;
};

class AssemblerSink : public SymbolSink {
 public:
  explicit AssemblerSink(RowAssembler& assembler) : assembler_(assembler) {}
  void Consume(std::span<const Symbol> symbols) override {
    if (!stopped_) stopped_ = !assembler_.Add(symbols);
  }
  bool stopped() const { return stopped_; }

 private:
  RowAssembler& assembler_;
  bool stopped_ = false;
};

// Reads the names of the sheets in [begin, end) of the part, as written, in order.
std::vector<std::string> SheetNames(platform::File& part, uint64_t begin, uint64_t end) {
  std::vector<std::string> names;
  std::string block;
  std::string carry;
  for (uint64_t at = begin; at < end && names.size() < kMaxSheetNames;) {
    const uint64_t to = std::min<uint64_t>(end, at + kReadBlock);
    if (!ReadRange(part, at, to, block)) break;
    at = to;
    std::string text = carry + block;
    size_t consumed = 0;
    for (size_t found = text.find(kSheetStart); found != std::string::npos;
         found = text.find(kSheetStart, found + 1)) {
      const size_t close = text.find('>', found);
      if (close == std::string::npos) {
        consumed = text.size() - found > kMaxSheetTagBytes ? text.size() : found;
        break;
      }
      const std::string_view tag = std::string_view(text).substr(found, close - found);
      const size_t name = tag.find(kNameAttribute);
      if (name != std::string_view::npos) {
        const size_t value = name + kNameAttribute.size();
        const size_t quote = tag.find('"', value);
        if (quote != std::string_view::npos) names.emplace_back(tag.substr(value, quote - value));
      }
      consumed = close + 1;
    }
    if (consumed == 0)
      consumed = text.size() > kSheetStart.size() ? text.size() - kSheetStart.size() : 0;
    carry = text.substr(consumed);
    if (carry.size() > kMaxSheetTagBytes) carry.clear();
  }
  return names;
}

}  // namespace

std::vector<std::string> SheetOrderFromSettings(std::string_view settings) {
  constexpr std::string_view kTables = "<config:config-item-map-named config:name=\"Tables\"";
  constexpr std::string_view kEntry = "<config:config-item-map-entry";
  constexpr std::string_view kEntryEnd = "</config:config-item-map-entry>";
  constexpr std::string_view kMapEnd = "</config:config-item-map-named>";
  constexpr std::string_view kName = " config:name=\"";
  std::vector<std::string> names;
  size_t at = settings.find(kTables);
  if (at == std::string_view::npos) return names;
  at += kTables.size();
  // The map's own entries are its sheets; an entry may hold maps of its own, with entries.
  int depth = 0;
  while (names.size() < kMaxSheetNames) {
    const size_t entry = settings.find(kEntry, at);
    const size_t entry_end = settings.find(kEntryEnd, at);
    const size_t map_end = settings.find(kMapEnd, at);
    const size_t next = std::min({entry, entry_end, map_end});
    if (next == std::string_view::npos) break;
    if (next == map_end && depth == 0) break;
    if (next == entry) {
      const size_t close = settings.find('>', entry);
      if (close == std::string_view::npos) break;
      const std::string_view tag = settings.substr(entry, close - entry);
      const bool empty = tag.ends_with("/");
      const size_t name = tag.find(kName);
      if (depth == 0 && name != std::string_view::npos) {
        const size_t value = name + kName.size();
        const size_t quote = tag.find('"', value);
        if (quote != std::string_view::npos) names.emplace_back(tag.substr(value, quote - value));
      }
      if (!empty) ++depth;
      at = close + 1;
    } else {
      if (next == entry_end) --depth;
      at = next + 1;
    }
  }
  return names;
}

namespace {

// Whether float cells without a style of their own show their value as written: every column
// of the intact part uses the default cell style, and every such cell there has text equal to
// its value.
bool FloatsShowTheirValue(std::string_view body) {
  if (body.find("table:default-cell-style-name=\"") != std::string_view::npos &&
      body.find("table:default-cell-style-name=\"Default\"") == std::string_view::npos) {
    return false;
  }
  for (size_t at = body.find("table:default-cell-style-name=\""); at != std::string_view::npos;
       at = body.find("table:default-cell-style-name=\"", at + 1)) {
    if (body.substr(at).rfind("table:default-cell-style-name=\"Default\"", 0) != 0) return false;
  }
  constexpr std::string_view kFloatCell =
      "<table:table-cell office:value-type=\"float\" office:value=\"";
  size_t checked = 0;
  for (size_t at = body.find(kFloatCell); at != std::string_view::npos;
       at = body.find(kFloatCell, at + 1)) {
    const size_t value = at + kFloatCell.size();
    const size_t quote = body.find('"', value);
    const size_t tag_end = body.find('>', value);
    const size_t text = body.find(kTextStart, value);
    if (quote == std::string_view::npos || tag_end == std::string_view::npos ||
        text == std::string_view::npos || text != tag_end + 1) {
      continue;
    }
    const size_t text_end = body.find('<', text + kTextStart.size());
    if (text_end == std::string_view::npos) break;
    if (body.substr(value, quote - value) !=
        body.substr(text + kTextStart.size(), text_end - text - kTextStart.size())) {
      return false;
    }
    ++checked;
  }
  return checked > 0;
}

}  // namespace

struct ContentResumer::Segment {
  Start start;
  uint64_t output = 0;  // symbols decoded before a block that failed, or to the member's end
  // Where each sound block starts: its first output symbol and its header's bit.
  std::vector<std::pair<uint64_t, uint64_t>> blocks;
  std::optional<uint64_t> failed_bit;  // the header of the block that failed
  std::vector<Symbol> sample;
};

ContentResumer::ContentResumer(const DeflatedLocation& location, platform::File& part,
                               const completion::XmlScanResult& scan,
                               std::vector<std::string> sheet_order, const SearchLimits& search)
    : location_(location),
      part_(part),
      scan_(scan),
      search_(search),
      sheet_order_(std::move(sheet_order)) {}

ContentResumer::~ContentResumer() = default;

bool ContentResumer::LearnFromPart() {
  const uint64_t begin = *scan_.spreadsheet_begin;
  const uint64_t keep = scan_.keep_bytes;
  if (begin >= keep) return false;
  const uint64_t tail_from = keep - std::min(keep - begin, kLearnTailBytes);
  std::string head;
  std::string tail;
  if (!ReadRange(part_, tail_from, keep, tail)) return false;
  if (tail_from > begin &&
      !ReadRange(part_, begin, std::min(tail_from, begin + kLearnHeadBytes), head)) {
    return false;
  }
  // The end of a sheet as the closing tags give it, behind the last row kept.
  const size_t spreadsheet_end = scan_.closing_tags.find(kSpreadsheetEnd);
  // (A row a little before the cut: the last rows kept may be damaged ones that still looked
  // like rows.)
  std::string closing = scan_.closing_tags.substr(0, spreadsheet_end);
  constexpr std::string_view kRowEnd = "</table:table-row>";
  const size_t row = tail.size() > kAlignmentGuard
                         ? tail.rfind("<table:table-row", tail.size() - kAlignmentGuard)
                         : std::string::npos;
  const size_t row_end = row == std::string::npos ? row : tail.find(kRowEnd, row);
  if (row_end != std::string::npos) {
    closing = tail.substr(row, row_end + kRowEnd.size() - row) + closing;
  }
  // A sheet that begins behind another: its start as the first sheet's start shows it.
  const std::string& first = head.empty() ? tail : head;
  const size_t sheet = first.find(kSheetStart);
  const std::string next_sheet =
      sheet == std::string::npos ? std::string()
                                 : "</table:table>" + first.substr(sheet, kLearnSheetStartBytes);
  const std::vector<std::string_view> pieces = {head, tail, closing, next_sheet};
  grammar_ = TableGrammar::Learn(pieces);
  if (!grammar_) return false;
  general_floats_ = FloatsShowTheirValue(tail);

  // Where the style for lost cells goes, when the part binds the prefixes it needs.
  std::string root;
  if (!ReadRange(part_, 0, std::min<uint64_t>(begin, kReadBlock), root)) return false;
  if (root.find(kStyleNamespace) != std::string::npos &&
      root.find(kFoNamespace) != std::string::npos &&
      !FindInFile(part_, 0, begin, "style:name=\"" + std::string(kLostStyleName) + "\"")) {
    if (const std::optional<uint64_t> end = FindInFile(part_, 0, begin, kStylesEnd)) {
      styles_at_ = *end;
    } else if (const std::optional<uint64_t> empty = FindInFile(part_, 0, begin, kStylesEmpty)) {
      styles_at_ = *empty;
      styles_empty_ = true;
    }
  }

  const std::vector<std::string> names = SheetNames(part_, begin, keep);
  sheet_names_.insert(names.begin(), names.end());
  if (!names.empty()) damaged_sheet_ = names.back();
  return true;
}

bool ContentResumer::Prepare() {
  if (scan_.verdict != completion::XmlScanResult::Verdict::kCompletable ||
      !scan_.spreadsheet_begin || location_.source == nullptr || location_.compressed_size == 0 ||
      scan_.closing_tags.find(kSpreadsheetEnd) == std::string::npos ||
      scan_.closing_tags.find("</table:table>") == std::string::npos) {
    return false;
  }
  if (!LearnFromPart()) return false;
  bits_ = std::make_unique<MemberBits>(*location_.source, location_.data_offset,
                                       location_.compressed_size);
  // Where the damage shows: the code that produced the first byte the XML check refused. The
  // damage lies at or before it, so the search starts behind it; starting before it could take
  // the damaged block's own start, which decodes straight through the damage.
  SymbolicInflater inflater(*bits_);
  inflater.Restart(0, SymbolicInflater::Window::kEmpty);
  BlockInfo block;
  BlockStatus status = BlockStatus::kOk;
  while (status == BlockStatus::kOk) {
    status = inflater.DecodeBlock(&block, nullptr, UINT64_MAX, scan_.error_offset);
  }
  damage_bit_ = status == BlockStatus::kStopped ? inflater.StopBit() : inflater.bit_position();
  next_block_ = FindBlockStart(*bits_, damage_bit_ + 1, search_, nullptr);
  if (block.type != 0 && inflater.LastCodes()) {
    damaged_codes_ = inflater.LastCodes();
    damaged_final_ = inflater.LastCodesFinal();
  }
  // With no block behind the damage, only the rest of a damaged final block can be read.
  return next_block_.has_value() || (damaged_codes_ && damaged_final_);
}

// Where the damaged block itself ends: at the next block's start, or at the member's end when it
// is the final block. Nothing when neither is known.
std::optional<uint64_t> ContentResumer::DamagedBlockEnd() const {
  if (next_block_) return SkipEmptyStoredBlocks(*bits_, *next_block_);
  if (damaged_final_) return bits_->bit_size();
  return std::nullopt;
}

bool ContentResumer::EndsTheDamagedBlock(uint64_t end_bit, uint64_t block_end) const {
  if (next_block_) return SkipEmptyStoredBlocks(*bits_, end_bit) == block_end;
  const uint64_t end_byte = (end_bit + 7) / 8;
  return end_byte <= bits_->size() && bits_->size() - end_byte <= kFinalSlackBytes;
}

// Where a zeroed stretch that begins near the damage ends (a lost disk block), if there is one
// that ends before `limit`.
std::optional<uint64_t> ContentResumer::ZeroRunEnd(uint64_t limit) const {
  const uint64_t look_from = damage_bit_ / 8 > kZeroLookBack ? damage_bit_ / 8 - kZeroLookBack : 0;
  if (!bits_->Load(look_from)) return std::nullopt;
  const std::span<const uint8_t> ahead = bits_->From(look_from);
  const size_t size = static_cast<size_t>(std::min<uint64_t>(ahead.size(), limit / 8 - look_from));
  size_t run = 0;
  for (size_t i = 0; i < size; ++i) {
    run = ahead[i] == 0 ? run + 1 : 0;
    if (run == 0 && i > 2 * kZeroLookBack) return std::nullopt;
    if (run >= kZeroRunBytes && i + 1 < size && ahead[i + 1] != 0) return (look_from + i + 1) * 8;
  }
  return std::nullopt;
}

// Decodes a short piece from `start` and tells whether its window lines up with the intact part:
// then `start` is a true code boundary behind the damage (a decode that began inside the damage
// would copy from the wrong places).
bool ContentResumer::LinesUpWithPrefix(const Start& start) {
  SymbolicInflater inflater(*bits_);
  RestartAt(inflater, start);
  std::vector<Symbol> sample;
  SampleSink sink(sample, kCheckSymbols);
  BlockInfo block;
  BlockStatus status = BlockStatus::kOk;
  while (status == BlockStatus::kOk && sample.size() < kCheckSymbols) {
    status = inflater.DecodeBlock(&block, &sink, UINT64_MAX, kCheckSymbols);
    if (block.nontext != 0) return false;
  }
  if (status != BlockStatus::kOk && status != BlockStatus::kFinal &&
      status != BlockStatus::kStopped) {
    return false;
  }
  LabelDomains domains;
  return SolveLabels(*grammar_, sample, domains) && AlignWithPrefix(domains);
}

// The first place where decoding goes on: inside the damaged block right behind the damage
// when that can be made sure of, else the next block start.
std::optional<ContentResumer::Start> ContentResumer::ChooseFirstStart() {
  std::optional<Start> next;
  if (next_block_) next = Start{*next_block_, nullptr, false, true};
  const std::optional<uint64_t> block_end = DamagedBlockEnd();
  if (!damaged_codes_ || !block_end || *block_end <= damage_bit_ ||
      *block_end - damage_bit_ > kMaxInsideBits) {
    return next;
  }
  const auto sync_from = [&](uint64_t from) -> std::optional<Start> {
    if (from >= *block_end) return std::nullopt;
    const std::optional<SymbolSync> sync =
        FindSymbolSync(*bits_, *damaged_codes_, from, *block_end - from);
    if (!sync || !EndsTheDamagedBlock(sync->end, *block_end)) return std::nullopt;
    return Start{sync->start, damaged_codes_, damaged_final_, true};
  };
  // Behind a zeroed stretch the damage's end is plain to see.
  if (const std::optional<uint64_t> zeros_end = ZeroRunEnd(*block_end)) {
    if (std::optional<Start> inside = sync_from(*zeros_end)) return inside;
    return next;
  }
  // Otherwise step forward until the window lines up with the intact part: a stretch of random
  // bytes decodes as codes all the same, so only the content tells where it ended.
  for (uint64_t step = 0; step < kInsideTries; ++step) {
    if (std::optional<Start> inside = sync_from(damage_bit_ + 1 + step * kInsideStepBits)) {
      if (LinesUpWithPrefix(*inside)) return inside;
    }
  }
  return next;
}

void ContentResumer::RestartAt(SymbolicInflater& inflater, const Start& start) const {
  if (start.inside) {
    inflater.RestartInside(start.bit, start.inside, start.final,
                           SymbolicInflater::Window::kUnknown);
  } else {
    inflater.Restart(start.bit, SymbolicInflater::Window::kUnknown);
  }
}

ContentResumer::Segment ContentResumer::DecodeSegment(const Start& start) {
  Segment segment;
  segment.start = start;
  SymbolicInflater inflater(*bits_);
  RestartAt(inflater, start);
  SampleSink sample(segment.sample, kSampleSymbols);
  BlockInfo block;
  for (;;) {
    const BlockStatus status = inflater.DecodeBlock(&block, &sample);
    const bool sound =
        (status == BlockStatus::kOk || status == BlockStatus::kFinal) && block.nontext == 0;
    if (!sound) {
      segment.failed_bit = block.start_bit;
      break;
    }
    segment.blocks.emplace_back(block.output_begin, block.start_bit);
    segment.output = block.output_begin + block.output_size;
    if (status == BlockStatus::kFinal) break;
  }
  if (segment.sample.size() > segment.output) {
    segment.sample.resize(static_cast<size_t>(segment.output));
  }
  return segment;
}

bool ContentResumer::AlignWithPrefix(LabelDomains& domains) {
  // The window bytes something is known of: the proven ones, and those narrowed to some values,
  // which a wrong place soon contradicts.
  std::vector<std::pair<uint32_t, uint8_t>> proven;
  std::vector<uint32_t> narrowed;
  for (uint32_t k = 0; k < kWindowSize; ++k) {
    const auto label = static_cast<Symbol>(kFirstUnknown + k);
    const int value = domains.ValueOf(label);
    if (value >= 0) {
      proven.emplace_back(k, static_cast<uint8_t>(value));
    } else if (domains.Of(label) != kAnyByte) {
      narrowed.push_back(k);
    }
  }
  if (proven.size() < kMinAlignmentMatches) return false;
  const int64_t part_size = part_.Size();
  if (part_size <= 0) return false;
  // The stretch of the part the window may lie in: the end of the part the completion keeps.
  // Behind it the decoded bytes may already be damaged ones that still looked like markup.
  const uint64_t hi = std::min<uint64_t>(static_cast<uint64_t>(part_size), scan_.keep_bytes);
  const uint64_t lo = hi > 3 * kWindowSize ? hi - 3 * kWindowSize : 0;
  std::string prefix;
  if (lo >= hi || !ReadRange(part_, lo, hi, prefix)) return false;
  const auto agrees = [&](int64_t at, uint32_t k) {
    const uint8_t byte = static_cast<uint8_t>(prefix[static_cast<size_t>(at) - lo]);
    const ByteSet& possible = domains.Of(static_cast<Symbol>(kFirstUnknown + k));
    return ((possible[byte / 64] >> (byte % 64)) & 1) != 0;
  };
  const auto inside = [&](int64_t at) {
    return at >= static_cast<int64_t>(lo) && at < static_cast<int64_t>(hi);
  };

  // Places where runs of proven window bytes occur in that stretch.
  std::set<int64_t> bases;
  size_t anchors = 0;
  for (size_t i = 0; i < proven.size() && anchors < kAlignmentAnchors;) {
    size_t j = i + 1;
    while (j < proven.size() && proven[j].first == proven[j - 1].first + 1) ++j;
    if (j - i >= kAnchorBytes) {
      ++anchors;
      std::string run;
      for (size_t r = i; r < j; ++r) run += static_cast<char>(proven[r].second);
      for (size_t at = prefix.find(run); at != std::string::npos; at = prefix.find(run, at + 1)) {
        bases.insert(static_cast<int64_t>(lo + at) - static_cast<int64_t>(proven[i].first));
      }
    }
    i = j;
  }
  // The window lies where nothing known of it disagrees with the part; it must be the one such
  // place, with enough proven bytes agreeing.
  std::optional<int64_t> found;
  for (const int64_t base : bases) {
    uint64_t matches = 0;
    bool fits = true;
    for (const auto& [k, value] : proven) {
      if (!inside(base + k)) continue;
      if (!agrees(base + k, k)) {
        fits = false;
        break;
      }
      ++matches;
    }
    for (size_t i = 0; fits && i < narrowed.size(); ++i) {
      fits = !inside(base + narrowed[i]) || agrees(base + narrowed[i], narrowed[i]);
    }
    if (!fits || matches < kMinAlignmentMatches) continue;
    if (found) return false;  // two places fit: which one is not known
    found = base;
  }
  if (!found) return false;
  // The bytes of the part are sure up to a little before the end of what is kept.
  const uint64_t trusted_end = hi > kAlignmentGuard ? hi - kAlignmentGuard : 0;
  const uint64_t from = static_cast<uint64_t>(std::max<int64_t>(0, *found));
  if (trusted_end <= from) return false;
  std::string window;
  if (!ReadRange(part_, from, trusted_end, window)) return false;
  const auto label_at = [&](uint64_t at) {
    return static_cast<Symbol>(kFirstUnknown + (at - static_cast<uint64_t>(*found)));
  };
  const uint64_t end = std::min<uint64_t>(trusted_end, static_cast<uint64_t>(*found) + kWindowSize);
  // Nothing known may disagree there either; then every byte there is proven.
  for (uint64_t at = from; at < end; ++at) {
    const uint8_t byte = static_cast<uint8_t>(window[at - from]);
    const ByteSet& possible = domains.Of(label_at(at));
    if (((possible[byte / 64] >> (byte % 64)) & 1) == 0) return false;
  }
  for (uint64_t at = from; at < end; ++at) {
    domains.Prove(label_at(at), static_cast<uint8_t>(window[at - from]));
  }
  return true;
}

// The first block of the sample whose symbols the parses cannot agree on: a damaged stretch that
// still decoded as text (a flipped bit sends the codes astray without leaving text). The blocks
// before it prove what they prove; the search is a bisection over whole blocks, as the sample up
// to a block contradicts itself from that block on.
std::optional<size_t> ContentResumer::FirstContradictingBlock(const Segment& segment) const {
  const auto sample_end = [&](size_t blocks) {
    const uint64_t end =
        blocks < segment.blocks.size() ? segment.blocks[blocks].first : segment.output;
    return static_cast<size_t>(std::min<uint64_t>(end, segment.sample.size()));
  };
  size_t agreeing = 0;  // blocks whose sample the parses agree on
  size_t contradicting = 0;
  while (contradicting < segment.blocks.size() &&
         segment.blocks[contradicting].first < segment.sample.size()) {
    ++contradicting;
  }
  if (contradicting == 0) return std::nullopt;
  while (contradicting - agreeing > 1) {
    const size_t middle = agreeing + (contradicting - agreeing) / 2;
    LabelDomains domains;
    if (SolveLabels(*grammar_, std::span(segment.sample).first(sample_end(middle)), domains)) {
      agreeing = middle;
    } else {
      contradicting = middle;
    }
  }
  return contradicting - 1;
}

void ContentResumer::EmitSegment(Segment segment, SheetWriter& writer,
                                 std::optional<uint64_t>* next_search) {
  *next_search =
      segment.failed_bit ? std::optional<uint64_t>(*segment.failed_bit + 1) : std::nullopt;
  if (segment.output == 0) return;
  LabelDomains domains;
  if (!SolveLabels(*grammar_, segment.sample, domains)) {
    // Parses that contradict each other prove nothing: the stretch is cut before the block they
    // begin to contradict in, and decoding goes on behind that block's start.
    const std::optional<size_t> damaged = FirstContradictingBlock(segment);
    if (!damaged) return;
    *next_search = segment.blocks[*damaged].second + 1;
    segment.output = segment.blocks[*damaged].first;
    segment.blocks.resize(*damaged);
    if (segment.blocks.empty()) return;
    segment.sample.resize(
        static_cast<size_t>(std::min<uint64_t>(segment.sample.size(), segment.output)));
    domains = LabelDomains();
    if (!SolveLabels(*grammar_, segment.sample, domains)) return;
  }
  if (segment.start.after_prefix) AlignWithPrefix(domains);

  PendingRows pending(writer);
  RowAssembler assembler(*grammar_, domains, pending);
  AssemblerSink feed(assembler);
  SymbolicInflater inflater(*bits_);
  RestartAt(inflater, segment.start);
  const auto block_start_of = [&](uint64_t output) {
    auto it = std::upper_bound(
        segment.blocks.begin(), segment.blocks.end(), output,
        [](uint64_t value, const std::pair<uint64_t, uint64_t>& b) { return value < b.first; });
    return it == segment.blocks.begin() ? segment.blocks.front() : *std::prev(it);
  };
  BlockInfo block;
  for (size_t i = 0; i < segment.blocks.size() && !feed.stopped(); ++i) {
    inflater.DecodeBlock(&block, &feed);
    pending.Release(block_start_of(assembler.Processed()).first);
  }
  if (!feed.stopped()) assembler.Finish();
  if (const std::optional<uint64_t> death = assembler.DeathOffset()) {
    if (!assembler.InsideSheet()) {
      pending.Release(UINT64_MAX);  // the markup after the last sheet
      return;
    }
    // Damage inside the block where the markup stops making sense: its rows are dropped, and
    // decoding goes on behind its start.
    const std::pair<uint64_t, uint64_t> damaged = block_start_of(*death);
    pending.Cut(damaged.first);
    *next_search = damaged.second + 1;
    return;
  }
  pending.Release(UINT64_MAX);
}

bool ContentResumer::Write(platform::File& out, ResumeFigures* figures) {
  const size_t spreadsheet_end = scan_.closing_tags.find(kSpreadsheetEnd);
  bool copied;
  if (styles_at_) {
    const std::string styles = styles_empty_ ? "<office:automatic-styles>" +
                                                   std::string(kLostStyle) + std::string(kStylesEnd)
                                             : std::string(kLostStyle);
    const uint64_t resume_at = *styles_at_ + (styles_empty_ ? kStylesEmpty.size() : 0);
    copied = CopyBytes(part_, 0, *styles_at_, out) && WriteText(out, styles) &&
             CopyBytes(part_, resume_at, scan_.keep_bytes, out);
  } else {
    copied = CopyBytes(part_, 0, scan_.keep_bytes, out);
  }
  if (!copied || !WriteText(out, std::string_view(scan_.closing_tags).substr(0, spreadsheet_end))) {
    return false;
  }
  SheetWriter writer(out, *grammar_, damaged_sheet_, sheet_names_, sheet_order_, general_floats_,
                     styles_at_.has_value());
  ResumeFigures counted;
  uint64_t damage_byte = damage_bit_ / 8;
  std::optional<Start> start = ChooseFirstStart();
  int fruitless = 0;
  while (start && counted.resume_points < static_cast<uint32_t>(kMaxResumePoints)) {
    ++counted.resume_points;
    counted.bytes_skipped += start->bit / 8 > damage_byte ? start->bit / 8 - damage_byte : 0;
    writer.BeginResume();
    std::optional<uint64_t> next;
    const uint64_t rows_before = writer.RowsWritten();
    EmitSegment(DecodeSegment(*start), writer, &next);
    fruitless = writer.RowsWritten() == rows_before ? fruitless + 1 : 0;
    if (!next || fruitless >= kMaxFruitlessStretches) break;
    damage_byte = *next / 8;
    start.reset();
    if (const std::optional<uint64_t> bit = FindBlockStart(*bits_, *next, search_, nullptr)) {
      start = Start{*bit, nullptr, false, false};
    }
  }
  const bool written = writer.Finish();
  const ResumeFigures& rows = writer.figures();
  counted.rows_whole = rows.rows_whole;
  counted.rows_with_lost_cells = rows.rows_with_lost_cells;
  counted.cells_lost = rows.cells_lost;
  if (figures != nullptr) *figures = counted;
  return written && WriteText(out, std::string_view(scan_.closing_tags).substr(spreadsheet_end));
}

}  // namespace vellomir::resume
