// Proving the unknown bytes of a resumed stretch of table markup, and cutting it into rows.
// Private to the member salvage.
//
// The symbols of a resumed stretch (deflate_resync.h) are mostly unknown window bytes, but every
// unknown byte with the same symbol is the same byte, and the stretch is rows of the shapes that
// the intact part shows (table_grammar.h). LabelSolver narrows the set of bytes each unknown
// window byte can be, by generalised arc consistency: it parses a sample of the stretch with the
// grammar, where a symbol matches a state when one of the bytes still possible for it does, and
// keeps for every unknown byte only the values that some complete parse of every place where it
// occurs allows. A value is removed only when no parse allows it, so a byte narrowed to a single
// value is proven, given that the rows have the learned shapes. When the parses contradict each
// other (a byte left with no value) nothing is taken as proven.
//
// RowAssembler parses the stretch again with what was proven and hands on the rows whose parse is
// unique in every byte: their tokens, with the bytes of every field as far as they are known.
#ifndef VELLOMIR_SALVAGE_ROW_REBUILDER_H_
#define VELLOMIR_SALVAGE_ROW_REBUILDER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "salvage/deflate_resync.h"
#include "salvage/table_grammar.h"

namespace vellomir::resume {

using ByteSet = std::array<uint64_t, 4>;

// The bytes each unknown window byte may still be. Known bytes are themselves.
class LabelDomains {
 public:
  LabelDomains();
  const ByteSet& Of(Symbol label) const { return sets_[label - kFirstUnknown]; }
  // The byte a symbol is known or proven to be, or -1.
  int ValueOf(Symbol symbol) const;
  // Keeps only the values in `allowed`; true when that removed some.
  bool Narrow(Symbol label, const ByteSet& allowed);
  // Sets a label to one value (a value stored twice, proven by its copy).
  void Prove(Symbol label, uint8_t value);
  // How often any label changed, so that cached state sets can tell when they are stale.
  uint64_t version(Symbol label) const { return versions_[label - kFirstUnknown]; }
  size_t ProvenCount() const;

 private:
  std::vector<ByteSet> sets_;
  std::vector<uint32_t> versions_;
};

// A forward and a backward pass of the grammar's automaton over a span of symbols, with open ends:
// any state may stand before the first symbol and after the last. Where nothing accepts a symbol
// ("a death") both passes start afresh from every state, so a stretch the grammar does not cover
// only makes the chart less sure around it, never wrongly sure.
class ParseChart {
 public:
  explicit ParseChart(const TableGrammar& grammar);

  void Run(std::span<const Symbol> symbols, const LabelDomains& domains);
  // The states that a complete parse may be in when it takes symbol `i`.
  const uint64_t* Viable(size_t i) const { return &viable_[i * words_]; }
  bool DiedAt(size_t i) const { return died_[i] != 0; }
  size_t size() const { return died_.size(); }
  // The bytes symbol `i` may be in the viable parses (only those allowed by `domain`).
  ByteSet ViableBytes(size_t i, const ByteSet& domain) const;
  // The one state a parse is in at symbol `i`, or nothing when there are several or none.
  std::optional<size_t> UniqueState(size_t i) const;

 private:
  const uint64_t* AcceptMask(Symbol symbol, const LabelDomains& domains);
  // The words of the forward set at symbol `i` that may hold a state (the viable set's too).
  std::span<const uint16_t> Words(size_t i) const;
  // The words of a group's closure that hold a state.
  std::span<const uint16_t> GroupWords(size_t group) const;

