/*
 * Builds the program's main window around one view. Every menu, toolbar and key command is made
 * through AddCommand, which files its QAction under a numeric identifier, so later steps such as
 * the toolbar, the look menu and the Customize dialog reach it through Command(id). The
 * constructor's order matters: the stored look and hidden buttons are read first, the view exists
 * before the menus connect to its slots, and the toolbar uses commands and a submenu that
 * CreateMenus made. Stored values go through WorkspaceSettings, which opens a fresh QSettings
 * group each time. Closing passes ConfirmClose, which refuses while the view reports a run and
 * otherwise asks, then opens the home page and saves the window state.
 */
#include "shell/main_frame.h"

#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QPrinter>
#include <QScreen>
#include <QSettings>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QToolBar>
#include <QVBoxLayout>

#include "shell/artwork.h"
#include "shell/dialogs.h"
#include "shell/looks.h"
#include "shell/shell_texts.h"
#include "shell/status_indicators.h"
#include "shell/ui_seam.h"
#include "shell/vellomir_view.h"

namespace vellomir {
namespace {

// Keys under the Workspace group; a renamed key no longer finds the values that earlier runs
// stored under the old name.
constexpr char kLookKey[] = "ApplicationLook";
constexpr char kGeometryKey[] = "MainFrameGeometry";
constexpr char kStateKey[] = "MainFrameState";
constexpr char kHiddenButtonsKey[] = "HiddenToolbarButtons";
constexpr char kStatusBarKey[] = "StatusBar";
constexpr char kNormalSizeKey[] = "MainFrameNormalSize";
// The window's size when it is not maximised, unless the screen is smaller.
constexpr QSize kPreferredNormalSize(1000, 700);
// Share of each screen dimension taken when the screen is smaller than kPreferredNormalSize in
// either dimension.
constexpr double kShareOfSmallScreen = 0.8;
// Passed to both saveState and restoreState; restoreState refuses state saved with another
// version, so raising it discards every stored toolbar layout.
constexpr int kStateVersion = 1;

// The settings of the program: root "Vellomir1", application "Vellomir", group "Workspace".
class WorkspaceSettings {
 public:
  // Each instance opens the group on construction, so a temporary such as
  // WorkspaceSettings()->value(...) reads or writes inside the group and is gone at the end of
  // that statement.
  WorkspaceSettings() : settings_(Q(kSettingsRoot), Q(kAppTitle)) {
    settings_.beginGroup(Q(kSettingsGroup));
  }
  // Gives QSettings calls through the wrapper while the group stays open.
  QSettings* operator->() { return &settings_; }

