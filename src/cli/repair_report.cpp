/*
 * Turns the outcomes of a repair run into one indented JSON text: a top object naming the tool,
 * then one object per document with its status, result path, encryption and recovered-content
 * figures and a members array. JsonWriter keeps the text and a stack of per-container flags, so
 * each value call must fall between matching Begin and End calls. Enum values become fixed status
 * strings through small switch helpers. WriteDocument attaches each completed part to the last
 * member that wrote its name and lists the parts no member claimed after the members.
 */
#include "cli/repair_report.h"

#include <cstdio>
#include <map>

namespace vellomir::cli {
namespace {

// Writes indented JSON: objects and arrays opened and closed in order, members by key.
class JsonWriter {
 public:
  // A null key writes a bare value, as for an array element or the top-level object.
  void BeginObject(const char* key = nullptr) { Open(key, '{'); }
  void EndObject() { Close('}'); }
  void BeginArray(const char* key = nullptr) { Open(key, '['); }
  void EndArray() { Close(']'); }
  // UTF-16 text is converted with platform::ToUtf8ForDisplay before escaping.
  void String(const char* key, std::u16string_view value) {
    Key(key);
    Quoted(platform::ToUtf8ForDisplay(value));
  }
  void String(const char* key, std::string_view value) {
    Key(key);
    Quoted(value);
  }
  void Number(const char* key, int64_t value) {
    Key(key);
    text_ += std::to_string(value);
  }
  void Bool(const char* key, bool value) {
    Key(key);
    text_ += value ? "true" : "false";
  }
  void Null(const char* key) {
    Key(key);
    text_ += "null";
  }
  // Only adds the trailing line feed; containers still open are not closed.
  std::string Finish() { return text_ + "\n"; }

 private:
  void Open(const char* key, char bracket) {
    // Key first settles the comma and line break for the enclosing container; only then is the new
    // flag pushed, so the new container starts with nothing written in it.
    Key(key);
    text_ += bracket;
    first_.push_back(true);
  }
  void Close(char bracket) {
    // An empty container closes right after its opener, as "[]". Otherwise the flag is popped
    // before NewLine, so the bracket lines up with its opener: {"a": 1} at the top comes out as
    // "{", then "  "a": 1", then "}" on three lines.
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) NewLine();
    text_ += bracket;
  }
  void Key(const char* key) {
    // At the top level, with no container open, nothing is separated or indented.
    if (!first_.empty()) {
      if (!first_.back()) text_ += ',';
      first_.back() = false;
      NewLine();
    }
    if (key != nullptr) {
      Quoted(key);
      text_ += ": ";
    }
  }
  void NewLine() {
    text_ += '\n';
    text_.append(2 * first_.size(), ' ');
  }
  void Quoted(std::string_view value) {
    // Only the quote, the backslash and bytes below 0x20 are escaped; bytes from 0x80 up pass
    // through unchanged, so UTF-8 text stays as it is.
    text_ += '"';
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        text_ += '\\';
        text_ += c;
      } else if (byte < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
        text_ += escaped;
      } else {
        text_ += c;
      }
    }
    text_ += '"';
  }

  std::string text_;
  std::vector<bool> first_;  // per open object or array: nothing written in it yet
};

