// Pictures of the windows as a user sees them, written to the build tree's
// artifacts folder for a person to look at. Each test also checks that the
// picture holds something: a window that paints nothing fails.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QPainter>
#include <set>

#include "app/UiTestApp_test_helper.h"
#include "app/dialogs/AboutDlg.h"
#include "app/panel/FloatDlg.h"
#include "app/panel/MainDlgFrame.h"
#include "app/panel/MainDui.h"
#include "app/dialogs/MsgDlg.h"
#include "app/dialogs/SetDlg.h"
#include "base/ZQTestDir_test_helper.h"

namespace {

// Number of distinct colours in a picture (capped): a blank window has one.
int Colours(const QImage& image) {
  // Samples every third pixel in each direction to keep large pictures cheap.
  std::set<QRgb> seen;
  for (int y = 0; y < image.height(); y += 3) {
    for (int x = 0; x < image.width(); x += 3) {
      seen.insert(image.pixel(x, y));
      // Stops as soon as 51 colours are seen and reports the cap, 50.
      if (seen.size() > 50) return 50;
    }
  }
  return static_cast<int>(seen.size());
}

void Save(const QImage& image, const char* name) {
  const QString path = ArtifactPath(QString::fromUtf8(name));
  ASSERT_TRUE(image.save(path)) << path.toStdString();
  // More than 10 distinct colours are required, so a blank or nearly blank window fails even when
  // the file was written.
  EXPECT_GT(Colours(image), 10) << name;
}

// The main window with the address box the controller places on it.
class MainWindowPictures : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQ_NEED_DISPLAY();
    // state is passed by address, so the frame sees the assignments the tests make to it later.
    frame = std::make_unique<CMainDlgFrame>(&controller, &state);
    frame->OnInitDialog();
    // The combo box is parented to the panel widget, so Qt deletes it together with the panel.
    auto* combo = new QComboBox(frame->Panel().Widget());
    combo->setEditable(true);
    combo->addItem(QStringLiteral("192.168.1.10:5000"));
    combo->setGeometry(71, 165, 350, 30);
    combo->show();
    // Waits until the window is exposed, so the first grab has painted content.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
  }
  RecordingController controller;
  int state = kCallIdle;
  std::unique_ptr<CMainDlgFrame> frame;
};

TEST_F(MainWindowPictures, IdleConnectedAndSending) {
  Save(frame->grab().toImage(), "main_idle.png");

  CMainDui& p = frame->Panel();
  // Each step sets the call state and then toggles the buttons by hand to match it.
  state = kCallConnected;
  p.m_pBtnStart->SetVisible(true);
  p.m_pBtnConnect->SetVisible(false);
  p.m_pBtnDisConnect->SetVisible(true);
  p.m_pProMic->SetValue(35);
  frame->SetCompact(true);
  Save(frame->grab().toImage(), "main_connected_compact.png");

  state = kCallSending;
  p.m_pBtnStart->SetVisible(false);
  p.m_pBtnStop->SetVisible(true);
  p.m_pBtnSearch->SetVisible(true);
  p.m_pProMic->SetValue(70);
  Save(frame->grab().toImage(), "main_sending_compact.png");

  p.m_pBtnMicStatus->SetNormalImage(QStringLiteral("mic_dis.png"));
  p.m_pBtnMicStatus->SetToolTip(QStringLiteral("声音采集已关闭"));
  p.m_pProMic->SetValue(0);
  frame->SetCompact(false);
  Save(frame->grab().toImage(), "main_sending_full_muted.png");
}

TEST_F(MainWindowPictures, FloatingBallInEveryState) {
  CFloatDlg* ball = frame->FloatBall();
  ASSERT_NE(ball, nullptr);
  struct Row {
    int state;
    int frames;
  };
  // Idle and connected have one still picture; connecting and sending animate over four frames.
  const Row rows[] = {{kCallIdle, 1}, {kCallConnecting, 4}, {kCallConnected, 1}, {kCallSending, 4}};
  // One strip on a light and a dark desktop, every picture of every state.
  QImage strip(10 * 76 + 12, 2 * 76 + 12, QImage::Format_ARGB32_Premultiplied);
  strip.fill(QColor(0xEE, 0xF1, 0xF5));
  QPainter painter(&strip);
  // The lower half is the dark desktop.
  painter.fillRect(0, strip.height() / 2, strip.width(), strip.height() / 2, QColor(0x2B, 0x2F, 0x36));
  int column = 0;
  for (const Row& row : rows) {
    state = row.state;
    for (int f = 0; f < row.frames; ++f) {
      // Step until the picture of the next animation frame shows.
      do {
        ball->OnPaintBall();
      } while (row.frames > 1 && ball->FrameCounter() % 4 != f);
      const QImage shot = ball->grab().toImage();
      Save(shot, QStringLiteral("ball_state%1_frame%2.png").arg(row.state).arg(f).toUtf8().constData());
      painter.drawImage(QPoint(12 + column * 76, 12), shot);
      // The same shot is drawn on both backgrounds, at y = 12 and y = 88.
      painter.drawImage(QPoint(12 + column * 76, 12 + 76), shot);
      ++column;
    }
  }
  // Ends the painter so all drawing is finished before the strip is saved.
  painter.end();
  Save(strip, "ball_all_states.png");
}

TEST(DialogPictures, SettingsAboutAndMessageBox) {
  ZQ_NEED_DISPLAY();
  ZQTestDir dir;
  const std::string ini = dir.file("orvell.ini");
  ZQTestDir::write(ini, "[Config]\r\nVideoBitrate=512\r\nViceFrameRate=15\r\n");
  {
    CSetDlg dlg;
    dlg.SetIniPath(ini);
    dlg.OnInitDialog();
    dlg.show();
    // Waits up to five seconds for the bandwidth list to fill before taking the picture.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return dlg.BandwidthCombo()->count() > 0; }, 5000));
    Save(dlg.grab().toImage(), "settings.png");
    // Clicks Modify to capture the dialog in its editing state.
    QTest::mouseClick(dlg.ModifyButton(), Qt::LeftButton);
    Save(dlg.grab().toImage(), "settings_editing.png");
  }
  {
    CAboutDlg dlg;
    dlg.OnInitDialog();
    dlg.show();
    Save(dlg.grab().toImage(), "about.png");
  }
  for (int type : {0, 1, 2}) {
    CMsgDlg box;
    // Type 1 gets the short question text; types 0 and 2 share the longer message.
    box.SetContent(type == 1 ? QStringLiteral("是否退出软件？")
                             : QStringLiteral("扬声器打开失败，将影响音频功能，请检查是否被占用"),
                   QStringLiteral("提示"), type);
    box.OnInitDialog();
    box.show();
    Save(box.grab().toImage(), QStringLiteral("message_type%1.png").arg(type).toUtf8().constData());
  }
}

}  // namespace
