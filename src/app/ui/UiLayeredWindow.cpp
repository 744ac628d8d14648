/*
 * Shows a premultiplied picture in a frameless, focusless tool window. The window is sized from
 * the picture and repainted on each update.
 */
#include "app/ui/UiLayeredWindow.h"

#include <QPainter>

namespace ui {

// Click-through is set both as a window flag and as a widget attribute.
CUiLayeredWindow::CUiLayeredWindow(QWidget* owner, bool clickThrough, bool stayOnTop)
    : QWidget(owner), m_clickThrough(clickThrough) {
  Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus |
                          Qt::NoDropShadowWindowHint;
  if (stayOnTop) flags |= Qt::WindowStaysOnTopHint;
  if (clickThrough) flags |= Qt::WindowTransparentForInput;
  setWindowFlags(flags);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::NoFocus);
  if (clickThrough) setAttribute(Qt::WA_TransparentForMouseEvents);
}

CUiLayeredWindow::~CUiLayeredWindow() = default;

void CUiLayeredWindow::UpdateLayered(const QImage& image, const QPoint& topLeft,
                                     int constantAlpha) {
  m_image = image.format() == QImage::Format_ARGB32_Premultiplied
                ? image
                : image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  m_alpha = constantAlpha < 0 ? 0 : (constantAlpha > 255 ? 255 : constantAlpha);
  ++m_updates;
  // The window takes the picture's logical size: a 200 by 100 image with pixel ratio 2 gives a 100
  // by 50 window.
  const QSize size = m_image.size() / m_image.devicePixelRatio();
  if (geometry() != QRect(topLeft, size)) setGeometry(QRect(topLeft, size));
  update();
}

void CUiLayeredWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Source mode first clears the old contents to transparent. The picture is then drawn over them
  // with the constant alpha; 128 gives about half opacity.
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.fillRect(rect(), Qt::transparent);
  if (m_image.isNull()) return;
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.setOpacity(m_alpha / 255.0);
  painter.drawImage(rect(), m_image);
}

}  // namespace ui
