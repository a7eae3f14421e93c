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

std::string Content(int rows) {
  std::string content =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" office:version=\"1.3\">"
      "<office:body><office:spreadsheet><table:table table:name=\"S\">";
  for (int i = 0; i < rows; ++i) {
    content += "<table:table-row><table:table-cell>" + std::to_string(i * 7919 % 100003) +
               "</table:table-cell></table:table-row>";
  }
  return content + "</table:table></office:spreadsheet></office:body></office:document-content>";
}

// A spreadsheet saved with a password whose encrypted content is cut in the middle.
std::string ProtectedAndCut() {
  const vellomir::testing::ProtectedDocument document =
      MakeProtectedDocument(Content(3000), vellomir::testing::Protection::kEveryPart);
  const auto& content = document.placed.at("content.xml");
  std::string bytes = document.bytes;
  bytes.replace((content.data_offset + content.data_end) / 2, 64, std::string(64, '\0'));
  return bytes;
}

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
    QVERIFY(vellomir::testing::WriteFile(sources / "Locked.ods", ProtectedAndCut()));

    ScriptedUi ui;
    CVellomirView view;
    view.resize(1000, 700);
    view.show();
    ui.file_choices.append(QStringList{QString::fromStdString(sources / "Locked.ods")});
    view.OnSelectFiles();

    QString message;
    bool ok_before_typing = true;
    bool hidden = false;
    bool focused = false;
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

    QCOMPARE(ui.dialog_titles, (QStringList{"Vellomir", "Vellomir"}));
    QCOMPARE(message, QString("Damaged parts of Locked.ods are encrypted. Enter the document's "
                              "password to complete them, or click Cancel to keep them as they "
                              "are."));
    QVERIFY(!ok_before_typing);
    QVERIFY(hidden);
    QVERIFY(focused);
    const QString log = QString::fromStdU16String(view.LogPane()->Text());
    QVERIFY2(log.contains("Completing damaged parts..\r\n" + lines.join("\r\n") +
                          "\r\nCompleting damaged parts Done..\r\n"),
             qPrintable(log));
  }
};

VELLOMIR_SHELL_TEST_MAIN(PasswordTest)
#include "password_test.moc"
