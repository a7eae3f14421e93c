// Completion of damaged parts: the step between salvaging the members of a damaged OpenDocument
// package into the workspace and packing them again.
//
// An office program refuses a whole document when one of its XML parts is cut short or damaged,
// and LibreOffice refuses a package whose manifest is missing or does not list every member. So
// in a workspace that holds an OpenDocument package, this step
// - cuts every XML part that is not well-formed (content.xml, styles.xml, meta.xml, settings.xml,
//   manifest.rdf, also those of embedded objects such as "Object 1/content.xml") at its last sound
//   element boundary and closes the elements still open there. In a spreadsheet's sheets the cut
//   falls after the last complete row (while a sheet has no complete row, after its last complete
//   cell), so every row before the damage stays and no half row is shown;
// - removes an XML part that broke off before its root element's start tag was whole: it holds
//   nothing to keep, and the document opens without it;
// - writes META-INF/manifest.xml afresh from the members present when it is missing or not a
//   well-formed manifest, and adds the entries a well-formed one lacks (members it does not list,
//   the "/" entry) without changing a byte of what it has. Entries for members that are absent
//   do not count as broken: office programs pass over them;
// - writes "mimetype" afresh when it is missing or holds no media type: from the manifest's "/"
//   entry, else from the extension of the document's name, else from the kind of its content.
// Parts that are well-formed, and every other member, are left byte for byte as they were. So is
// a part that cannot be checked: nested more than 10,000 elements deep, with more than 1 MiB of
// open element names or 10,000 namespace declarations in force, or with one piece of markup
// over 32 MiB (bounds that keep memory flat against a hostile part).
//
// A document saved with a password has its parts encrypted (or, from newer office programs, the
// whole package in one member "encrypted-package"), and its manifest holds what the password
// needs to decrypt them. Encrypted members are never checked as XML, cut, removed or rewritten
// as plain ones: one that came out whole stays byte for byte, and so does one that is damaged
// unless the password is given. With the password, a damaged encrypted part is decrypted as far
// as its bytes go, completed as a plain part is, and encrypted again with the same key and a
// fresh initialisation vector, its manifest entry updated; a damaged encrypted package is
// decrypted, salvaged and completed as a document of its own, packed and encrypted again. When
// the manifest is lost, parts that by their name should be XML but whose bytes are not text are
// taken for encrypted ones whose key parameters were lost with it: they are kept as salvaged, and
// no plain manifest is written in place of the lost one.
//
// Usage:
//   std::unique_ptr<platform::Folder> members = workspace.OpenMembersFolder();
//   CompletionResult completion = CompleteDamagedParts(*members, source_path);
//   for (const CompletedPart& part : completion.parts) {
//     if (part.action == CompletedPart::Action::kCompleted) Log(u"Part completed : " + part.name);
//     if (part.action == CompletedPart::Action::kRebuilt) Log(u"Part rebuilt : " + part.name);
//   }
#ifndef VELLOMIR_SALVAGE_PART_COMPLETION_H_
#define VELLOMIR_SALVAGE_PART_COMPLETION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace vellomir {

// What decoding past the damage gave for one part (see CompleteDamagedParts).
struct ResumeFigures {
  uint32_t resume_points = 0;         // places behind a damaged stretch where decoding went on
  uint64_t bytes_skipped = 0;         // compressed bytes passed over at those places
  uint64_t rows_whole = 0;            // rows given back with every cell
  uint64_t rows_with_lost_cells = 0;  // rows given back with some cells marked as lost
  uint64_t cells_lost = 0;            // the cells so marked
};

// What the step did to one member. bytes_kept + bytes_dropped is the member's size before.
struct CompletedPart {
  enum class Action {
    // An XML part that was not well-formed, cut at bytes_kept and closed; it is well-formed now.
    kCompleted,
    // META-INF/manifest.xml or mimetype written because it was missing or broken. bytes_kept is
    // what stays of the old one: all of a manifest that only lacked entries, else 0.
    kRebuilt,
    // An XML part removed from the workspace: not even its root element's start tag was whole.
    kRemoved,
    // Not well-formed and left as it was: it is written in an encoding other than UTF-8, it
    // declares entities, or its new version could not be written.
    kLeftDamaged,
    // An encrypted part that is damaged (or, with the manifest lost, every part that looks
    // encrypted), kept byte for byte as salvaged: it could not be decrypted. bytes_kept is its
    // size.
    kKeptEncrypted,
  };

  std::u16string name;  // the member name, "/" between folders ("Object 1/content.xml")
  Action action = Action::kCompleted;
  uint64_t bytes_kept = 0;
  uint64_t bytes_dropped = 0;
  // For a completed content part of a spreadsheet: the complete table rows (row elements; a
  // repeated row counts once) of all its sheets that were kept. -1 for every other part.
  int64_t rows_kept = -1;
  // For a completed part whose decoding went on past the damage.
  std::optional<ResumeFigures> resume;
  // An encrypted part that was decrypted with the password, completed (or removed) and, unless
  // removed, encrypted again. Its bytes count the decrypted part: the size the manifest gave it.
  bool encrypted = false;
};

// Where the compressed bytes of a deflated member lie in the damaged source.
struct DeflatedLocation {
  platform::File* source = nullptr;
  uint64_t data_offset = 0;
  uint64_t compressed_size = 0;
};

