// The media engine end to end: ten seconds of synthetic desktop pictures
// (moving colour bars with a frame counter) and a sine go through the engine
// and the transport over loopback to our own receiving side, while the
// engine records what it sends. FFmpeg's command-line tools judge what
// arrives and what was recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/MediaTools_test_helper.h"
#include "base/ZQTestDir_test_helper.h"
#include "engine/MediaEngine.h"
#include "platform/PlatProc_test_helper.h"
#include "transport/av/ZQAVProcess_test_helper.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEncWidth = 640;
constexpr int kEncHeight = 360;
constexpr int kFrameRate = 25;
constexpr int kSeconds = 10;
constexpr int kDesktopWidth = 1280;
constexpr int kDesktopHeight = 720;
constexpr double kToneHz = 1000.0;

bool NoHardware() { return false; }

// One desktop picture: eight vertical colour bars moved by `n` pixels, and
// `n` written in 16 black-or-white blocks along the top-left.
std::vector<uint8_t> DesktopPicture(uint32_t n) {
  static const uint8_t kBars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                      {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
  std::vector<uint8_t> bgr(static_cast<size_t>(kDesktopWidth) * kDesktopHeight * 3);
  const int barWidth = kDesktopWidth / 8;
  for (int y = 0; y < kDesktopHeight; ++y) {
    for (int x = 0; x < kDesktopWidth; ++x) {
      const uint8_t* c = kBars[((x + static_cast<int>(n) * 8) / barWidth) % 8];
      uint8_t* p = &bgr[(static_cast<size_t>(y) * kDesktopWidth + x) * 3];
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
    }
  }
  for (int bit = 0; bit < 16; ++bit) {
    const uint8_t v = (n >> bit) & 1 ? 255 : 0;
    for (int y = 0; y < 32; ++y) {
      for (int x = bit * 32; x < bit * 32 + 32; ++x) std::memset(&bgr[(static_cast<size_t>(y) * kDesktopWidth + x) * 3], v, 3);
    }
  }
  return bgr;
}

std::string Concat(const std::vector<RecordingAvProcess::Frame>& frames) {
  std::string s;
  for (const auto& f : frames) s.append(reinterpret_cast<const char*>(f.data.data()), f.data.size());
  return s;
}

// What ffprobe says about the first video stream of `path`: "codec,width,height,frames".
std::string ProbeVideo(const std::string& path) {
  std::string out;
  RunMediaCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                  "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" + path + "'",
                  &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class EngineEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MediaToolAvailable("ffmpeg") || !MediaToolAvailable("ffprobe")) GTEST_SKIP() << "no ffmpeg";
    base = OpenReceiver(&rx, 1, 30);
    ASSERT_NE(0, base);
    engine.SetHardwareProbes(&NoHardware, &NoHardware);
    ASSERT_EQ(1, engine.Create("127.0.0.1", "127.0.0.1", base, 1, 30, 22, 0));
  }
  void TearDown() override {
    engine.Close();
    rx.Close();
  }

  // Feeds `seconds` of pictures at the frame rate and of sound at its real
  // pace, each on a thread of its own as the program's capture does.
  void Feed(int seconds) {
    // Made before the clock starts: one second of distinct pictures, looped.
    std::vector<std::vector<uint8_t>> pictures;
    for (int n = 0; n < kFrameRate; ++n) pictures.push_back(DesktopPicture(static_cast<uint32_t>(n)));
    std::atomic<bool> stop{false};
    std::thread sound([&] {
      const std::vector<int16_t> pcm = StereoSine(kToneHz, 44100, 44100 * (seconds + 1), 0.5);
      const auto start = Clock::now();
      for (size_t chunk = 0; !stop.load() && (chunk + 1) * 1024 * 2 <= pcm.size(); ++chunk) {
        engine.SendAudioData(reinterpret_cast<const uint8_t*>(pcm.data() + chunk * 2048), kEnginePcmBlockBytes);
        std::this_thread::sleep_until(start + std::chrono::microseconds((chunk + 1) * 1024 * 1000000 / 44100));
      }
    });
    // Like the capture timer, a picture whose moment has passed by more than
    // half a frame (a slow build, a busy machine) is skipped, not sent late
    // right behind the one before.
    GdiFrameDesc desc{0, 0, kDesktopWidth, kDesktopHeight, kFrameRate, 1, 1};
    const auto start = Clock::now();
    const auto frame = std::chrono::milliseconds(1000 / kFrameRate);
    for (int n = 0; n < seconds * kFrameRate; ++n) {
      const auto due = start + n * frame;
      std::this_thread::sleep_until(due);
      if (Clock::now() > due + frame / 2) continue;
      const std::vector<uint8_t>& picture = pictures[static_cast<size_t>(n) % pictures.size()];
      engine.SendVideoData(&desc, kDesktopWidth, kDesktopHeight, static_cast<uint32_t>(picture.size()),
                           picture.data());
      ++sent;
      desc.firstFrame = 0;
    }
    stop.store(true);
    sound.join();
  }

  size_t sent = 0;  // pictures handed to the engine
  ZQTestDir dir;
  RecordingAvProcess rx;
  uint16_t base = 0;
  CTerminal engine{kEncWidth, kEncHeight, kFrameRate, 1024, 2, 0};
};

