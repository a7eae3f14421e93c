// The dialog that asks for a document's password when damaged parts of it are encrypted: with
// the password they can be completed, without it they are kept as they are.
//
// Usage (on the user-interface thread):
//   PasswordDialog dialog(u"/home/me/Budget.ods", window);
//   if (Ui().RunDialog(dialog) == QDialog::Accepted) password = dialog.Password();
#ifndef VELLOMIR_SHELL_PASSWORD_DIALOG_H_
#define VELLOMIR_SHELL_PASSWORD_DIALOG_H_

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;

namespace vellomir {

class PasswordDialog : public QDialog {
  Q_OBJECT

 public:
  // `document` is the document's full path; the dialog names its file.
  explicit PasswordDialog(const QString& document, QWidget* parent = nullptr);

  QString Password() const;
  QLabel* Message() const { return message_; }
  QLineEdit* PasswordField() const { return field_; }

 private:
  QLabel* message_ = nullptr;
  QLineEdit* field_ = nullptr;
};

}  // namespace vellomir

#endif  // VELLOMIR_SHELL_PASSWORD_DIALOG_H_
