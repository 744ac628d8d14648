/*
 * Drives a real CMainDui panel built in a shown QWidget host, with a RecordingController as its
 * parent dialog that records every action it is handed. Tests find controls through the panel's
 * paint manager, click their widgets with QTest, and compare the recorded actions. Other tests
 * check that control operations reach the Qt widgets, that selection changes made by the program
 * notify only once, and that a skin given as XML is parsed. A last test checks that malformed
 * skins are refused with an error text.
 */
#include "app/panel/MainDui.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QProgressBar>
#include <QWidget>

#include "app/UiTestApp_test_helper.h"
#include "base/LogCapture_test_helper.h"
#include "app/panel/MainDuiTable.h"
#include "app/ui/UiControl.h"

namespace {

class MainDuiPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    // Called before any widget exists, since the rest of SetUp creates and shows widgets.
    ZQ_NEED_DISPLAY();
    host = std::make_unique<QWidget>();
    host->resize(kMainWidth, kMainFullHeight);
    // Create builds the skin's controls on the host. SetParentDlg then gives them the controller;
    // without a parent, a click only logs "m_pParent is NULL".
    panel.Create(host.get());
    panel.SetParentDlg(&controller);
    host->show();
    // Clicks are sent only once the window is exposed. If exposure fails, the ASSERT stops SetUp
    // and the test does not run.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
  }

  // Gives null when no control has the name, or when its widget is not a QAbstractButton, such as
  // the edit or the progress bar.
  QAbstractButton* ButtonOf(const char* name) {
    ui::CUiControl* c = panel.PaintManager().FindControl(QString::fromUtf8(name));
    return c != nullptr ? qobject_cast<QAbstractButton*>(c->Widget()) : nullptr;
  }

  // Members are destroyed in reverse order, so the panel goes before the host and the controller
  // it points to.
  RecordingController controller;
  std::unique_ptr<QWidget> host;
  CMainDui panel;
};

TEST_F(MainDuiPanel, FindsAllFourteenControlsOfTheirKinds) {
  // The order must match kMainDuiControlNames, because the loop compares entry i with name i.
  ui::CUiControl* const controls[] = {
      panel.m_pBtnHelp,    panel.m_pBtnMin,       panel.m_pBtnClose,  panel.m_pBtnSet,
      panel.m_pBtnStart,   panel.m_pBtnStop,      panel.m_pBtnSearch, panel.m_pOptExpand,
      panel.m_pBtnConnect, panel.m_pBtnDisConnect, panel.m_pEditPass, panel.m_pBtnMicStatus,
      panel.m_pProMic,     panel.m_pLabGKStatus,
  };
  for (int i = 0; i < kMainDuiControlCount; ++i) {
    SCOPED_TRACE(kMainDuiControlNames[i]);
    ASSERT_NE(controls[i], nullptr);
    EXPECT_EQ(controls[i]->Name(), QString::fromUtf8(kMainDuiControlNames[i]));
  }
  EXPECT_EQ(panel.m_pOptExpand->Kind(), ui::ControlKind::Option);
  EXPECT_EQ(panel.m_pEditPass->Kind(), ui::ControlKind::Edit);
  EXPECT_EQ(panel.m_pProMic->Kind(), ui::ControlKind::Progress);
  EXPECT_EQ(panel.m_pLabGKStatus->Kind(), ui::ControlKind::Label);
  EXPECT_EQ(panel.m_pBtnMicStatus->Kind(), ui::ControlKind::Button);
  EXPECT_EQ(panel.m_pProMic->ToolTip(), QStringLiteral("音频采集信号强度"));
  // The full size and the compact size come from the skin, 490 x 315 and 490 x 100.
  EXPECT_EQ(panel.Skin().size, QSize(490, 315));
  EXPECT_EQ(panel.Skin().compactSize, QSize(490, 100));
}

