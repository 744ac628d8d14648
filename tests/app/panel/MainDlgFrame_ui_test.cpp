/*
 * Tests the main window frame together with its panel, float ball, tray, timers and drop shadow.
 * The MainWindow fixture creates CMainDlgFrame with a RecordingController and a call-state int,
 * installs an exit handler that counts exits, runs OnInitDialog and waits until the window is
 * exposed. Tests check size and mask, compact mode, that hiding never quits, the drag zones
 * against every clickable control, key swallowing, tray and exit commands, and timer routing. They
 * also follow the shadow window's picture, position and status flags as the frame moves, resizes,
 * hides and is destroyed, and two CWndShadow tests run without the frame.
 */
#include "app/panel/MainDlgFrame.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <algorithm>

#include "app/UiTestApp_test_helper.h"
#include "app/panel/FloatDlg.h"
#include "app/panel/MainDui.h"
#include "app/dialogs/MsgDlg.h"
#include "app/dialogs/SetDlg.h"
#include "app/panel/WndShadow.h"
#include "app/ui/UiFrame.h"
#include "app/ui/UiLayeredWindow.h"
#include "app/ui/UiMenu.h"
#include "app/ui/UiTimers.h"
#include "app/ui/UiTray.h"

namespace {

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQ_NEED_DISPLAY();
    // The frame keeps both addresses; frame is declared after controller and state, so it is
    // destroyed before them.
    frame = std::make_unique<CMainDlgFrame>(&controller, &state);
    frame->SetExitHandler([this]() { ++exits; });
    frame->OnInitDialog();
    // An ASSERT in SetUp stops the test here if the window never appears.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
  }

  // Tests read the shadow's own picture rather than the screen.
  ui::CUiLayeredWindow* ShadowWindow() { return frame->Shadow().ShadowWindow(); }
  // Alpha of one pixel in the shadow picture, whose coordinates put the window's top-left at 2,2.
  int ShadowAlpha(int x, int y) {
    return qAlpha(ShadowWindow()->Picture().pixel(x, y));
  }

  RecordingController controller;
  int state = kCallIdle;
  int exits = 0;
  std::unique_ptr<CMainDlgFrame> frame;
};

