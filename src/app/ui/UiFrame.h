// The frame of a borderless window: no system border, a rounded window mask
// (corner radius 5), dragging by zones, Enter and Esc swallowed, centring
// and staying on top.
//
// CUiFrame watches every event of the window and of its children (as the
// window's message pre-translation would): a left-button press inside a
// drag zone moves the window with the mouse and does not reach the control
// under it; a press elsewhere goes on as usual.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <functional>

namespace ui {

class CUiFrame : public QObject {
  Q_OBJECT

 public:
  // `inDragZone` gets the window's screen rectangle and the press's screen
  // point; without it nothing drags.
  using DragZone = std::function<bool(const QRect& window, const QPoint& global)>;
  CUiFrame(QWidget* window, DragZone inDragZone, int cornerRadius = 5);
  ~CUiFrame() override;

  void SetDragZone(DragZone inDragZone) { m_inDragZone = std::move(inDragZone); }
  // Centres the window on the screen it is on (the primary screen before it
  // was shown).
  void Centre();
  void SetStayOnTop(bool onTop);
  // Applies the rounded mask for the window's current size.
  void ApplyMask();

  bool Dragging() const { return m_dragging; }
  int SwallowedKeys() const { return m_swallowedKeys; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool BelongsToWindow(QObject* watched) const;

  QPointer<QWidget> m_window;
  DragZone m_inDragZone;
  int m_radius;
  bool m_dragging = false;
  QPoint m_grabOffset;  // press point minus window position
  int m_swallowedKeys = 0;
};

// The rounded region of a w x h window.
QRegion RoundedRegion(int width, int height, int radius);

}  // namespace ui