 private:
  QSettings settings_;
};

// A look's identifier and its menu text, where & marks the mnemonic letter.
struct LookItem {
  int id;
  const char* text;
};
constexpr LookItem kPlainLooks[] = {{kLookWindows2000, "Windows &2000"},
                                    {kLookOfficeXp, "Office &XP"},
                                    {kLookWindowsXp, "&Windows XP"},
                                    {kLookOffice2003, "Office 200&3"},
                                    {kLookVisualStudio2005, "Visual Studio.NET 200&5"}};
constexpr LookItem kOffice2007Looks[] = {{kLookOffice2007Blue, "&Blue Style"},
                                         {kLookOffice2007Black, "B&lack Style"},
                                         {kLookOffice2007Silver, "&Silver Style"},
                                         {kLookOffice2007Aqua, "&Aqua Style"}};

// A prompt is the status bar's text, then after a line feed the toolbar button's tool tip.
void SetPrompt(QAction& action, const QString& prompt) {
  // Example: "Repair selected file(s)\nRepair files" sets the status tip to "Repair selected
  // file(s)" and the tool tip to "Repair files"; without a line feed only the status tip is set.
  const qsizetype split = prompt.indexOf(u'\n');
  action.setStatusTip(split < 0 ? prompt : prompt.left(split));
  if (split >= 0) action.setToolTip(prompt.mid(split + 1));
}

// Appends '/' only when it is missing, so callers can add a file name directly; Qt's own paths use
// '/' on every platform.
QString WithSeparator(QString folder) {
  if (!folder.endsWith(u'/')) folder += u'/';
  return folder;
}

}  // namespace

// Example: available 1280 x 600 is lower than 700, so the size becomes 1024 x 480, bounded to 1000
// x 480, then raised to `minimum` where that is larger; on 1920 x 1080 it stays 1000 x 700.
QSize NormalFrameSize(QSize available, QSize minimum) {
  QSize size = kPreferredNormalSize;
  if (available.width() < size.width() || available.height() < size.height()) {
    size = QSize(qRound(available.width() * kShareOfSmallScreen),
                 qRound(available.height() * kShareOfSmallScreen))
               .boundedTo(size);
  }
  return size.expandedTo(minimum);
}

CMainFrame::CMainFrame(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(FrameCaption());
  setWindowIcon(ApplicationIcon());
  // Any stored integer is accepted here; ApplyLook passes it through EffectiveLook, so an unknown
  // value still gives an Office 2007 look.
  m_look = WorkspaceSettings()->value(kLookKey, kDefaultLook).toInt();
  m_hiddenToolbarCommands.clear();
  // Stored as a list of variants; an entry that is not a number becomes 0 through toInt.
  for (const QVariant& id : WorkspaceSettings()->value(kHiddenButtonsKey).toList()) {
    m_hiddenToolbarCommands.append(id.toInt());
  }

  // Must exist before CreateMenus, which connects menu actions to the view's slots.
  m_view = new CVellomirView(this);
  setCentralWidget(m_view);

  // CreateToolbar looks up commands and the bars submenu that CreateMenus made, and CreateKeys
  // sets keys on the File commands, so these three keep this order.
  CreateMenus();
  CreateToolbar();
  CreateKeys();
  m_idleText = QStringLiteral("Ready");
  statusBar()->showMessage(m_idleText);
  // The indicators are given the status bar, which must exist by now.
  m_indicators = new StatusIndicators(*statusBar(), this);
  // No user-defined toolbars exist in this program, so it has no user toolbar images to load;
  // and no personalised menus: every item is always shown.
  ApplyLook(m_look);
  // The size it takes when it is not maximised: on a first start, and where no window manager
  // maximises it.
  resize(NormalFrameSize(screen()->availableGeometry().size(), minimumSizeHint()));
  // Runs after the resize, so accepted stored geometry overrides the computed size; it also
  // restores the toolbar layout and the status bar check, which need the toolbar and that command
  // to exist already.
  RestoreWindowState();

  // The signal reports only later changes, so FollowFileList is also called once by hand for the
  // view's present state.
  connect(m_view, &CVellomirView::FileListVisibilityChanged, this, &CMainFrame::FollowFileList);
  connect(m_view, &CVellomirView::RunStatusChanged, this, &CMainFrame::ShowRunStatus);
  FollowFileList(m_view->IsFileListVisible());
  // Taken once here; HelpCandidates searches it first, even if the current path changes later.
  m_startupFolder = WithSeparator(QDir::currentPath());
}

CMainFrame::~CMainFrame() = default;

// The id is kept as data and object name; inserting an id that is already in the map replaces the
// entry, while the earlier action stays a child of the frame.
QAction* CMainFrame::AddCommand(int id, const QString& text, const QString& prompt) {
  auto* action = new QAction(text, this);
  action->setData(id);
  action->setObjectName(QString::number(id));
  // An empty prompt leaves the status tip and tool tip unset.
  if (!prompt.isEmpty()) SetPrompt(*action, prompt);
  m_commands.insert(id, action);
  return action;
}

void CMainFrame::CreateMenus() {
  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  // The keys named after the tab are assigned in CreateKeys, not by this text.
  file->addAction(AddCommand(kCmdSelectFilesCommand, QStringLiteral("&Select Files\tCtrl+O"),
                             QStringLiteral("Select file(s) to repair\nSelect file(s)")));
  file->addAction(AddCommand(kCmdRemoveFilesCommand, QStringLiteral("Rem&ove Files\tCtrl+D"),
                             QStringLiteral(" Remove selected file(s) from the list\n"
                                            "Remove File(s)")));
  file->addAction(AddCommand(kCmdRepair, QStringLiteral("&Repair\tCtrl+R"),
                             QStringLiteral("Repair selected file(s)\nRepair files")));
  file->addSeparator();
  file->addAction(AddCommand(kCmdExitProgram, QStringLiteral("E&xit"),
                             QStringLiteral("Quit the application; prompts to save documents\n"
                                            "Exit")));
  // These connections rely on Command returning the actions added just above.
  connect(Command(kCmdSelectFilesCommand), &QAction::triggered, m_view,
          &CVellomirView::OnSelectFiles);
  connect(Command(kCmdRemoveFilesCommand), &QAction::triggered, m_view,
          &CVellomirView::OnRemoveFiles);
  // Repair runs the view's OnNext.
  connect(Command(kCmdRepair), &QAction::triggered, m_view, &CVellomirView::OnNext);
  // Exit goes through close, so closeEvent's confirmation applies just as for the window's own
  // close button.
  connect(Command(kCmdExitProgram), &QAction::triggered, this, &QWidget::close);
  // Ctrl+Q works although the menu text names no key.
  Command(kCmdExitProgram)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

  QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
  QMenu* bars = view->addMenu(QStringLiteral("&Toolbars and Docking Windows"));
  // The object name lets CreateToolbar find this submenu with findChild.
  bars->setObjectName(QStringLiteral("Toolbars and Docking Windows"));
  QAction* status_bar =
      AddCommand(kCmdStatusBar, QStringLiteral("&Status Bar"),
                 QStringLiteral("Show or hide the status bar\nToggle Status Bar"));
  view->addAction(status_bar);
  status_bar->setCheckable(true);
  // Starts checked to match the visible bar; RestoreWindowState later sets the stored value, and
  // toggled then shows or hides the bar.
  status_bar->setChecked(true);
  connect(status_bar, &QAction::toggled, statusBar(), &QWidget::setVisible);

  QMenu* looks = view->addMenu(QStringLiteral("&Application Look"));
  // Exclusive: checking one look unchecks the one checked before.
  m_looks = new QActionGroup(this);
  m_looks->setExclusive(true);
  auto add_look = [this](QMenu* menu, const LookItem& item) {
    QAction* action = AddCommand(item.id, QString::fromLatin1(item.text));
    action->setCheckable(true);
    m_looks->addAction(action);
    menu->addAction(action);
    // Each id is captured by value so the lambda applies its own look; triggered comes only from
    // the person's choice, not from setChecked in ApplyLook, so applying a look does not re-enter
    // here.
    connect(action, &QAction::triggered, this, [this, id = item.id] { ApplyLook(id); });
  };
  for (const LookItem& item : kPlainLooks) add_look(looks, item);
  QMenu* office2007 = looks->addMenu(QStringLiteral("Office 200&7"));
  // The Office 2007 schemes sit in a submenu but share the same exclusive group as the plain
  // looks.
  for (const LookItem& item : kOffice2007Looks) add_look(office2007, item);

  QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
  help->addAction(AddCommand(kCmdHelp, QStringLiteral("Software Help"),
                             QStringLiteral("Display Software help")));
  help->addAction(AddCommand(kCmdHomePage, QStringLiteral("Visit Software Homepage")));
  help->addAction(AddCommand(kCmdAbout, QStringLiteral("&About Vellomir..."),
                             QStringLiteral(" View Program information: version, support "
                                            "details, and copyright\nAbout")));
  connect(Command(kCmdHelp), &QAction::triggered, this, &CMainFrame::OpenHelpFile);
  connect(Command(kCmdHomePage), &QAction::triggered, this, &CMainFrame::OpenHomePage);
  connect(Command(kCmdAbout), &QAction::triggered, this, [this] { ShowAboutBox(this); });

  // Its button on the toolbar keeps the dots that Qt would take from a button's text.
  AddCommand(kCmdCustomize, QStringLiteral("Customize..."))
      ->setIconText(QStringLiteral("Customize..."));
  // Customize is in no menu here; CreateToolbar puts it into the bars submenu and FillToolbar at
  // the end of the toolbar.
  connect(Command(kCmdCustomize), &QAction::triggered, this, &CMainFrame::Customize);
}

void CMainFrame::CreateToolbar() {
  m_toolbar = new QToolBar(QStringLiteral("Standard"), this);
  m_toolbar->setObjectName(QStringLiteral("Standard"));
  m_toolbar->setIconSize(QSize(16, 16));
  m_toolbar->setMovable(true);
  m_toolbar->setFloatable(true);
  m_toolbar->setAllowedAreas(Qt::AllToolBarAreas);
  m_toolbar->setContentsMargins(1, 1, 1, 1);
  addToolBar(Qt::TopToolBarArea, m_toolbar);
  // Icons go on the shared actions, so the Customize dialog shows the same icons as the toolbar.
  for (int id : kToolbarCommands) Command(id)->setIcon(ToolbarImage(id));
  // Uses the hidden list the constructor read, so hidden buttons stay hidden from the start.
  FillToolbar();

  // The bars' submenu lists each bar with a check, then Customize.
  auto* bars = menuBar()->findChild<QMenu*>(QStringLiteral("Toolbars and Docking Windows"));
  // Qt's checkable show/hide action for the bar; filing it under kCmdToolbar lets Command find it
  // like every other command.
  QAction* toolbar = m_toolbar->toggleViewAction();
  toolbar->setData(int(kCmdToolbar));
  toolbar->setObjectName(QString::number(kCmdToolbar));
  m_commands.insert(kCmdToolbar, toolbar);
  bars->addAction(toolbar);
  bars->addSeparator();
  bars->addAction(Command(kCmdCustomize));
}

// Rebuilds the bar from nothing each call; clear only removes the actions from the bar, and the
// frame still owns them.
void CMainFrame::FillToolbar() {
  m_toolbar->clear();
  for (int id : kToolbarCommands) {
    // The separator is added even when About is hidden, and Customize always ends the bar, so it
    // cannot be hidden.
    if (id == kCmdAbout) m_toolbar->addSeparator();
    if (!m_hiddenToolbarCommands.contains(id)) m_toolbar->addAction(Command(id));
  }
  m_toolbar->addAction(Command(kCmdCustomize));
}

void CMainFrame::CreateKeys() {
  // The keys the File menu names; standard editing and pane keys that nothing here handles stay
  // disabled, so they reach the control that has the focus (the log pane copies its selection).
  Command(kCmdSelectFilesCommand)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  Command(kCmdRemoveFilesCommand)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_D));
  Command(kCmdRepair)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));

  // Print has no menu item; adding it to the frame makes Ctrl+P work while the window is active.
  QAction* print = AddCommand(kCmdPrint, QStringLiteral("&Print..."));
  print->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));
  connect(print, &QAction::triggered, this, &CMainFrame::PrintView);
  addAction(print);

  // F1 has an action of its own, filed in no map, so Command cannot reach it.
  QAction* help_key = new QAction(this);
  help_key->setShortcut(QKeySequence(Qt::Key_F1));
  connect(help_key, &QAction::triggered, this, &CMainFrame::OpenHelpFile);
  addAction(help_key);

  const struct {
    int id;
    QList<QKeySequence> keys;
  } kUnhandled[] = {
      {kCmdUndo, {QKeySequence(Qt::CTRL | Qt::Key_Z), QKeySequence(Qt::ALT | Qt::Key_Backspace)}},
      {kCmdCut, {QKeySequence(Qt::CTRL | Qt::Key_X), QKeySequence(Qt::SHIFT | Qt::Key_Delete)}},
      {kCmdCopy, {QKeySequence(Qt::CTRL | Qt::Key_C), QKeySequence(Qt::CTRL | Qt::Key_Insert)}},
      {kCmdPaste, {QKeySequence(Qt::CTRL | Qt::Key_V), QKeySequence(Qt::SHIFT | Qt::Key_Insert)}},
      {kCmdNextPane, {QKeySequence(Qt::Key_F6)}},
      {kCmdPreviousPane, {QKeySequence(Qt::SHIFT | Qt::Key_F6)}},
  };
  for (const auto& command : kUnhandled) {
    // Filed under their ids so Command finds them; enabling one later would take these keys away
    // from the focused control.
    QAction* action = AddCommand(command.id, QString());
    action->setShortcuts(command.keys);
    action->setEnabled(false);
    addAction(action);
  }
}

