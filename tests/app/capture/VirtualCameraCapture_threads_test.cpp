#include "app/capture/VirtualCameraCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "base/LogCapture_test_helper.h"
#include "engine/LoopbackReceiver_test_helper.h"
#include "engine/MediaEngine.h"
#include "platform/PlatProc_test_helper.h"
#include "platform/PrivateXvfb_test_helper.h"

namespace {

// The camera reads the X display the tests run on (Xvfb under the test
// script); without one these tests skip. An X server resets when its last
// client leaves and refuses connections while it does; the application
// always holds its windows' connection, and the fixture holds one too (a
// camera of its own, opened once the server accepts it).
class VirtualCameraOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') GTEST_SKIP() << "no X display";
    ASSERT_TRUE(CVirtualCameraCapture::CameraDriverAvailable());
    ASSERT_TRUE(WaitUntil([&] {
      m_keeper.InitVirtualCameraCapture();
      return m_keeper.IsOpen();
    }, 5, 10));
  }

  CVirtualCameraCapture m_keeper;
};

TEST_F(VirtualCameraOnDisplay, ReadsTheDisplayWithoutForwardingUntilAsked) {
  CVirtualCameraCapture camera;
  EXPECT_EQ(camera.InitVirtualCameraCapture(), 1);
  ASSERT_TRUE(camera.IsOpen());
  EXPECT_TRUE(camera.IsReaderRunning());
  EXPECT_TRUE(WaitUntil([&] { return camera.CameraGotPacket() == 1; }, 5, 10));
  EXPECT_EQ(camera.ForwardedPictures(), 0);
  EXPECT_EQ(camera.DecodedPictures(), 0);

  EXPECT_EQ(camera.StartCameraForward(), 1);
  EXPECT_TRUE(WaitUntil([&] { return camera.ForwardedPictures() >= 3; }, 5, 10));
  camera.CloseVirtualCameraCapture();
  EXPECT_FALSE(camera.IsOpen());
  EXPECT_EQ(camera.CameraGotPacket(), 0);
}

TEST_F(VirtualCameraOnDisplay, ForwardsEveryThirdDecodedPictureAtTenFramesPerSecond) {
  CVirtualCameraCapture camera;
  camera.SetFrameRate(10);
  camera.InitVirtualCameraCapture();
  ASSERT_TRUE(camera.IsOpen());
  camera.StartCameraForward();
  EXPECT_TRUE(WaitUntil([&] { return camera.DecodedPictures() >= 7; }, 5, 10));
  camera.CloseVirtualCameraCapture();
  EXPECT_EQ(camera.ForwardedPictures(), camera.DecodedPictures() / 3);
}

TEST_F(VirtualCameraOnDisplay, ClosesPromptlyAndCanBeOpenedAgainRepeatedly) {
  CVirtualCameraCapture camera;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    camera.InitVirtualCameraCapture();
    ASSERT_TRUE(camera.IsOpen());
    EXPECT_TRUE(WaitUntil([&] { return camera.CameraGotPacket() == 1; }, 5, 10));
    camera.CloseVirtualCameraCapture();
    EXPECT_TRUE(camera.LastCloseWasPrompt());
    EXPECT_FALSE(camera.IsOpen());
    EXPECT_FALSE(camera.IsReaderRunning());
  }
  // A second close and an open over an open camera are harmless.
  camera.CloseVirtualCameraCapture();
  camera.InitVirtualCameraCapture();
  camera.InitVirtualCameraCapture();
  EXPECT_TRUE(camera.IsOpen());
}

