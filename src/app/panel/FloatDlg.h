// The floating ball: a small always-on-top picture at the right edge of the
// screen that shows the connection state (animated at two pictures per
// second while connecting and sending) and offers connect, start or stop
// sharing, disconnect and exit on a right click. The left button drags it;
// a double click, or a window manager's close of the ball, brings the main
// window back.
#pragma once

#include <QImage>
#include <array>
#include <functional>
#include <memory>

#include "app/panel/FloatBallState.h"
#include "app/panel/MainDuiAction.h"
#include "app/ui/UiLayeredWindow.h"

namespace ui {
class CUiFrame;
class CUiMenu;
class CUiTimerSet;
}

class CFloatDlg : public ui::CUiLayeredWindow {
  Q_OBJECT

 public:
  // `commands` receives the menu's actions; `showMain` runs on a double
  // click (show the main window and repaint it).
  CFloatDlg(IMainDuiCommand* commands, std::function<void()> showMain);
  ~CFloatDlg() override;

  // The picture resource that state picture `slot` shows (kBallImageIds by
  // default); read by OnCreate.
  void SetPictureId(int slot, int resourceId);

  // Loads the pictures and places the ball. Without layered windows the
  // program cannot show its state: a box says so and the process ends.
  void OnCreate();
  // Builds the menu and starts the animation timer.
  void OnInitDialog();

  // The controller's state; the ball shows nothing until it is set.
  const int* m_pCallState = nullptr;
  // Sets the state pointer with alpha 255; refuses null.
  bool SetCallStatePointer(const int* state);
  // Constant alpha of the picture, clamped to 0..255; repaints.
  void SetBallAlpha(int alpha);
  int Alpha() const { return m_nAlpha; }

  // One animation step: advance the frame counter and show the picture for
  // the current state. Runs on every tick of the ball's timer.
  void OnPaintBall();
  int FrameCounter() const { return m_nFrame; }
  int ShownSlot() const { return m_nShownSlot; }
  const QImage& SlotImage(int slot) const { return m_images[static_cast<size_t>(slot)]; }
  QSize BallSize() const { return m_ballSize; }

  // Rewrites the first two items for the current state.
  void RewriteMenu();
  ui::CUiMenu& Menu() { return *m_menu; }
  void OnMenuCommand(int id);
  // What a right-button release does: rewrite the menu, show it at
  // `global` and carry out the chosen command.
  void OnRButtonUp(const QPoint& global);
  void OnLButtonDblClk();

  ui::CUiTimerSet& Timers() { return *m_timers; }

  // Loads picture resource `id` at the ball's size into `out`: 1, or 0 when
  // the program has no such picture (`out` is then null).
  int LoadPngResource(int id, QImage* out) const;

 protected:
  // A close from outside (the window manager) keeps the ball and shows the
  // main window, as a double click does: on a desktop without a
  // notification area the ball may be all that is left of the program.
  void closeEvent(QCloseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  // Shows the picture of the current slot with the current alpha.
  void ShowSlot();

  IMainDuiCommand* m_commands;
  std::function<void()> m_showMain;
  int m_nAlpha = 255;
  std::array<int, kBallImageCount> m_imageIds;
  std::array<QImage, kBallImageCount> m_images;
  std::unique_ptr<ui::CUiMenu> m_menu;
  QSize m_ballSize;
  int m_nFrame = 0;
  int m_nShownSlot = -1;
  ui::CUiTimerSet* m_timers;
  ui::CUiFrame* m_frame;
};
