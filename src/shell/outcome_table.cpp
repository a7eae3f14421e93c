/*
 * Shows one row per file of a repair run in four columns: file name, outcome, repaired file and a
 * folder link. StartRun fills every row with "Not started" and clears each stored result path;
 * SetOutcome then rewrites one row's outcome and, when the status has a result, turns the last two
 * cells into links. The results_ list holds each row's result path, empty until set, and
 * ResultPath, the hover cursor, clicks and Space or Enter all consult it, so only rows with a
 * result open anything. SplitLogPlace divides a given area between a log above and this table
 * below.
 */
#include "shell/outcome_table.h"

#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QScrollBar>
#include <QUrl>

#include "shell/shell_texts.h"
#include "shell/ui_seam.h"

namespace vellomir {
namespace {

// Starting widths; the last column stretches to fill what is left.
constexpr int kFileColumnWidth = 300;
constexpr int kOutcomeColumnWidth = 540;
constexpr int kResultColumnWidth = 280;
const QString kShowInFolder = QStringLiteral("Show in folder");

// Items are selectable but lack the editable flag, on top of the table's NoEditTriggers.
QTableWidgetItem* PlainItem(const QString& text) {
  auto* item = new QTableWidgetItem(text);
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  return item;
}

// "content.xml could not be written", or with more parts "content.xml and 2 more parts could not
// be written".
QString PartsNotWritten(const std::vector<std::u16string>& names) {
  // With no names the text becomes "parts could not be written (is the disk full?)".
  QString text = names.empty() ? QStringLiteral("parts") : Q(names.front());
  if (names.size() > 1) text += QStringLiteral(" and %1 more parts").arg(names.size() - 1);
  return text + QStringLiteral(" could not be written (is the disk full?)");
}

// What went wrong for a file that gave no repaired document.
QString NotRepairedReason(const FileOutcome& outcome) {
  // Statuses outside the listed failures give an empty reason.
  switch (outcome.status) {
    case FileStatus::kGone:
      return QStringLiteral("the file was no longer there");
    case FileStatus::kNotOpened:
      return QStringLiteral("the file could not be opened");
    case FileStatus::kNothingRecovered:
      return QStringLiteral("nothing could be recovered");
    case FileStatus::kNotPacked:
      return QStringLiteral("the new file could not be made");
    case FileStatus::kNotSaved:
      return QStringLiteral("the repaired file could not be saved");
    case FileStatus::kPartsNotWritten:
      return PartsNotWritten(outcome.salvage.not_written);
    case FileStatus::kContentMissing:
      return Q(outcome.missing_part) + QStringLiteral(" is missing");
    default:
      return QString();
  }
}

}  // namespace

OutcomeTable::OutcomeTable(QWidget* parent) : QTableWidget(0, 4, parent) {
  setObjectName(QStringLiteral("Outcomes"));
  setHorizontalHeaderLabels({QStringLiteral("File Name"), QStringLiteral("Outcome"),
                             QStringLiteral("Repaired File"), QString()});
  horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  horizontalHeader()->setStretchLastSection(true);
  setColumnWidth(kFileColumn, kFileColumnWidth);
  setColumnWidth(kOutcomeColumn, kOutcomeColumnWidth);
  setColumnWidth(kResultColumn, kResultColumnWidth);
  verticalHeader()->hide();
  // Rows are at least 18 pixels, or the font height plus 4 when that is larger.
  verticalHeader()->setDefaultSectionSize(qMax(18, fontMetrics().height() + 4));
  setSelectionBehavior(QAbstractItemView::SelectItems);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Tab goes on to the page's next control; the arrow keys move between the cells.
  setTabKeyNavigation(false);
  setWordWrap(false);
  // Eliding in the middle keeps both the start and the extension of long names.
  setTextElideMode(Qt::ElideMiddle);
  // cellEntered is emitted only with mouse tracking on.
  setMouseTracking(true);
  connect(this, &QTableWidget::cellClicked, this, &OutcomeTable::Open);
  // The pointer becomes a hand over the cells that open something.
  connect(this, &QTableWidget::cellEntered, this, [this](int row, int column) {
    // A link cell needs a stored result and must be the result or folder column.
    const bool link =
        !ResultPath(row).isEmpty() && (column == kResultColumn || column == kFolderColumn);
    viewport()->setCursor(link ? Qt::PointingHandCursor : Qt::ArrowCursor);
  });
}

void OutcomeTable::StartRun(const QStringList& sources) {
  // Old items are deleted but the headers stay.
  clearContents();
  setRowCount(static_cast<int>(sources.size()));
  // One empty path per row, so an earlier run's links no longer open.
  results_ = QStringList(sources.size(), QString());
  for (int row = 0; row < rowCount(); ++row) {
    QTableWidgetItem* file = PlainItem(QFileInfo(sources[row]).fileName());
    file->setToolTip(sources[row]);
    setItem(row, kFileColumn, file);
    setItem(row, kOutcomeColumn, PlainItem(QStringLiteral("Not started")));
    setItem(row, kResultColumn, PlainItem(QString()));
    setItem(row, kFolderColumn, PlainItem(QString()));
  }
}

QString OutcomeTable::OutcomeText(const FileOutcome& outcome) {
  // Appended to the losses and failure texts only, and only when a recovered count exists.
  const QString recovered = outcome.recovered
                                ? QStringLiteral(" (") + Q(RecoveredLine(*outcome.recovered)) + u')'
                                : QString();
  switch (outcome.status) {
    case FileStatus::kNotStarted:
      return QStringLiteral("Not started");
    case FileStatus::kRepaired:
      return QStringLiteral("Repaired whole");
    case FileStatus::kRepairedWithLosses:
      return QStringLiteral("Repaired with losses") + recovered;
    default:
      // Example: kNotOpened with no recovered count gives "Not repaired: the file could not be
      // opened".
      return QStringLiteral("Not repaired: ") + NotRepairedReason(outcome) + recovered;
  }
}

void OutcomeTable::SetOutcome(int index, const FileOutcome& outcome) {
  // Out-of-range rows are ignored.
  if (index < 0 || index >= rowCount()) return;
  item(index, kOutcomeColumn)->setText(OutcomeText(outcome));
  item(index, kOutcomeColumn)->setToolTip(OutcomeText(outcome));
  // Only statuses for which HasResult holds record a path and make links.
  if (!HasResult(outcome.status)) return;
  const QString result = Q(outcome.result_path);
  results_[index] = result;
  // The result cell shows the file name with the full path as tip; the folder cell shows "Show in
  // folder" with the folder as tip.
  SetLink(index, kResultColumn, QFileInfo(result).fileName(), result);
  SetLink(index, kFolderColumn, kShowInFolder, QFileInfo(result).absolutePath());
}

void OutcomeTable::SetLink(int row, int column, const QString& text, const QString& tip) {
  QTableWidgetItem* link = item(row, column);
  link->setText(text);
  link->setToolTip(tip);
  QFont underlined = font();
  underlined.setUnderline(true);
  link->setFont(underlined);
  // Taken from the palette, so links follow the look in use when the outcome is set.
  link->setForeground(palette().color(QPalette::Link));
}

QString OutcomeTable::ResultPath(int row) const {
  // Rows outside results_ give an empty path, which Open and the cursor treat as no link.
  return row >= 0 && row < results_.size() ? results_[row] : QString();
}

void OutcomeTable::Open(int row, int column) {
  const QString result = ResultPath(row);
  if (result.isEmpty()) return;
  if (column == kResultColumn) Ui().OpenUrl(QUrl::fromLocalFile(result));
  if (column == kFolderColumn) Ui().OpenUrl(QUrl::fromLocalFile(QFileInfo(result).absolutePath()));
}

void OutcomeTable::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  // Space, Return and Enter open the current cell as a click would; other keys keep the table's
  // own navigation.
  if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
    Open(currentRow(), currentColumn());
    return;
  }
  QTableWidget::keyPressEvent(event);
}

std::pair<QRect, QRect> OutcomeTable::SplitLogPlace(const QRect& place) const {
  // Height that header, frame, all rows and a horizontal scroll bar need.
  const int rows_height = horizontalHeader()->sizeHint().height() + 2 * frameWidth() +
                          rowCount() * verticalHeader()->defaultSectionSize() +
                          horizontalScrollBar()->sizeHint().height();
  const int gap = 6;
  // Example: a place 500 high with rows needing 300 gives min(300, 200) = 200 for the table, and
  // the log gets 500 - 200 - 6 = 294.
  const int height = qMax(0, qMin(rows_height, place.height() * 2 / 5));
  const QRect log(place.left(), place.top(), place.width(), qMax(0, place.height() - height - gap));
  // bottom() is top + height - 1, so the table ends on the place's last row.
  const QRect table(place.left(), place.bottom() + 1 - height, place.width(), height);
  return {log, table};
}

}  // namespace vellomir
