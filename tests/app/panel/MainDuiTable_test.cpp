/*
 * Tests the lookup tables and hit tests behind the main panel with plain values and no widgets. It
 * covers the action each control raises on a click or a selection change, and the skin's list of
 * control names. It also covers which window points start a drag in the idle and connected
 * layouts, the dialogs' drag zones, and the tray menu and its mouse reactions.
 */
#include "app/panel/MainDuiTable.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/panel/MainDuiAction.h"

namespace {

// Only the ten buttons map to an action. Option, edit, progress and label controls, an empty name
// and a wrongly cased name must all give -1.
TEST(MainDuiTable, EveryClickableControlRaisesItsActionAndNothingElseDoes) {
  struct Row {
    const char* control;
    int action;
  };
  const Row rows[] = {
      {"btnClose", 0},      {"btnMin", 1},         {"btnHelp", 2},   {"btnSet", 3},
      {"btnStart", 4},      {"btnStop", 5},        {"btnConnect", 6}, {"btnDisConnect", 7},
      {"btnMicStatus", 11}, {"btnSearch", 12},     {"optExpand", -1}, {"editPass", -1},
      {"proMic", -1},       {"labGKStatus", -1},   {"", -1},          {"btnclose", -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.control);
    // Each name is tried with the flag false and true, so a click's result must not depend on it.
    EXPECT_EQ(MainDui_ActionFor("click", row.control, false), row.action);
    EXPECT_EQ(MainDui_ActionFor("click", row.control, true), row.action);
  }
}

// For "selectchanged" only the flag decides the result, whatever the sender: true gives
// kActCompact and false gives kActFullSize. Other event types give -1.
TEST(MainDuiTable, SelectChangedReadsTheExpandOptionWhateverTheSender) {
  for (const char* sender : {"optExpand", "btnStart", ""}) {
    SCOPED_TRACE(sender);
    EXPECT_EQ(MainDui_ActionFor("selectchanged", sender, true), kActCompact);
    EXPECT_EQ(MainDui_ActionFor("selectchanged", sender, false), kActFullSize);
  }
  EXPECT_EQ(MainDui_ActionFor("dbclick", "btnStart", false), -1);
  EXPECT_EQ(MainDui_ActionFor("itemselect", "optExpand", true), -1);
}

TEST(MainDuiTable, TheSkinNamesFourteenDistinctControls) {
  // The set drops duplicates, so a size of 14 proves every name is distinct. The first and last
  // entries pin the order that the UI test's control array follows.
  std::set<std::string> names(kMainDuiControlNames, kMainDuiControlNames + kMainDuiControlCount);
  EXPECT_EQ(names.size(), 14u);
  EXPECT_EQ(std::string(kMainDuiControlNames[0]), "btnHelp");
  EXPECT_EQ(std::string(kMainDuiControlNames[13]), "labGKStatus");
}

TEST(MainDuiTable, DragZonesFollowTheLayout) {
  // The fields are left, top, right and bottom, so 590 - 100 = 490 wide and 365 - 50 = 315 tall.
  const UiRect w{100, 50, 590, 365};  // 490 x 315 at (100, 50)
  struct Row {
    const char* name;
    int dx;
    int dy;
    bool idle;
    bool connected;
  };
  // Each row is an offset from the window's top-left, with the expected result for the idle and
  // connected layouts. Rows sit on both sides of an edge: dx 359 at dy 79 is inside for idle, but
  // dx 360 at dy 10 is not.
  const Row rows[] = {
      {"top-left corner", 0, 0, true, true},
      {"header left of the idle edge", 359, 79, true, false},
      {"idle zone ends at x 360 above y 30", 360, 10, false, false},
      {"right strip in both layouts", 400, 30, true, true},
      {"right strip ends above y 70", 400, 70, false, false},
      {"start button area when connected", 250, 40, true, false},
      {"left block when connected", 199, 99, false, true},
      {"top band when connected", 339, 19, true, true},
      {"top-right buttons", 470, 10, false, false},
      {"body below the header", 100, 200, false, false},
      {"connect button", 200, 260, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The hit test takes screen coordinates, so the window's origin is added to each offset.
    EXPECT_EQ(MainDlg_InDragZone(w, w.left + row.dx, w.top + row.dy, false), row.idle);
    EXPECT_EQ(MainDlg_InDragZone(w, w.left + row.dx, w.top + row.dy, true), row.connected);
  }
}

TEST(MainDuiTable, DialogsDragByTheirTitleZone) {
  const UiRect w{0, 0, 412, 162};
  EXPECT_TRUE(Dialog_InTitleZone(w, 10, 10));
  EXPECT_FALSE(Dialog_InTitleZone(w, 370, 10));  // the close button's corner
  EXPECT_FALSE(Dialog_InTitleZone(w, 10, 42));
  const UiRect about{0, 0, 492, 312};
  EXPECT_TRUE(AboutDlg_InDragZone(about, 10, 300));
  EXPECT_FALSE(AboutDlg_InDragZone(about, 445, 10));
}

TEST(MainDuiTable, TrayMenuAndClicks) {
  // A zero id with empty text marks a separator row.
  const int ids[] = {kTrayShowMain, 0, kTraySettings, kTrayAbout, 0, kTrayExit};
  const char* texts[] = {"主界面", "", "设置", "关于", "", "退出"};
  for (int i = 0; i < kTrayMenuItemCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kTrayMenuItems[i].id, ids[i]);
    EXPECT_EQ(std::string(kTrayMenuItems[i].text), texts[i]);
  }
  // The settings and exit items carry bitmaps 141 and 142, which appear among the resource ids the
  // UiResources test requires.
  EXPECT_EQ(kTrayMenuItems[2].bitmapId, 141);
  EXPECT_EQ(kTrayMenuItems[5].bitmapId, 142);
  EXPECT_EQ(Tray_ReactionTo(TrayMouse::LeftUp), TrayReaction::ShowMain);
  EXPECT_EQ(Tray_ReactionTo(TrayMouse::LeftDoubleClick), TrayReaction::ShowMain);
  EXPECT_EQ(Tray_ReactionTo(TrayMouse::RightDown), TrayReaction::PopUpMenu);
  EXPECT_EQ(Tray_ReactionTo(TrayMouse::Other), TrayReaction::None);
}

}  // namespace
