#include "engine/audio/CoreAudioCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "engine/audio/AudioCollect_test_helper.h"
#include "base/LogCapture_test_helper.h"
#include "base/zqlog/ZQLog.h"
#include "engine/audio/CoreAudioCaptureThread.h"
#include "platform/NullSink_test_helper.h"
#include "platform/PlatAudioLoopback.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 44100;
constexpr double kRightHz = 1237.0;
constexpr uint32_t kChunk = 4096;
// A freshly loaded null sink may render its first block up to 2 s late.
constexpr uint32_t kFirstChunkLimitMs = 6000;

// The capture closes itself when it goes out of scope (the capture leaves
// that to its owner), so a test whose assertion fails while it runs ends
// there, its threads stopped before the recorder they deliver to is gone.
class ClosingCapture : public CCoreAudioCapture {
 public:
  ~ClosingCapture() { Close(); }
};

// Creates `capture` for 44100 Hz stereo 16-bit chunks of kChunk bytes
// delivered to `recorder`, starts it and waits for its first chunk.
void StartUntilTheFirstChunk(CCoreAudioCapture* capture, ChunkRecorder* recorder) {
  const AudioCaptureParams params{kRate, 16, 2, static_cast<int32_t>(kChunk)};
  ASSERT_EQ(capture->Create(&params, recorder), 1);
  capture->StartAudio();
  ASSERT_TRUE(recorder->WaitForChunks(1, kFirstChunkLimitMs));
}

double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct ToneReport {
  double hz = 0;
  double amplitude = 0;
  double worstResidual = 0;  // largest departure from a pure sine, in sample units
  size_t steadySamples = 0;
};

// Looks at one channel where the tone sounds (50 ms trimmed at both
// ends): its frequency from the rising zero crossings, and how far any
// sample departs from the sine its two neighbours predict
// (x[n-1] + x[n+1] = 2 cos(w) x[n]); a lost or repeated stretch shows there.
ToneReport AnalyseTone(const std::vector<int16_t>& interleaved, int channel) {
  std::vector<double> x;
  for (size_t i = static_cast<size_t>(channel); i < interleaved.size(); i += 2) x.push_back(interleaved[i]);
  ToneReport r;
  constexpr double kLoud = 2000;
  size_t begin = 0;
  while (begin < x.size() && std::fabs(x[begin]) < kLoud) ++begin;
  size_t end = x.size();
  while (end > begin && std::fabs(x[end - 1]) < kLoud) --end;
  const size_t trim = kRate / 20;
  if (end - begin < 2 * trim + 3) return r;
  begin += trim;
  end -= trim;
  r.steadySamples = end - begin;
  double first = -1;
  double last = -1;
  int crossings = 0;
  for (size_t n = begin + 1; n < end; ++n) {
    r.amplitude = std::max(r.amplitude, std::fabs(x[n]));
    if (x[n - 1] < 0 && x[n] >= 0) {
      const double at = static_cast<double>(n - 1) + (-x[n - 1]) / (x[n] - x[n - 1]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  if (crossings < 2) return r;
  r.hz = (crossings - 1) * kRate / (last - first);
  const double c = 2 * std::cos(2 * M_PI * r.hz / kRate);
  for (size_t n = begin + 1; n + 1 < end; ++n) {
    r.worstResidual = std::max(r.worstResidual, std::fabs(x[n - 1] + x[n + 1] - c * x[n]));
  }
  return r;
}

class CaptureWithSoundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SoundServerReachable()) GTEST_SKIP() << kNoSoundServerMessage;
  }
};

TEST_F(CaptureWithSoundServer, OneKilohertzToneAt48kHzArrivesAsWhole4096ByteChunksOf44100HzStereoWithoutGaps) {
  NullSink sink(48000, "float32le", 2);
  ASSERT_TRUE(sink.Loaded());
  // 1 kHz on the left; on the right a tone whose period does not divide
  // 10 ms, so that a lost or repeated packet breaks its phase.
  ASSERT_TRUE(sink.PlayTone(1000, 48000, 8.0, 0.5, kRightHz));
  ChunkRecorder recorder;
  ClosingCapture capture;
  ASSERT_NO_FATAL_FAILURE(StartUntilTheFirstChunk(&capture, &recorder));

  const int firstChunks = recorder.Chunks();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double seconds = MsSince(start) / 1000;
  const int chunks = recorder.Chunks() - firstChunks;

  const auto stopStart = Clock::now();
  capture.StopAudio();
  const double stopMs = MsSince(stopStart);
  capture.Close();

  for (uint32_t length : recorder.Lengths()) ASSERT_EQ(length, kChunk);
  // 44100 * 4 / 4096 = 43.07 chunks a second.
  const double perSecond = chunks / seconds;
  EXPECT_GT(perSecond, 38.0);
  EXPECT_LT(perSecond, 48.0);

  const auto samples = recorder.Samples();
  const ToneReport left = AnalyseTone(samples, 0);
  const ToneReport right = AnalyseTone(samples, 1);
  EXPECT_GE(left.steadySamples, static_cast<size_t>(2 * kRate)) << "the tone sounds through most of the capture";
  EXPECT_NEAR(left.hz, 1000.0, 5.0);
  EXPECT_NEAR(right.hz, kRightHz, 5.0);
  EXPECT_GT(left.amplitude, 0.4 * 32767);
  for (const ToneReport* tone : {&left, &right}) {
    EXPECT_LT(tone->worstResidual, 0.02 * tone->amplitude) << "a stretch of sound was lost or repeated";
  }

  EXPECT_LT(stopMs, 100.0);
}

