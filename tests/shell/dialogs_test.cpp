// The completion dialog and the about box.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include "shell/dialogs.h"
#include "shell_test_support.h"

using namespace vellomir;
using vellomir::testing::ScriptedUi;

namespace {

// A folder path of exactly `length` characters, ending in the separator.
QString FolderOfLength(int length) {
  // Pads with letters after an 11-character prefix until the string is one short of `length`, then
  // appends the separator. For example, length 79 pads to 78 characters and ends with '/' as the
  // 79th. Only lengths of 12 or more come out exact; the callers here ask for 79 and up.
  QString path = QStringLiteral("/home/user/");
  while (path.size() < length - 1) path += QChar(u'a' + int(path.size() % 26));
  return path + u'/';
}

// Every shown control of `dialog` lies whole inside it and clear of the others, and every text
// label shows its whole text.
void ExpectLaidOutWhole(const QDialog& dialog) {
  // Only direct children are gathered, so controls nested inside another child are neither checked
  // nor compared.
  QList<QWidget*> shown;
  for (QWidget* child : dialog.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (child->isVisible()) shown.append(child);
  }
  // Requiring at least three shown controls keeps a dialog whose controls never appeared from
  // passing with nothing checked.
  QVERIFY(shown.size() >= 3);
  for (QWidget* child : shown) {
    // Direct children have their geometry in the dialog's coordinates, so it can be tested against
    // the dialog's own rect.
    QVERIFY2(dialog.rect().contains(child->geometry()), qPrintable(child->objectName()));
    for (QWidget* other : shown) {
      // Every pair is compared in both orders, and a control is skipped only against itself.
      QVERIFY2(child == other || !child->geometry().intersects(other->geometry()),
               qPrintable(child->objectName() + " and " + other->objectName()));
    }
    // Only labels with text are measured. The bounding rect is laid out within the label's content
    // width, wrapping at words and anywhere, which gives the height needed to show the whole text.
    if (auto* label = qobject_cast<QLabel*>(child); label && !label->text().isEmpty()) {
      const QRect needed = label->fontMetrics().boundingRect(
          label->contentsRect(), int(label->alignment()) | Qt::TextWordWrap | Qt::TextWrapAnywhere,
          label->text());
      // A needed height above the label's content height means lines at the bottom would be cut
      // off.
      QVERIFY2(needed.height() <= label->contentsRect().height(), qPrintable(label->text()));
    }
  }
}

// Press and release happen at the same point in the widget's coordinates. The default (2, 2) lies
// just inside the top-left corner, while a point such as (-5, -5) lies outside the widget.
void ReleaseOver(QWidget& widget, Qt::MouseButton button, QPoint at = QPoint(2, 2)) {
  QTest::mousePress(&widget, button, Qt::NoModifier, at);
  QTest::mouseRelease(&widget, button, Qt::NoModifier, at);
}

}  // namespace

class DialogsTest : public QObject {
  Q_OBJECT

 private slots:
  void dialogUnitsFollowTheFont() {
    QFont font;
    font.setPixelSize(13);
    const DialogUnits units(font);
    const QFontMetrics metrics(font);
    // Fifty-two letters are measured, so dividing by 26 gives twice the average width, and (n + 1)
    // / 2 rounds that to the nearest pixel. For example, an advance of 364 gives 14, then (14 + 1)
    // / 2 = 7.
    const int average =
        (metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 +
         1) /
        2;
    // Four horizontal units make one average character width, and eight vertical units make one
    // line height.
    QCOMPARE(units.X(4), average);
    QCOMPARE(units.Y(8), metrics.height());
    CCustomMessage done;
    // Each dialog's size is derived from its own font, so it scales with that font rather than
    // with a fixed pixel size.
    QCOMPARE(done.size(), DialogUnits(done.font()).Size(299, 90));
    CAboutDlg about;
    QCOMPARE(about.size(), DialogUnits(about.font()).Size(243, 196));
  }

