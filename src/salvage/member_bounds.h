// What keeps a hostile source from making the salvage write without end, and from blocking the
// parts a document needs. Private to the member salvage.
//
// - Overlapping members: local headers whose data lie over the data of a member already written
//   (many headers pointing into one deflate stream, stored members each holding the rest of the
//   file) would write the same bytes again and again. A member whose data overlap those of a
//   member already written is left out, unless it is the only copy of a part the document needs.
// - A bound on everything written into the workspace: no sound source yields more than deflate's
//   largest ratio (1032:1) allows, so a source that does has its members written up to that bound
//   and the rest left out.
// - A junk file named "META-INF", or a junk folder "mimetype/", written before the real members,
//   would keep them out; for the parts a document needs, the junk in their way is removed.
#ifndef VELLOMIR_SALVAGE_MEMBER_BOUNDS_H_
#define VELLOMIR_SALVAGE_MEMBER_BOUNDS_H_

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace vellomir::salvage_internal {

// The ranges of the source whose bytes went into members already written, merged.
class RecoveredRanges {
 public:
  // True when [from, to) shares a byte with a range recorded before. An empty range shares none.
  bool Overlaps(int64_t from, int64_t to) const;
  void Add(int64_t from, int64_t to);

 private:
  std::map<int64_t, int64_t> ranges_;  // start -> end; disjoint and not touching
};

// True for the parts an OpenDocument package cannot be opened or understood without: "mimetype",
// "META-INF/manifest.xml" and the top-level content.xml, styles.xml, meta.xml and settings.xml,
// as paths below the workspace folder.
bool IsPartTheDocumentNeeds(std::u16string_view workspace_name);

// How many bytes the salvage may write into the workspace for a source of `source_size` bytes:
// what deflate's largest ratio gives, and a little room beside it.
uint64_t WorkspaceBudget(int64_t source_size);

// A file that passes writes on to `file` while they fit in what is left of `budget`, and refuses
// (writing nothing) the first one that does not, which sets exhausted().
class BudgetedFile final : public platform::File {
 public:
  BudgetedFile(platform::File& file, uint64_t& budget) : file_(file), budget_(budget) {}
  bool exhausted() const { return exhausted_; }

  bool Seek(int64_t offset) override { return file_.Seek(offset); }
  int64_t Read(void* buffer, size_t size) override { return file_.Read(buffer, size); }
  bool Write(const void* buffer, size_t size) override;
  int64_t Size() override { return file_.Size(); }
  bool IsDiskFile() override { return file_.IsDiskFile(); }
  std::optional<platform::FileInfo> Info() override { return file_.Info(); }
  bool SetTimes(const platform::FileTimes& times) override { return file_.SetTimes(times); }
  bool Sync() override { return file_.Sync(); }
  bool Truncate(int64_t size) override { return file_.Truncate(size); }

 private:
  platform::File& file_;
  uint64_t& budget_;
  bool exhausted_ = false;
};

// Removes whatever stands in the way of the part `relative` in `members`: a file where one of its
// folders must go, or a folder where its own file must go. Returns the paths removed (a file, or
// a folder with everything below it).
std::vector<platform::Path> ClearWayFor(platform::Folder& members, const platform::Path& relative);

}  // namespace vellomir::salvage_internal

#endif  // VELLOMIR_SALVAGE_MEMBER_BOUNDS_H_
