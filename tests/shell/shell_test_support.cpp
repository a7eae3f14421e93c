/*
 * Provides the pieces the shell tests share. ScriptedUi answers each message, chooser, dialog and
 * printer request from queued scripts or callbacks, and records what was asked so tests can
 * compare it afterwards. WriteDamagedDocument builds a spreadsheet container with ZipBuilder and
 * leaves off its index. The inspection helpers read the view's controls, its status pane and
 * screen pictures, and SaveScreenshot stores pictures for review. RunShellTests prepares an
 * isolated offscreen environment, then constructs the QApplication that every test object runs
 * under.
 */
#include "shell_test_support.h"

#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QHash>
#include <QImage>
#include <QProgressBar>
#include <QScreen>
#include <QTableWidget>

#include "shell/log_pane.h"
#include "shell/looks.h"
#include "shell/outcome_table.h"
#include "shell/rich_edit.h"
#include "shell/vellomir_view.h"
#include "support/test_support.h"

namespace vellomir::testing {

// Every message is recorded first, warnings included. Warnings get Ok without consulting
// on_question; any other kind goes to on_question, or gets No when none is set.
Answer ScriptedUi::ShowMessage(QWidget*, const QString& text, MessageKind kind) {
  messages.append({text, kind});
  if (kind == MessageKind::kWarning) return Answer::kOk;
  return on_question ? on_question(text) : Answer::kNo;
}

QStringList ScriptedUi::MessageTexts() const {
  QStringList texts;
  for (const Message& message : messages) texts.append(message.text);
  return texts;
}

// Each call is counted and its title and filter kept, even when nothing is queued. Queued entries
// are consumed in order, and an entry that is itself nullopt also reads as a cancelled chooser.
std::optional<QStringList> ScriptedUi::ChooseFiles(QWidget*, const QString& title,
                                                   const QString& filter) {
  ++file_choosers;
  file_title = title;
  file_filter = filter;
  if (file_choices.isEmpty()) return std::nullopt;
  return file_choices.takeFirst();
}

QString ScriptedUi::ChooseFolder(QWidget*, const QString& title) {
  ++folder_choosers;
  folder_title = title;
  // An empty string stands for a cancelled folder chooser, as it does when the queue runs dry.
  return folder_choices.isEmpty() ? QString() : folder_choices.takeFirst();
}

// The title is recorded before the dialog shows, so dialogs that on_dialog never inspects still
// appear in dialog_titles. A dialog that is not exposed only raises a warning, and the run goes
// on. done() closes the dialog with the same result that is returned.
int ScriptedUi::RunDialog(QDialog& dialog) {
  dialog_titles.append(dialog.windowTitle());
  dialog.show();
  if (!QTest::qWaitForWindowExposed(&dialog)) qWarning("dialog was not exposed");
  const int result = on_dialog ? on_dialog(dialog) : int(QDialog::Accepted);
  dialog.done(result);
  return result;
}

bool ScriptedUi::ChoosePrinter(QWidget*, QPrinter& printer) {
  return on_print ? on_print(printer) : false;
}

// The filler loop appends numbered cells until the content reaches `filler` bytes. With the
// default 0, or any value below the header's length, nothing is added.
void WriteDamagedDocument(const std::string& path, size_t filler) {
  std::string content =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body>"
      "<office:spreadsheet><table:table table:name=\"Sheet1\"><table:table-row>"
      "<table:table-cell><text:p>";
  for (size_t i = 0; content.size() < filler; ++i) content += "cell " + std::to_string(i) + " ";
  content +=
      "</text:p></table:table-cell></table:table-row></table:table></office:spreadsheet>"
      "</office:body></office:document-content>";

  auto member = [](const char* name, std::string data, bool stored) {
    ZipBuilder::Member m;
    m.name = name;
    m.data = std::move(data);
    m.method = stored ? 0 : 8;
    m.descriptor = !stored;  // as LibreOffice writes its deflated members
    return m;
  };
  const std::string manifest =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<manifest:manifest "
      "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
      "manifest:version=\"1.2\"><manifest:file-entry manifest:full-path=\"/\" "
      "manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet\"/>"
      "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>"
      "<manifest:file-entry manifest:full-path=\"styles.xml\" manifest:media-type=\"text/xml\"/>"
      "</manifest:manifest>";
  ZipBuilder zip;
  // mimetype goes first and uncompressed, as OpenDocument requires. Every other member is deflated
  // and carries a data descriptor.
  zip.Add(member("mimetype", "application/vnd.oasis.opendocument.spreadsheet", true));
  zip.Add(member("content.xml", content, false));
  zip.Add(member("styles.xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-styles "
                 "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\"/>",
                 false));
  zip.Add(member("META-INF/manifest.xml", manifest, false));
  // Every member is whole, but the central directory and end record that should follow are
  // missing, so the container cannot be opened by its index.
  WriteFile(path, zip.bytes());
}

// A null widget is skipped. isHidden reads the widget's own hidden flag only, so a control that is
// not hidden itself is listed even when an ancestor is hidden.
QStringList ShownControls(const CVellomirView& view) {
  QStringList shown;
  auto add = [&shown](const QWidget* widget, const char* name) {
    if (widget != nullptr && !widget->isHidden()) shown.append(QString::fromLatin1(name));
  };
  add(view.FileList(), "File List");
  add(view.LogPane(), "Log");
  add(view.Outcomes(), "Outcomes");
  add(view.ProgressBar(), "Progress");
  add(view.Button(kCmdNext), "Next");
  add(view.Button(kCmdBack), "Back");
  add(view.Button(kCmdStop), "Stop");
  add(view.Button(kCmdExit), "Exit");
  add(view.Button(kCmdSelectFiles), "Select Files");
  add(view.Button(kCmdRemoveFiles), "Remove Files");
  return shown;
}

// Each run is extended while the next character is also bold, leaving i on the run's last
// character. The loop's ++i then skips the character after the run, which is already known not to
// be bold. Bold characters 6 to 18 give "6-18". Positions count UTF-16 units of the plain text.
QString BoldRanges(const CVellomirView& view) {
  const CRichEditCtrlQv& pane = *view.StatusPane();
  const int length = static_cast<int>(pane.toPlainText().size());
  QStringList ranges;
  for (int i = 0; i < length; ++i) {
    if (!pane.IsCharacterBold(i)) continue;
    const int first = i;
    while (i + 1 < length && pane.IsCharacterBold(i + 1)) ++i;
    ranges.append(QStringLiteral("%1-%2").arg(first).arg(i));
  }
  return ranges.join(u' ');
}

QColor CommonestColour(const QImage& picture) {
  // Colours that differ by a few levels (a button face's gradient) count as one: they are
  // grouped by the top four bits of each channel, and the largest group's mean is taken.
  struct Group {
    int count = 0;
    qint64 red = 0, green = 0, blue = 0;
  };
  QHash<int, Group> groups;
  const QImage pixels = picture.convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < pixels.height(); ++y) {
    for (int x = 0; x < pixels.width(); ++x) {
      const QRgb pixel = pixels.pixel(x, y);
      // Keeping the top four bits of each channel gives a 12-bit key. The pixel (200, 100, 50)
      // gives 12<<8 | 6<<4 | 3 = 3171. Sums are 64-bit so a large picture cannot overflow them.
      Group& group =
          groups[(qRed(pixel) >> 4) << 8 | (qGreen(pixel) >> 4) << 4 | qBlue(pixel) >> 4];
      ++group.count;
      group.red += qRed(pixel), group.green += qGreen(pixel), group.blue += qBlue(pixel);
    }
  }
  Group largest;
  for (const Group& group : std::as_const(groups)) {
    // Only a strictly larger count replaces the current leader. Because QHash iteration order is
    // unspecified, a tie goes to whichever tied group comes first.
    if (group.count > largest.count) largest = group;
  }
  // A picture with no pixels gives an invalid QColor.
  if (largest.count == 0) return QColor();
  return QColor(int(largest.red / largest.count), int(largest.green / largest.count),
                int(largest.blue / largest.count));
}

