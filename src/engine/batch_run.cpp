// The batch run: walks the view's file list, one engine per document, and ends the run with the
// status text, the completion dialog or the stop message, and the final buttons.
#include "engine/repair_engine.h"

namespace vellomir {
namespace {

void WriteFileHeader(RepairRunView& view, int index, int count, const platform::Path& source) {
  // The header replaces the whole text, as the window's log control is written, and asks for no
  // scroll: the step line that follows brings the end into view.
  RepairLog& log = view.Log();
  std::u16string text = log.Text();
  text += kSeparatorLine;
  text += ProgressLine(index + 1, count);
  text += kFileNamePrefix;
  text += LogShown(source);
  text += kLineEnd;
  log.SetText(text);
}

// Repairs one listed document and tells what became of it.
FileStatus RepairListedFile(RepairRunView& view, int index, int count,
                            const platform::Path& source) {
  RepairProgress start;
  start.file_number = index + 1;
  start.file_count = count;
  view.ShowProgress(start);
  FileOutcome outcome;
  if (!platform::Fs().Exists(source)) {
    outcome.status = FileStatus::kGone;
    view.FileDone(index, source, outcome);
    return outcome.status;
  }
  {
    RepairOptions options = view.EngineOptions();
    options.ask_password = [&view](const platform::Path& document) {
      return view.AskPassword(document);
    };
    CRepairEngine engine(options);
    engine.SetProgressObserver([&view, start](const RepairProgress& step) {
      RepairProgress progress = step;
      progress.file_number = start.file_number;
      progress.file_count = start.file_count;
      view.ShowProgress(progress);
    });
    engine.RepairFile(source, view.OutputFolder(), &view.Log());
    outcome = engine.Outcome();
  }  // the engine clears the workspace and closes the source here
  view.FileDone(index, source, outcome);
  return outcome.status;
}

void ShowEndOfRun(RepairRunView& view, RunTally tally) {
  tally.stopped = view.StopRequested().load();
  const std::u16string text = EndOfRunStatusText(tally);
  view.SetStatusText(text);
  for (const BoldRange& range : EndOfRunBoldRanges(text)) view.ToggleStatusBold(range);
  if (tally.stopped) {
    view.ShowMessage(std::u16string(kStopMessage));
  } else {
    view.ShowCompletionDialog(view.OutputFolder(), tally.not_repaired, tally.count);
  }
  view.ShowButton(ViewButton::kStop, false);
  view.ShowButton(ViewButton::kNext, false);
  view.ShowButton(ViewButton::kBack, true);
  view.ShowButton(ViewButton::kExit, true);
}

}  // namespace

void RunRepairBatch(RepairRunView& view) {
  view.SetStatusText(std::u16string(kRunningText));
  view.Log().SetText(std::u16string(kRunStartedLine));
  view.StopRequested().store(false);

  RunTally tally;
  for (int i = 0; i < view.ItemCount(); ++i) {
    // A stop takes effect only here, between two documents.
    if (view.StopRequested().load()) break;
    const int count = view.ItemCount();
    const platform::Path source = view.ItemText(i);
    WriteFileHeader(view, i, count, source);
    if (IsRepaired(RepairListedFile(view, i, count, source))) {
      ++tally.repaired;
    } else {
      ++tally.not_repaired;
    }
  }
  tally.count = view.ItemCount();
  ShowEndOfRun(view, tally);
}

int RepairThreadProc(RepairRunView& view) {
  RunRepairBatch(view);
  view.ClearRunThread();
  return 1;
}

}  // namespace vellomir
