// The window asks for a document's password when damaged parts of it are encrypted: a run through
// the window with the password typed, and one with the question cancelled.
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "shell/dialogs.h"
#include "shell/log_pane.h"
#include "shell/password_dialog.h"
#include "shell/vellomir_view.h"
#include "shell_test_support.h"
#include "support/protected_document.h"
#include "support/test_support.h"

using namespace vellomir;
using vellomir::testing::ScriptedUi;

namespace {

// A spreadsheet saved with a password whose encrypted content is damaged in the middle.
std::string ProtectedAndDamaged() {
  return vellomir::testing::ZeroedInTheMiddle(
      MakeProtectedDocument(vellomir::testing::SheetContent(3000, 7),
                            vellomir::testing::Protection::kEveryPart),
      "content.xml", 64);
}

// Polls the view every 5 ms, and QTest::qWait processes events in between so the run and its
// dialogs can advance. It gives up after 60 seconds. The final check makes the result true only
// when no run is active, even if the run ended during the last wait.
bool WaitForRunEnd(CVellomirView& view) {
  QElapsedTimer clock;
  clock.start();
  while (QueryRunActive(&view) != 0 && clock.elapsed() < 60000) QTest::qWait(5);
  return QueryRunActive(&view) == 0;
}

}  // namespace

class PasswordTest : public QObject {
  Q_OBJECT

 private slots:
  // Each row says whether the password is typed and which log lines should appear inside the
  // completing step. A typed password should give one completed part. A cancelled question should
  // give the part kept encrypted and a notice.
  void aRunAsksForThePassword_data() {
    QTest::addColumn<bool>("typed");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("typed") << true << QStringList{"Part completed : content.xml"};
    QTest::newRow("cancelled") << false
                               << QStringList{"Part kept encrypted : content.xml",
                                              "Password needed : the encrypted parts are kept as "
                                              "they were"};
  }

  void aRunAsksForThePassword() {
    QFETCH(bool, typed);
    QFETCH(QStringList, lines);
    vellomir::testing::ScopedTempFolder temp;
    vellomir::testing::TempDir sources;
    vellomir::testing::TempDir output;
    QVERIFY(vellomir::testing::WriteFile(sources / "Locked.ods", ProtectedAndDamaged()));

    ScriptedUi ui;
    CVellomirView view;
    view.resize(1000, 700);
    view.show();
    // The scripted chooser hands out its queued answers in order, so the file must be queued
    // before OnSelectFiles asks for it. In the same way, the output folder is queued before
    // OnNext.
    ui.file_choices.append(QStringList{QString::fromStdString(sources / "Locked.ods")});
    view.OnSelectFiles();

    QString message;
    bool ok_before_typing = true;
    bool hidden = false;
    bool focused = false;
    // Any dialog other than the password dialog is accepted. The dialog's state is read before
    // anything is typed, so the checks below see it as first shown. After typing, Rejected is
    // returned if OK stays disabled, so a dialog whose OK cannot be pressed is never accepted.
    ui.on_dialog = [&](QDialog& dialog) {
      auto* asked = dynamic_cast<PasswordDialog*>(&dialog);
      if (asked == nullptr) return int(QDialog::Accepted);  // the completion dialog
      message = asked->Message()->text();
      QPushButton* ok = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
      ok_before_typing = ok->isEnabled();
      hidden = asked->PasswordField()->echoMode() == QLineEdit::Password;
      focused = dialog.focusWidget() == asked->PasswordField();
      if (!typed) return int(QDialog::Rejected);
      asked->PasswordField()->insert(QString::fromUtf8(vellomir::testing::kTestPassword));
      vellomir::testing::SaveScreenshot(dialog, "password-dialog");
      if (!ok->isEnabled()) return int(QDialog::Rejected);
      return int(QDialog::Accepted);
    };
    ui.folder_choices.append(QString::fromStdString(output.path()));
    view.OnNext();
    QVERIFY(WaitForRunEnd(view));

    // Both rows show two dialogs with the same title: the password question first, then the
    // completion dialog.
    QCOMPARE(ui.dialog_titles, (QStringList{"Vellomir", "Vellomir"}));
    QCOMPARE(message, QString("Damaged parts of Locked.ods are encrypted. Enter the document's "
                              "password to complete them, or click Cancel to keep them as they "
                              "are."));
    QVERIFY(!ok_before_typing);
    QVERIFY(hidden);
    QVERIFY(focused);
    const QString log = QString::fromStdU16String(view.LogPane()->Text());
    // The row's lines must appear together and in order, joined by CRLF, between the step's start
    // and end lines. On failure the whole log is printed.
    QVERIFY2(log.contains("Completing damaged parts..\r\n" + lines.join("\r\n") +
                          "\r\nCompleting damaged parts Done..\r\n"),
             qPrintable(log));
  }
};

VELLOMIR_SHELL_TEST_MAIN(PasswordTest)
#include "password_test.moc"
