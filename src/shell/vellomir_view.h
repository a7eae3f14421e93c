// The main view: the whole working surface of the window. It shows one of three pages:
//   FileListPage  the file list with Select Files, Remove Files and Next;
//   RunningPage   the log pane while a repair runs, with Stop;
//   FinishedPage  the log pane after the run, with each file's outcome below it, and Back and
//                 Exit;
// and the status pane with instructions below them all. Next starts a repair run on a worker
// thread; the view is that run's RepairRunView and carries every call of the worker over to the
// user-interface thread, which owns all controls.
//
// Usage:
//   auto* view = new CVellomirView(frame);
//   frame->setCentralWidget(view);
//   if (QueryRunActive(view) != 0) ...   // a run is active
#ifndef VELLOMIR_SHELL_VELLOMIR_VIEW_H_
#define VELLOMIR_SHELL_VELLOMIR_VIEW_H_

#include <QEvent>
#include <QIcon>
#include <QList>
#include <QMap>
#include <QString>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "engine/repair_engine.h"
#include "shell/run_thread.h"

class QAbstractButton;
class QLineEdit;
class QMimeData;
class QProgressBar;
class QTableWidget;
class QThread;

namespace vellomir {

class RepairLogPane;
class CRichEditCtrlQv;
class OutcomeTable;

// The view's command identifiers (its buttons).
enum ViewCommand : int {
  kCmdNext = 59394,
  kCmdSelectFiles = 59395,
  kCmdRemoveFiles = 59396,
  kCmdBack = 59397,
  kCmdStop = 59398,
  kCmdExit = 59399,
};

// The run-active query: the frame sends it before it lets the window close, and the view answers
// with the current-run thread reference, non-zero while a run is active.
inline constexpr QEvent::Type WM_RUNACTIVE = static_cast<QEvent::Type>(1124);

class RunActiveQuery : public QEvent {
 public:
  RunActiveQuery() : QEvent(WM_RUNACTIVE) {}
  quintptr answer = 0;
};

// Sends WM_RUNACTIVE to `view` synchronously and returns its answer.
quintptr QueryRunActive(QObject* view);

// How a button of the view is drawn: flat until the pointer is over it, or always raised.
enum class ButtonLook { kSemiFlat, kThreeDimensional };
// Whether a control is shown when the view is created.
enum class InitialState { kShown, kHidden };

// The files a drop carries that the list would take: local files as they are, and the .ods
// files directly inside a dropped folder, sorted by name. Other kinds of data give nothing.
QStringList DroppedFiles(const QMimeData& data);
// Whether Select Files would list the path: its upper-case form holds ".ODS".
bool IsListable(const QString& path);

// One step of the view's painting: a bitmap drawn into `target` (stretched when the target's size
// differs from the bitmap's), or with bitmap 0 the body filled with its colour.
struct PaintStep {
  int bitmap;
  QRect target;
  bool operator==(const PaintStep& other) const {
    return bitmap == other.bitmap && target == other.target;
  }
};

// Names the file system a path lies on ("ext4", "nfs4", "iso9660", ...), empty when unknown.
using FileSystemTypeProbe = std::function<QString(const QString& path)>;
bool IsNetworkFileSystem(const QString& type);
bool IsOpticalDiscFileSystem(const QString& type);

// The icon of a file type by the file's name only, never opening the file.
class CUseShGetFileInfo {
 public:
  // The icons handed out so far; IconIndexOf indexes this list.
  static const QList<QIcon>& SystemImageList();
  static int IconIndexOf(const QString& path);
};

class CVellomirView : public QWidget, public RepairRunView {
  Q_OBJECT

 public:
  explicit CVellomirView(QWidget* parent = nullptr);
  // A run still active when the view goes (the window is being torn down) is asked to stop; the
  // view serves its last calls without dialogs and then lets it end.
  ~CVellomirView() override;

  // The file-list commands and the start of a run.
  void OnSelectFiles();
  // Lists files as Select Files lists the ones chosen in its dialog (the same order, duplicate
  // and network rules): for files dropped on the list, named on the command line or handed over
  // by a second start. While a run is active they wait, and are listed when the list is back.
  void AddFiles(const QStringList& paths);
  void OnRemoveFiles();
  void OnNext();
  // Asks for the output folder and leaves it in the folder field; also returns it (empty when
  // nothing usable was chosen).
  QString BrowseOutputFolder();
  // The page commands.
  void OnBack();
  void OnStop();
  void OnExit();

  bool IsFileListVisible() const;
  // The current-run thread reference, process-wide: non-zero while a run is active.
  static quintptr CurrentRunThread();

  QTableWidget* FileList() const { return m_fileList; }
  QProgressBar* ProgressBar() const { return m_progressBar; }
  CRichEditCtrlQv* StatusPane() const { return m_statusPane; }
  RepairLogPane* LogPane() const { return m_logPane; }
  OutcomeTable* Outcomes() const { return m_outcomes; }
  QLineEdit* FolderField() const { return m_folderField; }
  QAbstractButton* Button(int command) const { return m_buttons.value(command); }
  const platform::Path& OutputFolderPath() const { return m_outputFolder; }