double StrongestContrast(const QImage& picture, const QColor& ground) {
  const QImage pixels = picture.convertToFormat(QImage::Format_RGB32);
  // Starting at 1 means an empty picture, or one that is all `ground`, returns 1.
  double strongest = 1;
  for (int y = 0; y < pixels.height(); ++y) {
    for (int x = 0; x < pixels.width(); ++x) {
      strongest = qMax(strongest, ContrastRatio(QColor(pixels.pixel(x, y)), ground));
    }
  }
  return strongest;
}

QString SaveScreenshot(QWidget& widget, const QString& name) {
  const QString folder = QStringLiteral(VELLOMIR_SCREENSHOTS);
  // mkpath creates the folder if it is missing and does nothing if it already exists.
  QDir().mkpath(folder);
  const QString path = folder + u'/' + name + QStringLiteral(".png");
  // A maximised window is shown as the screen shows it, the whole 1280 x 800; the screen's
  // picture is what the window last painted, so it paints now.
  QCoreApplication::processEvents();
  widget.window()->repaint();
  const QPixmap picture =
      widget.isWindow() && widget.isMaximized() ? widget.screen()->grabWindow(0) : widget.grab();
  // A failed save only warns. The path is returned whether or not the file was written.
  if (!picture.save(path)) qWarning("could not save %s", qPrintable(path));
  return path;
}

int RunShellTests(int argc, char** argv, const std::function<int(int, char**)>& run) {
  // Everything the program would keep for the person goes into a folder of the test's own.
  TempDir home;
  // The offscreen platform reads this file for its single 1280 x 800 screen at 96 dpi with a
  // device pixel ratio of 1.
  const std::string screen = home / "screen.json";
  WriteFile(screen, R"({"screens": [{"name": "test", "x": 0, "y": 0, "width": 1280, "height": 800,)"
                    R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
  const std::string runtime = home / "runtime";
  MakeFolders(runtime);
  ::chmod(runtime.c_str(), 0700);
  // These variables must be set before the QApplication below is constructed, because the platform
  // plugin is chosen then.
  ScopedEnv platform("QT_QPA_PLATFORM", "offscreen:configfile=" + screen);
  ScopedEnv config("XDG_CONFIG_HOME", home / "config");
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime);
  ScopedEnv interactive("VELLOMIR_NONINTERACTIVE", "0");

  QApplication app(argc, argv);
  // With these names set, settings files land under the temporary XDG_CONFIG_HOME set above.
  QCoreApplication::setOrganizationName(QStringLiteral("Vellomir1"));
  QCoreApplication::setApplicationName(QStringLiteral("Vellomir"));
  // The test object runs while the application, the temporary folder and the environment settings
  // above are all still alive.
  return run(argc, argv);
}

}  // namespace vellomir::testing
