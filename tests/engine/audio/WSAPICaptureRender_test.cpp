/*
 * Tests a capture-and-render audio object in three areas: how it turns capture formats into 16-bit
 * PCM, how it converts captured packets into its fixed-size output buffer, and how it fails when
 * the playback device is missing. Each case builds its own CWSAPICaptureRender, so no state is
 * carried between rows or tests. Checks on log output go through a LogCapture that stays alive for
 * the whole test.
 */
#include "engine/audio/WSAPICaptureRender.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/LogCapture_test_helper.h"
#include "base/zqlog/ZQLog.h"
#include "engine/audio/CoreAudioCapture.h"
#include "platform/PlatAudioLoopback.h"

namespace {

// Builds a WaveFormatEx from a few fields and derives the rest. nBlockAlign is channels*bits/8 and
// nAvgBytesPerSec is nBlockAlign*rate, so stereo 48 kHz at 32 bits gives 8 and 384000, and at 16
// bits gives 4 and 192000. Expected rows can then be compared field by field against what the
// render object rewrites. cbSize is set to 22 only for the extensible tag.
WaveFormatEx Format(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t validBits = 0,
                    plat::WaveSubFormat sub = plat::WaveSubFormat::kNone, uint32_t mask = 0) {
  WaveFormatEx f;
  f.wFormatTag = tag;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
  f.nAvgBytesPerSec = f.nBlockAlign * rate;
  f.cbSize = tag == plat::kWaveFormatExtensible ? 22 : 0;
  f.wValidBitsPerSample = validBits;
  f.SubFormat = sub;
  f.dwChannelMask = mask;
  return f;
}

// One table case. `out` is read only when `accepted` is true. A null `line` means the failure line
// must not show up at all.
struct AdjustRow {
  const char* name;
  WaveFormatEx in;
  bool accepted;
  WaveFormatEx out;   // expected when accepted
  const char* line;   // expected log line, or null for none
};

TEST(WSAPICaptureRender, AdjustFormatTo16BitsTable) {
  LogCapture log;
  using plat::WaveSubFormat;
  const AdjustRow rows[] = {
      {"float stereo 48 kHz", Format(3, 2, 48000, 32), true, Format(1, 2, 48000, 16), nullptr},
      {"extensible float 5.1", Format(0xFFFE, 6, 48000, 32, 32, WaveSubFormat::kIeeeFloat, 0x3F), true,
       Format(0xFFFE, 6, 48000, 16, 16, WaveSubFormat::kPcm, 0x3F), nullptr},
      {"16-bit PCM is taken as it is", Format(1, 2, 44100, 16), true, Format(1, 2, 44100, 16), nullptr},
      {"extensible 16-bit PCM is taken as it is", Format(0xFFFE, 2, 48000, 16, 16, WaveSubFormat::kPcm, 3), true,
       Format(0xFFFE, 2, 48000, 16, 16, WaveSubFormat::kPcm, 3), nullptr},
      {"8-bit PCM", Format(1, 2, 44100, 8), false, {}, "AdjustFormatTo16Bits failed! unsupport format:1"},
      {"A-law", Format(6, 1, 8000, 8), false, {}, "AdjustFormatTo16Bits failed! unsupport format:6"},
      {"extensible 24-bit PCM", Format(0xFFFE, 2, 48000, 24, 24, WaveSubFormat::kPcm, 3), false, {}, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CWSAPICaptureRender render;
    WaveFormatEx f = row.in;
    // The failure count is taken before the call, so a row with no expected line can show that
    // this call added no failure line.
    const int before = log.Count("AdjustFormatTo16Bits failed!");
    EXPECT_EQ(render.AdjustFormatTo16Bits(&f), row.accepted);
    if (row.accepted) {
      EXPECT_EQ(f.wFormatTag, row.out.wFormatTag);
      EXPECT_EQ(f.nChannels, row.out.nChannels);
      EXPECT_EQ(f.nSamplesPerSec, row.out.nSamplesPerSec);
      EXPECT_EQ(f.wBitsPerSample, 16);
      EXPECT_EQ(f.nBlockAlign, row.out.nBlockAlign);
      EXPECT_EQ(f.nAvgBytesPerSec, row.out.nAvgBytesPerSec);
      EXPECT_EQ(f.wValidBitsPerSample, row.out.wValidBitsPerSample);
      EXPECT_EQ(f.SubFormat, row.out.SubFormat);
      EXPECT_EQ(f.dwChannelMask, row.out.dwChannelMask);
    }
    // Logging a marker unique to the row and waiting for it means lines written by
    // AdjustFormatTo16Bits have reached the capture before the counts below are read.
    const std::string marker = std::string("adjust row done: ") + row.name;
    LOGF_INFO("%s", marker.c_str());
    ASSERT_EQ(log.WaitFor(marker), 1);
    if (row.line != nullptr) {
      EXPECT_EQ(log.Count(row.line), 1);
    } else {
      // Rows with no expected line include the rejected extensible 24-bit case, so that rejection
      // must happen without the "failed!" line.
      EXPECT_EQ(log.Count("AdjustFormatTo16Bits failed!"), before);
    }
  }
}

class ConvertPacketTest : public ::testing::Test {
 protected:
  CWSAPICaptureRender render;
};

TEST_F(ConvertPacketTest, SilentPacketConvertsAsZerosWhateverItsBytesHold) {
  ASSERT_TRUE(render.Converter().OpenStream(2, 44100, 2, 44100));
  // 441 stereo 16-bit frames are 1764 bytes, all set to a nonzero pattern so the silent flag's
  // zeroing is visible.
  const std::vector<uint8_t> noise(441 * 4, 0x5A);
  EXPECT_EQ(render.ConvertPacket(noise.data(), 441, plat::kAudioPacketSilent), 441u);
  ASSERT_EQ(render.OutputLength(), 441 * 4);
  const std::vector<uint8_t> out(render.OutputBuffer(), render.OutputBuffer() + render.OutputLength());
  EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0));

