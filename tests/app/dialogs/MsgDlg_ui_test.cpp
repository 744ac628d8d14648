/*
 * Drives the message box through its public entry point and checks what it shows and what it
 * returns. RunBox arms a hook with OnNextModal before calling ShowMsgDlg, so the hook runs while
 * the box is modal, copies button visibility, texts, the label and the size into a BoxRun, then
 * clicks one button, and ShowMsgDlg's return value completes the record. The table test compares
 * each type with the buttons it should show and the result each press should give. The remaining
 * tests cover quitting, the stored title, the window mask and the topmost helper.
 */
#include "app/dialogs/MsgDlg.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include "app/UiTestApp_test_helper.h"

namespace {

// Everything RunBox observes inside the modal box; result stays -1 unless ShowMsgDlg returns, and
// seen is handed to OnNextModal so the tests can assert the hook ran.
struct BoxRun {
  int result = -1;
  bool seen = false;
  bool singleShown = false;
  bool okShown = false;
  bool cancelShown = false;
  QString okText, cancelText, singleText, shownText;
  QSize size;
};

// Shows a box of `type` and clicks the button with control id `press`.
BoxRun RunBox(int type, int press) {
  BoxRun run;
  // The hook must be armed before ShowMsgDlg, which blocks until a button closes the box;
  // capturing run by reference works because run lives until that call returns.
  OnNextModal(
      [&run, press](QWidget* w) {
        auto* box = qobject_cast<CMsgDlg*>(w);
        // Returning early leaves every field at its default, which the table checks then reject.
        if (box == nullptr) return;
        run.singleShown = !box->Button(kMsgIdSingle)->isHidden();
        run.okShown = !box->Button(kMsgIdOk)->isHidden();
        run.cancelShown = !box->Button(kMsgIdCancel)->isHidden();
        run.okText = box->Button(kMsgIdOk)->text();
        run.cancelText = box->Button(kMsgIdCancel)->text();
        run.singleText = box->Button(kMsgIdSingle)->text();
        run.shownText = box->findChild<QLabel*>(QStringLiteral("msgText"))->text();
        run.size = box->size();
        // Enter and Esc do not close the box.
        QTest::keyClick(box, Qt::Key_Escape);
        QTest::keyClick(box, Qt::Key_Return);
        // The click comes after both keys, so if either key had closed the box this press would
        // not decide the result the table expects.
        QTest::mouseClick(box->Button(press), Qt::LeftButton);
      },
      &run.seen);
  // A title is passed, but TheTitleIsKeptButNotShown checks that no label ever shows it.
  run.result = ShowMsgDlg("连接状态，无法修改参数！", "提示", type);
  return run;
}

TEST(MsgDlg, TypesShowTheirButtonsAndReturnWhatWasPressed) {
  ZQ_NEED_DISPLAY();
  struct Row {
    const char* name;
    int type;
    int press;
    bool single;
    int result;
  };
  // Types other than 1 and 2 fall back to the single-button layout, as the rows for 5 and -1 show,
  // and in both close-button rows the result is cancel.
  const Row rows[] = {
      {"type 0, single button", 0, kMsgIdSingle, true, kMsgResultOk},
      {"type 0, close button", 0, kMsgIdClose, true, kMsgResultCancel},
      {"type 1, OK", 1, kMsgIdOk, false, kMsgResultOk},
      {"type 1, Cancel", 1, kMsgIdCancel, false, kMsgResultCancel},
      {"type 2, OK", 2, kMsgIdOk, false, kMsgResultOk},
      {"type 2, close button", 2, kMsgIdClose, false, kMsgResultCancel},
      {"type 5 counts as 0", 5, kMsgIdSingle, true, kMsgResultOk},
      {"type -1 counts as 0", -1, kMsgIdSingle, true, kMsgResultOk},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const BoxRun run = RunBox(row.type, row.press);
    ASSERT_TRUE(run.seen);
    EXPECT_EQ(run.result, row.result);
    EXPECT_EQ(run.singleShown, row.single);
    EXPECT_EQ(run.okShown, !row.single);
    EXPECT_EQ(run.cancelShown, !row.single);
    EXPECT_EQ(run.shownText, QStringLiteral("连接状态，无法修改参数！"));
    // Every type shares the same fixed 412 by 162 size.
    EXPECT_EQ(run.size, QSize(412, 162));
    if (row.single) {
      EXPECT_EQ(run.singleText, QStringLiteral("确定"));
    } else {
      EXPECT_EQ(run.okText, QStringLiteral("确定"));
      EXPECT_EQ(run.cancelText, QStringLiteral("取消"));
    }
  }
}

TEST(MsgDlg, ClosingTheLastWindowDoesNotEndTheProgram) {
  ZQ_NEED_DISPLAY();
  bool quitting = false;
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&quitting]() { quitting = true; });
  const BoxRun run = RunBox(0, kMsgIdSingle);
  EXPECT_TRUE(run.seen);
  // Lets any deferred last-window handling run before quitting is read.
  QCoreApplication::processEvents();
  EXPECT_FALSE(quitting);
  // Also checked directly, since with it on, closing the only visible window would emit
  // aboutToQuit.
  EXPECT_FALSE(qApp->quitOnLastWindowClosed());
}

TEST(MsgDlg, TheTitleIsKeptButNotShown) {
  ZQ_NEED_DISPLAY();
  CMsgDlg box;
  box.SetContent(QStringLiteral("是否退出软件？"), QStringLiteral("提示"), 9);
  // A type outside the known ones, here 9, is stored as 0.
  EXPECT_EQ(box.Type(), 0);
  EXPECT_EQ(box.Title(), QStringLiteral("提示"));
  // OnInitDialog builds the labels, so the title check has to come after it.
  box.OnInitDialog();
  for (QLabel* l : box.findChildren<QLabel*>()) EXPECT_NE(l->text(), QStringLiteral("提示"));
}

TEST(MsgDlg, IsBorderlessWithRoundedCorners) {
  ZQ_NEED_DISPLAY();
  CMsgDlg box;
  box.SetContent(QStringLiteral("保存成功!"), QStringLiteral("提示"), 0);
  box.OnInitDialog();
  EXPECT_TRUE(box.windowFlags() & Qt::FramelessWindowHint);
  // The four extreme pixels of the 412 by 162 box fall outside the mask because the corners are
  // rounded, while the middle of the top edge and a point just inside a corner stay inside.
  for (const QPoint corner : {QPoint(0, 0), QPoint(411, 0), QPoint(0, 161), QPoint(411, 161)}) {
    EXPECT_FALSE(box.mask().contains(corner)) << corner.x() << "," << corner.y();
  }
  EXPECT_TRUE(box.mask().contains(QPoint(206, 0)));
  EXPECT_TRUE(box.mask().contains(QPoint(5, 5)));
}

}  // namespace

namespace {

TEST(TopmostWindow, ShowsWithoutMovingSizingOrTakingTheFocus) {
  ZQ_NEED_DISPLAY();
  QWidget w;
  w.setGeometry(100, 120, 200, 80);
  // The preset geometry must survive the call, and the widget must end up visible and on top
  // without becoming the active window.
  ShowTopmostWithoutActivating(&w);
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(w.geometry(), QRect(100, 120, 200, 80));
  EXPECT_FALSE(w.isActiveWindow());
}

}  // namespace
