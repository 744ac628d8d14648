/*
 * Builds and runs the main window. The constructor makes the panel, shadow, tray menu, timers,
 * tray icon and frame helper. OnInitDialog must follow to lay these out, start the periodic
 * timers, add the tray icon and create the ball. The tray and system menus lead to show, settings,
 * about and exit, and exit calls the controller's handler only after the user confirms. The
 * repaint timer is a one-shot handled here, and every other tick goes to the handler set by
 * SetTimerHandler. The state pointer is only passed on to the ball and the settings dialog.
 */
#include "app/panel/MainDlgFrame.h"

#include <QCloseEvent>
#include <QCursor>
#include <QEvent>
#include <QWindowStateChangeEvent>

#include "app/dialogs/AboutDlg.h"
#include "app/panel/FloatDlg.h"
#include "app/panel/MainDui.h"
#include "app/dialogs/MsgDlg.h"
#include "app/dialogs/SetDlg.h"
#include "app/panel/WndShadow.h"
#include "app/ui/UiFrame.h"
#include "app/ui/UiMenu.h"
#include "app/ui/UiResources.h"
#include "app/ui/UiTimers.h"
#include "app/ui/UiTray.h"
#include "base/zqlog/ZQLog.h"

CMainDlgFrame::CMainDlgFrame(IMainDuiCommand* controller, const int* callState)
    : m_controller(controller), m_pCallState(callState),
      m_panel(std::make_unique<CMainDui>()), m_shadow(std::make_unique<CWndShadow>()),
      m_trayMenu(std::make_unique<ui::CUiMenu>()) {
  ui::InitResources();
  setWindowTitle(QString::fromUtf8(kProgramTitle));
  setWindowIcon(ui::ResourceIcon(kTrayIconId));
  m_timers = new ui::CUiTimerSet([this](int id) { OnTimer(id); }, this);
  m_tray = new ui::CUiTrayIcon([this](TrayMouse e) { OnTrayMouse(e); }, this);
  m_frame = new ui::CUiFrame(this, [this](const QRect&, const QPoint& p) { return InDragZone(p); });
}

CMainDlgFrame::~CMainDlgFrame() {
  // The timers stop first, so no tick arrives while the ball and the other members are destroyed.
  m_timers->KillAll();
  m_ball.reset();
}

void CMainDlgFrame::OnInitDialog() {
  m_panel->Create(this);
  m_panel->SetParentDlg(m_controller);
  resize(kMainWidth, kMainFullHeight);
  m_frame->ApplyMask();
  m_frame->Centre();
  show();
  CWndShadow::RegisterShadowClass();  // false after the first window; the shadow comes all the same
  m_shadow->SetParamsDirect(2, 0, 0);
  m_shadow->CreateShadow(this);
  m_shadow->UpdateShadow();
  // These buttons are hidden at start. InDragZone treats a visible start or stop button as the
  // connected layout.
  if (m_panel->m_pBtnStart) m_panel->m_pBtnStart->SetVisible(false);
  if (m_panel->m_pBtnStop) m_panel->m_pBtnStop->SetVisible(false);
  if (m_panel->m_pBtnSearch) m_panel->m_pBtnSearch->SetVisible(false);
  if (m_panel->m_pProMic) {
    m_panel->m_pProMic->SetMinValue(0);
    m_panel->m_pProMic->SetMaxValue(100);
  }
  m_timers->SetTimer(kMicIconTimerId, kMicIconPeriodMs);
  m_timers->SetTimer(kLevelMeterTimerId, kLevelMeterPeriodMs);
  raise();
  activateWindow();
  m_trayResult = CreateTrayIcon();
  // A double click on the ball restores this window and schedules a repaint 80 ms later.
  m_ball = std::make_unique<CFloatDlg>(m_controller, [this]() {
    ShowNormalWindow();
    StartRepaintTimer();
  });
  m_ball->OnCreate();
  m_ball->OnInitDialog();
  // The pointer must be set before this first OnPaintBall, which would otherwise draw nothing. The
  // call paints the ball before the first 500 ms tick.
  m_ball->SetCallStatePointer(m_pCallState);
  m_ball->OnPaintBall();
  m_ball->show();
}

void CMainDlgFrame::ShowNormalWindow() {
  showNormal();
  raise();
}

void CMainDlgFrame::HideWindow() { hide(); }

void CMainDlgFrame::MinimiseWindow() { showMinimized(); }

void CMainDlgFrame::SetCompact(bool compact) {
  resize(kMainWidth, compact ? kMainCompactHeight : kMainFullHeight);
  // The window is re-masked after resizing, so the rounded corners follow the new height.
  m_frame->ApplyMask();
  update();
  if (m_panel->m_pOptExpand) m_panel->m_pOptExpand->Selected(compact);
}

