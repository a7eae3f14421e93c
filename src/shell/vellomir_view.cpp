// The main view's window: controls, pages, layout, painting, the page commands and the run's
// view operations carried over to the user-interface thread.
#include "shell/vellomir_view.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QHeaderView>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QResizeEvent>
#include <QScrollBar>
#include <QShortcut>
#include <QStorageInfo>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QTableWidget>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QtMath>

#include "engine/repair_engine.h"
#include "shell/artwork.h"
#include "shell/dialogs.h"
#include "shell/log_pane.h"
#include "shell/looks.h"
#include "shell/outcome_table.h"
#include "shell/password_dialog.h"
#include "shell/rich_edit.h"
#include "shell/shell_texts.h"
#include "shell/ui_seam.h"

namespace vellomir {
namespace {

// The process-wide current-run thread reference: set when a run starts, cleared by its worker at
// its very end.
std::atomic<RunThread*> g_currentRunThread{nullptr};

const QColor kBodyColour(255, 255, 240);
// The status pane's height and the room its text has inside it.
constexpr int kStatusHeight = 45;
// What the file list and the log must show at the least to be of use: a few rows or lines.
constexpr int kSmallestRows = 3;
// The widest the window must ever be for its status texts; beyond it they would not fit anyway.
constexpr int kWidestStatus = 4000;
constexpr int kFileColumnWidth = 1000;
constexpr int kButtonImageSize = 24;
constexpr int kCaptionInset = 3;
constexpr int kCaptionGap = 2;
constexpr qreal kSmallestCaptionPoints = 7;
constexpr int kHeaderHeight = 71;
constexpr int kHeaderNameWidth = 183;  // where the header's filler and narrow logo begin
constexpr int kLogoWidth = 173;

// The bold words of the instruction: " Select Files" and " Next".
constexpr BoldRange kInstructionBold[] = {{6, 18}, {72, 76}};

QString FileSystemTypeOf(const QString& path) {
  const QStorageInfo storage(path);
  return storage.isValid() ? QString::fromUtf8(storage.fileSystemType()).toLower() : QString();
}

// A button with its image at the left and its caption right beside it, with narrower insets
// than the styles give a tool button, so that the captions fit the view's fixed button places.
class ImageButton : public QToolButton {
 public:
  using QToolButton::QToolButton;

  // Whether the caption fits beside the image in a button `width` pixels wide.
  static bool CaptionFits(const QAbstractButton& button, const QFont& font, int width) {
    const int image = button.icon().isNull() ? 0 : kButtonImageSize + kCaptionGap;
    return 2 * kCaptionInset + image + QFontMetrics(font).horizontalAdvance(button.text()) <= width;
  }

  // The caption's colour. A raised button shows the look's button face and text; a semi-flat one
  // at rest shows the view's own light ground through it, which the look's button text may not
  // be readable on (the white text of a dark look), so it takes a text colour readable there.
  QColor LabelColour() const {
    const QPalette::ColorGroup group = isEnabled() ? QPalette::Active : QPalette::Disabled;
    const QColor text = palette().color(group, QPalette::ButtonText);
    const bool raised = !autoRaise() || underMouse() || isDown() || isChecked();
    if (raised || !isEnabled()) return text;
    return ReadableOn(text, kBodyColour);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QStylePainter painter(this);
    QStyleOptionToolButton panel;
    initStyleOption(&panel);
    panel.text.clear();
    panel.icon = QIcon();
    painter.drawComplexControl(QStyle::CC_ToolButton, panel);

    QRect content = rect().adjusted(kCaptionInset, 0, -kCaptionInset, 0);
    if (isDown()) content.translate(1, 1);
    int alignment = Qt::AlignCenter;
    if (!icon().isNull()) {
      const QRect image(content.left(), content.top() + (content.height() - kButtonImageSize) / 2,
                        kButtonImageSize, kButtonImageSize);
      icon().paint(&painter, image, Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
      content.setLeft(image.right() + 1 + kCaptionGap);
      alignment = Qt::AlignLeft | Qt::AlignVCenter;
    }
    painter.setPen(LabelColour());
    painter.drawText(content, alignment,
                     fontMetrics().elidedText(text(), Qt::ElideRight, content.width()));
  }
};

// The progress bar of a run. While a step's amount is not known the bar only shows that work goes
// on; it names the step all the same, where a plain bar would show no text.
class StepProgressBar : public QProgressBar {
 public:
  using QProgressBar::QProgressBar;
  QString text() const override {
    return minimum() == 0 && maximum() == 0 ? format() : QProgressBar::text();
  }
};

}  // namespace

quintptr QueryRunActive(QObject* view) {
  RunActiveQuery query;
  QCoreApplication::sendEvent(view, &query);
  return query.answer;
}

// The log pane as the worker sees it: every call is carried out on the user-interface thread,
// except the scroll request, which is posted.
class CVellomirView::CrossThreadLog : public RepairLog {
 public:
  explicit CrossThreadLog(CVellomirView& view) : view_(view) {}

