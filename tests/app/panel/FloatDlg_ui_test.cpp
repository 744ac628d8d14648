/*
 * Exercises the floating ball widget against the pure state functions. The FloatBall fixture
 * builds a CFloatDlg with a RecordingController and a callback that counts requests to show the
 * main window, then calls OnCreate, OnInitDialog and SetCallStatePointer in that order before
 * showing it. Tests call OnPaintBall by hand to walk the frame counter and compare the chosen
 * picture with FloatBall_ImageSlot. They open the menu with ChooseInNextMenu to check its items
 * and the actions raised, and they also cover alpha, dragging, double clicks and a window-manager
 * close.
 */
#include "app/panel/FloatDlg.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <set>

#include "app/UiTestApp_test_helper.h"
#include "app/panel/WindowManagerClose_test_helper.h"
#include "app/ui/UiMenu.h"
#include "app/ui/UiTimers.h"

namespace {

class FloatBall : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQ_NEED_DISPLAY();
    ball = std::make_unique<CFloatDlg>(&controller, [this]() { ++shownMain; });
    ball->OnCreate();
    ball->OnInitDialog();
    // The ball reads the state through this pointer, so tests change state directly between
    // paints.
    ball->SetCallStatePointer(&state);
    ball->show();
  }

  RecordingController controller;
  int state = kCallIdle;
  int shownMain = 0;
  std::unique_ptr<CFloatDlg> ball;
};