TEST_F(MainDuiPanel, ClickingEachButtonHandsItsActionToTheController) {
  struct Row {
    const char* name;
    int action;
  };
  const Row rows[] = {
      {"btnClose", 0},   {"btnMin", 1},         {"btnHelp", 2},        {"btnSet", 3},
      {"btnStart", 4},   {"btnStop", 5},        {"btnConnect", 6},     {"btnDisConnect", 7},
      {"btnMicStatus", 11}, {"btnSearch", 12},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QAbstractButton* b = ButtonOf(row.name);
    ASSERT_NE(b, nullptr);
    b->show();  // start, stop and search are hidden in some layouts
    // Cleared for every row, so that each click must add exactly one action.
    controller.actions.clear();
    QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(controller.actions, std::vector<int>{row.action});
  }
}

TEST_F(MainDuiPanel, ADisabledButtonRaisesNothing) {
  // Disabling the control disables its widget, so the click never reaches the controller.
  panel.m_pBtnConnect->SetEnabled(false);
  QTest::mouseClick(ButtonOf("btnConnect"), Qt::LeftButton);
  EXPECT_TRUE(controller.actions.empty());
}

TEST_F(MainDuiPanel, TheExpandOptionRaisesCompactAndFullSizeBothWays) {
  QAbstractButton* opt = ButtonOf("optExpand");
  ASSERT_NE(opt, nullptr);
  // The first click selects the option and the second unselects it; each click raises exactly one
  // action.
  QTest::mouseClick(opt, Qt::LeftButton);
  EXPECT_TRUE(panel.m_pOptExpand->IsSelected());
  EXPECT_EQ(controller.actions, std::vector<int>{kActCompact});
  controller.actions.clear();
  QTest::mouseClick(opt, Qt::LeftButton);
  EXPECT_FALSE(panel.m_pOptExpand->IsSelected());
  EXPECT_EQ(controller.actions, std::vector<int>{kActFullSize});
}

// Selected called from code notifies only when the state actually changes; repeating the current
// state adds nothing.
TEST_F(MainDuiPanel, SelectingFromTheProgramNotifiesOnlyRealChanges) {
  panel.m_pOptExpand->Selected(false);  // already unselected: nothing
  EXPECT_TRUE(controller.actions.empty());
  panel.m_pOptExpand->Selected(true);
  EXPECT_EQ(controller.actions, std::vector<int>{kActCompact});
  panel.m_pOptExpand->Selected(true);  // no change
  EXPECT_EQ(controller.actions, std::vector<int>{kActCompact});
  panel.m_pOptExpand->Selected(false);
  EXPECT_EQ(controller.actions, (std::vector<int>{kActCompact, kActFullSize}));
}

TEST_F(MainDuiPanel, AControllerThatFlipsTheOptionBackIsNotCalledRecursively) {
  int depth = 0;
  int maxDepth = 0;
  // The callback flips the option back from inside the notification. The paint manager drops that
  // nested notification instead of calling the controller again, so depth stays 1, one action is
  // recorded and one drop is counted.
  controller.onAction = [&](int) {
    ++depth;
    maxDepth = std::max(maxDepth, depth);
    panel.m_pOptExpand->Selected(!panel.m_pOptExpand->IsSelected());
    --depth;
  };
  panel.m_pOptExpand->Selected(true);
  EXPECT_EQ(maxDepth, 1);
  EXPECT_EQ(controller.actions.size(), 1u);
  EXPECT_EQ(panel.PaintManager().DroppedNotifications(), 1);
}

TEST_F(MainDuiPanel, WithoutAParentNothingIsCalledAndTheLackIsLogged) {
  // Created before the parent is cleared, so the logged line lands in the capture's directory.
  LogCapture log;
  panel.SetParentDlg(nullptr);
  QTest::mouseClick(ButtonOf("btnSet"), Qt::LeftButton);
  EXPECT_TRUE(controller.actions.empty());
  // FinalCount flushes the queued lines before counting, so exactly one occurrence is seen.
  EXPECT_EQ(log.FinalCount("m_pParent is NULL"), 1);
}

