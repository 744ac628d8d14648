/*
 * Checks the pure functions behind the floating ball: the frame counter, the picture slot for each
 * call state and counter value, the right-click menu for each state, the action each menu command
 * raises, and the ball's placement and alpha clamp. None of them needs a window, and the widget
 * tests use the same functions as their reference.
 */
#include "app/panel/FloatBallState.h"

#include <gtest/gtest.h>

#include <string>

#include "app/panel/MainDuiAction.h"

namespace {

TEST(FloatBallState, TheFrameCounterRunsOneToTenThenZero) {
  int c = 0;
  // After 10 the counter wraps to 0, so one cycle has eleven values.
  const int expected[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 1, 2};
  for (int e : expected) {
    c = FloatBall_NextFrame(c);
    EXPECT_EQ(c, e);
  }
}

TEST(FloatBallState, EachStatePicksItsPicturesOverTheWholeCounterCycle) {
  // Counting 0 through 10 covers a whole cycle. Connecting and sending step through four pictures
  // each by counter % 4, idle and connected show one each, and unknown states such as 7 or -1 fall
  // back to slot 0.
  for (int counter = 0; counter <= 10; ++counter) {
    SCOPED_TRACE(counter);
    EXPECT_EQ(FloatBall_ImageSlot(kCallIdle, counter), 0);
    EXPECT_EQ(FloatBall_ImageSlot(kCallConnecting, counter), 1 + counter % 4);
    EXPECT_EQ(FloatBall_ImageSlot(kCallConnected, counter), 5);
    EXPECT_EQ(FloatBall_ImageSlot(kCallSending, counter), 6 + counter % 4);
    EXPECT_EQ(FloatBall_ImageSlot(7, counter), 0);
    EXPECT_EQ(FloatBall_ImageSlot(-1, counter), 0);
  }
  // Slots index kBallImageIds, so here the chosen slot and the picture id are checked together.
  EXPECT_EQ(kBallImageIds[FloatBall_ImageSlot(kCallConnecting, 3)], 154);
  EXPECT_EQ(kBallImageIds[FloatBall_ImageSlot(kCallSending, 0)], 156);
}

TEST(FloatBallState, TheMenuFollowsTheConnectionState) {
  struct Row {
    int state;
    MenuItemSpec first;
    MenuItemSpec second;
  };
  // The first two items trade places once connected, and in every state the third item is an
  // enabled exit.
  const Row rows[] = {
      {kCallIdle, {32786, "连接", 145, true}, {32790, "开始屏幕共享", 148, false}},
      {kCallConnecting, {32786, "正在连接……", 145, false}, {32790, "开始屏幕共享", 148, false}},
      {kCallConnected, {32790, "开始屏幕共享", 148, true}, {32786, "断开连接", 147, true}},
      {kCallSending, {32790, "停止屏幕共享", 146, true}, {32786, "断开连接", 147, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    const BallMenu m = FloatBall_MenuFor(row.state);
    const MenuItemSpec* want[] = {&row.first, &row.second};
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(m.items[i].id, want[i]->id);
      EXPECT_EQ(std::string(m.items[i].text), want[i]->text);
      EXPECT_EQ(m.items[i].bitmapId, want[i]->bitmapId);
      EXPECT_EQ(m.items[i].enabled, want[i]->enabled);
    }
    EXPECT_EQ(m.items[2].id, kBallMenuExit);
    EXPECT_EQ(std::string(m.items[2].text), "退出");
    EXPECT_EQ(m.items[2].bitmapId, 142);
    EXPECT_TRUE(m.items[2].enabled);
  }
}

TEST(FloatBallState, CommandsRaiseTheActionOfTheStateOnly) {
  struct Row {
    int command;
    int state;
    int action;
  };
  // A command greyed out in its state, or an unknown id, gives -1 and raises no action.
  const Row rows[] = {
      {kBallMenuConnect, kCallIdle, kActConnect},
      {kBallMenuConnect, kCallConnecting, -1},
      {kBallMenuConnect, kCallConnected, kActDisconnect},
      {kBallMenuConnect, kCallSending, kActDisconnect},
      {kBallMenuShare, kCallIdle, -1},
      {kBallMenuShare, kCallConnecting, -1},
      {kBallMenuShare, kCallConnected, kActStartSending},
      {kBallMenuShare, kCallSending, kActStopSending},
      {kBallMenuExit, kCallIdle, kActExit},
      {kBallMenuExit, kCallSending, kActExit},
      {12345, kCallIdle, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.command) + " in " + std::to_string(row.state));
    EXPECT_EQ(FloatBall_CommandAction(row.command, row.state), row.action);
  }
}

TEST(FloatBallState, PlaceAndAlpha) {
  // Worked example: on a 1366 by 768 screen with a 64 pixel ball, x is 1366 - 64 - 10 = 1292 and y
  // is 768 / 3 = 256.
  const UiPoint p = FloatBall_Place(1366, 768, 64);
  EXPECT_EQ(p.x, 1366 - 64 - 10);
  EXPECT_EQ(p.y, 256);
  EXPECT_EQ(FloatBall_ClampAlpha(-5), 0);
  EXPECT_EQ(FloatBall_ClampAlpha(300), 255);
  EXPECT_EQ(FloatBall_ClampAlpha(128), 128);
}

}  // namespace