// The sizes of the pictures FFmpeg's H.264 decoder makes of `units`, fed
// in order; empty when the decoder cannot be opened.
std::vector<std::pair<int, int>> DecodedSizes(const std::vector<RecordingAvProcess::Frame>& units) {
  std::vector<std::pair<int, int>> sizes;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return sizes;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (ctx != nullptr && packet != nullptr && frame != nullptr && avcodec_open2(ctx, codec, nullptr) == 0) {
    auto drain = [&] {
      while (avcodec_receive_frame(ctx, frame) == 0) {
        sizes.emplace_back(frame->width, frame->height);
        av_frame_unref(frame);
      }
    };
    for (const auto& unit : units) {
      if (av_new_packet(packet, static_cast<int>(unit.data.size())) != 0) break;
      std::copy(unit.data.begin(), unit.data.end(), packet->data);
      const int sent = avcodec_send_packet(ctx, packet);
      av_packet_unref(packet);
      if (sent < 0) break;
      drain();
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  return sizes;
}

bool NoHardware() { return false; }

TEST_F(VirtualCameraOnDisplay, ForwardedPicturesReachALiveEngineAndArriveAsH264OfItsSize) {
  constexpr int kWidth = 480;
  constexpr int kHeight = 272;
  constexpr size_t kUnits = 10;
  LoopbackReceiver receiver;
  ASSERT_NE(receiver.base, 0);
  CTerminal engine(kWidth, kHeight, 25, 800, 2, 0);
  engine.SetHardwareProbes(&NoHardware, &NoHardware);
  ASSERT_EQ(engine.Create("127.0.0.1", "127.0.0.1", receiver.base, 1, 30, 22, 0), 1);
  {
    CVirtualCameraCapture camera(&engine);
    camera.SetFrameRate(25);
    camera.InitVirtualCameraCapture();
    ASSERT_TRUE(camera.IsOpen());
    // Read but not forwarded: the engine gets nothing to send.
    ASSERT_TRUE(WaitUntil([&] { return camera.CameraGotPacket() == 1; }, 5, 10));
    EXPECT_EQ(camera.ForwardedPictures(), 0);
    camera.StartCameraForward();
    EXPECT_TRUE(WaitUntil([&] { return receiver.rx.VideoCount() >= kUnits; }, 30, 10))
        << camera.ForwardedPictures() << " pictures forwarded, " << receiver.rx.VideoCount() << " units arrived";
    camera.CloseVirtualCameraCapture();
  }
  engine.Close();

  const auto units = receiver.rx.Video();
  ASSERT_GE(units.size(), kUnits);
  const auto sizes = DecodedSizes(units);
  // x264 holds no pictures back here: every unit is a picture.
  EXPECT_EQ(sizes.size(), units.size());
  for (const auto& size : sizes) {
    EXPECT_EQ(size.first, kWidth);
    EXPECT_EQ(size.second, kHeight);
  }
}

// On an X server without the shared-memory extension FFmpeg's x11grab
// delivers no picture, so the stream is never learnt; the open runs on the
// user-interface thread and must end at its deadline, with the camera
// closed (the start of sending then copies the desktop itself). The open
// runs on a thread of the test's own, waited for with a bound: a hanging
// open fails the test instead of holding it.
TEST(VirtualCameraCapture, ADisplayThatGivesNoPictureEndsTheOpenAtItsDeadlineClosed) {
  PrivateXvfb display(640, 480, {"-extension", "MIT-SHM"});
  if (!display.Started()) GTEST_SKIP() << "Xvfb did not start";
  ASSERT_TRUE(CVirtualCameraCapture::CameraDriverAvailable());
  LogCapture log;
  // Shared with the opener: should the open hang, the thread is left behind
  // with the object it works on.
  auto camera = std::make_shared<CVirtualCameraCapture>(nullptr, display.Name().c_str());
  std::packaged_task<void()> open([camera] { camera->InitVirtualCameraCapture(); });
  std::future<void> opened = open.get_future();
  std::thread opener(std::move(open));
  const auto bound = std::chrono::milliseconds(kCameraOpenDeadlineMs) + std::chrono::seconds(20);
  if (opened.wait_for(bound) != std::future_status::ready) {
    opener.detach();
    FAIL() << "opening the camera on " << display.Name() << " has not returned";
  }
  opener.join();
  EXPECT_TRUE(camera->LastOpenTimedOut());
  EXPECT_FALSE(camera->IsOpen());
  EXPECT_FALSE(camera->IsReaderRunning());
  EXPECT_EQ(camera->CameraGotPacket(), 0);
  EXPECT_EQ(log.WaitFor("gave no picture within"), 1);
  EXPECT_EQ(log.Count("Init virtual camera capture success!"), 0);
  // Closing afterwards and opening again behave as after any failed open.
  camera->CloseVirtualCameraCapture();
  EXPECT_FALSE(camera->IsOpen());
}

TEST(VirtualCameraCapture, ClosingWhatWasNeverOpenedDoesNothing) {
  CVirtualCameraCapture camera(nullptr, ":0");
  camera.CloseVirtualCameraCapture();
  camera.CloseVirtualCameraCapture();
  EXPECT_FALSE(camera.IsOpen());
  EXPECT_FALSE(camera.IsReaderRunning());
}

TEST(VirtualCameraCapture, ABadDeviceIsLoggedAndStaysClosed) {
  struct Row {
    const char* name;
    const char* device;
  };
  const Row rows[] = {
      {"NoServerOnThatDisplay", ":987"},
      {"NotADisplayName", "no-such-display-here:xyz"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    CVirtualCameraCapture camera(nullptr, row.device);
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(camera.InitVirtualCameraCapture(), 1);
      EXPECT_FALSE(camera.IsOpen());
      EXPECT_FALSE(camera.IsReaderRunning());
      EXPECT_EQ(camera.CameraGotPacket(), 0);
    }
    camera.CloseVirtualCameraCapture();
    EXPECT_EQ(log.WaitFor("avformat_open_input failed return:", 2), 2);
    EXPECT_EQ(log.Count("Init virtual camera capture success!"), 0);
  }
}

// A short silent 16-bit stereo WAV file: an input with sound and no picture.
std::string WriteSoundOnlyFile(const std::filesystem::path& dir) {
  const uint32_t dataBytes = 44100 * 4 / 10;
  std::vector<uint8_t> b;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
  tag("RIFF");
  put(36 + dataBytes, 4);
  tag("WAVE");
  tag("fmt ");
  put(16, 4);
  put(1, 2);          // PCM
  put(2, 2);          // channels
  put(44100, 4);      // rate
  put(44100 * 4, 4);  // bytes per second
  put(4, 2);          // block
  put(16, 2);         // bits
  tag("data");
  put(dataBytes, 4);
  b.resize(b.size() + dataBytes, 0);
  const std::filesystem::path path = dir / "sound_only.wav";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                              static_cast<std::streamsize>(b.size()));
  return path.string();
}

TEST(VirtualCameraCapture, AnInputWithoutAVideoStreamIsLoggedAndClosed) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("camera_test_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  const std::string file = WriteSoundOnlyFile(dir);
  {
    LogCapture log;
    CVirtualCameraCapture camera(nullptr, file.c_str(), "wav");
    EXPECT_EQ(camera.InitVirtualCameraCapture(), 1);
    EXPECT_FALSE(camera.IsOpen());
    EXPECT_FALSE(camera.IsReaderRunning());
    EXPECT_EQ(log.WaitFor("m_pCodecContext_In(index:-1) get failed for virtual camera:"), 1);
    EXPECT_EQ(log.Count("avcodec_open2 failed"), 0);
    EXPECT_EQ(log.Count("Init virtual camera capture success!"), 0);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
