#include "shell/vellomir_app.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QUrl>

#include "shell/artwork.h"
#include "shell/main_frame.h"
#include "shell/shell_texts.h"
#include "shell/ui_seam.h"
#include "shell/vellomir_view.h"

namespace vellomir {
namespace {

// The lock's and the socket's names carry the identifier by which the program's copies know each
// other.
constexpr char kLockName[] = "Vellomir-991327F0-DCC6-8888-9C61-DE9227500087.lock";
constexpr char kChannelName[] = "Vellomir-991327F0-DCC6-8888-9C61-DE9227500087.socket";
// What a second start sends: this tag, then each path as the file system names it, each ended by
// a NUL byte, which no path holds; an empty path, which never occurs, ends the list.
constexpr char kHandOverTag[] = "vellomir-open-files-1";
constexpr char kTakenReply[] = "taken";
constexpr char kReceivedProperty[] = "vellomirReceived";
// The most a second start may send: far more than any list of paths, far less than a danger.
constexpr qint64 kLargestHandOver = 16 << 20;
constexpr int kHandOverWaitMs = 5000;

QString InRuntimeFolder(const char* name) {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return folder.isEmpty() ? QString() : QDir(folder).filePath(QString::fromLatin1(name));
}

}  // namespace

QString CInstanceGuard::LockPath() {
  return InRuntimeFolder(kLockName);
}

QString CInstanceGuard::ChannelPath() {
  return InRuntimeFolder(kChannelName);
}

QStringList CommandLineFiles(const QStringList& arguments) {
  QStringList files;
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (argument.isEmpty() || argument == QStringLiteral("--")) continue;
    const QUrl url(argument);
    const QString path = url.isLocalFile() ? url.toLocalFile() : argument;
    files.append(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
  }
  return files;
}

bool HandFilesToRunningCopy(const QStringList& files) {
  const QString channel = CInstanceGuard::ChannelPath();
  if (channel.isEmpty()) return false;
  QLocalSocket socket;
  socket.connectToServer(channel);
  if (!socket.waitForConnected(kHandOverWaitMs)) return false;
  QByteArray message(kHandOverTag);
  message.append('\0');
  for (const QString& file : files) message.append(QFile::encodeName(file)).append('\0');
  message.append('\0');
  socket.write(message);
  if (!socket.waitForBytesWritten(kHandOverWaitMs)) return false;
  // The running copy answers once it has listed the files.
  QByteArray reply;
  while (reply.size() < qsizetype(sizeof(kTakenReply) - 1) &&
         socket.waitForReadyRead(kHandOverWaitMs)) {
    reply += socket.readAll();
  }
  return reply.startsWith(kTakenReply);
}

CInstanceGuard::CInstanceGuard() {
  const QString path = LockPath();
  if (path.isEmpty()) return;
  m_lock = std::make_unique<QLockFile>(path);
  // Never taken over because of its age: only an ended process gives the lock up.
  m_lock->setStaleLockTime(0);
  if (!m_lock->tryLock(0)) {
    m_anotherInstance = m_lock->error() == QLockFile::LockFailedError;
  }
}

CVellomirApp::CVellomirApp(int& argc, char** argv) : QApplication(argc, argv) {}

CVellomirApp::~CVellomirApp() {
  m_frame.reset();
}

bool CVellomirApp::InitInstance(int* exit_code) {
  if (exit_code != nullptr) *exit_code = 1;
  // 1. The common controls need no set-up: Qt's widgets are all built in.
  // 2. The framework's own initialisation happened when QApplication was constructed; the title
  //    "Vellomir" names the program and is the caption of every message box. It is not made the
  //    display name, which Qt would append to the frame's caption on X11. The desktop entry's
  //    name ties the window to vellomir.desktop (the app id on Wayland).
  setApplicationName(Q(kAppTitle));
  setDesktopFileName(QStringLiteral("vellomir"));
  setApplicationVersion(DisplayVersion());
  setWindowIcon(ApplicationIcon());
  // 3 to 5. Linux has no OLE, no embedded controls to host and no shell manager to create; the
  //    file and folder choosers need none of them.
  // 6. The settings root: QSettings("Vellomir1", "Vellomir"), group "Workspace". No recent-file
  //    list is kept, as no menu shows one.
  setOrganizationName(Q(kSettingsRoot));
  // 7. Context menus and keys are Qt's own; there is no manager to create.
  // 8. One copy at a time. A second start hands its files to the running copy, which comes
  //    forward; only when that copy cannot be reached is the person told.
  const QStringList files = CommandLineFiles(QCoreApplication::arguments());
  if (m_instanceGuard.AnotherInstanceRuns()) {
    if (HandFilesToRunningCopy(files)) {
      if (exit_code != nullptr) *exit_code = 0;
      return false;
    }
    Ui().Tell(nullptr, Q(kAnotherInstance));
    return false;
  }
  // 9. Tool tips follow the current style by themselves.
  // 10 and 11. The document, then the frame with its view.
  m_document = std::make_unique<CVellomirDoc>();
  if (!m_document->OnNewDocument()) return false;
  m_frame = std::make_unique<CMainFrame>();
  // 12. Shown at once, maximised. The files named on the command line ("Open with" passes them)
  //    are listed as Select Files lists them.
  Ui().ShowMainWindow(*m_frame);
  m_frame->View()->AddFiles(files);
  ListenForSecondStarts();
  if (exit_code != nullptr) *exit_code = 0;
  return true;
}

void CVellomirApp::ListenForSecondStarts() {
  const QString channel = CInstanceGuard::ChannelPath();
  if (channel.isEmpty()) return;
  m_channel = new QLocalServer(this);
  // Only this user may hand files over.
  m_channel->setSocketOptions(QLocalServer::UserAccessOption);
  // The lock is this copy's, so a socket left there belongs to a copy that has ended.
  QLocalServer::removeServer(channel);
  if (!m_channel->listen(channel)) return;
  connect(m_channel, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = m_channel->nextPendingConnection()) {
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      connect(peer, &QLocalSocket::readyRead, this, [this, peer] { TakeFilesFrom(peer); });
      TakeFilesFrom(peer);
    }
  });
}

void CVellomirApp::TakeFilesFrom(QLocalSocket* peer) {
  QByteArray received = peer->property(kReceivedProperty).toByteArray() + peer->readAll();
  if (received.size() > kLargestHandOver) {
    peer->abort();
    return;
  }
  peer->setProperty(kReceivedProperty, received);
  if (!received.endsWith(QByteArray("\0\0", 2))) return;  // not all of it has come yet
  QList<QByteArray> parts = received.split('\0');
  if (parts.isEmpty() || parts.front() != kHandOverTag) {
    peer->abort();
    return;
  }
  QStringList files;
  for (qsizetype i = 1; i < parts.size(); ++i) {
    if (!parts[i].isEmpty()) files.append(QFile::decodeName(parts[i]));
  }
  CMainFrame& frame = *m_frame;
  // Brought forward, then the files listed, so that any message about them shows over it.
  if (frame.isMinimized()) frame.showMaximized();
  frame.raise();
  frame.activateWindow();
  peer->write(kTakenReply);
  peer->flush();
  peer->disconnectFromServer();
  frame.View()->AddFiles(files);
}

}  // namespace vellomir
