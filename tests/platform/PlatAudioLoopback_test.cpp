#include "platform/PlatAudioLoopback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <thread>

#include "NullSink_test_helper.h"
#include "PlatProc_test_helper.h"
#include "PrivateSoundServer_test_helper.h"

namespace {

class AudioLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SoundServerReachable()) GTEST_SKIP() << kNoSoundServerMessage;
  }
};

struct MixFormatRow {
  const char* format;  // as the server names it
  uint16_t tag;
  uint16_t bits;
  uint16_t validBits;
};

// The mix format each sample format of the server maps to.
const MixFormatRow kMixFormats[] = {
    {"float32le", plat::kWaveFormatIeeeFloat, 32, 0},
    {"s16le", plat::kWaveFormatPcm, 16, 0},
    {"s24le", plat::kWaveFormatExtensible, 24, 24},
    {"s32le", plat::kWaveFormatExtensible, 32, 32},
};

TEST_F(AudioLoopbackTest, MixFormatFollowsTheSinksSampleFormat) {
  struct Asked {
    const char* format;
    int rate;
    int channels;
  };
  // PipeWire's server makes every null sink float and may ignore the format
  // asked for: the expectation follows what the server reports.
  const Asked sinks[] = {{"float32le", 48000, 2}, {"s16le", 44100, 2}, {"s24le", 48000, 2}, {"float32le", 48000, 6}};
  for (const auto& asked : sinks) {
    SCOPED_TRACE(std::string(asked.format) + " " + std::to_string(asked.channels) + "ch");
    NullSink sink(asked.rate, asked.format, asked.channels);
    ASSERT_TRUE(sink.Loaded());
    std::string format;
    int channels = 0;
    int rate = 0;
    ASSERT_TRUE(sink.ReportedSpec(&format, &channels, &rate));
    const MixFormatRow* row = nullptr;
    for (const auto& r : kMixFormats) {
      if (format == r.format) row = &r;
    }
    ASSERT_NE(row, nullptr) << format;
    int error = 0;
    std::unique_ptr<plat::AudioDevice> device(plat::AudioDevice::OpenDefault(plat::kAudioFlowRender, &error));
    ASSERT_NE(device, nullptr) << error;
    EXPECT_EQ(device->Name(), sink.Name());
    EXPECT_EQ(device->SourceName(), sink.Name() + ".monitor");
    const plat::WaveFormat& f = device->MixFormat();
    EXPECT_EQ(f.wFormatTag, row->tag);
    EXPECT_EQ(f.nSamplesPerSec, static_cast<uint32_t>(rate));
    EXPECT_EQ(f.nChannels, channels);
    EXPECT_EQ(f.wBitsPerSample, row->bits);
    EXPECT_EQ(f.wValidBitsPerSample, row->validBits);
    EXPECT_EQ(f.nBlockAlign, channels * row->bits / 8);
    EXPECT_EQ(f.nAvgBytesPerSec, f.nBlockAlign * f.nSamplesPerSec);
    if (channels == 2) {
      EXPECT_EQ(f.dwChannelMask, 0x3u);
    } else {
      // Six named positions, or none when the server numbers them only.
      EXPECT_TRUE(__builtin_popcount(f.dwChannelMask) == channels || f.dwChannelMask == 0) << f.dwChannelMask;
    }
  }
}

TEST_F(AudioLoopbackTest, MissingDefaultDeviceIsReportedAsNoSuchEntity) {
  plat::SetAudioDefaultDeviceOverride(plat::kAudioFlowRender, "zqtest_no_such_sink");
  int error = 0;
  plat::AudioDevice* device = plat::AudioDevice::OpenDefault(plat::kAudioFlowRender, &error);
  plat::SetAudioDefaultDeviceOverride(plat::kAudioFlowRender, nullptr);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(error, plat::kAudioErrNoEntity);
  delete device;
}

