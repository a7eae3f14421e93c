// The repair engine: the batch run over a list of documents, the per-document pipeline, result
// names and the log.
//
// Usage, without a window (the command line and the tests do this):
//   class MyView : public RepairRunView { ... };   // the list, the output folder, the log ...
//   MyView view;
//   RunRepairBatch(view);
//
// Usage, one document:
//   TextRepairLog log;
//   CRepairEngine engine;                        // clears the workspace
//   engine.RepairFile(u"/data/Book.ods", u"/out/", &log);
//   // log.Text() holds "Opening file..\r\n" ... "Repaired file name : /out/REC_Book.ods\r\n"
//
// Failures of a document never escape as exceptions or errors: they show as log lines, and the
// run goes on with the next document.
#ifndef VELLOMIR_ENGINE_REPAIR_ENGINE_H_
#define VELLOMIR_ENGINE_REPAIR_ENGINE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "salvage/salvage.h"
#include "salvage/workspace.h"

namespace vellomir {

// ---------------------------------------------------------------------------------------------
// Texts of the run and of the pipeline, exactly as the log and the view show them.

inline constexpr std::u16string_view kLineEnd = u"\r\n";
inline constexpr std::u16string_view kRunningText =
    u"Please wait\u2026 repairing of file(s) is in progress";
inline constexpr std::u16string_view kRunStartedLine = u"Repairing process started\r\n";
inline constexpr std::u16string_view kSeparatorLine =
    u"==================================================================\r\n";
inline constexpr std::u16string_view kFileNamePrefix = u"File Name : ";
inline constexpr std::u16string_view kStopMessage = u"Saving abort by user";
inline constexpr std::u16string_view kCompletionText =
    u"File repair and saving process completed successfully. Click Back to go back to main "
    u"window for repairing more file(s) or click Exit to quit the application.";

// The completion dialog's message after a run without failures.
inline constexpr std::u16string_view kCompletionMessage =
    u"The repairing process was completed successfully ";

inline constexpr std::u16string_view kLogOpening = u"Opening file..";
inline constexpr std::u16string_view kLogOpeningDone = u"Opening file Done..";
inline constexpr std::u16string_view kLogOpeningFail = u"Opening file Fail..";
inline constexpr std::u16string_view kLogExtracting = u"Extracting file content..";
inline constexpr std::u16string_view kLogExtractingDone = u"Extracting file content Done..";
// Not a single member came out of the file: it gets no result.
inline constexpr std::u16string_view kLogExtractingFail = u"Extracting file content Fail..";
inline constexpr std::u16string_view kLogMaking = u"Making new file..";
inline constexpr std::u16string_view kLogMakingDone = u"Making new file Done..";
inline constexpr std::u16string_view kLogMakingFail = u"Making new file Fail..";
inline constexpr std::u16string_view kLogResultName = u"Repaired file name : ";
inline constexpr std::u16string_view kLogSavingFail = u"Saving repaired file Fail..";
// Lines of the completion step, written only when there is something to say about a part. In
// this order: members that could not be written into the workspace, what the completion changed,
// and the part that holds the document's content when it did not come back.
inline constexpr std::u16string_view kLogCompleting = u"Completing damaged parts..";
inline constexpr std::u16string_view kLogCompletingDone = u"Completing damaged parts Done..";
inline constexpr std::u16string_view kLogPartNotWritten = u"Part not written : ";
inline constexpr std::u16string_view kLogPartCompleted = u"Part completed : ";
inline constexpr std::u16string_view kLogPartRebuilt = u"Part rebuilt : ";
inline constexpr std::u16string_view kLogPartRemoved = u"Part removed : ";
// Lines for the encrypted parts of a document saved with a password.
inline constexpr std::u16string_view kLogPartKeptEncrypted = u"Part kept encrypted : ";
inline constexpr std::u16string_view kLogPasswordNeeded =
    u"Password needed : the encrypted parts are kept as they were";
inline constexpr std::u16string_view kLogWrongPassword =
    u"Wrong password : the encrypted parts are kept as they were";
inline constexpr std::u16string_view kLogEncryptionNotSupported =
    u"Encryption not supported : the encrypted parts are kept as they were";
inline constexpr std::u16string_view kLogKeyParametersLost =
    u"Key parameters lost with the manifest : no password can decrypt the encrypted parts";
inline constexpr std::u16string_view kLogPartMissing = u"Part missing : ";
// After "Part completed : content.xml", when rows behind the damage inside it were given back.
inline constexpr std::u16string_view kLogRowsAfterDamage = u"Rows recovered after damage : ";
// After them, when the content was completed or lost and meta.xml tells how much it had:
// "Cells recovered : 49888 of 200002" (text documents: paragraphs).
inline constexpr std::u16string_view kLogCellsRecovered = u"Cells recovered : ";
inline constexpr std::u16string_view kLogParagraphsRecovered = u"Paragraphs recovered : ";
// Lines of the extraction step, written only when a bound left members out: "Members left out : "
// with their count and one of the reasons.
inline constexpr std::u16string_view kLogMembersLeftOut = u"Members left out : ";
inline constexpr std::u16string_view kLeftOutOverlapping =
    u" (their data overlap other members' data)";
inline constexpr std::u16string_view kLeftOutOverBudget = u" (the workspace's limit was reached)";
inline constexpr std::u16string_view kLeftOutBeyondFormat = u" (more than a zip file can hold)";

// A name or path as the log shows it: every control character (C0, DEL, C1, and the line and
// paragraph separators U+2028 and U+2029) becomes a backslash followed by "x" and two hex digits,
// or by "u" and four (a line feed shows as the four characters "\x0a"), so that no name can break
// a line, forge one or send a terminal its escape sequences. Everything else is kept as it is.
std::u16string LogShown(std::u16string_view name);

// The progress line "Processing File %d of %d \r\n" (a blank before the line end).
std::u16string ProgressLine(int number, int count);
// "Cells recovered : 49888 of 200002" and the like: how much of the content came back.
std::u16string RecoveredLine(const RecoveredContent& recovered);

// How a run ended, file by file.
struct RunTally {
  int count = 0;         // files listed
  int repaired = 0;      // were repaired, whole or with losses (IsRepaired)
  int not_repaired = 0;  // had their turn and were not
  bool stopped = false;  // the person stopped the run
  int not_started() const { return count - repaired - not_repaired; }
};
struct BoldRange {
  int first;  // first character, counted from 0
  int last;   // last character, included
};
// The status pane's text after a run: kCompletionText when every file was repaired; the
// completed-with-errors text with the count of files not repaired; after a stop, "File repair and
// saving process stopped: %d of %d file(s) were repaired, %d were not started. ...".
std::u16string EndOfRunStatusText(const RunTally& tally);
// The ranges of the words "Back" and "Exit" of an end-of-run text, shown in bold.
std::vector<BoldRange> EndOfRunBoldRanges(std::u16string_view text);
// The completion dialog's message for a run with failures: "The repairing process completed with
// errors: %d of %d file(s) could not be repaired ".
std::u16string CompletionErrorMessage(int failed, int count);

// ---------------------------------------------------------------------------------------------
// Progress of a run, for a progress bar or a terminal line.

// The long steps of a document's repair.
enum class RepairStep {
  kOpening,     // the document's turn has come
  kExtracting,  // the scan and the salvage of the members: twice the source's bytes
  kCompleting,  // the completion of damaged parts: its bytes are not counted (total 0)
  kPacking,     // the new container: the bytes of the salvaged files
  kSaving,      // the copy into the output folder: the bytes of the new container
};

struct RepairProgress {
  int file_number = 0;  // 1 for the first listed file
  int file_count = 0;
  RepairStep step = RepairStep::kOpening;
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;  // 0 when the step's amount is not known
};

// How often at most a run reports its progress while a step goes on (each step's start and end
// are reported too).
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// The step of the copy into the output folder, as a progress display names it (the log has no
// line for it unless it fails).
inline constexpr std::u16string_view kSavingStep = u"Saving repaired file..";
// "Repairing file 2 of 5", for a status bar.
std::u16string RepairingFileText(int number, int count);
// The step as the log names it: "Extracting file content..", "Making new file.." and so on.
std::u16string_view StepText(RepairStep step);
// The share of the step that is done, 0 to 100; -1 when its amount is not known.
int ProgressPercent(const RepairProgress& progress);
// "Repairing file 2 of 5: Making new file.. 37%", one line for a terminal.
std::u16string ProgressStatusLine(const RepairProgress& progress);

// ---------------------------------------------------------------------------------------------
// The log pane. Every line ends in CR LF, the last one too.

class RepairLog {
 public:
  virtual ~RepairLog() = default;
  // The whole text.
  virtual std::u16string Text() = 0;
  // Replaces the whole text.
  virtual void SetText(const std::u16string& text) = 0;
  // Appends `text` at the end. The default reads and rewrites the whole text.
  virtual void Append(std::u16string_view text);
  // Asks for the last line to be brought into view, without waiting for it to happen.
  virtual void RequestScrollToBottom() = 0;
};

// How the text of a TextRepairLog changed.
enum class LogChange {
  kAppended,  // the text given was added at the end
  kReplaced,  // the text given is the whole new text
};

// A log held in memory, for the command line and the tests. `on_change`, when set, sees every
// appended text and every replacement as it happens.
class TextRepairLog : public RepairLog {
 public:
  std::u16string Text() override { return text_; }
  void SetText(const std::u16string& text) override;
  void Append(std::u16string_view text) override;
  void RequestScrollToBottom() override { ++scroll_requests_; }