  // Where every control goes for a client area of `client` (the table of the layout).
  static QMap<int, QRect> LayoutFor(QSize client);
  // The smallest client area at which every control of every page is whole: the status pane
  // shows each of its texts without cutting a line, the file list a few rows, the log a few lines
  // with its scroll bars, the header both of its pictures. No two controls of a page overlap at
  // any size of at least this.
  QSize MinimumClientSize() const;
  // The texts the status pane shows on the three pages (the end of a run in both its forms).
  static QStringList StatusTexts();
  // Whether the status pane shows `text` whole at `width` pixels, bold words included.
  bool StatusTextFits(const QString& text, int width) const;
  // The painting of a client area of `client`, in its order.
  static std::vector<PaintStep> PaintPlan(QSize client);
  // Paints the view's background as the window shows it (also for printing).
  static void Draw(QPainter& painter, QSize client);

  void SetFileSystemTypeProbe(FileSystemTypeProbe probe) { m_fileSystemType = std::move(probe); }

  // RepairRunView, called by the worker thread.
  int ItemCount() override;
  platform::Path ItemText(int index) override;
  platform::Path OutputFolder() override { return m_outputFolder; }
  std::atomic<bool>& StopRequested() override { return m_stopRequested; }
  void SetStatusText(const std::u16string& text) override;
  void ToggleStatusBold(BoldRange range) override;
  RepairLog& Log() override;
  void ShowButton(ViewButton button, bool visible) override;
  void ShowCompletionDialog(const platform::Path& output_folder, int failed, int count) override;
  void ShowMessage(const std::u16string& text) override;
  // Asks with a PasswordDialog; nothing when the person cancels or the view is going away.
  std::optional<std::u16string> AskPassword(const platform::Path& source) override;
  void ClearRunThread() override;
  void ShowProgress(const RepairProgress& progress) override;
  void FileDone(int index, const platform::Path& source, const FileOutcome& outcome) override;

  // Control identifiers of the non-button controls, for LayoutFor.
  enum ControlId : int { kStatusPane = 1, kFileList = 2, kLogPane = 3, kProgressBar = 4 };

 signals:
  // The file list was shown or hidden: the frame's file-list commands follow it.
  void FileListVisibilityChanged(bool visible);
  // What the run is doing, for the frame's status bar ("Repairing file 2 of 5"); empty once the
  // run is over.
  void RunStatusChanged(const QString& text);

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  class CrossThreadLog;

  QAbstractButton* CreateButton(int command, const QString& caption, int image, ButtonLook look,
                                InitialState state);
  void FitButtonCaptions();
  void SetTabOrder();
  void ShowFileListPage();
  void ShowRunningPage();
  void ShowOutcomes(bool shown);
  void PlaceLogAndOutcomes();
  void ShowInstruction();
  static void Show(std::initializer_list<QWidget*> widgets);
  static void Hide(std::initializer_list<QWidget*> widgets);
  void AddFileRow(const QString& path);
  // Rebuilds the list from its rows and `chosen` (nothing: a cancelled dialog), as Select Files
  // does.
  void ListWith(const std::optional<QStringList>& chosen);
  void ShowProgressNow(const RepairProgress& progress);
  bool IsNetworkPath(const QString& path) const;
  void StartRun();

  // Runs `work` on the user-interface thread and returns its result. The worker passes the stop
  // gate first, then waits until the call has been carried out.
  template <typename Work>
  std::invoke_result_t<Work&> OnUiThread(Work&& work);

  QTableWidget* m_fileList = nullptr;
  RepairLogPane* m_logPane = nullptr;
  OutcomeTable* m_outcomes = nullptr;  // below the log on the finished page
  QProgressBar* m_progressBar = nullptr;
  // Files handed to the view while a run was active, listed when the list is shown again.
  QStringList m_waitingFiles;
  platform::Path m_outputFolder;
  QLineEdit* m_folderField = nullptr;
  QMap<int, QAbstractButton*> m_buttons;
  std::atomic<bool> m_stopRequested{false};
  // The person confirmed Stop during the current run (or the view is going away).
  std::atomic<bool> m_stopConfirmed{false};
  CRichEditCtrlQv* m_statusPane = nullptr;

  std::unique_ptr<CrossThreadLog> m_runLog;
  RunGate m_gate;
  std::unique_ptr<RunThread> m_runThread;
  // The run this view started last; written before its worker starts.
  RunThread* m_activeRun = nullptr;
  // Set while the view is being destroyed: the run's last dialogs are not shown then.
  std::atomic<bool> m_closing{false};
  FileSystemTypeProbe m_fileSystemType;
};

}  // namespace vellomir

#endif  // VELLOMIR_SHELL_VELLOMIR_VIEW_H_
