/*
 * Maps a call state and a frame counter to the ball's picture slot, its menu items and its menu
 * actions, and gives the ball's screen place and alpha. None of these functions keeps state. On
 * each tick the ball calls NextFrame and then ImageSlot. It calls MenuFor before showing its menu
 * and CommandAction for the item chosen.
 */
#include "app/panel/FloatBallState.h"

#include "app/panel/MainDuiAction.h"

const int kBallImageIds[kBallImageCount] = {155, 151, 152, 153, 154, 150, 156, 157, 158, 159};

int FloatBall_NextFrame(int counter) {
  // For example, 10 steps to 11, which exceeds kBallFrameCounterMax and wraps to 0.
  ++counter;
  return counter > kBallFrameCounterMax ? 0 : counter;
}

int FloatBall_ImageSlot(int callState, int counter) {
  // The counter is never negative here; the modulo keeps a wild one inside
  // its group of four all the same.
  const int phase = ((counter % 4) + 4) % 4;
  // Connecting cycles through slots 1..4 and sending through 6..9 by phase, while connected holds
  // slot 5. For example, sending at counter 7 gives phase 3, which is slot 9.
  switch (callState) {
    case kCallConnecting:
      return 1 + phase;
    case kCallConnected:
      return 5;
    case kCallSending:
      return 6 + phase;
    default:
      return 0;
  }
}

namespace {

constexpr int kBmpStartShare = 148;
constexpr int kBmpStopShare = 146;
constexpr int kBmpConnect = 145;
constexpr int kBmpDisconnect = 147;
constexpr int kBmpExit = 142;

}  // namespace

BallMenu FloatBall_MenuFor(int callState) {
  BallMenu m{};
  switch (callState) {
    case kCallIdle:
      m.items[0] = {kBallMenuConnect, "连接", kBmpConnect, true};
      m.items[1] = {kBallMenuShare, "开始屏幕共享", kBmpStartShare, false};
      break;
    case kCallConnecting:
      m.items[0] = {kBallMenuConnect, "正在连接……", kBmpConnect, false};
      m.items[1] = {kBallMenuShare, "开始屏幕共享", kBmpStartShare, false};
      break;
    case kCallConnected:
      m.items[0] = {kBallMenuShare, "开始屏幕共享", kBmpStartShare, true};
      m.items[1] = {kBallMenuConnect, "断开连接", kBmpDisconnect, true};
      break;
    case kCallSending:
      m.items[0] = {kBallMenuShare, "停止屏幕共享", kBmpStopShare, true};
      m.items[1] = {kBallMenuConnect, "断开连接", kBmpDisconnect, true};
      break;
    default:
      m.items[0] = {kBallMenuConnect, "连接", kBmpConnect, false};
      m.items[1] = {kBallMenuShare, "开始屏幕共享", kBmpStartShare, false};
      break;
  }
  // This is set after the switch, so exit is enabled in every state.
  m.items[2] = {kBallMenuExit, "退出", kBmpExit, true};
  return m;
}

// The state is checked again here, so a command that no longer fits the state gives -1.
int FloatBall_CommandAction(int command, int callState) {
  switch (command) {
    case kBallMenuConnect:
      if (callState == kCallIdle) return kActConnect;
      if (callState == kCallConnected || callState == kCallSending) return kActDisconnect;
      return -1;
    case kBallMenuShare:
      if (callState == kCallConnected) return kActStartSending;
      if (callState == kCallSending) return kActStopSending;
      return -1;
    case kBallMenuExit:
      return kActExit;
    default:
      return -1;
  }
}

UiPoint FloatBall_Place(int screenWidth, int screenHeight, int ballWidth) {
  // For example, a 1920 x 1080 screen with a 64-wide ball gives (1846, 360), measured from the
  // screen's own origin.
  return UiPoint{screenWidth - ballWidth - 10, screenHeight / 3};
}

int FloatBall_ClampAlpha(int alpha) {
  if (alpha < 0) return 0;
  if (alpha > 255) return 255;
  return alpha;
}
