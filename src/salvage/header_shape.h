// Local headers whose signature is damaged, found by their shape where no index names them (a
// file cut before its index was written), and the tests their data must pass. Private to the
// member salvage.
#ifndef VELLOMIR_SALVAGE_HEADER_SHAPE_H_
#define VELLOMIR_SALVAGE_HEADER_SHAPE_H_

#include <cstdint>
#include <optional>

#include "platform/platform.h"
#include "salvage/header_records.h"
#include "salvage/signature_index.h"

namespace vellomir::salvage_internal {

// What the search may spend on one source: the bytes it examines and the candidates whose data it
// tests. A source of junk thus costs a bounded time however large it is.
struct ShapeBudget {
  int64_t bytes = int64_t{64} << 20;
  int tests = 4096;
};

// What the data tests of one source may read in all, so that a hostile index or a source full of
// header shapes cannot make them read the source over and over. A sound member's test reads the
// first block of its deflated data or the whole of its stored data, so the source's size and a
// margin cover every member of a real document.
struct ReadBudget {
  int64_t bytes = 0;
};

// Whether data that a stored member's header says run past the end of the source may be taken
// (what there is of them is kept) or not.
enum class CutStoredData { kRefused, kAccepted };

// True when the data at `data_offset` bear out `header`: deflated data that raw inflate accepts up
// to the end of their first block that yields bytes, or to the end of a stream, within the header's
// compressed size (when it is not deferred) and never more than 1 MiB; stored data of the header's
// CRC-32, or cut by the end of the source where `cut` accepts that. Stored data whose size is
// deferred have nothing to be checked against.
bool DataBearOut(platform::File& source, const LocalHeaderInfo& header, int64_t data_offset,
                 CutStoredData cut, ReadBudget& budget);

// The first local header in [from, to) of the source that has the shape of one, whatever its
// signature: a 30-byte record whose version, flags, method (stored or deflated), time and date,
// name length and extra field length are plausible, followed by a name of valid UTF-8 without
// control characters that an OpenDocument package holds, and by data that bear it out (a stored
// member cut by the end of the source is taken). Header and name lie inside [from, to). Headers
// the scan found by their signature are not taken again. Nothing when none is found within the
// budgets.
std::optional<MemberCandidate> FindHeaderShape(platform::File& source, const SignatureIndex& index,
                                               int64_t from, int64_t to, ShapeBudget& budget,
                                               ReadBudget& reads);

}  // namespace vellomir::salvage_internal

#endif  // VELLOMIR_SALVAGE_HEADER_SHAPE_H_
