// A top-level window that shows one premultiplied-alpha picture: what is
// transparent in the picture is transparent on the screen. It never takes
// the keyboard focus and is shown without being activated; a click-through
// window also lets every mouse event pass to the windows below it.
#pragma once

#include <QImage>
#include <QPoint>
#include <QWidget>

namespace ui {

class CUiLayeredWindow : public QWidget {
  Q_OBJECT

 public:
  // `owner` keeps the window above it and takes it down with it; may be
  // null. `stayOnTop` keeps it above every other window.
  CUiLayeredWindow(QWidget* owner, bool clickThrough, bool stayOnTop);
  ~CUiLayeredWindow() override;

  // Shows `image` (premultiplied ARGB) at the screen point `topLeft` with a
  // constant alpha (0..255) over the picture's own.
  void UpdateLayered(const QImage& image, const QPoint& topLeft, int constantAlpha = 255);

  const QImage& Picture() const { return m_image; }
  int ConstantAlpha() const { return m_alpha; }
  bool ClickThrough() const { return m_clickThrough; }
  int Updates() const { return m_updates; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage m_image;
  int m_alpha = 255;
  bool m_clickThrough;
  int m_updates = 0;
};

}  // namespace ui