  std::u16string Text() override {
    return view_.OnUiThread([this] { return view_.m_logPane->Text(); });
  }
  void SetText(const std::u16string& text) override {
    view_.OnUiThread([&] { view_.m_logPane->SetText(text); });
  }
  void Append(std::u16string_view text) override {
    view_.OnUiThread([&] { view_.m_logPane->Append(text); });
  }
  void RequestScrollToBottom() override { view_.m_logPane->RequestScrollToBottom(); }

 private:
  CVellomirView& view_;
};

template <typename Work>
std::invoke_result_t<Work&> CVellomirView::OnUiThread(Work&& work) {
  using Result = std::invoke_result_t<Work&>;
  if (QThread::currentThread() == thread()) return work();
  // A worker held by the stop question waits here, before its call, holding no lock.
  m_gate.Pass();
  // The run clears the stop request once, as it begins; a stop confirmed before that moment is
  // renewed at every later call, so it still takes effect before the next file.
  if (m_stopConfirmed.load()) m_stopRequested.store(true);
  // The call is posted and the worker waits until the posted call object is gone: after it has
  // run, or when Qt drops it unrun because the view is going away. The wait is on standard
  // primitives, so thread checkers can follow it.
  struct SignalWhenGone {
    std::shared_ptr<DoneSignal> completion = std::make_shared<DoneSignal>();
    ~SignalWhenGone() { completion->Signal(); }
  };
  auto token = std::make_shared<SignalWhenGone>();
  const std::shared_ptr<DoneSignal> completion = token->completion;
  if constexpr (std::is_void_v<Result>) {
    QMetaObject::invokeMethod(
        this, [&work, token] { work(); }, Qt::QueuedConnection);
    token.reset();
    completion->Wait();
  } else {
    Result result{};
    QMetaObject::invokeMethod(
        this, [&work, &result, token] { result = work(); }, Qt::QueuedConnection);
    token.reset();
    completion->Wait();
    return result;
  }
}

CVellomirView::CVellomirView(QWidget* parent)
    : QWidget(parent), m_runLog(std::make_unique<CrossThreadLog>(*this)) {
  // The painting covers the whole client area, so no separate erase is needed.
  setAttribute(Qt::WA_OpaquePaintEvent);
  m_fileSystemType = FileSystemTypeOf;

  m_statusPane = new CRichEditCtrlQv(this);

  // Carries the chosen output folder from the folder browser to Next; never laid out.
  m_folderField = new QLineEdit(this);
  m_folderField->setGeometry(0, 0, 0, 0);
  m_folderField->setFocusPolicy(Qt::NoFocus);

  m_logPane = new RepairLogPane(this);
  m_logPane->setTabChangesFocus(true);
  m_logPane->hide();
  m_outcomes = new OutcomeTable(this);
  m_outcomes->hide();

  // How far the current file has come, in the room the log pane leaves below it.
  m_progressBar = new StepProgressBar(this);
  m_progressBar->setTextVisible(true);
  m_progressBar->hide();

  m_fileList = new QTableWidget(0, 1, this);
  m_fileList->setHorizontalHeaderLabels({QStringLiteral("File Name")});
  m_fileList->horizontalHeaderItem(0)->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  m_fileList->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  m_fileList->setColumnWidth(0, kFileColumnWidth);
  m_fileList->horizontalHeader()->setStretchLastSection(false);
  m_fileList->verticalHeader()->hide();
  m_fileList->setShowGrid(true);
  m_fileList->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_fileList->setSelectionMode(QAbstractItemView::ExtendedSelection);
  m_fileList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_fileList->setSortingEnabled(false);
  m_fileList->setWordWrap(false);
  m_fileList->setIconSize(QSize(16, 16));
  m_fileList->verticalHeader()->setDefaultSectionSize(
      qMax(18, m_fileList->fontMetrics().height() + 4));
  // Scrolled by the pixel: by the column, its one 1000-pixel column would never scroll, and a
  // list narrower than it would hide the end of every path.
  m_fileList->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  // Tab leaves the list for the buttons instead of walking its cells.
  m_fileList->setTabKeyNavigation(false);
  // Files and folders dropped on the list are listed; the list's own drag and drop is not used.
  m_fileList->setDragDropMode(QAbstractItemView::DropOnly);
  m_fileList->setDropIndicatorShown(false);
  m_fileList->viewport()->setAcceptDrops(true);
  m_fileList->viewport()->installEventFilter(this);
  // Delete removes the selected rows, as Remove Files does.
  auto* remove_key = new QShortcut(QKeySequence::Delete, m_fileList);
  remove_key->setContext(Qt::WidgetWithChildrenShortcut);
  connect(remove_key, &QShortcut::activated, this, &CVellomirView::OnRemoveFiles);
  // The status pane holds an instruction, not a stop on the way between the controls.
  m_statusPane->setFocusPolicy(Qt::ClickFocus);

  const auto semi_flat = ButtonLook::kSemiFlat;
  const auto raised = ButtonLook::kThreeDimensional;
  const auto shown = InitialState::kShown;
  const auto hidden = InitialState::kHidden;
  CreateButton(kCmdNext, QStringLiteral("Next"), kImageNext, semi_flat, shown);
  CreateButton(kCmdBack, QStringLiteral("Back"), kImageBack, raised, hidden);
  CreateButton(kCmdStop, QStringLiteral("Stop"), 0, raised, hidden);
  CreateButton(kCmdExit, QStringLiteral("Exit"), kImageExit, raised, hidden);
  CreateButton(kCmdSelectFiles, QStringLiteral("Select Files"), kImageAdd, semi_flat, shown);
  CreateButton(kCmdRemoveFiles, QStringLiteral("Remove Files"), kImageRemove, semi_flat, shown);
  connect(Button(kCmdNext), &QAbstractButton::clicked, this, &CVellomirView::OnNext);
  connect(Button(kCmdBack), &QAbstractButton::clicked, this, &CVellomirView::OnBack);
  connect(Button(kCmdStop), &QAbstractButton::clicked, this, &CVellomirView::OnStop);
  connect(Button(kCmdExit), &QAbstractButton::clicked, this, &CVellomirView::OnExit);
  connect(Button(kCmdSelectFiles), &QAbstractButton::clicked, this, &CVellomirView::OnSelectFiles);
  connect(Button(kCmdRemoveFiles), &QAbstractButton::clicked, this, &CVellomirView::OnRemoveFiles);

  FitButtonCaptions();
  m_statusPane->setFont(m_fileList->font());
  m_logPane->setFont(m_fileList->font());
  m_outcomes->setFont(m_fileList->font());
  SetTabOrder();
  ShowInstruction();
  setMinimumSize(MinimumClientSize());
}

CVellomirView::~CVellomirView() {
  if (m_runThread && !m_runThread->Finished()) {
    m_closing.store(true);
    m_stopConfirmed.store(true);
    m_stopRequested.store(true);
    m_gate.OpenAll();
    // The worker still needs its calls served; the controls are all alive here.
    while (!m_runThread->Finished()) {
      QEventLoop loop;
      QTimer::singleShot(5, &loop, &QEventLoop::quit);
      loop.exec();
    }
  }
  m_runThread.reset();
}

QAbstractButton* CVellomirView::CreateButton(int command, const QString& caption, int image,
                                             ButtonLook look, InitialState state) {
  auto* button = new ImageButton(this);
  // Reached with Tab as well as with the pointer.
  button->setFocusPolicy(Qt::StrongFocus);
  button->setText(caption);
  button->setObjectName(caption);
  button->setProperty("commandId", command);
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  button->setIconSize(QSize(kButtonImageSize, kButtonImageSize));
  if (image != 0) button->setIcon(ButtonImage(image));
  // Semi-flat: drawn flat until the pointer is over it.
  button->setAutoRaise(look == ButtonLook::kSemiFlat);
  button->setVisible(state == InitialState::kShown);
  m_buttons.insert(command, button);
  return button;
}

void CVellomirView::FitButtonCaptions() {
  // The buttons have fixed places; with a large desktop font their captions would be cut short.
  // All six take the widest and largest face of the view's font at which every caption fits:
  // first the font itself, then its semi-condensed face, then each a half point smaller.
  // The buttons' widths do not depend on the size of the client area.
  const QMap<int, QRect> places = LayoutFor(QSize(1000, 1000));
  auto fits = [&](const QFont& font) {
    for (auto button = m_buttons.cbegin(); button != m_buttons.cend(); ++button) {
      if (!ImageButton::CaptionFits(**button, font, places[button.key()].width())) return false;
    }
    return true;
  };
  QFont font = this->font();
  for (qreal points = font.pointSizeF(); points >= kSmallestCaptionPoints; points -= 0.5) {
    font.setPointSizeF(points);
    font.setStretch(QFont::Unstretched);
    if (fits(font)) break;
    font.setStretch(QFont::SemiCondensed);
    if (fits(font)) break;
  }
  for (QAbstractButton* button : std::as_const(m_buttons)) button->setFont(font);
}

// Tab goes through the controls of a page as they are read: the buttons above the list, the list,
// then Next; on the other pages the log, then the buttons from left to right. Hidden controls are
// passed over.
void CVellomirView::SetTabOrder() {
  const QList<QWidget*> order = {Button(kCmdSelectFiles),
                                 Button(kCmdRemoveFiles),
                                 m_fileList,
                                 Button(kCmdNext),
                                 m_logPane,
                                 m_outcomes,
                                 Button(kCmdExit),
                                 Button(kCmdBack),
                                 Button(kCmdStop)};
  for (qsizetype i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
}

// ---------------------------------------------------------------------------------------------
// Pages

void CVellomirView::Show(std::initializer_list<QWidget*> widgets) {
  for (QWidget* widget : widgets) widget->show();
}

void CVellomirView::Hide(std::initializer_list<QWidget*> widgets) {
  for (QWidget* widget : widgets) widget->hide();
}

void CVellomirView::ShowInstruction() {
  m_statusPane->SetText(Q(kInstructionText));
  for (const BoldRange& range : kInstructionBold) {
    m_statusPane->SelectCharacters(range.first, range.last);
    m_statusPane->ToggleSelectionBold();
  }
}

void CVellomirView::ShowFileListPage() {
  Hide({Button(kCmdStop)});
  Show({Button(kCmdNext)});
  Hide({Button(kCmdBack), Button(kCmdExit)});
  Show({m_fileList, Button(kCmdSelectFiles), Button(kCmdRemoveFiles)});
  Hide({m_logPane, m_progressBar});
  ShowOutcomes(false);
  ShowInstruction();
  emit FileListVisibilityChanged(true);
  // Files handed over during the run are listed now.
  if (!m_waitingFiles.isEmpty()) AddFiles(std::exchange(m_waitingFiles, QStringList()));
}

void CVellomirView::ShowRunningPage() {
  Show({Button(kCmdStop)});
  Hide({Button(kCmdNext), Button(kCmdBack), Button(kCmdExit)});
  Hide({m_fileList, Button(kCmdSelectFiles), Button(kCmdRemoveFiles)});
  Show({m_logPane});
  ShowOutcomes(false);
  m_progressBar->setRange(0, 0);
  m_progressBar->setValue(0);
  m_progressBar->setFormat(QString());
  Show({m_progressBar});
  m_statusPane->SetText(Q(kRunningText));
  emit FileListVisibilityChanged(false);
}

void CVellomirView::ShowOutcomes(bool shown) {
  m_outcomes->setVisible(shown);
  PlaceLogAndOutcomes();
}

// The log takes its whole place while a run is under way; on the finished page it shares it with
// the outcome table below it.
void CVellomirView::PlaceLogAndOutcomes() {
  const QRect place = LayoutFor(size())[kLogPane];
  if (m_outcomes->isHidden()) {
    m_logPane->setGeometry(place);
    return;
  }
  const auto [log, outcomes] = m_outcomes->SplitLogPlace(place);
  m_logPane->setGeometry(log);
  m_outcomes->setGeometry(outcomes);
}

bool CVellomirView::IsFileListVisible() const {
  return !m_fileList->isHidden();
}

void CVellomirView::OnBack() {
  ShowFileListPage();
}

void CVellomirView::OnStop() {
  if (g_currentRunThread.load() == nullptr) return;
  // The worker's thread object belongs to this view and is replaced only by the next Next, so it
  // stays valid while the question is open, even if the run ends meanwhile.
  m_gate.Close();
  if (Ui().Ask(this, Q(kStopQuestion)) == Answer::kYes) {
    Button(kCmdStop)->hide();
    m_stopConfirmed.store(true);
    m_stopRequested.store(true);
  }
  m_gate.Open();
}

void CVellomirView::OnExit() {
  QMetaObject::invokeMethod(window(), &QWidget::close, Qt::QueuedConnection);
}

quintptr CVellomirView::CurrentRunThread() {
  return reinterpret_cast<quintptr>(g_currentRunThread.load());
}

bool CVellomirView::event(QEvent* event) {
  if (event->type() == WM_RUNACTIVE) {
    static_cast<RunActiveQuery*>(event)->answer = CurrentRunThread();
    return true;
  }
  return QWidget::event(event);
}

// ---------------------------------------------------------------------------------------------
// Layout and painting

QMap<int, QRect> CVellomirView::LayoutFor(QSize client) {
  const int cx = client.width();
  const int cy = client.height();
  // A client area too small for a control gives it no size rather than a negative one.
  auto rect = [](int left, int top, int width, int height) {
    return QRect(left, top, qMax(0, width), qMax(0, height));
  };
  const QRect command_place = rect(cx - 100, cy - 40, 80, 30);
  return {
      {kStatusPane, rect(75, cy - 50, cx - 275, 45)},
      {kFileList, rect(20, 130, cx - 40, cy - 200)},
      {kLogPane, rect(20, 130, cx - 40, cy - 220)},
      // In the 20 pixels the log pane leaves free where the list would end.
      {kProgressBar, rect(20, cy - 88, cx - 40, 18)},
      {kCmdNext, command_place},
      {kCmdBack, command_place},
      {kCmdStop, command_place},
      {kCmdExit, rect(cx - 200, cy - 40, 80, 30)},
      {kCmdSelectFiles, rect(20, 95, 100, 30)},
      {kCmdRemoveFiles, rect(140, 95, 100, 30)},
  };
}

QStringList CVellomirView::StatusTexts() {
  // The longest forms of the end of a run with failures and of a stopped run that a list of
  // files gives.
  const RunTally failures{99999, 0, 99999, false};
  const RunTally stopped{99999, 10000, 0, true};
  return {Q(kInstructionText), Q(kRunningText), Q(EndOfRunStatusText(RunTally{1, 1, 0, false})),
          Q(EndOfRunStatusText(failures)), Q(EndOfRunStatusText(stopped))};
}

bool CVellomirView::StatusTextFits(const QString& text, int width) const {
  // Laid out as the pane lays it out, but all in bold: wider than the few bold words make it, so
  // a text that fits this way fits with any of its words in bold.
  QTextDocument document;
  document.setDefaultFont(m_statusPane->font());
  document.setDocumentMargin(m_statusPane->document()->documentMargin());
  document.setDefaultTextOption(m_statusPane->document()->defaultTextOption());
  document.setPlainText(text);
  QTextCursor all(&document);
  all.select(QTextCursor::Document);
  QTextCharFormat bold;
  bold.setFontWeight(QFont::Bold);
  all.mergeCharFormat(bold);
  const int room = width - 2 * m_statusPane->frameWidth();
  document.setTextWidth(room);
  // The margin below the last line is blank: cutting into it hides nothing.
  const qreal text_bottom = document.size().height() - document.documentMargin();
  return document.idealWidth() <= room &&
         text_bottom <= kStatusHeight - 2 * m_statusPane->frameWidth();
}

QSize CVellomirView::MinimumClientSize() const {
  // The status pane is the client width less 275 pixels; it must take each of its texts whole.
  int status = 1;
  for (const QString& text : StatusTexts()) {
    int low = status;
    int high = kWidestStatus;
    while (low < high) {
      const int middle = low + (high - low) / 2;
      if (StatusTextFits(text, middle)) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    status = low;
  }
  const QRect status_place = LayoutFor(QSize(kWidestStatus, kWidestStatus))[kStatusPane];
  const int width = qMax(kWidestStatus - status_place.width() + status,
                         kHeaderNameWidth + kLogoWidth);  // both header pictures whole

  // The list: its header, a few rows and the scroll bar its 1000-pixel column needs.
  const int scroll_bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_fileList);
  const int list = 2 * m_fileList->frameWidth() +
                   m_fileList->horizontalHeader()->sizeHint().height() +
                   kSmallestRows * m_fileList->verticalHeader()->defaultSectionSize() + scroll_bar;
  // The log: a few lines below its top margin, above its lower scroll bar.
  const int log = 2 * m_logPane->frameWidth() + qCeil(m_logPane->document()->documentMargin()) +
                  kSmallestRows * QFontMetrics(m_logPane->font()).lineSpacing() +
                  style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_logPane);
  const QMap<int, QRect> tall = LayoutFor(QSize(kWidestStatus, kWidestStatus));
  const int height = qMax(kWidestStatus - tall[kFileList].height() + list,
                          kWidestStatus - tall[kLogPane].height() + log);
  return QSize(width, height);
}

void CVellomirView::resizeEvent(QResizeEvent* event) {
  const QMap<int, QRect> layout = LayoutFor(event->size());
  m_statusPane->setGeometry(layout[kStatusPane]);
  m_fileList->setGeometry(layout[kFileList]);
  PlaceLogAndOutcomes();
  m_progressBar->setGeometry(layout[kProgressBar]);
  for (auto button = m_buttons.cbegin(); button != m_buttons.cend(); ++button) {
    button.value()->setGeometry(layout[button.key()]);
  }
  QWidget::resizeEvent(event);
}

std::vector<PaintStep> CVellomirView::PaintPlan(QSize client) {
  const int cx = client.width();
  const int cy = client.height();
  auto at = [](int id, int x, int y) { return PaintStep{id, QRect(QPoint(x, y), BitmapSize(id))}; };
  std::vector<PaintStep> plan;
  plan.push_back(at(kBitmapHeaderName, 0, 0));
  if (cx - kLogoWidth > kHeaderNameWidth) {
    plan.push_back(at(kBitmapHeaderLogo, cx - kLogoWidth, 0));
    plan.push_back({kBitmapHeaderFiller,
                    QRect(kHeaderNameWidth, 0, cx - kLogoWidth - kHeaderNameWidth, kHeaderHeight)});
  } else {
    // Too narrow for the filler: the logo panel follows the name.
    plan.push_back(at(kBitmapHeaderLogo, kHeaderNameWidth, 0));
  }
  plan.push_back({0, QRect(0, kHeaderHeight, cx, cy - 50 - kHeaderHeight)});
  plan.push_back({kBitmapFooterFiller, QRect(0, cy - 60, cx, kHeaderHeight)});
  plan.push_back(at(kBitmapFooterHelp, 20, cy - 50));
  return plan;
}

void CVellomirView::Draw(QPainter& painter, QSize client) {
  // The pictures are drawn at the resolution of what is painted on: sharp on a 2x screen.
  const qreal device_pixel_ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1;
  for (const PaintStep& step : PaintPlan(client)) {
    if (step.bitmap == 0) {
      painter.fillRect(step.target, kBodyColour);
      continue;
    }
    // A bitmap that cannot be drawn is left out; the other steps go on.
    const QPixmap bitmap = Bitmap(step.bitmap, device_pixel_ratio);
    if (!bitmap.isNull()) painter.drawPixmap(step.target, bitmap);
  }
}

void CVellomirView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  Draw(painter, size());
}

// ---------------------------------------------------------------------------------------------
// The run's view operations

void CVellomirView::StartRun() {
  // An earlier run's worker has ended by now (the list is shown only after its end); joining it
  // here waits at most for its last instructions.
  m_runThread.reset();
  m_stopConfirmed.store(false);
  QStringList sources;
  for (int row = 0; row < m_fileList->rowCount(); ++row)
    sources.append(m_fileList->item(row, 0)->text());
  m_outcomes->StartRun(sources);
  m_runThread = std::make_unique<RunThread>([this] { RepairThreadProc(*this); });
  m_activeRun = m_runThread.get();
  g_currentRunThread.store(m_activeRun);
  m_runThread->Start();
}

int CVellomirView::ItemCount() {
  return OnUiThread([this] { return m_fileList->rowCount(); });
}

platform::Path CVellomirView::ItemText(int index) {
  return OnUiThread([this, index] {
    const QTableWidgetItem* item = m_fileList->item(index, 0);
    return item ? item->text().toStdU16String() : platform::Path();
  });
}

void CVellomirView::SetStatusText(const std::u16string& text) {
  OnUiThread([&] { m_statusPane->SetText(Q(text)); });
}

void CVellomirView::ToggleStatusBold(BoldRange range) {
  OnUiThread([&] {
    m_statusPane->SelectCharacters(range.first, range.last);
    m_statusPane->ToggleSelectionBold();
  });
}

RepairLog& CVellomirView::Log() {
  return *m_runLog;
}

void CVellomirView::ShowButton(ViewButton button, bool visible) {
  int command = kCmdNext;
  switch (button) {
    case ViewButton::kNext:
      command = kCmdNext;
      break;
    case ViewButton::kBack:
      command = kCmdBack;
      break;
    case ViewButton::kStop:
      command = kCmdStop;
      break;
    case ViewButton::kExit:
      command = kCmdExit;
      break;
  }
  OnUiThread([&] {
    Button(command)->setVisible(visible);
    // Back appears when the run is over: the finished page, which shows each file's outcome.
    if (button == ViewButton::kBack && visible) ShowOutcomes(true);
  });
}

void CVellomirView::FileDone(int index, const platform::Path&, const FileOutcome& outcome) {
  OnUiThread([&] { m_outcomes->SetOutcome(index, outcome); });
}

void CVellomirView::ShowCompletionDialog(const platform::Path& output_folder, int failed,
                                         int count) {
  OnUiThread([&] {
    if (m_closing.load()) return;
    CCustomMessage dialog(window());
    dialog.SetFolderPath(Q(output_folder));
    dialog.SetOutcome(failed, count);
    Ui().RunDialog(dialog);
  });
}

void CVellomirView::ShowMessage(const std::u16string& text) {
  OnUiThread([&] {
    if (!m_closing.load()) Ui().Tell(this, Q(text));
  });
}

std::optional<std::u16string> CVellomirView::AskPassword(const platform::Path& source) {
  return OnUiThread([&]() -> std::optional<std::u16string> {
    if (m_closing.load()) return std::nullopt;
    PasswordDialog dialog(Q(source), window());
    if (Ui().RunDialog(dialog) != QDialog::Accepted || dialog.Password().isEmpty()) {
      return std::nullopt;
    }
    return dialog.Password().toStdU16String();
  });
}

void CVellomirView::ClearRunThread() {
  // The progress display ends once the run's last calls are served. Never while the view is
  // being torn down: the frame that hears the status may be gone by then.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (m_closing.load()) return;
        Hide({m_progressBar});
        emit RunStatusChanged(QString());
      },
      Qt::QueuedConnection);
  // Only this view's own run is cleared, never a newer one.
  RunThread* own = m_activeRun;
  g_currentRunThread.compare_exchange_strong(own, nullptr);
}

