/*
 * Drives the real settings dialog on a private ini file. The SettingsDialog fixture points CSetDlg
 * at that file and at a call-state int, runs OnInitDialog and waits for the load timer to fill the
 * combos. BoxAnswerer is armed just before a click that opens a message box, answers that box and
 * records its text. The tests check the loaded selection, the modify-then-save cycle, refusal
 * while a call is active, key handling, window shape, dragging and the frame-rate cap.
 */
#include "app/dialogs/SetDlg.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "app/UiTestApp_test_helper.h"
#include "app/dialogs/MsgDlg.h"
#include "app/ui/UiTimers.h"
#include "base/ZQIniFile.h"
#include "base/ZQTestDir_test_helper.h"

namespace {

// Answers every message box that opens with its single button and keeps
// the texts.
class BoxAnswerer {
 public:
  // The hook reads the text before clicking, because the click closes the box; a modal that is not
  // a CMsgDlg is ignored.
  void Arm() {
    OnNextModal([this](QWidget* w) {
      auto* box = qobject_cast<CMsgDlg*>(w);
      if (box == nullptr) return;
      texts.push_back(box->Text());
      QTest::mouseClick(box->Button(kMsgIdSingle), Qt::LeftButton);
    });
  }
  // Texts in the order the boxes appeared; tests compare this with a one-element vector, so a box
  // that never opened fails.
  std::vector<QString> texts;
};

class SettingsDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQ_NEED_DISPLAY();
    // SetUp only names the file; each test decides whether the file exists before calling Open.
    iniPath = dir.file("orvell.ini");
  }

  // Opens the dialog on `iniPath`, waits for its delayed load.
  std::unique_ptr<CSetDlg> Open() {
    auto dlg = std::make_unique<CSetDlg>();
    dlg->SetIniPath(iniPath);
    // The dialog keeps this address, so a state set by the test before a click is what the dialog
    // sees.
    dlg->m_pCallState = &state;
    dlg->OnInitDialog();
    dlg->show();
    // Loading is deferred to a timer: right after OnInitDialog the combos are still empty, and the
    // timer is no longer running once they are filled.
    EXPECT_TRUE(dlg->Timers().IsRunning(kSetDlgLoadTimerId));
    // A first combo entry is taken as the sign that the load ran; the wait gives up after five
    // seconds.
    EXPECT_TRUE(QTest::qWaitFor([&]() { return dlg->BandwidthCombo()->count() > 0; }, 5000));
    EXPECT_FALSE(dlg->Timers().IsRunning(kSetDlgLoadTimerId));
    return dlg;
  }

  std::string Config(const char* key) {
    CZQIniFile ini;
    ini.Load(iniPath.c_str());
    char buffer[256] = {0};
    ZQGetProfileString(&ini, "Config", key, buffer, sizeof buffer);
    return buffer;
  }

  ZQTestDir dir;
  std::string iniPath;
  int state = kCallIdle;
};

