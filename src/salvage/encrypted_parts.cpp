// Encrypted members in the completion step: found, kept apart, and completed with the password.
#include "salvage/encrypted_parts.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "archive/archive.h"
#include "salvage/package_encryption.h"
#include "salvage/salvage.h"
#include "salvage/workspace.h"

namespace vellomir::completion {

namespace {

using Action = CompletedPart::Action;
using Verdict = XmlScanResult::Verdict;

// How much of a part is looked at to tell whether it is encrypted, and the least that tells.
constexpr size_t kSniffSize = 1024;
constexpr size_t kShortestSniff = 64;
// A start tag of a manifest entry is a few hundred bytes; a longer one is not rewritten.
constexpr uint64_t kLongestTag = 64 * 1024;

// Parts that the completion can decode: XML parts, and the package that holds them all.
bool MayBeDecoded(std::string_view member) {
  return IsXmlPart(member) || member == kEncryptedPackageName;
}

// Begins as an XML part does: "<" after a byte order mark and blanks, or a UTF-16 form of it.
// UTF-16 text that begins as XML does: after a byte order mark and blanks, a "<".
bool BeginsUtf16Xml(std::string_view head) {
  bool little_endian = true;
  if (head.starts_with("\xFF\xFE")) {
    head.remove_prefix(2);
  } else if (head.starts_with("\xFE\xFF")) {
    head.remove_prefix(2);
    little_endian = false;
  } else if (head.size() < 2 || (head[0] == '\0') == (head[1] == '\0')) {
    return false;  // no mark, and not an ASCII character in either byte order
  } else {
    little_endian = head[1] == '\0';
  }
  for (size_t at = 0; at + 1 < head.size(); at += 2) {
    const char high = little_endian ? head[at + 1] : head[at];
    const char low = little_endian ? head[at] : head[at + 1];
    if (high != '\0') return false;
    if (low == ' ' || low == '\t' || low == '\r' || low == '\n') continue;
    return low == '<';
  }
  return false;
}

// A control byte that XML text in UTF-8 never holds (all below 0x20 but tab, line feed and
// carriage return).
bool HoldsControlBytes(std::string_view head) {
  return std::any_of(head.begin(), head.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
  });
}

// Whether the bytes begin as XML text does: "<" after blanks (and a UTF-8 byte order mark) with
// no byte that XML text in UTF-8 cannot hold, or the start of UTF-16 text. One encrypted part in
// 256 begins with "<"; the control bytes that random bytes are full of tell it from text.
bool BeginsLikeXml(std::string_view head) {
  if (BeginsUtf16Xml(head)) return true;
  if (HoldsControlBytes(head)) return false;
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  const size_t first = head.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && head[first] == '<';
}

bool BeginsLikeZip(std::string_view head) {
  return head.starts_with(std::string_view("PK\x03\x04", 4));
}

// Bytes that are not text and spread over many values, as encrypted data are: a damaged plain
// part does not begin so (a deflated member decodes from its start, and zeroed or repeated
// bytes take few values).
bool LooksEncrypted(platform::Folder& folder, const platform::Path& path) {
  const std::string head = ReadHead(folder, path, kSniffSize);
  if (head.size() < kShortestSniff || BeginsLikeXml(head)) return false;
  std::array<bool, 256> seen{};
  size_t distinct = 0;
  for (const char c : head) {
    bool& was_seen = seen[static_cast<unsigned char>(c)];
    if (!was_seen) ++distinct;
    was_seen = true;
  }
  return distinct >= std::min<size_t>(head.size() / 2, 128);
}

std::optional<platform::FileInfo> InfoOf(platform::Folder& folder, const platform::Path& path) {
  std::unique_ptr<platform::File> file = folder.OpenSharedRead(path);
  if (!file) return std::nullopt;
  return file->Info();
}

uint64_t SizeOf(platform::Folder& folder, const platform::Path& path) {
  const std::optional<platform::FileInfo> info = InfoOf(folder, path);
  return info ? info->size : 0;
}

// A folder for decrypted bytes in a private folder held open, itself held open, and removed with
// everything in it when the object goes. null() when it could not be made.
class ScratchFolder {
 public:
  explicit ScratchFolder(platform::Folder& parent)
      : parent_(parent), name_(RepairWorkspace::kPlainFolderName) {
    CDirectoryManager::DeleteFolderTree(parent_, name_);
    parent_.CreateFolder(name_);
    folder_ = parent_.OpenFolder(name_);
  }
  ~ScratchFolder() {
    folder_.reset();
    CDirectoryManager::DeleteFolderTree(parent_, name_);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  bool null() const { return folder_ == nullptr; }
  platform::Folder& held() const { return *folder_; }

 private:
  platform::Folder& parent_;
  const platform::Path name_;
  std::unique_ptr<platform::Folder> folder_;
};

const platform::Path kDecryptedName(u"decrypted");

// The members the manifest lists as encrypted, with what it says of each.
std::map<std::string, const EncryptedEntry*> ListedEncrypted(const std::set<std::string>& members,
                                                             const ManifestReader* manifest) {
  std::map<std::string, const EncryptedEntry*> listed;
  if (manifest == nullptr) return listed;
  for (const auto& [path, entry] : manifest->encrypted()) {
    if (members.count(path) != 0) listed.emplace(path, &entry);
  }
  return listed;
}

// Without a manifest that can be read, the parts that look encrypted. Once one does, so does every
// XML part that does not begin as XML: a part cut short may be too short to look like anything.
std::set<std::string> EncryptedLooking(const PackageFolder& folder,
                                       const std::set<std::string>& members,
                                       const ManifestReader* manifest) {
  std::set<std::string> found;
  if (manifest != nullptr) return found;
  for (const std::string& member : members) {
    if (member == kEncryptedPackageName ||
        (IsXmlPart(member) && LooksEncrypted(folder.held(), folder.PathOf(member)))) {
      found.insert(member);
    }
  }
  if (found.empty()) return found;
  for (const std::string& member : members) {
    if (IsXmlPart(member) &&
        !BeginsLikeXml(ReadHead(folder.held(), folder.PathOf(member), kSniffSize))) {
      found.insert(member);
    }
  }
  return found;
}

// The worst of two outcomes: what the user must hear of first.
EncryptionOutcome Worse(EncryptionOutcome a, EncryptionOutcome b) {
  return std::max(a, b);
}

class EncryptedParts {
 public:
  EncryptedParts(const PackageFolder& folder, const std::set<std::string>& members,
                 const ManifestReader* manifest, const platform::Path& source_name,
                 const CompletionOptions& options)
      : folder_(folder),
        members_(members),
        manifest_(manifest),
        source_name_(source_name),
        options_(options) {
    for (const platform::Path& file : options.unconfirmed_files) {
      unconfirmed_.insert(MemberNameOf(file));
    }
  }

