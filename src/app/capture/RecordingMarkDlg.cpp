#include "app/capture/RecordingMarkDlg.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>

namespace {

QRect ToQRect(const MarkRect& r) { return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top); }

QSize ScreenSize() {
  QScreen* s = QGuiApplication::primaryScreen();
  return s != nullptr ? s->geometry().size() : QSize(0, 0);
}

}  // namespace

CRecordingMarkDlg::CRecordingMarkDlg()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  const QSize s = ScreenSize();
  m_rcRoi = {0, 0, s.width() + 1, s.height() + 1};
  for (MarkRect& h : m_rcHandles) h = {0, 0, 0, 0};
  setMouseTracking(true);
}

CRecordingMarkDlg::~CRecordingMarkDlg() = default;

void CRecordingMarkDlg::OnInitDialog() {
  const QSize s = ScreenSize();
  setGeometry(0, 0, s.width(), s.height());
  setWindowOpacity(kMarkAlpha / 255.0);
  BuildMarkRegion();
}

void CRecordingMarkDlg::SetRoi(const MarkRect& roi) {
  m_rcRoi = roi;
  BuildMarkRegion();
  update();
}

void CRecordingMarkDlg::BuildMarkRegion() {
  MarkRect rects[kMarkFrameRectCount];
  Mark_FrameRects(m_rcRoi, rects);
  QRegion shape;
  for (const MarkRect& r : rects) shape += ToQRect(r);
  Mark_Handles(m_rcRoi, m_rcHandles);
  // Only the frame belongs to the window; clicks elsewhere reach the
  // windows below.
  setMask(shape);
}

void CRecordingMarkDlg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(ToQRect(m_rcRoi), QColor(255, 0, 0));
}

void CRecordingMarkDlg::ApplyCursor(int mode) {
  static const Qt::CursorShape kShapes[] = {Qt::ArrowCursor, Qt::SizeFDiagCursor, Qt::SizeBDiagCursor,
                                            Qt::SizeHorCursor, Qt::SizeVerCursor, Qt::SizeAllCursor};
  setCursor(kShapes[Mark_CursorOf(mode)]);
}

void CRecordingMarkDlg::OnLButtonDown(int x, int y) {
  if (m_byLock == kMarkLockNoEditing) return;
  grabMouse();
  m_byDragMode = static_cast<uint8_t>(Mark_HitTest(m_rcHandles, x, y));
  ApplyCursor(m_byDragMode);
  if (m_byDragMode == 0) releaseMouse();
}

void CRecordingMarkDlg::OnMouseMove(int x, int y) {
  if (m_byLock == kMarkLockNoEditing) return;
  // The cursor names the handle under the mouse, before the drag moves
  // the handles: a drag held at the least size shows that the mouse has
  // left its handle.
  ApplyCursor(Mark_HitTest(m_rcHandles, x, y));
  const QSize s = ScreenSize();
  if (m_byDragMode != 0 && Mark_MoveEdge(&m_rcRoi, m_byDragMode, x, y, s.width(), s.height())) {
    BuildMarkRegion();
    update();
  }
}

void CRecordingMarkDlg::OnLButtonUp() {
  if (m_byLock == kMarkLockNoEditing) return;
  setCursor(Qt::ArrowCursor);
  m_byDragMode = 0;
  releaseMouse();
}

void CRecordingMarkDlg::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    const QPoint p = e->globalPosition().toPoint();
    OnLButtonDown(p.x(), p.y());
  }
}

void CRecordingMarkDlg::mouseMoveEvent(QMouseEvent* e) {
  const QPoint p = e->globalPosition().toPoint();
  OnMouseMove(p.x(), p.y());
}

void CRecordingMarkDlg::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) OnLButtonUp();
}

void CRecordingMarkDlg::keyPressEvent(QKeyEvent* e) {
  // Enter and Esc would end a dialog; the mark stays until the capture
  // stops.
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Escape) return;
  QWidget::keyPressEvent(e);
}

void CRecordingMarkDlg::closeEvent(QCloseEvent* e) {
  // Alt+F4 and the like: only stopping the capture removes the mark.
  e->ignore();
}