TEST_F(MainWindow, OpensCentredBorderlessWithRoundedCornersAndTheIdleLayout) {
  // At full size, 490 by 315, the corner pixel is masked out, while a point just inside the corner
  // and the middle of the top edge are not.
  EXPECT_EQ(frame->size(), QSize(490, 315));
  EXPECT_TRUE(frame->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_FALSE(frame->mask().contains(QPoint(0, 0)));
  EXPECT_TRUE(frame->mask().contains(QPoint(5, 5)));
  EXPECT_TRUE(frame->mask().contains(QPoint(245, 0)));
  // Of these four buttons, only connect shows in the idle layout.
  EXPECT_FALSE(frame->Panel().m_pBtnStart->IsVisible());
  EXPECT_FALSE(frame->Panel().m_pBtnStop->IsVisible());
  EXPECT_FALSE(frame->Panel().m_pBtnSearch->IsVisible());
  EXPECT_TRUE(frame->Panel().m_pBtnConnect->IsVisible());
  EXPECT_EQ(frame->Panel().m_pProMic->MaxValue(), 100);
  ASSERT_NE(frame->FloatBall(), nullptr);
  // Initialisation creates and shows the float ball.
  EXPECT_TRUE(frame->FloatBall()->isVisible());
}

TEST_F(MainWindow, InitialisationStartsTheMicrophoneAndLevelTimers) {
  EXPECT_EQ(frame->Timers().PeriodOf(kMicIconTimerId), 1000);
  // The microphone icon timer runs every 1000 ms and the level meter every 200 ms, so the level
  // timer ticks well within the three-second wait.
  EXPECT_EQ(frame->Timers().PeriodOf(kLevelMeterTimerId), 200);
  std::vector<int> ticks;
  // The handler receives every tick id, so the test counts only the one it waits for.
  frame->SetTimerHandler([&ticks](int id) { ticks.push_back(id); });
  EXPECT_TRUE(QTest::qWaitFor(
      [&]() { return std::count(ticks.begin(), ticks.end(), kLevelMeterTimerId) >= 1; }, 3000));
}

TEST_F(MainWindow, CompactAndFullSizeResizeAndSelectTheOption) {
  // Compact mode shrinks only the height, from 315 to 100, and selects the expand option; the mask
  // follows, leaving the new bottom-left pixel 0,99 out.
  frame->SetCompact(true);
  EXPECT_EQ(frame->size(), QSize(490, 100));
  EXPECT_TRUE(frame->Panel().m_pOptExpand->IsSelected());
  EXPECT_FALSE(frame->mask().contains(QPoint(0, 99)));
  frame->SetCompact(false);
  EXPECT_EQ(frame->size(), QSize(490, 315));
  EXPECT_FALSE(frame->Panel().m_pOptExpand->IsSelected());
}

TEST_F(MainWindow, HidingItDoesNotEndTheProgram) {
  bool quitting = false;
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&quitting]() { quitting = true; });
  // HideWindow hides only the frame, so the ball stays on screen.
  frame->HideWindow();
  EXPECT_FALSE(frame->isVisible());
  EXPECT_TRUE(frame->FloatBall()->isVisible());  // the ball stays
  // Not even with no window left.
  frame->FloatBall()->hide();
  QCoreApplication::processEvents();
  EXPECT_FALSE(quitting);
  frame->close();  // from outside: hides as well
  QCoreApplication::processEvents();
  EXPECT_FALSE(quitting);
  // A hidden frame comes back through ShowNormalWindow.
  frame->ShowNormalWindow();
  EXPECT_TRUE(frame->isVisible());
}