  const TableGrammar& grammar_;
  size_t words_;
  std::vector<uint64_t> forward_;
  std::vector<uint64_t> viable_;
  std::vector<uint8_t> died_;
  std::vector<uint64_t> grouped_;     // states with a group
  std::vector<size_t> piece_end_;     // per state: the last state of its piece
  std::vector<ByteSet> piece_bytes_;  // per state: the bytes it takes
  // Accept masks of labels, computed when first needed and again when the label narrowed.
  std::vector<int32_t> mask_slot_;
  std::vector<uint64_t> mask_version_;
  std::vector<uint64_t> masks_;
  std::vector<uint64_t> all_states_;
  std::vector<uint64_t> scratch_;
  std::vector<uint32_t> group_seen_;
  std::vector<uint32_t> word_seen_;
  uint32_t step_ = 0;
  std::vector<uint16_t> all_words_;  // the words of all_states_ that hold a state
  std::vector<uint16_t> group_words_;
  std::vector<uint32_t> group_words_begin_;
  std::vector<uint16_t> listed_;  // per position (list_begin_), the words Words() gives
  std::vector<uint32_t> list_begin_;
};

// Bounds of the solver.
struct SolverLimits {
  size_t chunk = 16384;        // symbols per chart
  size_t margin = 2048;        // of which, at each end, only context
  size_t death_shadow = 1024;  // symbols on each side of a death that prove nothing
  int max_rounds = 12;
};

// Narrows `domains` with the sample. False when the parses contradicted each other, in which case
// `domains` proves nothing and must not be used.
bool SolveLabels(const TableGrammar& grammar, std::span<const Symbol> sample, LabelDomains& domains,
                 const SolverLimits& limits = {});

// One token of a parsed row, with the bytes of its fields as far as known.
struct TokenInstance {
  size_t token = 0;
  std::vector<std::vector<Symbol>> fields;  // one per field piece, in order
  // Every byte of its literal pieces was known or proven, not only taken from the parse.
  bool literal_proven = true;
};

// Receives what RowAssembler parses, in order. `end` is the stretch offset just past the last
// symbol of what is handed on.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // A sheet begins (its start tag), or ends.
  virtual void OnSheetStart(const TokenInstance& start, uint64_t end) = 0;
  virtual void OnSheetEnd(uint64_t end) = 0;
  // A row: its start tag (or its empty-element tag) and the tokens from there to its end tag.
  virtual void OnRow(const TokenInstance& start, std::span<const TokenInstance> content,
                     uint64_t end) = 0;
  // Rows were passed over here because their parse was not unique: what follows does not
  // continue what came before.
  virtual void OnGap(uint64_t at) = 0;
};

// Parses a stretch in pieces as it is decoded and hands on the rows whose parse is unique. The
// stretch's first row is passed over unless it starts exactly at the first symbol.
class RowAssembler {
 public:
  RowAssembler(const TableGrammar& grammar, const LabelDomains& domains, RowSink& sink,
               const SolverLimits& limits = {});
  // Symbols in order. Returns false once a death was found: the stretch is damaged there, and
  // DeathOffset() tells where (in symbols from the stretch's start).
  bool Add(std::span<const Symbol> symbols);
  // The end of the stretch.
  void Finish();
  std::optional<uint64_t> DeathOffset() const { return death_; }
  // The stretch offset up to which symbols were parsed and handed on.
  uint64_t Processed() const { return processed_; }
  // False once a sheet's end was read and no sheet began after it: a death there lies in the
  // markup after the sheets, which the grammar does not know, not in rows.
  bool InsideSheet() const { return inside_sheet_; }

 private:
  void ProcessChart(size_t core_begin, size_t core_end, bool final);
  void Take(size_t i, size_t state);
  void Break();
  void EndToken();

  const TableGrammar& grammar_;
  const LabelDomains& domains_;
  RowSink& sink_;
  SolverLimits limits_;
  ParseChart chart_;
  std::vector<Symbol> buffer_;
  uint64_t buffer_offset_ = 0;  // stretch offset of buffer_[0]
  uint64_t processed_ = 0;      // stretch offset up to which positions were taken
  std::optional<uint64_t> death_;
  uint64_t last_token_end_ = 0;

  // The token being read and the row around it.
  bool in_token_ = false;
  size_t token_state_ = 0;  // the last state taken
  TokenInstance token_;
  bool broken_ = true;  // passing over symbols until a token starts cleanly
  bool in_row_ = false;
  bool inside_sheet_ = true;
  TokenInstance row_start_;
  std::vector<TokenInstance> row_;
};

}  // namespace vellomir::resume

#endif  // VELLOMIR_SALVAGE_ROW_REBUILDER_H_
