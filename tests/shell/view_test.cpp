// The main view: its pages, layout and painting, the file-list commands and real repair runs
// through the window.
#include <QAbstractButton>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLineEdit>
#include <QMainWindow>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QScrollBar>
#include <QSvgRenderer>
#include <QTableWidget>
#include <QTextDocument>
#include <QTimer>
#include <QtMath>
#include <QtTest>
#include <memory>

#include "platform/platform.h"
#include "shell/dialogs.h"
#include "shell/log_pane.h"
#include "shell/outcome_table.h"
#include "shell/rich_edit.h"
#include "shell/shell_texts.h"
#include "shell/vellomir_view.h"
#include "shell_test_support.h"
#include "support/test_support.h"

using namespace vellomir;
using vellomir::testing::BoldRanges;
using vellomir::testing::ScriptedUi;
using vellomir::testing::ShownControls;

namespace {

// The names ShownControls reports for each of the three pages, compared as whole lists so that a
// control missing from a page or shown on the wrong one fails the check: the file list before a
// run, the running page, and the finished page after it.
const QStringList kFileListPage = {"File List", "Next", "Select Files", "Remove Files"};
const QStringList kRunningPage = {"Log", "Progress", "Stop"};
const QStringList kFinishedPage = {"Log", "Outcomes", "Back", "Exit"};
// BoldRanges' text for the instruction: the same ranges the status pane is given as {6, 18} and
// {72, 76} in the layout check, written as "first-last" pairs separated by a space.
const QString kInstructionBold = QStringLiteral("6-18 72-76");

// Paths from TempDir's "/" come back as UTF-8 std::string; this turns them into the QStrings that
// the view and the messages use.
QString U(const std::string& utf8) {
  return QString::fromStdString(utf8);
}

// Reads column 0 of every row, top to bottom. Every listed row needs an item in that column,
// because item() would otherwise give a null pointer here.
QStringList Rows(const CVellomirView& view) {
  QStringList rows;
  for (int row = 0; row < view.FileList()->rowCount(); ++row) {
    rows.append(view.FileList()->item(row, 0)->text());
  }
  return rows;
}

// Lists `rows` top to bottom: the list puts each new row at the top, so they are chosen in the
// reverse order.
void ListRows(CVellomirView& view, ScriptedUi& ui, const QStringList& rows) {
  // For rows {A, B, C} the dialog returns {C, B, A}: C goes on top first, then B above it, then A
  // above both, so the list reads A, B, C.
  QStringList reversed(rows.crbegin(), rows.crend());
  // The choice waits in the scripted interface until the next file dialog the view opens, which
  // OnSelectFiles opens at once.
  ui.file_choices.append(reversed);
  view.OnSelectFiles();
}

// The log pane holds UTF-16 text; comparisons below are made against whole QStrings, so every
// "\r\n" and trailing space counts.
QString LogText(const CVellomirView& view) {
  return QString::fromStdU16String(view.LogPane()->Text());
}

// The outcome table's rows: file name, outcome and repaired file, separated by " | ".
QStringList OutcomeRows(const CVellomirView& view) {
  // Reads the table the finished page shows; a cell with no text leaves two spaces between
  // separators, as in "Beta.ods | Not repaired: ... |  | ".
  const OutcomeTable& table = *view.Outcomes();
  QStringList rows;
  for (int row = 0; row < table.rowCount(); ++row) {
    QStringList cells;
    // The columns are read in this fixed order, so the expected strings below list name, outcome,
    // repaired file and the folder link in that order.
    for (int column : {OutcomeTable::kFileColumn, OutcomeTable::kOutcomeColumn,
                       OutcomeTable::kResultColumn, OutcomeTable::kFolderColumn}) {
      cells.append(table.item(row, column)->text());
    }
    rows.append(cells.join(QStringLiteral(" | ")));
  }
  return rows;
}

// Polls every 5 ms for up to 60 s. qWait keeps the event loop turning, so the calls the worker
// sends to the view are served and the run can end; it returns false if the run is still active
// when time runs out.
bool WaitForRunEnd(CVellomirView& view) {
  QElapsedTimer clock;
  clock.start();
  while (QueryRunActive(&view) != 0 && clock.elapsed() < 60000) QTest::qWait(5);
  return QueryRunActive(&view) == 0;
}

// One listed file's part of the log, as the window shows it.
QString FileHeader(int number, int count, const QString& path) {
  // Each file's block starts with a rule of equals signs, then "Processing File n of m " and the
  // full path, each line ended by "\r\n" with the spaces exactly as the log writes them.
  return QStringLiteral(
             "==================================================================\r\n"
             "Processing File %1 of %2 \r\nFile Name : %3\r\n")
      .arg(number)
      .arg(count)
      .arg(path);
}
// The six step lines of a file that was opened, read and written, followed by the full path of the
// repaired file that the run made.
QString RepairedLines(const QString& result) {
  return QStringLiteral(
             "Opening file..\r\nOpening file Done..\r\nExtracting file content..\r\n"
             "Extracting file content Done..\r\nMaking new file..\r\nMaking new file Done..\r\n"
             "Repaired file name : %1\r\n")
      .arg(result);
}
// A file that cannot be opened gets only these two lines after its header; nothing more is logged
// for it.
const QString kNotOpenedLines = QStringLiteral("Opening file..\r\nOpening file Fail..\r\n");

// The view in a plain main window, maximised on the 1280 x 800 screen.
struct HostedView {
  // Declared before the view, so the frame exists when the view is made with it as parent; the
  // frame then deletes the view as its child.
  QMainWindow frame;
  CVellomirView* view = new CVellomirView(&frame);
  HostedView() {
    frame.setCentralWidget(view);
    // Maximised, so the view takes all the client area of the frame, the size the layout and
    // screenshot checks rely on.
    frame.showMaximized();
  }
};

// Three damaged documents in a folder of their own and an empty output folder.
struct RunFixture {
  // Made first, so the runs' workspace is in place before any document is written; it is removed
  // again when the fixture goes.
  vellomir::testing::ScopedTempFolder temp;  // the workspace of the runs
  vellomir::testing::TempDir sources;
  vellomir::testing::TempDir output;
  QStringList paths;