TEST_F(MainWindow, APressInADragZoneMovesTheWindowAndOneOnAButtonClicksIt) {
  const QPoint start = frame->pos();
  // Header left of the idle edge: a drag zone.
  QTest::mousePress(frame->Panel().Widget(), Qt::LeftButton, {}, QPoint(100, 40));
  // The move is built by hand with the left button held, and the frame must end exactly -30,20
  // from where it started with no controller action raised.
  QMouseEvent move(QEvent::MouseMove, QPointF(100, 40),
                   QPointF(frame->mapToGlobal(QPoint(100, 40)) + QPoint(-30, 20)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(frame->Panel().Widget(), &move);
  QTest::mouseRelease(frame->Panel().Widget(), Qt::LeftButton, {}, QPoint(100, 40));
  EXPECT_EQ(frame->pos(), start + QPoint(-30, 20));
  EXPECT_TRUE(controller.actions.empty());
  // The connect button lies outside every zone: the click goes through.
  QTest::mouseClick(frame->Panel().m_pBtnConnect->Widget(), Qt::LeftButton);
  EXPECT_EQ(controller.actions, std::vector<int>{kActConnect});
  // A click on a button moves nothing.
  EXPECT_EQ(frame->pos(), start + QPoint(-30, 20));
}

TEST_F(MainWindow, TheDragZonesFollowTheConnectedLayout) {
  // 250,40 lies in a drag zone in the idle layout; once the start button shows, that point leaves
  // the zone, while 150,90 stays in one.
  const QPoint startArea = frame->mapToGlobal(QPoint(250, 40));
  EXPECT_TRUE(frame->InDragZone(startArea));
  frame->Panel().m_pBtnStart->SetVisible(true);
  EXPECT_FALSE(frame->InDragZone(startArea));
  EXPECT_TRUE(frame->InDragZone(frame->mapToGlobal(QPoint(150, 90))));
}

// Every control a user clicks or types into lies outside the drag zones
// of each layout, so that a press anywhere on it reaches it.
TEST_F(MainWindow, NoVisibleControlOfAnyLayoutLiesInADragZone) {
  CMainDui& p = frame->Panel();
  struct Layout {
    const char* name;
    bool start, stop, search, connect, disconnect;
  };
  const Layout layouts[] = {
      {"idle", false, false, false, true, false},
      {"connected", true, false, false, false, true},
      {"sending", false, true, true, false, true},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    p.m_pBtnStart->SetVisible(l.start);
    p.m_pBtnStop->SetVisible(l.stop);
    p.m_pBtnSearch->SetVisible(l.search);
    p.m_pBtnConnect->SetVisible(l.connect);
    p.m_pBtnDisConnect->SetVisible(l.disconnect);
    // Only buttons, options and edits that are visible within the frame are checked; labels and
    // hidden controls may overlap a zone.
    for (ui::CUiControl* c : p.PaintManager().Controls()) {
      const ui::ControlKind k = c->Kind();
      if (k != ui::ControlKind::Button && k != ui::ControlKind::Option &&
          k != ui::ControlKind::Edit) {
        continue;
      }
      if (!c->Widget()->isVisibleTo(frame.get())) continue;
      SCOPED_TRACE(c->Name().toStdString());
      // InDragZone takes global coordinates, so each pixel of the control is mapped from its
      // widget origin before the count.
      const QRect r(c->Widget()->mapToGlobal(QPoint(0, 0)), c->Widget()->size());
      int inZone = 0;
      for (int y = r.top(); y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x) inZone += frame->InDragZone(QPoint(x, y)) ? 1 : 0;
      }
      EXPECT_EQ(inZone, 0);
    }
  }
}

TEST_F(MainWindow, EnterAndEscAreSwallowed) {
  // The password edit is used because a QLineEdit emits returnPressed on Enter unless the key is
  // swallowed first.
  auto* edit = qobject_cast<QLineEdit*>(frame->Panel().m_pEditPass->Widget());
  int returns = 0;
  QObject::connect(edit, &QLineEdit::returnPressed, [&returns]() { ++returns; });
  QTest::keyClick(edit, Qt::Key_Return);
  QTest::keyClick(edit, Qt::Key_Escape);
  EXPECT_EQ(returns, 0);
  // The frame counts the keys it swallows, at least the two sent here, while an ordinary key still
  // reaches the edit.
  EXPECT_GE(frame->Frame().SwallowedKeys(), 2);
  QTest::keyClick(edit, Qt::Key_A);
  EXPECT_EQ(edit->text(), QStringLiteral("a"));
}

TEST_F(MainWindow, TheTrayIsUnavailableOnABareDisplayButItsMenuStands) {
  // Without a tray the icon result is -1, otherwise 0; the menu is built either way and must match
  // kTrayMenuItems entry by entry.
  if (!ui::CUiTrayIcon::Available()) {
    EXPECT_EQ(frame->TrayIconResult(), -1);
  } else {
    EXPECT_EQ(frame->TrayIconResult(), 0);
  }
  ui::CUiMenu& menu = frame->TrayMenu();
  ASSERT_EQ(menu.ItemCount(), kTrayMenuItemCount);
  for (int i = 0; i < kTrayMenuItemCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu.ItemAt(i).id, kTrayMenuItems[i].id);
    // For entries with id 0 only the id is compared; their text and bitmap are skipped.
    if (kTrayMenuItems[i].id != 0) {
      EXPECT_EQ(menu.ItemAt(i).text, QString::fromUtf8(kTrayMenuItems[i].text));
      EXPECT_EQ(menu.ItemAt(i).bitmapId, kTrayMenuItems[i].bitmapId);
    }
  }
}

TEST_F(MainWindow, TrayClicksShowTheWindowAndTheMenuRunsItsCommands) {
  frame->HideWindow();
  // A left-button release on the tray shows the window; a right press opens the tray menu, where
  // choosing the show-main item does the same.
  frame->OnTrayMouse(TrayMouse::LeftUp);
  EXPECT_TRUE(frame->isVisible());
  frame->HideWindow();
  bool seen = false;
  ChooseInNextMenu(kTrayShowMain, &seen);
  frame->OnTrayMouse(TrayMouse::RightDown);
  EXPECT_TRUE(seen);
  EXPECT_TRUE(frame->isVisible());
}

