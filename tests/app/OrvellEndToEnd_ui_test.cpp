// The whole program end to end, in process: the real main dialog (windows,
// controller, engine, desktop capture, camera reader, sound capture) with
// its own ini file in a temporary folder, driven through its real windows
// the way a user drives it, sending to our own receiving side on loopback.
// The virtual screen shows a window of a known colour; a tone plays into a
// null sink. FFmpeg's tools judge what arrives and what was recorded.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/OrvellDlgWindow.h"
#include "app/ProgramPeer_test_helper.h"
#include "app/UiTestApp_test_helper.h"
#include "app/dialogs/MsgDlg.h"
#include "app/dialogs/MsgDlgTable.h"
#include "app/panel/FloatBallState.h"
#include "app/panel/FloatDlg.h"
#include "app/panel/MainDui.h"
#include "app/ui/UiControl.h"
#include "base/ZQIniFile.h"
#include "base/ZQPath.h"
#include "base/ZQTestDir_test_helper.h"
#include "engine/MediaTools_test_helper.h"
#include "platform/NullSink_test_helper.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr double kToneHz = 880.0;
// The virtual screen's colour behind the program's windows.
const QColor kScreenColour(40, 200, 90);

class ProgramEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQ_NEED_DISPLAY();
    if (!MediaToolAvailable("ffmpeg") || !MediaToolAvailable("ffprobe")) GTEST_SKIP() << "no ffmpeg";
    ASSERT_TRUE(peer.Ok());
    exePath = dir.file("orvell");
    iniPath = dir.file("orvell.ini");
    WriteIni({"[Config]", "VideoTransWidth=320", "VideoTransHeight=240", "ViceFrameRate=10", "VideoBitrate=300",
              "CaptureUpStream=1"});
    ZQ_SetModulePath(exePath.c_str());

    backdrop = std::make_unique<QWidget>();
    backdrop->setWindowFlags(Qt::FramelessWindowHint);
    backdrop->setAutoFillBackground(true);
    QPalette pal = backdrop->palette();
    pal.setColor(QPalette::Window, kScreenColour);
    backdrop->setPalette(pal);
    backdrop->setGeometry(QGuiApplication::primaryScreen()->geometry());
    backdrop->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(backdrop.get()));
  }

  void TearDown() override {
    dlg.reset();
    backdrop.reset();
    ZQ_SetModulePath(nullptr);
  }

  void WriteIni(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    MediaWriteFile(iniPath, text.data(), text.size());
  }

  void StartProgram(const char* cameraDevice = nullptr) {
    dlg = std::make_unique<COrvellDlgWindow>(cameraDevice);
    dlg->OnInitDialog();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg->Frame()));
  }

  QAbstractButton* Button(const char* name) {
    ui::CUiControl* c = dlg->Frame().Panel().PaintManager().FindControl(QString::fromUtf8(name));
    return c != nullptr ? qobject_cast<QAbstractButton*>(c->Widget()) : nullptr;
  }

  // A right click on the floating ball and a choice in its menu.
  void ChooseOnBall(int id) {
    CFloatDlg* ball = dlg->Frame().FloatBall();
    ASSERT_NE(ball, nullptr);
    bool seen = false;
    ChooseInNextMenu(id, &seen);
    ball->OnRButtonUp(ball->mapToGlobal(ball->rect().center()));
    ASSERT_TRUE(seen);
  }

  // Types the address and clicks "连  接"; waits for the connection.
  void Connect() {
    QComboBox* combo = dlg->View().AddressCombo();
    ASSERT_NE(combo, nullptr);
    combo->lineEdit()->clear();
    QTest::keyClicks(combo->lineEdit(), QString::fromStdString(Address()));
    QTest::mouseClick(Button("btnConnect"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->Controller().CallState() == kCallConnected; }, 15000))
        << "state " << dlg->Controller().CallState() << ", error " << dlg->Controller().CallError();
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(peer.Port()); }

  void Screenshot(const char* name) {
    QTest::qWait(300);  // the windows repaint
    QGuiApplication::primaryScreen()->grabWindow(0).save(ArtifactPath(QString::fromUtf8(name)));
  }

  // The ini file's [History] as the program left it.
  std::vector<std::string> History() {
    CZQIniFile ini;
    std::vector<std::string> out;
    if (ini.Load(iniPath.c_str()) != 0) return out;
    const int count = ZQGetProfileInt(&ini, "History", "Count", 0);
    for (int i = 1; i <= count; ++i) {
      char value[256] = {0};
      ZQGetProfileString(&ini, "History", ("His_" + std::to_string(i)).c_str(), value, sizeof value);
      out.push_back(value);
    }
    return out;
  }

  ZQTestDir dir;
  std::string exePath;
  std::string iniPath;
  ProgramPeer peer;
  std::unique_ptr<QWidget> backdrop;
  std::unique_ptr<COrvellDlgWindow> dlg;
};

