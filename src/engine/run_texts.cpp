// The run's formatted texts: the progress line, the recovered-content line, the end-of-run texts
// with their bold words, and the progress of a file.
#include <algorithm>
#include <string>

#include "engine/decimal_text.h"
#include "engine/repair_engine.h"

namespace vellomir {
namespace {

// The head and tail surround "failed of count"; for 2 failures among 5 files the text reads
// "...completed with errors: 2 of 5 file(s) could not be repaired. Click Back to go back...".
constexpr std::u16string_view kErrorStatusHead =
    u"File repair and saving process completed with errors: ";
constexpr std::u16string_view kErrorStatusTail =
    u" file(s) could not be repaired. Click Back to go back to main window for repairing more "
    u"file(s) or click Exit to quit the application.";
// A stopped run's text is built from head, "repaired of count", middle, the number of files not
// started, and tail, in that order.
constexpr std::u16string_view kStoppedStatusHead = u"File repair and saving process stopped: ";
constexpr std::u16string_view kStoppedStatusMiddle = u" file(s) were repaired, ";
constexpr std::u16string_view kStoppedStatusTail =
    u" were not started. Click Back to go back to main window for repairing more file(s) or "
    u"click Exit to quit the application.";
constexpr std::u16string_view kErrorMessageHead = u"The repairing process completed with errors: ";
constexpr std::u16string_view kErrorMessageTail = u" file(s) could not be repaired ";

// Joins two counts as "part of whole"; CountOf(3, 10) gives "3 of 10".
std::u16string CountOf(int64_t part, int64_t whole) {
  return DecimalText(part) + u" of " + DecimalText(whole);
}

}  // namespace

std::u16string ProgressLine(int number, int count) {
  // The line ends with a space and a CR LF break; (2, 7) gives "Processing File 2 of 7 \r\n".
  return u"Processing File " + CountOf(number, count) + u" \r\n";
}

std::u16string RecoveredLine(const RecoveredContent& recovered) {
  // Only kCells takes the cells text; any other unit takes the paragraphs text.
  const std::u16string_view head = recovered.unit == RecoveredContent::Unit::kCells
                                       ? kLogCellsRecovered
                                       : kLogParagraphsRecovered;
  return std::u16string(head) + CountOf(recovered.counted, recovered.expected);
}

std::u16string EndOfRunStatusText(const RunTally& tally) {
  // A stop takes precedence over failures: the text then counts repaired and not-started files and
  // says nothing of failures.
  if (tally.stopped) {
    return std::u16string(kStoppedStatusHead) + CountOf(tally.repaired, tally.count) +
           std::u16string(kStoppedStatusMiddle) + DecimalText(tally.not_started()) +
           std::u16string(kStoppedStatusTail);
  }
  // A failure count of zero or below gives the fixed completion text.
  if (tally.not_repaired <= 0) return std::u16string(kCompletionText);
  return std::u16string(kErrorStatusHead) + CountOf(tally.not_repaired, tally.count) +
         std::u16string(kErrorStatusTail);
}

std::vector<BoldRange> EndOfRunBoldRanges(std::u16string_view text) {
  std::vector<BoldRange> ranges;
  // Each phrase is searched once, so only its first occurrence gets a range; a text without the
  // phrase gets none for it.
  for (std::u16string_view phrase : {u"Click Back", u"click Exit"}) {
    const size_t at = text.find(phrase);
    if (at == std::u16string_view::npos) continue;
    const int first = static_cast<int>(at + 6);  // the word after "Click "
    ranges.push_back(BoldRange{first, first + 3});
  }
  return ranges;
}

std::u16string RepairingFileText(int number, int count) {
  return u"Repairing file " + DecimalText(number) + u" of " + DecimalText(count);
}

// Maps a step to the text shown for it; kPacking shows kLogMaking and kSaving shows kSavingStep.
std::u16string_view StepText(RepairStep step) {
  switch (step) {
    case RepairStep::kOpening:
      return kLogOpening;
    case RepairStep::kExtracting:
      return kLogExtracting;
    case RepairStep::kCompleting:
      return kLogCompleting;
    case RepairStep::kPacking:
      return kLogMaking;
    case RepairStep::kSaving:
      return kSavingStep;
  }
  // Reached only for a value outside the listed steps, which then shows the opening text.
  return kLogOpening;
}

int ProgressPercent(const RepairProgress& progress) {
  // A total of zero yields -1, which ProgressStatusLine takes as "show no percentage".
  if (progress.bytes_total == 0) return -1;
  // Clamping to the total keeps the result at most 100; 3 of 4 bytes gives 3 / 4 * 100 = 0 plus 3
  // * 100 / 4 = 75, so 75.
  const uint64_t done = std::min(progress.bytes_done, progress.bytes_total);
  // In two steps, so that no byte count of a real file can overflow the product.
  return static_cast<int>(done / progress.bytes_total * 100 +
                          done % progress.bytes_total * 100 / progress.bytes_total);
}

std::u16string ProgressStatusLine(const RepairProgress& progress) {
  // For file 2 of 5 at 75% the line reads "Repairing file 2 of 5: " then the step's text and "
  // 75%".
  std::u16string line = RepairingFileText(progress.file_number, progress.file_count) + u": ";
  line += StepText(progress.step);
  const int percent = ProgressPercent(progress);
  if (percent >= 0) line += u" " + DecimalText(percent) + u"%";
  return line;
}

std::u16string CompletionErrorMessage(int failed, int count) {
  return std::u16string(kErrorMessageHead) + CountOf(failed, count) +
         std::u16string(kErrorMessageTail);
}

}  // namespace vellomir
