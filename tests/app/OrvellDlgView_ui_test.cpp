// The controller on the real main window: clicks on the panel reach it, and
// each of its transitions leaves the panel's controls and the address combo
// as the layout says. The media side is the recording fake; no step here
// opens a message box.
#include "app/OrvellDlgView.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <memory>

#include "app/OrvellDlg.h"
#include "app/OrvellDlgFakes_test_helper.h"
#include "app/UiTestApp_test_helper.h"
#include "app/capture/AudioCollect.h"
#include "app/panel/FloatDlg.h"
#include "app/panel/MainDlgFrame.h"
#include "app/panel/MainDui.h"
#include "app/ui/UiTimers.h"

namespace {

// The window needs the controller, which needs the view, which needs the
// window: the window gets this stand-in that forwards to the controller.
class Forward : public IMainDuiCommand {
 public:
  // Clicks that arrive while no controller is attached are dropped, as after TearDown clears dlg.
  void OnMainDuiCommand(int action) override {
    if (dlg != nullptr) dlg->OnMainDuiCommand(action);
  }
  COrvellDlg* dlg = nullptr;
};

// Builds the real window in dependency order: view, controller, forwarder, frame. It then attaches
// the view, so each test starts with an exposed window showing the address combo.
class OrvellDlgWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQ_NEED_DISPLAY();
    view = std::make_unique<COrvellDlgView>(audio);
    view->SetSaveCallHistory([this]() { ++historySaves; });
    // The last argument replaces the connect thread launcher. It runs the body at once and returns
    // an empty thread, so a click on Connect finishes the attempt before the click returns.
    dlg = std::make_unique<COrvellDlg>(*view, media, TestSettings(), nullptr, [](std::function<void()> body) {
      body();
      return std::thread();
    });
    forward.dlg = dlg.get();
    // The frame reads the call state through the controller's pointer, so the controller must
    // exist before the frame.
    frame = std::make_unique<CMainDlgFrame>(&forward, dlg->CallStatePtr());
    frame->SetTimerHandler([this](int id) { dlg->OnTimer(id); });
    frame->OnInitDialog();
    view->Attach(*frame);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
  }
  // The forwarder is unhooked first so no late event reaches a dying controller. The frame goes
  // next, before the controller whose state pointer it holds.
  void TearDown() override {
    forward.dlg = nullptr;
    frame.reset();
    dlg.reset();
  }

  CMainDui& Panel() { return frame->Panel(); }
  void Click(ui::CUiControl* c) {
    ASSERT_NE(c, nullptr);
    QTest::mouseClick(c->Widget(), Qt::LeftButton);
  }
  // Because the launcher ran the body inline, one progress tick after the click is enough to reach
  // Connected.
  void Connect() {
    view->AddressCombo()->setEditText(QStringLiteral("127.0.0.1:5000"));
    Click(Panel().m_pBtnConnect);
    dlg->OnTimer(kOrvellConnectProgressTimer);
    ASSERT_EQ(dlg->CallState(), kCallConnected);
  }

  CallList calls;
  FakeMedia media{calls};
  CAudioCollect audio;
  std::unique_ptr<COrvellDlgView> view;
  std::unique_ptr<COrvellDlg> dlg;
  Forward forward;
  std::unique_ptr<CMainDlgFrame> frame;
  int historySaves = 0;
};

TEST_F(OrvellDlgWindow, TheAddressComboSitsOnTheWindowEditable) {
  QComboBox* combo = view->AddressCombo();
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->parentWidget(), frame.get());
  EXPECT_EQ(combo->geometry(), QRect(kAddressComboX, kAddressComboY, kAddressComboWidth, kAddressComboHeight));
  EXPECT_TRUE(combo->isEditable());
  EXPECT_TRUE(combo->isVisible());
  // The leading space survives here: AddressText returns the combo's raw text, and the controller
  // accepts spaces around an address.
  combo->setEditText(QStringLiteral(" 10.0.0.1:6000"));
  EXPECT_EQ(view->AddressText(), " 10.0.0.1:6000");
}

TEST_F(OrvellDlgWindow, AClickOnConnectLocksTheAddressAndStartsThePoll) {
  media.onCreate = [](const EngineConnectParams&) { return 0; };  // the attempt fails, the poll goes on
  view->AddressCombo()->setEditText(QStringLiteral("127.0.0.1:5000"));
  Click(Panel().m_pBtnConnect);
  EXPECT_EQ(dlg->CallState(), kCallConnecting);
  EXPECT_FALSE(Panel().m_pBtnConnect->IsEnabled());
  EXPECT_FALSE(Panel().m_pEditPass->IsEnabled());
  EXPECT_FALSE(view->AddressCombo()->isEnabled());
  // The progress poll runs with period 100 for as long as the attempt lasts.
  EXPECT_EQ(frame->Timers().PeriodOf(kOrvellConnectProgressTimer), 100);
  // The address is saved to history once per click, before the attempt's outcome is known.
  EXPECT_EQ(historySaves, 1);
}