// Example: when the view hides its file list, Select, Remove and Repair are disabled in the menu
// and on the toolbar alike, since both show the same actions.
void CMainFrame::FollowFileList(bool visible) {
  for (int id : {kCmdSelectFilesCommand, kCmdRemoveFilesCommand, kCmdRepair}) {
    Command(id)->setEnabled(visible);
  }
}

// ---------------------------------------------------------------------------------------------

void CMainFrame::ApplyLook(int id) {
  // Paired with restoreOverrideCursor at the end; override cursors stack, so every set needs its
  // restore.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // m_look and the stored value keep the requested id, while the menu marks the effective look.
  m_look = id;
  // The scheme is the look checked before this call, or kDefaultLook when nothing is checked yet,
  // as on the first call from the constructor.
  const int look = EffectiveLook(
      id, m_looks->checkedAction() ? m_looks->checkedAction()->data().toInt() : kDefaultLook);
  ApplyLookToApplication(look);
  // Command returns null for an id outside the map, hence the test; checking an action in the
  // exclusive group unchecks the previous one.
  if (QAction* item = Command(look)) item->setChecked(true);
  update();
  // Each child is repainted too, so the new palette shows at once.
  for (QWidget* child : findChildren<QWidget*>()) child->update();
  WorkspaceSettings()->setValue(kLookKey, id);
  QApplication::restoreOverrideCursor();
}

