/*
 * Holds the plain data and pure hit tests behind the main window. These are the control names in
 * the order the panel binds them, the click-to-action table, the drag zones measured from a
 * window's screen rectangle, the tray menu layout and the tray mouse mapping. Nothing here keeps
 * state or needs a display.
 */
#include "app/panel/MainDuiTable.h"

#include "app/panel/MainDuiAction.h"

// This order must match the pointer array built in CMainDui::CreateFromSkin entry for entry.
const char* const kMainDuiControlNames[kMainDuiControlCount] = {
    "btnHelp",    "btnMin",        "btnClose", "btnSet",       "btnStart",
    "btnStop",    "btnSearch",     "optExpand", "btnConnect",  "btnDisConnect",
    "editPass",   "btnMicStatus",  "proMic",   "labGKStatus",
};

const char* const kProgramTitle = "Orvell 屏幕共享";
const char* const kExitQuestion = "是否退出软件？";
const char* const kMsgTitle = "提示";
const char* const kMicLevelTip = "音频采集信号强度";

namespace {

struct ClickRow {
  const char* control;
  int action;
};

// Searched from the top; the first match wins. optExpand, editPass, proMic and labGKStatus are not
// listed, so a click on any of them raises no action.
const ClickRow kClickTable[] = {
    {"btnClose", kActHideMain},       {"btnMin", kActMinimise},
    {"btnHelp", kActAbout},           {"btnSet", kActSettings},
    {"btnStart", kActStartSending},   {"btnStop", kActStopSending},
    {"btnConnect", kActConnect},      {"btnDisConnect", kActDisconnect},
    {"btnMicStatus", kActToggleAudio}, {"btnSearch", kActSearch},
};

}  // namespace

int MainDui_ActionFor(const std::string& type, const std::string& control, bool expandSelected) {
  if (type == "click") {
    for (const ClickRow& row : kClickTable) {
      if (control == row.control) return row.action;
    }
    return -1;
  }
  // The sender's name is not checked: for example, a "selectchanged" read while optExpand is
  // selected gives 9 (kActCompact).
  if (type == "selectchanged") return expandSelected ? kActCompact : kActFullSize;
  return -1;
}

// Only left, top and right are used. Example for a window with left 100, top 50, right 590 and the
// press at (450, 60): in the connected layout the point lies outside [100,300)x[50,150),
// [100,440)x[50,70) and [430,590)x[80,120), so the result is false. In the idle layout it lies
// inside [100,460)x[50,130), so the result is true.
bool MainDlg_InDragZone(const UiRect& w, int x, int y, bool connectedLayout) {
  const int l = w.left;
  const int t = w.top;
  const int r = w.right;
  if (connectedLayout) {
    return UiRect{l, t, l + 200, t + 100}.Contains(x, y) ||
           UiRect{l, t, r - 150, t + 20}.Contains(x, y) ||
           UiRect{l + 330, t + 30, r, t + 70}.Contains(x, y);
  }
  return UiRect{l, t, l + 360, t + 80}.Contains(x, y) ||
         UiRect{l + 360, t + 30, r, t + 70}.Contains(x, y);
}

bool Dialog_InTitleZone(const UiRect& w, int x, int y) {
  return UiRect{w.left, w.top, w.right - 42, w.top + 42}.Contains(x, y);
}

bool AboutDlg_InDragZone(const UiRect& w, int x, int y) {
  return UiRect{w.left, w.top, w.right - 50, w.bottom}.Contains(x, y);
}

// Entries with id 0 and empty text are separators.
const MenuItemSpec kTrayMenuItems[kTrayMenuItemCount] = {
    {kTrayShowMain, "主界面", 0, true}, {0, "", 0, true},
    {kTraySettings, "设置", 141, true}, {kTrayAbout, "关于", 0, true},
    {0, "", 0, true},                   {kTrayExit, "退出", 142, true},
};

TrayReaction Tray_ReactionTo(TrayMouse event) {
  switch (event) {
    case TrayMouse::LeftUp:
    // A left release and a double-click both show the main window; any other event does nothing.
    case TrayMouse::LeftDoubleClick:
      return TrayReaction::ShowMain;
    case TrayMouse::RightDown:
      return TrayReaction::PopUpMenu;
    case TrayMouse::Other:
      break;
  }
  return TrayReaction::None;
}
