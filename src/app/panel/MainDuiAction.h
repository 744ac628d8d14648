// What the windows of the user interface hand to the controller.
//
// The skinned panel, the floating ball and the tray menu turn the user's
// clicks into MainDuiAction codes and pass them to one IMainDuiCommand (the
// main controller); they read the connection state through a pointer to the
// controller's CallState, which they never write.
#pragma once

enum MainDuiAction {
  kActHideMain = 0,      // btnClose; hide the main window
  kActMinimise = 1,      // btnMin
  kActAbout = 2,         // btnHelp
  kActSettings = 3,      // btnSet
  kActStartSending = 4,  // btnStart; ball menu "开始屏幕共享"
  kActStopSending = 5,   // btnStop; ball menu "停止屏幕共享"
  kActConnect = 6,       // btnConnect; ball menu "连接"
  kActDisconnect = 7,    // btnDisConnect; ball menu "断开连接"
  kActFullSize = 8,      // optExpand unselected: 490 x 315
  kActCompact = 9,       // optExpand selected: 490 x 100
  kActExit = 10,         // ball menu "退出"
  kActToggleAudio = 11,  // btnMicStatus
  kActSearch = 12,       // btnSearch; ignored by the controller
};

enum CallState {
  kCallIdle = 0,
  kCallConnecting = 1,
  kCallConnected = 2,
  kCallSending = 3,
};

// The controller as the windows see it. Runs on the user-interface thread.
class IMainDuiCommand {
 public:
  virtual ~IMainDuiCommand() = default;
  virtual void OnMainDuiCommand(int action) = 0;
};