TEST_F(EngineEndToEnd, PicturesAndSoundArriveDecodableAndTheRecordingPlaysAfterAnAbruptClose) {
  const std::string rec = dir.file("rec.ts");
  ASSERT_EQ(1, engine.StartCapUpStream(rec.c_str()));
  Feed(kSeconds);
  // Whatever the encoder still holds comes out with the next pictures; the
  // connection ends without stopping the recording first.
  ASSERT_GT(sent, static_cast<size_t>(kSeconds * kFrameRate) / 2) << "the machine is too slow to feed the engine";
  ASSERT_TRUE(WaitUntil([&] { return rx.VideoCount() >= sent; })) << rx.VideoCount() << " of " << sent
                                                                     << " access units arrived";
  engine.Close();

  // The access units: H.264 of the encoder size, opening with a key frame,
  // one per picture at the frame rate.
  const auto video = rx.Video();
  ASSERT_FALSE(video.empty());
  const std::string firstAu(video[0].data.begin(), video[0].data.end());
  bool idrFirst = false;
  for (const std::string& nal : {firstAu}) idrFirst = nal.find(std::string("\x00\x00\x01\x65", 4)) != std::string::npos ||
                                                     nal.find(std::string("\x00\x00\x00\x01\x65", 5)) != std::string::npos;
  EXPECT_TRUE(idrFirst) << "first access unit begins with NAL type " << FirstNalType(firstAu);
  for (const auto& f : video) EXPECT_EQ(1, f.noLoss);
  const std::string h264 = dir.file("received.h264");
  const std::string stream = Concat(video);
  MediaWriteFile(h264, stream.data(), stream.size());
  EXPECT_EQ("h264," + std::to_string(kEncWidth) + "," + std::to_string(kEncHeight) + "," +
                std::to_string(video.size()),
            ProbeVideo(h264));
  const double seconds = (video.back().ptsMs - video.front().ptsMs) / 1000.0;
  EXPECT_NEAR(kFrameRate * static_cast<double>(sent) / (kSeconds * kFrameRate), (video.size() - 1) / seconds, 2.0)
      << video.size() << " units over " << seconds << " s";

  // The sound: ADTS frames that decode to the tone.
  const auto audio = rx.Audio();
  ASSERT_GT(audio.size(), 300u);
  const std::string aac = dir.file("received.aac");
  const std::string adts = Concat(audio);
  MediaWriteFile(aac, adts.data(), adts.size());
  const std::string pcmPath = dir.file("received.pcm");
  std::string out;
  ASSERT_EQ(0, RunMediaCommand("ffmpeg -v error -y -i '" + aac + "' -f s16le -ac 2 -ar 44100 '" + pcmPath + "'", &out))
      << out;
  const std::string pcmBytes = MediaReadFile(pcmPath);
  std::vector<int16_t> pcm(pcmBytes.size() / 2);
  std::memcpy(pcm.data(), pcmBytes.data(), pcm.size() * 2);
  ASSERT_GT(pcm.size(), 44100u * 2 * 5);
  EXPECT_NEAR(kToneHz, EstimateFrequency(pcm, 2, 0, 44100, 4096), 5.0);

  // The recording: H.264 on PID 0x100, AAC on 0x101, and it plays without a
  // single complaint although the engine closed it abruptly.
  ASSERT_EQ(0, RunMediaCommand("ffprobe -v error -show_entries stream=id,codec_name -of csv=p=0 '" + rec + "'", &out))
      << out;
  EXPECT_NE(std::string::npos, out.find("h264,0x100")) << out;
  EXPECT_NE(std::string::npos, out.find("aac,0x101")) << out;
  // The pictures carry the moments they were handed in; on a loaded machine
  // two may lie closer than a frame period, which ffmpeg's output at its
  // guessed 25 fps would round onto one tick: it keeps the recording's own.
  ASSERT_EQ(0, RunMediaCommand("ffmpeg -v error -i '" + rec + "' -enc_time_base:v -1 -f null -", &out));
  EXPECT_EQ("", out);
  const std::string probed = ProbeVideo(rec);
  EXPECT_EQ(0u, probed.find("h264," + std::to_string(kEncWidth) + "," + std::to_string(kEncHeight))) << probed;
}

}  // namespace