void CVellomirView::ShowProgress(const RepairProgress& progress) {
  // Held while the person is asked whether to stop, as every other call of the run is; the
  // display itself is posted, so the repair does not wait for the window to draw it.
  m_gate.Pass();
  QMetaObject::invokeMethod(
      this, [this, progress] { ShowProgressNow(progress); }, Qt::QueuedConnection);
}

void CVellomirView::ShowProgressNow(const RepairProgress& progress) {
  if (m_closing.load()) return;
  // Byte counts do not fit the bar's int range, so the bar counts tenths of a percent.
  constexpr int kSteps = 1000;
  const QString step = Q(StepText(progress.step));
  const int percent = ProgressPercent(progress);
  if (percent < 0) {
    m_progressBar->setFormat(step);
    m_progressBar->setRange(0, 0);  // under way, amount unknown
  } else {
    const uint64_t done = std::min(progress.bytes_done, progress.bytes_total);
    m_progressBar->setFormat(step + QStringLiteral(" %p%"));
    m_progressBar->setRange(0, kSteps);
    m_progressBar->setValue(
        static_cast<int>(done / progress.bytes_total * kSteps +
                         done % progress.bytes_total * kSteps / progress.bytes_total));
  }
  emit RunStatusChanged(Q(RepairingFileText(progress.file_number, progress.file_count)));
}

}  // namespace vellomir