TEST_F(MainWindow, ExitAsksFirstAndOnlyOkEnds) {
  struct Row {
    int press;
    int exits;
  };
  // Only the OK button reaches the exit handler; cancel leaves exits at 0.
  for (const Row& row : {Row{kMsgIdCancel, 0}, Row{kMsgIdOk, 1}}) {
    SCOPED_TRACE(row.press);
    exits = 0;
    QString text;
    // The hook fills text and clicks while OnTrayCommand is blocked inside the modal box.
    OnNextModal([&](QWidget* w) {
      auto* box = qobject_cast<CMsgDlg*>(w);
      ASSERT_NE(box, nullptr);
      text = box->Text();
      QTest::mouseClick(box->Button(row.press), Qt::LeftButton);
    });
    frame->OnTrayCommand(kTrayExit);
    EXPECT_EQ(text, QStringLiteral("是否退出软件？"));
    EXPECT_EQ(exits, row.exits);
  }
}

TEST_F(MainWindow, SettingsFromTheTrayAreRefusedWhileConnected) {
  state = kCallConnected;
  std::vector<QString> boxes;
  // The tray command opens the settings dialog modally. Inside it a second hook is armed for the
  // refusal box before the modify click, and once that box is answered the dialog is closed from a
  // zero-delay timer.
  OnNextModal([&](QWidget* w) {
    auto* dlg = qobject_cast<CSetDlg*>(w);
    ASSERT_NE(dlg, nullptr);
    OnNextModal([&](QWidget* box) {
      boxes.push_back(qobject_cast<CMsgDlg*>(box)->Text());
      QTest::mouseClick(qobject_cast<CMsgDlg*>(box)->Button(kMsgIdSingle), Qt::LeftButton);
      // Deferred so the close runs only after the message box has returned.
      QTimer::singleShot(0, dlg, [dlg]() { QTest::mouseClick(dlg->CloseButton(), Qt::LeftButton); });
    });
    QTest::mouseClick(dlg->ModifyButton(), Qt::LeftButton);
  });
  frame->OnTrayCommand(kTraySettings);
  EXPECT_EQ(boxes, std::vector<QString>{QStringLiteral("连接状态，无法修改参数！")});
}

TEST_F(MainWindow, RestoringStartsTheOneShotRepaint) {
  // Restore starts a one-shot timer that repaints once and then stops; a double click on the float
  // ball starts it again.
  frame->OnSysCommand(kSysCmdRestore);
  EXPECT_TRUE(frame->Timers().IsRunning(kRepaintTimerId));
  EXPECT_TRUE(QTest::qWaitFor([&]() { return frame->Repaints() == 1; }, 3000));
  EXPECT_FALSE(frame->Timers().IsRunning(kRepaintTimerId));
  QTest::mouseDClick(frame->FloatBall(), Qt::LeftButton, {}, QPoint(32, 32));
  EXPECT_TRUE(frame->Timers().IsRunning(kRepaintTimerId));
}

TEST_F(MainWindow, OtherTimersGoToTheController) {
  std::vector<int> ticks;
  frame->SetTimerHandler([&ticks](int id) { ticks.push_back(id); });
  // Passing true asks for a precise timer, as IsPrecise confirms; at 5 ms, two ticks arrive
  // quickly.
  frame->Timers().SetTimer(kConnectProgressTimerId, 5, true);
  EXPECT_TRUE(frame->Timers().IsPrecise(kConnectProgressTimerId));
  // The microphone and level timers tick in between.
  EXPECT_TRUE(QTest::qWaitFor(
      [&]() { return std::count(ticks.begin(), ticks.end(), kConnectProgressTimerId) >= 2; },
      3000));
  frame->Timers().KillTimer(kConnectProgressTimerId);
}