  int scroll_requests() const { return scroll_requests_; }
  // Called with the text appended, or with the whole text after a replacement.
  std::function<void(std::u16string_view text, LogChange change)> on_change;

 private:
  std::u16string text_;
  int scroll_requests_ = 0;
};

// ---------------------------------------------------------------------------------------------
// One document.

// Owns one open file and closes it when destroyed.
class CFile64 {
 public:
  CFile64() = default;
  virtual ~CFile64();
  CFile64(const CFile64&) = delete;
  CFile64& operator=(const CFile64&) = delete;

  bool IsOpen() const { return m_file != nullptr; }
  platform::File* get() const { return m_file.get(); }
  void Reset(std::unique_ptr<platform::File> file = nullptr) { m_file = std::move(file); }

 private:
  std::unique_ptr<platform::File> m_file;
};

struct RepairOptions {
  // Complete XML parts that were cut or damaged and rebuild a lost manifest before packing.
  bool complete_damaged_parts = true;
  // Keep a record of every local header in FileOutcome::members, for a report. Without it none
  // is kept: a source made of millions of false headers would cost gigabytes of records.
  bool keep_member_records = false;
  // Asked for the password of the document at `source` when a damaged part of it is encrypted
  // and could be completed with the password. Nothing (or no function) means no password.
  std::function<std::optional<std::u16string>(const platform::Path& source)> ask_password = {};
};

// What became of one document, from the first step that failed to a whole repair. The engine
// sets it, the batch run counts by it, and the command line's report and exit status and the
// window's outcome table show it.
enum class FileStatus {
  kNotStarted,        // the run was stopped before its turn
  kGone,              // nothing was at its path when its turn came
  kNotOpened,         // it could not be opened (or there was no private temporary folder)
  kNothingRecovered,  // not a single member came out of it: no result
  kNotPacked,         // no new container could be written
  kNotSaved,          // the result could not be saved in the output folder
  // Saved, but members could not be written into the workspace (a full disk): what the source
  // still holds is missing from the result, and a repair with room to spare gives it back.
  kPartsNotWritten,
  kContentMissing,      // saved, but the part that holds the document's content did not come back
  kRepairedWithLosses,  // saved with its content, but something was cut short, damaged or lost
  kRepaired,            // saved, and every member came out whole
};
// A result holding the document's content was saved, whole or with losses the damage caused.
bool IsRepaired(FileStatus status);
// A result was saved, repaired or not.
bool HasResult(FileStatus status);

struct FileOutcome {
  FileStatus status = FileStatus::kNotStarted;
  platform::Path result_path;         // where the result lies, when HasResult(status)
  std::vector<MemberRecord> members;  // one record per local header found, in file order,
                                      // when RepairOptions::keep_member_records asks for them
  SalvageSummary salvage;             // what the salvage gave, in numbers
  CompletionResult completion;        // what the completion step changed
  std::u16string missing_part;        // the part that holds the content, when it did not come back
  std::optional<RecoveredContent> recovered;  // how much of the content came back, when the
                                              // content was completed or lost and meta.xml told
  // A workspace file could not be packed (a bad sector, a failing device): the result holds only
  // the members before it.
  bool packing_ended_early = false;
  // Members written, then left out because a zip container without Zip64 records cannot hold them.
  uint64_t beyond_format = 0;
};

// Repairs one document: opens it for exclusive reading, salvages every member that can still be
// read into the workspace, packs the workspace into a new container and saves it in the output
// folder under a "REC_" name that replaces nothing. One engine per document; construction and
// destruction clear the workspace.
class CRepairEngine {
 public:
  explicit CRepairEngine(const RepairOptions& options = {});
  virtual ~CRepairEngine();
  CRepairEngine(const CRepairEngine&) = delete;
  CRepairEngine& operator=(const CRepairEngine&) = delete;