  // Each document is written with the same filler; the responsiveness check passes 32 << 20, that
  // is 33,554,432, to make the run long.
  explicit RunFixture(size_t filler = 0) {
    for (const char* name : {"Alpha.ods", "Beta.ods", "Gamma.ods"}) {
      vellomir::testing::WriteDamagedDocument(sources / name, filler);
      paths.append(U(sources / name));
    }
  }
  QString Output() const { return U(output.path()); }
  // For an output folder "/tmp/out" and the source ".../Alpha.ods" this gives
  // "/tmp/out/REC_Alpha.ods", the name the run is expected to save under.
  QString Result(const QString& source) const {
    return Output() + QStringLiteral("/REC_") + QFileInfo(source).fileName();
  }
};

// A spreadsheet of 40 rows of two cells with its statistics in meta.xml, its content.xml stored
// last and kept as far as `content_kept` bytes (none: the file ends before content.xml's header).
std::string CountedSpreadsheet(std::optional<size_t> content_kept) {
  using vellomir::testing::ZipBuilder;
  // One sheet named Sheet1 whose rows are appended below; the document is closed only after all 40
  // rows.
  std::string content =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body>"
      "<office:spreadsheet><table:table table:name=\"Sheet1\">";
  // Each row has a numeric cell and a text cell, so 40 rows give the 80 cells that meta.xml states
  // and that the outcome rows report as "of 80".
  for (int row = 1; row <= 40; ++row) {
    const std::string n = std::to_string(row);
    content += "<table:table-row><table:table-cell office:value-type=\"float\" office:value=\"" +
               n + "\"><text:p>" + n +
               "</text:p></table:table-cell><table:table-cell office:value-type=\"string\">"
               "<text:p>row " +
               n + "</text:p></table:table-cell></table:table-row>";
  }
  content += "</table:table></office:spreadsheet></office:body></office:document-content>";
  // The statistics say one table and 80 cells, matching what content.xml holds when it is whole,
  // so a cut file can be measured against them.
  const std::string meta =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-meta "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:meta=\"urn:oasis:names:tc:opendocument:xmlns:meta:1.0\"><office:meta>"
      "<meta:document-statistic meta:table-count=\"1\" meta:cell-count=\"80\"/></office:meta>"
      "</office:document-meta>";
  // The manifest names the root as a spreadsheet and both XML parts; its entries are appended in a
  // loop and it is closed after them.
  std::string manifest =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<manifest:manifest "
      "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
      "<manifest:file-entry manifest:full-path=\"/\" "
      "manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet\"/>";
  for (const char* part : {"meta.xml", "content.xml"}) {
    manifest += std::string("<manifest:file-entry manifest:full-path=\"") + part +
                "\" manifest:media-type=\"text/xml\"/>";
  }
  manifest += "</manifest:manifest>";
  ZipBuilder zip;
  // The mimetype goes first, then meta.xml and the manifest, so that all of these survive whatever
  // cut is made in content.xml later.
  zip.Add(ZipBuilder::Simple("mimetype", "application/vnd.oasis.opendocument.spreadsheet", 0));
  zip.Add(ZipBuilder::Simple("meta.xml", meta, 8));
  zip.Add(ZipBuilder::Simple("META-INF/manifest.xml", manifest, 8));
  // content.xml is added last and its placement is kept, so both its local header offset and the
  // start of its data are known for the cut.
  const ZipBuilder::Placed placed = zip.Add(ZipBuilder::Simple("content.xml", content, 0));
  // Everything after the cut is dropped, including any bytes bytes() puts after content.xml. With
  // 1500 the file ends 1500 bytes into content.xml's data; with nothing kept it ends just before
  // content.xml's local header.
  return zip.bytes().substr(
      0, content_kept ? placed.data_offset + *content_kept : placed.header_offset);
}

// Presses Stop as soon as the header of file `number` is in the log: posted, so that the worker is
// under way, not waiting inside a call of its own, when the question opens.
void StopWhenFileStarts(CVellomirView& view, int number, QStringList* shown_after_answer) {
  // Shared by every copy of the handlers, so only the first log change that shows the file's
  // header presses Stop; later changes return at once.
  auto pressed = std::make_shared<bool>(false);
  // The view is the connection's context, so the handler goes when the view does; every change of
  // the log runs it.
  QObject::connect(view.LogPane(), &RepairLogPane::LogChanged, &view, [=, &view] {
    // The " of" keeps number 1 from matching "Processing File 12 of"; for number 2 the match is
    // "Processing File 2 of".
    if (*pressed || !LogText(view).contains(QString("Processing File %1 of").arg(number))) return;
    *pressed = true;
    // Queued, so OnStop runs from the event loop after this handler and the log update have
    // returned, not inside the signal.
    QMetaObject::invokeMethod(
        &view,
        [=, &view] {
          // OnStop asks its question through the scripted interface and returns after the answer;
          // the controls shown then are written through the caller's pointer, which must outlive
          // the run.
          view.OnStop();
          *shown_after_answer = ShownControls(view);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace

// Each private slot is one check run by the Qt test framework; the _data slots give the rows for
// the slot of the same name.
class ViewTest : public QObject {
  Q_OBJECT

 private slots:
  // Every check starts from the temporary folder, so relative paths and anything written there
  // never land in the folder the program was started from.
  void init() { QDir::setCurrent(QDir::tempPath()); }

  // A new view shows the file-list page with its instruction, has no run and no output folder, and
  // gives the list's one column a width of 1000.
  void creationShowsTheFileListPage() {
    ScriptedUi ui;
    CVellomirView view;
    QCOMPARE(ShownControls(view), kFileListPage);
    QVERIFY(view.IsFileListVisible());
    // The instruction begins with a line break, so it starts on the second line of the pane.
    QCOMPARE(view.StatusPane()->toPlainText(), QString("\nClick Select Files to select and list "
                                                       ".ods file(s) for repairing.\nClick Next "
                                                       "to repair the listed file(s)."));
    QCOMPARE(BoldRanges(view), kInstructionBold);
    // QueryRunActive gives zero while no run is active and a non-zero value during one, as the run
    // checks below show.
    QCOMPARE(QueryRunActive(&view), quintptr(0));
    QVERIFY(view.OutputFolderPath().empty());
    QCOMPARE(view.FileList()->horizontalHeaderItem(0)->text(), QString("File Name"));
    QCOMPARE(view.FileList()->columnWidth(0), 1000);
  }

  // The numbers are the command ids Button looks up. Only Stop has no picture; every button with a
  // picture shows it at 24 x 24.
  void buttonsCarryTheirCommands_data() {
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("hasImage");
    QTest::newRow("Next") << 59394 << "Next" << true;
    QTest::newRow("Select Files") << 59395 << "Select Files" << true;
    QTest::newRow("Remove Files") << 59396 << "Remove Files" << true;
    QTest::newRow("Back") << 59397 << "Back" << true;
    QTest::newRow("Stop") << 59398 << "Stop" << false;
    QTest::newRow("Exit") << 59399 << "Exit" << true;
  }
  void buttonsCarryTheirCommands() {
    QFETCH(int, command);
    QFETCH(QString, caption);
    QFETCH(bool, hasImage);
    CVellomirView view;
    QAbstractButton* button = view.Button(command);
    QVERIFY(button != nullptr);
    QCOMPARE(button->text(), caption);
    // A null icon means no picture, so this holds exactly when the row says the button has one.
    QCOMPARE(!button->icon().isNull(), hasImage);
    if (hasImage) QCOMPARE(button->iconSize(), QSize(24, 24));
  }

  // The layout table at a wide and at a narrow client area, in pixels of the client area.
  void layoutFollowsTheClientArea_data() {
    // Worked numbers for 800 x 600: the list runs from x 20 to 780 and from y 130 to 530; Next
    // sits at 800 − 20 − 80 = 700, 40 pixels above the bottom; Exit is 100 further left at 600;
    // the status pane starts at 75 and is 600 − 75 = 525 wide, ending at Exit.
    QTest::addColumn<QSize>("client");
    QTest::addColumn<QRect>("status");
    QTest::addColumn<QRect>("list");
    QTest::addColumn<QRect>("log");
    QTest::addColumn<QRect>("progress");
    QTest::addColumn<QRect>("next");
    QTest::addColumn<QRect>("exit");
    QTest::newRow("800 x 600") << QSize(800, 600) << QRect(75, 550, 525, 45)
                               << QRect(20, 130, 760, 400) << QRect(20, 130, 760, 380)
                               << QRect(20, 512, 760, 18) << QRect(700, 560, 80, 30)
                               << QRect(600, 560, 80, 30);
    // At 356 x 420 the same rules give a list 316 wide and 220 high, Next at 256 and Exit at 156,
    // leaving the status pane 156 − 75 = 81 pixels.
    QTest::newRow("356 x 420") << QSize(356, 420) << QRect(75, 370, 81, 45)
                               << QRect(20, 130, 316, 220) << QRect(20, 130, 316, 200)
                               << QRect(20, 332, 316, 18) << QRect(256, 380, 80, 30)
                               << QRect(156, 380, 80, 30);
  }
  void layoutFollowsTheClientArea() {
    QFETCH(QSize, client);
    QFETCH(QRect, status);
    QFETCH(QRect, list);
    QFETCH(QRect, log);
    QFETCH(QRect, progress);
    QFETCH(QRect, next);
    QFETCH(QRect, exit);
    // One map holds both the panes, keyed by the view's constants, and the buttons, keyed by their
    // command ids; a missing key reads as an empty rectangle and fails the comparison.
    const QMap<int, QRect> layout = CVellomirView::LayoutFor(client);
    QCOMPARE(layout[CVellomirView::kStatusPane], status);
    QCOMPARE(layout[CVellomirView::kFileList], list);
    QCOMPARE(layout[CVellomirView::kLogPane], log);
    QCOMPARE(layout[CVellomirView::kProgressBar], progress);
    // Next, Back and Stop never show on the same page, so they share one place.
    for (int shared : {kCmdNext, kCmdBack, kCmdStop}) QCOMPARE(layout[shared], next);
    QCOMPARE(layout[kCmdExit], exit);
    QCOMPARE(layout[kCmdSelectFiles], QRect(20, 95, 100, 30));
    QCOMPARE(layout[kCmdRemoveFiles], QRect(140, 95, 100, 30));
    // The log pane sits in the list's place and ends 20 pixels higher; the progress bar takes
    // the room between.
    QCOMPARE(log.bottom(), list.bottom() - 20);
    // At 800 x 600 the log ends at y 509 and the list at 529; the bar runs from 512 to 529, inside
    // that gap.
    QVERIFY(progress.top() > log.bottom() && progress.bottom() <= list.bottom());

    // The window places its controls by the table.
    CVellomirView view;
    // A client area below the view's minimum is raised to it, and the layout is recomputed for the
    // size the view really has.
    view.resize(client.expandedTo(view.minimumSize()));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QMap<int, QRect> placed = CVellomirView::LayoutFor(view.size());
    QCOMPARE(view.StatusPane()->geometry(), placed[CVellomirView::kStatusPane]);
    QCOMPARE(view.FileList()->geometry(), placed[CVellomirView::kFileList]);
    QCOMPARE(view.LogPane()->geometry(), placed[CVellomirView::kLogPane]);
    QCOMPARE(view.ProgressBar()->geometry(), placed[CVellomirView::kProgressBar]);
    QCOMPARE(view.Button(kCmdNext)->geometry(), placed[kCmdNext]);
    QCOMPARE(view.Button(kCmdExit)->geometry(), placed[kCmdExit]);
  }

  // At the smallest size the view allows, and at a usual one, every control of every page lies
  // whole inside the view, clear of the others and of the pictures, and shows what it must: the
  // status pane each of its texts without a cut line, the list and the log a few rows. One pixel
  // narrower or lower, something would be cut.
  void everyControlIsWholeAtTheMinimumAndAtAUsualSize_data() {
    // Run once at the least size the view accepts and once at 1280 x 800.
    QTest::addColumn<bool>("atTheMinimum");
    QTest::newRow("the minimum") << true;
    QTest::newRow("1280 x 800") << false;
  }
  void everyControlIsWholeAtTheMinimumAndAtAUsualSize() {
    QFETCH(bool, atTheMinimum);
    ScriptedUi ui;
    HostedView hosted;
    CVellomirView& view = *hosted.view;
    const QSize minimum = view.minimumSize();
    // The view's minimum is at least the 356-pixel header wide and more than 200 high.
    QVERIFY(minimum.width() >= 356 && minimum.height() > 200);
    // A maximised frame keeps its size, so it is shown normally before being resized.
    hosted.frame.showNormal();
    hosted.frame.resize(1280, 800);
    // The frame's smallest hint brings the view down to its own minimum.
    if (atTheMinimum) hosted.frame.resize(hosted.frame.minimumSizeHint());
    // At the minimum this waits until the view has shrunk to it; at 1280 x 800 it compares the
    // size with itself and passes at once.
    QTRY_COMPARE(view.size(), atTheMinimum ? minimum : view.size());
    const QSize client = view.size();
    if (!atTheMinimum) QVERIFY(client.width() > 1000 && client.height() > 600);
    const QMap<int, QRect> layout = CVellomirView::LayoutFor(client);
    // The painted header is 356 x 71 at the top left, and the help picture is 48 x 48 at x 20, 50
    // pixels above the bottom, as the paint plan draws them.
    const QRect header(0, 0, 356, 71), help(20, client.height() - 50, 48, 48);
    // The layout keys shown on each page, in the order of the three page lists above.
    const QList<QList<int>> pages = {
        {CVellomirView::kStatusPane, CVellomirView::kFileList, kCmdNext, kCmdSelectFiles,
         kCmdRemoveFiles},
        {CVellomirView::kStatusPane, CVellomirView::kLogPane, CVellomirView::kProgressBar,
         kCmdStop},
        {CVellomirView::kStatusPane, CVellomirView::kLogPane, kCmdBack, kCmdExit}};
    for (const QList<int>& page : pages) {
      for (int a : page) {
        // The whole rectangle must lie inside the client area; the number of the failing key is
        // printed.
        QVERIFY2(QRect(QPoint(0, 0), client).contains(layout[a]), qPrintable(QString::number(a)));
        QVERIFY(!layout[a].intersects(header) && !layout[a].intersects(help));
        // Controls are only checked against others on the same page; the log may share room with
        // the list because they never show together.
        for (int b : page) {
          QVERIFY2(a == b || !layout[a].intersects(layout[b]),
                   qPrintable(QString("%1 and %2 overlap").arg(a).arg(b)));
        }
      }
    }
    // What the controls show, measured on the controls themselves.
    CRichEditCtrlQv& status = *view.StatusPane();
    // Events are processed first so the pane has laid out its new text; the text is whole when no
    // line is wider than the viewport and the text's height, less one margin, fits in it.
    auto status_whole = [&status] {
      QCoreApplication::processEvents();
      const QTextDocument& document = *status.document();
      return document.idealWidth() <= status.viewport()->width() &&
             document.size().height() - document.documentMargin() <= status.viewport()->height();
    };
    // The instruction with its own bold ranges, the text shown during a run, and three end-of-run
    // texts built from tallies with counts up to 1000, so the longest numbers are measured too.
    const std::vector<std::pair<std::u16string, std::vector<BoldRange>>> texts = {
        {std::u16string(kInstructionText), {{6, 18}, {72, 76}}},
        {std::u16string(kRunningText), {}},
        {EndOfRunStatusText(RunTally{1, 1, 0, false}), {}},
        {EndOfRunStatusText(RunTally{1000, 1, 999, false}), {}},
        {EndOfRunStatusText(RunTally{1000, 999, 0, true}), {}}};
    for (const auto& [text, bold] : texts) {
      status.SetText(QString::fromStdU16String(text));
      // Texts given no ranges take them from EndOfRunBoldRanges; each range is selected and made
      // bold before the fit is measured, since bold letters are wider.
      for (const BoldRange& range : bold.empty() ? EndOfRunBoldRanges(text) : bold) {
        status.SelectCharacters(range.first, range.last);
        status.ToggleSelectionBold();
      }
      QVERIFY2(status_whole(), qPrintable(QString::fromStdU16String(text)));
    }
    // Default row height of the list, used to ask for room for three rows below.
    const int row = view.FileList()->verticalHeader()->defaultSectionSize();
    view.FileList()->show();
    // Its 1000-pixel column needs a scroll bar wherever the list is narrower.
    if (view.FileList()->width() < 1000)
      QTRY_VERIFY(view.FileList()->horizontalScrollBar()->isVisible());
    QVERIFY(view.FileList()->viewport()->height() >= 3 * row);
    view.LogPane()->show();
    // The margin is rounded up so three whole lines plus the top margin must fit in the log's
    // viewport.
    const int log_margin = qCeil(view.LogPane()->document()->documentMargin());
    QVERIFY(view.LogPane()->viewport()->height() >=
            log_margin + 3 * view.LogPane()->fontMetrics().lineSpacing());
    // The screenshot and the one-pixel-smaller checks apply only at the minimum.
    if (!atTheMinimum) return;
    vellomir::testing::SaveScreenshot(hosted.frame, "view-at-the-minimum");
    // The minimum is the least: one pixel less in either direction cuts something.
    QVERIFY(!CVellomirView::StatusTexts().isEmpty());
    bool a_text_is_cut = false;
    for (const QString& text : CVellomirView::StatusTexts()) {
      // A text that no longer fits one pixel narrower means the width could not shrink; otherwise
      // the width must be held by the 356-pixel header.
      a_text_is_cut = a_text_is_cut ||
                      !view.StatusTextFits(text, layout[CVellomirView::kStatusPane].width() - 1);
    }
    QVERIFY(a_text_is_cut || minimum.width() == 356);
    // A second view, its minimum lifted so it can be sized one pixel lower than the first view's
    // minimum.
    CVellomirView lower;
    lower.setMinimumSize(0, 0);
    lower.resize(minimum.width(), minimum.height() - 1);
    lower.LogPane()->show();
    lower.show();
    QVERIFY(QTest::qWaitForWindowExposed(&lower));
    // Once the list has laid out its scroll bar.
    auto something_short = [&] {
      const bool list_short = lower.FileList()->viewport()->height() < 3 * row;
      const bool log_short = lower.LogPane()->viewport()->height() <
                             log_margin + 3 * lower.LogPane()->fontMetrics().lineSpacing();
      return list_short || log_short;
    };
    // Retried because the list and the log settle their viewports after showing; something must
    // fall short of three rows or three lines.
    QTRY_VERIFY(something_short());
  }

  // The header: the logo panel against the right edge with the filler between, or right after
  // the name when the client area is 356 pixels wide or less.
  void paintingFollowsTheHeaderRule_data() {
    // Three header steps are listed when the filler is drawn and two when it is not; the name
    // always starts at 0 and is 194 wide.
    QTest::addColumn<QSize>("client");
    QTest::addColumn<QList<QRect>>("header");  // 310, 312 and, when drawn, 313
    // At 356 the logo's place is 356 − 173 = 183, so no filler is drawn.
    QTest::newRow("356, narrow") << QSize(356, 300)
                                 << QList<QRect>{{0, 0, 194, 71}, {183, 0, 173, 71}};
    QTest::newRow("357, one pixel of filler")
        << QSize(357, 300) << QList<QRect>{{0, 0, 194, 71}, {184, 0, 173, 71}, {183, 0, 1, 71}};
    // At 800 the logo stands at 800 − 173 = 627 and the filler covers 183 to 627, 444 pixels.
    QTest::newRow("800, wide") << QSize(800, 300)
                               << QList<QRect>{
                                      {0, 0, 194, 71}, {627, 0, 173, 71}, {183, 0, 444, 71}};
  }
  void paintingFollowsTheHeaderRule() {
    QFETCH(QSize, client);
    QFETCH(QList<QRect>, header);
    // PaintPlan is static and gives the steps in drawing order, so the order is compared as well
    // as the places.
    const std::vector<PaintStep> plan = CVellomirView::PaintPlan(client);
    const int footer = client.height();
    std::vector<PaintStep> expected;
    // Bitmap ids for the header steps; each row's rectangles are matched with them in this order.
    const int ids[] = {310, 312, 313};
    for (int i = 0; i < header.size(); ++i) expected.push_back({ids[i], header[i]});
    // The body, id 0, fills from the header down to 50 above the bottom; at 300 high that is y 71,
    // 179 high.
    expected.push_back({0, QRect(0, 71, client.width(), footer - 50 - 71)});
    // The footer starts 60 above the bottom and is 71 high; the help picture follows it at 50
    // above the bottom.
    expected.push_back({323, QRect(0, footer - 60, client.width(), 71)});
    expected.push_back({314, QRect(20, footer - 50, 48, 48)});
    QCOMPARE(plan.size(), expected.size());
    for (size_t i = 0; i < plan.size(); ++i) {
      QCOMPARE(plan[i].bitmap, expected[i].bitmap);
      QCOMPARE(plan[i].target, expected[i].target);
    }
  }

  // On a screen of two device pixels per unit the pictures are drawn from their sources at that
  // resolution, not enlarged from the one-unit drawing.
  void artworkIsDrawnAtTheScreensResolution() {
    // Renders an SVG straight at the given pixel size on white, giving the reference a sharp
    // drawing should match.
    auto source = [](const QString& svg, QSize pixels) {
      QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
      image.fill(Qt::white);
      QPainter painter(&image);
      QSvgRenderer(svg).render(&painter, QRectF(QPointF(0, 0), QSizeF(pixels)));
      return image;
    };
    // The largest difference in any colour channel over all pixels; both images must be the same
    // size.
    auto differs = [](const QImage& a, const QImage& b) {
      int worst = 0;
      for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
          const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
          worst = qMax(worst, qMax(qAbs(p.red() - q.red()),
                                   qMax(qAbs(p.green() - q.green()), qAbs(p.blue() - q.blue()))));
        }
      }
      return worst;
    };
    // Twice 800 x 600 in pixels with a ratio of 2, so Draw paints the 800 x 600 view in units and
    // each unit gets two pixels.
    QImage drawn(QSize(800, 600) * 2, QImage::Format_ARGB32_Premultiplied);
    drawn.setDevicePixelRatio(2);
    {
      QPainter painter(&drawn);
      CVellomirView::Draw(painter, QSize(800, 600));
    }
    // 388 x 142 pixels is the 194 x 71 name at twice its size.
    const QImage name = drawn.copy(0, 0, 388, 142);
    const QImage sharp = source(":/art/header_name.svg", QSize(388, 142));
    const QImage enlarged = source(":/art/header_name.svg", QSize(194, 71))
                                .scaled(388, 142, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // The sharp and the enlarged references differ by more than 40 levels, so the limit of 2 below
    // can tell which of the two was drawn.
    QVERIFY(differs(sharp, enlarged) > 40);  // the check can tell the two apart
    QVERIFY(differs(name.convertToFormat(sharp.format()), sharp) <= 2);

    CVellomirView view;
    // Asked at 24 x 24 units with a ratio of 2, a pixmap drawn at that resolution is 48 x 48
    // pixels.
    const QPixmap next = view.Button(kCmdNext)->icon().pixmap(QSize(24, 24), 2.0);
    QCOMPARE(next.size(), QSize(48, 48));
    QImage icon(48, 48, QImage::Format_ARGB32_Premultiplied);
    // White ground, as the reference is rendered on white, so transparent edges are compared on
    // the same colour.
    icon.fill(Qt::white);
    {
      QImage pixels = next.toImage();
      // With a ratio of 1 the 48 x 48 pixels are drawn one to one instead of being shrunk to 24 x
      // 24 units.
      pixels.setDevicePixelRatio(1);  // compared pixel for pixel
      QPainter painter(&icon);
      painter.drawImage(0, 0, pixels);
    }
    // Drawn on a transparent ground first, so its edges may differ by a few levels.
    const int icon_difference = differs(icon, source(":/art/button_next.svg", QSize(48, 48)));
    const QImage enlarged_icon =
        source(":/art/button_next.svg", QSize(24, 24))
            .scaled(48, 48, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // The icon must be within 8 levels of the sharp drawing while the enlarged one differs by more
    // than 40; the measured difference is printed on failure.
    QVERIFY2(icon_difference <= 8 &&
                 differs(enlarged_icon, source(":/art/button_next.svg", QSize(48, 48))) > 40,
             qPrintable(QString::number(icon_difference)));
  }

  void paintingCoversTheClientArea() {
    CVellomirView view;
    view.resize(600, 400);
    // Filled with magenta first, so any sample still magenta after Draw is a spot Draw left
    // unpainted.
    QImage picture(view.size(), QImage::Format_RGB32);
    picture.fill(Qt::magenta);
    {
      QPainter painter(&picture);
      CVellomirView::Draw(painter, view.size());
    }
    // Every seventh pixel in both directions is sampled.
    for (int y = 0; y < picture.height(); y += 7) {
      for (int x = 0; x < picture.width(); x += 7) {
        QVERIFY2(picture.pixelColor(x, y) != QColor(Qt::magenta),
                 qPrintable(QString("unpainted at %1,%2").arg(x).arg(y)));
      }
    }
    // Near the middle of a 600 x 400 area lies the body, painted in this light colour.
    QCOMPARE(picture.pixelColor(300, 200), QColor(255, 255, 240));  // the body
  }

  // ------------------------------------------------------------------------------------------
  // Select Files

  void selectFiles_data() {
    // Rows listed before the dialog, top to bottom; ListRows puts them there.
    QTest::addColumn<QStringList>("rows");  // top to bottom before
    QTest::addColumn<QVariant>("chosen");   // QStringList, or nothing for a cancelled dialog
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QStringList>("messages");
    const QString a = "/data/A.ods", b = "/data/B.ods", c = "/data/C.ods", d = "/data/D.ods";
    // C goes on top, then D above it, so the list reads D, C, B, A.
    QTest::newRow("new files go on top, newest first")
        << QStringList{a, b} << QVariant(QStringList{c, d}) << QStringList{d, c, b, a}
        << QStringList{};
    // A listed file again: the list reads B, A after a dialog that returns nothing.
    QTest::newRow("a cancelled dialog reverses the rows")
        << QStringList{a, b} << QVariant() << QStringList{b, a} << QStringList{};
    // B is listed already, so it is named in a warning and not added; only C goes on top.
    QTest::newRow("a listed file is refused with its message")
        << QStringList{a, b} << QVariant(QStringList{b, c}) << QStringList{c, b, a}
        << QStringList{b + " already exist in the list"};
    // The second C is refused like a file listed already, with its message.
    QTest::newRow("a file chosen twice in one dialog is listed once")
        << QStringList{} << QVariant(QStringList{c, c}) << QStringList{c}
        << QStringList{c + " already exist in the list"};
    // The comparison of paths keeps letter case, so both spellings are listed.
    QTest::newRow("the same path in other letter case is another file")
        << QStringList{"/data/book.ods"} << QVariant(QStringList{"/data/BOOK.ODS"})
        << QStringList{"/data/BOOK.ODS", "/data/book.ods"} << QStringList{};
    // ".ods" anywhere in the name, in any letter case, is enough; x.xls is left out without a
    // message. y.Ods was chosen last and so is on top.
    QTest::newRow("any name holding .ods is listed, others are dropped silently")
        << QStringList{} << QVariant(QStringList{"/data/x.ods.bak", "/data/x.xls", "/data/y.Ods"})
        << QStringList{"/data/y.Ods", "/data/x.ods.bak"} << QStringList{};
  }
  void selectFiles() {
    QFETCH(QStringList, rows);
    QFETCH(QVariant, chosen);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, messages);
    ScriptedUi ui;
    CVellomirView view;
    // An empty list is left alone, since ListRows would otherwise open a dialog with an empty
    // choice.
    if (!rows.isEmpty()) ListRows(view, ui, rows);
    QCOMPARE(Rows(view), rows);

    // With nothing queued the scripted dialog has no choice to return, which the view treats as a
    // cancelled dialog.
    if (chosen.isValid()) ui.file_choices.append(chosen.toStringList());
    view.OnSelectFiles();
    QCOMPARE(Rows(view), expected);
    QCOMPARE(ui.MessageTexts(), messages);
    // Every message shown here must be a warning.
    for (const ScriptedUi::Message& message : ui.messages) {
      QCOMPARE(message.kind, MessageKind::kWarning);
    }
    // The title and filter of the file dialog are checked in every row.
    QCOMPARE(ui.file_title, QString("Select file(s) to repair"));
    QCOMPARE(ui.file_filter, QString("Calc File(*.ods)"));
  }

  void rowsHaveAnIconByTheirNameAlone() {
    ScriptedUi ui;
    CVellomirView view;
    // Neither file exists: the icon comes from the name.
    ListRows(view, ui, {"/nowhere/a.ods", "/nowhere/b.ods.bak"});
    // Neither path exists, so the icon cannot come from the file; a name ending in ".ods.bak"
    // still gets one.
    QVERIFY(!view.FileList()->item(0, 0)->icon().isNull());
    QVERIFY(!view.FileList()->item(1, 0)->icon().isNull());
  }

  void networkMessageWhileANetworkRowIsListed() {
    const QString network =
        "You are selecting the file from network. \r\nIt's advisable to copy the file to local "
        "computer for better saving results ";
    ScriptedUi ui;
    CVellomirView view;
    // Replaces the view's look-up of a path's file system type: paths under /mnt/share/ count as
    // nfs4 and all others as ext4.
    view.SetFileSystemTypeProbe([](const QString& path) {
      return path.startsWith("/mnt/share/") ? QString("nfs4") : QString("ext4");
    });

    ListRows(view, ui, {"/home/me/local.ods"});
    QCOMPARE(ui.MessageTexts(), QStringList{});

    // Two network rows in one choice: the message once.
    ui.file_choices.append(QStringList{"//server/share/x.ods", "\\\\server\\share\\y.ods"});
    view.OnSelectFiles();
    QCOMPARE(ui.MessageTexts(), QStringList{network});

    // Shown again at every later Select Files while such a row exists, a cancelled one too.
    view.OnSelectFiles();
    QCOMPARE(ui.MessageTexts(), (QStringList{network, network}));

    // Selects every row but the local one and removes them, so no network row is left.
    view.FileList()->clearSelection();
    for (int row = 0; row < view.FileList()->rowCount(); ++row) {
      if (Rows(view)[row] != "/home/me/local.ods") view.FileList()->item(row, 0)->setSelected(true);
    }
    view.OnRemoveFiles();
    ui.messages.clear();
    // No network row is listed, so a cancelled Select Files shows nothing.
    view.OnSelectFiles();
    QCOMPARE(ui.MessageTexts(), QStringList{});

    // A file on a network file system counts like a network path.
    ui.file_choices.append(QStringList{"/mnt/share/z.ods"});
    view.OnSelectFiles();
    QCOMPARE(ui.MessageTexts(), QStringList{network});
  }

  void fileSystemKinds_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("network");
    QTest::addColumn<bool>("optical");
    QTest::newRow("ext4") << "ext4" << false << false;
    QTest::newRow("tmpfs") << "tmpfs" << false << false;
    QTest::newRow("nfs4") << "nfs4" << true << false;
    QTest::newRow("cifs") << "cifs" << true << false;
    QTest::newRow("smb3") << "smb3" << true << false;
    // A FUSE file system counts by the part after "fuse.", as sshfs does here.
    QTest::newRow("sshfs") << "fuse.sshfs" << true << false;
    QTest::newRow("iso9660") << "iso9660" << false << true;
    QTest::newRow("udf") << "udf" << false << true;
    // An empty type is neither network nor optical.
    QTest::newRow("unknown") << "" << false << false;
  }
  void fileSystemKinds() {
    QFETCH(QString, type);
    QFETCH(bool, network);
    QFETCH(bool, optical);
    QCOMPARE(IsNetworkFileSystem(type), network);
    QCOMPARE(IsOpticalDiscFileSystem(type), optical);
  }

  // ------------------------------------------------------------------------------------------
  // Remove Files

  void removeFiles_data() {
    // Indexes into the five rows, counted from the top.
    QTest::addColumn<QList<int>>("selected");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QStringList>("messages");
    const QStringList five = {"/d/1.ods", "/d/2.ods", "/d/3.ods", "/d/4.ods", "/d/5.ods"};
    QTest::newRow("rows 1, 2 and 3 of five")
        << QList<int>{1, 2, 3} << QStringList{"/d/1.ods", "/d/5.ods"} << QStringList{};
    QTest::newRow("the first and the last")
        << QList<int>{0, 4} << QStringList{"/d/2.ods", "/d/3.ods", "/d/4.ods"} << QStringList{};
    QTest::newRow("all") << QList<int>{0, 1, 2, 3, 4} << QStringList{} << QStringList{};
    // With no row selected the list stays as it was and the message asks for a selection.
    QTest::newRow("none selected")
        << QList<int>{} << five << QStringList{"Please select file to remove"};
  }
  void removeFiles() {
    QFETCH(QList<int>, selected);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, messages);
    ScriptedUi ui;
    CVellomirView view;
    ListRows(view, ui, {"/d/1.ods", "/d/2.ods", "/d/3.ods", "/d/4.ods", "/d/5.ods"});
    view.FileList()->clearSelection();
    for (int row : selected) view.FileList()->item(row, 0)->setSelected(true);
    view.OnRemoveFiles();
    QCOMPARE(Rows(view), expected);
    QCOMPARE(ui.MessageTexts(), messages);
  }

  void removeFilesFromAnEmptyList() {
    ScriptedUi ui;
    CVellomirView view;
    view.OnRemoveFiles();
    QCOMPARE(ui.MessageTexts(), QStringList{"Please select file to remove"});
  }

  void theDeleteKeyRemovesTheSelectedRows() {
    ScriptedUi ui;
    HostedView hosted;
    // Key presses go to the focused widget only when the window is active.
    QVERIFY(QTest::qWaitForWindowActive(&hosted.frame));
    CVellomirView& view = *hosted.view;
    ListRows(view, ui, {"/d/1.ods", "/d/2.ods", "/d/3.ods"});
    view.FileList()->setFocus();
    view.FileList()->clearSelection();
    view.FileList()->item(1, 0)->setSelected(true);
    QTest::keyClick(view.FileList(), Qt::Key_Delete);
    QCOMPARE(Rows(view), (QStringList{"/d/1.ods", "/d/3.ods"}));
    QCOMPARE(ui.MessageTexts(), QStringList{});
    view.FileList()->clearSelection();
    // Delete with nothing selected gives the same message as Remove Files.
    QTest::keyClick(view.FileList(), Qt::Key_Delete);
    QCOMPARE(ui.MessageTexts(), QStringList{"Please select file to remove"});
  }

  // Tab walks the controls of a page in reading order and never gets stuck in the list.
  void tabReachesEveryControlOfThePage() {
    ScriptedUi ui;
    HostedView hosted;
    QVERIFY(QTest::qWaitForWindowActive(&hosted.frame));
    CVellomirView& view = *hosted.view;
    ListRows(view, ui, {"/d/1.ods", "/d/2.ods"});
    // The buttons are matched by their captions in the expected lists; the list and the log get
    // names here so the walk can report them.
    view.FileList()->setObjectName("File List");
    view.LogPane()->setObjectName("Log");
    // Presses Tab up to steps times from start and records the name of the widget that has the
    // focus after each press, or "nothing" if none has it.
    auto walk = [](QWidget* start, int steps) {
      start->setFocus();
      QStringList visited;
      for (int i = 0; i < steps && QApplication::focusWidget() != nullptr; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited.append(QApplication::focusWidget() ? QApplication::focusWidget()->objectName()
                                                   : QString("nothing"));
      }
      return visited;
    };
    // Four presses from Select Files come back to it, so the focus cycles through the page's four
    // controls and leaves the list again.
    QCOMPARE(walk(view.Button(kCmdSelectFiles), 4),
             (QStringList{"Remove Files", "File List", "Next", "Select Files"}));

    // The finished page: the log, the outcomes below it, then Exit and Back as they stand from
    // left to right.
    vellomir::testing::ScopedTempFolder temp;
    // Empties the list and lists a file that does not exist, so the run ends quickly and writes
    // nothing.
    view.FileList()->selectAll();
    view.OnRemoveFiles();
    ListRows(view, ui, {"/nowhere/missing.ods"});
    // The temporary folder is chosen as the output folder.
    ui.folder_choices = {QDir::tempPath()};
    view.OnNext();
    QVERIFY(WaitForRunEnd(view));
    QTRY_COMPARE(ShownControls(view), kFinishedPage);
    // The completion dialog had the focus; the window has it back.
    QApplication::setActiveWindow(&hosted.frame);
    QVERIFY(QTest::qWaitForWindowActive(&hosted.frame));
    // From the log, four presses pass through the outcomes, Exit and Back and come back to the
    // log.
    QCOMPARE(walk(view.LogPane(), 4), (QStringList{"Outcomes", "Exit", "Back", "Log"}));
  }

  // ------------------------------------------------------------------------------------------
  // Dropped files

  // Files and folders dropped on the list are listed as Select Files lists what it is given: a
  // folder gives its own .ods files, a file listed already is named in the message, other files
  // are left out. A drop with nothing the list would take is refused.
  void droppedFilesAndFoldersAreListed() {
    vellomir::testing::TempDir files;
    for (const char* name :
         {"a.ods", "notes.txt", "more/b.ods", "more/c.ODS", "more/d.txt", "more/deeper/e.ods"}) {
      // The parent folder of each file is made first, so the nested names can be written.
      vellomir::testing::MakeFolders(QFileInfo(U(files / name)).path().toStdString());
      vellomir::testing::WriteFile(files / name, "x");
    }
    const QString a = U(files / "a.ods"), more = U(files / "more");
    ScriptedUi ui;
    CVellomirView view;
    ListRows(view, ui, {a});

    // Sends the enter event and, only if it is accepted, the drop, both to the list's viewport;
    // gives whether the drop was accepted.
    auto drag = [&view](const QList<QUrl>& urls) {
      QMimeData data;
      data.setUrls(urls);
      QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(view.FileList()->viewport(), &enter);
      if (!enter.isAccepted()) return false;
      QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(view.FileList()->viewport(), &drop);
      QCoreApplication::processEvents();
      return drop.isAccepted();
    };
    // A lone text file and a web address give nothing the list takes, so the enter event is
    // refused and the list is unchanged.
    QVERIFY(!drag({QUrl::fromLocalFile(U(files / "notes.txt"))}));
    QVERIFY(!drag({QUrl("https://example.org/x.ods")}));
    QCOMPARE(Rows(view), QStringList{a});
    QCOMPARE(ui.MessageTexts(), QStringList{});

    // A is listed already, notes.txt is dropped, and the folder gives its own b.ods and c.ODS but
    // not d.txt or deeper/e.ods.
    QVERIFY(drag({QUrl::fromLocalFile(a), QUrl::fromLocalFile(U(files / "notes.txt")),
                  QUrl::fromLocalFile(more)}));
    // c.ODS is above b.ods and both above A, as new rows go on top.
    QCOMPARE(Rows(view), (QStringList{more + "/c.ODS", more + "/b.ods", a}));
    QCOMPARE(ui.MessageTexts(), QStringList{a + " already exist in the list"});
  }

  // Files handed to the view during a run (a drop is refused then, a second start may hand some
  // over) do not change the list the run reads; they are listed when the list is back.
  void filesHandedOverDuringARunWaitForTheList() {
    RunFixture files;
    ScriptedUi ui;
    CVellomirView view;
    ListRows(view, ui, {files.paths[0]});
    QStringList rows_at_the_end;
    // Runs when the completion dialog opens, while the run is still active: files handed over then
    // must not reach the list yet.
    ui.on_dialog = [&](QDialog&) {
      view.AddFiles({files.paths[1]});
      rows_at_the_end = Rows(view);
      // Accepting closes the dialog as a user would.
      return int(QDialog::Accepted);
    };
    ui.folder_choices.append(files.Output());
    view.OnNext();
    QVERIFY(WaitForRunEnd(view));
    QCOMPARE(rows_at_the_end, QStringList{files.paths[0]});
    QVERIFY(!LogText(view).contains(files.paths[1]));
    view.OnBack();
    // After Back the held file is listed on top of the run's file.
    QCOMPARE(Rows(view), (QStringList{files.paths[1], files.paths[0]}));
  }

  // ------------------------------------------------------------------------------------------
  // Next

  void nextWithAnEmptyList() {
    ScriptedUi ui;
    CVellomirView view;
    view.OnNext();
    // An empty list stops Next before any folder is asked for.
    QCOMPARE(ui.MessageTexts(), QStringList{"Please select files using Select files button"});
    QCOMPARE(ui.folder_choosers, 0);
    QCOMPARE(ShownControls(view), kFileListPage);
  }

  void nextWithoutAUsableFolderStays_data() {
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QStringList>("messages");
    // An empty choice is a cancelled folder dialog and shows nothing.
    QTest::newRow("cancelled") << "" << QStringList{};
    QTest::newRow("an optical disc") << "/media/cdrom/out"
                                     << QStringList{
                                            "Please appropriate path for saving "
                                            "repaired file(s)"};
  }
  void nextWithoutAUsableFolderStays() {
    QFETCH(QString, chosen);
    QFETCH(QStringList, messages);
    ScriptedUi ui;
    CVellomirView view;
    // The probe calls everything under /media/cdrom an optical disc, which Next refuses as the
    // output folder.
    view.SetFileSystemTypeProbe([](const QString& path) {
      return path.startsWith("/media/cdrom") ? QString("iso9660") : QString("ext4");
    });
    ListRows(view, ui, {"/nowhere/a.ods"});
    ui.folder_choices.append(chosen);
    view.OnNext();
    QCOMPARE(ui.folder_choosers, 1);
    QCOMPARE(ui.folder_title, QString("Select location to save repaired file(s)"));
    QCOMPARE(ui.MessageTexts(), messages);
    QCOMPARE(ShownControls(view), kFileListPage);
    // The folder field stays empty and no run starts.
    QVERIFY(view.FolderField()->text().isEmpty());
    QCOMPARE(QueryRunActive(&view), quintptr(0));
  }

  // The chosen folder gets its trailing separator; the root keeps its one. The listed file does
  // not exist, so the run writes nothing anywhere.
  void nextStartsARunWithTheFolder_data() {
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("folder");
    QTest::newRow("a folder") << "/tmp"
                              << "/tmp/";
    QTest::newRow("already ending in the separator") << "/tmp/"
                                                     << "/tmp/";
    QTest::newRow("the root") << "/"
                              << "/";
  }
  void nextStartsARunWithTheFolder() {
    QFETCH(QString, chosen);
    QFETCH(QString, folder);
    // The runs' workspace; the listed file does not exist, so nothing else is written.
    vellomir::testing::ScopedTempFolder temp;
    ScriptedUi ui;
    CVellomirView view;
    ListRows(view, ui, {"/nowhere/missing.ods"});
    ui.folder_choices.append(chosen);
    view.OnNext();
    QCOMPARE(QString::fromStdU16String(view.OutputFolderPath()), folder);
    QVERIFY(WaitForRunEnd(view));
    // For a file that does not exist the log holds only the start line and that file's header.
    QCOMPARE(LogText(view),
             "Repairing process started\r\n" + FileHeader(1, 1, "/nowhere/missing.ods"));
  }

  // ------------------------------------------------------------------------------------------
  // Runs through the window

  void aRunThroughTheWindow() {
    RunFixture files;
    ScriptedUi ui;
    HostedView hosted;
    QVERIFY(QTest::qWaitForWindowExposed(&hosted.frame));
    QMainWindow& frame = hosted.frame;
    CVellomirView* view = hosted.view;

    ListRows(*view, ui, files.paths);
    // Beta is open in another program, which keeps Vellomir out.
    const std::unique_ptr<platform::File> holder =
        platform::Fs().OpenExclusiveRead(files.paths[1].toStdU16String());
    QVERIFY(holder != nullptr);

    QStringList pages_during_run;
    quintptr active_during_run = 0;
    // Records once, when file 2 starts, which page is shown and that a run is active, and takes a
    // screenshot of the running page.
    connect(view->LogPane(), &RepairLogPane::LogChanged, view, [&] {
      if (pages_during_run.isEmpty() && LogText(*view).contains("Processing File 2 of 3")) {
        pages_during_run = ShownControls(*view);
        active_during_run = QueryRunActive(view);
        vellomir::testing::SaveScreenshot(frame, "view-running-page");
      }
    });
    QString dialog_text, dialog_link, dialog_tip;
    quintptr active_in_dialog = 0;
    // The completion dialog is a CCustomMessage; its text, link and tip are kept, and the run is
    // still active when it opens.
    ui.on_dialog = [&](QDialog& dialog) {
      auto& done = dynamic_cast<CCustomMessage&>(dialog);
      dialog_text = done.MessageText();
      dialog_link = done.Link()->text();
      dialog_tip = done.Link()->toolTip();
      active_in_dialog = QueryRunActive(view);
      return int(QDialog::Accepted);
    };
    ui.folder_choices.append(files.Output());
    view->OnNext();
    QVERIFY(WaitForRunEnd(*view));

    QCOMPARE(pages_during_run, kRunningPage);
    QVERIFY(active_during_run != 0);
    QVERIFY(active_in_dialog != 0);
    // Alpha and Gamma are repaired; Beta stops after the failed opening, so the log lists three
    // headers and two sets of repaired lines.
    QCOMPARE(LogText(*view), "Repairing process started\r\n" + FileHeader(1, 3, files.paths[0]) +
                                 RepairedLines(files.Result(files.paths[0])) +
                                 FileHeader(2, 3, files.paths[1]) + kNotOpenedLines +
                                 FileHeader(3, 3, files.paths[2]) +
                                 RepairedLines(files.Result(files.paths[2])));
    QVERIFY(QFile::exists(files.Result(files.paths[0])));
    QVERIFY(!QFile::exists(files.Result(files.paths[1])));
    QVERIFY(QFile::exists(files.Result(files.paths[2])));

    // One file gave no result, and the dialog says so instead of "successfully".
    QCOMPARE(ui.dialog_titles, QStringList{"Vellomir"});
    QCOMPARE(dialog_text, QString("The repairing process completed with errors: 1 of 3 file(s) "
                                  "could not be repaired "));
    // The link shows the folder followed by "/..." while its tool tip gives the folder with its
    // separator.
    QCOMPARE(dialog_link, files.Output() + "/...");
    QCOMPARE(dialog_tip, files.Output() + "/");
    QCOMPARE(ui.MessageTexts(), QStringList{});

    QTRY_COMPARE(ShownControls(*view), kFinishedPage);
    QCOMPARE(view->StatusPane()->toPlainText(),
             QString("File repair and saving process completed with errors: 1 of 3 file(s) could "
                     "not be repaired. Click Back to go back to main window for repairing more "
                     "file(s) or click Exit to quit the application."));
    // The ranges are first and last characters, counted from 0: with "completed with errors: 1 of
    // 3 file(s) could not be repaired." being 37 characters longer than "completed successfully.",
    // Back moves from 61-64 to 98-101 and Exit from 128-131 to 165-168.
    QCOMPARE(BoldRanges(*view), QString("98-101 165-168"));
    QCOMPARE(QueryRunActive(view), quintptr(0));

    // Each file's outcome, below the log; the repaired files open from there.
    QCOMPARE(OutcomeRows(*view),
             (QStringList{"Alpha.ods | Repaired whole | REC_Alpha.ods | Show in folder",
                          "Beta.ods | Not repaired: the file could not be opened |  | ",
                          "Gamma.ods | Repaired whole | REC_Gamma.ods | Show in folder"}));
    const OutcomeTable& outcomes = *view->Outcomes();
    // The outcome table sits below the log and ends where the layout's log pane would end, so the
    // two share the log's room.
    QVERIFY(view->LogPane()->geometry().bottom() < outcomes.geometry().top());
    QCOMPARE(outcomes.geometry().bottom(),
             view->LayoutFor(view->size())[CVellomirView::kLogPane].bottom());
    // Clicks the middle of the given cell.
    const auto click = [&](int row, int column) {
      QTest::mouseClick(outcomes.viewport(), Qt::LeftButton, {},
                        outcomes.visualItemRect(outcomes.item(row, column)).center());
    };
    click(0, OutcomeTable::kResultColumn);
    click(1, OutcomeTable::kResultColumn);  // no result: nothing opens
    click(2, OutcomeTable::kFolderColumn);
    click(2, OutcomeTable::kOutcomeColumn);
    // Only Alpha's repaired file and the folder link of Gamma open; Beta has no result and the
    // outcome column opens nothing.
    QCOMPARE(ui.opened, (QList<QUrl>{QUrl::fromLocalFile(files.Result(files.paths[0])),
                                     QUrl::fromLocalFile(files.Output())}));
    vellomir::testing::SaveScreenshot(frame, "view-finished-page");

    // Back shows the same rows in the same order and the instruction with its bold words.
    view->OnBack();
    QCOMPARE(ShownControls(*view), kFileListPage);
    QCOMPARE(Rows(*view), files.paths);
    QCOMPARE(BoldRanges(*view), kInstructionBold);
    vellomir::testing::SaveScreenshot(frame, "view-file-list-page");
  }

  // The finished page over the four kinds of outcome: a sound document, one cut inside its sheet,
  // one that lost its sheet and a file of random bytes.
  void theFinishedPageTellsEachFilesOutcome() {
    vellomir::testing::ScopedTempFolder temp;
    vellomir::testing::TempDir sources;
    vellomir::testing::TempDir output;
    vellomir::testing::WriteDamagedDocument(sources / "Sound.ods");
    // Cut 1500 bytes into content.xml's data, so only part of the sheet can be read.
    QVERIFY(vellomir::testing::WriteFile(sources / "Cut.ods", CountedSpreadsheet(1500)));
    QVERIFY(
        vellomir::testing::WriteFile(sources / "Lost sheet.ods", CountedSpreadsheet(std::nullopt)));
    QVERIFY(vellomir::testing::WriteFile(sources / "Random.ods",
                                         vellomir::testing::RandomBytes(20000, 3)));
    QStringList paths;
    for (const char* name : {"Sound.ods", "Cut.ods", "Lost sheet.ods", "Random.ods"}) {
      paths.append(U(sources / name));
    }
    ScriptedUi ui;
    HostedView hosted;
    QVERIFY(QTest::qWaitForWindowExposed(&hosted.frame));
    ListRows(*hosted.view, ui, paths);
    ui.folder_choices.append(U(output.path()));
    hosted.view->OnNext();
    QVERIFY(WaitForRunEnd(*hosted.view));

    const QStringList rows = OutcomeRows(*hosted.view);
    QCOMPARE(rows.size(), 4);
    QCOMPARE(rows[0], QString("Sound.ods | Repaired whole | REC_Sound.ods | Show in folder"));
    // How many cells are read back from the cut part can vary, so only the start and end of the
    // row are checked.
    QVERIFY2(rows[1].startsWith("Cut.ods | Repaired with losses (Cells recovered : ") &&
                 rows[1].endsWith(" of 80) | REC_Cut.ods | Show in folder"),
             qPrintable(rows[1]));
    // The lost sheet still gives a repaired file, with 0 of the 80 cells stated in meta.xml.
    QCOMPARE(rows[2], QString("Lost sheet.ods | Not repaired: content.xml is missing "
                              "(Cells recovered : 0 of 80) | REC_Lost sheet.ods | Show in folder"));
    QCOMPARE(rows[3], QString("Random.ods | Not repaired: nothing could be recovered |  | "));
    // The lost sheet and the random file count as not repaired, so 2 of 4.
    QCOMPARE(hosted.view->StatusPane()->toPlainText(),
             QString("File repair and saving process completed with errors: 2 of 4 file(s) could "
                     "not be repaired. Click Back to go back to main window for repairing more "
                     "file(s) or click Exit to quit the application."));
    vellomir::testing::SaveScreenshot(hosted.frame, "view-outcomes");
  }

  void aRunWithoutFailuresSaysSoAndANewRunReplacesTheLog() {
    RunFixture files;
    ScriptedUi ui;
    CVellomirView view;
    ListRows(view, ui, {files.paths[0]});
    QString dialog_text;
    ui.on_dialog = [&](QDialog& dialog) {
      dialog_text = dynamic_cast<CCustomMessage&>(dialog).MessageText();
      return int(QDialog::Accepted);
    };
    ui.folder_choices.append(files.Output());
    view.OnNext();
    QVERIFY(WaitForRunEnd(view));
    QCOMPARE(dialog_text, QString("The repairing process was completed successfully "));
    QCOMPARE(view.StatusPane()->toPlainText(),
             QString("File repair and saving process completed successfully. Click Back to go "
                     "back to main window for repairing more file(s) or click Exit to quit the "
                     "application."));
    // Back at 61-64: "File repair and saving process " is 31 characters, "completed successfully.
    // " 24 more, then "Click " 6.
    QCOMPARE(BoldRanges(view), QString("61-64 128-131"));

    view.OnBack();
    // Gamma goes on top of Alpha, which is still listed from the first run.
    ListRows(view, ui, {files.paths[2]});  // rows now Gamma, Alpha
    ui.folder_choices.append(files.Output());
    view.OnNext();
    QVERIFY(WaitForRunEnd(view));
    const QString log = LogText(view);
    // The new run's log starts afresh with Gamma's header; the first run's text is gone.
    QVERIFY(log.startsWith("Repairing process started\r\n" + FileHeader(1, 2, files.paths[2])));
    QCOMPARE(log.count("Repairing process started"), 1);
    // Alpha again: its first result is kept, the second takes the numbered name.
    QVERIFY(log.endsWith(RepairedLines(files.Output() + "/REC_ALPHA(1).ODS")));
  }

  void stopAnsweredNoLetsTheRunGoOn() {
    RunFixture files;
    ScriptedUi ui;
    CVellomirView view;
    ListRows(view, ui, files.paths);

    bool held = false;
    QStringList shown_after_answer;
    StopWhenFileStarts(view, 2, &shown_after_answer);
    // Waits 100 ms so the worker can finish any call it sent before the question opened, then
    // checks that 300 ms more bring no change to the log.
    ui.on_question = [&](const QString& question) {
      // The worker may finish the one call it had sent before the question opened; after that it
      // makes no progress while the question is open.
      QTest::qWait(100);
      const QString before = LogText(view);
      QTest::qWait(300);
      held = LogText(view) == before;
      // No is given only to the stop question; any other question is answered Yes.
      return question == "Are you sure you want to stop the saving process ?" ? Answer::kNo
                                                                              : Answer::kYes;
    };
    ui.folder_choices.append(files.Output());
    view.OnNext();
    QVERIFY(WaitForRunEnd(view));

    QVERIFY(held);
    // The question is the only message, and the completion dialog still comes since the run went
    // on.
    QCOMPARE(ui.messages.size(), 1);
    QCOMPARE(ui.messages[0].kind, MessageKind::kQuestion);
    QCOMPARE(shown_after_answer, kRunningPage);
    // A No leaves no stop request behind.
    QVERIFY(!view.StopRequested().load());
    QVERIFY(LogText(view).contains("Processing File 3 of 3"));
    QCOMPARE(ui.dialog_titles, QStringList{"Vellomir"});
  }

  void stopAnsweredYesDuringTheSecondFile() {
    RunFixture files;
    ScriptedUi ui;
    CVellomirView view;
    ListRows(view, ui, files.paths);

    QStringList shown_after_answer;
    StopWhenFileStarts(view, 2, &shown_after_answer);
    // Every question is answered Yes.
    ui.on_question = [](const QString&) { return Answer::kYes; };
    ui.folder_choices.append(files.Output());
    view.OnNext();
    QVERIFY(WaitForRunEnd(view));

    // After a Yes the running page shows without Stop.
    QCOMPARE(shown_after_answer, (QStringList{"Log", "Progress"}));
    QVERIFY(view.StopRequested().load());
    // File 2 runs to its end and is saved; file 3 is never started.
    QCOMPARE(LogText(view), "Repairing process started\r\n" + FileHeader(1, 3, files.paths[0]) +
                                RepairedLines(files.Result(files.paths[0])) +
                                FileHeader(2, 3, files.paths[1]) +
                                RepairedLines(files.Result(files.paths[1])));
    QVERIFY(QFile::exists(files.Result(files.paths[1])));
    QVERIFY(!QFile::exists(files.Result(files.paths[2])));
    QCOMPARE(ui.MessageTexts(), (QStringList{"Are you sure you want to stop the saving process ?",
                                             "Saving abort by user"}));
    QCOMPARE(ui.messages[1].kind, MessageKind::kWarning);
    // A stopped run shows no completion dialog.
    QCOMPARE(ui.dialog_titles, QStringList{});
    QTRY_COMPARE(ShownControls(view), kFinishedPage);
    // A stop is not told as a success.
    QCOMPARE(view.StatusPane()->toPlainText(),
             QString("File repair and saving process stopped: 2 of 3 file(s) were repaired, 1 were "
                     "not started. Click Back to go back to main window for repairing more file(s) "
                     "or click Exit to quit the application."));
    // "stopped: 2 of 3 file(s) were repaired, 1 were not started. " puts Back at 31 + 59 + 6 = 96,
    // and Exit 67 further at 163.
    QCOMPARE(BoldRanges(view), QString("96-99 163-166"));
    // The file never reached is reported as not started, with no result.
    QCOMPARE(OutcomeRows(view).last(), QString("Gamma.ods | Not started |  | "));
  }

  // The run clears the stop request as it begins; a stop confirmed before that still holds.
  void aStopConfirmedAsTheRunStartsIsKept() {
    RunFixture files;
    ScriptedUi ui;
    CVellomirView view;
    ListRows(view, ui, files.paths);
    ui.folder_choices.append(files.Output());
    // Every question is answered Yes.
    ui.on_question = [](const QString&) { return Answer::kYes; };
    view.OnNext();
    // Called straight after OnNext, before the event loop has served the worker's first call.
    view.OnStop();  // before the worker's first call has been served
    QVERIFY(WaitForRunEnd(view));
    // The stop holds, so no file is started and only the start line is logged.
    QCOMPARE(LogText(view), QString("Repairing process started\r\n"));
    QCOMPARE(ui.MessageTexts().last(), QString("Saving abort by user"));
    QCOMPARE(ui.dialog_titles, QStringList{});
  }

  void stopWithoutARunDoesNothing() {
    ScriptedUi ui;
    CVellomirView view;
    // With no run, Stop asks nothing and leaves no request.
    view.OnStop();
    QCOMPARE(ui.MessageTexts(), QStringList{});
    QVERIFY(!view.StopRequested().load());
  }

  void theWindowStaysResponsiveDuringALargeRun() {
    // Large documents, so the run lasts long enough for the timer to measure the event loop.
    RunFixture files(32 << 20);
    ScriptedUi ui;
    CVellomirView view;
    ListRows(view, ui, {files.paths[0]});
    QElapsedTimer clock;
    qint64 last_tick = 0, longest_gap = 0;
    int ticks = 0;
    QTimer timer;
    // Ticks every 10 ms and keeps the longest gap between two ticks; a gap of 500 ms or more means
    // the event loop was held.
    connect(&timer, &QTimer::timeout, [&] {
      const qint64 now = clock.elapsed();
      longest_gap = qMax(longest_gap, now - last_tick);
      last_tick = now;
      ++ticks;
    });
    ui.folder_choices.append(files.Output());
    clock.start();
    timer.start(10);
    view.OnNext();
    QVERIFY(WaitForRunEnd(view));
    timer.stop();
    // At least one tick, so the gap was measured at all.
    QVERIFY(ticks > 0);
    QVERIFY2(longest_gap < 500, qPrintable(QString("the window froze for %1 ms").arg(longest_gap)));
    QVERIFY(QFile::exists(files.Result(files.paths[0])));
  }

  // The window torn down while a run is active (the program being ended from outside): the run
  // stops after its current file, shows nothing, and the view goes only once its worker has.
  void theViewGoingAwayEndsItsRunQuietly() {
    RunFixture files;
    ScriptedUi ui;
    // Held in a unique_ptr so it can be destroyed while its run is active.
    auto view = std::make_unique<CVellomirView>();
    ListRows(*view, ui, files.paths);
    ui.folder_choices.append(files.Output());
    view->OnNext();
    QVERIFY(QueryRunActive(view.get()) != 0);
    // The view's destruction returns only after its worker has ended.
    view.reset();
    // No run thread is left once the view has gone.
    QCOMPARE(CVellomirView::CurrentRunThread(), quintptr(0));
    QCOMPARE(ui.MessageTexts(), QStringList{});
    QCOMPARE(ui.dialog_titles, QStringList{});
    // The run stops after its current file, so Gamma, the last, is never written.
    QVERIFY(!QFile::exists(files.Result(files.paths[2])));
  }

  void exitAsksTheWindowToClose() {
    ScriptedUi ui;
    HostedView hosted;
    QVERIFY(QTest::qWaitForWindowExposed(&hosted.frame));
    hosted.view->OnExit();
    // Still visible right after OnExit, since the close is posted.
    QVERIFY(hosted.frame.isVisible());  // posted, not carried out at once
    QTRY_VERIFY(!hosted.frame.isVisible());
  }
};

// Builds the program's main for this test class.
VELLOMIR_SHELL_TEST_MAIN(ViewTest)
#include "view_test.moc"
