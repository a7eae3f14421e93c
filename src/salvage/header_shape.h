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

// The first local header in [from, to) of the source that has the shape of one, whatever its
// signature: a 30-byte record whose version, flags, method (stored or deflated), time and date,
// name length and extra field length are plausible, followed by a name of valid UTF-8 without
// control characters that an OpenDocument package holds, and by data that bear it out: deflated
// data that inflate accepts for a whole block; stored data of the header's CRC-32 (or cut by the
// end of the source). Header and name lie inside [from, to). Headers the scan found by their
// signature are not taken again. Nothing when none is found within the budget.
std::optional<MemberCandidate> FindHeaderShape(platform::File& source, const SignatureIndex& index,
                                               int64_t from, int64_t to, ShapeBudget& budget);

// True when raw inflate accepts the data at `data_offset` up to the end of their first block
// that yields bytes, or to the end of a stream, reading at most `limit` bytes (and never more
// than 1 MiB).
bool InflatesOneBlock(platform::File& source, int64_t data_offset, uint64_t limit);

// The CRC-32 of the `length` bytes at `offset`; nothing when they cannot all be read.
std::optional<uint32_t> CrcOfRange(platform::File& source, int64_t offset, uint64_t length);

}  // namespace vellomir::salvage_internal

#endif  // VELLOMIR_SALVAGE_HEADER_SHAPE_H_