  // With flags 0 the same bytes must pass through, so the zeros above come from the flag and not
  // from the converter.
  EXPECT_EQ(render.ConvertPacket(noise.data(), 441, 0), 441u);
  ASSERT_EQ(render.OutputLength(), 441 * 4);
  EXPECT_EQ(render.OutputBuffer()[0], 0x5A) << "a packet without the flag keeps its bytes";
}

TEST_F(ConvertPacketTest, PacketTooLongForTheOutputIsConvertedInSlices) {
  // 10 ms at 48 kHz becomes 1920 frames at 192 kHz: 7680 bytes, more than the
  // 4096-byte output holds.
  ASSERT_TRUE(render.Converter().OpenStream(2, 48000, 2, 192000));
  std::vector<int16_t> packet(480 * 2);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<int16_t>(i * 13);
  const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());
  uint32_t done = 0;
  long produced = 0;
  int slices = 0;
  // The slice cap of 10 ends the loop if ConvertPacket keeps taking too few frames. The offset
  // advances by `taken` frames of 4 bytes each.
  while (done < 480 && slices < 10) {
    const uint32_t taken = render.ConvertPacket(bytes + done * 4, 480 - done, 0);
    ASSERT_GT(taken, 0u);
    ASSERT_GT(render.OutputLength(), 0) << "every slice yields sound";
    ASSERT_LT(render.OutputLength(), CWSAPICaptureRender::kOutputCapacity);
    done += taken;
    // OutputLength is in bytes; dividing by 4 counts output frames, so the total can be compared
    // with the 1920 frames expected from 480 input frames.
    produced += render.OutputLength() / 4;
    ++slices;
  }
  EXPECT_EQ(done, 480u);
  EXPECT_GE(slices, 2);
  // Only the resampler's filter delay (16 input frames, 64 output frames) is held back.
  EXPECT_GE(produced, 1920 - 64);
}

TEST(WSAPICaptureRender, MissingPlaybackDeviceFailsCreationAndReleaseCleansUp) {
  LogCapture log;
  // Pointing the default render device at a name that does not exist makes CaptureCreate fail at
  // device lookup. The override is cleared at the end so later tests see the real default.
  plat::SetAudioDefaultDeviceOverride(plat::kAudioFlowRender, "zqtest_no_such_sink");
  CWSAPICaptureRender render;
  render.Release();  // nothing acquired yet: harmless
  AudioCaptureParams params{44100, 16, 2, 4096};
  EXPECT_FALSE(render.CaptureCreate(&params));
  EXPECT_FALSE(render.Started());
  EXPECT_FALSE(render.GetBuffer());
  // The nonzero starting value only gives the call something to overwrite. The test checks the
  // return value alone.
  uint32_t frames = 7;
  EXPECT_FALSE(render.GetNextPacketSize(&frames));
  render.Release();
  plat::SetAudioDefaultDeviceOverride(plat::kAudioFlowRender, nullptr);
  EXPECT_EQ(log.WaitFor("GetDefaultDevice failed! bType:1"), 1);
}

}  // namespace
