/*
 * Maps a type to its button layout and faces. Both functions normalise the type first, so they
 * agree on out-of-range types.
 */
#include "app/dialogs/MsgDlgTable.h"

int MsgDlg_NormaliseType(int type) { return (type < 0 || type > 2) ? 0 : type; }

MsgDlgButtons MsgDlg_ButtonsFor(int type) {
  switch (MsgDlg_NormaliseType(type)) {
    case 1:
      return MsgDlgButtons{false, true, 0, 177, 173};
    case 2:
      return MsgDlgButtons{false, true, 0, 176, 175};
    default:
      return MsgDlgButtons{true, false, 174, 0, 0};
  }
}