TEST_F(MainDuiPanel, ControlOperationsReachTheWidgets) {
  panel.m_pBtnStart->SetVisible(false);
  EXPECT_FALSE(panel.m_pBtnStart->IsVisible());
  panel.m_pBtnStart->SetVisible(true);
  EXPECT_TRUE(panel.m_pBtnStart->IsVisible());
  panel.m_pEditPass->SetEnabled(false);
  EXPECT_FALSE(panel.m_pEditPass->Widget()->isEnabled());
  panel.m_pBtnMicStatus->SetToolTip(QStringLiteral("声音采集已关闭"));
  EXPECT_EQ(panel.m_pBtnMicStatus->Widget()->toolTip(), QStringLiteral("声音采集已关闭"));
  // Each known skin image is accepted. An unknown name returns false and keeps the last image that
  // was set.
  for (const char* image : {"mic_dis.png", "mic_disabled.png", "mic.png"}) {
    SCOPED_TRACE(image);
    EXPECT_TRUE(panel.m_pBtnMicStatus->SetNormalImage(QString::fromUtf8(image)));
    EXPECT_EQ(panel.m_pBtnMicStatus->NormalImage(), QString::fromUtf8(image));
  }
  EXPECT_FALSE(panel.m_pBtnMicStatus->SetNormalImage(QStringLiteral("nothing.png")));
  EXPECT_EQ(panel.m_pBtnMicStatus->NormalImage(), QStringLiteral("mic.png"));
  panel.m_pProMic->SetMinValue(0);
  panel.m_pProMic->SetMaxValue(100);
  panel.m_pProMic->SetValue(42);
  auto* bar = qobject_cast<QProgressBar*>(panel.m_pProMic->Widget());
  EXPECT_EQ(bar->value(), 42);
  // 250 is above the maximum of 100, and the bar shows 100.
  panel.m_pProMic->SetValue(250);
  EXPECT_EQ(bar->value(), 100);
}

TEST_F(MainDuiPanel, TheSkinIsParsedNotBuiltIn) {
  // A second panel, host and controller are built from inline XML. Only the named controls exist,
  // so m_pBtnStart stays null. pos "0,0,80,30" becomes x, y, width and height.
  RecordingController other;
  QWidget host2;
  CMainDui small;
  small.SetParentDlg(&other);
  const QByteArray skin =
      "<Window size=\"200,50\"><Button name=\"btnConnect\" pos=\"0,0,80,30\" text=\"go\"/>"
      "<Option name=\"optExpand\" pos=\"90,0,30,30\"/></Window>";
  small.CreateFromSkin(&host2, skin);
  ASSERT_NE(small.m_pBtnConnect, nullptr);
  EXPECT_EQ(small.m_pBtnStart, nullptr);
  EXPECT_EQ(small.m_pBtnConnect->Widget()->geometry(), QRect(0, 0, 80, 30));
  host2.show();
  QTest::mouseClick(qobject_cast<QAbstractButton*>(small.m_pBtnConnect->Widget()), Qt::LeftButton);
  EXPECT_EQ(other.actions, std::vector<int>{kActConnect});
}

TEST(UiSkin, MalformedSkinsAreRefusedWithAReason) {
  ZQ_NEED_DISPLAY();
  struct Row {
    const char* name;
    const char* xml;
  };
  const Row rows[] = {
      {"not xml", "<<<"},
      {"wrong root", "<Panel pos=\"0,0,1,1\"/>"},
      {"window without size", "<Window><Label pos=\"0,0,1,1\"/></Window>"},
      {"control without pos", "<Window size=\"10,10\"><Button name=\"b\"/></Window>"},
      {"bad pos", "<Window size=\"10,10\"><Button pos=\"1,2,x,4\"/></Window>"},
      {"unknown element", "<Window size=\"10,10\"><Slider pos=\"0,0,1,1\"/></Window>"},
      {"unclosed", "<Window size=\"10,10\"><Panel pos=\"0,0,5,5\">"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QWidget root;
    ui::CUiPaintManager pm;
    QString error;
    // Each input must make BuildSkin return false and fill the error text.
    EXPECT_FALSE(ui::BuildSkin(row.xml, &root, &pm, nullptr, &error));
    EXPECT_FALSE(error.isEmpty());
  }
}

}  // namespace
