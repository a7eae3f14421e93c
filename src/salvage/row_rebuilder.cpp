#include "salvage/row_rebuilder.h"

#include <algorithm>
#include <bit>

namespace vellomir::resume {
namespace {

constexpr ByteSet kAllBytes = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};

bool IsEmpty(const ByteSet& set) {
  return (set[0] | set[1] | set[2] | set[3]) == 0;
}

int CountOf(const ByteSet& set) {
  return std::popcount(set[0]) + std::popcount(set[1]) + std::popcount(set[2]) +
         std::popcount(set[3]);
}

int OnlyValue(const ByteSet& set) {
  if (CountOf(set) != 1) return -1;
  for (int w = 0; w < 4; ++w) {
    if (set[w] != 0) return w * 64 + std::countr_zero(set[w]);
  }
  return -1;
}

ByteSet SingleByte(uint8_t byte) {
  ByteSet set{};
  set[byte / 64] = uint64_t{1} << (byte % 64);
  return set;
}

bool AnyBit(const uint64_t* set, size_t words) {
  for (size_t w = 0; w < words; ++w) {
    if (set[w] != 0) return true;
  }
  return false;
}

bool Intersects(const uint64_t* a, const uint64_t* b, size_t words) {
  for (size_t w = 0; w < words; ++w) {
    if ((a[w] & b[w]) != 0) return true;
  }
  return false;
}

// Calls `visit(state)` for every set bit in order; `visit` returns the last state it dealt with,
// so that it can pass over the rest of a field in one step.
template <typename Visit>
void ForEachState(const uint64_t* set, size_t words, Visit visit) {
  size_t next = 0;  // the first state not dealt with yet
  for (size_t w = 0; w < words; ++w) {
    uint64_t bits = set[w];
    if (next >= (w + 1) * 64) continue;
    if (next > w * 64) bits &= ~uint64_t{0} << (next - w * 64);
    while (bits != 0) {
      const size_t state = w * 64 + static_cast<size_t>(std::countr_zero(bits));
      next = visit(state) + 1;
      if (next >= (w + 1) * 64) break;
      bits &= ~uint64_t{0} << (next - w * 64);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// LabelDomains

LabelDomains::LabelDomains() : sets_(kWindowSize, kAllBytes), versions_(kWindowSize, 0) {}

int LabelDomains::ValueOf(Symbol symbol) const {
  if (IsKnown(symbol)) return symbol;
  return OnlyValue(Of(symbol));
}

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

void LabelDomains::Prove(Symbol label, uint8_t value) {
  Narrow(label, SingleByte(value));
}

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
      group_seen_(grammar.group_count(), 0) {
  for (size_t s = 0; s < grammar.state_count(); ++s) {
    all_states_[s / 64] |= uint64_t{1} << (s % 64);
    if (grammar.GroupOf(s) != TableGrammar::kNoGroup) grouped_[s / 64] |= uint64_t{1} << (s % 64);
    const TokenPiece& piece = grammar.tokens()[grammar.TokenOf(s)].pieces[grammar.PieceOf(s)];
    const size_t length = piece.is_field ? piece.max_length : piece.literal.size();
    piece_end_[s] = piece.is_field ? piece.first_state + length - 1 : s;
    piece_bytes_[s] =
        piece.is_field ? TableGrammar::AllowedBytes(piece.kind) : SingleByte(grammar.ByteOf(s));
  }
}

const uint64_t* ParseChart::AcceptMask(Symbol symbol, const LabelDomains& domains) {
  const int value = domains.ValueOf(symbol);
  if (value >= 0) return grammar_.AcceptingByte(static_cast<uint8_t>(value));
  const ByteSet& domain = domains.Of(symbol);
  if (domain == kAllBytes) return all_states_.data();
  const size_t label = symbol - kFirstUnknown;
  int32_t& slot = mask_slot_[label];
  if (slot < 0) {
    slot = static_cast<int32_t>(mask_version_.size());
    mask_version_.push_back(UINT64_MAX);
    masks_.resize(masks_.size() + words_);
  }
  uint64_t* mask = &masks_[static_cast<size_t>(slot) * words_];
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

void ParseChart::Run(std::span<const Symbol> symbols, const LabelDomains& domains) {
  const size_t n = symbols.size();
  forward_.assign((n + 1) * words_, 0);
  viable_.assign(n * words_, 0);
  died_.assign(n, 0);
  std::copy(all_states_.begin(), all_states_.end(), forward_.begin());
  const uint64_t* plain = grammar_.Plain();
  uint64_t* live = scratch_.data();
  for (size_t i = 0; i < n; ++i) {
    const uint64_t* from = &forward_[i * words_];
    uint64_t* next = &forward_[(i + 1) * words_];
    const uint64_t* accept = AcceptMask(symbols[i], domains);
    for (size_t w = 0; w < words_; ++w) live[w] = from[w] & accept[w];
    uint64_t carry = 0;
    for (size_t w = 0; w < words_; ++w) {
      const uint64_t moving = live[w] & plain[w];
      next[w] = (moving << 1) | carry;
      carry = moving >> 63;
    }
    ++step_;
    for (size_t w = 0; w < words_; ++w) scratch_[words_ + w] = live[w] & grouped_[w];
    ForEachState(&scratch_[words_], words_, [&](size_t state) {
      const size_t group = grammar_.GroupOf(state);
      if (group_seen_[group] != step_) {
        group_seen_[group] = step_;
        const uint64_t* closure = grammar_.GroupClosure(group);
        for (size_t w = 0; w < words_; ++w) next[w] |= closure[w];
      }
      return piece_end_[state];
    });
    if (!AnyBit(next, words_)) {
      died_[i] = 1;
      std::copy(all_states_.begin(), all_states_.end(), next);
    }
  }
  // Backward: the states from which the rest of the span parses.
  std::vector<uint64_t> after(all_states_);
  std::vector<uint8_t> group_result(grammar_.group_count(), 0);
  for (size_t i = n; i-- > 0;) {
    uint64_t* viable = &viable_[i * words_];
    if (died_[i] != 0) {
      after = all_states_;
      continue;
    }
    const uint64_t* from = &forward_[i * words_];
    const uint64_t* accept = AcceptMask(symbols[i], domains);
    for (size_t w = 0; w < words_; ++w) {
      const uint64_t shifted = (after[w] >> 1) | (w + 1 < words_ ? after[w + 1] << 63 : 0);
      live[w] = from[w] & accept[w];
      viable[w] = live[w] & plain[w] & shifted;
    }
    ++step_;
    for (size_t w = 0; w < words_; ++w) scratch_[words_ + w] = live[w] & grouped_[w];
    ForEachState(&scratch_[words_], words_, [&](size_t state) {
      const size_t group = grammar_.GroupOf(state);
      if (group_seen_[group] != step_) {
        group_seen_[group] = step_;
        group_result[group] = Intersects(grammar_.GroupClosure(group), after.data(), words_);
      }
      if (group_result[group] != 0) viable[state / 64] |= uint64_t{1} << (state % 64);
      return state;
    });
    std::copy_n(viable, words_, after.begin());
  }
}

ByteSet ParseChart::ViableBytes(size_t i, const ByteSet& domain) const {
  ByteSet bytes{};
  ForEachState(Viable(i), words_, [&](size_t state) {
    for (int w = 0; w < 4; ++w) bytes[w] |= piece_bytes_[state][w];
    return piece_end_[state];
  });
  for (int w = 0; w < 4; ++w) bytes[w] &= domain[w];
  return bytes;
}

std::optional<size_t> ParseChart::UniqueState(size_t i) const {
  const uint64_t* viable = Viable(i);
  std::optional<size_t> found;
  for (size_t w = 0; w < words_; ++w) {
    if (viable[w] == 0) continue;
    if (found || std::popcount(viable[w]) != 1) return std::nullopt;
    found = w * 64 + static_cast<size_t>(std::countr_zero(viable[w]));
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// SolveLabels

bool SolveLabels(const TableGrammar& grammar, std::span<const Symbol> sample, LabelDomains& domains,
                 const SolverLimits& limits) {
  ParseChart chart(grammar);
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
        const size_t a = i >= limits.death_shadow ? i - limits.death_shadow : 0;
        const size_t b = std::min(span.size(), i + limits.death_shadow + 1);
        std::fill(shadow.begin() + static_cast<std::ptrdiff_t>(a),
                  shadow.begin() + static_cast<std::ptrdiff_t>(b), 1);
      }
      const size_t core_end = std::min(sample.size(), begin + core);
      for (size_t at = begin; at < core_end; ++at) {
        const Symbol symbol = sample[at];
        if (IsKnown(symbol) || domains.ValueOf(symbol) >= 0 || shadow[at - from] != 0) continue;
        const size_t label = symbol - kFirstUnknown;
        const ByteSet bytes = chart.ViableBytes(at - from, domains.Of(symbol));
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
      if (IsEmpty(possible[label])) return false;
      changed =
          domains.Narrow(static_cast<Symbol>(kFirstUnknown + label), possible[label]) || changed;
    }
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
  buffer_.insert(buffer_.end(), symbols.begin(), symbols.end());
  const size_t core = limits_.chunk - 2 * limits_.margin;
  while (!death_ && buffer_offset_ + buffer_.size() >= processed_ + core + limits_.margin) {
    ProcessChart(static_cast<size_t>(processed_ - buffer_offset_),
                 static_cast<size_t>(processed_ - buffer_offset_) + core, false);
  }
  return !death_;
}

void RowAssembler::Finish() {
  if (!death_ && processed_ < buffer_offset_ + buffer_.size()) {
    ProcessChart(static_cast<size_t>(processed_ - buffer_offset_), buffer_.size(), true);
  }
  if (!death_ && in_token_) EndToken();
}

void RowAssembler::ProcessChart(size_t core_begin, size_t core_end, bool final) {
  const size_t from = core_begin >= limits_.margin ? core_begin - limits_.margin : 0;
  const size_t to = final ? buffer_.size() : std::min(buffer_.size(), core_end + limits_.margin);
  chart_.Run(std::span<const Symbol>(buffer_).subspan(from, to - from), domains_);
  for (size_t i = core_begin; i < core_end; ++i) {
    if (chart_.DiedAt(i - from)) {
      death_ = buffer_offset_ + i;
      return;
    }
    const std::optional<size_t> state = chart_.UniqueState(i - from);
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

void RowAssembler::Break() {
  if (!broken_) sink_.OnGap(last_token_end_);
  broken_ = true;
  in_token_ = false;
  in_row_ = false;
  row_.clear();
}

void RowAssembler::Take(size_t i, size_t state) {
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
  if (!grammar_.IsField(state) && domains_.ValueOf(buffer_[i]) < 0) token_.literal_proven = false;
  if (grammar_.IsField(state)) {
    const std::vector<TokenPiece>& pieces = grammar_.tokens()[token_.token].pieces;
    size_t index = 0;
    for (size_t p = 0; p < grammar_.PieceOf(state); ++p) index += pieces[p].is_field;
    const Symbol symbol = buffer_[i];
    const int value = domains_.ValueOf(symbol);
    token_.fields[index].push_back(value >= 0 ? static_cast<Symbol>(value) : symbol);
  }
  last_token_end_ = buffer_offset_ + i + 1;
}

void RowAssembler::EndToken() {
  in_token_ = false;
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
      row_start_ = std::move(token_);
      row_.clear();
      break;
    case TokenRole::kRowEmpty:
      in_row_ = false;
      sink_.OnRow(token_, {}, end);
      break;
    case TokenRole::kRowEnd:
      if (in_row_) sink_.OnRow(row_start_, row_, end);
      in_row_ = false;
      break;
    default:
      if (in_row_) row_.push_back(std::move(token_));
      break;
  }
}

}  // namespace vellomir::resume
