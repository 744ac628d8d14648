// The main dialog as the program runs it, with its real media: how the user
// ends it. The exit is confirmed from inside a window's own click handler
// (the floating ball's menu, the tray menu); the teardown deletes those
// windows, so it must come after the handler has returned.
#include "app/OrvellDlgWindow.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QTimer>

#include "app/UiTestApp_test_helper.h"
#include "app/dialogs/MsgDlg.h"
#include "app/panel/FloatBallState.h"
#include "app/panel/FloatDlg.h"
#include "app/ui/UiTimers.h"

namespace {

TEST(OrvellDlgWindowExit, AnExitConfirmedFromTheBallsMenuTearsDownAfterTheBallsClickReturns) {
  ZQ_NEED_DISPLAY();
  COrvellDlgWindow dlg;
  bool menuSeen = false;
  bool boxSeen = false;
  bool ballAliveAfterClick = false;
  QPointer<CFloatDlg> ball;
  QTimer::singleShot(0, [&]() {
    ball = dlg.Frame().FloatBall();
    ASSERT_FALSE(ball.isNull());
    ChooseInNextMenu(kBallMenuExit, &menuSeen);
    OnNextModal(
        [](QWidget* w) {
          auto* box = qobject_cast<CMsgDlg*>(w);
          ASSERT_NE(box, nullptr);
          QTest::mouseClick(box->Button(kMsgIdOk), Qt::LeftButton);
        },
        &boxSeen);
    // The right click opens the ball's menu; "退出" and OK come back inside it.
    QTest::mouseClick(ball.data(), Qt::RightButton, {}, ball->rect().center());
    ballAliveAfterClick = !ball.isNull();
  });
  EXPECT_EQ(dlg.DoModal(), 0);
  EXPECT_TRUE(menuSeen);
  EXPECT_TRUE(boxSeen);
  EXPECT_TRUE(ballAliveAfterClick);
  // Torn down all the same once the dialog's loop ended.
  EXPECT_EQ(dlg.Frame().FloatBall(), nullptr);
  EXPECT_TRUE(ball.isNull());
  EXPECT_FALSE(dlg.Frame().Timers().IsRunning(kOrvellMicIconTimer));
  EXPECT_EQ(dlg.Media().Engine(), nullptr);
}

// Without the window's end to stop them, a poll or watchdog tick after the
// teardown would act on an engine that is gone.
TEST(OrvellDlgWindowExit, TheTeardownStopsEveryTimerOfTheWindow) {
  ZQ_NEED_DISPLAY();
  COrvellDlgWindow dlg;
  dlg.OnInitDialog();
  for (int id : {kOrvellConnectProgressTimer, kOrvellLinkWatchdogTimer, kOrvellRepaintTimer}) {
    dlg.Frame().Timers().SetTimer(id, 1000);
  }
  dlg.OnDestroy();
  for (int id : {kOrvellMicIconTimer, kOrvellConnectProgressTimer, kOrvellLinkWatchdogTimer, kOrvellLevelMeterTimer,
                 kOrvellRepaintTimer}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(dlg.Frame().Timers().IsRunning(id));
  }
}

}  // namespace