TEST_F(OrvellDlgWindow, ConnectingSendingAndDisconnectingChangeTheLayoutsInTurn) {
  Connect();
  EXPECT_TRUE(Panel().m_pBtnStart->IsVisible());
  EXPECT_FALSE(Panel().m_pBtnStop->IsVisible());
  EXPECT_FALSE(Panel().m_pBtnConnect->IsVisible());
  EXPECT_TRUE(Panel().m_pBtnDisConnect->IsVisible());
  EXPECT_TRUE(Panel().m_pOptExpand->IsSelected());
  EXPECT_FALSE(frame->Timers().IsRunning(kOrvellConnectProgressTimer));
  // Success swaps the progress poll for the link watchdog, which has period 3000.
  EXPECT_EQ(frame->Timers().PeriodOf(kOrvellLinkWatchdogTimer), 3000);

  media.cameraGotPacket = true;  // the camera: no box
  Click(Panel().m_pBtnStart);
  EXPECT_EQ(dlg->CallState(), kCallSending);
  EXPECT_FALSE(Panel().m_pBtnStart->IsVisible());
  EXPECT_TRUE(Panel().m_pBtnStop->IsVisible());
  EXPECT_TRUE(Panel().m_pBtnSearch->IsVisible());
  EXPECT_FALSE(frame->isVisible());

  // Sending hid the main window, so it is shown again before the click on Stop.
  frame->ShowNormalWindow();
  Click(Panel().m_pBtnStop);
  EXPECT_EQ(dlg->CallState(), kCallConnected);
  EXPECT_TRUE(Panel().m_pBtnStart->IsVisible());
  EXPECT_FALSE(Panel().m_pBtnStop->IsVisible());
  EXPECT_FALSE(Panel().m_pBtnSearch->IsVisible());

  Click(Panel().m_pBtnDisConnect);
  EXPECT_EQ(dlg->CallState(), kCallIdle);
  EXPECT_TRUE(Panel().m_pBtnConnect->IsVisible());
  EXPECT_TRUE(Panel().m_pBtnConnect->IsEnabled());
  EXPECT_FALSE(Panel().m_pBtnDisConnect->IsVisible());
  EXPECT_TRUE(view->AddressCombo()->isEnabled());
  EXPECT_TRUE(Panel().m_pEditPass->IsEnabled());
  // Disconnect restores the full-size window, 490 by 315.
  EXPECT_EQ(frame->size(), QSize(490, 315));
  EXPECT_FALSE(frame->Timers().IsRunning(kOrvellLinkWatchdogTimer));
}

TEST_F(OrvellDlgWindow, TheGiveUpLayoutUnlocksEverythingTheConnectLocked) {
  // The layouts are applied directly, without the controller, to show that give-up undoes the
  // connecting locks even after the connected layout.
  view->ApplyPanel(kPanelConnecting);
  view->ApplyPanel(kPanelConnected);
  view->ApplyPanel(kPanelGiveUp);
  EXPECT_FALSE(Panel().m_pBtnStart->IsVisible());
  EXPECT_FALSE(Panel().m_pBtnStop->IsVisible());
  EXPECT_FALSE(Panel().m_pBtnSearch->IsVisible());
  EXPECT_FALSE(Panel().m_pOptExpand->IsSelected());
  EXPECT_TRUE(Panel().m_pBtnConnect->IsVisible());
  EXPECT_TRUE(Panel().m_pBtnConnect->IsEnabled());
  EXPECT_FALSE(Panel().m_pBtnDisConnect->IsVisible());
  EXPECT_TRUE(view->AddressCombo()->isEnabled());
  EXPECT_TRUE(Panel().m_pEditPass->IsEnabled());
}

TEST_F(OrvellDlgWindow, TeardownRemovesTheBallAndTheTimers) {
  // Even with no call ever made, teardown must remove the floating ball and stop the mic icon and
  // level meter timers.
  dlg->OnDestroy();
  EXPECT_EQ(frame->FloatBall(), nullptr);
  EXPECT_FALSE(frame->Timers().IsRunning(kMicIconTimerId));
  EXPECT_FALSE(frame->Timers().IsRunning(kLevelMeterTimerId));
}

}  // namespace