TEST_F(AudioLoopbackTest, MonitorStreamDeliversSixteenBitPacketsUntilItsSinkGoesAway) {
  NullSink sink(48000, "float32le", 2);
  ASSERT_TRUE(sink.Loaded());
  // A sink that plays nothing gives its monitor nothing either. A freshly
  // loaded null sink renders its first block (up to 2 s) late; the loop below
  // waits for it.
  ASSERT_TRUE(sink.PlayTone(1000, 48000, 5.0));
  int error = 0;
  std::unique_ptr<plat::AudioDevice> device(plat::AudioDevice::OpenDefault(plat::kAudioFlowRender, &error));
  ASSERT_NE(device, nullptr) << error;
  std::unique_ptr<plat::AudioClient> client(device->Activate());

  plat::WaveFormat format;
  ASSERT_EQ(client->GetMixFormat(&format), 0);
  EXPECT_EQ(client->Initialize(true, format), plat::kAudioErrNotSupported) << "float is not what the stream delivers";
  format.wFormatTag = plat::kWaveFormatPcm;
  format.wBitsPerSample = 16;
  format.nBlockAlign = 4;
  format.nAvgBytesPerSec = 4 * format.nSamplesPerSec;
  EXPECT_EQ(client->Initialize(false, format), plat::kAudioErrNotSupported) << "a playback device only loops back";
  ASSERT_EQ(client->Initialize(true, format), 0);
  ASSERT_EQ(client->Start(), 0);

  uint32_t total = 0;
  uint32_t largest = 0;
  for (int i = 0; i < 1000 && total < 48000 / 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uint32_t frames = 0;
    ASSERT_EQ(client->GetNextPacketSize(&frames), 0);
    if (frames == 0) continue;
    const uint8_t* data = nullptr;
    uint32_t flags = 0;
    ASSERT_EQ(client->GetBuffer(&data, &frames, &flags), 0);
    ASSERT_NE(data, nullptr);
    largest = std::max(largest, frames);
    total += frames;
    client->ReleaseBuffer(frames);
  }
  EXPECT_GE(total, 48000u / 5);
  EXPECT_LE(largest, 480u);

  ASSERT_TRUE(sink.Unload());
  // A consumer that keeps reading learns of the loss once what was staged
  // before it has gone out.
  int rc = 0;
  for (int i = 0; i < 400 && rc == 0; ++i) {
    uint32_t frames = 0;
    rc = client->GetNextPacketSize(&frames);
    if (rc == 0 && frames > 0) {
      const uint8_t* data = nullptr;
      uint32_t flags = 0;
      rc = client->GetBuffer(&data, &frames, &flags);
      client->ReleaseBuffer(frames);
    }
    if (rc == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(rc, 0);
}

// A 16-bit stereo record stream on the monitor of the sink `device` is bound
// to, started.
std::unique_ptr<plat::AudioClient> StartSixteenBitStream(plat::AudioDevice* device) {
  std::unique_ptr<plat::AudioClient> client(device->Activate());
  plat::WaveFormat format;
  if (client->GetMixFormat(&format) != 0) return nullptr;
  format.wFormatTag = plat::kWaveFormatPcm;
  format.wBitsPerSample = 16;
  format.nBlockAlign = static_cast<uint16_t>(2 * format.nChannels);
  format.nAvgBytesPerSec = format.nBlockAlign * format.nSamplesPerSec;
  if (client->Initialize(true, format) != 0 || client->Start() != 0) return nullptr;
  return client;
}

struct PlayerRow {
  const char* name;
  int rate;  // the sink's
};

void PrintTo(const PlayerRow& row, std::ostream* os) { *os << row.name; }

class LoopbackBesideALowLatencyPlayer : public ::testing::TestWithParam<PlayerRow> {
 protected:
  void SetUp() override {
    if (!SoundServerReachable()) GTEST_SKIP() << kNoSoundServerMessage;
  }
};

// A low-latency player on the sink makes the server send the monitor's sound
// in blocks of a few milliseconds, whatever fragment size the record stream
// asked for. The capture thread takes one packet per timer signal, so one
// call must take in a whole period when the server has that much waiting;
// taking in only a few blocks per call, the capture falls behind the sink
// for good.
TEST_P(LoopbackBesideALowLatencyPlayer, OneCallTakesInAWholePeriodFromManySmallBlocks) {
  const PlayerRow& row = GetParam();
  NullSink sink(row.rate, "float32le", 2);
  ASSERT_TRUE(sink.Loaded());
  ASSERT_TRUE(sink.PlayLowLatencySilence(20));
  int error = 0;
  std::unique_ptr<plat::AudioDevice> device(plat::AudioDevice::OpenDefault(plat::kAudioFlowRender, &error));
  ASSERT_NE(device, nullptr) << error;
  ASSERT_EQ(device->MixFormat().nSamplesPerSec, static_cast<uint32_t>(row.rate));
  std::unique_ptr<plat::AudioClient> client = StartSixteenBitStream(device.get());
  ASSERT_NE(client, nullptr);
  const uint32_t period = static_cast<uint32_t>(row.rate / 100);

  // Takes every packet there is now; the frames taken.
  auto drain = [&] {
    uint32_t taken = 0;
    for (int i = 0; i < 100000; ++i) {
      uint32_t frames = 0;
      if (client->GetNextPacketSize(&frames) != 0 || frames == 0) break;
      const uint8_t* data = nullptr;
      uint32_t flags = 0;
      if (client->GetBuffer(&data, &frames, &flags) != 0) break;
      client->ReleaseBuffer(frames);
      taken += frames;
    }
    return taken;
  };
  // A freshly loaded null sink renders its first block late.
  ASSERT_TRUE(WaitUntil([&] { return drain() > 0; }, 6, 5)) << "no sound from the monitor";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    drain();
    // Ten periods and more pile up at the server meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    uint32_t frames = 0;
    ASSERT_EQ(client->GetNextPacketSize(&frames), 0);
    EXPECT_EQ(frames, period);
  }
}

INSTANTIATE_TEST_SUITE_P(SinkRates, LoopbackBesideALowLatencyPlayer,
                         ::testing::Values(PlayerRow{"At48000Hz", 48000}, PlayerRow{"At44100Hz", 44100}),
                         [](const ::testing::TestParamInfo<PlayerRow>& info) { return std::string(info.param.name); });

TEST(AudioDefaultSink, IsPresentOnlyWhereTheServerHasAPlaybackDevice) {
  if (std::system("command -v pulseaudio >/dev/null 2>&1") != 0) GTEST_SKIP() << "pulseaudio is not installed";
  PrivateSoundServer bare;
  ASSERT_TRUE(bare.Started());
  PrivateSoundServer withSink({"module-null-sink sink_name=zqtest_private"});
  ASSERT_TRUE(withSink.Started());
  struct Row {
    const char* name;
    std::string address;
    int expected;  // 1, 0, or -1 for any error
  };
  const Row rows[] = {
      {"a server without sinks", bare.Address(), 0},
      {"a server with a null sink", withSink.Address(), 1},
      {"no server", "unix:/nonexistent/zqtest/native", -1},
  };
  // The test override names a device, not the server's default.
  plat::SetAudioDefaultDeviceOverride(plat::kAudioFlowRender, "zqtest_private");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedSoundServerAddress address(row.address);
    const int present = plat::AudioDefaultSinkPresent();
    if (row.expected < 0) {
      EXPECT_LT(present, 0);
    } else {
      EXPECT_EQ(present, row.expected);
    }
  }
  plat::SetAudioDefaultDeviceOverride(plat::kAudioFlowRender, nullptr);
}