  // At most 80 characters of the path are shown, then "..."; the tool tip and the opened target
  // are always the whole path.
  void completionLink_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("shown");
    // Rows at 79 and 80 keep the whole path; 81 and 200 are cut to the first 80 characters.
    QTest::newRow("79 characters") << 79 << 79;
    QTest::newRow("80 characters") << 80 << 80;
    QTest::newRow("81 characters") << 81 << 80;
    QTest::newRow("200 characters") << 200 << 80;
  }
  void completionLink() {
    QFETCH(int, length);
    QFETCH(int, shown);
    const QString folder = FolderOfLength(length);
    // Checks the helper itself first, so a wrong input length cannot pass as a wrong cut.
    QCOMPARE(folder.size(), length);
    ScriptedUi ui;
    CCustomMessage done;
    done.SetFolderPath(folder);
    done.show();
    QVERIFY(QTest::qWaitForWindowExposed(&done));
    // The "..." is appended even when the whole path fits.
    QCOMPARE(done.Link()->text(), folder.left(shown) + "...");
    QCOMPARE(done.Link()->toolTip(), folder);
    QCOMPARE(done.Link()->Target(), QUrl::fromLocalFile(folder));
    QVERIFY(done.Link()->isVisible());
    // While the link is shown, the label whose object name is "1002" stays hidden.
    QVERIFY(!done.findChild<QLabel*>("1002")->isVisible());
    QCOMPARE(done.Link()->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(done.Link()->x(), 7);
  }

  void theLinkNeverCutsACharacterInTwo() {
    // Character 80 is the first half of a character outside the 16-bit range.
    const QString folder = QString(79, u'a') + QString::fromUtf8("\xF0\x9F\x93\x81") + "/";
    // Keeping 80 units would end on the first half of the pair, so the text stops at 79 characters
    // before the "...".
    QCOMPARE(CCustomMessage::LinkText(folder), QString(79, u'a') + "...");
  }

  void completionMessages() {
    CCustomMessage done;
    QCOMPARE(done.windowTitle(), QString("Vellomir"));
    QCOMPARE(done.MessageText(), QString("The repairing process was completed successfully "));
    // The failed count comes first, as the "2 of 5" text shows. With zero failures, the text stays
    // the plain success message.
    done.SetOutcome(0, 3);
    QCOMPARE(done.MessageText(), QString("The repairing process was completed successfully "));
    done.SetOutcome(2, 5);
    QCOMPARE(done.MessageText(), QString("The repairing process completed with errors: 2 of 5 "
                                         "file(s) could not be repaired "));
    QVERIFY(done.findChild<QPushButton*>()->isDefault());
  }

  // Either button released over the link opens the folder, once; a release elsewhere does not.
  void releasingAButtonOverTheLinkOpensTheFolder_data() {
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<bool>("over");
    QTest::addColumn<int>("opened");
    QTest::newRow("left") << Qt::LeftButton << true << 1;
    QTest::newRow("right") << Qt::RightButton << true << 1;
    // Only the left and right buttons open the folder; the middle one does nothing.
    QTest::newRow("middle") << Qt::MiddleButton << true << 0;
    QTest::newRow("left, outside the link") << Qt::LeftButton << false << 0;
  }
  void releasingAButtonOverTheLinkOpensTheFolder() {
    QFETCH(Qt::MouseButton, button);
    QFETCH(bool, over);
    QFETCH(int, opened);
    ScriptedUi ui;
    CCustomMessage done;
    done.SetFolderPath("/home/me/out/");
    done.show();
    QVERIFY(QTest::qWaitForWindowExposed(&done));
    // (-5, -5) is above and left of the link, so both press and release land outside it.
    ReleaseOver(*done.Link(), button, over ? QPoint(2, 2) : QPoint(-5, -5));
    QCOMPARE(ui.opened.size(), opened);
    if (opened > 0) QCOMPARE(ui.opened[0], QUrl::fromLocalFile("/home/me/out/"));
  }

  void theLinkOpensFromTheKeyboard() {
    ScriptedUi ui;
    CCustomMessage done;
    done.SetFolderPath("/home/me/out/");
    done.show();
    QVERIFY(QTest::qWaitForWindowExposed(&done));
    // Space and Return each open the folder once, which gives the two entries compared below.
    QTest::keyClick(done.Link(), Qt::Key_Space);
    QTest::keyClick(done.Link(), Qt::Key_Return);
    QCOMPARE(ui.opened, (QList<QUrl>{QUrl::fromLocalFile("/home/me/out/"),
                                     QUrl::fromLocalFile("/home/me/out/")}));
  }

  void aboutBox() {
    ScriptedUi ui;
    CAboutDlg about;
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    QCOMPARE(about.windowTitle(), QString("About Vellomir"));
    const QStringList lines = CAboutDlg::AboutText().split("\r\n");
    QCOMPARE(lines.size(), 10);
    QCOMPARE(lines[0], QString("Vellomir ver 8.12.01 "));
    for (int empty : {1, 3, 6, 8}) QVERIFY(lines[empty].isEmpty());
    QCOMPARE(lines[5], QString("https://vellomir.example.org/"));
    for (int line : {2, 4, 7, 9}) QVERIFY(!lines[line].isEmpty());
    QVERIFY(lines[4].contains("example.org") && lines[7].contains("@example.org") &&
            lines[9].contains("@example.org"));
    // The shown text is the same text with its CRLF pairs turned into LF.
    QCOMPARE(about.TextControl()->text(), CAboutDlg::AboutText().replace("\r\n", "\n"));
    QCOMPARE(about.TextControl()->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
    QCOMPARE(about.TextControl()->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(about.TextControl()->palette().color(QPalette::WindowText), QColor(0, 0, 255));
    QCOMPARE(about.palette().color(QPalette::Window), QColor(Qt::white));
    QPushButton* ok = about.findChild<QPushButton*>();
    QCOMPARE(ok->text(), QString("OK"));
    QCOMPARE(ok->palette().color(QPalette::ButtonText), QColor(0, 0, 255));
    QVERIFY(ok->isDefault());
  }

  void releasingAButtonOverTheAboutTextOpensTheHomePage() {
    ScriptedUi ui;
    CAboutDlg about;
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    // Each release opens the home page once, so two releases give two entries.
    ReleaseOver(*about.TextControl(), Qt::LeftButton);
    ReleaseOver(*about.TextControl(), Qt::RightButton);
    const QUrl home("https://vellomir.example.org/");
    QCOMPARE(ui.opened, (QList<QUrl>{home, home}));
  }

  // Enter closes the completion dialog as OK does; the link, reached with Tab, opens the folder.
  void enterInTheCompletionDialogPressesOk() {
    ScriptedUi ui;
    CCustomMessage done;
    done.SetFolderPath("/home/me/out/");
    done.show();
    QVERIFY(QTest::qWaitForWindowActive(&done));
    // Focus starts on the OK button, which is the default button.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(done.findChild<QPushButton*>()));
    QTest::keyClick(&done, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(done.Link()));
    // Return on the focused link opens the folder and leaves the dialog open.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(ui.opened, QList<QUrl>{QUrl::fromLocalFile("/home/me/out/")});
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // Return on the OK button accepts and hides the dialog. The opened count stays at one, so this
    // second Return does not open the folder again.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(done.result(), int(QDialog::Accepted));
    QVERIFY(!done.isVisible());
    QCOMPARE(ui.opened.size(), 1);
  }

  // The dialogs as they are shown, each whole: nothing cut off, nothing on top of another.
  void dialogsAreLaidOutWhole() {
    ScriptedUi ui;
    CAboutDlg about;
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    // The screenshot is saved before the layout is checked, so an image exists even when the check
    // fails.
    vellomir::testing::SaveScreenshot(about, "about-box");
    ExpectLaidOutWhole(about);

    CCustomMessage done;
    // A 90-character path makes the link show its cut text plus "...".
    done.SetFolderPath(FolderOfLength(90));
    done.show();
    QVERIFY(QTest::qWaitForWindowExposed(&done));
    vellomir::testing::SaveScreenshot(done, "completion-dialog");
    ExpectLaidOutWhole(done);

    CCustomMessage failed;
    failed.SetFolderPath("/home/me/Documents/Repaired/");
    // One failure of three switches to the longer error message, which needs more room than the
    // success text.
    failed.SetOutcome(1, 3);
    failed.show();
    QVERIFY(QTest::qWaitForWindowExposed(&failed));
    vellomir::testing::SaveScreenshot(failed, "completion-dialog-with-errors");
    ExpectLaidOutWhole(failed);
  }
};

VELLOMIR_SHELL_TEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