  EncryptedPartsWork Run();

 private:
  enum class Result { kDone, kWrongPassword };

  bool Damaged(const std::string& member) const { return unconfirmed_.count(member) != 0; }
  void Keep(const std::string& member) {
    work_.parts.push_back(
        Part(member, Action::kKeptEncrypted, SizeOf(folder_.held(), folder_.PathOf(member)), 0));
  }
  void CompleteDamaged(const std::vector<std::string>& damaged);
  std::optional<bool> PasswordOpensWholeMember(const std::string& password) const;
  Result CompletePart(const std::string& member, const std::string& password, bool test_password);
  void CompletePackage(const std::string& member, const MemberEncryption& encryption,
                       const EncryptionKey& key, uint64_t decoded_size);
  bool Reencrypt(const std::string& member, const MemberEncryption& encryption,
                 const EncryptionKey& key, platform::Folder& plain_folder,
                 const platform::Path& plain);
  void Finish(const std::string& member, const MemberEncryption& encryption, uint64_t kept,
              int64_t rows, uint64_t decoded_size);

  const PackageFolder& folder_;
  const std::set<std::string>& members_;
  const ManifestReader* manifest_;
  const platform::Path& source_name_;
  const CompletionOptions& options_;
  std::set<std::string> unconfirmed_;
  std::map<std::string, const EncryptedEntry*> listed_;
  std::unique_ptr<ScratchFolder> scratch_;
  EncryptedPartsWork work_;
};

EncryptedPartsWork EncryptedParts::Run() {
  const std::set<std::string> looking = EncryptedLooking(folder_, members_, manifest_);
  if (!looking.empty()) {
    // The manifest that held their key parameters is gone: nothing can decrypt them, and a plain
    // manifest in its place would only hide that they are encrypted.
    work_.encrypted = looking;
    for (const std::string& member : looking) Keep(member);
    work_.outcome = EncryptionOutcome::kKeyParametersLost;
    return std::move(work_);
  }
  listed_ = ListedEncrypted(members_, manifest_);
  if (listed_.empty()) return std::move(work_);
  std::vector<std::string> damaged;
  for (const auto& [member, entry] : listed_) {
    work_.encrypted.insert(member);
    if (MayBeDecoded(member) && Damaged(member)) damaged.push_back(member);
  }
  work_.outcome = EncryptionOutcome::kIntact;
  if (!damaged.empty()) CompleteDamaged(damaged);
  return std::move(work_);
}

void EncryptedParts::CompleteDamaged(const std::vector<std::string>& damaged) {
  std::vector<std::string> supported;
  for (const std::string& member : damaged) {
    if (ReadMemberEncryption(listed_.at(member)->attributes).Supported()) {
      supported.push_back(member);
    } else {
      Keep(member);
      work_.outcome = Worse(work_.outcome, EncryptionOutcome::kNotSupported);
    }
  }
  if (supported.empty()) return;
  std::optional<std::u16string> asked;
  if (options_.scratch_folder != nullptr && options_.ask_password) {
    asked = options_.ask_password();
  }
  if (!asked) {
    for (const std::string& member : supported) Keep(member);
    work_.outcome = Worse(work_.outcome, EncryptionOutcome::kPasswordNeeded);
    return;
  }
  // Office programs derive the key from the password's UTF-8 bytes.
  std::string password = platform::ToNative(*asked);
  WipeSecret(*asked);
  scratch_ = std::make_unique<ScratchFolder>(*options_.scratch_folder);
  if (scratch_->null()) {
    WipeSecret(password);
    scratch_.reset();
    for (const std::string& member : supported) Keep(member);
    return;
  }
  // The checksum of a member that came out whole tells a wrong password at once; without one, the
  // first damaged member's decrypted bytes must begin as its kind of part does.
  const std::optional<bool> opens = PasswordOpensWholeMember(password);
  bool wrong = opens == false;
  for (size_t i = 0; i < supported.size() && !wrong; ++i) {
    const bool test_password = i == 0 && !opens;
    if (CompletePart(supported[i], password, test_password) == Result::kWrongPassword) {
      wrong = true;
    }
  }
  WipeSecret(password);
  scratch_.reset();
  if (wrong) {
    for (const std::string& member : supported) Keep(member);
    work_.outcome = Worse(work_.outcome, EncryptionOutcome::kWrongPassword);
    return;
  }
  work_.outcome = Worse(work_.outcome, EncryptionOutcome::kCompleted);
}

std::optional<bool> EncryptedParts::PasswordOpensWholeMember(const std::string& password) const {
  for (const auto& [member, entry] : listed_) {
    if (Damaged(member)) continue;
    const MemberEncryption encryption = ReadMemberEncryption(entry->attributes);
    if (!encryption.Supported() || encryption.checksum_type == MemberEncryption::Checksum::kNone) {
      continue;
    }
    std::unique_ptr<platform::File> file = folder_.held().OpenSharedRead(folder_.PathOf(member));
    const std::optional<EncryptionKey> key = DeriveKey(encryption, password);
    if (!file || !key) continue;
    return ChecksumMatches(encryption, *key, *file);
  }
  return std::nullopt;
}

EncryptedParts::Result EncryptedParts::CompletePart(const std::string& member,
                                                    const std::string& password,
                                                    bool test_password) {
  const MemberEncryption encryption = ReadMemberEncryption(listed_.at(member)->attributes);
  const std::optional<EncryptionKey> key = DeriveKey(encryption, password);
  std::unique_ptr<platform::File> encrypted = folder_.held().OpenSharedRead(folder_.PathOf(member));
  platform::Folder& scratch = scratch_->held();
  std::unique_ptr<platform::File> plain =
      scratch.CreateFile(kDecryptedName, platform::CreateMode::kReplace, platform::kAttrNormal);
  if (!key || !encrypted || !plain) {
    Keep(member);
    return Result::kDone;
  }
  const DecodedMember decoded = DecodeMember(encryption, *key, *encrypted, *plain);
  encrypted.reset();
  plain.reset();
  const bool package = member == kEncryptedPackageName;
  if (test_password && decoded.checksum != DecodedMember::ChecksumVerdict::kMatches) {
    const std::string head = ReadHead(scratch, kDecryptedName, 8);
    if (!(package ? BeginsLikeZip(head) : BeginsLikeXml(head))) return Result::kWrongPassword;
  }
  if (decoded.write_failed) {
    Keep(member);
  } else if (decoded.Whole(encryption)) {
    // The damage lay where it changed nothing the office program reads; the member stays.
  } else if (package) {
    CompletePackage(member, encryption, *key, decoded.plain_size);
  } else {
    XmlScanResult scan;
    const std::optional<CompletedPart> checked =
        CheckXmlFile(scratch, kDecryptedName, member, scan);
    const Action action = checked ? checked->action : Action::kCompleted;
    if (!checked && scan.verdict != Verdict::kWellFormed) {
      Keep(member);  // not checked to its end: not known to be sound
    } else if (action == Action::kRemoved) {
      const platform::Path path = folder_.PathOf(member);
      folder_.held().SetNormalAttributes(path);
      if (folder_.held().DeleteFile(path)) {
        work_.removed.insert(member);
        CompletedPart part =
            Part(member, Action::kRemoved, 0, encryption.plain_size.value_or(decoded.plain_size));
        part.encrypted = true;
        work_.parts.push_back(std::move(part));
      } else {
        Keep(member);
      }
    } else if (action == Action::kCompleted &&
               Reencrypt(member, encryption, *key, scratch, kDecryptedName)) {
      // A part that decrypted well-formed is kept whole; a completed one up to its cut.
      const uint64_t kept = checked ? checked->bytes_kept : decoded.plain_size;
      Finish(member, encryption, kept, scan.rows_kept, decoded.plain_size);
    } else {
      Keep(member);
    }
  }
  return Result::kDone;
}

// The decrypted package is a zip container of its own, cut short or damaged: it is salvaged,
// completed (its own encrypted parts, if any, are kept as they are) and packed, then encrypted.
void EncryptedParts::CompletePackage(const std::string& member, const MemberEncryption& encryption,
                                     const EncryptionKey& key, uint64_t decoded_size) {
  platform::Folder& scratch = scratch_->held();
  const platform::Path package_name(u"package");
  scratch.CreateFolder(package_name);
  const RepairWorkspace inner = RepairWorkspace::Below(scratch.OpenFolder(package_name));
  SalvageSummary salvage;
  if (std::unique_ptr<platform::File> container = scratch.OpenSharedRead(kDecryptedName);
      container && inner.valid()) {
    ExtractMembers(*container, inner, nullptr, nullptr, nullptr, &salvage);
  }
  const std::unique_ptr<platform::Folder> members = inner.OpenMembersFolder();
  if (salvage.written == 0 || !members) {
    Keep(member);
    return;
  }
  CompletionOptions inner_options;
  inner_options.unconfirmed_files = salvage.unconfirmed;
  CompletionResult completed = CompleteDamagedParts(*members, source_name_, inner_options);
  const platform::Path packed(RepairWorkspace::kPackedResultName);
  PackFolder(members.get(), *inner.temp_folder, packed);
  if (!inner.temp_folder->Exists(packed) ||
      !Reencrypt(member, encryption, key, *inner.temp_folder, packed)) {
    Keep(member);
    return;
  }
  Finish(member, encryption, decoded_size, -1, decoded_size);
  work_.package_parts = std::move(completed.parts);
}

// Encrypts `plain` into the member in place of its damaged bytes, and notes the manifest's new
// values for it.
bool EncryptedParts::Reencrypt(const std::string& member, const MemberEncryption& encryption,
                               const EncryptionKey& key, platform::Folder& plain_folder,
                               const platform::Path& plain) {
  std::unique_ptr<platform::File> source = plain_folder.OpenSharedRead(plain);
  if (!source) return false;
  const platform::Path path = folder_.PathOf(member);
  std::optional<EncodedMember> encoded;
  platform::Folder& folder = folder_.held();
  const bool written = WriteMember(folder, path, InfoOf(folder, path), [&](platform::File& out) {
    encoded = EncodeMember(encryption, key, *source, out);
    return encoded.has_value();
  });
  if (!written) return false;
  const EncryptedEntry& entry = *listed_.at(member);
  if (entry.size) {
    work_.manifest_changes.push_back({*entry.size, std::to_string(encoded->plain_size)});
  }
  if (entry.checksum && !encoded->checksum.empty()) {
    work_.manifest_changes.push_back({*entry.checksum, EncodeBase64(encoded->checksum)});
  }
  if (entry.initialisation_vector) {
    work_.manifest_changes.push_back({*entry.initialisation_vector, EncodeBase64(encoded->iv)});
  }
  return true;
}

void EncryptedParts::Finish(const std::string& member, const MemberEncryption& encryption,
                            uint64_t kept, int64_t rows, uint64_t decoded_size) {
  const uint64_t before = std::max(encryption.plain_size.value_or(decoded_size), kept);
  CompletedPart part = Part(member, Action::kCompleted, kept, before - kept, rows);
  part.encrypted = true;
  work_.parts.push_back(std::move(part));
}

}  // namespace

EncryptedPartsWork HandleEncryptedParts(const PackageFolder& folder,
                                        const std::set<std::string>& members,
                                        const ManifestReader* manifest,
                                        const platform::Path& source_name,
                                        const CompletionOptions& options) {
  return EncryptedParts(folder, members, manifest, source_name, options).Run();
}

std::set<std::string> FindEncryptedMembers(const PackageFolder& folder,
                                           const std::set<std::string>& members,
                                           const ManifestReader* manifest) {
  std::set<std::string> encrypted = EncryptedLooking(folder, members, manifest);
  for (const auto& [member, entry] : ListedEncrypted(members, manifest)) encrypted.insert(member);
  return encrypted;
}

bool ChangeManifestValues(platform::Folder& folder, const platform::Path& path,
                          const std::vector<ManifestValueChange>& changes) {
  std::unique_ptr<platform::File> old = folder.OpenSharedRead(path);
  if (!old) return false;
  const int64_t size = old->Size();
  std::vector<const ManifestValueChange*> ordered;
  for (const ManifestValueChange& change : changes) ordered.push_back(&change);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    return a->place.tag.offset < b->place.tag.offset;
  });
  // Each tag is read, changed (all its changes at once) and written; the bytes between the tags
  // are copied as they are.
  const auto write = [&](platform::File& out) {
    uint64_t at = 0;
    for (size_t i = 0; i < ordered.size();) {
      const XmlTagPlace tag = ordered[i]->place.tag;
      if (tag.offset < at || tag.length > kLongestTag ||
          tag.offset + tag.length > static_cast<uint64_t>(size)) {
        return false;
      }
      std::string text(static_cast<size_t>(tag.length), '\0');
      if (!CopyExactly(*old, at, tag.offset - at, out) ||
          !platform::ReadExactAt(*old, static_cast<int64_t>(tag.offset), text.data(),
                                 text.size())) {
        return false;
      }
      for (; i < ordered.size() && ordered[i]->place.tag.offset == tag.offset; ++i) {
        std::optional<std::string> changed =
            WithAttributeValue(text, ordered[i]->place.name, ordered[i]->value);
        if (!changed) return false;
        text = std::move(*changed);
      }
      if (!WriteText(out, text)) return false;
      at = tag.offset + tag.length;
    }
    return CopyExactly(*old, at, static_cast<uint64_t>(size) - at, out);
  };
  return size >= 0 && WriteMember(folder, path, old->Info(), write, [&] { old.reset(); });
}

}  // namespace vellomir::completion
