/*
 * Learns a byte-level automaton for spreadsheet row markup from intact stretches of a body. A
 * Tokenizer scans each piece, cuts every tag into literal pieces and open fields (TokenizeTag),
 * and turns every text node into one text field. It merges equal tokens by a key plus a context,
 * counts them and records which token followed which. Learn widens the field bounds and keeps the
 * most frequent tokens that fit the state budget, and then Build numbers one state per byte and
 * derives per-byte accepting sets, the plain set and the closure groups, in that order, since
 * EnterClosure reads the first_state values that Build assigns.
 */
#include "salvage/table_grammar.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

namespace vellomir::resume {
namespace {

// Attributes whose values differ from row to row: they become fields, every other attribute is
// part of its tag's literal bytes.
struct DataAttribute {
  std::string_view name;
  FieldKind kind;
};
// Attributes not listed here, and not table:formula, stay inside their tag's literal bytes, so
// their values must match exactly.
constexpr std::array<DataAttribute, 12> kDataAttributes = {{
    {"office:value", FieldKind::kNumber},
    {"office:date-value", FieldKind::kDate},
    {"office:time-value", FieldKind::kTime},
    {"office:boolean-value", FieldKind::kBoolean},
    {"office:string-value", FieldKind::kAttribute},
    {"table:name", FieldKind::kAttribute},
    {"table:number-columns-repeated", FieldKind::kCount},
    {"table:number-rows-repeated", FieldKind::kCount},
    {"table:number-columns-spanned", FieldKind::kCount},
    {"table:number-rows-spanned", FieldKind::kCount},
    {"table:number-matrix-columns-spanned", FieldKind::kCount},
    {"table:number-matrix-rows-spanned", FieldKind::kCount},
}};

constexpr std::string_view kFormulaAttribute = "table:formula";

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Linear search over the twelve entries; nullopt means the attribute is treated as literal.
std::optional<FieldKind> DataAttributeKind(std::string_view name) {
  for (const DataAttribute& attribute : kDataAttributes) {
    if (attribute.name == name) return attribute.kind;
  }
  return std::nullopt;
}

// A name ends at whitespace, '=', '>' or '/', which also ends a tag name before "/>".
bool IsNameByte(char c) {
  return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '=' && c != '>' && c != '/';
}

// An empty table:table element opens no sheet, so it gets kOther rather than a start or end role.
TokenRole RoleOf(std::string_view name, bool end_tag, bool empty_element) {
  if (name == "table:table") {
    if (empty_element) return TokenRole::kOther;
    return end_tag ? TokenRole::kSheetEnd : TokenRole::kSheetStart;
  }
  if (name == "table:table-row") {
    if (empty_element) return TokenRole::kRowEmpty;
    return end_tag ? TokenRole::kRowEnd : TokenRole::kRowStart;
  }
  if (name == "table:table-cell" || name == "table:covered-table-cell") {
    if (empty_element) return TokenRole::kCellEmpty;
    return end_tag ? TokenRole::kCellEnd : TokenRole::kCellStart;
  }
  return TokenRole::kOther;
}

// Literal bytes go into the last piece when it is literal, so two literal pieces never follow each
// other, and empty bytes add no piece.
void AppendLiteral(std::vector<TokenPiece>& pieces, std::string_view bytes) {
  if (bytes.empty()) return;
  if (pieces.empty() || pieces.back().is_field) pieces.push_back(TokenPiece{});
  pieces.back().literal.append(bytes);
}

// Cuts one tag (from '<' to '>') into literal pieces and fields.
Token TokenizeTag(std::string_view tag) {
  Token token;
  const bool end_tag = tag.size() > 1 && tag[1] == '/';
  // For "<a/>" (size 4) tag[2] is '/', so it is an empty element.
  const bool empty_element = tag.size() > 2 && tag[tag.size() - 2] == '/';
  size_t at = end_tag ? 2 : 1;
  size_t name_end = at;
  while (name_end < tag.size() && IsNameByte(tag[name_end])) ++name_end;
  // The role is decided from the element name alone; attributes never change it.
  token.role = RoleOf(tag.substr(at, name_end - at), end_tag, empty_element);
  // Start of the bytes not yet appended; everything between fields, including '<', attribute
  // names, '=' and quotes, becomes literal.
  size_t literal_from = 0;
  at = name_end;
  while (at < tag.size()) {
    // An attribute: name, '=', a quoted value.
    while (at < tag.size() && !IsNameByte(tag[at])) ++at;
    const size_t name_begin = at;
    while (at < tag.size() && IsNameByte(tag[at])) ++at;
    const std::string_view name = tag.substr(name_begin, at - name_begin);
    while (at < tag.size() && tag[at] != '"' && tag[at] != '\'' && tag[at] != '>') ++at;
    // An attribute without a quoted value ends the attribute scan; the rest of the tag is appended
    // as literal by the final AppendLiteral.
    if (at >= tag.size() || tag[at] == '>') break;
    const char quote = tag[at];
    const size_t value_begin = at + 1;
    // The value ends at the matching quote; the closing quote itself starts the next literal.
    const size_t value_end = tag.find(quote, value_begin);
    if (value_end == std::string_view::npos) break;
    if (name == kFormulaAttribute) {
      // A formula differs from row to row mostly in the row numbers of its cell addresses (the
      // digits behind a column's letters): those are fields, the rest is markup, so that its
      // end can be told.
      AppendLiteral(token.pieces, tag.substr(literal_from, value_begin - literal_from));
      size_t piece = value_begin;
      while (piece < value_end) {
        // A row number is a digit that follows a letter inside the value; a digit at the value's
        // first byte never counts.
        const auto row_number_at = [&](size_t i) {
          return IsDigit(tag[i]) && i > value_begin && IsLetter(tag[i - 1]);
        };
        // Trace for the value [.B12]*2: literal "[.B", a field of length 2 for "12", then literal
        // "]*2", since the last '2' follows '*'.
        const bool digits = row_number_at(piece);
        size_t run = piece + 1;
        while (run < value_end && (digits ? IsDigit(tag[run]) : !row_number_at(run))) ++run;
        if (digits) {
          TokenPiece field;
          field.is_field = true;
          field.kind = FieldKind::kCount;
          field.attribute = std::string(name);
          // The length in this occurrence only; Add keeps the maximum across occurrences and Learn
          // widens it.
          field.max_length = run - piece;
          token.pieces.push_back(std::move(field));
        } else {
          AppendLiteral(token.pieces, tag.substr(piece, run - piece));
        }
        piece = run;
      }
      literal_from = value_end;
    } else if (const std::optional<FieldKind> kind = DataAttributeKind(name)) {
      AppendLiteral(token.pieces, tag.substr(literal_from, value_begin - literal_from));
      TokenPiece field;
      field.is_field = true;
      field.kind = *kind;
      field.attribute = std::string(name);
      // Add later keeps the maximum over all tags with the same key.
      field.max_length = value_end - value_begin;  // the longest seen, for now
      token.pieces.push_back(std::move(field));
      literal_from = value_end;
    }
    at = value_end + 1;
  }
  // The tail, at least the closing '>', is always literal.
  AppendLiteral(token.pieces, tag.substr(literal_from));
  return token;
}

// Field values never enter the key, only each field's kind and attribute, so tags that differ only
// in data values map to one token. The separator bytes keep field and literal boundaries apart, so
// equal keys imply piece lists that line up index by index.
std::string KeyOf(const Token& token) {
  std::string key(1, static_cast<char>(token.role));
  for (const TokenPiece& piece : token.pieces) {
    if (piece.is_field) {
      key += '\x01';
      key += static_cast<char>(piece.kind);
      key += piece.attribute;
      key += '\x02';
    } else {
      key += '\x03';
      key += piece.literal;
    }
  }
  return key;
}

// Marks both "no previous token" and "token refused because the budget is full".
constexpr size_t kNoToken = SIZE_MAX;

// The tokens of a body in order of occurrence, as ids into `tokens`, with the bigrams.
class Tokenizer {
 public:
  // The limits are held by reference and must outlive the Tokenizer.
  explicit Tokenizer(const GrammarLimits& limits) : limits_(limits) {}

