#include "salvage/member_bounds.h"

#include <algorithm>
#include <array>
#include <limits>

#include "salvage/workspace.h"

namespace vellomir::salvage_internal {
namespace {

// Deflate codes a run of 258 bytes in as few as two bits, so no stream decodes to more than 1032
// times its own size (and a few bytes for its block headers).
constexpr uint64_t kDeflateLargestRatio = 1032;
// Room beside the ratio for the smallest sources, whose members' headers and empty streams weigh
// more than their data.
constexpr uint64_t kBudgetSlack = uint64_t{1} << 20;

platform::Path WithSeparators(std::u16string_view name) {
  platform::Path path(name);
  std::replace(path.begin(), path.end(), u'/', platform::kSeparator);
  return path;
}

}  // namespace

bool RecoveredRanges::Overlaps(int64_t from, int64_t to) const {
  if (from >= to) return false;
  // The first range that starts at or after `to` cannot overlap; the one before it may.
  auto next = ranges_.lower_bound(to);
  if (next == ranges_.begin()) return false;
  --next;
  return next->second > from;
}

void RecoveredRanges::Add(int64_t from, int64_t to) {
  if (from >= to) return;
  // Every range that overlaps or touches [from, to) is merged into it.
  auto it = ranges_.upper_bound(from);
  if (it != ranges_.begin() && std::prev(it)->second >= from) --it;
  while (it != ranges_.end() && it->first <= to) {
    from = std::min(from, it->first);
    to = std::max(to, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace(from, to);
}

bool IsPartTheDocumentNeeds(std::u16string_view workspace_name) {
  static const std::array<platform::Path, 6> kNeeded = {
      WithSeparators(u"mimetype"),    WithSeparators(u"META-INF/manifest.xml"),
      WithSeparators(u"content.xml"), WithSeparators(u"styles.xml"),
      WithSeparators(u"meta.xml"),    WithSeparators(u"settings.xml")};
  return std::find(kNeeded.begin(), kNeeded.end(), workspace_name) != kNeeded.end();
}

uint64_t WorkspaceBudget(int64_t source_size) {
  const auto size = static_cast<uint64_t>(std::max<int64_t>(source_size, 0));
  const uint64_t most = std::numeric_limits<uint64_t>::max();
  if (size > (most - kBudgetSlack) / kDeflateLargestRatio) return most;
  return size * kDeflateLargestRatio + kBudgetSlack;
}

bool BudgetedFile::Write(const void* buffer, size_t size) {
  if (exhausted_ || size > budget_) {
    exhausted_ = true;
    return false;
  }
  if (!file_.Write(buffer, size)) return false;
  budget_ -= size;
  return true;
}

std::vector<platform::Path> ClearWayFor(platform::Folder& members, const platform::Path& relative) {
  std::vector<platform::Path> removed;
  for (size_t i = relative.find(platform::kSeparator); i != platform::Path::npos;
       i = relative.find(platform::kSeparator, i + 1)) {
    const platform::Path folder = relative.substr(0, i);
    if (members.Exists(folder) && !members.IsFolder(folder)) {
      members.SetNormalAttributes(folder);
      if (members.DeleteFile(folder)) removed.push_back(folder);
    }
  }
  if (members.IsFolder(relative) && CDirectoryManager::DeleteFolderTree(members, relative)) {
    removed.push_back(relative);
  }
  return removed;
}

}  // namespace vellomir::salvage_internal
