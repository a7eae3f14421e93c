// The workspace seen as a package, private to the salvage library: its files named as members,
// and the careful rewriting of one member. Shared by the completion of plain and encrypted parts.
#ifndef VELLOMIR_SALVAGE_PACKAGE_FOLDER_H_
#define VELLOMIR_SALVAGE_PACKAGE_FOLDER_H_

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "salvage/part_completion.h"
#include "salvage/xml_part_scanner.h"

namespace vellomir::completion {

// The files below the workspace folder, held open, named as members ("/" between folders, native
// bytes). Every file is reached relative to the held folder, never by a path of its own.
class PackageFolder {
 public:
  explicit PackageFolder(platform::Folder& folder) : folder_(folder) {}

  platform::Folder& held() const { return folder_; }
  // The member's path below the folder.
  platform::Path PathOf(std::string_view member) const;
  std::set<std::string> ListMembers() const;

 private:
  void ListInto(const platform::Path& folder, const std::string& prefix, int depth,
                std::set<std::string>& members) const;

  platform::Folder& folder_;
};

inline constexpr std::string_view kMetaInfFolder = "META-INF/";

// The member name of a path below the workspace folder ("Object 1/content.xml").
std::string MemberNameOf(const platform::Path& relative_path);

// The folder part of a member name with its trailing "/", empty for a member at the top; and the
// name after it.
std::string_view FolderOf(std::string_view member);
std::string_view BaseNameOf(std::string_view member);

// The XML parts of a document, and of each embedded object in its own folder.
bool IsXmlPart(std::string_view member);

// Copies `count` bytes from `offset` of one file to the end of another. False unless every one
// of them was copied.
bool CopyExactly(platform::File& from, uint64_t offset, uint64_t count, platform::File& to);
bool WriteText(platform::File& file, std::string_view text);
// The first `size` bytes of a file of `folder`: fewer when it is shorter, none when it cannot be
// opened or read.
std::string ReadHead(platform::Folder& folder, const platform::Path& path, size_t size);

// Writes a new version of the file `path` of `folder` with `write` under a scratch name beside it,
// then renames it over the member (or into its place when there was none), so that a failure
// halfway leaves the old version as it was. The new version keeps the read-only attribute and the
// times of the old one (`old_info`), which the packer carries into the repaired document.
// `release_old` closes the old version before the rename, as Windows will not rename over an open
// file.
bool WriteMember(platform::Folder& folder, const platform::Path& path,
                 const std::optional<platform::FileInfo>& old_info,
                 const std::function<bool(platform::File&)>& write,
                 const std::function<void()>& release_old = {});

CompletedPart Part(std::string_view member, CompletedPart::Action action, uint64_t kept,
                   uint64_t dropped, int64_t rows = -1);

// Checks the XML file `path` of `folder` and completes or removes it when it is damaged; the
// result names it `member`. `scan` receives what the check found; a check of the file in `early`
// made while it was written is taken instead of reading it again, while the file is as it was
// then. Nothing is returned for a file that is well-formed or cannot be checked. With `damaged`
// (may be null), a spreadsheet's content.xml that a deflated member gave also gets the rows that
// lie past its damage.
std::optional<CompletedPart> CheckXmlFile(platform::Folder& folder, const platform::Path& path,
                                          std::string_view member, XmlScanResult& scan,
                                          const PartChecks* early = nullptr,
                                          const DamagedMembers* damaged = nullptr);

}  // namespace vellomir::completion

#endif  // VELLOMIR_SALVAGE_PACKAGE_FOLDER_H_
