/*
 * Checks that a message box type picks either one button or an OK/Cancel pair, each with its face
 * number. Types outside 0..2, such as -1, 3 and 5, normalise to 0 and show type 0's single button.
 */
#include "app/dialogs/MsgDlgTable.h"

#include <gtest/gtest.h>

namespace {

TEST(MsgDlgTable, TypesChooseButtonsAndFacesAndOutOfRangeTypesShowOneButton) {
  struct Row {
    int type;
    int normalised;
    bool single;
    bool okCancel;
    int singleFace;
    int okFace;
    int cancelFace;
  };
  // An absent button has face 0, so single rows carry zeros for OK and Cancel, and pair rows carry
  // zero for the single button.
  const Row rows[] = {
      {0, 0, true, false, 174, 0, 0},  {1, 1, false, true, 0, 177, 173},
      {2, 2, false, true, 0, 176, 175}, {5, 0, true, false, 174, 0, 0},
      {-1, 0, true, false, 174, 0, 0},  {3, 0, true, false, 174, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    EXPECT_EQ(MsgDlg_NormaliseType(row.type), row.normalised);
    const MsgDlgButtons b = MsgDlg_ButtonsFor(row.type);
    EXPECT_EQ(b.single, row.single);
    EXPECT_EQ(b.okCancel, row.okCancel);
    EXPECT_EQ(b.singleFace, row.singleFace);
    EXPECT_EQ(b.okFace, row.okFace);
    EXPECT_EQ(b.cancelFace, row.cancelFace);
  }
}

}  // namespace