TEST_F(FloatBall, SitsAtTheRightEdgeAThirdDownWithTheIdlePicturesSize) {
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  EXPECT_EQ(ball->BallSize(), QSize(64, 64));
  // x is the screen width minus the 64 pixel ball and a 10 pixel gap, and y is a third of the
  // screen height, as in FloatBall_Place.
  EXPECT_EQ(ball->x(), screen.width() - 64 - 10);
  EXPECT_EQ(ball->y(), screen.height() / 3);
  EXPECT_TRUE(ball->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(ball->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  // The animation timer ticks every 500 ms.
  EXPECT_EQ(ball->Timers().PeriodOf(kBallTimerId), 500);
  // Every slot loads in the normal setup, unlike the FloatBallPictures case where one id is
  // replaced.
  for (int slot = 0; slot < kBallImageCount; ++slot) EXPECT_FALSE(ball->SlotImage(slot).isNull());
}

TEST_F(FloatBall, ShowsThePictureOfTheStateOverTheWholeFrameCycle) {
  // State 9 is unknown and must show slot 0; 22 steps cover two full cycles of eleven counter
  // values.
  for (int s : {0, 1, 2, 3, 9}) {
    state = s;
    for (int step = 0; step < 22; ++step) {
      SCOPED_TRACE(std::to_string(s) + " step " + std::to_string(step));
      ball->OnPaintBall();
      const int counter = ball->FrameCounter();
      EXPECT_GE(counter, 0);
      EXPECT_LE(counter, 10);
      EXPECT_EQ(ball->ShownSlot(), FloatBall_ImageSlot(s, counter));
      // The drawn picture must equal the image stored for the shown slot.
      EXPECT_EQ(ball->Picture(), ball->SlotImage(ball->ShownSlot()));
    }
  }
}

TEST_F(FloatBall, TheConnectingPicturesCycleThroughAllFour) {
  state = kCallConnecting;
  std::set<int> seen;
  // Eleven paints cover one full counter cycle, which is enough to reach each of the four
  // connecting pictures.
  for (int i = 0; i < 11; ++i) {
    ball->OnPaintBall();
    seen.insert(kBallImageIds[ball->ShownSlot()]);
  }
  EXPECT_EQ(seen, (std::set<int>{151, 152, 153, 154}));
}

TEST_F(FloatBall, WithoutAStatePointerNothingIsDrawn) {
  // Without a state pointer, SetCallStatePointer(nullptr) returns false, and a paint neither
  // advances the counter nor updates the window.
  CFloatDlg bare(&controller, nullptr);
  bare.OnCreate();
  EXPECT_FALSE(bare.SetCallStatePointer(nullptr));
  bare.OnPaintBall();
  EXPECT_EQ(bare.FrameCounter(), 0);
  EXPECT_EQ(bare.Updates(), 0);
}

TEST(FloatBallPictures, AMissingPictureShowsNothingRatherThanTheLastOne) {
  ZQ_NEED_DISPLAY();
  RecordingController controller;
  int state = kCallConnected;
  CFloatDlg ball(&controller, nullptr);
  // The id change comes before the setup calls, and slot 6 ends up with a null image, as checked
  // below.
  ball.SetPictureId(6, 4242);  // the first sending picture is not ours
  ball.OnCreate();
  ball.OnInitDialog();
  ball.SetCallStatePointer(&state);
  ball.OnPaintBall();
  // A real connected picture is shown first, so the blank picture later cannot be a leftover from
  // an empty start.
  ASSERT_FALSE(ball.Picture().isNull());
  state = kCallSending;
  // Paints until the counter reaches a value whose slot is 6; in the sending state that happens
  // within one cycle.
  do {
    ball.OnPaintBall();
  } while (ball.ShownSlot() != 6);
  EXPECT_TRUE(ball.SlotImage(6).isNull());
  const QImage shown = ball.Picture();
  ASSERT_FALSE(shown.isNull());
  // The blank picture keeps the ball's logical size once the device pixel ratio is divided out,
  // and every one of its pixels is fully transparent.
  EXPECT_EQ(shown.size() / shown.devicePixelRatio(), ball.BallSize());
  int opaque = 0;
  for (int y = 0; y < shown.height(); ++y) {
    for (int x = 0; x < shown.width(); ++x) opaque += qAlpha(shown.pixel(x, y)) != 0 ? 1 : 0;
  }
  EXPECT_EQ(opaque, 0);
  ball.SetBallAlpha(100);  // repainting the clear ball keeps its size
  EXPECT_EQ(ball.ConstantAlpha(), 100);
  EXPECT_EQ(ball.size(), ball.BallSize());
}

TEST_F(FloatBall, AlphaIsClampedAndApplied) {
  ball->OnPaintBall();
  // Values go through the same clamp as FloatBall_ClampAlpha: 300 becomes 255 and -4 becomes 0.
  ball->SetBallAlpha(300);
  EXPECT_EQ(ball->ConstantAlpha(), 255);
  ball->SetBallAlpha(-4);
  EXPECT_EQ(ball->ConstantAlpha(), 0);
  ball->SetBallAlpha(128);
  EXPECT_EQ(ball->ConstantAlpha(), 128);
}

TEST_F(FloatBall, TheMenuShowsTheItemsOfEachStateAndItsCommandsRaiseTheirActions) {
  struct Row {
    int state;
    int choose;
    int action;  // -1: none
  };
  // Only enabled items are chosen here; greyed ones are covered by
  // WhileConnectingOnlyExitCanBeChosen.
  const Row rows[] = {
      {kCallIdle, kBallMenuConnect, kActConnect},
      {kCallIdle, kBallMenuExit, kActExit},
      {kCallConnected, kBallMenuShare, kActStartSending},
      {kCallConnected, kBallMenuConnect, kActDisconnect},
      {kCallSending, kBallMenuShare, kActStopSending},
      {kCallSending, kBallMenuConnect, kActDisconnect},
      {kCallConnecting, kBallMenuExit, kActExit},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.state) + " -> " + std::to_string(row.choose));
    state = row.state;
    // Cleared for each row, so each row sees only the action its own choice raises.
    controller.actions.clear();
    bool seen = false;
    ChooseInNextMenu(row.choose, &seen);
    // The right-button release opens the menu, and ChooseInNextMenu picks the item while it is
    // open.
    ball->OnRButtonUp(ball->geometry().center());
    EXPECT_TRUE(seen);
    const BallMenu want = FloatBall_MenuFor(row.state);
    ASSERT_EQ(ball->Menu().ItemCount(), 3);
    for (int i = 0; i < 3; ++i) {
      const ui::UiMenuItem item = ball->Menu().ItemAt(i);
      EXPECT_EQ(item.id, want.items[i].id);
      EXPECT_EQ(item.text, QString::fromUtf8(want.items[i].text));
      EXPECT_EQ(item.enabled, want.items[i].enabled);
      EXPECT_EQ(item.bitmapId, want.items[i].bitmapId);
      const QAction* a = ball->Menu().Widget()->actions().at(i);
      EXPECT_EQ(a->isEnabled(), want.items[i].enabled);
      EXPECT_EQ(a->text(), QString::fromUtf8(want.items[i].text));
      // Each item must carry an icon as well as its bitmap id.
      EXPECT_FALSE(a->icon().isNull());
    }
    EXPECT_EQ(controller.actions, std::vector<int>{row.action});
  }
}