  // Token ids and counts persist across calls, but the previous token and the cell place restart
  // at each piece, so no bigram spans two pieces.
  void Run(std::string_view body) {
    size_t previous = kNoToken;
    cell_ = kOutsideRow;
    size_t at = 0;
    while (at < body.size()) {
      if (body[at] == '<') {
        const size_t end = TagEnd(body, at);
        // A tag cut off at the end of the piece ends the scan.
        if (end == std::string_view::npos) break;
        const std::string_view tag = body.substr(at, end + 1 - at);
        at = end + 1;
        // Oversized tags, tags shorter than three bytes, comments and declarations are skipped.
        // They break the chain, so no bigram links the tokens on either side of them.
        if (tag.size() > limits_.max_tag_bytes || tag.size() < 3 || tag[1] == '!' ||
            tag[1] == '?') {
          previous = kNoToken;
          cell_ = kOutsideRow;
          continue;
        }
        Token token = TokenizeTag(tag);
        // The place must be taken before Add, because PlaceInRow updates the cell counter.
        const std::string place = PlaceInRow(token.role);
        previous = Add(std::move(token), previous, place);
      } else {
        const size_t end = body.find('<', at);
        // Trailing text with no tag after it is dropped, since its length is not known.
        if (end == std::string_view::npos) break;  // cut inside a text node
        Token text;
        text.role = TokenRole::kText;
        TokenPiece field;
        field.is_field = true;
        field.kind = FieldKind::kText;
        field.max_length = end - at;
        text.pieces.push_back(std::move(field));
        // A text node is told apart by the token before it, so that text after <text:p> is
        // not taken for text anywhere else.
        previous = previous == kNoToken
                       ? kNoToken
                       : Add(std::move(text), previous, "\x04" + std::to_string(previous));
        // Text with no known previous token is dropped and keeps the chain broken.
        if (previous == kNoToken) cell_ = kOutsideRow;
        at = end;
      }
    }
  }

