// Start-up: the application object, the single-instance guard and the empty document.
//
// Usage (the program's main):
//   CVellomirApp app(argc, argv);
//   if (!app.InitInstance()) return 1;
//   return app.exec();
#ifndef VELLOMIR_SHELL_VELLOMIR_APP_H_
#define VELLOMIR_SHELL_VELLOMIR_APP_H_

#include <QApplication>
#include <QLockFile>
#include <QString>
#include <QStringList>
#include <memory>

class QLocalServer;
class QLocalSocket;

namespace vellomir {

class CMainFrame;

// Holds a lock that only one running copy of the program per user can have. The lock is a file in
// the user's runtime folder; it counts as free once the process that took it has ended, however it
// ended, so a new copy can start at once.
class CInstanceGuard {
 public:
  CInstanceGuard();
  // True when another running copy holds the lock. When the lock cannot be had for any other
  // reason (no runtime folder, no permission) the program starts all the same.
  bool AnotherInstanceRuns() const { return m_anotherInstance; }
  static QString LockPath();
  // The local socket on which the running copy takes the files of a second start, beside the
  // lock.
  static QString ChannelPath();

 private:
  std::unique_ptr<QLockFile> m_lock;
  bool m_anotherInstance = false;
};

// The document the window is built around. It holds nothing: a new one is empty.
class CVellomirDoc {
 public:
  bool OnNewDocument() { return true; }
};

// The files named on a command line (arguments after the program's name, Qt's own options
// removed), as full paths: relative ones are taken from the current folder, file: addresses
// become paths. A lone "--" is passed over.
QStringList CommandLineFiles(const QStringList& arguments);

// A second start hands its files to the running copy over its local socket and waits until they
// have been taken. False when the running copy cannot be reached.
bool HandFilesToRunningCopy(const QStringList& files);

class CVellomirApp : public QApplication {
  Q_OBJECT

 public:
  CVellomirApp(int& argc, char** argv);
  ~CVellomirApp() override;

  // The start-up sequence. False when the program must end without a window; `exit_code` then
  // tells how it ended (0 when a running copy took over).
  bool InitInstance(int* exit_code = nullptr);
  CMainFrame* MainFrame() const { return m_frame.get(); }

 private:
  void ListenForSecondStarts();
  void TakeFilesFrom(QLocalSocket* peer);

  CInstanceGuard m_instanceGuard;
  std::unique_ptr<CVellomirDoc> m_document;
  std::unique_ptr<CMainFrame> m_frame;
  QLocalServer* m_channel = nullptr;
};

}  // namespace vellomir

#endif  // VELLOMIR_SHELL_VELLOMIR_APP_H_
