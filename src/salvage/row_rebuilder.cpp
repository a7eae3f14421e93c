/*
 * Recovers the bytes behind unknown labels, and the sheets and rows of a table, from a stream of
 * symbols by parsing it against a TableGrammar whose states are held as bit sets. ParseChart runs
 * a forward pass over a span, marking the states reachable at each position, then a backward pass
 * keeping only those from which the rest of the span still parses; a position where no state goes
 * on is a death, and parsing restarts there from every state. SolveLabels slides overlapping
 * chunks over a sample, intersects for each label the bytes its viable states allow at each
 * occurrence, and narrows LabelDomains round after round until nothing changes. RowAssembler feeds
 * a stream through the same chart chunk by chunk, takes each position whose viable state is
 * unique, builds tokens into rows for a RowSink, and stops at the first death. Domain versions let
 * the chart rebuild a label's accept mask only after that label narrows.
 */
#include "salvage/row_rebuilder.h"

#include <algorithm>
#include <bit>

namespace vellomir::resume {
namespace {

// Every byte from 0 to 255 is possible: the starting domain of each label, and the case AcceptMask
// answers with all states.
constexpr ByteSet kAllBytes = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};

bool IsEmpty(const ByteSet& set) {
  return (set[0] | set[1] | set[2] | set[3]) == 0;
}

int CountOf(const ByteSet& set) {
  return std::popcount(set[0]) + std::popcount(set[1]) + std::popcount(set[2]) +
         std::popcount(set[3]);
}

// Gives the byte when exactly one bit is set, and -1 when none or several are; for example, only
// bit 5 of word 2 gives 133.
int OnlyValue(const ByteSet& set) {
  int value = -1;
  for (int w = 0; w < 4; ++w) {
    if (set[w] == 0) continue;
    // A second nonzero word, or a word with more than one bit, means more than one value.
    if (value >= 0 || (set[w] & (set[w] - 1)) != 0) return -1;
    value = w * 64 + std::countr_zero(set[w]);
  }
  return value;
}

ByteSet SingleByte(uint8_t byte) {
  ByteSet set{};
  // For example, byte 200 sets bit 8 of word 3.
  set[byte / 64] = uint64_t{1} << (byte % 64);
  return set;
}

// Calls `visit(state)` for every set bit of words [first, last) in order; `visit` returns the last
// state it dealt with, so that it can pass over the rest of a field in one step.
template <typename Visit>
void ForEachState(const uint64_t* set, size_t first, size_t last, Visit visit) {
  size_t next = first * 64;  // the first state not dealt with yet
  for (size_t w = first; w < last; ++w) {
    uint64_t bits = set[w];
    // The previous visit's field ran past this whole word.
    if (next >= (w + 1) * 64) continue;
    // Drops the states below `next`, which belong to a field already visited.
    if (next > w * 64) bits &= ~uint64_t{0} << (next - w * 64);
    while (bits != 0) {
      const size_t state = w * 64 + static_cast<size_t>(std::countr_zero(bits));
      next = visit(state) + 1;
      // The field goes on into later words; the checks at the top of the loop trim those.
      if (next >= (w + 1) * 64) break;
      bits &= ~uint64_t{0} << (next - w * 64);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// LabelDomains

LabelDomains::LabelDomains() : sets_(kWindowSize, kAllBytes), versions_(kWindowSize, 0) {}

// Known symbols are byte values themselves; a label has a value only once its domain is down to
// one byte.
int LabelDomains::ValueOf(Symbol symbol) const {
  if (IsKnown(symbol)) return symbol;
  return OnlyValue(Of(symbol));
}

// The version goes up only on a real change, and AcceptMask uses it as its cache key. A result can
// be empty; SolveLabels checks for that before narrowing.
bool LabelDomains::Narrow(Symbol label, const ByteSet& allowed) {
  ByteSet& set = sets_[label - kFirstUnknown];
  bool changed = false;
  for (int w = 0; w < 4; ++w) {
    const uint64_t narrowed = set[w] & allowed[w];
    changed = changed || narrowed != set[w];
    set[w] = narrowed;
  }
  if (changed) ++versions_[label - kFirstUnknown];
  return changed;
}

// A value outside the current domain leaves the set empty.
void LabelDomains::Prove(Symbol label, uint8_t value) {
  Narrow(label, SingleByte(value));
}

// Counts labels pinned to exactly one byte; empty sets do not count.
size_t LabelDomains::ProvenCount() const {
  return static_cast<size_t>(
      std::count_if(sets_.begin(), sets_.end(), [](const ByteSet& s) { return CountOf(s) == 1; }));
}

// ---------------------------------------------------------------------------------------------
// ParseChart

ParseChart::ParseChart(const TableGrammar& grammar)
    : grammar_(grammar),
      words_(grammar.words()),
      grouped_(grammar.words(), 0),
      piece_end_(grammar.state_count()),
      piece_bytes_(grammar.state_count()),
      mask_slot_(kWindowSize, -1),
      all_states_(grammar.words(), 0),
      scratch_(grammar.words() * 2, 0),
      group_seen_(grammar.group_count(), 0),
      word_seen_(grammar.words(), 0) {
  // For each group, lists the words where its closure has states, so that the passes touch only
  // those words.
  for (size_t g = 0; g < grammar.group_count(); ++g) {
    group_words_begin_.push_back(static_cast<uint32_t>(group_words_.size()));
    const uint64_t* closure = grammar.GroupClosure(g);
    for (size_t w = 0; w < words_; ++w) {
      if (closure[w] != 0) group_words_.push_back(static_cast<uint16_t>(w));
    }
  }
  // A closing offset, so that GroupWords can read the end of the last group at begin[group + 1].
  group_words_begin_.push_back(static_cast<uint32_t>(group_words_.size()));
  for (size_t s = 0; s < grammar.state_count(); ++s) {
    all_states_[s / 64] |= uint64_t{1} << (s % 64);
    if (grammar.GroupOf(s) != TableGrammar::kNoGroup) grouped_[s / 64] |= uint64_t{1} << (s % 64);
    const TokenPiece& piece = grammar.tokens()[grammar.TokenOf(s)].pieces[grammar.PieceOf(s)];
    const size_t length = piece.is_field ? piece.max_length : piece.literal.size();
    // Every state of a field shares the field's last state; for example, first_state 40 and
    // max_length 5 give 44. ViableBytes uses this to skip the rest of a field.
    piece_end_[s] = piece.is_field ? piece.first_state + length - 1 : s;
    // Every state of a field allows the same bytes, namely the field kind's.
    piece_bytes_[s] =
        piece.is_field ? TableGrammar::AllowedBytes(piece.kind) : SingleByte(grammar.ByteOf(s));
  }
  for (size_t w = 0; w < words_; ++w) {
    if (all_states_[w] != 0) all_words_.push_back(static_cast<uint16_t>(w));
  }
}

// There are three cases: a single value uses the grammar's mask for that byte, a wholly unknown
// label accepts in every state, and any other label gets a per-label union mask that is cached.
const uint64_t* ParseChart::AcceptMask(Symbol symbol, const LabelDomains& domains) {
  const int value = domains.ValueOf(symbol);
  if (value >= 0) return grammar_.AcceptingByte(static_cast<uint8_t>(value));
  const ByteSet& domain = domains.Of(symbol);
  if (domain == kAllBytes) return all_states_.data();
  const size_t label = symbol - kFirstUnknown;
  int32_t& slot = mask_slot_[label];
  // A slot is made the first time a label needs a mask.
  if (slot < 0) {
    slot = static_cast<int32_t>(mask_version_.size());
    // Forces a build on first use.
    mask_version_.push_back(UINT64_MAX);
    // Masks lie end to end, words_ apiece. Growing masks_ can move it, so a returned pointer holds
    // only until a call that adds a slot.
    masks_.resize(masks_.size() + words_);
  }
  uint64_t* mask = &masks_[static_cast<size_t>(slot) * words_];
  // Rebuilds only when the label has narrowed since the mask was built.
  if (mask_version_[static_cast<size_t>(slot)] != domains.version(symbol)) {
    std::fill_n(mask, words_, 0);
    for (unsigned byte = 0; byte < 256; ++byte) {
      if ((domain[byte / 64] >> (byte % 64)) & 1) {
        const uint64_t* accepting = grammar_.AcceptingByte(static_cast<uint8_t>(byte));
        for (size_t w = 0; w < words_; ++w) mask[w] |= accepting[w];
      }
    }
    mask_version_[static_cast<size_t>(slot)] = domains.version(symbol);
  }
  return mask;
}

// The forward and backward sets are sparse: a parse is in a few states at a time, spread over a
// few words of the state sets. Each pass therefore visits only the words that hold a state, as
// listed per position, and never the whole set.
void ParseChart::Run(std::span<const Symbol> symbols, const LabelDomains& domains) {
  const size_t n = symbols.size();
  // Only the listed words of the last run hold anything: clearing them is enough.
  for (size_t i = 0; i + 1 < list_begin_.size(); ++i) {
    for (const uint16_t w : Words(i)) {
      forward_[i * words_ + w] = 0;
      // viable_ has one row fewer than forward_, and died_.size() is still the last run's n at
      // this point.
      if (i < died_.size()) viable_[i * words_ + w] = 0;
    }
  }
  // Resizing zero-fills only new rows; the old rows were just cleared.
  forward_.resize((n + 1) * words_, 0);
  viable_.resize(n * words_, 0);
  died_.assign(n, 0);
  list_begin_.assign(n + 2, 0);
  listed_.clear();
  // A span may begin anywhere in the grammar, so position 0 holds every state.
  std::copy(all_states_.begin(), all_states_.end(), forward_.begin());
  listed_.insert(listed_.end(), all_words_.begin(), all_words_.end());
  // The listed words of position i lie in listed_ between list_begin_[i] and list_begin_[i + 1].
  list_begin_[1] = static_cast<uint32_t>(listed_.size());
  const uint64_t* plain = grammar_.Plain();
  uint64_t* live = scratch_.data();
  std::vector<uint16_t> live_words;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t* from = &forward_[i * words_];
    uint64_t* next = &forward_[(i + 1) * words_];
    const uint64_t* accept = AcceptMask(symbols[i], domains);
    live_words.clear();
    for (const uint16_t w : Words(i)) {
      // These are the states at i that accept symbol i.
      live[w] = from[w] & accept[w];
      if (live[w] != 0) live_words.push_back(w);
    }
    // A fresh stamp, so that word_seen_ and group_seen_ never need clearing.
    ++step_;
    const auto set = [&](size_t w, uint64_t bits) {
      if (bits == 0) return;
      if (word_seen_[w] != step_) {
        word_seen_[w] = step_;
        listed_.push_back(static_cast<uint16_t>(w));
      }
      next[w] |= bits;
    };
    for (const uint16_t w : live_words) {
      // A plain state s moves on to s + 1; bit 63 carries into bit 0 of the next word, so state 63
      // goes to 64.
      const uint64_t moving = live[w] & plain[w];
      set(w, moving << 1);
      if (w + 1u < words_) set(w + 1u, moving >> 63);
    }
    for (const uint16_t w : live_words) {
      // Every state of a field leaves it for the same group: one visit per group is enough.
      for (uint64_t bits = live[w] & grouped_[w]; bits != 0; bits &= bits - 1) {
        const size_t group =
            grammar_.GroupOf(w * 64u + static_cast<size_t>(std::countr_zero(bits)));
        if (group_seen_[group] == step_) continue;
        group_seen_[group] = step_;
        const uint64_t* closure = grammar_.GroupClosure(group);
        for (const uint16_t c : GroupWords(group)) set(c, closure[c]);
      }
    }
    // Nothing was listed for i + 1, so no state went on: a death at i, and the next position
    // restarts from every state.
    if (listed_.size() == list_begin_[i + 1]) {
      died_[i] = 1;
      std::copy(all_states_.begin(), all_states_.end(), next);
      listed_.insert(listed_.end(), all_words_.begin(), all_words_.end());
    }
    list_begin_[i + 2] = static_cast<uint32_t>(listed_.size());
  }
  // Backward: the states from which the rest of the span parses.
  std::vector<uint64_t> after(all_states_);
  // `after` holds the states at i + 1 from which the rest of the span parses; at the span's end,
  // any state does.
  std::vector<uint16_t> after_words(all_words_);
  // Only after_words are ever nonzero, so zeroing them clears the whole set.
  const auto after_becomes = [&](const uint64_t* set, std::span<const uint16_t> words) {
    for (const uint16_t w : after_words) after[w] = 0;
    after_words.assign(words.begin(), words.end());
    for (const uint16_t w : after_words) after[w] = set[w];
  };
  std::vector<uint8_t> group_result(grammar_.group_count(), 0);
  for (size_t i = n; i-- > 0;) {
    uint64_t* viable = &viable_[i * words_];
    // A death leaves row i of viable_ at zero, and position i - 1 is judged as if the span ended
    // here.
    if (died_[i] != 0) {
      after_becomes(all_states_.data(), all_words_);
      continue;
    }
    const uint64_t* from = &forward_[i * words_];
    const uint64_t* accept = AcceptMask(symbols[i], domains);
    const std::span<const uint16_t> words = Words(i);
    for (const uint16_t w : words) {
      // A plain state s is viable when s + 1 is in `after`; shifting right brings bit s + 1 down
      // to s, and bit 0 of the next word into bit 63.
      const uint64_t shifted = (after[w] >> 1) | (w + 1u < words_ ? after[w + 1u] << 63 : 0);
      live[w] = from[w] & accept[w];
      viable[w] = live[w] & plain[w] & shifted;
    }
    ++step_;
    for (const uint16_t w : words) {
      for (uint64_t bits = live[w] & grouped_[w]; bits != 0; bits &= bits - 1) {
        const size_t state = w * 64u + static_cast<size_t>(std::countr_zero(bits));
        const size_t group = grammar_.GroupOf(state);
        if (group_seen_[group] != step_) {
          group_seen_[group] = step_;
          const uint64_t* closure = grammar_.GroupClosure(group);
          const std::span<const uint16_t> closure_words = GroupWords(group);
          // Worked out once per group per position: if any closure state leads on, every grouped
          // state of that group is viable.
          group_result[group] =
              std::any_of(closure_words.begin(), closure_words.end(),
                          [&](uint16_t c) { return (closure[c] & after[c]) != 0; });
        }
        if (group_result[group] != 0) viable[w] |= uint64_t{1} << (state % 64);
      }
    }
    after_becomes(viable, words);
  }
}

std::span<const uint16_t> ParseChart::Words(size_t i) const {
  return std::span<const uint16_t>(listed_).subspan(list_begin_[i],
                                                    list_begin_[i + 1] - list_begin_[i]);
}

std::span<const uint16_t> ParseChart::GroupWords(size_t group) const {
  return std::span<const uint16_t>(group_words_)
      .subspan(group_words_begin_[group],
               group_words_begin_[group + 1] - group_words_begin_[group]);
}

// The union of bytes that the viable states at i allow, cut down to `domain`; it is empty when
// nothing is listed for i.
ByteSet ParseChart::ViableBytes(size_t i, const ByteSet& domain) const {
  ByteSet bytes{};
  const std::span<const uint16_t> words = Words(i);
  if (words.empty()) return bytes;
  // The range from the lowest to the highest listed word is scanned whole, including any zero
  // words between them.
  const auto [low, high] = std::minmax_element(words.begin(), words.end());
  ForEachState(Viable(i), *low, *high + 1u, [&](size_t state) {
    for (int w = 0; w < 4; ++w) bytes[w] |= piece_bytes_[state][w];
    // Returns the field's last state, so that its other states are not visited again.
    return piece_end_[state];
  });
  for (int w = 0; w < 4; ++w) bytes[w] &= domain[w];
  return bytes;
}

// Nothing when no state or more than one state is viable at i.
std::optional<size_t> ParseChart::UniqueState(size_t i) const {
  const uint64_t* viable = Viable(i);
  std::optional<size_t> found;
  for (const uint16_t w : Words(i)) {
    const uint64_t bits = viable[w];
    if (bits == 0) continue;
    if (found || (bits & (bits - 1)) != 0) return std::nullopt;
    found = w * 64u + static_cast<size_t>(std::countr_zero(bits));
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// SolveLabels

bool SolveLabels(const TableGrammar& grammar, std::span<const Symbol> sample, LabelDomains& domains,
                 const SolverLimits& limits) {
  ParseChart chart(grammar);
  // The middle of each chunk whose symbols are judged, and it must be positive for the scan to
  // advance; for example, chunk 100 and margin 10 give 80, so the first span is [0, 90) and the
  // second [70, 170).
  const size_t core = limits.chunk - 2 * limits.margin;
  std::vector<ByteSet> possible(kWindowSize);
  std::vector<uint8_t> touched(kWindowSize, 0);
  std::vector<uint8_t> shadow;
  for (int round = 0; round < limits.max_rounds; ++round) {
    std::fill(touched.begin(), touched.end(), 0);
    for (size_t begin = 0; begin < sample.size(); begin += core) {
      const size_t from = begin >= limits.margin ? begin - limits.margin : 0;
      const size_t to = std::min(sample.size(), begin + core + limits.margin);
      const std::span<const Symbol> span = sample.subspan(from, to - from);
      chart.Run(span, domains);
      // Symbols near a death lie where the grammar may not describe the rows: they prove
      // nothing.
      shadow.assign(span.size(), 0);
      for (size_t i = 0; i < span.size(); ++i) {
        if (!chart.DiedAt(i)) continue;
        // For example, death_shadow 3 and a death at 10 shadow positions 7 through 13.
        const size_t a = i >= limits.death_shadow ? i - limits.death_shadow : 0;
        const size_t b = std::min(span.size(), i + limits.death_shadow + 1);
        std::fill(shadow.begin() + static_cast<std::ptrdiff_t>(a),
                  shadow.begin() + static_cast<std::ptrdiff_t>(b), 1);
      }
      const size_t core_end = std::min(sample.size(), begin + core);
      for (size_t at = begin; at < core_end; ++at) {
        const Symbol symbol = sample[at];
        // Known symbols, labels already pinned, and shadowed positions add nothing.
        if (IsKnown(symbol) || domains.ValueOf(symbol) >= 0 || shadow[at - from] != 0) continue;
        const size_t label = symbol - kFirstUnknown;
        const ByteSet bytes = chart.ViableBytes(at - from, domains.Of(symbol));
        // The first occurrence in a round sets the bytes, and later ones intersect them, so a
        // label keeps only bytes that every judged occurrence allows.
        if (touched[label] == 0) {
          touched[label] = 1;
          possible[label] = bytes;
        } else {
          for (int w = 0; w < 4; ++w) possible[label][w] &= bytes[w];
        }
      }
    }
    bool changed = false;
    for (size_t label = 0; label < kWindowSize; ++label) {
      if (touched[label] == 0) continue;
      // No byte fits a label. Labels earlier in this loop have already been narrowed in `domains`.
      if (IsEmpty(possible[label])) return false;
      changed =
          domains.Narrow(static_cast<Symbol>(kFirstUnknown + label), possible[label]) || changed;
    }
    // A round that changed nothing ends the search; running out of max_rounds also returns true.
    if (!changed) break;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// RowAssembler

RowAssembler::RowAssembler(const TableGrammar& grammar, const LabelDomains& domains, RowSink& sink,
                           const SolverLimits& limits)
    : grammar_(grammar), domains_(domains), sink_(sink), limits_(limits), chart_(grammar) {}

bool RowAssembler::Add(std::span<const Symbol> symbols) {
  if (death_) return false;
  // buffer_offset_ is the stream position of buffer_[0], and processed_ the stream position up to
  // which positions are decided.
  buffer_.insert(buffer_.end(), symbols.begin(), symbols.end());
  const size_t core = limits_.chunk - 2 * limits_.margin;
  // A chart runs only once a full right margin follows the core; for example, core 80 and margin
  // 10 need 90 symbols before the first chart.
  while (!death_ && buffer_offset_ + buffer_.size() >= processed_ + core + limits_.margin) {
    ProcessChart(static_cast<size_t>(processed_ - buffer_offset_),
                 static_cast<size_t>(processed_ - buffer_offset_) + core, false);
  }
  return !death_;
}

// Decides the rest using every remaining symbol as right context, then closes an open token so
// that its role takes effect.
void RowAssembler::Finish() {
  if (!death_ && processed_ < buffer_offset_ + buffer_.size()) {
    ProcessChart(static_cast<size_t>(processed_ - buffer_offset_), buffer_.size(), true);
  }
  if (!death_ && in_token_) EndToken();
}

// core_begin and core_end are indices into buffer_.
void RowAssembler::ProcessChart(size_t core_begin, size_t core_end, bool final) {
  const size_t from = core_begin >= limits_.margin ? core_begin - limits_.margin : 0;
  const size_t to = final ? buffer_.size() : std::min(buffer_.size(), core_end + limits_.margin);
  chart_.Run(std::span<const Symbol>(buffer_).subspan(from, to - from), domains_);
  for (size_t i = core_begin; i < core_end; ++i) {
    // The death is kept as a stream position; processed_ and the buffer stay as they are, and Add
    // refuses further input.
    if (chart_.DiedAt(i - from)) {
      death_ = buffer_offset_ + i;
      return;
    }
    const std::optional<size_t> state = chart_.UniqueState(i - from);
    // A position with no state, or several states, breaks the current token and row.
    if (!state) {
      Break();
      continue;
    }
    Take(i, *state);
  }
  processed_ = buffer_offset_ + core_end;
  // Keep only the context the next chart needs.
  const size_t keep_from = core_end >= limits_.margin ? core_end - limits_.margin : 0;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(keep_from));
  buffer_offset_ += keep_from;
}

// Reports a single gap for each run of unclear positions, at the end of the last taken symbol. The
// partial row is dropped, so a row split by a gap never reaches the sink; inside_sheet_ is left as
// it is.
void RowAssembler::Break() {
  if (!broken_) sink_.OnGap(last_token_end_);
  broken_ = true;
  in_token_ = false;
  in_row_ = false;
  row_.clear();
}

void RowAssembler::Take(size_t i, size_t state) {
  // This is the first state of a token's first piece.
  const bool token_start = grammar_.PieceOf(state) == 0 && grammar_.PlaceOf(state) == 0;
  if (token_start) {
    if (in_token_) EndToken();
    broken_ = false;
    in_token_ = true;
    token_ = TokenInstance{};
    token_.token = grammar_.TokenOf(state);
    size_t fields = 0;
    for (const TokenPiece& piece : grammar_.tokens()[token_.token].pieces) fields += piece.is_field;
    token_.fields.resize(fields);
  } else if (broken_ || !in_token_) {
    return;
  }
  token_state_ = state;
  // A literal byte whose symbol has no single value leaves the token's literal unproven.
  if (!grammar_.IsField(state) && domains_.ValueOf(buffer_[i]) < 0) token_.literal_proven = false;
  if (grammar_.IsField(state)) {
    const std::vector<TokenPiece>& pieces = grammar_.tokens()[token_.token].pieces;
    size_t index = 0;
    // The field's index counts the field pieces before this one; with pieces literal, field,
    // literal, field, a state in piece 3 gives index 1.
    for (size_t p = 0; p < grammar_.PieceOf(state); ++p) index += pieces[p].is_field;
    const Symbol symbol = buffer_[i];
    const int value = domains_.ValueOf(symbol);
    // Unresolved bytes stay as their labels.
    token_.fields[index].push_back(value >= 0 ? static_cast<Symbol>(value) : symbol);
  }
  last_token_end_ = buffer_offset_ + i + 1;
}

void RowAssembler::EndToken() {
  in_token_ = false;
  // The stream position just after the token's last taken symbol.
  const uint64_t end = last_token_end_;
  switch (grammar_.tokens()[token_.token].role) {
    case TokenRole::kSheetStart:
      in_row_ = false;
      inside_sheet_ = true;
      sink_.OnSheetStart(token_, end);
      break;
    case TokenRole::kSheetEnd:
      in_row_ = false;
      inside_sheet_ = false;
      sink_.OnSheetEnd(end);
      break;
    case TokenRole::kRowStart:
      in_row_ = true;
      // Cells are collected after the row start until a row end comes.
      row_start_ = std::move(token_);
      row_.clear();
      break;
    case TokenRole::kRowEmpty:
      in_row_ = false;
      sink_.OnRow(token_, {}, end);
      break;
    case TokenRole::kRowEnd:
      // A row end whose start was lost, after a gap or a sheet token, yields no row.
      if (in_row_) sink_.OnRow(row_start_, row_, end);
      in_row_ = false;
      break;
    default:
      // Other tokens become cells only inside a row; outside one they are dropped.
      if (in_row_) row_.push_back(std::move(token_));
      break;
  }
}

}  // namespace vellomir::resume
