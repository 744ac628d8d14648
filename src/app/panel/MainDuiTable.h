// The tables behind the main window: which panel notification becomes which
// action, where the borderless window can be dragged, and what the tray
// menu holds. Plain data and functions, reachable without a display.
#pragma once

#include <string>

// The fourteen named controls of the skin, in the order the panel looks
// them up.
constexpr int kMainDuiControlCount = 14;
extern const char* const kMainDuiControlNames[kMainDuiControlCount];

// The action a notification raises, or -1 when it raises none. `type` is
// "click" or "selectchanged"; `control` the sender's name; `expandSelected`
// the state of optExpand when the notification is read. A "selectchanged"
// from any control reads optExpand: 9 (compact) when selected, else 8.
int MainDui_ActionFor(const std::string& type, const std::string& control, bool expandSelected);

// The main window's sizes.
constexpr int kMainWidth = 490;
constexpr int kMainFullHeight = 315;
constexpr int kMainCompactHeight = 100;
constexpr int kWindowCornerRadius = 5;

struct UiRect {
  int left;
  int top;
  int right;   // exclusive
  int bottom;  // exclusive
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

// Whether a left-button press at screen point (x, y) drags the main window
// whose screen rectangle is `window`. The connected layout (btnStart or
// btnStop visible) has three zones, the idle layout two.
bool MainDlg_InDragZone(const UiRect& window, int x, int y, bool connectedLayout);

// Drag zone of the message box and the settings dialog: the top 42 pixels
// without the right 42 (where the close button sits).
bool Dialog_InTitleZone(const UiRect& window, int x, int y);
// The about dialog drags from anywhere but its right 50 pixels.
bool AboutDlg_InDragZone(const UiRect& window, int x, int y);

// Tray menu commands.
enum TrayMenuId {
  kTrayShowMain = 32776,
  kTraySettings = 32774,
  kTrayAbout = 32777,
  kTrayExit = 32778,
};

struct MenuItemSpec {
  int id;          // 0 for a separator
  const char* text;
  int bitmapId;    // 0 without a picture
  bool enabled;
};

constexpr int kTrayMenuItemCount = 6;
extern const MenuItemSpec kTrayMenuItems[kTrayMenuItemCount];

// What a mouse event on the tray icon does.
enum class TrayMouse { LeftUp, LeftDoubleClick, RightDown, Other };
enum class TrayReaction { None, ShowMain, PopUpMenu };
TrayReaction Tray_ReactionTo(TrayMouse event);

// Texts of the main window.
extern const char* const kProgramTitle;   // window text and tray tip
extern const char* const kExitQuestion;   // "是否退出软件？"
extern const char* const kMsgTitle;       // "提示", every message box's title
extern const char* const kMicLevelTip;    // tooltip of proMic