TEST_F(FloatBall, WhileConnectingOnlyExitCanBeChosen) {
  state = kCallConnecting;
  ball->RewriteMenu();
  int enabled = 0;
  for (QAction* a : ball->Menu().Widget()->actions()) enabled += a->isEnabled() ? 1 : 0;
  EXPECT_EQ(enabled, 1);
  // Exit is the third item and the only enabled one.
  EXPECT_TRUE(ball->Menu().Widget()->actions().at(2)->isEnabled());
  // A greyed item cannot be clicked: the menu closes without a command.
  bool seen = false;
  ChooseInNextMenu(kBallMenuConnect, &seen);
  ball->OnRButtonUp(ball->geometry().center());
  EXPECT_TRUE(seen);
  EXPECT_TRUE(controller.actions.empty());
}

TEST_F(FloatBall, ADoubleClickBringsTheMainWindowBack) {
  // The double click calls the callback given to the constructor exactly once.
  QTest::mouseDClick(ball.get(), Qt::LeftButton, {}, QPoint(32, 32));
  EXPECT_EQ(shownMain, 1);
}

// On a desktop without a notification area the ball may be all that is left
// on screen while the program shares: closing it from the window manager
// keeps it and brings the main window back.
TEST_F(FloatBall, AWindowManagerCloseKeepsTheBallAndBringsTheMainWindowBack) {
  // The close is sent as a window-manager message to the native window, not through
  // QWidget::close.
  ASSERT_TRUE(SendWindowManagerClose(ball->winId()));
  // The close comes in over the display connection.
  EXPECT_TRUE(QTest::qWaitFor([&] { return shownMain > 0 || !ball->isVisible(); }, 10000));
  EXPECT_EQ(shownMain, 1);
  EXPECT_TRUE(ball->isVisible());
  ball->close();  // our own close still closes
  EXPECT_FALSE(ball->isVisible());
  EXPECT_EQ(shownMain, 1);
}

TEST_F(FloatBall, TheLeftButtonDragsTheBall) {
  const QPoint start = ball->pos();
  QTest::mousePress(ball.get(), Qt::LeftButton, {}, QPoint(30, 30));
  // The global position is the press point moved 40 left and 25 down, so the ball must move by
  // exactly -40,25.
  QMouseEvent move(QEvent::MouseMove, QPointF(30, 30), QPointF(start + QPoint(30 - 40, 30 + 25)),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(ball.get(), &move);
  QTest::mouseRelease(ball.get(), Qt::LeftButton, {}, QPoint(30, 30));
  EXPECT_EQ(ball->pos(), start + QPoint(-40, 25));
}

}  // namespace

namespace {

TEST(FloatBallPictures, OursLoadAndOthersAreMissing) {
  ZQ_NEED_DISPLAY();
  // Loading pictures needs neither a controller nor a callback.
  CFloatDlg ball(nullptr, nullptr);
  ball.OnCreate();
  QImage image;
  // A known id gives 1 and a 64 by 64 image; an unknown id gives 0 and leaves the image null even
  // though it held a picture before.
  EXPECT_EQ(ball.LoadPngResource(155, &image), 1);
  EXPECT_EQ(image.size() / image.devicePixelRatio(), QSize(64, 64));
  EXPECT_EQ(ball.LoadPngResource(4242, &image), 0);
  EXPECT_TRUE(image.isNull());
}

}  // namespace