TEST_F(MainWindow, TheShadowRingsTheWindowAndIsClearUnderIt) {
  ui::CUiLayeredWindow* shadow = ShadowWindow();
  ASSERT_NE(shadow, nullptr);
  EXPECT_TRUE(shadow->isVisible());
  EXPECT_TRUE(shadow->ClickThrough());
  // The picture is the window grown by 2 pixels on every side: 490 + 4 by 315 + 4 gives 494 by
  // 319, placed 2,2 up and left of the frame.
  EXPECT_EQ(shadow->Picture().size(), QSize(494, 319));
  EXPECT_EQ(shadow->geometry(), QRect(frame->pos() - QPoint(2, 2), QSize(494, 319)));
  // Alpha is 50 on the ring next to the window and 25 on the outermost ring; from 2,2 inward,
  // under the frame, it is 0.
  EXPECT_EQ(ShadowAlpha(1, 150), 50);    // next to the window
  EXPECT_EQ(ShadowAlpha(0, 150), 25);    // outer edge
  EXPECT_EQ(ShadowAlpha(492, 150), 50);
  EXPECT_EQ(ShadowAlpha(250, 0), 25);
  EXPECT_EQ(ShadowAlpha(250, 150), 0);   // under the window
  EXPECT_EQ(ShadowAlpha(2, 150), 0);
  // The frame's shadow is registered in g_ShadowRegistry under the frame's pointer.
  EXPECT_EQ(g_ShadowRegistry.count(frame.get()), 1u);
}

TEST_F(MainWindow, TheShadowFollowsMovesAndSizes) {
  // A move only repositions the shadow, so the update count must stay the same.
  const int rendered = ShadowWindow()->Updates();
  frame->move(frame->pos() + QPoint(40, -25));
  EXPECT_TRUE(QTest::qWaitFor(
      [&]() { return ShadowWindow()->pos() == frame->pos() - QPoint(2, 2); }, 3000));
  EXPECT_EQ(ShadowWindow()->Updates(), rendered);  // moved, not drawn again
  const int updates = ShadowWindow()->Updates();
  frame->SetCompact(true);  // smaller: redrawn at once
  EXPECT_GT(ShadowWindow()->Updates(), updates);
  // The compact height of 100 plus 4 gives 104.
  EXPECT_EQ(ShadowWindow()->Picture().size(), QSize(494, 104));
  frame->SetCompact(false);  // larger: redrawn at the next paint
  EXPECT_TRUE(QTest::qWaitFor(
      [&]() { return ShadowWindow()->Picture().size() == QSize(494, 319); }, 3000));
  // Once the larger picture is in place, no redraw is left pending.
  EXPECT_FALSE(frame->Shadow().UpdatePending());
}

TEST_F(MainWindow, TheShadowHidesWithTheWindowAndWhenItIsMinimisedOrMaximised) {
  // Minimising and maximising both hide the shadow and clear kShadowVisible, and restoring brings
  // both back.
  for (const bool maximise : {false, true}) {
    SCOPED_TRACE(maximise ? "maximised" : "minimised");
    if (maximise) {
      frame->showMaximized();
    } else {
      frame->MinimiseWindow();
    }
    EXPECT_FALSE(ShadowWindow()->isVisible());
    EXPECT_FALSE(frame->Shadow().StatusFlags() & CWndShadow::kShadowVisible);
    frame->ShowNormalWindow();
    EXPECT_TRUE(QTest::qWaitFor([&]() { return ShadowWindow()->isVisible(); }, 3000));
    EXPECT_TRUE(frame->Shadow().StatusFlags() & CWndShadow::kShadowVisible);
  }
  frame->HideWindow();
  EXPECT_FALSE(ShadowWindow()->isVisible());
  // Hiding leaves only kEnabled set; showing adds kShadowVisible and kParentVisible back.
  EXPECT_EQ(frame->Shadow().StatusFlags(), CWndShadow::kEnabled);
  frame->ShowNormalWindow();
  EXPECT_TRUE(ShadowWindow()->isVisible());
  EXPECT_EQ(frame->Shadow().StatusFlags(),
            CWndShadow::kEnabled | CWndShadow::kShadowVisible | CWndShadow::kParentVisible);
}