std::string Hex(uint32_t value) {
  // Eight zero-padded lowercase digits plus the terminator: 0x1a2b gives "00001a2b".
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

std::u16string WithSlashes(std::u16string name) {
  // Replaces the platform separator with '/', the form in which names are looked up among the
  // completed parts.
  for (char16_t& c : name) {
    if (c == platform::kSeparator) c = u'/';
  }
  return name;
}

const char* DocumentStatus(FileStatus status) {
  switch (status) {
    case FileStatus::kNotStarted:
      return "not started";
    case FileStatus::kGone:
      return "gone";
    case FileStatus::kNotOpened:
      return "not opened";
    case FileStatus::kNothingRecovered:
      return "nothing recovered";
    case FileStatus::kNotPacked:
      return "not packed";
    case FileStatus::kNotSaved:
      return "not saved";
    case FileStatus::kPartsNotWritten:
      return "parts not written";
    case FileStatus::kContentMissing:
      return "content missing";
    case FileStatus::kRepairedWithLosses:
      return "repaired with losses";
    case FileStatus::kRepaired:
      return "repaired";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

const char* NotWrittenReason(MemberRecord::NotWritten why) {
  switch (why) {
    case MemberRecord::NotWritten::kNoName:
      return "not written: the name names no file";
    case MemberRecord::NotWritten::kNotCreated:
      return "not written: its file could not be created";
    case MemberRecord::NotWritten::kWriteFailed:
      return "not written: a write failed (a full disk or a failing device)";
    case MemberRecord::NotWritten::kEarlierKept:
      return "not written: an earlier member of the same name stays";
    case MemberRecord::NotWritten::kNone:
      break;
  }
  // kNone, and any value outside the enumerators, get the bare reason.
  return "not written";
}

const char* EndEvidence(MemberRecord::EndEvidence end) {
  switch (end) {
    case MemberRecord::EndEvidence::kHeaderSizes:
      return "header sizes";
    case MemberRecord::EndEvidence::kOwnDescriptor:
      return "own descriptor";
    case MemberRecord::EndEvidence::kNextSignature:
      return "next signature";
    case MemberRecord::EndEvidence::kEndOfSource:
      return "end of source";
  }
  return "";
}

// The member's status and, for one that is missing, why.
std::pair<const char*, const char*> StatusOf(const MemberRecord& member) {
  using Outcome = MemberRecord::Outcome;
  switch (member.outcome) {
    case Outcome::kWhole:
      return {"whole", nullptr};
    case Outcome::kCrcMismatch:
      return {"damaged", nullptr};
    case Outcome::kPartial:
      return {"partial", nullptr};
    case Outcome::kFolder:
      return {"folder", nullptr};
    case Outcome::kSuperseded:
      return {"superseded", nullptr};
    case Outcome::kPassedOver:
      // The name length decides which limit passed the header over: 300 bytes gives the name
      // reason, 30 bytes the end-of-source one.
      return {"missing", member.header.name_length > 260 ? "passed over: name longer than 260 bytes"
                                                         : "passed over: too close to the end"};
    case Outcome::kInsideMember:
      return {"missing", "passed over: inside another member's data"};
    case Outcome::kUnreadable:
      return {"missing", "unreadable header"};
    case Outcome::kRefused:
      return {"missing", "refused by the reader"};
    case Outcome::kNotWritten:
      return {"missing", NotWrittenReason(member.not_written)};
    case Outcome::kOverlapping:
      return {"missing", "passed over: its data overlap another member's data"};
    case Outcome::kOverBudget:
      return {"missing", "left out: the workspace's limit was reached"};
    case Outcome::kBeyondFormat:
      return {"missing", "left out: more than a zip file can hold"};
    case Outcome::kLeftOut:
      return {"missing", "left out: name not valid UTF-8 or holding control characters"};
  }
  return {"missing", nullptr};
}

bool WasRead(const MemberRecord& member) {
  using Outcome = MemberRecord::Outcome;
  // False for members whose data was never read or that are folders; WriteMember writes method,
  // sizes and CRC only when this holds. Refused, unwritten, superseded, over-budget and
  // beyond-format members count as read.
  return member.outcome != Outcome::kPassedOver && member.outcome != Outcome::kInsideMember &&
         member.outcome != Outcome::kUnreadable && member.outcome != Outcome::kFolder &&
         member.outcome != Outcome::kLeftOut && member.outcome != Outcome::kOverlapping;
}

const char* FoundBy(MemberRecord::FoundBy found_by) {
  switch (found_by) {
    case MemberRecord::FoundBy::kLocalHeader:
      return "local header";
    case MemberRecord::FoundBy::kIndex:
      return "index";
    case MemberRecord::FoundBy::kHeaderShape:
      return "header shape";
  }
  return "";
}

void WriteCrc(JsonWriter& json, const MemberRecord& member) {
  // Without a known expected CRC-32 both expected and match are null; the computed value is always
  // written.
  json.BeginObject("crc32");
  if (member.crc_known) {
    json.String("expected", Hex(member.expected_crc));
  } else {
    json.Null("expected");
  }
  json.String("actual", Hex(member.actual_crc));
  if (member.crc_known) {
    json.Bool("match", member.expected_crc == member.actual_crc);
  } else {
    json.Null("match");
  }
  json.EndObject();
}

void WriteCompletion(JsonWriter& json, const CompletedPart& part) {
  json.Number("bytes_kept", static_cast<int64_t>(part.bytes_kept));
  json.Number("bytes_dropped", static_cast<int64_t>(part.bytes_dropped));
  // A negative rows_kept is left out; after_damage appears only when the part has resume figures.
  if (part.rows_kept >= 0) json.Number("rows_kept", part.rows_kept);
  if (part.resume) {
    json.BeginObject("after_damage");
    json.Number("resume_points", part.resume->resume_points);
    json.Number("bytes_skipped", static_cast<int64_t>(part.resume->bytes_skipped));
    json.Number("rows_whole", static_cast<int64_t>(part.resume->rows_whole));
    json.Number("rows_with_lost_cells", static_cast<int64_t>(part.resume->rows_with_lost_cells));
    json.Number("cells_lost", static_cast<int64_t>(part.resume->cells_lost));
    json.EndObject();
  }
}

const char* CompletionStatus(CompletedPart::Action action) {
  switch (action) {
    case CompletedPart::Action::kCompleted:
      return "completed";
    case CompletedPart::Action::kRebuilt:
      return "rebuilt";
    case CompletedPart::Action::kRemoved:
      return "removed";
    case CompletedPart::Action::kKeptEncrypted:
      return "encrypted";
    case CompletedPart::Action::kLeftDamaged:
      // Left damaged has no status of its own: WriteMember keeps the member's status and WritePart
      // falls back to "damaged".
      return nullptr;
  }
  return nullptr;
}

// What became of the document's encryption; null for a document without encrypted parts.
const char* EncryptionStatus(EncryptionOutcome outcome) {
  switch (outcome) {
    case EncryptionOutcome::kNone:
      // Null makes WriteDocument omit the encryption key.
      return nullptr;
    case EncryptionOutcome::kIntact:
      return "intact";
    case EncryptionOutcome::kCompleted:
      return "completed with the password";
    case EncryptionOutcome::kPasswordNeeded:
      return "password needed";
    case EncryptionOutcome::kWrongPassword:
      return "wrong password";
    case EncryptionOutcome::kNotSupported:
      return "not supported";
    case EncryptionOutcome::kKeyParametersLost:
      return "key parameters lost";
  }
  return nullptr;
}

// A part the completion step changed that no member of the source wrote, or one inside an
// encrypted package.
void WritePart(JsonWriter& json, const CompletedPart& part) {
  json.BeginObject();
  json.String("name", part.name);
  json.String("status",
              CompletionStatus(part.action) != nullptr ? CompletionStatus(part.action) : "damaged");
  WriteCompletion(json, part);
  json.EndObject();
}

void WriteMember(JsonWriter& json, const MemberRecord& member, const CompletedPart* part,
                 const std::vector<CompletedPart>& package_parts) {
  json.BeginObject();
  json.String("name", member.name);
  if (!member.header_name.empty()) json.String("header_name", member.header_name);
  json.Number("offset", member.header_offset);
  json.String("found_by", FoundBy(member.found_by));
  auto [status, reason] = StatusOf(member);
  // A completion status replaces the member's own one, but a reason from StatusOf is still
  // written.
  if (part != nullptr && CompletionStatus(part->action) != nullptr) {
    status = CompletionStatus(part->action);
  }
  json.String("status", status);
  if (reason != nullptr) json.String("reason", reason);
  if (WasRead(member)) {
    // Methods 0 and 8 are named; any other is written as its number.
    if (member.header.method == 0 || member.header.method == 8) {
      json.String("method", member.header.method == 0 ? "stored" : "deflated");
    } else {
      json.Number("method", member.header.method);
    }
    json.String("end", EndEvidence(member.end));
    json.Number("compressed_size", static_cast<int64_t>(member.compressed_size));
    json.Number("size", static_cast<int64_t>(member.written_size));
    WriteCrc(json, member);
    if (member.flipped_bits > 0) {
      json.Number("flipped_bits", static_cast<int64_t>(member.flipped_bits));
    }
  }
  if (part != nullptr) {
    // A part left damaged gets a note in place of the completion figures.
    if (part->action == CompletedPart::Action::kLeftDamaged) {
      json.String("note", "not well-formed, and left as it was");
    } else {
      WriteCompletion(json, *part);
    }
    if (part->encrypted) json.Bool("encrypted", true);
    // The package's inner parts are the document's single list, written under every member whose
    // completed part is encrypted.
    if (part->encrypted && !package_parts.empty()) {
      json.BeginArray("parts");
      for (const CompletedPart& inner : package_parts) WritePart(json, inner);
      json.EndArray();
    }
  }
  json.EndObject();
}

void WriteDocument(JsonWriter& json, const ReportedDocument& document) {
  const FileOutcome& outcome = document.outcome;
  json.BeginObject();
  json.String("source", document.source);
  json.String("status", DocumentStatus(outcome.status));
  // result is null for any status HasResult rejects.
  if (HasResult(outcome.status)) {
    json.String("result", outcome.result_path);
  } else {
    json.Null("result");
  }
  json.Bool("odf_package", outcome.completion.odf_package);
  if (const char* encryption = EncryptionStatus(outcome.completion.encryption)) {
    json.String("encryption", encryption);
  }
  if (!outcome.missing_part.empty()) json.String("missing_part", outcome.missing_part);
  if (outcome.packing_ended_early) json.Bool("packing_ended_early", true);
  if (outcome.recovered) {
    json.BeginObject("recovered");
    json.Number("counted", outcome.recovered->counted);
    json.Number("expected", outcome.recovered->expected);
    json.String("what", outcome.recovered->unit == RecoveredContent::Unit::kCells
                            ? "non-empty cells"
                            : "non-empty paragraphs");
    json.EndObject();
  }
  if (outcome.salvage.unrecorded > 0) {
    // Past the first few thousand, headers that gave nothing are only counted.
    json.Number("headers_not_listed", static_cast<int64_t>(outcome.salvage.unrecorded));
  }

  // A completed part belongs to the member that wrote its file: the last one of its name.
  std::map<std::u16string, const CompletedPart*> parts;
  // Two parts of one name leave only the later one in the map.
  for (const CompletedPart& part : outcome.completion.parts) parts[part.name] = &part;
  // Only whole, partial and CRC-mismatch members count as writers, and a later index overwrites an
  // earlier one: with content.xml whole at index 3 and again at 7, only member 7 gets the part.
  std::map<std::u16string, size_t> last_writer;
  for (size_t i = 0; i < outcome.members.size(); ++i) {
    const MemberRecord& member = outcome.members[i];
    if (member.outcome == MemberRecord::Outcome::kWhole ||
        member.outcome == MemberRecord::Outcome::kPartial ||
        member.outcome == MemberRecord::Outcome::kCrcMismatch) {
      last_writer[WithSlashes(member.workspace_name)] = i;
    }
  }
  json.BeginArray("members");
  for (size_t i = 0; i < outcome.members.size(); ++i) {
    const MemberRecord& member = outcome.members[i];
    const std::u16string name = WithSlashes(member.workspace_name);
    const auto writer = last_writer.find(name);
    const CompletedPart* part = nullptr;
    if (writer != last_writer.end() && writer->second == i) {
      const auto it = parts.find(name);
      if (it != parts.end()) {
        part = it->second;
        // Erasing the claimed part leaves in the map only parts no member took, which the loop
        // after the members writes.
        parts.erase(it);
      }
    }
    WriteMember(json, member, part, outcome.completion.package_parts);
  }
  // Parts that no member wrote: a manifest or mimetype that was lost and rebuilt.
  for (const auto& [name, part] : parts) WritePart(json, *part);
  json.EndArray();
  json.EndObject();
}

}  // namespace

// Each document is written in the given order inside the documents array, after the tool name and
// version.
std::string RepairReportJson(const std::vector<ReportedDocument>& documents) {
  JsonWriter json;
  json.BeginObject();
  json.String("tool", std::string("vellomir-repair ") + VELLOMIR_DISPLAY_VERSION);
  json.BeginArray("documents");
  for (const ReportedDocument& document : documents) WriteDocument(json, document);
  json.EndArray();
  json.EndObject();
  return json.Finish();
}

}  // namespace vellomir::cli
