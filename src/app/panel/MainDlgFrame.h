// The main window around the skinned panel: a borderless 490 x 315 window
// (490 x 100 compact) with rounded corners and a drop shadow, dragged by
// the zones of its current layout, deaf to Enter and Esc; the
// notification-area icon with its menu; and the one-shot repaint after it
// comes back from the notification area or from being minimised.
//
// The controller owns it and is reached through IMainDuiCommand (the
// panel's and the ball's actions) and an exit handler (the tray menu's
// "退出" after confirmation). The window never ends the program by being
// hidden or closed.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "app/panel/MainDuiAction.h"
#include "app/panel/MainDuiTable.h"

class CMainDui;
class CWndShadow;
class CFloatDlg;
namespace ui {
class CUiFrame;
class CUiMenu;
class CUiTimerSet;
class CUiTrayIcon;
}

// Timers of the main window. The microphone and level timers run from the
// window's initialisation to its end.
constexpr int kMicIconTimerId = 345;
constexpr int kMicIconPeriodMs = 1000;
constexpr int kConnectProgressTimerId = 346;
constexpr int kLinkWatchdogTimerId = 347;
constexpr int kLevelMeterTimerId = 349;
constexpr int kLevelMeterPeriodMs = 200;
constexpr int kRepaintTimerId = 350;
constexpr int kRepaintDelayMs = 80;
// System-menu command that opens the about dialog.
constexpr int kSysCmdAbout = 16;
constexpr int kSysCmdRestore = 0xF120;
constexpr int kTrayIconId = 128;

class CMainDlgFrame : public QWidget {
  Q_OBJECT

 public:
  // `callState` is the controller's state, read by the ball, the settings
  // dialog and the drag zones.
  CMainDlgFrame(IMainDuiCommand* controller, const int* callState);
  ~CMainDlgFrame() override;

  // Builds the panel, sizes, centres and shows the window, casts its
  // shadow, starts the microphone and level timers, adds the tray icon and
  // creates the floating ball (shown).
  void OnInitDialog();

  CMainDui& Panel() { return *m_panel; }
  CWndShadow& Shadow() { return *m_shadow; }
  CFloatDlg* FloatBall() { return m_ball.get(); }
  ui::CUiTimerSet& Timers() { return *m_timers; }
  ui::CUiMenu& TrayMenu() { return *m_trayMenu; }
  ui::CUiFrame& Frame() { return *m_frame; }

  // Ticks of every timer but the repaint timer go to this handler.
  void SetTimerHandler(std::function<void(int id)> handler) { m_timerHandler = std::move(handler); }
  // Runs when the user confirmed the exit.
  void SetExitHandler(std::function<void()> handler) { m_exitHandler = std::move(handler); }

  // Window operations of the actions.
  void ShowNormalWindow();          // show, restored
  void HideWindow();                // action 0
  void MinimiseWindow();            // action 1
  void SetCompact(bool compact);    // actions 9 (true) and 8 (false)
  void StartRepaintTimer();
  // The last steps of the controller's teardown.
  void DeleteFloatBall();
  void RemoveTrayIcon();

  // The tray icon: 0 when shown, -1 when the desktop has none.
  int CreateTrayIcon();
  int TrayIconResult() const { return m_trayResult; }
  void OnTrayMouse(TrayMouse event);
  void OnTrayCommand(int id);
  void OnTrayShowMain();
  void OnTraySettings();
  void OnTrayAbout();
  void OnTrayExit();
  void OnSysCommand(int id);

  // Whether a left press at a screen point drags the window now.
  bool InDragZone(const QPoint& global) const;
  int Repaints() const { return m_repaints; }

 protected:
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void OnTimer(int id);

  IMainDuiCommand* m_controller;
  const int* m_pCallState;
  std::unique_ptr<CMainDui> m_panel;
  std::unique_ptr<CWndShadow> m_shadow;
  std::unique_ptr<CFloatDlg> m_ball;
  std::unique_ptr<ui::CUiMenu> m_trayMenu;
  ui::CUiTrayIcon* m_tray;
  ui::CUiTimerSet* m_timers;
  ui::CUiFrame* m_frame;
  std::function<void(int)> m_timerHandler;
  std::function<void()> m_exitHandler;
  int m_trayResult = -1;
  int m_repaints = 0;
};
