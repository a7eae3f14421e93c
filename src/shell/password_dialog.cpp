/*
 * Builds the password prompt: a wrapped plain-text message naming the document's file, a masked
 * field, and OK and Cancel buttons. OK stays disabled while the field is empty. After acceptance
 * the caller reads the typed text through Password().
 */
#include "shell/password_dialog.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/shell_texts.h"

namespace vellomir {
namespace {

constexpr std::u16string_view kPasswordMessage =
    u"Damaged parts of %1 are encrypted. Enter the document's password to complete them, or "
    u"click Cancel to keep them as they are.";
constexpr int kFieldWidthInCharacters = 50;

}  // namespace

PasswordDialog::PasswordDialog(const QString& document, QWidget* parent) : QDialog(parent) {
  setWindowTitle(Q(kAppTitle));
  // Only the file name is shown, so /home/me/Budget.ods reads as Budget.ods; plain-text format
  // keeps characters in the name from being taken as markup.
  message_ = new QLabel(Q(kPasswordMessage).arg(QFileInfo(document).fileName()), this);
  message_->setTextFormat(Qt::PlainText);
  message_->setWordWrap(true);
  field_ = new QLineEdit(this);
  field_->setEchoMode(QLineEdit::Password);
  // The field and the message both get about 50 average characters of the field's font, so the
  // wrapped message is never narrower than the field.
  const int width = field_->fontMetrics().averageCharWidth() * kFieldWidthInCharacters;
  field_->setMinimumWidth(width);
  message_->setMinimumWidth(width);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  // OK means nothing until a password is typed.
  QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
  ok->setEnabled(false);
  connect(field_, &QLineEdit::textChanged, ok,
          [ok](const QString& text) { ok->setEnabled(!text.isEmpty()); });
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(message_);
  layout->addWidget(field_);
  layout->addWidget(buttons);
  // With a fixed size constraint the dialog takes the layout's size hint and cannot be resized.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  field_->setFocus();
}

QString PasswordDialog::Password() const {
  return field_->text();
}

}  // namespace vellomir