  std::vector<Token> tokens;
  // For each token id, the ids seen directly after it; the set collapses repeats.
  std::vector<std::set<size_t>> successors;

 private:
  static constexpr int kOutsideRow = -1;
  // Cells are told apart by their place in the row (up to kMaxCellPlace), so that what follows
  // a cell's end is the next cell of the rows seen, or the row's end, not any of them.
  static constexpr int kMaxCellPlace = 32;

  // Returns the context suffix for the token's key and advances the cell counter. Trace for
  // <row><cell>…</cell><cell/></row>: the row start gets "" and sets the counter to 0, the cell
  // start gets place 1, the cell end keeps place 1, the empty cell gets place 2, and the row end
  // gets place 2 and leaves the row. The row start itself is never split by place.
  std::string PlaceInRow(TokenRole role) {
    switch (role) {
      case TokenRole::kRowStart:
        cell_ = 0;
        return {};
      case TokenRole::kRowEmpty:
      case TokenRole::kSheetStart:
      case TokenRole::kSheetEnd:
        cell_ = kOutsideRow;
        return {};
      case TokenRole::kRowEnd: {
        const std::string place =
            cell_ == kOutsideRow ? std::string() : "\x05" + std::to_string(cell_);
        cell_ = kOutsideRow;
        return place;
      }
      case TokenRole::kCellStart:
      case TokenRole::kCellEmpty:
        if (cell_ != kOutsideRow) cell_ = std::min(cell_ + 1, kMaxCellPlace);
        break;
      default:
        break;
    }
    // Tags inside a cell, such as paragraph tags, take the current cell's place; tags outside a
    // row take none.
    return cell_ == kOutsideRow ? std::string() : "\x05" + std::to_string(cell_);
  }

  // A '>' inside a quoted attribute value does not end the tag; npos when the piece ends first.
  static size_t TagEnd(std::string_view body, size_t at) {
    char quote = 0;
    for (size_t i = at + 1; i < body.size(); ++i) {
      const char c = body[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        return i;
      }
    }
    return std::string_view::npos;
  }

  size_t Add(Token token, size_t previous, const std::string& context) {
    const std::string key = KeyOf(token) + context;
    auto found = ids_.find(key);
    if (found == ids_.end()) {
      // Once the budget is full, new keys are refused but known tokens are still counted and
      // linked.
      if (tokens.size() >= limits_.max_tokens) return kNoToken;
      found = ids_.emplace(key, tokens.size()).first;
      tokens.push_back(std::move(token));
      successors.emplace_back();
    } else {
      // Keep the longest value seen of every field.
      std::vector<TokenPiece>& pieces = tokens[found->second].pieces;
      for (size_t i = 0; i < pieces.size(); ++i) {
        // Piece i of both lists has the same kind, because equal keys encode equal piece
        // sequences; literal pieces carry 0 here and stay at 0.
        pieces[i].max_length = std::max(pieces[i].max_length, token.pieces[i].max_length);
      }
    }
    const size_t id = found->second;
    ++tokens[id].count;
    if (previous != kNoToken) successors[previous].insert(id);
    return id;
  }

