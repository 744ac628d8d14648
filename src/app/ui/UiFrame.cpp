/*
 * Turns a widget into a borderless window with a rounded mask, and turns its events into window
 * dragging and swallowed Enter and Esc keys. The frame is an application-wide event filter, so it
 * sees events of every object; BelongsToWindow keeps only those from widgets whose top-level
 * window is the framed one. A press in a drag zone either hands the move to the window system or
 * starts a manual drag, whose state carries over to later move and release events.
 */
#include "app/ui/UiFrame.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>

#include "app/panel/WndShadowAlpha.h"

namespace ui {

// Adds one row-high rectangle for each non-empty span, covering columns from left up to, but not
// including, right.
QRegion RoundedRegion(int width, int height, int radius) {
  QRegion region;
  const std::vector<ShadowSpan> spans = RoundRectSpans(width, height, radius);
  for (int y = 0; y < height; ++y) {
    const ShadowSpan& s = spans[static_cast<size_t>(y)];
    if (!s.Empty()) region += QRect(s.left, y, s.right - s.left, 1);
  }
  return region;
}

// The frame is parented to the window, so it is destroyed with it. The mask is applied at once and
// again on every resize.
CUiFrame::CUiFrame(QWidget* window, DragZone inDragZone, int cornerRadius)
    : QObject(window), m_window(window), m_inDragZone(std::move(inDragZone)),
      m_radius(cornerRadius) {
  window->setWindowFlag(Qt::FramelessWindowHint, true);
  qApp->installEventFilter(this);
  ApplyMask();
}

CUiFrame::~CUiFrame() {
  if (qApp != nullptr) qApp->removeEventFilter(this);
}

// Uses the frame size, border included. For example, a 400 by 300 window in a 1920 by 1040 area at
// 0,0 moves to 760,370.
void CUiFrame::Centre() {
  if (!m_window) return;
  QScreen* screen = m_window->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  const QSize size = m_window->frameGeometry().size();
  m_window->move(area.x() + (area.width() - size.width()) / 2,
                 area.y() + (area.height() - size.height()) / 2);
}

void CUiFrame::SetStayOnTop(bool onTop) {
  if (!m_window) return;
  const bool visible = m_window->isVisible();
  m_window->setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
  if (visible) m_window->show();  // changing flags hides a shown window
}

void CUiFrame::ApplyMask() {
  if (!m_window) return;
  m_window->setMask(RoundedRegion(m_window->width(), m_window->height(), m_radius));
}

bool CUiFrame::BelongsToWindow(QObject* watched) const {
  if (!m_window || !watched->isWidgetType()) return false;
  return static_cast<QWidget*>(watched)->window() == m_window;
}

bool CUiFrame::eventFilter(QObject* watched, QEvent* event) {
  if (!m_window) return false;
  // Returning false lets the window handle its own resize as well.
  if (watched == m_window && event->type() == QEvent::Resize) {
    ApplyMask();
    return false;
  }
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    // All three event types are filtered for these keys, but only presses are counted, so a press
    // and its release add one.
    case QEvent::ShortcutOverride: {
      if (!BelongsToWindow(watched)) return false;
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
        if (event->type() == QEvent::KeyPress) ++m_swallowedKeys;
        return true;
      }
      return false;
    }
    case QEvent::MouseButtonPress: {
      if (!BelongsToWindow(watched)) return false;
      auto* me = static_cast<QMouseEvent*>(event);
      if (me->button() != Qt::LeftButton || !m_inDragZone) return false;
      const QPoint global = me->globalPosition().toPoint();
      if (!m_inDragZone(m_window->frameGeometry(), global)) return false;
      // A press from the window system lets the window manager move the
      // window where there is one; a synthesised press, or a desktop
      // without a window manager, moves it here.
      QWindow* handle = m_window->windowHandle();
      if (me->spontaneous() && handle != nullptr && handle->startSystemMove()) return true;
      m_dragging = true;
      // The offset keeps the grabbed point under the cursor while the window moves. The override
      // cursor is undone on release.
      m_grabOffset = global - m_window->frameGeometry().topLeft();
      QApplication::setOverrideCursor(Qt::SizeAllCursor);
      return true;
    }
    case QEvent::MouseMove: {
      // Moves and releases are taken only during a manual drag. A system move never sets the flag.
      if (!m_dragging || !BelongsToWindow(watched)) return false;
      auto* me = static_cast<QMouseEvent*>(event);
      m_window->move(me->globalPosition().toPoint() - m_grabOffset);
      return true;
    }
    case QEvent::MouseButtonRelease: {
      if (!m_dragging || !BelongsToWindow(watched)) return false;
      m_dragging = false;
      QApplication::restoreOverrideCursor();
      return true;
    }
    default:
      return false;
  }
}

}  // namespace ui