TEST_F(MainWindow, TheShadowGoesWithItsWindow) {
  // QPointer turns null when the shadow window is deleted with the frame.
  QPointer<ui::CUiLayeredWindow> shadow = ShadowWindow();
  const QWidget* key = frame.get();
  frame.reset();
  EXPECT_TRUE(shadow.isNull());
  // The registry entry goes too; it is looked up by the frame's old address.
  EXPECT_EQ(g_ShadowRegistry.count(key), 0u);
}

// A window shadowed before it is first shown (as a dialog is while it
// initialises) gets its shadow with the first show, drawn at its first paint.
TEST(WndShadow, AHiddenParentGetsItsShadowWhenShown) {
  ZQ_NEED_DISPLAY();
  QWidget parent(nullptr, Qt::FramelessWindowHint);
  parent.setGeometry(200, 150, 120, 80);
  CWndShadow shadow;
  shadow.SetParamsDirect(2, 0, 0);
  shadow.CreateShadow(&parent);
  ASSERT_NE(shadow.ShadowWindow(), nullptr);
  // Before the parent shows, the shadow exists and is registered but hidden, with only kEnabled
  // set.
  EXPECT_EQ(shadow.StatusFlags(), CWndShadow::kEnabled);
  EXPECT_FALSE(shadow.ShadowWindow()->isVisible());
  EXPECT_EQ(g_ShadowRegistry.count(&parent), 1u);
  parent.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
  EXPECT_EQ(shadow.StatusFlags(),
            CWndShadow::kEnabled | CWndShadow::kShadowVisible | CWndShadow::kParentVisible);
  EXPECT_TRUE(shadow.ShadowWindow()->isVisible());
  // The picture is drawn at the parent's first paint, so the test waits for the pending update to
  // clear.
  EXPECT_TRUE(QTest::qWaitFor([&]() { return !shadow.UpdatePending(); }, 3000));
  // 124 by 84 is the parent's 120 by 80 grown by 2 pixels on every side.
  EXPECT_EQ(shadow.ShadowWindow()->Picture().size(), QSize(124, 84));
  EXPECT_EQ(shadow.ShadowWindow()->geometry(), QRect(parent.pos() - QPoint(2, 2), QSize(124, 84)));
}

TEST(WndShadow, SettersCheckTheirLimits) {
  CWndShadow s;
  // Each probe sits at one end of a range: size and x offset reject -21 and accept -20, sharpness
  // rejects 21 and accepts 20, and darkness rejects 256 and accepts 255.
  EXPECT_FALSE(s.SetSize(-21));
  EXPECT_TRUE(s.SetSize(-20));
  EXPECT_FALSE(s.SetSharpness(21));
  EXPECT_TRUE(s.SetSharpness(20));
  EXPECT_FALSE(s.SetDarkness(256));
  EXPECT_TRUE(s.SetDarkness(255));
  EXPECT_FALSE(s.SetPosition(-21, 0));
  EXPECT_TRUE(s.SetPosition(-20, 3));
  EXPECT_TRUE(s.SetColor(0x00336699));
  // Params() returns each accepted value, with the colour stored as given.
  EXPECT_EQ(s.Params().size, -20);
  EXPECT_EQ(s.Params().sharpness, 20);
  EXPECT_EQ(s.Params().darkness, 255);
  EXPECT_EQ(s.Params().xOffset, -20);
  EXPECT_EQ(s.Params().yOffset, 3);
  EXPECT_EQ(s.Params().colour, 0x00336699u);
}

}  // namespace