QStringList CMainFrame::HelpCandidates() const {
  const QString program_folder = WithSeparator(QCoreApplication::applicationDirPath());
  const QString data_folder =
      WithSeparator(QDir::cleanPath(program_folder + QStringLiteral(VELLOMIR_DATA_FROM_BIN)));
  QStringList candidates;
  for (const QString& folder : {m_startupFolder, program_folder, data_folder}) {
    candidates.append(folder + Q(kHelpFileName));
    candidates.append(folder + Q(kHelpGuideName));
  }
  // Removes repeats when folders coincide, such as starting from the program folder; the first
  // copy stays, so the order still follows the search priority.
  candidates.removeDuplicates();
  return candidates;
}

void CMainFrame::OpenHelpFile() {
  // The first existing file wins: within a folder the help file comes before the guide, and a
  // guide in the start-up folder comes before the program folder's help file.
  for (const QString& candidate : HelpCandidates()) {
    if (QFileInfo::exists(candidate)) {
      Ui().OpenUrl(QUrl::fromLocalFile(candidate));
      return;
    }
  }
  Ui().Tell(this, Q(kHelpMissing));
}

void CMainFrame::OpenHomePage() {
  Ui().OpenUrl(QUrl(HomePage()));
}

bool CMainFrame::ConfirmClose() {
  // A nonzero answer means a run is active: the person is told to stop it and the close is refused
  // without asking.
  if (QueryRunActive(m_view) != 0) {
    Ui().Tell(this, Q(kStopCurrentProcess));
    return false;
  }
  if (Ui().Ask(this, Q(kCloseQuestion)) != Answer::kYes) return false;
  // Only after Yes is the home page opened and the window state saved; a refusal saves nothing.
  OpenHomePage();
  SaveWindowState();
  return true;
}