TEST_F(CaptureWithSoundServer, LostPlaybackDeviceIsRetriedAndStopDuringThePauseIsPrompt) {
  LogCapture log;
  NullSink sink(48000, "float32le", 2);
  ASSERT_TRUE(sink.Loaded());
  ASSERT_TRUE(sink.PlayTone(1000, 48000, 10.0));
  ChunkRecorder recorder;
  ClosingCapture capture;
  ASSERT_NO_FATAL_FAILURE(StartUntilTheFirstChunk(&capture, &recorder));

  // The device goes away and a new one of the same name comes back before
  // the 300-ms pause after the failure is over.
  ASSERT_TRUE(sink.Unload());
  ASSERT_TRUE(sink.Load());
  ASSERT_TRUE(sink.PlayTone(1000, 48000, 10.0));
  EXPECT_EQ(log.WaitFor("GetNextPacketSize failed! Render Mode, retry"), 1);
  const int before = recorder.Chunks();
  EXPECT_TRUE(recorder.WaitForChunks(before + 5, kFirstChunkLimitMs)) << "the new attempt captures again";
  EXPECT_EQ(log.Count("CaptureCreate failed! Render Mode"), 0);

  // Gone for good: Stop inside the pause does not wait it out.
  ASSERT_TRUE(sink.Unload());
  EXPECT_EQ(log.WaitFor("GetNextPacketSize failed! Render Mode, retry", 2), 2);
  const auto stopStart = Clock::now();
  capture.StopAudio();
  const double stopMs = MsSince(stopStart);
  capture.Close();
  EXPECT_LT(stopMs, 100.0);
}

struct PaceRow {
  const char* name;
  int deviceRate;
};

void PrintTo(const PaceRow& row, std::ostream* os) { *os << row.name; }

class CaptureBesideALowLatencyPlayer : public ::testing::TestWithParam<PaceRow> {
 protected:
  void SetUp() override {
    if (!SoundServerReachable()) GTEST_SKIP() << kNoSoundServerMessage;
  }
};

// The program's own silent output keeps a low-latency stream open on the
// sink, and the server then hands the monitor's sound over in blocks of a
// few milliseconds. The capture must still take in all of it: 44100 Hz
// stereo 16-bit is 176,400 bytes a second, whatever the device's rate.
TEST_P(CaptureBesideALowLatencyPlayer, DeliversAllTheSoundTheSinkPlays) {
  constexpr double kMeasuredSeconds = 12;
  constexpr double kBytesPerSecond = kRate * 4.0;
  const PaceRow& row = GetParam();
  NullSink sink(row.deviceRate, "float32le", 2);
  ASSERT_TRUE(sink.Loaded());
  ASSERT_TRUE(sink.PlayLowLatencySilence(20));
  ASSERT_TRUE(sink.PlayTone(1000, row.deviceRate, kMeasuredSeconds + 10));
  ChunkRecorder recorder;
  ClosingCapture capture;
  ASSERT_NO_FATAL_FAILURE(StartUntilTheFirstChunk(&capture, &recorder));

  const int firstChunks = recorder.Chunks();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kMeasuredSeconds));
  const int chunks = recorder.Chunks() - firstChunks;
  const double seconds = MsSince(start) / 1000;
  capture.StopAudio();
  capture.Close();

  const double bytesPerSecond = chunks * static_cast<double>(kChunk) / seconds;
  EXPECT_NEAR(bytesPerSecond, kBytesPerSecond, 0.02 * kBytesPerSecond)
      << chunks << " chunks in " << seconds << " s";
}