  const GrammarLimits& limits_;
  std::unordered_map<std::string, size_t> ids_;
  // -1 outside a row, otherwise the number of cells opened in the row, capped.
  int cell_ = kOutsideRow;
};

// Must match Build's numbering: a literal "<a>" plus a field of 20 bytes needs 23 states.
size_t StatesOf(const Token& token) {
  size_t states = 0;
  for (const TokenPiece& piece : token.pieces) {
    states += piece.is_field ? piece.max_length : piece.literal.size();
  }
  return states;
}

void SetBit(std::vector<uint64_t>& set, size_t offset, size_t bit) {
  set[offset + bit / 64] |= uint64_t{1} << (bit % 64);
}

}  // namespace

// Byte b lives at bit b%64 of word b/64. Text accepts tab, LF, CR and every byte from 0x20 up,
// including 0x80–0xFF, except '<'; an attribute value also excludes '"'.
std::array<uint64_t, 4> TableGrammar::AllowedBytes(FieldKind kind) {
  std::array<uint64_t, 4> set{};
  const auto allow = [&](unsigned byte) { set[byte / 64] |= uint64_t{1} << (byte % 64); };
  const auto allow_all = [&](std::string_view bytes) {
    for (const char c : bytes) allow(static_cast<uint8_t>(c));
  };
  switch (kind) {
    case FieldKind::kText:
    case FieldKind::kAttribute:
      for (unsigned byte = 0; byte < 256; ++byte) {
        const bool text = byte >= 0x20 || byte == '\t' || byte == '\n' || byte == '\r';
        if (text && byte != '<' && (kind == FieldKind::kText || byte != '"')) allow(byte);
      }
      break;
    case FieldKind::kNumber:
      allow_all("0123456789.+-eEINFa");
      break;
    case FieldKind::kCount:
      allow_all("0123456789");
      break;
    case FieldKind::kDate:
      allow_all("0123456789-T:.Z+");
      break;
    case FieldKind::kTime:
      allow_all("0123456789PTHMS.,-");
      break;
    case FieldKind::kBoolean:
      allow_all("truefals");
      break;
  }
  return set;
}

// Only meaningful for literal states; a field state's piece has no literal bytes to index.
uint8_t TableGrammar::ByteOf(size_t state) const {
  const TokenPiece& piece = tokens_[TokenOf(state)].pieces[PieceOf(state)];
  return static_cast<uint8_t>(piece.literal[PlaceOf(state)]);
}

std::optional<TableGrammar> TableGrammar::Learn(std::span<const std::string_view> pieces,
                                                const GrammarLimits& limits) {
  Tokenizer tokenizer(limits);
  // One Tokenizer over all pieces, so counts and ids cover the whole learned text.
  for (const std::string_view piece : pieces) tokenizer.Run(piece);
  const bool has_row = std::any_of(tokenizer.tokens.begin(), tokenizer.tokens.end(),
                                   [](const Token& t) { return t.role == TokenRole::kRowEnd; });
  if (!has_row) return std::nullopt;

  // The most frequent tokens that fit the state budget; field bounds made generous first.
  std::vector<size_t> order(tokenizer.tokens.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The widened bound is 2×longest+8, clamped to the limits: with the defaults, a longest value of
  // 5 gives 18, 3 gives 16 and 300 gives 512. Widening comes before StatesOf, so the budget counts
  // the widened lengths.
  for (Token& token : tokenizer.tokens) {
    for (TokenPiece& piece : token.pieces) {
      if (piece.is_field) {
        piece.max_length = std::clamp<size_t>(2 * piece.max_length + 8, limits.min_field_length,
                                              limits.max_field_length);
      }
    }
  }
  // Most frequent first; the stable sort keeps first-seen order among equal counts.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return tokenizer.tokens[a].count > tokenizer.tokens[b].count;
  });
  std::vector<size_t> new_id(order.size(), kNoToken);
  TableGrammar grammar;
  size_t states = 0;
  for (const size_t id : order) {
    const size_t needed = StatesOf(tokenizer.tokens[id]);
    // A token that does not fit is skipped, but smaller, rarer tokens after it may still fit.
    if (states + needed > limits.max_states) continue;
    states += needed;
    new_id[id] = grammar.tokens_.size();
    grammar.tokens_.push_back(std::move(tokenizer.tokens[id]));
  }
  grammar.successors_.resize(grammar.tokens_.size());
  // Only bigrams between two kept tokens survive, under their new ids.
  for (size_t id = 0; id < new_id.size(); ++id) {
    if (new_id[id] == kNoToken) continue;
    for (const size_t next : tokenizer.successors[id]) {
      if (new_id[next] != kNoToken) grammar.successors_[new_id[id]].push_back(new_id[next]);
    }
  }
  grammar.Build(limits);
  return grammar;
}

