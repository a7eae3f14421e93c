// The outcome table of the finished page: one row per file of the run, with what became of it
// (repaired whole, repaired with losses and how much came back, or not repaired and why) and the
// repaired file's name. A click on that name opens the repaired file with the desktop's program
// for it; a click on "Show in folder" opens the folder it lies in. Enter or Space does the same
// for the current cell.
//
// Usage:
//   auto* outcomes = new OutcomeTable(view);
//   outcomes->StartRun({"/home/me/a.ods", "/home/me/b.ods"});   // every row "Not started"
//   outcomes->SetOutcome(0, engine.Outcome());                    // as each file is done
#ifndef VELLOMIR_SHELL_OUTCOME_TABLE_H_
#define VELLOMIR_SHELL_OUTCOME_TABLE_H_

#include <QRect>
#include <QStringList>
#include <QTableWidget>
#include <utility>

#include "engine/repair_engine.h"

namespace vellomir {

class OutcomeTable : public QTableWidget {
  Q_OBJECT

 public:
  enum Column : int { kFileColumn = 0, kOutcomeColumn, kResultColumn, kFolderColumn };

  explicit OutcomeTable(QWidget* parent = nullptr);

  // A new run over `sources`, in the order of the run: every row says "Not started" until its
  // file is done, which is what stays of files that a stop left.
  void StartRun(const QStringList& sources);
  // File `index` of the run is done.
  void SetOutcome(int index, const FileOutcome& outcome);

  // The text of the outcome column for an outcome.
  static QString OutcomeText(const FileOutcome& outcome);
  // The repaired file of a row, empty when it has none.
  QString ResultPath(int row) const;
  // Splits the log pane's place on the finished page: the log above, this table below it, as
  // high as its rows need but at most two fifths of the place.
  std::pair<QRect, QRect> SplitLogPlace(const QRect& place) const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void Open(int row, int column);
  void SetLink(int row, int column, const QString& text, const QString& tip);

  QStringList results_;  // per row: the repaired file, or empty
};

}  // namespace vellomir

#endif  // VELLOMIR_SHELL_OUTCOME_TABLE_H_
