/*
 * Turns resource numbers and skin file names into paths inside the Qt resource tree, and renders
 * the SVG drawings found there into images, pixmaps and icons. Numbered lookups go through a fixed
 * table; skin lookups replace the name's extension with .svg. Pixmaps and icons are rendered at
 * the screen's pixel ratio and tagged with it, so they show at the requested logical size.
 */
#include "app/ui/UiResources.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QSvgRenderer>

// Outside any namespace: the resource initialiser is a global function.
static void InitOrvellResources() { Q_INIT_RESOURCE(orvell); }

namespace ui {

namespace {

struct ResourceRow {
  int id;
  const char* file;
};

// Pictures by the numbers the windows use.
const ResourceRow kResources[] = {
    {128, "img/app.svg"},
    {141, "img/menu_settings.svg"},
    {142, "img/menu_exit.svg"},
    {145, "img/menu_connect.svg"},
    {146, "img/menu_share_stop.svg"},
    {147, "img/menu_disconnect.svg"},
    {148, "img/menu_share_start.svg"},
    {150, "img/ball_connected.svg"},
    {151, "img/ball_connecting1.svg"},
    {152, "img/ball_connecting2.svg"},
    {153, "img/ball_connecting3.svg"},
    {154, "img/ball_connecting4.svg"},
    {155, "img/ball_idle.svg"},
    {156, "img/ball_sending1.svg"},
    {157, "img/ball_sending2.svg"},
    {158, "img/ball_sending3.svg"},
    {159, "img/ball_sending4.svg"},
    {164, "img/dlg_close.svg"},
    {167, "img/logo.svg"},
    {168, "img/settings_picture.svg"},
    {169, "img/settings_title.svg"},
    {170, "img/about_bg.svg"},
    {171, "img/dlg_close.svg"},
    {172, "img/msg_band.svg"},
};

// A linear search of the table. An unknown number gives an empty path, which every renderer below
// turns into a null result.
QString PathOf(int id) {
  for (const ResourceRow& row : kResources) {
    if (row.id == id) return QStringLiteral(":/orvell/") + QLatin1String(row.file);
  }
  return QString();
}

// The image is cleared to transparent before rendering, and the drawing is scaled to fill the
// whole requested size.
QImage Render(const QString& path, QSize size) {
  if (path.isEmpty()) return QImage();
  QSvgRenderer renderer(path);
  if (!renderer.isValid()) return QImage();
  if (size.isEmpty()) size = renderer.defaultSize();
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter);
  return image;
}

QSize SizeOf(const QString& path) {
  if (path.isEmpty()) return QSize();
  QSvgRenderer renderer(path);
  return renderer.isValid() ? renderer.defaultSize() : QSize();
}

qreal DevicePixelRatio() {
  return qGuiApp != nullptr ? qGuiApp->devicePixelRatio() : 1.0;
}

// An icon rendered for the screen's pixel ratio.
QIcon IconOf(const QString& path, QSize size) {
  if (path.isEmpty()) return QIcon();
  if (size.isEmpty()) size = SizeOf(path);
  const qreal dpr = DevicePixelRatio();
  // A 20 by 20 icon at ratio 1.5 is rendered as 30 by 30 pixels and tagged 1.5, so it still shows
  // as 20 by 20.
  QImage image = Render(path, size * dpr);
  if (image.isNull()) return QIcon();
  image.setDevicePixelRatio(dpr);
  return QIcon(QPixmap::fromImage(image));
}

QString SkinPath(const QString& name) {
  if (name.isEmpty()) return QString();
  return QStringLiteral(":/orvell/skin/") + QFileInfo(name).completeBaseName() +
         QStringLiteral(".svg");
}

}  // namespace

void InitResources() {
  static bool done = false;
  if (done) return;
  done = true;
  InitOrvellResources();
}

QImage ResourceImage(int id, QSize size) { return Render(PathOf(id), size); }

QPixmap ResourcePixmap(int id, QSize size) {
  const QString path = PathOf(id);
  if (path.isEmpty()) return QPixmap();
  if (size.isEmpty()) size = SizeOf(path);
  const qreal dpr = DevicePixelRatio();
  QImage image = Render(path, size * dpr);
  image.setDevicePixelRatio(dpr);
  return QPixmap::fromImage(image);
}

QIcon ResourceIcon(int id) { return IconOf(PathOf(id), QSize()); }

QSize ResourceSize(int id) { return SizeOf(PathOf(id)); }

QImage SkinImage(const QString& name, QSize size) {
  const QString path = SkinPath(name);
  // A missing file gives a null image without creating a renderer.
  if (path.isEmpty() || !QFile::exists(path)) return QImage();
  return Render(path, size);
}

QIcon SkinIcon(const QString& name, QSize size) {
  const QString path = SkinPath(name);
  if (path.isEmpty() || !QFile::exists(path)) return QIcon();
  return IconOf(path, size);
}

// Unlike the pictures, the file name is used as given, extension included.
QByteArray SkinFile(const QString& name) {
  QFile file(QStringLiteral(":/orvell/skin/") + name);
  if (!file.open(QIODevice::ReadOnly)) return QByteArray();
  return file.readAll();
}

}  // namespace ui
