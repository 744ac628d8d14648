// The message box's types: which buttons a type shows, with which faces,
// and what they return. Plain data, reachable without a display.
#pragma once

constexpr int kMsgResultOk = 1;      // OK or the single button
constexpr int kMsgResultCancel = 2;  // Cancel or the close button

// A type outside 0..2 becomes 0.
int MsgDlg_NormaliseType(int type);

struct MsgDlgButtons {
  bool single;       // the one centred button
  bool okCancel;     // OK and Cancel
  int singleFace;    // resource ids of the button faces; 0 when hidden
  int okFace;
  int cancelFace;
};

// By type: 0 single (face 174); 1 OK 177 and Cancel 173; 2 OK 176 and
// Cancel 175.
MsgDlgButtons MsgDlg_ButtonsFor(int type);

// Geometry of the box (pixels, client coordinates).
constexpr int kMsgWidth = 412;
constexpr int kMsgHeight = 162;
constexpr int kMsgCloseX = 382, kMsgCloseY = 10, kMsgCloseSize = 18;
constexpr int kMsgTextX = 10, kMsgTextY = 65, kMsgTextW = 390, kMsgTextH = 30;
constexpr int kMsgButtonY = 110, kMsgButtonW = 55, kMsgButtonH = 25;
constexpr int kMsgOkX = 123, kMsgCancelX = 225, kMsgSingleX = 178;
constexpr int kMsgCloseFace = 164;
constexpr int kMsgCornerPicture = 172;

// Control ids of the box's buttons.
constexpr int kMsgIdOk = 1;
constexpr int kMsgIdCancel = 2;
constexpr int kMsgIdSingle = 3;
constexpr int kMsgIdClose = 1008;
