// The markup of a spreadsheet's rows as an automaton, learned from the intact part of the same
// content.xml. Private to the member salvage.
//
// Past a damaged stretch most output bytes are unknown (see deflate_resync.h), but the markup of
// the rows there is the markup of the rows before the damage: the same tags with the same
// attributes, only the values differ. TableGrammar cuts the intact rows into tokens: every tag
// as written, with the values of data attributes (office:value, table:formula, repeat counts,
// ...) left open as fields, and every text node as a field. Which token may follow which is
// learned from the same rows (bigrams), and each field may hold at most about twice as many bytes
// as the longest one of its kind seen.
//
// A formula is the one attribute value cut finer: the row numbers of its cell addresses (digits
// behind a letter) are fields and the rest of it markup, since the formulas of a column differ in
// little else.
//
// The automaton has one state per byte that a token may consume: a state of a literal piece takes
// exactly its byte, a state of a field takes any byte the field allows and stands for the n-th
// byte of the field. The parse charts (row_rebuilder.h) run it over symbols, bit-parallel.
#ifndef VELLOMIR_SALVAGE_TABLE_GRAMMAR_H_
#define VELLOMIR_SALVAGE_TABLE_GRAMMAR_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellomir::resume {

// What kind of value a field holds, and so which bytes it may contain.
enum class FieldKind : uint8_t {
  kText,       // a text node: anything but '<'
  kAttribute,  // an attribute value: anything but '<' and '"'
  kNumber,     // office:value
  kCount,      // a repeat or span count
  kDate,       // office:date-value
  kTime,       // office:time-value
  kBoolean,    // office:boolean-value
};

// What a token means for the rows and sheets rebuilt from it.
enum class TokenRole : uint8_t {
  kOther,
  kSheetStart,  // <table:table ...>
  kSheetEnd,    // </table:table>
  kRowStart,    // <table:table-row ...>
  kRowEnd,      // </table:table-row>
  kRowEmpty,    // <table:table-row .../>
  kCellStart,   // <table:table-cell ...> or <table:covered-table-cell ...>
  kCellEnd,
  kCellEmpty,  // <table:table-cell .../>
  kText,       // a text node
};

struct TokenPiece {
  bool is_field = false;
  std::string literal;  // for a literal piece: its bytes
  FieldKind kind = FieldKind::kText;
  std::string attribute;   // for a field in a tag: the attribute's qualified name
  size_t max_length = 0;   // for a field: the most bytes it may hold
  size_t first_state = 0;  // the state that consumes the piece's first byte
};

struct Token {
  TokenRole role = TokenRole::kOther;
  std::vector<TokenPiece> pieces;
  uint64_t count = 0;  // how often it occurred in the learned rows
};

// Bounds on what is learned, against hostile or unusual documents.
struct GrammarLimits {
  size_t max_states = 4096;
  size_t max_tokens = 512;
  size_t max_tag_bytes = 4096;
  size_t min_field_length = 16;
  size_t max_field_length = 512;
};

class TableGrammar {
 public:
  static constexpr size_t kNoGroup = SIZE_MAX;

  // Learns the tokens of a spreadsheet body from pieces of it, each well-formed markup from
  // inside office:spreadsheet that may begin and end anywhere. Nothing when they hold no row.
  static std::optional<TableGrammar> Learn(std::span<const std::string_view> pieces,
                                           const GrammarLimits& limits = {});

  size_t state_count() const { return state_token_.size(); }
  size_t words() const { return words_; }  // 64-bit words of a state set
  const std::vector<Token>& tokens() const { return tokens_; }

  // Per state: its token, piece and place (byte of a literal piece, or index into a field).
  size_t TokenOf(size_t state) const { return state_token_[state]; }
  size_t PieceOf(size_t state) const { return state_piece_[state]; }
  size_t PlaceOf(size_t state) const { return state_place_[state]; }
  bool IsField(size_t state) const {
    return tokens_[TokenOf(state)].pieces[PieceOf(state)].is_field;
  }
  // The byte a literal state takes.
  uint8_t ByteOf(size_t state) const;
  // The bytes a field of this kind may hold, as a 256-bit set.
  static std::array<uint64_t, 4> AllowedBytes(FieldKind kind);

  // State sets: states that take `byte`; states whose successor is just the next state
  // ("plain"); and for every other state a group whose closure gives its successors.
  const uint64_t* AcceptingByte(uint8_t byte) const { return &accepting_[byte * words_]; }
  const uint64_t* Plain() const { return plain_.data(); }
  size_t GroupOf(size_t state) const { return state_group_[state]; }
  const uint64_t* GroupClosure(size_t group) const { return &group_closure_[group * words_]; }
  size_t group_count() const { return group_closure_.size() / words_; }
  // The states that consume a token's first byte, for every token.
  const uint64_t* TokenStarts() const { return token_starts_.data(); }

 private:
  void Build(const GrammarLimits& limits);
  void EnterClosure(size_t token, size_t piece, std::vector<uint64_t>& into,
                    std::vector<uint8_t>& visiting) const;

  std::vector<Token> tokens_;
  std::vector<std::vector<size_t>> successors_;
  size_t words_ = 0;
  std::vector<uint32_t> state_token_;
  std::vector<uint32_t> state_piece_;
  std::vector<uint32_t> state_place_;
  std::vector<size_t> state_group_;
  std::vector<uint64_t> accepting_;  // 256 state sets
  std::vector<uint64_t> plain_;
  std::vector<uint64_t> group_closure_;
  std::vector<uint64_t> token_starts_;
};

}  // namespace vellomir::resume

#endif  // VELLOMIR_SALVAGE_TABLE_GRAMMAR_H_
