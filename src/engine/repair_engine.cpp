// The per-document pipeline: open, extract, review the parts, pack, save, each step announced in
// the log, and the document's status decided from what came back.
#include "engine/repair_engine.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "archive/archive.h"
#include "engine/decimal_text.h"
#include "salvage/salvage.h"
#include "salvage/workspace.h"

namespace vellomir {
namespace {

using platform::Fs;
using platform::Path;

// How often a result name is formed again when another program takes it between the test and
// the copy.
constexpr int kNameRaceAttempts = 16;

const Path kFolderName(RepairWorkspace::kFolderName);
const Path kScratchArchiveName(RepairWorkspace::kScratchArchiveName);
const Path kPackedResultName(RepairWorkspace::kPackedResultName);

// The line that says why encrypted parts were kept as they were, if one must be said.
std::optional<std::u16string_view> EncryptionLine(EncryptionOutcome outcome) {
  switch (outcome) {
    case EncryptionOutcome::kPasswordNeeded:
      return kLogPasswordNeeded;
    case EncryptionOutcome::kWrongPassword:
      return kLogWrongPassword;
    case EncryptionOutcome::kNotSupported:
      return kLogEncryptionNotSupported;
    case EncryptionOutcome::kKeyParametersLost:
      return kLogKeyParametersLost;
    case EncryptionOutcome::kNone:
    case EncryptionOutcome::kIntact:
    case EncryptionOutcome::kCompleted:
      break;
  }
  return std::nullopt;
}

// The log line for what the completion did to one part; nothing when it changed nothing.
std::optional<std::u16string> PartLine(const CompletedPart& part) {
  switch (part.action) {
    case CompletedPart::Action::kCompleted:
      return std::u16string(kLogPartCompleted) + LogShown(part.name);
    case CompletedPart::Action::kRebuilt:
      return std::u16string(kLogPartRebuilt) + LogShown(part.name);
    case CompletedPart::Action::kRemoved:
      return std::u16string(kLogPartRemoved) + LogShown(part.name);
    case CompletedPart::Action::kKeptEncrypted:
      return std::u16string(kLogPartKeptEncrypted) + LogShown(part.name);
    case CompletedPart::Action::kLeftDamaged:
      break;  // nothing was changed; the report tells
  }
  return std::nullopt;
}

// Whether a change of the completion step means that something of the document was lost: a
// manifest that only lacked entries, or a mimetype written because the package had none, lost
// nothing.
bool IsLoss(const CompletedPart& part) {
  switch (part.action) {
    case CompletedPart::Action::kCompleted:
    case CompletedPart::Action::kRemoved:
    case CompletedPart::Action::kLeftDamaged:
    case CompletedPart::Action::kKeptEncrypted:
      return true;
    case CompletedPart::Action::kRebuilt:
      return part.bytes_dropped > 0;
  }
  return true;
}

}  // namespace

bool IsRepaired(FileStatus status) {
  return status == FileStatus::kRepaired || status == FileStatus::kRepairedWithLosses;
}

bool HasResult(FileStatus status) {
  return IsRepaired(status) || status == FileStatus::kPartsNotWritten ||
         status == FileStatus::kContentMissing;
}

CFile64::~CFile64() {
  Reset();
}

CRepairEngine::CRepairEngine(const RepairOptions& options)
    : m_workspace(RepairWorkspace::Current()), m_workspaceLock(m_workspace), m_options(options) {
  ResetWorkspace(m_workspace);
}

CRepairEngine::~CRepairEngine() {
  ResetWorkspace(m_workspace);
  m_localHeaderOffsets.clear();
  m_descriptorOffsets.clear();
  m_source.Reset();
}

void CRepairEngine::AppendLog(std::u16string line) {
  if (m_log == nullptr) return;
  line.append(kLineEnd);
  m_log->Append(line);
  m_log->RequestScrollToBottom();
}

bool CRepairEngine::OpenSource(const Path& path) {
  m_source.Reset();
  m_source.Reset(Fs().OpenExclusiveRead(path));
  return m_source.IsOpen();
}

ProgressMeter& CRepairEngine::MeterFor(RepairStep step) {
  m_step = step;
  if (!m_meter) {
    m_meter = std::make_unique<ProgressMeter>(
        [this](uint64_t done, uint64_t total) {
          if (!m_progressObserver) return;
          RepairProgress progress;
          progress.step = m_step;
          progress.bytes_done = done;
          progress.bytes_total = total;
          m_progressObserver(progress);
        },
        kProgressInterval);
  }
  return *m_meter;
}

bool CRepairEngine::ExtractContent() {
  if (!m_source.IsOpen() || !m_workspace.valid()) return true;
  m_findings.check_xml_parts = m_options.complete_damaged_parts;
  ProgressMeter& meter = MeterFor(RepairStep::kExtracting);
  ExtractMembers(*m_source.get(), m_workspace, &m_localHeaderOffsets, &m_descriptorOffsets,
                 m_options.keep_member_records ? &m_outcome.members : nullptr, &m_outcome.salvage,
                 &meter, &m_findings);
  meter.End();
  return true;
}

namespace {

// The damaged deflated content.xml that the salvage found, in the source still held open.
std::optional<DeflatedLocation> DamagedContentIn(platform::File* source,
                                                 const SalvageSummary& salvage) {
  if (source == nullptr || !salvage.damaged_content) return std::nullopt;
  return DeflatedLocation{source, salvage.damaged_content->data_offset,
                          salvage.damaged_content->compressed_size};
}

}  // namespace

// Says how many members the salvage's bounds left out, and how many the new container could not
// have held; nothing when none was.
void CRepairEngine::LogMembersLeftOut(const std::vector<std::u16string>& beyond_format) {
  const auto log = [this](uint64_t count, std::u16string_view reason) {
    if (count == 0) return;
    AppendLog(std::u16string(kLogMembersLeftOut) + DecimalText(static_cast<int64_t>(count)) +
              std::u16string(reason));
  };
  log(m_outcome.salvage.overlapping, kLeftOutOverlapping);
  log(m_outcome.salvage.over_budget, kLeftOutOverBudget);
  log(beyond_format.size(), kLeftOutBeyondFormat);
}

// Between the extraction and the packing: says which members could not be written into the
// workspace, completes the XML parts that were cut or damaged and rebuilds a lost manifest (so
// that an office program opens the result), says when the part that holds the content did not
// come back, and counts how much of the content came back when it was completed or lost. The
// part lines stand in the completion's block when the completion ran, else on their own; nothing
// is logged for a document with nothing to say. The parts completed inside an encrypted package
// come before the package's own line.
void CRepairEngine::ReviewParts(const Path& source) {
  const std::unique_ptr<platform::Folder> members = m_workspace.OpenMembersFolder();
  std::vector<std::u16string> lines;
  for (const std::u16string& name : m_outcome.salvage.not_written) {
    lines.push_back(std::u16string(kLogPartNotWritten) + LogShown(name));
  }
  const bool completing = m_options.complete_damaged_parts;
  if (completing && members) CompleteDamagedParts(source, *members);
  bool content_completed = false;
  for (const std::vector<CompletedPart>* parts :
       {&m_outcome.completion.package_parts, &m_outcome.completion.parts}) {
    for (const CompletedPart& part : *parts) {
      std::optional<std::u16string> line = PartLine(part);
      if (!line) continue;
      lines.push_back(std::move(*line));
      if (part.resume) {
        const uint64_t rows = part.resume->rows_whole + part.resume->rows_with_lost_cells;
        lines.push_back(std::u16string(kLogRowsAfterDamage) +
                        DecimalText(static_cast<int64_t>(rows)));
      }
      // Parts of an encrypted document are counted by nobody: their meta.xml is encrypted too.
      const bool plain = !part.encrypted && part.action != CompletedPart::Action::kKeptEncrypted;
      if (plain && parts == &m_outcome.completion.parts && part.name == u"content.xml") {
        content_completed = true;
      }
    }
  }
  if (const auto line = EncryptionLine(m_outcome.completion.encryption)) lines.emplace_back(*line);
  m_outcome.missing_part = MissingMainPart(members.get(), source, m_outcome.completion.odf_package);
  if (!m_outcome.missing_part.empty()) {
    // Said once: a part that could not be written or was removed is named already.
    const std::vector<std::u16string>& not_written = m_outcome.salvage.not_written;
    const std::vector<CompletedPart>& changed = m_outcome.completion.parts;
    const bool named = std::find(not_written.begin(), not_written.end(), m_outcome.missing_part) !=
                           not_written.end() ||
                       std::any_of(changed.begin(), changed.end(), [&](const CompletedPart& part) {
                         return part.name == m_outcome.missing_part;
                       });
    if (!named) lines.push_back(std::u16string(kLogPartMissing) + m_outcome.missing_part);
  }
  if (content_completed || !m_outcome.missing_part.empty()) {
    if (members) m_outcome.recovered = CountRecoveredContent(*members);
  }
  if (!lines.empty()) {
    if (completing) AppendLog(std::u16string(kLogCompleting));
    for (std::u16string& line : lines) AppendLog(std::move(line));
    if (completing) AppendLog(std::u16string(kLogCompletingDone));
  }
  if (m_outcome.recovered) AppendLog(RecoveredLine(*m_outcome.recovered));
}

// Completes the damaged parts of the workspace, decrypting those of a document saved with a
// password when the view gives the password.
void CRepairEngine::CompleteDamagedParts(const Path& source, platform::Folder& members) {
  CompletionOptions options;
  options.unconfirmed_files = m_outcome.salvage.unconfirmed;
  options.scratch_folder = m_workspace.temp_folder.get();
  const DamagedContent damaged(DamagedContentIn(m_source.get(), m_outcome.salvage));
  options.damaged = &damaged;
  options.ask_password = [this, &source]() -> std::optional<std::u16string> {
    if (!m_options.ask_password) return std::nullopt;
    return m_options.ask_password(source);
  };
  // The check of the parts is not counted in bytes; the display shows the step as under way.
  ProgressMeter& meter = MeterFor(RepairStep::kCompleting);
  meter.Begin(0);
  options.early_checks = &m_findings.part_checks;
  m_outcome.completion = vellomir::CompleteDamagedParts(members, source, options);
  ForgetCompletedParts(m_outcome.completion, m_findings);
  meter.End();
}

// Whether anything of the document was cut short, damaged or lost on its way into the result.
bool CRepairEngine::HasLosses() const {
  const SalvageSummary& salvage = m_outcome.salvage;
  if (salvage.damaged > 0 || salvage.gave_nothing > 0 || m_outcome.beyond_format > 0) return true;
  const CompletionResult& completion = m_outcome.completion;
  if (completion.listed_but_absent > 0 || m_outcome.packing_ended_early) return true;
  for (const std::vector<CompletedPart>* parts : {&completion.package_parts, &completion.parts}) {
    if (std::any_of(parts->begin(), parts->end(), IsLoss)) return true;
  }
  return m_outcome.recovered && m_outcome.recovered->counted < m_outcome.recovered->expected;
}

// What a saved result is worth: a member the source still holds but the workspace could not take,
// or a missing content, makes it no repair; else it is whole or came with losses.
FileStatus CRepairEngine::SavedStatus() const {
  if (!m_outcome.salvage.not_written.empty()) return FileStatus::kPartsNotWritten;
  if (!m_outcome.missing_part.empty()) return FileStatus::kContentMissing;
  return HasLosses() ? FileStatus::kRepairedWithLosses : FileStatus::kRepaired;
}

bool CRepairEngine::PackWorkspace() {
  if (!m_workspace.valid()) return false;
  platform::Folder& temp = *m_workspace.temp_folder;
  ProgressMeter& meter = MeterFor(RepairStep::kPacking);
  // No folder (nothing was salvaged) gives an archive without entries. Encrypted members go in as
  // they are: office programs refuse them compressed once more. Members that came out whole with
  // their CRC-32 confirmed go in as the source has them.
  const std::unique_ptr<platform::Folder> folder = temp.OpenFolder(kFolderName);
  m_outcome.packing_ended_early = !PackFolder(
      folder.get(), temp, kPackedResultName, &meter,
      folder ? EncryptedMembers(*folder) : std::set<std::u16string>{}, &m_findings.verified_forms);
  meter.End();
  return temp.Exists(kPackedResultName);
}

// The copy into the output folder is written under no name, flushed, and only then given its
// result name, which never replaces anything: a crash or a full disk leaves no partial file under a
// REC_ name, and a name taken by another program in the meantime is left alone.
bool CRepairEngine::SaveResult(const Path& source, const Path& output_folder) {
  std::unique_ptr<platform::File> packed =
      m_workspace.temp_folder->OpenSharedRead(kPackedResultName);
  if (!packed) return false;
  std::unique_ptr<platform::PendingFile> copy = Fs().CreatePendingFile(output_folder);
  if (!copy) return false;
  ProgressMeter& meter = MeterFor(RepairStep::kSaving);
  meter.Begin(static_cast<uint64_t>(std::max<int64_t>(0, packed->Size())));
  const platform::CopyResult copied = platform::CopyRange(
      *packed, 0, platform::kToTheEnd, *copy, platform::ReadFailure::kFailsTheCopy,
      [&meter](std::span<const uint8_t> block) { meter.Add(block.size()); });
  meter.End();
  if (copied.read_failed || copied.write_failed) return false;
  const Path candidate = ResultCandidate(source, output_folder);
  for (int attempt = 0; attempt < kNameRaceAttempts; ++attempt) {
    const Path result = MakeResultName(candidate);
    if (copy->Publish(result)) {
      m_outcome.result_path = result;
      return true;
    }
    if (!Fs().Exists(result)) return false;  // not a name race: the copy itself failed
  }
  return false;
}

bool CRepairEngine::RepairFile(Path source, Path output_folder, RepairLog* log) {
  m_log = log;
  m_outcome = FileOutcome{};
  m_outcome.status = FileStatus::kNotOpened;
  const RepairWorkspace& workspace = m_workspace;
  ResetWorkspace(workspace);

  AppendLog(std::u16string(kLogOpening));
  // Without a private temporary folder nothing can be salvaged safely.
  if (!workspace.valid() || !OpenSource(source)) {
    AppendLog(std::u16string(kLogOpeningFail));
    ResetWorkspace(workspace);
    return false;
  }
  AppendLog(std::u16string(kLogOpeningDone));

  AppendLog(std::u16string(kLogExtracting));
  ExtractContent();
  // Nothing after the extraction reads the offset lists, and a source dense with signatures gives
  // lists of hundreds of megabytes: they are not held through packing and saving.
  std::vector<int64_t>().swap(m_localHeaderOffsets);
  std::vector<int64_t>().swap(m_descriptorOffsets);
  if (m_outcome.salvage.written == 0) {
    // Not a single member: an empty container is no repaired document.
    for (const std::u16string& name : m_outcome.salvage.not_written) {
      AppendLog(std::u16string(kLogPartNotWritten) + LogShown(name));
    }
    AppendLog(std::u16string(kLogExtractingFail));
    m_outcome.status = FileStatus::kNothingRecovered;
    ResetWorkspace(workspace);
    return false;
  }
  // What the new container could not hold leaves the workspace now, so that the completion and
  // the report see what the result will hold.
  const std::vector<std::u16string> beyond_format = LeaveOutWhatTheFormatCannotHold(
      workspace, m_options.keep_member_records ? &m_outcome.members : nullptr);
  m_outcome.beyond_format = beyond_format.size();
  LogMembersLeftOut(beyond_format);
  AppendLog(std::u16string(kLogExtractingDone));

  ReviewParts(source);

  AppendLog(std::u16string(kLogMaking));
  const bool packed = PackWorkspace();
  m_findings = SalvageFindings{};
  CDirectoryManager::DeleteFolderTree(*workspace.temp_folder, kFolderName);
  workspace.temp_folder->DeleteFile(kScratchArchiveName);
  if (!packed) {
    AppendLog(std::u16string(kLogMakingFail));
    m_outcome.status = FileStatus::kNotPacked;
    ResetWorkspace(workspace);
    return false;
  }
  AppendLog(std::u16string(kLogMakingDone));

  const bool saved = SaveResult(source, output_folder);
  workspace.temp_folder->DeleteFile(kPackedResultName);
  if (saved) {
    AppendLog(std::u16string(kLogResultName) + LogShown(m_outcome.result_path));
    m_outcome.status = SavedStatus();
  } else {
    AppendLog(std::u16string(kLogSavingFail));
    m_outcome.status = FileStatus::kNotSaved;
  }
  ResetWorkspace(workspace);
  return saved;
}

}  // namespace vellomir
