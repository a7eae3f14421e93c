// The per-document pipeline: open, extract, pack, save, each step announced in the log.
#include "engine/repair_engine.h"

#include <algorithm>
#include <vector>

#include "archive/archive.h"
#include "salvage/salvage.h"
#include "salvage/workspace.h"

namespace vellomir {
namespace {

using platform::Fs;
using platform::Path;

// How often a result name is formed again when another program takes it between the test and
// the copy.
constexpr int kNameRaceAttempts = 16;

void DeleteScratchFiles(const RepairWorkspace& workspace) {
  Fs().DeleteFile(workspace.scratch_archive);
  Fs().DeleteFile(workspace.packed_result);
}

void ClearWorkspace(const RepairWorkspace& workspace) {
  if (!workspace.valid()) return;
  DeleteScratchFiles(workspace);
  CDirectoryManager::DeleteFolderTree(workspace.folder);
}

}  // namespace

CFile64::~CFile64() {
  Reset();
}

CRepairEngine::CRepairEngine(const RepairOptions& options) : m_options(options) {
  ResetWorkspace();
}

CRepairEngine::~CRepairEngine() {
  ResetWorkspace();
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
  const RepairWorkspace workspace = RepairWorkspace::Current();
  if (!m_source.IsOpen() || !workspace.valid()) return true;
  m_findings.check_xml_parts = m_options.complete_damaged_parts;
  ProgressMeter& meter = MeterFor(RepairStep::kExtracting);
  ExtractMembers(*m_source.get(), workspace, &m_localHeaderOffsets, &m_descriptorOffsets,
                 m_options.keep_member_records ? &m_outcome.members : nullptr, &m_outcome.salvage,
                 &meter, &m_findings);
  meter.End();
  return true;
}

// Completes the XML parts that were cut or damaged and rebuilds a lost manifest, so that an office
// program opens the result; logged only when something was changed.
void CRepairEngine::CompleteDamagedParts(const Path& source) {
  const RepairWorkspace workspace = RepairWorkspace::Current();
  // The check of the parts is not counted in bytes; the display shows the step as under way.
  ProgressMeter& meter = MeterFor(RepairStep::kCompleting);
  meter.Begin(0);
  m_outcome.completion =
      vellomir::CompleteDamagedParts(workspace.folder, source, &m_findings.part_checks);
  ForgetCompletedParts(m_outcome.completion, m_findings);
  meter.End();
  std::vector<std::u16string> lines;
  for (const CompletedPart& part : m_outcome.completion.parts) {
    switch (part.action) {
      case CompletedPart::Action::kCompleted:
        lines.push_back(std::u16string(kLogPartCompleted) + part.name);
        break;
      case CompletedPart::Action::kRebuilt:
        lines.push_back(std::u16string(kLogPartRebuilt) + part.name);
        break;
      case CompletedPart::Action::kRemoved:
        lines.push_back(std::u16string(kLogPartRemoved) + part.name);
        break;
      case CompletedPart::Action::kLeftDamaged:
        break;  // nothing was changed; the report tells
    }
  }
  if (lines.empty()) return;
  AppendLog(std::u16string(kLogCompleting));
  for (std::u16string& line : lines) AppendLog(std::move(line));
  AppendLog(std::u16string(kLogCompletingDone));
}

bool CRepairEngine::PackWorkspace() {
  const RepairWorkspace workspace = RepairWorkspace::Current();
  if (!workspace.valid()) return false;
  ProgressMeter& meter = MeterFor(RepairStep::kPacking);
  // Members that came out whole with their CRC-32 confirmed go in as the source has them.
  PackFolder(workspace.folder, workspace.packed_result, &meter, &m_findings.verified_forms);
  meter.End();
  return Fs().Exists(workspace.packed_result);
}

// The copy into the output folder is written under no name, flushed, and only then given its
// result name, which never replaces anything: a crash or a full disk leaves no partial file under a
// REC_ name, and a name taken by another program in the meantime is left alone.
bool CRepairEngine::SaveResult(const Path& source, const Path& output_folder) {
  const RepairWorkspace workspace = RepairWorkspace::Current();
  std::unique_ptr<platform::File> packed = Fs().OpenSharedRead(workspace.packed_result);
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
  m_outcome.existed = true;
  const RepairWorkspace workspace = RepairWorkspace::Current();
  ClearWorkspace(workspace);

  AppendLog(std::u16string(kLogOpening));
  // Without a private temporary folder nothing can be salvaged safely.
  if (!workspace.valid() || !OpenSource(source)) {
    AppendLog(std::u16string(kLogOpeningFail));
    ClearWorkspace(workspace);
    return false;
  }
  m_outcome.opened = true;
  AppendLog(std::u16string(kLogOpeningDone));

  AppendLog(std::u16string(kLogExtracting));
  ExtractContent();
  // Nothing after the extraction reads the offset lists, and a source dense with signatures gives
  // lists of hundreds of megabytes: they are not held through packing and saving.
  std::vector<int64_t>().swap(m_localHeaderOffsets);
  std::vector<int64_t>().swap(m_descriptorOffsets);
  AppendLog(std::u16string(kLogExtractingDone));

  if (m_options.complete_damaged_parts) CompleteDamagedParts(source);

  AppendLog(std::u16string(kLogMaking));
  m_outcome.packed = PackWorkspace();
  m_findings = SalvageFindings{};
  CDirectoryManager::DeleteFolderTree(workspace.folder);
  Fs().DeleteFile(workspace.scratch_archive);
  if (!m_outcome.packed) {
    AppendLog(std::u16string(kLogMakingFail));
    ClearWorkspace(workspace);
    return false;
  }
  AppendLog(std::u16string(kLogMakingDone));

  m_outcome.saved = SaveResult(source, output_folder);
  Fs().DeleteFile(workspace.packed_result);
  if (m_outcome.saved) {
    AppendLog(std::u16string(kLogResultName) + m_outcome.result_path);
  } else {
    AppendLog(std::u16string(kLogSavingFail));
  }
  ClearWorkspace(workspace);
  return m_outcome.saved;
}

}  // namespace vellomir
