// The search for members behind damaged local header signatures, and the coverage it works in.
#include "salvage/damaged_headers.h"

#include <algorithm>
#include <iterator>

#include "salvage/header_shape.h"

namespace vellomir::salvage_internal {
namespace {

// Offsets named by the index that are tested, per source. An index lists at most 65,535 members
// without Zip64 records; a hostile one costs no more than this.
constexpr size_t kMaxIndexTests = 65536;
// What the data tests may read beyond the source's own size: the first blocks of its deflated
// members.
constexpr int64_t kReadMargin = int64_t{64} << 20;

}  // namespace

void Coverage::Stretches::Add(int64_t from, int64_t to) {
  if (from >= to) return;
  auto it = runs_.upper_bound(from);
  if (it != runs_.begin()) {
    const auto previous = std::prev(it);
    if (previous->second >= from) {
      from = previous->first;
      to = std::max(to, previous->second);
      it = runs_.erase(previous);
    }
  }
  while (it != runs_.end() && it->first <= to) {
    to = std::max(to, it->second);
    it = runs_.erase(it);
  }
  runs_.emplace(from, to);
}

bool Coverage::Stretches::Contains(int64_t offset) const {
  auto it = runs_.upper_bound(offset);
  if (it == runs_.begin()) return false;
  return offset < std::prev(it)->second;
}

std::optional<std::pair<int64_t, int64_t>> Coverage::Stretches::NextGap(int64_t from,
                                                                        int64_t size) const {
  auto it = runs_.upper_bound(from);
  if (it != runs_.begin()) from = std::max(from, std::prev(it)->second);
  if (from >= size) return std::nullopt;
  return std::make_pair(from, it == runs_.end() ? size : std::min(size, it->first));
}

void Coverage::AddMember(int64_t from, int64_t to, bool end_known) {
  member_starts_.insert(from);
  covered_.Add(from, to);
  if (end_known) claimed_.Add(from, to);
}

void Coverage::AddIndexRecord(int64_t from, int64_t to) {
  covered_.Add(from, to);
  claimed_.Add(from, to);
}

bool Coverage::Claims(int64_t offset) const {
  return member_starts_.count(offset) != 0 || claimed_.Contains(offset);
}

std::optional<std::pair<int64_t, int64_t>> Coverage::NextGap(int64_t from, int64_t size) const {
  return covered_.NextGap(from, size);
}

void RecoverDamagedHeaders(platform::File& source, const SignatureIndex& index,
                           const IndexHints& hints, Coverage& coverage,
                           const RecoverCandidateFn& recover) {
  for (const auto& [from, to] : hints.extents()) coverage.AddIndexRecord(from, to);

  const int64_t size = source.Size();
  ReadBudget reads{std::max<int64_t>(size, 0) + kReadMargin};
  size_t tests = 0;
  for (const IndexHints::Hint& hint : hints.hints()) {
    if (coverage.Claims(hint.header_offset)) continue;
    if (++tests > kMaxIndexTests) break;
    if (const std::optional<MemberCandidate> candidate = CandidateFromIndex(source, hint, reads)) {
      recover(*candidate);
    }
  }

  ShapeBudget budget;
  int64_t at = 0;
  while (budget.bytes > 0 && budget.tests > 0 && reads.bytes > 0) {
    const std::optional<std::pair<int64_t, int64_t>> gap = coverage.NextGap(at, size);
    if (!gap) break;
    const std::optional<MemberCandidate> candidate =
        FindHeaderShape(source, index, gap->first, gap->second, budget, reads);
    if (!candidate) {
      at = gap->second;
      continue;
    }
    // A member written there now covers its stretch; one that gave nothing is passed by.
    recover(*candidate);
    at = candidate->header_offset + 1;
  }
}

}  // namespace vellomir::salvage_internal
