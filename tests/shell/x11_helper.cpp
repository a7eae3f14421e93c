// A helper of the end-to-end test of the desktop program under a real X server:
//   vellomir_x11_helper screenshot PICTURE.png   saves the whole screen, window frames included
//   vellomir_x11_helper drag FILE...             shows a small window "vellomir drag source";
//       pressing the mouse button on it drags the files (as a file manager does) until the
//       button is released; it then prints "copied" or "refused", and ends a little later.
#include <QApplication>
#include <QDrag>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <cstdio>

namespace {

class DragSource : public QLabel {
 public:
  explicit DragSource(QList<QUrl> urls) : urls_(std::move(urls)) {
    setWindowTitle(QStringLiteral("vellomir drag source"));
    setText(QStringLiteral("drag me"));
    setAlignment(Qt::AlignCenter);
    setFixedSize(160, 80);
  }

 protected:
  void mousePressEvent(QMouseEvent*) override {
    auto* data = new QMimeData;
    data->setUrls(urls_);
    // On the heap, as Qt wants it: on X11 the target reads the data after exec() has returned.
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    const Qt::DropAction action = drag->exec(Qt::CopyAction);
    std::puts(action == Qt::CopyAction ? "copied" : "refused");
    std::fflush(stdout);
    // A drop's data is read from the program that dragged after the drop: it stays a while, as a
    // file manager would.
    QTimer::singleShot(3000, qApp, &QApplication::quit);
  }

 private:
  QList<QUrl> urls_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList arguments = QApplication::arguments();
  if (arguments.size() >= 3 && arguments[1] == QStringLiteral("screenshot")) {
    const QPixmap screen = QApplication::primaryScreen()->grabWindow(0);
    return screen.save(arguments[2]) ? 0 : 1;
  }
  if (arguments.size() >= 3 && arguments[1] == QStringLiteral("drag")) {
    QList<QUrl> urls;
    for (qsizetype i = 2; i < arguments.size(); ++i) urls.append(QUrl::fromLocalFile(arguments[i]));
    DragSource source(urls);
    source.show();
    return app.exec();
  }
  std::fputs("usage: vellomir_x11_helper screenshot PICTURE.png | drag FILE...\n", stderr);
  return 2;
}