// Marks in `into` the first states reachable by entering `token` at `piece`; past the last piece,
// the starts of every successor.
void TableGrammar::EnterClosure(size_t token, size_t piece, std::vector<uint64_t>& into,
                                std::vector<uint8_t>& visiting) const {
  const Token& t = tokens_[token];
  if (piece == t.pieces.size()) {
    // A token's end: the start of every token that may follow it. `visiting` guards against a
    // chain of tokens that consume nothing, which text tokens (at least one byte) and tags
    // (starting with '<') never form.
    if (visiting[token] != 0) return;
    visiting[token] = 1;
    for (const size_t next : successors_[token]) EnterClosure(next, 0, into, visiting);
    visiting[token] = 0;
    return;
  }
  const TokenPiece& p = t.pieces[piece];
  SetBit(into, 0, p.first_state);
  // An attribute value may be empty; a text node holds at least one byte.
  if (p.is_field && t.role != TokenRole::kText) EnterClosure(token, piece + 1, into, visiting);
}

// States are numbered token by token and piece by piece: pieces of 3, 16 and 2 bytes in token 0
// take states 0–2, 3–18 and 19–20.
void TableGrammar::Build(const GrammarLimits& /*limits*/) {
  size_t state = 0;
  for (size_t t = 0; t < tokens_.size(); ++t) {
    for (size_t p = 0; p < tokens_[t].pieces.size(); ++p) {
      TokenPiece& piece = tokens_[t].pieces[p];
      piece.first_state = state;
      const size_t length = piece.is_field ? piece.max_length : piece.literal.size();
      for (size_t place = 0; place < length; ++place, ++state) {
        state_token_.push_back(static_cast<uint32_t>(t));
        state_piece_.push_back(static_cast<uint32_t>(p));
        state_place_.push_back(static_cast<uint32_t>(place));
      }
    }
  }
  // 65 states need 2 words; the default budget of 4096 needs 64.
  words_ = (state + 63) / 64;
  accepting_.assign(256 * words_, 0);
  plain_.assign(words_, 0);
  token_starts_.assign(words_, 0);
  // A non-final literal state keeps kNoGroup: its only successor is the next state, given by the
  // plain set.
  state_group_.assign(state, kNoGroup);

  // Equal closures share one group id; group g's set lies at g×words in group_closure_.
  std::map<std::vector<uint64_t>, size_t> groups;
  std::vector<uint8_t> visiting(tokens_.size(), 0);
  const auto group_of = [&](size_t token, size_t piece) {
    std::vector<uint64_t> closure(words_, 0);
    EnterClosure(token, piece, closure, visiting);
    const auto [it, inserted] = groups.try_emplace(closure, groups.size());
    if (inserted) group_closure_.insert(group_closure_.end(), closure.begin(), closure.end());
    return it->second;
  };
  for (size_t t = 0; t < tokens_.size(); ++t) {
    const Token& token = tokens_[t];
    SetBit(token_starts_, 0, token.pieces.front().first_state);
    for (size_t p = 0; p < token.pieces.size(); ++p) {
      const TokenPiece& piece = token.pieces[p];
      const size_t length = piece.is_field ? piece.max_length : piece.literal.size();
      // A zero-length field takes no states and is passed over when entering the token.
      if (length == 0) continue;
      const size_t last = piece.first_state + length - 1;
      if (piece.is_field) {
        const std::array<uint64_t, 4> allowed = AllowedBytes(piece.kind);
        // Every state of a field may leave it, so a field ends after any of its bytes, up to
        // max_length.
        const size_t exit = group_of(t, p + 1);
        for (size_t s = piece.first_state; s <= last; ++s) {
          for (unsigned byte = 0; byte < 256; ++byte) {
            if ((allowed[byte / 64] >> (byte % 64)) & 1) SetBit(accepting_, byte * words_, s);
          }
          if (s != last) SetBit(plain_, 0, s);
          state_group_[s] = exit;
        }
      } else {
        for (size_t s = piece.first_state; s <= last; ++s) {
          SetBit(accepting_, static_cast<uint8_t>(piece.literal[s - piece.first_state]) * words_,
                 s);
          if (s != last) SetBit(plain_, 0, s);
        }
        // Only the literal's last byte leaves the piece.
        state_group_[last] = group_of(t, p + 1);
      }
    }
  }
}

}  // namespace vellomir::resume
