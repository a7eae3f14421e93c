#include "shell/log_pane.h"

#include <QScrollBar>
#include <QTextCursor>

#include "shell/shell_texts.h"
#include "shell/ui_seam.h"

namespace vellomir {

RepairLogPane::RepairLogPane(QWidget* parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setFrameShape(QFrame::StyledPanel);
  // The whole log of one run stays; the display has no block limit.
  setMaximumBlockCount(0);
}

void RepairLogPane::SetText(const std::u16string& text) {
  if (text.size() >= text_.size() && text.compare(0, text_.size(), text_) == 0) {
    const std::u16string_view added = std::u16string_view(text).substr(text_.size());
    text_ = text;
    ShowAtEnd(added);
  } else {
    text_ = text;
    setPlainText(DisplayLines(Q(text_)));
  }
  emit LogChanged();
}

void RepairLogPane::Append(std::u16string_view text) {
  text_.append(text);
  ShowAtEnd(text);
  emit LogChanged();
}

void RepairLogPane::ShowAtEnd(std::u16string_view text) {
  if (text.empty()) return;
  // A cursor of its own: the pane's cursor, its selection and its scroll position stay put.
  QTextCursor end(document());
  end.movePosition(QTextCursor::End);
  end.insertText(DisplayLines(Q(text)));
}

void RepairLogPane::RequestScrollToBottom() {
  QMetaObject::invokeMethod(
      this, [this] { verticalScrollBar()->setValue(verticalScrollBar()->maximum()); },
      Qt::QueuedConnection);
}

}  // namespace vellomir
