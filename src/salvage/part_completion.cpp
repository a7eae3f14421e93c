/*
 * Completes the salvaged members of an OpenDocument package in a workspace folder so an office
 * program will open it. CompleteDamagedParts lists the members once, reads mimetype and scans the
 * manifest, and stops unless the evidence says the workspace is an ODF package. It then clears
 * junk in the way of the manifest and mimetype, hands encrypted parts to their own handling, and
 * checks plain XML parts. Last, it repairs the manifest and mimetype from facts gathered on the
 * way. The `members` set is the state these steps share: each step that removes a member erases
 * it, so later steps never list or check it. EncryptedMembers reuses the manifest scan only to
 * name the encrypted members.
 */
#include "salvage/part_completion.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "salvage/encrypted_parts.h"
#include "salvage/member_bounds.h"
#include "salvage/odf_manifest.h"
#include "salvage/package_encryption.h"
#include "salvage/package_folder.h"
#include "salvage/part_checks.h"
#include "salvage/xml_part_scanner.h"

namespace vellomir {

namespace {

using completion::BaseNameOf;
using completion::CheckXmlFile;
using completion::CopyExactly;
using completion::FolderOf;
using completion::IsXmlPart;
using completion::kMetaInfFolder;
using completion::ManifestEntry;
using completion::ManifestReader;
using completion::PackageFolder;
using completion::Part;
using completion::WriteMember;
using completion::WriteText;
using completion::XmlScanResult;
using Verdict = XmlScanResult::Verdict;
using Action = CompletedPart::Action;

// The parts whose office:version the manifest repeats, in the order they are asked.
constexpr std::array<std::string_view, 4> kVersionedParts = {"content.xml", "styles.xml",
                                                             "meta.xml", "settings.xml"};

// Without a trailing slash, because it names the folder to create when the manifest is written
// into a workspace that has none.
constexpr std::string_view kMetaInfName = "META-INF";
// With the trailing slash: it serves both as the prefix of the members below it and as the path of
// the folder's own manifest entry.
constexpr std::string_view kConfigurationsFolder = "Configurations2/";

// Members that a manifest lists: all but mimetype and those of META-INF.
bool BelongsInManifest(std::string_view member) {
  // For example, "META-INF/manifest.xml" fails the prefix test and "mimetype" the first test;
  // "Pictures/a.png" passes both.
  return member != completion::kMimetypePath && !member.starts_with(kMetaInfFolder);
}

// The mimetype member as found.
struct MimetypeState {
  // Set when the member is listed; it stays false when absent, and RepairMimetype then writes one.
  bool present = false;
  // True once the size is known, and the bytes were read, for a member of 255 bytes or fewer.
  // RepairMimetype rewrites a present member only when this holds.
  bool readable = false;
  uint64_t size = 0;
  std::optional<std::string> media_type;  // when it holds a plausible one
  // The old file's info, handed to WriteMember when mimetype is rewritten.
  std::optional<platform::FileInfo> info;
};

MimetypeState ReadMimetype(const PackageFolder& folder, const std::set<std::string>& members) {
  MimetypeState state;
  const std::string name(completion::kMimetypePath);
  if (members.count(name) == 0) return state;
  state.present = true;
  std::unique_ptr<platform::File> file = folder.held().OpenSharedRead(folder.PathOf(name));
  if (!file) return state;
  const int64_t size = file->Size();
  // A negative size means the size could not be had. The state then stays unreadable, so the
  // member is left as it is.
  if (size < 0) return state;
  state.readable = true;
  state.size = static_cast<uint64_t>(size);
  state.info = file->Info();
  constexpr int64_t kLongest = 255;
  // A longer member stays readable but gets no media type, so RepairMimetype takes it for broken
  // and writes it afresh.
  if (size > kLongest) return state;
  std::string text(static_cast<size_t>(size), '\0');
  if (!platform::ReadExactAt(*file, 0, text.data(), text.size())) {
    // A failed read clears readable, so a member that could not be read is never overwritten.
    state.readable = false;
    return state;
  }
  // Text that is not a plausible media type leaves media_type empty, which marks the member as
  // broken for RepairMimetype.
  if (completion::IsPlausibleMediaType(text)) state.media_type = std::move(text);
  return state;
}

// META-INF/manifest.xml as found.
struct ManifestState {
  explicit ManifestState(const std::set<std::string>& members) : reader(members) {}
  bool present = false;
  // Set only when the scan ran. A manifest that is present but could not be opened, or sized,
  // stays unscanned, and RepairManifest then leaves it alone.
  bool scanned = false;
  uint64_t size = 0;
  XmlScanResult scan;
  ManifestReader reader;
};

void ScanManifest(const PackageFolder& folder, const std::set<std::string>& members,
                  ManifestState& state) {
  const std::string name(completion::kManifestPath);
  if (members.count(name) == 0) return;
  state.present = true;
  std::unique_ptr<platform::File> file = folder.held().OpenSharedRead(folder.PathOf(name));
  if (!file) return;
  const int64_t size = file->Size();
  if (size < 0) return;
  state.size = static_cast<uint64_t>(size);
  // The reader observes the scan, so one pass gives both the well-formedness verdict and what the
  // manifest says.
  state.scan = completion::ScanXmlPart(*file, {}, &state.reader);
  state.scanned = true;
}

// The manifest's reader when the manifest is whole and well-formed, so that what it says of every
// member can be relied on; null otherwise.
const ManifestReader* ReadableManifest(const ManifestState& manifest) {
  const bool whole = manifest.scanned && manifest.scan.verdict == Verdict::kWellFormed &&
                     manifest.reader.is_manifest();
  return whole ? &manifest.reader : nullptr;
}

bool IsOdfMediaType(std::string_view media_type) {
  return media_type.starts_with(completion::kOdfMediaTypePrefix);
}

bool IsOdfPackage(const MimetypeState& mimetype, const ManifestState& manifest,
                  const std::set<std::string>& members) {
  // A usable mimetype decides on its own, even against the other evidence: "application/zip" gives
  // false even beside content.xml and styles.xml.
  if (mimetype.media_type) return IsOdfMediaType(*mimetype.media_type);
  if (manifest.reader.root_media_type() && IsOdfMediaType(*manifest.reader.root_media_type())) {
    return true;
  }
  // The last resort is the member names: content.xml with meta.xml gives true, while content.xml
  // alone gives false.
  if (members.count("content.xml") == 0) return false;
  for (const char* companion :
       {"styles.xml", "meta.xml", "settings.xml", "META-INF/manifest.xml"}) {
    if (members.count(companion) != 0) return true;
  }
  return false;
}

// What the XML parts tell about the package, for a manifest written afresh.
struct PackageFacts {
  std::string version;                              // office:version of the document's parts
  std::string_view content_media_type;              // from the top content.xml
  std::map<std::string, std::string> object_types;  // "Object 1/" -> its media type
};

// Checks every plain XML part of the package, removing from `members` those that were removed,
// taking the checks in `early` where they still hold. Encrypted parts are not XML until
// decrypted, and are left to the handling of encrypted parts.
PackageFacts CheckXmlParts(const PackageFolder& folder, std::set<std::string>& members,
                           const std::set<std::string>& encrypted, const PartChecks* early,
                           std::vector<CompletedPart>& parts, const DamagedMembers* damaged) {
  PackageFacts facts;
  std::map<std::string, std::string> versions;  // top-level part -> its office:version
  std::vector<std::string> xml_parts;
  // Copied first because the loop below erases removed parts from `members`, which would break an
  // iteration over the set itself.
  std::copy_if(
      members.begin(), members.end(), std::back_inserter(xml_parts),
      [&](const std::string& member) { return IsXmlPart(member) && encrypted.count(member) == 0; });
  for (const std::string& member : xml_parts) {
    XmlScanResult scan;
    std::optional<CompletedPart> part =
        CheckXmlFile(folder.held(), folder.PathOf(member), member, scan, early, damaged);
    if (part) {
      // Erased so that neither the manifest nor the embedded-object entries below list a part that
      // no longer exists.
      if (part->action == Action::kRemoved) members.erase(member);
      parts.push_back(std::move(*part));
    }
    const std::string_view base = BaseNameOf(member);
    const std::string_view parent = FolderOf(member);
    if (parent.empty()) {
      if (!scan.office_version.empty()) versions[member] = scan.office_version;
      if (base == "content.xml") facts.content_media_type = completion::MediaTypeForContent(scan);
    } else if (base == "content.xml" && members.count(member) != 0) {
      const std::string_view type = completion::MediaTypeForContent(scan);
      if (!type.empty()) facts.object_types[std::string(parent)] = type;
    }
  }
  // The first part in kVersionedParts order that declares a version wins. If content.xml declares
  // none and styles.xml says "1.2", the manifest gets "1.2".
  for (const std::string_view name : kVersionedParts) {
    const auto found = versions.find(std::string(name));
    if (found != versions.end()) {
      facts.version = found->second;
      break;
    }
  }
  return facts;
}

// The package's own media type, for the "/" entry and the mimetype member.
std::string DocumentMediaType(const MimetypeState& mimetype, const ManifestState& manifest,
                              const PackageFacts& facts, const platform::Path& source_name) {
  // The order of precedence is mimetype, then the manifest's "/" entry, then the source name's
  // extension, then the kind of the content. The last may be empty, and then no "/" entry or
  // mimetype is written.
  if (mimetype.media_type) return *mimetype.media_type;
  const std::optional<std::string>& listed = manifest.reader.root_media_type();
  if (listed && completion::IsPlausibleMediaType(*listed)) return *listed;
  const std::string_view by_extension = completion::MediaTypeForExtension(source_name);
  if (!by_extension.empty()) return std::string(by_extension);
  return std::string(facts.content_media_type);
}

std::vector<ManifestEntry> AllEntries(const std::set<std::string>& members,
                                      const PackageFacts& facts) {
  std::vector<ManifestEntry> entries;
  // Configurations2/ needs a folder entry of its own when anything below it is listed; this
  // records whether anything is.
  bool has_configurations = false;
  for (const std::string& member : members) {
    if (!BelongsInManifest(member) || !completion::CanBeListed(member)) continue;
    entries.push_back({member, std::string(completion::MediaTypeForMember(member))});
    has_configurations = has_configurations || member.starts_with(kConfigurationsFolder);
  }
  for (const auto& [folder, media_type] : facts.object_types) {
    if (completion::CanBeListed(folder)) entries.push_back({folder, media_type});
  }
  if (has_configurations) {
    entries.push_back(
        {std::string(kConfigurationsFolder), std::string(completion::kConfigurationsMediaType)});
  }
  // Sorted by path, so the member entries, the object folders and Configurations2/ come out
  // interleaved in one order.
  std::sort(entries.begin(), entries.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
  return entries;
}

// The entries a well-formed manifest lacks: the "/" entry and the members it does not list. The
// manifest of an encrypted package lists that package alone; its "/" entry lies inside it.
std::vector<ManifestEntry> MissingEntries(const std::set<std::string>& members,
                                          const ManifestReader& reader,
                                          std::string_view document_type) {
  std::vector<ManifestEntry> entries;
  // With an encrypted package, the "/" entry belongs to the manifest inside that package, so none
  // is added here.
  const bool encrypted_package = reader.encrypted().count(std::string(kEncryptedPackageName)) != 0;
  if (!reader.root_media_type() && !document_type.empty() && !encrypted_package) {
    entries.push_back({"/", std::string(document_type)});
  }
  for (const std::string& member : members) {
    if (BelongsInManifest(member) && completion::CanBeListed(member) && !reader.Lists(member)) {
      entries.push_back({member, std::string(completion::MediaTypeForMember(member))});
    }
  }
  return entries;
}

std::optional<CompletedPart> WriteFreshManifest(const PackageFolder& folder,
                                                const std::set<std::string>& members,
                                                const ManifestState& manifest,
                                                const PackageFacts& facts,
                                                std::string_view document_type) {
  const std::string name(completion::kManifestPath);
  const std::string text =
      completion::RenderManifest(document_type, facts.version, AllEntries(members, facts));
  const platform::Path path = folder.PathOf(name);
  std::optional<platform::FileInfo> old_info;
  // An old manifest's file info is reused for the new file. Without one, META-INF may have to be
  // created first; ClearWayForPackageParts has already removed any junk file of that name.
  if (manifest.present) {
    if (std::unique_ptr<platform::File> old = folder.held().OpenSharedRead(path)) {
      old_info = old->Info();
    }
  } else {
    const platform::Path meta_inf = folder.PathOf(kMetaInfName);
    if (!folder.held().IsFolder(meta_inf)) folder.held().CreateFolder(meta_inf);
  }
  const bool written = WriteMember(folder.held(), path, old_info,
                                   [&](platform::File& out) { return WriteText(out, text); });
  // A fresh manifest keeps none of the old bytes. A failed write reports the old one as left
  // damaged, with all of its size kept.
  if (!written) return Part(name, Action::kLeftDamaged, manifest.size, 0);
  return Part(name, Action::kRebuilt, 0, manifest.size);
}

// Inserts `entries` before the end tag of a well-formed manifest's root element.
std::optional<CompletedPart> AddManifestEntries(const PackageFolder& folder,
                                                const ManifestState& manifest,
                                                const std::vector<ManifestEntry>& entries) {
  const std::string name(completion::kManifestPath);
  const platform::Path path = folder.PathOf(name);
  std::unique_ptr<platform::File> old = folder.held().OpenSharedRead(path);
  // RepairManifest calls this only after checking that the offset is set.
  const uint64_t insert_at = *manifest.scan.root_end_tag_offset;
  // The file must still have the size it had when scanned, and the offset must lie within it.
  // Otherwise the insertion point cannot be trusted, and nothing is written.
  if (!old || old->Size() != static_cast<int64_t>(manifest.size) || insert_at > manifest.size) {
    return Part(name, Action::kLeftDamaged, manifest.size, 0);
  }
  // If the root element binds the manifest prefix, the new entries use it; otherwise each entry
  // declares the prefix itself.
  const std::string added = completion::RenderAddedEntries(
      entries, manifest.reader.root_binds_prefix() ? completion::PrefixDeclaration::kByTheRoot
                                                   : completion::PrefixDeclaration::kOnEachEntry);
  const bool written = WriteMember(
      folder.held(), path, old->Info(),
      [&](platform::File& out) {
        // With a 1200-byte manifest whose root end tag starts at 1180: bytes 0 to 1180 are copied,
        // then the new entries, then the last 20 bytes, the end tag.
        return CopyExactly(*old, 0, insert_at, out) && WriteText(out, added) &&
               CopyExactly(*old, insert_at, manifest.size - insert_at, out);
      },
      [&] { old.reset(); });
  if (!written) return Part(name, Action::kLeftDamaged, manifest.size, 0);
  return Part(name, Action::kRebuilt, manifest.size, 0);
}

std::optional<CompletedPart> RepairManifest(const PackageFolder& folder,
                                            const std::set<std::string>& members,
                                            const ManifestState& manifest,
                                            const PackageFacts& facts,
                                            std::string_view document_type) {
  if (!manifest.present) {
    return WriteFreshManifest(folder, members, manifest, facts, document_type);
  }
  // A manifest that could not be opened or sized is left as it is, and nothing is reported.
  if (!manifest.scanned) return std::nullopt;
  switch (manifest.scan.verdict) {
    case Verdict::kBeyondLimits:
    // When the scanner could not judge the manifest, it is neither rewritten nor reported.
    case Verdict::kReadFailed:
      return std::nullopt;
    case Verdict::kNotCompletable:
      // Reported as damaged without any write.
      return Part(completion::kManifestPath, Action::kLeftDamaged, manifest.size, 0);
    case Verdict::kCompletable:
    case Verdict::kNothingToKeep:
      // A manifest that is cut short is not completed in place but written afresh from the members
      // present.
      return WriteFreshManifest(folder, members, manifest, facts, document_type);
    case Verdict::kWellFormed:
      break;
  }
  // Well-formed XML that is not a manifest, or whose root end tag was not located, cannot take
  // added entries, so it is replaced.
  if (!manifest.reader.is_manifest() || !manifest.scan.root_end_tag_offset) {
    return WriteFreshManifest(folder, members, manifest, facts, document_type);
  }
  const std::vector<ManifestEntry> missing =
      MissingEntries(members, manifest.reader, document_type);
  // A whole manifest that lists everything gives no report at all.
  if (missing.empty()) return std::nullopt;
  return AddManifestEntries(folder, manifest, missing);
}

std::optional<CompletedPart> RepairMimetype(const PackageFolder& folder,
                                            const MimetypeState& mimetype,
                                            std::string_view document_type) {
  // A mimetype that could not be read is not counted as broken, so only an absent member, or a
  // readable one holding no plausible media type, is rewritten.
  const bool broken = !mimetype.present || (mimetype.readable && !mimetype.media_type);
  // With no media type to write, mimetype stays as it was.
  if (!broken || document_type.empty()) return std::nullopt;
  const std::string name(completion::kMimetypePath);
  const bool written =
      WriteMember(folder.held(), folder.PathOf(name), mimetype.info,
                  [&](platform::File& out) { return WriteText(out, document_type); });
  if (!written) return Part(name, Action::kLeftDamaged, mimetype.size, 0);
  return Part(name, Action::kRebuilt, 0, mimetype.size);
}

// A junk file named "META-INF" where the manifest's folder must go, or a junk folder named
// "mimetype" where that member must go, gives way to the part the package needs. True when
// something was removed; each removal is reported.
bool ClearWayForPackageParts(const PackageFolder& folder, std::vector<CompletedPart>& parts) {
  bool removed_any = false;
  for (const std::string_view part : {completion::kManifestPath, completion::kMimetypePath}) {
    for (const platform::Path& removed :
         salvage_internal::ClearWayFor(folder.held(), folder.PathOf(part))) {
      // Each removed junk file or folder is reported as removed, with no bytes counted.
      parts.push_back(Part(completion::MemberNameOf(removed), Action::kRemoved, 0, 0));
      removed_any = true;
    }
  }
  // True tells the caller to list the members again and to reread mimetype.
  return removed_any;
}

}  // namespace

CompletionResult CompleteDamagedParts(const platform::Path& workspace_folder,
                                      const platform::Path& source_name,
                                      const CompletionOptions& options) {
  const std::unique_ptr<platform::Folder> folder = platform::Fs().OpenFolder(workspace_folder);
  // A folder that cannot be opened gives a default result with odf_package false, so nothing is
  // done.
  if (!folder) return CompletionResult{};
  return CompleteDamagedParts(*folder, source_name, options);
}

CompletionResult CompleteDamagedParts(platform::Folder& workspace_folder,
                                      const platform::Path& source_name,
                                      const CompletionOptions& options) {
  CompletionResult result;
  const PackageFolder folder(workspace_folder);
  std::set<std::string> members = folder.ListMembers();

  MimetypeState mimetype = ReadMimetype(folder, members);
  ManifestState manifest(members);
  ScanManifest(folder, members, manifest);
  result.odf_package = IsOdfPackage(mimetype, manifest, members);
  // A workspace that is not an ODF package is returned without any change.
  if (!result.odf_package) return result;
  if (ClearWayForPackageParts(folder, result.parts)) {
    members = folder.ListMembers();
    // The mimetype member may have been a junk folder that was just removed, so its state is read
    // again over the new member list.
    mimetype = ReadMimetype(folder, members);
  }
  result.listed_but_absent = manifest.reader.listed_but_absent();

  completion::EncryptedPartsWork encrypted = completion::HandleEncryptedParts(
      folder, members, ReadableManifest(manifest), source_name, options);
  for (const std::string& member : encrypted.removed) members.erase(member);
  result.encryption = encrypted.outcome;
  result.parts.insert(result.parts.end(), encrypted.parts.begin(), encrypted.parts.end());
  result.package_parts = std::move(encrypted.package_parts);

  // The encrypted parts are passed in so they are not scanned as XML. XML checks run before the
  // manifest repair, so removed parts are left out of it.
  const PackageFacts facts = CheckXmlParts(folder, members, encrypted.encrypted,
                                           options.early_checks, result.parts, options.damaged);
  const std::string document_type = DocumentMediaType(mimetype, manifest, facts, source_name);
  // Without the key parameters, a manifest written afresh would present the encrypted parts as
  // plain ones: the manifest is left as it was, or missing.
  if (result.encryption != EncryptionOutcome::kKeyParametersLost) {
    if (std::optional<CompletedPart> part =
            RepairManifest(folder, members, manifest, facts, document_type)) {
      result.parts.push_back(std::move(*part));
    }
  }
  // Added entries go before the root's end tag, behind every value that changes here.
  if (!encrypted.manifest_changes.empty() &&
      !completion::ChangeManifestValues(folder.held(), folder.PathOf(completion::kManifestPath),
                                        encrypted.manifest_changes)) {
    // A failed change of manifest values is reported with the manifest's size as scanned before
    // any repair.
    result.parts.push_back(Part(completion::kManifestPath, Action::kLeftDamaged, manifest.size, 0));
  }
  // Repaired last, from a document type that the manifest repair above neither reads nor changes.
  if (std::optional<CompletedPart> part = RepairMimetype(folder, mimetype, document_type)) {
    result.parts.push_back(std::move(*part));
  }
  return result;
}

std::set<std::u16string> EncryptedMembers(platform::Folder& workspace_folder) {
  const PackageFolder folder(workspace_folder);
  const std::set<std::string> members = folder.ListMembers();
  ManifestState manifest(members);
  ScanManifest(folder, members, manifest);
  std::set<std::u16string> names;
  for (const std::string& member :
       completion::FindEncryptedMembers(folder, members, ReadableManifest(manifest))) {
    // Names are turned from the native form into UTF-16 for callers.
    names.insert(platform::FromNative(member));
  }
  return names;
}

}  // namespace vellomir