// The deflated members that were salvaged with damage, by member name ("/" between folders).
// The completion decodes past the damage in those whose XML check fails.
class DamagedMembers {
 public:
  virtual ~DamagedMembers() = default;
  virtual std::optional<DeflatedLocation> Find(std::string_view member) const = 0;
};

// The one damaged member a spreadsheet's rows may be decoded from: its content.xml, when a
// deflated member gave it.
class DamagedContent : public DamagedMembers {
 public:
  explicit DamagedContent(std::optional<DeflatedLocation> location) : location_(location) {}
  std::optional<DeflatedLocation> Find(std::string_view member) const override {
    if (member != "content.xml") return std::nullopt;
    return location_;
  }

 private:
  std::optional<DeflatedLocation> location_;
};

// What became of a document's encryption.
enum class EncryptionOutcome {
  kNone,               // no part is encrypted
  kIntact,             // every encrypted part came out whole and is kept byte for byte
  kCompleted,          // the damaged encrypted parts were completed with the password
  kPasswordNeeded,     // encrypted parts are damaged and no password was given
  kWrongPassword,      // the password given does not open them
  kNotSupported,       // they are encrypted in a way this program cannot decrypt
  kKeyParametersLost,  // the manifest, which held how they were encrypted, is lost or broken
};

class PartChecks;

// What the completion step may use beyond the workspace.
struct CompletionOptions {
  // The files the salvage wrote without confirming them whole by their CRC-32, as paths below the
  // workspace folder (SalvageSummary::unconfirmed). An encrypted part is taken for damaged only
  // when it is one of them, since its bytes cannot be checked without the password.
  std::set<platform::Path> unconfirmed_files;
  // Asked for the document's password, at most once and only when a damaged encrypted part could
  // be completed with it. Nothing (or no function) means no password.
  std::function<std::optional<std::u16string>()> ask_password;
  // A private folder held open (the workspace's temporary folder), in which the decrypted parts are
  // kept in a folder of their own ("temp12plain") while they are completed; that folder is removed
  // afterwards. Null: encrypted parts are not decrypted.
  platform::Folder* scratch_folder = nullptr;
  // Checks of plain XML parts made while the salvage wrote them, taken instead of reading a part
  // again while its file is as it was written.
  const PartChecks* early_checks = nullptr;
  // The deflated members the salvage wrote with damage (may be null): in a spreadsheet's
  // content.xml that one of them gave, the rows that lie past the damage are given back too.
  const DamagedMembers* damaged = nullptr;
};

struct CompletionResult {
  // The workspace holds an OpenDocument package: its mimetype says so, or (without a usable
  // mimetype) its manifest does, or its members look like one (content.xml beside styles.xml,
  // meta.xml, settings.xml or a manifest). Nothing is done to any other workspace.
  bool odf_package = false;
  // The members that were changed or found damaged, in this order: encrypted parts, XML parts by
  // name, then the manifest, then mimetype. Empty for a package with no damaged part.
  std::vector<CompletedPart> parts;
  EncryptionOutcome encryption = EncryptionOutcome::kNone;
  // The parts that were completed inside a damaged encrypted package, as `parts` lists them.
  std::vector<CompletedPart> package_parts;
  // Files that the package's manifest lists but the workspace lacks: parts that did not come
  // back, whose loss no other record may show (a member whose local header was destroyed).
  uint64_t listed_but_absent = 0;
};

// Checks of XML parts that the salvage made while it wrote them (see SalvageFindings), which the
// completion step takes instead of reading those parts again while they are as they were written.
class PartChecks {
 public:
  PartChecks();
  ~PartChecks();
  PartChecks(PartChecks&& other) noexcept;
  PartChecks& operator=(PartChecks&& other) noexcept;
  void Clear();

  struct Entries;  // the salvage's own
  Entries& entries() { return *entries_; }
  const Entries& entries() const { return *entries_; }

 private:
  std::unique_ptr<Entries> entries_;
};

// Completes the damaged parts in `workspace_folder` (which holds the salvaged members, each
// under its own name). `source_name` is the damaged document's path or file name; only its
// extension is used, for the media type when neither mimetype nor manifest gives one. Never
// fails: a part that cannot be read is left as it is, one that cannot be rewritten is reported as
// kLeftDamaged. With `options.damaged`, a spreadsheet's content.xml that a deflated member gave
// also gets the rows that lie past its damage, in sheets of their own.
CompletionResult CompleteDamagedParts(platform::Folder& workspace_folder,
                                      const platform::Path& source_name,
                                      const CompletionOptions& options = {});
// The same for the workspace folder named by its path.
CompletionResult CompleteDamagedParts(const platform::Path& workspace_folder,
                                      const platform::Path& source_name,
                                      const CompletionOptions& options = {});

// The members of the package in `workspace_folder` that are encrypted ("/" between folders): those
// its manifest lists with encryption data and, without a readable manifest, those that look
// encrypted. A container must hold them stored, as they are: office programs refuse an encrypted
// member that is compressed once more.
std::set<std::u16string> EncryptedMembers(platform::Folder& workspace_folder);

}  // namespace vellomir

#endif  // VELLOMIR_SALVAGE_PART_COMPLETION_H_
