// What the floating ball shows and offers for each connection state: the
// animation's frame counter, the picture it picks, the right-click menu's
// items and the actions its commands raise. Plain functions, reachable
// without a display.
#pragma once

#include "app/panel/MainDuiTable.h"

constexpr int kBallTimerId = 1;
constexpr int kBallFrameMs = 500;  // two pictures per second
constexpr int kBallImageCount = 10;
constexpr int kBallFrameCounterMax = 10;

// Picture resources by slot: [0] idle, [1..4] connecting, [5] connected,
// [6..9] sending.
extern const int kBallImageIds[kBallImageCount];
// The picture whose size is the ball's size.
constexpr int kBallSizeImageId = 155;

// The counter after one step: 1, 2, ..., 10, 0, 1, ...
int FloatBall_NextFrame(int counter);

// The picture slot shown in `callState` at frame `counter`; any state
// outside 0..3 shows the idle picture.
int FloatBall_ImageSlot(int callState, int counter);

// Ball menu commands.
enum BallMenuId {
  kBallMenuConnect = 32786,
  kBallMenuShare = 32790,
  kBallMenuExit = 32788,
};

// The three items of the ball menu in `callState`: positions 0 and 1 follow
// the state, position 2 is always "退出". A state outside 0..3 keeps the
// idle items greyed out.
constexpr int kBallMenuItemCount = 3;
struct BallMenu {
  MenuItemSpec items[kBallMenuItemCount];
};
BallMenu FloatBall_MenuFor(int callState);

// The action a ball menu command raises in `callState`, or -1 for none.
int FloatBall_CommandAction(int command, int callState);

// The ball's place on a screen of the given size: 10 pixels from the right
// edge, a third of the way down.
struct UiPoint {
  int x;
  int y;
};
UiPoint FloatBall_Place(int screenWidth, int screenHeight, int ballWidth);

// Constant alpha of the ball's picture, clamped to 0..255.
int FloatBall_ClampAlpha(int alpha);
