// Start-up of the real program: one copy at a time, a second start handing its files to the
// first, and files named on the command line. The program runs offscreen and non-interactively:
// it writes what it would show to standard error.
#include <QLockFile>
#include <QProcess>
#include <QtTest>
#include <memory>

#include "shell_test_support.h"
#include "support/test_support.h"

namespace {

const QString kShown = QStringLiteral("Vellomir: shown Vellomir - Ver 8.12.01");
const QString kAnotherInstance =
    QStringLiteral("Vellomir: Another Instance of Vellomir is running \n");

class Program {
 public:
  Program(const QProcessEnvironment& environment, const QStringList& arguments = {},
          const QString& folder = QString()) {
    process_.setProcessEnvironment(environment);
    if (!folder.isEmpty()) process_.setWorkingDirectory(folder);
    process_.start(QStringLiteral(VELLOMIR_PROGRAM), arguments);
  }
  ~Program() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(10000);
    }
  }
  bool WaitForWindow() { return WaitForError(kShown); }
  // Waits until the program has written `text` to standard error.
  bool WaitForError(const QString& text) {
    QElapsedTimer clock;
    clock.start();
    while (!errors_.contains(text) && process_.state() != QProcess::NotRunning &&
           clock.elapsed() < 30000) {
      process_.waitForReadyRead(100);
      errors_ += QString::fromUtf8(process_.readAllStandardError());
    }
    return errors_.contains(text);
  }
  bool WaitForEnd() {
    const bool ended = process_.waitForFinished(30000);
    errors_ += QString::fromUtf8(process_.readAllStandardError());
    return ended;
  }
  // Ends the program as the system would at log-out.
  void Terminate() {
    process_.terminate();
    process_.waitForFinished(10000);
  }
  bool Running() const { return process_.state() == QProcess::Running; }
  int ExitCode() const { return process_.exitCode(); }
  const QString& Errors() const { return errors_; }

 private:
  QProcess process_;
  QString errors_;
};

}  // namespace

class StartupTest : public QObject {
  Q_OBJECT

  QString Document(const char* name) {
    const std::string path = *home_ / name;
    vellomir::testing::WriteDamagedDocument(path);
    return QString::fromStdString(path);
  }

 private slots:
  void init() {
    home_ = std::make_unique<vellomir::testing::TempDir>();
    const std::string runtime = *home_ / "runtime";
    vellomir::testing::MakeFolders(runtime);
    QFile::setPermissions(QString::fromStdString(runtime),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    environment_ = QProcessEnvironment::systemEnvironment();
    environment_.insert("QT_QPA_PLATFORM", "offscreen");
    environment_.insert("VELLOMIR_NONINTERACTIVE", "1");
    environment_.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime));
    environment_.insert("XDG_CONFIG_HOME", QString::fromStdString(*home_ / "config"));
    environment_.insert("TMPDIR", QString::fromStdString(home_->path()));
  }

  // A second start hands its files to the running copy and ends quietly; the first lists them
  // (a file it lists already is named in its message). Once the first has ended a new copy
  // starts as usual.
  void aSecondStartHandsItsFilesToTheFirst() {
    const QString book = Document("Book.ods");
    const QString other = Document("Other.ods");
    Program first(environment_, {book});
    QVERIFY2(first.WaitForWindow(), qPrintable(first.Errors()));

    Program second(environment_, {book, other});
    QVERIFY(second.WaitForEnd());
    QCOMPARE(second.Errors(), QString());  // no message, no window
    QCOMPARE(second.ExitCode(), 0);
    QVERIFY2(first.WaitForError("Vellomir: " + book + " already exist in the list\n"),
             qPrintable(first.Errors()));
    QVERIFY(!first.Errors().contains(other));
    QVERIFY(first.Running());

    first.Terminate();
    Program third(environment_);
    QVERIFY2(third.WaitForWindow(), qPrintable(third.Errors()));
    QVERIFY(!third.Errors().contains("Another Instance"));
  }

  // A copy that holds the lock but cannot be reached (it has no socket): the second start says
  // so and ends.
  void aRunningCopyThatCannotBeReachedIsReported() {
    QLockFile held(QString::fromStdString(*home_ / "runtime") +
                   "/Vellomir-991327F0-DCC6-8888-9C61-DE9227500087.lock");
    QVERIFY(held.tryLock(0));
    Program second(environment_);
    QVERIFY(second.WaitForEnd());
    QCOMPARE(second.Errors(), kAnotherInstance);
    QVERIFY(second.ExitCode() != 0);
  }

  // Files named on the command line ("Open with" passes them) are listed at start-up as Select
  // Files lists them: relative to the current folder, and a file named twice is listed once.
  void filesOnTheCommandLineAreListed() {
    const QString book = Document("Book.ods");
    Program program(environment_, {"Book.ods", book}, QString::fromStdString(home_->path()));
    QVERIFY2(program.WaitForError("Vellomir: " + book + " already exist in the list\n"),
             qPrintable(program.Errors()));
    QVERIFY(program.Running());
  }

 private:
  std::unique_ptr<vellomir::testing::TempDir> home_;
  QProcessEnvironment environment_;
};

VELLOMIR_SHELL_TEST_MAIN(StartupTest)
#include "startup_test.moc"
