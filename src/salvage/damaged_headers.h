// Members whose local header has a damaged signature: the scan never finds them, so after every
// member found by its header they are looked for in two ways, each bounded per source:
// 1. where a surviving central record names a member at an offset no recovered member claims;
// 2. by the shape of a local header, in the stretches of the source that nothing covers.
// Each candidate is recovered as an ordinary member. One that leads nowhere costs only its test:
// nothing is invented, and no member found by its header is replaced. Private to the member
// salvage.
//
// Usage (inside the member salvage):
//   Coverage coverage;  // every recovered member is added as it is written
//   RecoverDamagedHeaders(source, index, hints, coverage, recover_candidate);
#ifndef VELLOMIR_SALVAGE_DAMAGED_HEADERS_H_
#define VELLOMIR_SALVAGE_DAMAGED_HEADERS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "platform/platform.h"
#include "salvage/header_records.h"
#include "salvage/index_hints.h"
#include "salvage/signature_index.h"

namespace vellomir::salvage_internal {

// The stretches of a source that recovered members and the index's own records take up.
class Coverage {
 public:
  // A member recovered from `from` (its header) to `to` (the end of its data, its descriptor
  // included). `end_known` when that end came from its sizes or its own descriptor, or its
  // CRC-32 confirmed it whole; otherwise the member ran to the next signature or to the end of
  // the source, and may have run over a damaged header.
  void AddMember(int64_t from, int64_t to, bool end_known);
  // A central record or end record of the index.
  void AddIndexRecord(int64_t from, int64_t to);

  // True when a member's recovery began at `offset`, or `offset` lies inside a member whose end
  // is known or inside an index record: no other member begins there.
  bool Claims(int64_t offset) const;
  // The first stretch at or after `from`, and below `size`, that nothing covers.
  std::optional<std::pair<int64_t, int64_t>> NextGap(int64_t from, int64_t size) const;

 private:
  // Disjoint, merged [from, to) stretches.
  class Stretches {
   public:
    void Add(int64_t from, int64_t to);
    bool Contains(int64_t offset) const;
    std::optional<std::pair<int64_t, int64_t>> NextGap(int64_t from, int64_t size) const;

   private:
    std::map<int64_t, int64_t> runs_;  // from -> to
  };
  std::set<int64_t> member_starts_;
  Stretches claimed_;  // members whose end is known, and index records
  Stretches covered_;  // everything
};

// Writes a candidate as an ordinary member (unless a member of its name is there already) and
// adds it to the coverage. False when it gave nothing.
using RecoverCandidateFn = std::function<bool(const MemberCandidate&)>;

// Recovers the members whose local header has a damaged signature, as the file comment says.
// `coverage` holds every member recovered so far; the index's records are added to it here.
void RecoverDamagedHeaders(platform::File& source, const SignatureIndex& index,
                           const IndexHints& hints, Coverage& coverage,
                           const RecoverCandidateFn& recover);

}  // namespace vellomir::salvage_internal

#endif  // VELLOMIR_SALVAGE_DAMAGED_HEADERS_H_