INSTANTIATE_TEST_SUITE_P(DeviceRates, CaptureBesideALowLatencyPlayer,
                         ::testing::Values(PaceRow{"At48000Hz", 48000}, PaceRow{"At44100Hz", 44100}),
                         [](const ::testing::TestParamInfo<PaceRow>& info) { return std::string(info.param.name); });

struct ModeRow {
  const char* name;
  uint8_t mic;
  uint8_t render;
  bool stopBeforeDelete;
};

TEST_F(CaptureWithSoundServer, RecordingAndMixedModesDeliverTheSoundToo) {
  const ModeRow rows[] = {
      {"recording device", 1, 0, true},
      // The owner forgets Stop: deleting the object ends the thread.
      {"recording and playback mixed", 1, 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The sink's monitor stands in for the default recording device.
    NullSink sink(48000, "float32le", 2);
    ASSERT_TRUE(sink.Loaded());
    ASSERT_TRUE(sink.PlayTone(1000, 48000, 8.0));
    ChunkRecorder recorder;
    const AudioCaptureParams params{kRate, 16, 2, static_cast<int32_t>(kChunk)};
    auto thread = std::make_unique<CCoreAudioCaptureThread>(&params, &recorder, row.mic, row.render);
    ASSERT_TRUE(thread->Start());
    const bool arrived = recorder.WaitForChunks(10, kFirstChunkLimitMs);
    if (row.stopBeforeDelete) thread->Stop();
    thread.reset();
    const int chunks = recorder.Chunks();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(recorder.Chunks(), chunks) << "no chunk after the object is gone";
    ASSERT_TRUE(arrived);
    int loudest = 0;
    for (int16_t s : recorder.Samples()) loudest = std::max(loudest, std::abs(static_cast<int>(s)));
    EXPECT_GT(loudest, 10000);
    for (uint32_t length : recorder.Lengths()) ASSERT_EQ(length, kChunk);
  }
}

TEST(CoreAudioCapture, RefusesOperationsOutOfOrderOrFormatsItCannotDeliver) {
  LogCapture log;
  // No such playback device: a started thread fails its set-up and ends.
  plat::SetAudioDefaultDeviceOverride(plat::kAudioFlowRender, "zqtest_no_such_sink");
  ChunkRecorder recorder;
  ClosingCapture capture;

  capture.StartAudio();
  const AudioCaptureParams eightBit{44100, 8, 2, 4096};
  const AudioCaptureParams mono{44100, 16, 1, 4096};
  const AudioCaptureParams otherRateAndChunk{22050, 16, 2, 1000};
  EXPECT_EQ(capture.Create(&eightBit, &recorder), 0);
  EXPECT_EQ(capture.Create(&mono, &recorder), 0);
  EXPECT_TRUE(capture.IsClosed());
  EXPECT_EQ(capture.Create(&otherRateAndChunk, &recorder), 1);
  EXPECT_EQ(capture.Create(&otherRateAndChunk, &recorder), 0);

  capture.StartAudio();
  EXPECT_TRUE(capture.IsStarted());
  EXPECT_EQ(log.WaitFor("CaptureCreate failed! Render Mode"), 1) << "the thread ends when it cannot set up";
  EXPECT_TRUE(capture.IsStarted()) << "the facade is not told";
  capture.StopAudio();
  capture.StartAudio();  // refused: stopped stays started until Close
  capture.StopAudio();   // closes the ended thread again, silently
  capture.Close();
  capture.Close();  // nothing to do
  EXPECT_TRUE(capture.IsClosed());
  EXPECT_FALSE(capture.IsStarted());
  capture.StopAudio();
  plat::SetAudioDefaultDeviceOverride(plat::kAudioFlowRender, nullptr);

  LOGF_INFO("facade sequence done");
  ASSERT_EQ(log.WaitFor("facade sequence done"), 1);
  EXPECT_EQ(log.Count("CCoreAudioCapture StartAudio failed, m_bClosed:1  m_bStarted:0!"), 1);
  EXPECT_EQ(log.Count("CCoreAudioCapture create failed, bit per sample:8 channels:2 not support now!"), 1);
  EXPECT_EQ(log.Count("CCoreAudioCapture create failed, bit per sample:16 channels:1 not support now!"), 1);
  EXPECT_EQ(log.Count("CCoreAudioCapture create failed, close first!"), 1);
  EXPECT_EQ(log.Count("CCoreAudioCapture StartAudio failed, m_bClosed:0  m_bStarted:1!"), 1);
  EXPECT_EQ(log.Count("CCoreAudioCapture StopAudio failed, m_bClosed:1  m_bStarted:0!"), 1);
  EXPECT_EQ(log.Count("StopAudio failed"), 1);
  EXPECT_EQ(recorder.Chunks(), 0);
}

}  // namespace
