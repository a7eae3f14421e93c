#include "cli/console_view.h"

#include "cli/password_input.h"
#include "salvage/package_encryption.h"

namespace vellomir::cli {

ConsoleView::ConsoleView(std::vector<platform::Path> files, platform::Path output_folder,
                         RepairOptions options, std::FILE* out, std::FILE* exact_log,
                         std::FILE* progress, PasswordSource passwords)
    : files_(std::move(files)),
      output_folder_(std::move(output_folder)),
      options_(options),
      out_(out),
      exact_log_(exact_log),
      progress_(progress),
      passwords_(std::move(passwords)) {
  log_.on_change = [this](std::u16string_view text, LogChange change) { LogChanged(text, change); };
}

ConsoleView::~ConsoleView() {
  if (passwords_.given) WipeSecret(*passwords_.given);
}

std::optional<std::u16string> ConsoleView::AskPassword(const platform::Path& source) {
  if (passwords_.given) return platform::FromNative(*passwords_.given);
  if (!passwords_.ask_on_terminal) return std::nullopt;
  ClearProgress();  // the question takes the terminal's line
  const size_t name_start = source.rfind(platform::kSeparator);
  const platform::Path name =
      name_start == platform::Path::npos ? source : source.substr(name_start + 1);
  std::optional<std::string> password =
      AskOnTerminal("Password for " + platform::ToUtf8ForDisplay(name) + ": ");
  if (!password) return std::nullopt;
  std::u16string text = platform::FromNative(*password);
  WipeSecret(*password);
  return text;
}

// Prints what the log gained since the last change, without copying the whole log each time: an
// appended text is printed as it is; after a replacement (the run writes each file's header by
// replacing the whole text) the new part is what follows the text printed so far.
void ConsoleView::LogChanged(std::u16string_view text, LogChange change) {
  std::u16string_view added = text;
  if (change == LogChange::kReplaced) {
    if (text.size() < printed_) printed_ = 0;  // a new log
    added = text.substr(printed_);
    printed_ = text.size();
  } else {
    printed_ += text.size();
  }
  if (exact_log_ != nullptr) {
    const std::string bytes = platform::ToUtf8ForDisplay(added);
    std::fwrite(bytes.data(), 1, bytes.size(), exact_log_);
    std::fflush(exact_log_);
  }
  std::u16string lines;
  lines.reserve(added.size());
  for (char16_t c : added) {
    if (c != u'\r') lines.push_back(c);
  }
  Print(lines);
}

void ConsoleView::Print(std::u16string_view text) {
  ClearProgress();
  const std::string bytes = platform::ToUtf8ForDisplay(text);
  std::fwrite(bytes.data(), 1, bytes.size(), out_);
  std::fflush(out_);
}

// Carriage return, the line, and "erase to the end of the line", so that a shorter line leaves
// nothing of a longer one behind.
void ConsoleView::ShowProgress(const RepairProgress& progress) {
  if (progress_ == nullptr) return;
  const std::string line =
      "\r" + platform::ToUtf8ForDisplay(ProgressStatusLine(progress)) + "\x1b[K";
  std::fwrite(line.data(), 1, line.size(), progress_);
  std::fflush(progress_);
  progress_shown_ = true;
}

void ConsoleView::ClearProgress() {
  if (!progress_shown_) return;
  std::fputs("\r\x1b[K", progress_);
  std::fflush(progress_);
  progress_shown_ = false;
}

void ConsoleView::ShowCompletionDialog(const platform::Path& output_folder, int failed, int count) {
  Print(status_text_ + u"\n");
  const std::u16string message =
      failed > 0 ? CompletionErrorMessage(failed, count) : std::u16string(kCompletionMessage);
  Print(message + u"\n" + LogShown(output_folder) + u"\n");
}

void ConsoleView::ShowMessage(const std::u16string& text) {
  Print(status_text_ + u"\n" + text + u"\n");
}

void ConsoleView::FileDone(int, const platform::Path& source, const FileOutcome& outcome) {
  if (IsRepaired(outcome.status)) ++repaired_;
  documents_.push_back(ReportedDocument{source, outcome});
}

}  // namespace vellomir::cli