// A server that takes the connection but never answers (stopped, hung) is
// told apart from one that is not there: the question ends at its bound
// with a timeout.
TEST(AudioDefaultSink, AServerThatDoesNotAnswerEndsTheQuestionWithATimeout) {
  if (std::system("command -v pulseaudio >/dev/null 2>&1") != 0) GTEST_SKIP() << "pulseaudio is not installed";
  PrivateSoundServer stopped({"module-null-sink sink_name=zqtest_stopped"});
  ASSERT_TRUE(stopped.Started());
  ScopedSoundServerAddress address(stopped.Address());
  stopped.Pause(true);
  EXPECT_EQ(plat::AudioDefaultSinkPresent(), plat::kAudioErrTimeout);
  stopped.Pause(false);
  EXPECT_EQ(plat::AudioDefaultSinkPresent(), 1);
}

TEST_F(AudioLoopbackTest, EndpointListsHoldTheSinkAndNoMonitor) {
  NullSink sink(44100, "s16le", 2);
  ASSERT_TRUE(sink.Loaded());
  std::vector<plat::AudioEndpoint> sinks;
  std::vector<plat::AudioEndpoint> sources;
  ASSERT_EQ(plat::ListAudioEndpoints(plat::kAudioFlowRender, &sinks), 0);
  ASSERT_EQ(plat::ListAudioEndpoints(plat::kAudioFlowCapture, &sources), 0);
  EXPECT_TRUE(std::any_of(sinks.begin(), sinks.end(), [&](const plat::AudioEndpoint& e) { return e.id == sink.Name(); }));
  EXPECT_TRUE(std::none_of(sources.begin(), sources.end(),
                           [&](const plat::AudioEndpoint& e) { return e.id == sink.Name() + ".monitor"; }));
}

}  // namespace