void CMainDlgFrame::StartRepaintTimer() { m_timers->SetTimer(kRepaintTimerId, kRepaintDelayMs); }

void CMainDlgFrame::DeleteFloatBall() { m_ball.reset(); }

void CMainDlgFrame::RemoveTrayIcon() { m_tray->Remove(); }

void CMainDlgFrame::OnTimer(int id) {
  if (id == kRepaintTimerId) {
    ++m_repaints;
    update();
    // The timer is killed after its first tick, so each StartRepaintTimer gives one repaint.
    m_timers->KillTimer(kRepaintTimerId);
    return;
  }
  if (m_timerHandler) m_timerHandler(id);
}

int CMainDlgFrame::CreateTrayIcon() {
  int result = 0;
  try {
    result = m_tray->Add(kTrayIconId, QString::fromUtf8(kProgramTitle));
    // The menu is filled only once, so calling this again re-adds the icon without duplicating
    // items.
    if (m_trayMenu->ItemCount() == 0) {
      for (const MenuItemSpec& item : kTrayMenuItems) {
        // An id of 0 in the table marks a separator.
        if (item.id == 0) {
          m_trayMenu->AppendSeparator();
        } else {
          m_trayMenu->AppendItem(item.id, QString::fromUtf8(item.text), item.bitmapId,
                                 item.enabled);
        }
      }
    }
  } catch (...) {
    // Any exception, whether from adding the icon or from building the menu, gives -1.
    return -1;
  }
  return result;
}

void CMainDlgFrame::OnTrayMouse(TrayMouse event) {
  switch (Tray_ReactionTo(event)) {
    case TrayReaction::ShowMain:
      ShowNormalWindow();
      break;
    case TrayReaction::PopUpMenu: {
      const int chosen = m_trayMenu->Track(QCursor::pos());
      if (chosen != 0) OnTrayCommand(chosen);
      break;
    }
    case TrayReaction::None:
      break;
  }
}

void CMainDlgFrame::OnTrayCommand(int id) {
  switch (id) {
    case kTrayShowMain:
      OnTrayShowMain();
      break;
    case kTraySettings:
      OnTraySettings();
      break;
    case kTrayAbout:
      OnTrayAbout();
      break;
    case kTrayExit:
      OnTrayExit();
      break;
    default:
      break;
  }
}

void CMainDlgFrame::OnTrayShowMain() { ShowNormalWindow(); }

void CMainDlgFrame::OnTraySettings() {
  CSetDlg dlg;
  // The dialog gets the state pointer so it can refuse editing while a connection is up or being
  // made.
  dlg.m_pCallState = m_pCallState;
  dlg.DoModal();
}

void CMainDlgFrame::OnTrayAbout() {
  CAboutDlg dlg;
  dlg.DoModal();
}

void CMainDlgFrame::OnTrayExit() {
  // If the user declines, or no exit handler is set, nothing happens.
  if (ShowMsgDlg(kExitQuestion, kMsgTitle, 1) == kMsgResultOk && m_exitHandler) {
    m_exitHandler();
  }
}

void CMainDlgFrame::OnSysCommand(int id) {
  // The low four bits are cleared before comparing, so 0xF121 still counts as restore.
  if ((id & 0xFFF0) == kSysCmdAbout) {
    OnTrayAbout();
  } else if ((id & 0xFFF0) == kSysCmdRestore) {
    StartRepaintTimer();
    ShowNormalWindow();
  }
}

bool CMainDlgFrame::InDragZone(const QPoint& global) const {
  const QRect g = frameGeometry();
  const bool connected = (m_panel->m_pBtnStart && m_panel->m_pBtnStart->IsVisible()) ||
                         (m_panel->m_pBtnStop && m_panel->m_pBtnStop->IsVisible());
  // QRect's right and bottom are inclusive, so adding 1 gives exclusive edges.
  return MainDlg_InDragZone(UiRect{g.left(), g.top(), g.right() + 1, g.bottom() + 1}, global.x(),
                            global.y(), connected);
}

void CMainDlgFrame::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange) {
    auto* e = static_cast<QWindowStateChangeEvent*>(event);
    // Only leaving the minimised state triggers the repaint.
    if ((e->oldState() & Qt::WindowMinimized) && !isMinimized()) StartRepaintTimer();
  }
  QWidget::changeEvent(event);
}

void CMainDlgFrame::closeEvent(QCloseEvent* event) {
  // Closing from outside (a window manager's close) hides to the tray;
  // only the confirmed exit ends the program.
  event->ignore();
  hide();
}
