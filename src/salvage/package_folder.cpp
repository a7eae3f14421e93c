// The workspace as a package: listing its members, rewriting one with care, and the check of one
// XML part that completes or removes it.
#include "salvage/package_folder.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "salvage/content_resume.h"
#include "salvage/part_checks.h"

namespace vellomir::completion {

namespace {

using Verdict = XmlScanResult::Verdict;
using Action = CompletedPart::Action;

// Member names are at most a few hundred bytes, so a deeper workspace tree is not one the
// salvage wrote; it is not walked further.
constexpr int kMaxFolderDepth = 256;
// WriteMember tries the scratch names "path~0" to "path~9" in turn, and gives up once all ten
// exist already.
constexpr int kScratchNameAttempts = 10;

// These are compared with the base name only, so the same part inside an embedded object's folder
// ("Object 1/content.xml") counts too.
constexpr std::array<std::string_view, 5> kXmlPartNames = {"content.xml", "styles.xml", "meta.xml",
                                                           "settings.xml", "manifest.rdf"};

}  // namespace

// For example, "Object 1/content.xml" gives "Object 1/", and "content.xml" gives an empty view, so
// BaseNameOf returns the whole name.
std::string_view FolderOf(std::string_view member) {
  const size_t slash = member.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : member.substr(0, slash + 1);
}

std::string_view BaseNameOf(std::string_view member) {
  return member.substr(FolderOf(member).size());
}

// Anything below META-INF/ is rejected before the name test, so a file there with a listed base
// name is not taken as an XML part.
bool IsXmlPart(std::string_view member) {
  if (member.starts_with(kMetaInfFolder)) return false;
  return std::find(kXmlPartNames.begin(), kXmlPartNames.end(), BaseNameOf(member)) !=
         kXmlPartNames.end();
}

// This is the inverse of PathOf: native separators become "/" before the path is converted to
// native bytes.
std::string MemberNameOf(const platform::Path& relative_path) {
  platform::Path name = relative_path;
  std::replace(name.begin(), name.end(), platform::kSeparator, u'/');
  return platform::ToNative(name);
}

platform::Path PackageFolder::PathOf(std::string_view member) const {
  platform::Path path = platform::FromNative(member);
  std::replace(path.begin(), path.end(), u'/', platform::kSeparator);
  return path;
}

std::set<std::string> PackageFolder::ListMembers() const {
  std::set<std::string> members;
  ListInto(platform::Path(), std::string(), 0, members);
  return members;
}

// Folders are walked but never listed themselves, so an empty folder leaves no member. A folder
// that cannot be listed adds nothing, and folders deeper than kMaxFolderDepth are skipped without
// notice.
void PackageFolder::ListInto(const platform::Path& folder, const std::string& prefix, int depth,
                             std::set<std::string>& members) const {
  const std::optional<std::vector<platform::FolderEntry>> entries = folder_.ListFolder(folder);
  if (!entries) return;
  for (const platform::FolderEntry& entry : *entries) {
    const std::string name = prefix + platform::ToNative(entry.name);
    if (!entry.is_folder) {
      members.insert(name);
    } else if (depth < kMaxFolderDepth) {
      // At the top, the path is just the entry's name, so it gets no leading separator.
      const platform::Path below =
          folder.empty() ? entry.name : folder + platform::kSeparator + entry.name;
      ListInto(below, name + "/", depth + 1, members);
    }
  }
}

// The copy counts as failed when CopyRange moved fewer bytes than asked, for example at the end of
// a shorter source.
bool CopyExactly(platform::File& from, uint64_t offset, uint64_t count, platform::File& to) {
  return platform::CopyRange(from, static_cast<int64_t>(offset), count, to).bytes == count;
}

// Empty text succeeds without any write call.
bool WriteText(platform::File& file, std::string_view text) {
  return text.empty() || file.Write(text.data(), text.size());
}

bool WriteMember(platform::Folder& fs, const platform::Path& path,
                 const std::optional<platform::FileInfo>& old_info,
                 const std::function<bool(platform::File&)>& write,
                 const std::function<void()>& release_old) {
  // Only the read-only attribute of the old version is carried over. A member that had no old
  // version is created with no attributes.
  const uint32_t attributes = old_info ? (old_info->attributes & platform::kAttrReadOnly) : 0;
  platform::Path scratch;
  std::unique_ptr<platform::File> file;
  for (int attempt = 0; attempt < kScratchNameAttempts && !file; ++attempt) {
    scratch = path + u"~" + static_cast<char16_t>(u'0' + attempt);
    // kNewOnly never overwrites an existing file, so a name already in use makes the loop try the
    // next digit.
    file = fs.CreateFile(scratch, platform::CreateMode::kNewOnly, attributes);
  }
  if (!file) return false;
  bool written = write(*file);
  // The times are set on the scratch file while it is open, and only when the write succeeded.
  if (written && old_info) written = file->SetTimes(old_info->times);
  file.reset();
  // release_old runs whether or not the write succeeded, so the caller's old handle is closed
  // either way and must be reopened if it is still needed.
  if (release_old) release_old();
  if (written) {
    // Clears read-only on the old version so that MoveFile can replace it.
    fs.SetNormalAttributes(path);  // fails harmlessly when there is no old version
    if (fs.MoveFile(scratch, path)) return true;
  }
  // On any failure the scratch file loses its read-only attribute so it can be deleted. The old
  // version is left untouched.
  fs.SetNormalAttributes(scratch);
  fs.DeleteFile(scratch);
  return false;
}

std::string ReadHead(platform::Folder& folder, const platform::Path& path, size_t size) {
  std::unique_ptr<platform::File> file = folder.OpenSharedRead(path);
  if (!file) return {};
  // Never more than the file holds: a bound far above a usual file's size costs nothing.
  const int64_t file_size = file->Size();
  // A negative size (unknown) or a zero size gives an empty buffer, and no read is made.
  std::string head(file_size > 0 ? std::min<size_t>(size, static_cast<uint64_t>(file_size)) : 0,
                   '\0');
  const int64_t read = platform::ReadAt(*file, 0, head.data(), head.size());
  // A short read or a failed read shrinks the result to what actually arrived.
  head.resize(read > 0 ? static_cast<size_t>(read) : 0);
  return head;
}

CompletedPart Part(std::string_view member, Action action, uint64_t kept, uint64_t dropped,
                   int64_t rows) {
  CompletedPart part;
  part.name = platform::FromNative(member);
  part.action = action;
  part.bytes_kept = kept;
  part.bytes_dropped = dropped;
  part.rows_kept = rows;
  return part;
}

namespace {

// The most of settings.xml read for the sheets' names; they come near its start.
constexpr size_t kSettingsRead = 4u << 20;

// Completes a spreadsheet's damaged content.xml with the rows that lie past its damage, when the
// member's compressed bytes allow decoding to go on there. Nothing when they do not: the part is
// then cut as any other.
std::optional<CompletedPart> ResumePastDamage(platform::Folder& folder, std::string_view member,
                                              const platform::Path& path,
                                              std::unique_ptr<platform::File>& file, uint64_t size,
                                              const XmlScanResult& scan,
                                              const DamagedMembers* damaged) {
  // The test needs the exact name "content.xml", so only the top-level spreadsheet part is resumed
  // and embedded objects never are.
  if (damaged == nullptr || member != "content.xml" || scan.body_kind != "spreadsheet") {
    return std::nullopt;
  }
  const std::optional<DeflatedLocation> location = damaged->Find(member);
  if (!location) return std::nullopt;
  // The settings name every sheet in order: the names of sheets that begin after the damage.
  resume::ContentResumer resumer(*location, *file, scan,
                                 resume::SheetOrderFromSettings(ReadHead(
                                     folder, platform::Path(u"settings.xml"), kSettingsRead)));
  // When Prepare fails, `file` is still open, so CheckXmlFile goes on to cut the part.
  if (!resumer.Prepare()) return std::nullopt;
  ResumeFigures figures;
  const bool written = WriteMember(
      folder, path, file->Info(), [&](platform::File& out) { return resumer.Write(out, &figures); },
      [&] { file.reset(); });
  if (!written) {
    // release_old has already closed `file`, so it is reopened for the plain cut. If that fails,
    // `file` stays null and the caller reports the part as left damaged.
    file = folder.OpenSharedRead(path);
    return std::nullopt;
  }
  // Clamping keep to the size keeps size - keep from wrapping.
  const uint64_t keep = std::min(scan.keep_bytes, size);
  CompletedPart part = Part(member, Action::kCompleted, keep, size - keep, scan.rows_kept);
  part.resume = figures;
  return part;
}

}  // namespace

std::optional<CompletedPart> CheckXmlFile(platform::Folder& folder, const platform::Path& path,
                                          std::string_view member, XmlScanResult& scan,
                                          const PartChecks* early, const DamagedMembers* damaged) {
  std::unique_ptr<platform::File> file = folder.OpenSharedRead(path);
  if (!file) return std::nullopt;
  const int64_t signed_size = file->Size();
  // A size that cannot be known means the file cannot be checked, so nothing is returned.
  if (signed_size < 0) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(signed_size);
  const EarlyCheck* check = FindEarlyCheck(early, member, *file);
  // The early check is used only when FindEarlyCheck finds the file unchanged since the check was
  // made.
  scan = check != nullptr ? check->scan : ScanXmlPart(*file);

  switch (scan.verdict) {
    case Verdict::kWellFormed:
    case Verdict::kBeyondLimits:
    case Verdict::kReadFailed:
      return std::nullopt;
    case Verdict::kNotCompletable:
      return Part(member, Action::kLeftDamaged, size, 0);
    case Verdict::kNothingToKeep: {
      // The handle is closed and read-only cleared before the delete. If the delete fails, the
      // whole file is reported as kept.
      file.reset();
      folder.SetNormalAttributes(path);
      if (!folder.DeleteFile(path)) return Part(member, Action::kLeftDamaged, size, 0);
      return Part(member, Action::kRemoved, 0, size);
    }
    case Verdict::kCompletable:
      break;
  }
  if (std::optional<CompletedPart> part =
          ResumePastDamage(folder, member, path, file, size, scan, damaged)) {
    return part;
  }
  // `file` is null here only when a failed resume rewrite could not reopen the part.
  if (!file) return Part(member, Action::kLeftDamaged, size, 0);
  const uint64_t keep = std::min(scan.keep_bytes, size);
  const bool written = WriteMember(
      folder, path, file->Info(),
      [&](platform::File& out) {
        // The new version is the first keep bytes followed by the scan's closing tags. For
        // example, size 1000 with keep_bytes 800 reports 800 kept and 200 dropped.
        return CopyExactly(*file, 0, keep, out) && WriteText(out, scan.closing_tags);
      },
      [&] { file.reset(); });
  // A failed rewrite leaves the old version in place, so the part is reported as left damaged at
  // its full size.
  if (!written) return Part(member, Action::kLeftDamaged, size, 0);
  return Part(member, Action::kCompleted, keep, size - keep, scan.rows_kept);
}

}  // namespace vellomir::completion
