#include "shell/artwork.h"

#include <QImage>
#include <QMap>
#include <QPainter>
#include <QSvgRenderer>
#include <utility>

namespace vellomir {
namespace {

struct Picture {
  int id;
  const char* source;
  QSize size;
};

constexpr int kToolbarImage = 16;
constexpr int kButtonImage = 24;

const Picture kBitmaps[] = {
    {kBitmapHeaderName, ":/art/header_name.svg", {194, 71}},
    {kBitmapHeaderLogo, ":/art/header_logo.svg", {173, 71}},
    {kBitmapHeaderFiller, ":/art/header_filler.svg", {173, 71}},
    {kBitmapFooterHelp, ":/art/footer_help.svg", {48, 48}},
    {kBitmapFooterFiller, ":/art/footer_filler.svg", {173, 71}},
};

const Picture kButtonImages[] = {
    {kImageNext, ":/art/button_next.svg", {kButtonImage, kButtonImage}},
    {kImageBack, ":/art/button_back.svg", {kButtonImage, kButtonImage}},
    {kImageRemove, ":/art/button_remove.svg", {kButtonImage, kButtonImage}},
    {kImageExit, ":/art/button_exit.svg", {kButtonImage, kButtonImage}},
    {kImageAdd, ":/art/button_add.svg", {kButtonImage, kButtonImage}},
};

const Picture kToolbarImages[] = {
    {57600, ":/art/tool_select.svg", {kToolbarImage, kToolbarImage}},
    {57601, ":/art/tool_remove.svg", {kToolbarImage, kToolbarImage}},
    {57603, ":/art/tool_repair.svg", {kToolbarImage, kToolbarImage}},
    {57664, ":/art/tool_about.svg", {kToolbarImage, kToolbarImage}},
};

template <size_t N>
const Picture* Find(const Picture (&pictures)[N], int id) {
  for (const Picture& picture : pictures) {
    if (picture.id == id) return &picture;
  }
  return nullptr;
}

// Opaque pictures are copied as they are, so they start from white rather than transparency.
enum class Backing { kOpaque, kTransparent };

// The picture at `size` (in the window's units) for a screen of `device_pixel_ratio` device
// pixels per unit: drawn from its source at the screen's own resolution, never enlarged.
QImage Render(const char* source, QSize size, Backing backing, qreal device_pixel_ratio = 1) {
  QSvgRenderer renderer{QString::fromLatin1(source)};
  if (!renderer.isValid()) return QImage();
  const bool opaque = backing == Backing::kOpaque;
  const QSize pixels = (QSizeF(size) * device_pixel_ratio).toSize();
  QImage image(pixels, opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied);
  image.fill(opaque ? Qt::white : Qt::transparent);
  {
    QPainter painter(&image);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(pixels)));
  }
  image.setDevicePixelRatio(device_pixel_ratio);
  return image;
}

// Screens have 1, 1.25, 1.5, 2 or 3 device pixels per unit; an icon holds each form, so that
// whichever the screen has is drawn sharp.
constexpr qreal kIconScales[] = {1, 1.25, 1.5, 2, 3};

QIcon IconOf(const Picture* picture) {
  if (picture == nullptr) return QIcon();
  QIcon icon;
  for (qreal scale : kIconScales) {
    const QImage image = Render(picture->source, picture->size, Backing::kTransparent, scale);
    if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

}  // namespace

QSize BitmapSize(int id) {
  const Picture* picture = Find(kBitmaps, id);
  return picture ? picture->size : QSize();
}

QPixmap Bitmap(int id, qreal device_pixel_ratio) {
  // Drawn once per process and screen resolution; the view paints them on every repaint.
  static QMap<std::pair<int, qreal>, QPixmap> cache;
  const std::pair<int, qreal> key(id, device_pixel_ratio);
  if (auto found = cache.constFind(key); found != cache.constEnd()) return *found;
  const Picture* picture = Find(kBitmaps, id);
  QPixmap pixmap;
  if (picture != nullptr) {
    pixmap = QPixmap::fromImage(
        Render(picture->source, picture->size, Backing::kOpaque, device_pixel_ratio));
  }
  cache.insert(key, pixmap);
  return pixmap;
}

QIcon ButtonImage(int id) {
  return IconOf(Find(kButtonImages, id));
}

QIcon ToolbarImage(int command) {
  return IconOf(Find(kToolbarImages, command));
}

QIcon ApplicationIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    const QImage image = Render(":/vellomir.svg", QSize(size, size), Backing::kTransparent);
    if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

QPixmap AboutBanner(QSize size, qreal device_pixel_ratio) {
  return QPixmap::fromImage(
      Render(":/art/about_banner.svg", size, Backing::kOpaque, device_pixel_ratio));
}

}  // namespace vellomir
