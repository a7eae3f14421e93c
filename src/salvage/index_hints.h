// What a surviving index of the container says of its members. The salvage finds members by
// their local headers and never depends on the index, which damage destroys first; where the
// index survives, whole or in part, it still helps twice: it leads to members whose local
// header's signature is damaged, and it gives back a name that damage changed in a local header.
// Private to the member salvage.
#ifndef VELLOMIR_SALVAGE_INDEX_HINTS_H_
#define VELLOMIR_SALVAGE_INDEX_HINTS_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "salvage/header_records.h"
#include "salvage/header_shape.h"
#include "salvage/signature_index.h"

namespace vellomir::salvage_internal {

class IndexHints {
 public:
  // A central record that names a member the salvage could take, with the offset of its local
  // header in the source.
  struct Hint {
    int64_t header_offset = 0;
    IndexRecord record;
  };

  // Reads every central record the scan found, also where the end record is missing or wrong.
  // The records' offsets count from the container's first byte; bytes in front of it (junk, a
  // lost start) shift them, and the shift is taken from the end record, else from where the
  // first member's header lies, whichever puts more records on a local header the scan found.
  // Records of a method other than stored or deflated, of an encrypted member, of sizes or
  // offsets kept in Zip64 fields, with a name that is not sound, or that point past the end of
  // the source give no hint.
  static IndexHints Read(platform::File& source, const SignatureIndex& index);

  // The hint for the local header at `header_offset`, if a record names one there.
  const Hint* At(int64_t header_offset) const;
  // One hint per local header offset, in ascending order (the first record wins).
  const std::vector<Hint>& hints() const { return hints_; }
  // Where the index's own records (its central records and its last end record) lie in the
  // source, as [from, to) stretches in ascending order.
  const std::vector<std::pair<int64_t, int64_t>>& extents() const { return extents_; }
  // True when a record names one of the parts that mark an OpenDocument package.
  bool names_open_document() const { return names_open_document_; }

  // The name under which the member whose sound local header lies at `header_offset` is saved:
  // the header's own `stored_name`, unless a record names that member (same method, same name
  // length, the same CRC-32 and sizes where the header gives them) under another name that is
  // sound. Then the header's name was damaged, and the record's wins, except where only the
  // header's is one of an OpenDocument package's names: a damaged record must not rename a
  // document's part. A record that disagrees with the header in anything else loses.
  std::string_view NameFor(int64_t header_offset, const LocalHeaderInfo& header,
                           std::string_view stored_name) const;

 private:
  // Adds [from, to) to the extents, merged with the last one where they meet: the records of an
  // index follow each other.
  void AddExtent(int64_t from, int64_t to);

  std::vector<Hint> hints_;
  std::vector<std::pair<int64_t, int64_t>> extents_;
  bool names_open_document_ = false;
};

// The member a hint describes, when the bytes at its offset bear it out. A local header whose
// fields but the signature agree with the record (method, name length and name, and the sizes
// unless they are deferred to a descriptor) gives its own values; one damaged beyond that gives
// the record's. The CRC-32 and sizes are the record's either way. The data follow the local name
// and extra field, whose lengths are read from the header when its name length agrees, else taken
// from the record; they must bear the member out (deflated data that inflate accepts for a whole
// block, stored data of the record's CRC-32), or the hint gives nothing.
std::optional<MemberCandidate> CandidateFromIndex(platform::File& source,
                                                  const IndexHints::Hint& hint, ReadBudget& reads);

}  // namespace vellomir::salvage_internal

#endif  // VELLOMIR_SALVAGE_INDEX_HINTS_H_
