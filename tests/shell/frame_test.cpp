// The main frame: menus, toolbar, keys, looks, status bar, help, printing and the closing rules.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QMenuBar>
#include <QPrinter>
#include <QProgressBar>
#include <QScreen>
#include <QSettings>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QStyle>
#include <QTableWidget>
#include <QToolBar>
#include <QtTest>

#include "shell/dialogs.h"
#include "shell/log_pane.h"
#include "shell/looks.h"
#include "shell/main_frame.h"
#include "shell/status_indicators.h"
#include "shell/vellomir_view.h"
#include "shell_test_support.h"
#include "support/test_support.h"

using namespace vellomir;
using vellomir::testing::ScriptedUi;
using vellomir::testing::ShownControls;

namespace {

QSettings Settings() {
  // Returned by value, so each caller gets its own handle on the store under these two names.
  return QSettings(QStringLiteral("Vellomir1"), QStringLiteral("Vellomir"));
}

// Every menu item as "menu path | text | id | status tip | tool tip".
QStringList MenuRows(const QMenuBar& bar) {
  QStringList rows;
  // Held in a std::function so the lambda can call itself for submenus.
  std::function<void(const QMenu*, const QString&)> walk = [&](const QMenu* menu,
                                                               const QString& path) {
    for (QAction* action : menu->actions()) {
      if (action->isSeparator()) {
        // A separator becomes "path | -", and a submenu becomes "path | text >" followed by its
        // own rows under "path/text".
        rows.append(path + " | -");
      } else if (action->menu() != nullptr) {
        rows.append(path + " | " + action->text() + " >");
        walk(action->menu(), path + "/" + action->text());
      } else {
        // Leaf rows join five fields with " | ". An empty tip leaves an empty field, which shows
        // as two spaces between bars in the expected rows.
        rows.append(QStringList{path, action->text(), action->data().toString(),
                                action->statusTip(), action->toolTip()}
                        .join(" | "));
      }
    }
  };
  // Each top-level action's menu is walked with that action's text as the root of the path.
  for (QAction* top : bar.actions()) walk(top->menu(), top->text());
  return rows;
}

void ShowFrame(CMainFrame& frame) {
  frame.showMaximized();
  QVERIFY(QTest::qWaitForWindowExposed(&frame));
  // The frame is made active as well as exposed, so key sequences sent later reach the frame's
  // window shortcuts.
  QApplication::setActiveWindow(&frame);
  QVERIFY(QTest::qWaitForWindowActive(&frame));
}

bool WaitForRunEnd(CMainFrame& frame) {
  QElapsedTimer clock;
  clock.start();
  while (QueryRunActive(frame.View()) != 0 && clock.elapsed() < 60000) QTest::qWait(5);
  return QueryRunActive(frame.View()) == 0;
}

struct FrameRun {
  vellomir::testing::ScopedTempFolder temp;
  vellomir::testing::TempDir files;
  QString document;
  QString output;
  FrameRun() {
    // Each run gets a damaged document and an empty output folder, both inside a fresh temporary
    // folder.
    vellomir::testing::WriteDamagedDocument(files / "Book.ods");
    vellomir::testing::MakeFolders(files / "out");
    document = QString::fromStdString(files / "Book.ods");
    output = QString::fromStdString(files / "out");
  }
  // Lists the document and starts a run through the Repair command.
  void Start(CMainFrame& frame, ScriptedUi& ui) {
    // Each answer is queued before its command is triggered, because the command asks for the
    // choice while it runs.
    ui.file_choices.append(QStringList{document});
    frame.Command(kCmdSelectFilesCommand)->trigger();
    ui.folder_choices.append(output);
    frame.Command(kCmdRepair)->trigger();
  }
};

}  // namespace

class FrameTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    // QtTest calls init() before every test function. Clearing the store starts each test without
    // a stored look, bar state or window size.
    Settings().clear();
    // The frame records the current folder when it is created, so each test starts from the
    // temporary folder unless it sets another one before creating the frame.
    QDir::setCurrent(QDir::tempPath());
  }

  void captionAndStart() {
    ScriptedUi ui;
    CMainFrame frame;
    ShowFrame(frame);
    QCOMPARE(frame.windowTitle(), QString("Vellomir - Ver 8.12.01"));
    QVERIFY(frame.isMaximized());
    QCOMPARE(frame.centralWidget(), frame.View());
    // At start, only the file list and its three buttons are shown.
    QCOMPARE(ShownControls(*frame.View()),
             (QStringList{"File List", "Next", "Select Files", "Remove Files"}));
  }

  void menus() {
    ScriptedUi ui;
    CMainFrame frame;
    const QStringList expected = {
        "&File | &Select Files\tCtrl+O | 57600 | Select file(s) to repair | Select file(s)",
        "&File | Rem&ove Files\tCtrl+D | 57601 |  Remove selected file(s) from the list | "
        "Remove File(s)",
        "&File | &Repair\tCtrl+R | 57603 | Repair selected file(s) | Repair files",
        "&File | -",
        "&File | E&xit | 57665 | Quit the application; prompts to save documents | Exit",
        "&View | &Toolbars and Docking Windows >",
        "&View/&Toolbars and Docking Windows | Standard | 59392 |  | Standard",
        "&View/&Toolbars and Docking Windows | -",
        "&View/&Toolbars and Docking Windows | Customize... | 126 |  | Customize",
        "&View | &Status Bar | 59393 | Show or hide the status bar | Toggle Status Bar",
        "&View | &Application Look >",
        "&View/&Application Look | Windows &2000 | 210 |  | Windows 2000",
        "&View/&Application Look | Office &XP | 211 |  | Office XP",
        "&View/&Application Look | &Windows XP | 212 |  | Windows XP",
        "&View/&Application Look | Office 200&3 | 213 |  | Office 2003",
        "&View/&Application Look | Visual Studio.NET 200&5 | 214 |  | Visual Studio.NET 2005",
        "&View/&Application Look | Office 200&7 >",
        "&View/&Application Look/Office 200&7 | &Blue Style | 215 |  | Blue Style",
        "&View/&Application Look/Office 200&7 | B&lack Style | 216 |  | Black Style",
        "&View/&Application Look/Office 200&7 | &Silver Style | 217 |  | Silver Style",
        "&View/&Application Look/Office 200&7 | &Aqua Style | 218 |  | Aqua Style",
        "&Help | Software Help | 32771 | Display Software help | Software Help",
        "&Help | Visit Software Homepage | 32772 |  | Visit Software Homepage",
        "&Help | &About Vellomir... | 57664 |  View Program information: version, support "
        "details, and copyright | About",
    };
    // Mnemonics, the shortcut after the tab, the command id kept as action data, and both tips are
    // compared together with the submenu nesting.
    QCOMPARE(MenuRows(*frame.menuBar()), expected);
  }

  void toolbar() {
    ScriptedUi ui;
    CMainFrame frame;
    QToolBar* bar = frame.Toolbar();
    QCOMPARE(bar->windowTitle(), QString("Standard"));
    QStringList items;
    for (QAction* action : bar->actions()) {
      items.append(action->isSeparator() ? QString("-") : action->data().toString());
    }
    // The toolbar holds the three file commands, a separator, About, and Customize, identified by
    // their ids.
    QCOMPARE(items, (QStringList{"57600", "57601", "57603", "-", "57664", "126"}));
    QCOMPARE(bar->iconSize(), QSize(16, 16));
    for (int id : kToolbarCommands) QVERIFY(!frame.Command(id)->icon().isNull());
    // The Customize button shows its text rather than an icon alone.
    QCOMPARE(bar->widgetForAction(frame.Command(kCmdCustomize))->property("text").toString(),
             QString("Customize..."));
  }

  // Select Files, Remove Files and Repair are enabled exactly while the file list is shown.
  void fileCommandsFollowTheFileList() {
    FrameRun run;
    ScriptedUi ui;
    CMainFrame frame;
    auto enabled = [&frame] {
      QList<bool> states;
      for (int id : {kCmdSelectFilesCommand, kCmdRemoveFilesCommand, kCmdRepair}) {
        states.append(frame.Command(id)->isEnabled());
      }
      return states;
    };
    const QList<bool> all = {true, true, true}, none = {false, false, false};
    QCOMPARE(enabled(), all);
    QList<bool> while_running;
    // The callback runs while the run's completion dialog is open, so it captures the states
    // during the run.
    ui.on_dialog = [&](QDialog&) {
      while_running = enabled();
      return int(QDialog::Accepted);
    };
    run.Start(frame, ui);
    QVERIFY(WaitForRunEnd(frame));
    QCOMPARE(while_running, none);
    // The run ends on the finished page with the three commands still disabled.
    QCOMPARE(enabled(), none);  // the finished page
    // Going back to the file list enables them again.
    frame.View()->OnBack();
    QCOMPARE(enabled(), all);
    // The other commands do not depend on the page.
    for (int id : {kCmdExitProgram, kCmdAbout, kCmdHelp, kCmdHomePage, kCmdStatusBar}) {
      QVERIFY(frame.Command(id)->isEnabled());
    }
  }

  void keys_data() {
    QTest::addColumn<QKeySequence>("key");
    QTest::addColumn<QStringList>("effects");
    QTest::newRow("Ctrl+O selects files") << QKeySequence("Ctrl+O") << QStringList{"file chooser"};
    // With nothing selected or listed, Ctrl+D and Ctrl+R only show their prompts.
    QTest::newRow("Ctrl+D removes files")
        << QKeySequence("Ctrl+D") << QStringList{"Please select file to remove"};
    QTest::newRow("Ctrl+R repairs")
        << QKeySequence("Ctrl+R") << QStringList{"Please select files using Select files button"};
    QTest::newRow("Ctrl+P prints") << QKeySequence("Ctrl+P") << QStringList{"print dialog"};
    // The current folder is an empty one, so the help lookup ends in its missing-file warning.
    QTest::newRow("F1 opens help") << QKeySequence("F1")
                                   << QStringList{
                                          "Vellomir.chm file not exist, please reinstall "
                                          "software "};
    QTest::newRow("Ctrl+Q exits as File > Exit")
        << QKeySequence("Ctrl+Q") << QStringList{"Do you want to close the software ?"};
    // An empty list means the key had no effect that can be seen here.
    QTest::newRow("Ctrl+N is not bound") << QKeySequence("Ctrl+N") << QStringList{};
    QTest::newRow("Ctrl+S is not bound") << QKeySequence("Ctrl+S") << QStringList{};
    QTest::newRow("Ctrl+Z is not handled") << QKeySequence("Ctrl+Z") << QStringList{};
  }
  void keys() {
    QFETCH(QKeySequence, key);
    QFETCH(QStringList, effects);
    vellomir::testing::TempDir empty;
    // Set before the frame is created, because the frame takes its startup folder at creation.
    QDir::setCurrent(QString::fromStdString(empty.path()));
    ScriptedUi ui;
    bool printed = false;
    // Records that the print dialog was asked for, and returns false where printingDrawsTheView
    // returns true.
    ui.on_print = [&](QPrinter&) { return printed = true, false; };
    CMainFrame frame;
    ShowFrame(frame);
    QTest::keySequence(&frame, key);
    QStringList seen = ui.MessageTexts();
    // Messages come first, then the chooser, then the print dialog, matching the order of the
    // expected lists.
    if (ui.file_choosers > 0) seen.append("file chooser");
    if (printed) seen.append("print dialog");
    QCOMPARE(seen, effects);
  }

  void aDisabledCommandsKeyDoesNothing() {
    FrameRun run;
    ScriptedUi ui;
    CMainFrame frame;
    ShowFrame(frame);
    int choosers_in_run = -1;
    ui.on_dialog = [&](QDialog&) {
      const int before = ui.file_choosers;
      // Ctrl+O is sent while the completion dialog is open, when the file commands are disabled.
      QTest::keySequence(&frame, QKeySequence("Ctrl+O"));
      // The chooser count is compared with its value before the key, so choosers from the run's
      // own start are not counted.
      choosers_in_run = ui.file_choosers - before;
      return int(QDialog::Accepted);
    };
    run.Start(frame, ui);
    QVERIFY(WaitForRunEnd(frame));
    QCOMPARE(choosers_in_run, 0);
  }

  void printingDrawsTheView() {
    vellomir::testing::TempDir folder;
    const QString pdf = QString::fromStdString(folder / "view.pdf");
    ScriptedUi ui;
    ui.on_print = [&](QPrinter& printer) {
      printer.setOutputFormat(QPrinter::PdfFormat);
      // Printing is routed to a PDF file, so the output can be measured without a printer.
      printer.setOutputFileName(pdf);
      return true;
    };
    CMainFrame frame;
    frame.Command(kCmdPrint)->trigger();
    // The command is triggered without showing the frame, and the file must exceed 1000 bytes.
    QVERIFY(QFileInfo(pdf).size() > 1000);
  }

  // ------------------------------------------------------------------------------------------
  // Looks

  void looksDiffer() {
    QSet<QRgb> windows;
    for (int look = kFirstLook; look <= kLastLook; ++look) {
      windows.insert(LookPalette(look).color(QPalette::Window).rgb());
      // Only the look named kLookWindows2000 uses the "windows" style; every other look uses
      // "fusion".
      QCOMPARE(LookStyleName(look), look == kLookWindows2000 ? "windows" : "fusion");
    }
    // The set holds one colour per distinct Window colour, so matching the look count means no two
    // looks share one.
    QCOMPARE(windows.size(), kLastLook - kFirstLook + 1);
  }

  void theDefaultLookIsTheBlueScheme() {
    ScriptedUi ui;
    CMainFrame frame;
    // With no stored choice, the frame starts on look 215.
    QCOMPARE(frame.CurrentLook(), 215);
    QVERIFY(frame.Command(215)->isChecked());
    QCOMPARE(QApplication::palette().color(QPalette::Window),
             LookPalette(215).color(QPalette::Window));
  }

  void aChosenLookIsMarkedAppliedStoredAndRestored_data() {
    QTest::addColumn<int>("look");
    for (int look = kFirstLook; look <= kLastLook; ++look) {
      QTest::addRow("%d", look) << look;
    }
  }
  void aChosenLookIsMarkedAppliedStoredAndRestored() {
    QFETCH(int, look);
    ScriptedUi ui;
    {
      CMainFrame frame;
      frame.Command(look)->trigger();
      QCOMPARE(frame.CurrentLook(), look);
      for (int other = kFirstLook; other <= kLastLook; ++other) {
        // The look commands behave as an exclusive group: only the chosen one is checked.
        QCOMPARE(frame.Command(other)->isChecked(), other == look);
      }
      QCOMPARE(QApplication::style()->name(), LookStyleName(look));
      QCOMPARE(QApplication::palette().color(QPalette::Window),
               LookPalette(look).color(QPalette::Window));
      QCOMPARE(Settings().value("Workspace/ApplicationLook").toInt(), look);
    }
    // The palette is reset before the second frame, so the comparison below proves the new frame
    // applied the stored look itself.
    QApplication::setPalette(LookPalette(kDefaultLook));
    CMainFrame restored;
    QCOMPARE(restored.CurrentLook(), look);
    QVERIFY(restored.Command(look)->isChecked());
    QCOMPARE(QApplication::palette().color(QPalette::Window),
             LookPalette(look).color(QPalette::Window));
  }

  void anUnknownStoredLookIsTheOffice2007Style() {
    // 999 is outside the look range, and the frame falls back to look 215.
    Settings().setValue("Workspace/ApplicationLook", 999);
    ScriptedUi ui;
    CMainFrame frame;
    QVERIFY(frame.Command(215)->isChecked());
    QCOMPARE(QApplication::palette().color(QPalette::Window),
             LookPalette(215).color(QPalette::Window));
  }

  // Each look's colours for text on its ground, as menus, bars, lists and tips draw them.
  void everyLooksTextsAreReadable_data() {
    QTest::addColumn<int>("look");
    for (int look = kFirstLook; look <= kLastLook; ++look) QTest::addRow("%d", look) << look;
  }
  void everyLooksTextsAreReadable() {
    QFETCH(int, look);
    const QPalette palette = LookPalette(look);
    const std::pair<QPalette::ColorRole, QPalette::ColorRole> pairs[] = {
        {QPalette::WindowText, QPalette::Window},
        {QPalette::ButtonText, QPalette::Button},
        {QPalette::Text, QPalette::Base},
        {QPalette::HighlightedText, QPalette::Highlight},
        {QPalette::ToolTipText, QPalette::ToolTipBase},
        {QPalette::Link, QPalette::Base}};
    for (const auto& [text, ground] : pairs) {
      const double ratio = ContrastRatio(palette.color(text), palette.color(ground));
      // Each text colour must reach a contrast ratio of at least 4.5 against its ground.
      QVERIFY2(ratio >= 4.5, qPrintable(QString("%1 on %2: %3").arg(text).arg(ground).arg(ratio)));
    }
  }

  // The view's buttons as they are drawn in each look, at rest and under the pointer: the
  // caption against the ground the picture shows around it (the view's light body shows through a
  // semi-flat button at rest). The screenshots show each look.
  void buttonCaptionsAreReadableInEveryLook_data() { everyLooksTextsAreReadable_data(); }
  void buttonCaptionsAreReadableInEveryLook() {
    QFETCH(int, look);
    FrameRun run;
    ScriptedUi ui;
    CMainFrame frame;
    ShowFrame(frame);
    // Two files are listed so the list page shows rows. The second path does not need to exist,
    // because nothing is repaired.
    ui.file_choices.append(QStringList{run.document, "/data/Budget 2025.ods"});
    frame.View()->OnSelectFiles();
    // The look is applied after the files are listed, so the page is redrawn in that look.
    frame.ApplyLook(look);
    CVellomirView& view = *frame.View();
    vellomir::testing::SaveScreenshot(frame, QString("frame-look-%1").arg(look));
    auto expect_readable = [&view](int command) {
      QAbstractButton& button = *view.Button(command);
      QVERIFY(button.isVisible());
      // Measured in a large bold face, whose strokes cover whole pixels in the colour the
      // caption is drawn in; the colour does not depend on the face.
      const QFont face = button.font();
      QFont measured = face;
      measured.setPixelSize(15);
      measured.setBold(true);
      button.setFont(measured);
      for (bool hovered : {false, true}) {
        // Setting WA_UnderMouse directly makes the style draw the hover state without moving a
        // real pointer.
        button.setAttribute(Qt::WA_UnderMouse, hovered);
        // As the window shows it: the view's picture around and behind the button.
        const QImage picture = view.grab(button.geometry()).toImage();
        // The caption and its ground, right of the image and inside the button's edge: the
        // ground is the colour most of it has, the caption what stands out most from it.
        const QImage caption =
            picture.copy(QRect(30, 4, picture.width() - 34, picture.height() - 8));
        const QColor ground = vellomir::testing::CommonestColour(caption);
        const double ratio = vellomir::testing::StrongestContrast(caption, ground);
        QVERIFY2(ratio >= 4.5, qPrintable(QString("%1%2: %3 on " + ground.name())
                                              .arg(button.text())
                                              .arg(hovered ? " under the pointer" : "")
                                              .arg(ratio)));
      }
      // The hover flag and font are restored, so later buttons and grabs see the button as it was.
      button.setAttribute(Qt::WA_UnderMouse, false);
      button.setFont(face);
    };
    // The file list's page, then Exit and Back in the place they share with Next.
    for (int command : {kCmdNext, kCmdSelectFiles, kCmdRemoveFiles}) expect_readable(command);
    // Next is hidden, and Back and Exit are shown in turn, since the three share one place.
    view.Button(kCmdNext)->hide();
    for (int command : {kCmdBack, kCmdExit}) {
      view.Button(command)->show();
      expect_readable(command);
    }

    // The list's column header, measured the same way.
    QHeaderView& header = *view.FileList()->horizontalHeader();
    const QFont face = header.font();
    QFont measured = face;
    measured.setPixelSize(15);
    measured.setBold(true);
    header.setFont(measured);
    // The first 200 px of the header are grabbed with the large bold face, then the font is
    // restored at once.
    const QImage title = header.grab(QRect(0, 0, 200, header.height())).toImage();
    header.setFont(face);
    // A 2 px inset drops the header's border. For example, 200 x 24 becomes 196 x 20.
    const QImage inside = title.copy(title.rect().adjusted(2, 2, -2, -2));
    const QColor ground = vellomir::testing::CommonestColour(inside);
    const double ratio = vellomir::testing::StrongestContrast(inside, ground);
    QVERIFY2(ratio >= 4.5,
             qPrintable(QString("File Name: %1 on %2").arg(ratio).arg(ground.name())));
  }

  // ------------------------------------------------------------------------------------------
  // Status bar, toolbar customisation, window state

  void statusBar() {
    ScriptedUi ui;
    CMainFrame frame;
    ShowFrame(frame);
    QCOMPARE(frame.statusBar()->currentMessage(), QString("Ready"));
    QStatusTipEvent prompt(frame.Command(kCmdRepair)->statusTip());
    // A status tip event shows its text in place of "Ready", and an empty tip brings "Ready" back.
    QCoreApplication::sendEvent(&frame, &prompt);
    QCOMPARE(frame.statusBar()->currentMessage(), QString("Repair selected file(s)"));
    QStatusTipEvent none{QString()};
    QCoreApplication::sendEvent(&frame, &none);
    QCOMPARE(frame.statusBar()->currentMessage(), QString("Ready"));

    QStringList indicators;
    for (QLabel* label : frame.statusBar()->findChildren<QLabel*>()) {
      // Indicator labels are those whose object name equals their text.
      if (label->objectName() == label->text()) indicators.append(label->text());
    }
    QCOMPARE(indicators, (QStringList{"CAP", "NUM", "SCRL"}));
    // The probe replaces the real keyboard state. Unknown (nullopt) is shown disabled, the same as
    // off.
    frame.Indicators()->SetProbe([](LockKey key) -> std::optional<bool> {
      if (key == LockKey::kCaps) return true;
      if (key == LockKey::kNum) return false;
      return std::nullopt;
    });
    QVERIFY(frame.Indicators()->Indicator(LockKey::kCaps)->isEnabled());
    QVERIFY(!frame.Indicators()->Indicator(LockKey::kNum)->isEnabled());
    QVERIFY(!frame.Indicators()->Indicator(LockKey::kScroll)->isEnabled());

    // Each trigger toggles the bar, so two triggers bring it back.
    frame.Command(kCmdStatusBar)->trigger();
    QVERIFY(frame.statusBar()->isHidden());
    frame.Command(kCmdStatusBar)->trigger();
    QVERIFY(!frame.statusBar()->isHidden());
  }

  void customizeHidesToolbarButtonsAndKeepsTheChoice() {
    ScriptedUi ui;
    ui.on_dialog = [](QDialog& dialog) {
      auto& customize = dynamic_cast<CustomizeDialog&>(dialog);
      // Only the Remove Files choice is unchecked before accepting.
      customize.Choice(kCmdRemoveFilesCommand)->setChecked(false);
      return int(QDialog::Accepted);
    };
    auto toolbar_items = [](const CMainFrame& frame) {
      QStringList items;
      for (QAction* action : frame.Toolbar()->actions()) {
        items.append(action->isSeparator() ? QString("-") : action->data().toString());
      }
      return items;
    };
    {
      CMainFrame frame;
      frame.Command(kCmdCustomize)->trigger();
      QCOMPARE(ui.dialog_titles, QStringList{"Customize"});
      QCOMPARE(toolbar_items(frame), (QStringList{"57600", "57603", "-", "57664", "126"}));
      // The command itself stays in the menu.
      QVERIFY(frame.Command(kCmdRemoveFilesCommand)->isVisible());
    }
    CMainFrame restored;
    // A new frame shows the same toolbar, so the choice was stored.
    QCOMPARE(toolbar_items(restored), (QStringList{"57600", "57603", "-", "57664", "126"}));

    // A cancelled dialog changes nothing.
    ui.on_dialog = [](QDialog& dialog) {
      dynamic_cast<CustomizeDialog&>(dialog).Choice(kCmdAbout)->setChecked(false);
      return int(QDialog::Rejected);
    };
    restored.Customize();
    QCOMPARE(toolbar_items(restored), (QStringList{"57600", "57603", "-", "57664", "126"}));
  }

  // Not maximised, the window takes 1000 x 700, or 80 % of a smaller screen, never less than its
  // minimum.
  void normalSize_data() {
    QTest::addColumn<QSize>("available");
    QTest::addColumn<QSize>("minimum");
    QTest::addColumn<QSize>("expected");
    QTest::newRow("a large screen") << QSize(1920, 1040) << QSize(760, 420) << QSize(1000, 700);
    // 80 % of 1024 x 570 is 819.2 x 456, which comes out as 819 x 456.
    QTest::newRow("1024 x 600") << QSize(1024, 570) << QSize(760, 420) << QSize(819, 456);
    QTest::newRow("smaller than the minimum")
        << QSize(800, 480) << QSize(760, 420) << QSize(760, 420);
  }
  void normalSize() {
    QFETCH(QSize, available);
    QFETCH(QSize, minimum);
    QFETCH(QSize, expected);
    QCOMPARE(NormalFrameSize(available, minimum), expected);
  }

  // The window's minimum holds the view's, and a window left smaller than that comes back at its
  // normal size.
  void theWindowNeverComesBackBelowItsMinimum() {
    ScriptedUi ui;
    // Answering yes lets close() succeed, so the size is stored when the frame goes.
    ui.on_question = [](const QString&) { return Answer::kYes; };
    {
      CMainFrame frame;
      QVERIFY(frame.minimumSizeHint().width() >= frame.View()->minimumWidth());
      // The frame's minimum height must exceed the view's, which leaves room for the frame's own
      // bars.
      QVERIFY(frame.minimumSizeHint().height() > frame.View()->minimumHeight());
      frame.show();
      QVERIFY(QTest::qWaitForWindowExposed(&frame));
      QCOMPARE(frame.size(), NormalFrameSize(frame.screen()->availableGeometry().size(),
                                             frame.minimumSizeHint()));
      QVERIFY(frame.close());
    }
    // As an earlier version left it: far below the minimum.
    Settings().setValue("Workspace/MainFrameNormalSize", QSize(217, 100));
    CMainFrame restored;
    restored.show();
    QVERIFY(QTest::qWaitForWindowExposed(&restored));
    QCOMPARE(restored.size(), NormalFrameSize(restored.screen()->availableGeometry().size(),
                                              restored.minimumSizeHint()));
  }

  // A run over three files, the second a large one: the status bar names the file being repaired,
  // the progress bar goes through the steps of each, and "Ready" comes back at the end.
  void theRunShowsItsProgress() {
    FrameRun run;
    // Large enough that its repair spans several reports of progress, now that members confirmed
    // whole are copied instead of compressed again.
    vellomir::testing::WriteDamagedDocument(run.files / "Large.ods", 160 << 20);
    const QString large = QString::fromStdString(run.files / "Large.ods");
    ScriptedUi ui;
    CMainFrame frame;
    ShowFrame(frame);
    // The third file does not exist, so the run still counts it as file 3 of 3.
    ui.file_choices.append(QStringList{run.document, large, run.document + ".missing.ods"});
    frame.View()->OnSelectFiles();
    QStringList messages;
    connect(frame.statusBar(), &QStatusBar::messageChanged, &frame, [&](const QString& message) {
      // Only changes are recorded, so repeated messages collapse into one entry.
      if (messages.isEmpty() || messages.last() != message) messages.append(message);
    });
    QStringList steps, busy_texts;
    bool part_way_shown = false;
    QProgressBar& bar = *frame.View()->ProgressBar();
    connect(frame.statusBar(), &QStatusBar::messageChanged, &frame, [&] {
      // A maximum of 0 is the progress bar's busy mode; its text is recorded whenever the status
      // bar message changes.
      if (bar.maximum() == 0 && !busy_texts.contains(bar.text())) busy_texts.append(bar.text());
    });
    connect(&bar, &QProgressBar::valueChanged, &frame, [&](int value) {
      // The bar's format names the step, so recording the format on each value change collects
      // every step shown.
      if (steps.isEmpty() || steps.last() != bar.format()) steps.append(bar.format());
      // The screenshot is taken once, when the value is between a quarter and three quarters of
      // the maximum during file 2.
      if (!part_way_shown && value > bar.maximum() / 4 && value < bar.maximum() * 3 / 4 &&
          messages.endsWith("Repairing file 2 of 3")) {
        part_way_shown = true;
        vellomir::testing::SaveScreenshot(frame, "frame-running-page-progress");
      }
    });
    ui.folder_choices.append(run.output);
    frame.Command(kCmdRepair)->trigger();
    QVERIFY(WaitForRunEnd(frame));
    // QTRY_COMPARE is used because "Ready" may come back after the run's active state ends.
    QTRY_COMPARE(frame.statusBar()->currentMessage(), QString("Ready"));
    QCOMPARE(messages, (QStringList{"Repairing file 1 of 3", "Repairing file 2 of 3",
                                    "Repairing file 3 of 3", "Ready"}));
    QVERIFY(part_way_shown);
    // A step of unknown amount is named too.
    QVERIFY2(busy_texts.contains("Opening file.."), qPrintable(busy_texts.join(" / ")));
    for (const char* step :
         {"Extracting file content.. %p%", "Making new file.. %p%", "Saving repaired file.. %p%"}) {
      QVERIFY2(steps.contains(step), qPrintable(steps.join(" / ")));
    }
    QVERIFY(frame.View()->ProgressBar()->isHidden());
  }

  void windowAndBarStateAreRestored() {
    ScriptedUi ui;
    ui.on_question = [](const QString&) { return Answer::kYes; };
    {
      CMainFrame frame;
      ShowFrame(frame);
      // Hides the toolbar and the status bar; close() must succeed for the state to be stored.
      frame.Toolbar()->toggleViewAction()->trigger();
      frame.Command(kCmdStatusBar)->trigger();
      QVERIFY(frame.close());
    }
    CMainFrame restored;
    ShowFrame(restored);
    QVERIFY(restored.Toolbar()->isHidden());
    QVERIFY(restored.statusBar()->isHidden());
    // The Status Bar command's check mark follows the restored bar.
    QVERIFY(!restored.Command(kCmdStatusBar)->isChecked());
  }

  // ------------------------------------------------------------------------------------------
  // Closing

  void closingDuringARunIsRefused() {
    FrameRun run;
    ScriptedUi ui;
    CMainFrame frame;
    ShowFrame(frame);
    bool closed_in_run = true;
    QStringList messages_in_run;
    ui.on_dialog = [&](QDialog&) {
      // The run is still active while its completion dialog is open.
      closed_in_run = frame.close();
      messages_in_run = ui.MessageTexts();
      return int(QDialog::Accepted);
    };
    run.Start(frame, ui);
    QVERIFY(WaitForRunEnd(frame));
    QVERIFY(!closed_in_run);
    QCOMPARE(messages_in_run, QStringList{"Please stop current process"});
    QCOMPARE(ui.messages[0].kind, MessageKind::kWarning);
    // Nothing is opened, whereas an accepted close opens the home page.
    QCOMPARE(ui.opened, QList<QUrl>{});
  }

  void closingAsksFirst() {
    ScriptedUi ui;
    CMainFrame frame;
    ShowFrame(frame);
    // Answering no keeps the window open, and nothing is opened.
    ui.on_question = [](const QString&) { return Answer::kNo; };
    frame.Command(kCmdExitProgram)->trigger();
    QVERIFY(frame.isVisible());
    QCOMPARE(ui.MessageTexts(), QStringList{"Do you want to close the software ?"});
    QCOMPARE(ui.messages[0].kind, MessageKind::kQuestion);
    QCOMPARE(ui.opened, QList<QUrl>{});

    ui.on_question = [](const QString&) { return Answer::kYes; };
    frame.View()->Button(kCmdExit)->show();
    frame.View()->OnExit();  // the view's Exit posts the close request
    // The close comes as a posted request, so the test waits for the window to hide. The accepted
    // close then opens the home page.
    QTRY_VERIFY(!frame.isVisible());
    QCOMPARE(ui.opened, QList<QUrl>{QUrl("https://vellomir.example.org/")});
  }

  void homePage() {
    ScriptedUi ui;
    CMainFrame frame;
    frame.Command(kCmdHomePage)->trigger();
    QCOMPARE(ui.opened, QList<QUrl>{QUrl("https://vellomir.example.org/")});
  }

  // ------------------------------------------------------------------------------------------
  // Help

  void helpIsLookedForInTheStartupFolderFirst() {
    vellomir::testing::TempDir folder;
    vellomir::testing::WriteFile(folder / "Vellomir.chm", "help");
    QDir::setCurrent(QString::fromStdString(folder.path()));
    ScriptedUi ui;
    CMainFrame frame;
    // The startup folder is stored with a trailing separator.
    QCOMPARE(frame.StartupFolder(), QString::fromStdString(folder.path()) + "/");
    // Moving to another folder after the frame is created does not change where help is looked
    // for.
    QDir::setCurrent(QDir::tempPath());  // only the folder current at creation counts
    frame.Command(kCmdHelp)->trigger();
    QCOMPARE(ui.opened,
             QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(folder / "Vellomir.chm"))});
    QCOMPARE(ui.MessageTexts(), QStringList{});
  }

  void helpIsFoundBesideTheProgram() {
    vellomir::testing::TempDir elsewhere;
    QDir::setCurrent(QString::fromStdString(elsewhere.path()));
    const QString guide = QCoreApplication::applicationDirPath() + "/Vellomir.html";
    vellomir::testing::WriteFile(guide.toStdString(), "<html></html>");
    ScriptedUi ui;
    CMainFrame frame;
    frame.OpenHelpFile();
    // The guide is removed before the comparisons, so it is gone even when they fail.
    QFile::remove(guide);
    QCOMPARE(ui.opened, QList<QUrl>{QUrl::fromLocalFile(guide)});
    QCOMPARE(ui.MessageTexts(), QStringList{});
  }

  void helpMissing() {
    vellomir::testing::TempDir elsewhere;
    QDir::setCurrent(QString::fromStdString(elsewhere.path()));
    ScriptedUi ui;
    CMainFrame frame;
    // The current folder first, then the program's own, then its installed data folder.
    const QString here = QString::fromStdString(elsewhere.path()) + "/";
    const QString program = QCoreApplication::applicationDirPath() + "/";
    const QString data = QDir::cleanPath(program + "../share/vellomir") + "/";
    QCOMPARE(
        frame.HelpCandidates(),
        (QStringList{here + "Vellomir.chm", here + "Vellomir.html", program + "Vellomir.chm",
                     program + "Vellomir.html", data + "Vellomir.chm", data + "Vellomir.html"}));
    // None of the six places holds a help file, so the lookup must end in the warning.
    for (const QString& candidate : frame.HelpCandidates()) QVERIFY(!QFile::exists(candidate));
    frame.Command(kCmdHelp)->trigger();
    QCOMPARE(ui.MessageTexts(),
             QStringList{"Vellomir.chm file not exist, please reinstall software "});
    QCOMPARE(ui.messages[0].kind, MessageKind::kWarning);
    QCOMPARE(ui.opened, QList<QUrl>{});
  }

  void aboutCommandShowsTheAboutBox() {
    ScriptedUi ui;
    CMainFrame frame;
    frame.Command(kCmdAbout)->trigger();
    // The About command shows a dialog titled "About Vellomir".
    QCOMPARE(ui.dialog_titles, QStringList{"About Vellomir"});
  }
};

VELLOMIR_SHELL_TEST_MAIN(FrameTest)
#include "frame_test.moc"