void CMainFrame::closeEvent(QCloseEvent* event) {
  if (ConfirmClose()) {
    event->accept();
  } else {
    // Ignoring keeps the window open, for Exit and the window's close button alike.
    event->ignore();
  }
}

bool CMainFrame::event(QEvent* event) {
  // The message pane shows "Ready" whenever no prompt is shown.
  if (event->type() == QEvent::StatusTip && static_cast<QStatusTipEvent*>(event)->tip().isEmpty()) {
    // Returning true keeps QMainWindow's own handling from showing the empty tip.
    statusBar()->showMessage(m_idleText);
    return true;
  }
  return QMainWindow::event(event);
}

void CMainFrame::ShowRunStatus(const QString& text) {
  // While a run is active its file stands where "Ready" stands otherwise.
  m_idleText = text.isEmpty() ? QStringLiteral("Ready") : text;
  // Shown at once; event shows it again each time a prompt ends.
  statusBar()->showMessage(m_idleText);
}

void CMainFrame::SaveWindowState() {
  WorkspaceSettings settings;
  // saveGeometry covers position and maximised state; the normal size is kept apart so
  // RestoreWindowState can judge it.
  settings->setValue(kGeometryKey, saveGeometry());
  settings->setValue(kNormalSizeKey, normalGeometry().size());
  settings->setValue(kStateKey, saveState(kStateVersion));
  // The saved state holds the toolbars; the status bar is kept beside it.
  settings->setValue(kStatusBarKey, !statusBar()->isHidden());
}