TEST_F(SettingsDialog, ShowsWhatTheFileHolds) {
  struct Row {
    const char* name;
    const char* content;
    const char* bandwidth;
    const char* frameRate;
  };
  // These rows check the shown text rather than indexes. A missing or unlisted bit rate shows 128.
  // An out-of-range frame rate shows 30 because the start-up limit maps it there, while an
  // in-range but unlisted one falls back to 3.
  const Row rows[] = {
      {"no file", nullptr, "128", "3"},
      {"in range", "[Config]\r\nVideoBitrate=384\r\nViceFrameRate=30\r\n", "384", "30"},
      {"in range, not listed", "[Config]\r\nVideoBitrate=150\r\nViceFrameRate=12\r\n", "128", "3"},
      {"out of range", "[Config]\r\nVideoBitrate=90000\r\nViceFrameRate=60\r\n", "128", "30"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row reuses the fixture's file, so the previous row's content has to go first; the
    // result of remove is not checked.
    std::remove(iniPath.c_str());
    if (row.content != nullptr) ZQTestDir::write(iniPath, row.content);
    auto dlg = Open();
    EXPECT_EQ(dlg->BandwidthCombo()->currentText(), QString::fromUtf8(row.bandwidth));
    EXPECT_EQ(dlg->FrameRateCombo()->currentText(), QString::fromUtf8(row.frameRate));
    EXPECT_EQ(dlg->SoundCombo()->currentText(), QStringLiteral("桌面声音源"));
    EXPECT_EQ(dlg->BandwidthCombo()->count(), 6);
    EXPECT_EQ(dlg->FrameRateCombo()->count(), 7);
    // After loading, the combos stay locked until the modify button is pressed.
    EXPECT_FALSE(dlg->BandwidthCombo()->isEnabled());
    EXPECT_TRUE(dlg->Radio1020()->isChecked());
    EXPECT_FALSE(dlg->Radio1021()->isChecked());
  }
}

TEST_F(SettingsDialog, EditingAndSavingWritesTheKeysAndSaysSo) {
  auto dlg = Open();
  // The first click only switches to edit mode: the caption changes to the save caption, the
  // combos unlock and the radio button locks.
  QTest::mouseClick(dlg->ModifyButton(), Qt::LeftButton);
  EXPECT_EQ(dlg->ModifyButton()->text(), QStringLiteral("保存"));
  EXPECT_TRUE(dlg->BandwidthCombo()->isEnabled());
  EXPECT_TRUE(dlg->FrameRateCombo()->isEnabled());
  EXPECT_TRUE(dlg->SoundCombo()->isEnabled());
  EXPECT_FALSE(dlg->Radio1020()->isEnabled());
  dlg->BandwidthCombo()->setCurrentText(QStringLiteral("768"));
  dlg->FrameRateCombo()->setCurrentText(QStringLiteral("25"));
  BoxAnswerer boxes;
  // Armed before the second click, which saves and opens the result box.
  boxes.Arm();
  QTest::mouseClick(dlg->ModifyButton(), Qt::LeftButton);
  EXPECT_EQ(boxes.texts, std::vector<QString>{QStringLiteral("保存成功!")});
  EXPECT_EQ(dlg->ModifyButton()->text(), QStringLiteral("点击修改"));
  EXPECT_FALSE(dlg->BandwidthCombo()->isEnabled());
  EXPECT_EQ(Config("VideoBitrate"), "768");
  EXPECT_EQ(Config("ViceFrameRate"), "25");
  // The sound entry at index 0 is stored as -1.
  EXPECT_EQ(Config("AudioInputDev"), "-1");
}

TEST_F(SettingsDialog, AnUnlistedBitRateShowsTheFirstChoiceUntilSavedAsIt) {
  ZQTestDir::write(iniPath, "[Config]\r\nVideoBitrate=150\r\nViceFrameRate=30\r\n");
  auto dlg = Open();
  // 128 is only what is shown: the file keeps 150 until a save writes the shown choice back.
  EXPECT_EQ(dlg->BandwidthCombo()->currentText(), QStringLiteral("128"));
  EXPECT_EQ(Config("VideoBitrate"), "150");
  QTest::mouseClick(dlg->ModifyButton(), Qt::LeftButton);
  BoxAnswerer boxes;
  boxes.Arm();
  QTest::mouseClick(dlg->ModifyButton(), Qt::LeftButton);
  EXPECT_EQ(boxes.texts, std::vector<QString>{QStringLiteral("保存成功!")});
  EXPECT_EQ(Config("VideoBitrate"), "128");
  EXPECT_EQ(Config("ViceFrameRate"), "30");
}

TEST_F(SettingsDialog, AFailedSaveSaysItFailed) {
  // With a folder that does not exist, Open still fills the combos from defaults, but the save
  // must fail.
  iniPath = dir.file("no-such-folder/orvell.ini");
  auto dlg = Open();
  QTest::mouseClick(dlg->ModifyButton(), Qt::LeftButton);
  BoxAnswerer boxes;
  boxes.Arm();
  QTest::mouseClick(dlg->ModifyButton(), Qt::LeftButton);
  EXPECT_EQ(boxes.texts, std::vector<QString>{QStringLiteral("保存失败!")});
}

TEST_F(SettingsDialog, EditingIsRefusedWhileConnectedOrConnecting) {
  // Each non-idle state must raise the refusal box and leave the dialog in view mode with its
  // combos locked.
  for (int s : {1, 2, 3}) {
    SCOPED_TRACE(s);
    state = s;
    auto dlg = Open();
    BoxAnswerer boxes;
    boxes.Arm();
    QTest::mouseClick(dlg->ModifyButton(), Qt::LeftButton);
    EXPECT_EQ(boxes.texts, std::vector<QString>{QStringLiteral("连接状态，无法修改参数！")});
    EXPECT_EQ(dlg->ModifyButton()->text(), QStringLiteral("点击修改"));
    EXPECT_FALSE(dlg->BandwidthCombo()->isEnabled());
  }
}

TEST_F(SettingsDialog, EnterAndEscDoNotCloseItButTheCloseButtonDoes) {
  auto dlg = Open();
  QTest::keyClick(dlg.get(), Qt::Key_Escape);
  QTest::keyClick(dlg.get(), Qt::Key_Return);
  EXPECT_TRUE(dlg->isVisible());
  QTest::mouseClick(dlg->CloseButton(), Qt::LeftButton);
  EXPECT_FALSE(dlg->isVisible());
}

TEST_F(SettingsDialog, IsBorderlessWithRoundedCorners) {
  auto dlg = Open();
  EXPECT_TRUE(dlg->windowFlags() & Qt::FramelessWindowHint);
  const QRect r = dlg->rect();
  // The corners of rect() are the outermost pixels, which the rounded mask leaves out; the centre
  // stays in.
  for (const QPoint corner : {r.topLeft(), r.topRight(), r.bottomLeft(), r.bottomRight()}) {
    EXPECT_FALSE(dlg->mask().contains(corner)) << corner.x() << "," << corner.y();
  }
  EXPECT_TRUE(dlg->mask().contains(r.center()));
}

TEST_F(SettingsDialog, DragsByItsTitleStripOnly) {
  auto dlg = Open();
  struct Row {
    const char* name;
    QPoint at;
    bool moves;
  };
  // Only a press in the strip near the top drags; at the same height but 20 pixels from the right
  // edge nothing moves, so the drag zone stops short of the right side.
  const Row rows[] = {
      {"title strip", QPoint(100, 20), true},
      {"below the strip", QPoint(100, 60), false},
      {"right of the strip's zone", QPoint(dlg->width() - 20, 20), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QPoint start = dlg->pos();
    QTest::mousePress(dlg.get(), Qt::LeftButton, {}, row.at);
    // The move is built by hand, with the left button held and a global position 15,10 past the
    // press, so a working drag changes the window position.
    QMouseEvent move(QEvent::MouseMove, QPointF(row.at),
                     QPointF(dlg->mapToGlobal(row.at) + QPoint(15, 10)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(dlg.get(), &move);
    QTest::mouseRelease(dlg.get(), Qt::LeftButton, {}, row.at);
    EXPECT_EQ(dlg->pos() != start, row.moves);
  }
}

TEST_F(SettingsDialog, TheHiddenFrameRateEditStopsAtThirty) {
  auto dlg = Open();
  // setText alone triggers the cap, without any typing, so the limit applies to every change of
  // text.
  dlg->HiddenEdit()->setText(QStringLiteral("45"));
  EXPECT_EQ(dlg->HiddenEdit()->text(), QStringLiteral("30"));
}

}  // namespace