  // The whole pipeline, logged line by line into `log` (borrowed). `output_folder` ends in the
  // separator. True when a result was saved; Outcome().status tells whether it holds the
  // document's content and whether anything was lost.
  bool RepairFile(platform::Path source, platform::Path output_folder, RepairLog* log);
  // Opens the document for exclusive reading into m_source. False when it is missing, not a
  // regular file, unreadable or locked by another process.
  bool OpenSource(const platform::Path& path);
  // Appends one line (without its line end) to the log and asks for it to be shown.
  void AppendLog(std::u16string line);
  // Salvages every member of m_source into the workspace folder. Always true; what cannot be read
  // is missing from the workspace.
  bool ExtractContent();

  const FileOutcome& Outcome() const { return m_outcome; }
  // Hears the progress of each long step of RepairFile (file_number and file_count stay 0), at
  // most once per kProgressInterval while a step goes on, on the thread that runs RepairFile.
  void SetProgressObserver(std::function<void(const RepairProgress&)> observer) {
    m_progressObserver = std::move(observer);
  }

 private:
  void LogMembersLeftOut(const std::vector<std::u16string>& beyond_format);
  void ReviewParts(const platform::Path& source);
  void CompleteDamagedParts(const platform::Path& source, platform::Folder& members);
  bool HasLosses() const;
  FileStatus SavedStatus() const;
  // The meter for the next step: it reports that step to the progress observer.
  ProgressMeter& MeterFor(RepairStep step);
  bool PackWorkspace();
  bool SaveResult(const platform::Path& source, const platform::Path& output_folder);