void CMainFrame::RestoreWindowState() {
  WorkspaceSettings settings;
  // A window once left smaller than every control needs comes back at its normal size instead.
  const QSize normal = settings->value(kNormalSizeKey).toSize();
  const QSize minimum = minimumSizeHint().expandedTo(minimumSize());
  // Example: with minimum 400 x 300, a stored normal size of 200 x 150 fails, so the size from
  // NormalFrameSize stays; a missing key gives an invalid size and the same result.
  if (normal.isValid() && normal.width() >= minimum.width() &&
      normal.height() >= minimum.height()) {
    restoreGeometry(settings->value(kGeometryKey).toByteArray());
  }
  // Restored whatever the size test decided; data of another version or empty data is refused by
  // restoreState.
  restoreState(settings->value(kStateKey).toByteArray(), kStateVersion);
  // setChecked emits toggled only on a change, and the connection made in CreateMenus then shows
  // or hides the bar; the default true keeps it visible on a first start.
  Command(kCmdStatusBar)->setChecked(settings->value(kStatusBarKey, true).toBool());
}

void CMainFrame::SetHiddenToolbarCommands(const QList<int>& hidden) {
  m_hiddenToolbarCommands = hidden;
  QVariantList stored;
  // Stored as variants because QSettings holds variants; the constructor reads them back with
  // toInt.
  for (int id : hidden) stored.append(id);
  WorkspaceSettings()->setValue(kHiddenButtonsKey, stored);
  FillToolbar();
}

void CMainFrame::Customize() {
  CustomizeDialog dialog(*this, this);
  // Cancel leaves the hidden list, the setting and the toolbar untouched.
  if (Ui().RunDialog(dialog) == QDialog::Accepted) SetHiddenToolbarCommands(dialog.Hidden());
}

void CMainFrame::PrintView() {
  QPrinter printer(QPrinter::HighResolution);
  // Returns without printing when the person cancels the printer choice.
  if (!Ui().ChoosePrinter(this, printer)) return;
  QPainter painter;
  if (!painter.begin(&printer)) return;
  // The view's drawing, scaled to fit the page and keeping its proportions.
  const QSize client = m_view->size();
  const QRect page = painter.viewport();
  // Example: a view 800 x 600 on a page 4800 x 6600 gives min(6, 11) = 6, so the drawing fills the
  // width; qMax(1, ...) keeps a zero-sized view from dividing by zero.
  const qreal scale = qMin(qreal(page.width()) / qMax(1, client.width()),
                           qreal(page.height()) / qMax(1, client.height()));
  painter.scale(scale, scale);
  // Draw gets the unscaled view size; the painter ends the page when it is destroyed at the end of
  // this method.
  CVellomirView::Draw(painter, client);
}

// ---------------------------------------------------------------------------------------------

CustomizeDialog::CustomizeDialog(const CMainFrame& frame, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Customize"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Buttons shown on the toolbar \"Standard\":")));
  // Labels are the tool tips that SetPrompt set, such as "Repair files" and "About".
  for (int id : kToolbarCommands) {
    QAction* command = frame.Command(id);
    auto* choice = new QCheckBox(command->toolTip(), this);
    choice->setIcon(command->icon());
    // Checked means shown, so only ids in the hidden list start unchecked.
    choice->setChecked(!frame.HiddenToolbarCommands().contains(id));
    layout->addWidget(choice);
    choices_.insert(id, choice);
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

// QMap walks in ascending id order, not toolbar order: unchecking About and then Repair gives
// {57603, 57664}.
QList<int> CustomizeDialog::Hidden() const {
  QList<int> hidden;
  for (auto choice = choices_.cbegin(); choice != choices_.cend(); ++choice) {
    if (!choice.value()->isChecked()) hidden.append(choice.key());
  }
  return hidden;
}

}  // namespace vellomir
