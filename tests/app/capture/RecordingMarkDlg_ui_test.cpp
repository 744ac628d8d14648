// The region mark window's mouse handling: the cursor it shows and the
// region it keeps.
#include "app/capture/RecordingMarkDlg.h"

#include <gtest/gtest.h>

#include "app/UiTestApp_test_helper.h"

namespace {

struct CursorRow {
  const char* name;
  bool press;  // a press on the top-left corner cell first
  int x, y;    // where the mouse moves
  Qt::CursorShape cursor;
  MarkRect after;
};

TEST(RecordingMarkDlg, TheCursorShowsTheHandleUnderTheMouseAlsoWhileDragging) {
  ZQ_NEED_DISPLAY();
  const MarkRect start{100, 100, 500, 400};
  const CursorRow rows[] = {
      {"hovering over no handle", false, 300, 250, Qt::ArrowCursor, start},
      {"hovering over the bottom bar", false, 300, 398, Qt::SizeVerCursor, start},
      {"hovering over a move square", false, 480, 120, Qt::SizeAllCursor, start},
      {"dragging a corner on its cell", true, 102, 103, Qt::SizeFDiagCursor, {102, 103, 500, 400}},
      // The region stops at its least size and the mouse leaves the handle.
      {"dragging a corner held at the least size", true, 400, 300, Qt::ArrowCursor, start},
  };
  for (const CursorRow& row : rows) {
    SCOPED_TRACE(row.name);
    CRecordingMarkDlg dlg;
    dlg.OnInitDialog();
    dlg.SetRoi(start);
    if (row.press) {
      dlg.OnLButtonDown(101, 101);
      ASSERT_EQ(dlg.DragMode(), 1);
    }
    dlg.OnMouseMove(row.x, row.y);
    EXPECT_EQ(dlg.cursor().shape(), row.cursor);
    EXPECT_TRUE(dlg.Roi() == row.after) << dlg.Roi().left << "," << dlg.Roi().top << "," << dlg.Roi().right << ","
                                        << dlg.Roi().bottom;
    dlg.OnLButtonUp();
  }
}

}  // namespace
