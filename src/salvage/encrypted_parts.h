// The completion step's handling of encrypted members, private to the salvage library.
//
// It finds which members are encrypted (from the manifest, or, when that is lost, from what the
// parts hold), keeps them away from the checks of plain XML parts, and, when a damaged one can be
// decrypted with the document's password, completes it: decrypted and inflated as far as its
// bytes go into a private scratch folder, completed there as a plain part is (an encrypted
// package: salvaged and completed as a document of its own, then packed), deflated and encrypted
// again into the member, with the new values its manifest entry must take.
#ifndef VELLOMIR_SALVAGE_ENCRYPTED_PARTS_H_
#define VELLOMIR_SALVAGE_ENCRYPTED_PARTS_H_

#include <set>
#include <string>
#include <vector>

#include "salvage/odf_manifest.h"
#include "salvage/package_folder.h"
#include "salvage/part_completion.h"

namespace vellomir::completion {

// A value of the manifest to change: an attribute of a start tag, and its new text.
struct ManifestValueChange {
  AttributePlace place;
  std::string value;
};

struct EncryptedPartsWork {
  // The members that are encrypted: the plain checks leave them alone.
  std::set<std::string> encrypted;
  // Encrypted members removed, as nothing of them could be kept.
  std::set<std::string> removed;
  // Parts kept encrypted or completed with the password, and those completed inside a package.
  std::vector<CompletedPart> parts;
  std::vector<CompletedPart> package_parts;
  std::vector<ManifestValueChange> manifest_changes;
  EncryptionOutcome outcome = EncryptionOutcome::kNone;
};

// `manifest` is the reader of a manifest that is whole and well-formed, or null when there is
// none such. `source_name` is passed on to the completion of an encrypted package.
EncryptedPartsWork HandleEncryptedParts(const PackageFolder& folder,
                                        const std::set<std::string>& members,
                                        const ManifestReader* manifest,
                                        const platform::Path& source_name,
                                        const CompletionOptions& options);

// The encrypted members alone, as HandleEncryptedParts finds them.
std::set<std::string> FindEncryptedMembers(const PackageFolder& folder,
                                           const std::set<std::string>& members,
                                           const ManifestReader* manifest);

// Rewrites the manifest `path` of `folder` with each value changed in its start tag. False, with
// the manifest as it was, when a tag does not hold its attribute or the rewrite failed.
bool ChangeManifestValues(platform::Folder& folder, const platform::Path& path,
                          const std::vector<ManifestValueChange>& changes);

}  // namespace vellomir::completion

#endif  // VELLOMIR_SALVAGE_ENCRYPTED_PARTS_H_