// The gaps between successive report times, in milliseconds.
std::vector<double> Gaps(const std::vector<Clock::time_point>& t) {
  std::vector<double> gaps;
  for (size_t i = 1; i < t.size(); ++i) {
    gaps.push_back(std::chrono::duration<double, std::milli>(t[i] - t[i - 1]).count());
  }
  return gaps;
}

// Whether an Annex-B access unit holds a NAL unit of type 5.
bool HoldsIdrSlice(const std::vector<uint8_t>& au) {
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
  }
  return false;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TEST_F(ProgramEndToEnd, ConnectsSendsTheScreenAndTheSoundStopsHangsUpAndLeavesARecording) {
  if (!SoundServerReachable()) GTEST_SKIP() << kNoSoundServerMessage;
  NullSink sink(44100, "s16le", 2);
  ASSERT_TRUE(sink.Loaded());
  ASSERT_TRUE(sink.PlayTone(kToneHz, 44100, 60.0, 0.5));

  StartProgram();
  Screenshot("program_1_idle.png");
  Connect();
  Screenshot("program_2_connected.png");

  // Quality reports every half second or so from the connection on.
  ASSERT_TRUE(QTest::qWaitFor([&] { return peer.VideoReports().size() >= 6; }, 10000));
  const double gap = Median(Gaps(peer.VideoReports()));
  EXPECT_GT(gap, 300.0);
  EXPECT_LT(gap, 800.0);
  EXPECT_EQ(0u, peer.rx.VideoCount()) << "nothing is sent before the start";

  // The camera reads the same display: once it has a picture, sending uses
  // it and no box is shown.
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->Media().CameraGotPacket(); }, 10000));
  QTest::mouseClick(Button("btnStart"), Qt::LeftButton);
  EXPECT_EQ(kCallSending, dlg->Controller().CallState());
  EXPECT_TRUE(dlg->Frame().isHidden()) << "the main window hides while sending";
  ASSERT_TRUE(QTest::qWaitFor([&] { return peer.rx.VideoCount() >= 40 && peer.rx.AudioCount() >= 150; }, 20000))
      << peer.rx.VideoCount() << " pictures, " << peer.rx.AudioCount() << " sound frames";
  Screenshot("program_3_sending.png");

  // Stop through the ball: pictures stop, reports go on.
  ChooseOnBall(kBallMenuShare);
  EXPECT_EQ(kCallConnected, dlg->Controller().CallState());
  QTest::qWait(1500);  // what was queued drains
  const uint64_t datagramsAfterStop = peer.VideoDatagrams();
  const size_t reportsAfterStop = peer.VideoReports().size();
  QTest::qWait(2000);
  EXPECT_LE(peer.VideoDatagrams(), datagramsAfterStop + 2) << "video goes on after the stop";
  EXPECT_GE(peer.VideoReports().size(), reportsAfterStop + 2) << "reports stop with the video";

  // Hang up through the ball: everything stops.
  ChooseOnBall(kBallMenuConnect);
  EXPECT_EQ(kCallIdle, dlg->Controller().CallState());
  QTest::qWait(700);
  const size_t reportsAfterHangup = peer.VideoReports().size();
  QTest::qWait(1500);
  EXPECT_EQ(reportsAfterHangup, peer.VideoReports().size()) << "reports go on after the hang-up";
  Screenshot("program_4_hung_up.png");

  // The pictures: H.264 at the configured size, from a key frame, showing
  // the screen's colour in the middle.
  const auto video = peer.rx.Video();
  ASSERT_FALSE(video.empty());
  EXPECT_TRUE(HoldsIdrSlice(video[0].data)) << "the first access unit holds no IDR slice";
  const std::string h264 = dir.file("received.h264");
  WriteAccessUnits(video, h264);
  EXPECT_EQ("h264," + std::to_string(kWidth) + "," + std::to_string(kHeight), ProbeVideoStream(h264));
  const std::vector<uint8_t> last = LastPictureRgb(h264, kWidth, kHeight);
  ASSERT_FALSE(last.empty());
  double mean[3];
  MeanColour(last, kWidth, kWidth / 2 - 20, kHeight / 2 - 15, kWidth / 2 + 20, kHeight / 2 + 15, mean);
  EXPECT_NEAR(kScreenColour.red(), mean[0], 25.0);
  EXPECT_NEAR(kScreenColour.green(), mean[1], 25.0);
  EXPECT_NEAR(kScreenColour.blue(), mean[2], 25.0);

  // The sound: AAC that decodes to the tone played into the sink.
  std::string error;
  const std::vector<int16_t> pcm = DecodeAdts(peer.rx.Audio(), dir.path(), &error);
  ASSERT_GT(pcm.size(), 44100u * 2) << error;
  EXPECT_NEAR(kToneHz, EstimateFrequency(pcm, 2, 0, 44100, 4096), 5.0);

  // The recording in ts/ next to the program, and the call history.
  std::vector<std::string> recordings;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("ts"))) recordings.push_back(e.path().string());
  ASSERT_EQ(1u, recordings.size());
  std::string out;
  ASSERT_EQ(0, RunMediaCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + recordings[0] + "'",
                               &out))
      << out;
  EXPECT_NE(std::string::npos, out.find("h264")) << out;
  EXPECT_NE(std::string::npos, out.find("aac")) << out;
  EXPECT_EQ(std::vector<std::string>{Address()}, History());

  // Exit through the ball's menu and the confirmation.
  QString asked;
  OnNextModal([&](QWidget* w) {
    auto* box = qobject_cast<CMsgDlg*>(w);
    if (box == nullptr) return;
    asked = box->Text();
    QTest::mouseClick(box->Button(kMsgIdOk), Qt::LeftButton);
  });
  ChooseOnBall(kBallMenuExit);
  EXPECT_EQ(QStringLiteral("是否退出软件？"), asked);
  EXPECT_TRUE(dlg->Frame().isHidden());
  EXPECT_EQ(nullptr, g_pEngine);
}

