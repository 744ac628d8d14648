// The program's windows with a stand-in controller: connecting takes two
// seconds and always succeeds, sending changes only the windows. Shows how
// the panel, the ball, the tray menu and the dialogs hand their actions to
// the controller.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "app/dialogs/AboutDlg.h"
#include "app/panel/FloatDlg.h"
#include "app/panel/MainDlgFrame.h"
#include "app/panel/MainDui.h"
#include "app/dialogs/MsgDlg.h"
#include "app/dialogs/SetDlg.h"
#include "app/ui/UiApp.h"
#include "app/ui/UiTimers.h"
#include "base/zqlog/ZQLog.h"
#include "base/zqlog/ZQLogStart.h"

namespace {

// Receives every panel, tray and dialog action as an int and answers by changing the frame's
// widgets directly; it also owns the call state that the frame and settings dialog read through
// pointers.
class DemoController : public IMainDuiCommand {
 public:
  void Attach(CMainDlgFrame* frame) { m_frame = frame; }
  // Public because main hands its address to the frame; it moves between kCallIdle,
  // kCallConnecting, kCallConnected and kCallSending.
  int m_nCallState = kCallIdle;

  void OnMainDuiCommand(int action) override {
    // Needs Attach to have run first, since m_frame starts as nullptr.
    CMainDui& p = m_frame->Panel();
    switch (action) {
      case kActHideMain:
        m_frame->HideWindow();
        break;
      case kActMinimise:
        m_frame->MinimiseWindow();
        break;
      case kActAbout: {
        CAboutDlg dlg;
        dlg.DoModal();
        break;
      }
      case kActSettings: {
        CSetDlg dlg;
        dlg.m_pCallState = &m_nCallState;
        dlg.DoModal();
        break;
      }
      // Connect and password stay disabled until the 2000 ms single-shot timer calls Connected;
      // the lambda captures this, which holds because the controller lives in main through
      // app.exec.
      case kActConnect:
        m_nCallState = kCallConnecting;
        p.m_pBtnConnect->SetEnabled(false);
        p.m_pEditPass->SetEnabled(false);
        QTimer::singleShot(2000, [this]() { Connected(); });
        break;
      // Sending swaps Start for Stop and shows Search; stopping reverses exactly these three.
      case kActStartSending:
        m_nCallState = kCallSending;
        p.m_pBtnStart->SetVisible(false);
        p.m_pBtnStop->SetVisible(true);
        p.m_pBtnSearch->SetVisible(true);
        break;
      case kActStopSending:
        m_nCallState = kCallConnected;
        p.m_pBtnStart->SetVisible(true);
        p.m_pBtnStop->SetVisible(false);
        p.m_pBtnSearch->SetVisible(false);
        break;
      // Disconnect hides all four call buttons, brings back an enabled Connect and password, and
      // leaves compact mode.
      case kActDisconnect:
        m_nCallState = kCallIdle;
        for (ui::CUiControl* c : {p.m_pBtnStart, p.m_pBtnStop, p.m_pBtnSearch, p.m_pBtnDisConnect}) {
          c->SetVisible(false);
        }
        p.m_pBtnConnect->SetEnabled(true);
        p.m_pBtnConnect->SetVisible(true);
        p.m_pEditPass->SetEnabled(true);
        m_frame->SetCompact(false);
        break;
      case kActFullSize:
        m_frame->SetCompact(false);
        break;
      case kActCompact:
        m_frame->SetCompact(true);
        break;
      case kActExit:
        m_frame->OnTrayExit();
        break;
      // Only the local flag and the button image change.
      case kActToggleAudio:
        m_audio = !m_audio;
        p.m_pBtnMicStatus->SetNormalImage(m_audio ? QStringLiteral("mic.png")
                                                  : QStringLiteral("mic_dis.png"));
        break;
      default:
        break;
    }
  }

 private:
  // Runs from the timer, not from a panel action, and sets the state to connected.
  void Connected() {
    CMainDui& p = m_frame->Panel();
    m_nCallState = kCallConnected;
    p.m_pBtnStart->SetVisible(true);
    p.m_pBtnConnect->SetVisible(false);
    p.m_pBtnDisConnect->SetVisible(true);
    p.m_pOptExpand->Selected(true);
  }

  CMainDlgFrame* m_frame = nullptr;
  bool m_audio = true;
};

}  // namespace

int main(int argc, char** argv) {
  if (!ui::DisplayReachable()) {
    std::fprintf(stderr, "orvell_ui_demo: no display (set DISPLAY)\n");
    return 1;
  }
  // Logging starts only if nothing has started it already.
  if (!CZQLog::IsStarted()) CZQLog::Start(nullptr);
  QApplication app(argc, argv);
  ui::InitApplication(&app);
  DemoController controller;
  // Frame and controller point at each other, so Attach follows right after the frame is built.
  CMainDlgFrame frame(&controller, &controller.m_nCallState);
  controller.Attach(&frame);
  frame.SetExitHandler([&app]() { app.quit(); });
  // The level meter gets a random value from 0 to 99 only while sending; other timers and states
  // are ignored.
  frame.SetTimerHandler([&frame, &controller](int id) {
    if (id == kLevelMeterTimerId && controller.m_nCallState == kCallSending) {
      frame.Panel().m_pProMic->SetValue(std::rand() % 100);
    }
  });
  frame.OnInitDialog();
  return app.exec();
}
