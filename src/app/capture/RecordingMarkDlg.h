// The region mark: a full-screen, semi-transparent, always-on-top window
// whose only visible part is a frame of handles around the region of
// interest. The handles resize the region (never below 150 x 150 pixels)
// or move it; lock 2 turns mouse editing off.
#pragma once

#include <QWidget>
#include <cstdint>

#include "app/capture/RecordingMarkGeom.h"

constexpr uint8_t kMarkLockNoEditing = 2;

class CRecordingMarkDlg : public QWidget {
  Q_OBJECT

 public:
  // Region (0, 0, screen width + 1, screen height + 1), no drag, lock 1.
  CRecordingMarkDlg();
  ~CRecordingMarkDlg() override;

  // Covers the screen, stays on top, alpha kMarkAlpha, and builds the
  // window's shape from the region. The window stays hidden.
  void OnInitDialog();

  void SetRoi(const MarkRect& roi);
  MarkRect Roi() const { return m_rcRoi; }
  const MarkRect* Handles() const { return m_rcHandles; }
  int DragMode() const { return m_byDragMode; }
  uint8_t Lock() const { return m_byLock; }
  void SetLock(uint8_t lock) { m_byLock = lock; }

  // The mouse, in screen pixels (the window covers the screen from (0, 0)).
  void OnLButtonDown(int x, int y);
  void OnMouseMove(int x, int y);
  void OnLButtonUp();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildMarkRegion();
  void ApplyCursor(int mode);

  MarkRect m_rcRoi;
  MarkRect m_rcHandles[kMarkHandleCount];
  uint8_t m_byDragMode = 0;
  uint8_t m_byLock = 1;
};