  // The private temporary folder, checked once and held for the engine's life, and the lock on
  // its workspace: taken first, released last.
  RepairWorkspace m_workspace;
  WorkspaceLock m_workspaceLock;
  CFile64 m_source;
  // Named by the design; the offsets of every local header and data descriptor signature, filled
  // by the extraction and released right after it (RepairFile).
  std::vector<int64_t> m_localHeaderOffsets;
  std::vector<int64_t> m_descriptorOffsets;
  RepairLog* m_log = nullptr;
  RepairOptions m_options;
  FileOutcome m_outcome;
  // What the extraction learnt for the steps after it; the compressed forms point into m_source.
  SalvageFindings m_findings;
  std::function<void(const RepairProgress&)> m_progressObserver;
  RepairStep m_step = RepairStep::kOpening;
  std::unique_ptr<ProgressMeter> m_meter;
};

// The result path for the candidate output folder + "REC_" + file name: the candidate itself when
// nothing exists there, else its first free numbered form in capitals, REC_BOOK(1).ODS and so on.
// Only the file-name part is changed; the folder part stays as given. A numbered name too long for
// the file system is shortened as the candidate is.
platform::Path MakeResultName(const platform::Path& candidate);
// The candidate: output folder (ending in the separator) + "REC_" + the source's file name. When
// that name is longer than the output folder's file system takes, the part of the file name before
// its extension is cut short to fit, "REC_" and the extension kept.
platform::Path ResultCandidate(const platform::Path& source, const platform::Path& output_folder);

// ---------------------------------------------------------------------------------------------
// The batch run.

enum class ViewButton { kNext, kBack, kStop, kExit };

// What the batch run needs of the view that shows it. In the window every call is carried out on
// the user-interface thread; the command line and the tests answer them directly.
class RepairRunView {
 public:
  virtual ~RepairRunView() = default;

  // The file list: its row count and the text (a full source path) of row `index`, read afresh
  // at every call.
  virtual int ItemCount() = 0;
  virtual platform::Path ItemText(int index) = 0;
  // The output folder, ending in the separator.
  virtual platform::Path OutputFolder() = 0;
  // The stop request: set by the view (after the user confirmed), cleared by the run at its
  // start, read before every file and at the end.
  virtual std::atomic<bool>& StopRequested() = 0;
  // The status pane: replace its text; select characters first..last and toggle their bold state
  // (a range that is bold throughout becomes plain, any other bold).
  virtual void SetStatusText(const std::u16string& text) = 0;
  virtual void ToggleStatusBold(BoldRange range) = 0;
  // The log pane.
  virtual RepairLog& Log() = 0;
  virtual void ShowButton(ViewButton button, bool visible) = 0;
  // The completion dialog, shown modally; returns when it is closed. `failed` of `count` files
  // were not repaired.
  virtual void ShowCompletionDialog(const platform::Path& output_folder, int failed, int count) = 0;
  // A message box with an OK button, shown modally.
  virtual void ShowMessage(const std::u16string& text) = 0;
  // The run is over: the view's current-run reference is cleared.
  virtual void ClearRunThread() {}

  // How far the current file has come: called at each step's start and end and at most once per
  // kProgressInterval in between, on the run's thread. The view should not hold the run up here.
  virtual void ShowProgress(const RepairProgress& /*progress*/) {}

  // The password of the document at `source`, asked when a damaged part of it is encrypted.
  // Nothing when none is given; a view that cannot ask gives none.
  virtual std::optional<std::u16string> AskPassword(const platform::Path& /*source*/) {
    return std::nullopt;
  }

  // Options for every engine of the run, and what became of each file that had its turn (files
  // left by a stop are not reported). The run has each engine ask AskPassword for a password.
  virtual RepairOptions EngineOptions() { return {}; }
  virtual void FileDone(int /*index*/, const platform::Path& /*source*/,
                        const FileOutcome& /*outcome*/) {}
};

// The whole run over the view's file list.
void RunRepairBatch(RepairRunView& view);
// The worker thread's routine: the run, then the current-run reference is cleared. Returns 1.
int RepairThreadProc(RepairRunView& view);

}  // namespace vellomir

#endif  // VELLOMIR_ENGINE_REPAIR_ENGINE_H_