// The program's silent output and its capture share the sink, as they do on
// a desktop: the server then hands the sound over in blocks of a few
// milliseconds, and the capture must still take in all of it. Over 20 s of
// sharing the sound that arrives matches the clock within 1 %, and the
// server holds no backlog for the capture stream.
TEST_F(ProgramEndToEnd, SoundKeepsPaceWithTheClockWhileSharing) {
  constexpr int kMeasuredMs = 20000;
  constexpr int kLatencyPollMs = 2000;
  constexpr double kAacFrameSeconds = 1024.0 / 44100.0;
  if (!SoundServerReachable()) GTEST_SKIP() << kNoSoundServerMessage;
  NullSink sink(48000, "float32le", 2);
  ASSERT_TRUE(sink.Loaded());
  ASSERT_TRUE(sink.PlayTone(kToneHz, 48000, 60.0, 0.5));
  // The silent output plays into the server's default sink unless told.
  ASSERT_EQ(setenv("PULSE_SINK", sink.Name().c_str(), 1), 0);
  StartProgram();
  unsetenv("PULSE_SINK");
  Connect();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->Media().CameraGotPacket(); }, 10000));
  QTest::mouseClick(Button("btnStart"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return peer.rx.AudioCount() > 0; }, 10000));
  QTest::qWait(3000);

  const size_t framesBefore = peer.rx.AudioCount();
  const auto begin = Clock::now();
  std::vector<double> latencyMs;
  for (int waited = 0; waited < kMeasuredMs; waited += kLatencyPollMs) {
    QTest::qWait(kLatencyPollMs);
    latencyMs.push_back(OwnRecordStreamLatencyMs());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const double soundSeconds = static_cast<double>(peer.rx.AudioCount() - framesBefore) * kAacFrameSeconds;
  EXPECT_NEAR(soundSeconds / seconds, 1.0, 0.01) << soundSeconds << " s of sound in " << seconds << " s";
  // A backlog grows and stays; a busy moment of the machine passes.
  const std::vector<double> lastTenSeconds(latencyMs.end() - 5, latencyMs.end());
  EXPECT_GE(*std::min_element(lastTenSeconds.begin(), lastTenSeconds.end()), 0.0)
      << "the capture stream is not listed";
  EXPECT_LT(Median(lastTenSeconds), 100.0) << "buffer latency at the server, ms";
}

TEST_F(ProgramEndToEnd, WithoutACameraPictureTheDesktopCopyIsSentAfterTheBox) {
  StartProgram(":no-such-display");
  Connect();
  QString box;
  OnNextModal([&](QWidget* w) {
    auto* msg = qobject_cast<CMsgDlg*>(w);
    if (msg == nullptr) return;
    box = msg->Text();
    QTest::mouseClick(msg->Button(kMsgIdSingle), Qt::LeftButton);
  });
  QTest::mouseClick(Button("btnStart"), Qt::LeftButton);
  EXPECT_EQ(QStringLiteral("采集驱动注册失败，将使用低性能模式!"), box);
  EXPECT_EQ(kCallSending, dlg->Controller().CallState());
  ASSERT_TRUE(QTest::qWaitFor([&] { return peer.rx.VideoCount() >= 20; }, 20000)) << peer.rx.VideoCount();
  ChooseOnBall(kBallMenuConnect);  // disconnect while sending
  EXPECT_EQ(kCallIdle, dlg->Controller().CallState());

  const std::string h264 = dir.file("received.h264");
  WriteAccessUnits(peer.rx.Video(), h264);
  const std::vector<uint8_t> last = LastPictureRgb(h264, kWidth, kHeight);
  ASSERT_FALSE(last.empty());
  double mean[3];
  MeanColour(last, kWidth, kWidth / 2 - 20, kHeight / 2 - 15, kWidth / 2 + 20, kHeight / 2 + 15, mean);
  EXPECT_NEAR(kScreenColour.green(), mean[1], 25.0);
}

}  // namespace
