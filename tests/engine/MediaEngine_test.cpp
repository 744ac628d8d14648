// The media engine's connection, encoder choice, owner-interface slots,
// audio send path, recording control and receive operations.
#include "engine/MediaEngine.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}

#include <cstdint>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/video/HwEncoderSeam_test_helper.h"
#include "engine/MediaTools_test_helper.h"
#include "engine/record/TsReader_test_helper.h"
#include "engine/video/ZQH264Stream_test_helper.h"
#include "engine/video/ZQH264_Codec_Common.h"
#include "base/LogCapture_test_helper.h"
#include "base/ZQTestDir_test_helper.h"

namespace {

// Create fails on a port of 0, so the tests connect here instead, and the terminal's audio peer
// port reads this value back.
constexpr uint16_t kNowherePort = 5000;  // nothing listens there; UDP sends to it are fine

// A probe for SetHardwareProbes that reports the encoder as missing; with both probes set to this,
// each engine ends up on x264.
bool NoHardware() { return false; }
// A probe that reports the encoder as present; whether that encoder then opens depends on the
// variants the engine is given.
bool HardwareThere() { return true; }


// An engine of 640 x 360 at 25 fps, 1024 kbit/s, quality row 2, on a
// machine without hardware encoders unless a test says otherwise.
class EngineTest : public ::testing::Test {
 protected:
  // The hardware flag is 1, but Make installs NoHardware probes, so the fixture's engine still
  // encodes with x264.
  void SetUp() override { Make(640, 360, 1); }
  // Closes any engine a failed assertion left open; Close on an engine that is already closed does
  // nothing.
  void TearDown() override {
    if (engine) engine->Close();
  }
  // Assigning to the unique_ptr destroys the previous engine; the probes are reset to NoHardware
  // each time, so a test that wants other probes must set them after calling Make.
  void Make(int width, int height, int hardware) {
    // The arguments are width, height, frame rate, kbit/s, quality row and hardware switch.
    engine = std::make_unique<CTerminal>(width, height, 25, 1024, 2, hardware);
    engine->SetHardwareProbes(&NoHardware, &NoHardware);
  }
  // The Create arguments after the two addresses and the port are FEC method 1 (logged as "fix"),
  // redundancy 0, group 22 and nack 0; Create returns 1 when it opens and 0 when it refuses.
  int Open() { return engine->Create("127.0.0.1", "127.0.0.1", kNowherePort, 1, 0, 22, 0); }

  // Each chunk is sent with kEnginePcmBlockBytes as its length, which the refusal test shows is
  // 4096.
  static std::vector<std::vector<uint8_t>> SineChunks(int chunks) { return StereoSineChunks(1000.0, chunks); }

  // Declared before engine, so it is built first and destroyed last, and it still catches what the
  // engine logs while closing.
  LogCapture log;
  std::unique_ptr<CTerminal> engine;
};

// ---- Create and Close ------------------------------------------------------------------------------

TEST_F(EngineTest, OpensClosesAndOpensAgainWithTheDropIntervalBackToZero) {
  ASSERT_EQ(1, Open());
  EXPECT_EQ(0, engine->IsClosed());
  EXPECT_EQ(1, engine->Terminal()->IsOnline());
  EXPECT_NE(nullptr, engine->VideoQueue());
  EXPECT_FALSE(engine->IsHardwareInUse());
  // Accepted with 1 only because the engine is open.
  EXPECT_EQ(1, engine->SetFrameDropInterval(3));

  engine->Close();
  EXPECT_EQ(1, engine->IsClosed());
  EXPECT_EQ(0, engine->Terminal()->IsOnline());
  EXPECT_EQ(nullptr, engine->VideoQueue());
  EXPECT_EQ(3u, engine->GetFrameDropInterval());  // survives Close; Create resets it
  engine->Close();                                 // nothing on a closed engine

  // A second Open on the same object must succeed after Close.
  ASSERT_EQ(1, Open());
  EXPECT_EQ(0u, engine->GetFrameDropInterval());
  EXPECT_EQ(1, engine->Terminal()->IsOnline());
  log.Settle();
  // Two create lines, one for each successful Open; quality row 2 prints as veryfast and FEC
  // method 1 as fix.
  EXPECT_EQ(2, log.Count("MediaEngine create with VideoQuality:veryfast JittBuff:0 Fec:fix RedunRatio:0 Group:22 "
                         "Nack:0"));
  // The local port prints as 0 because Create is given no local port.
  EXPECT_EQ(2, log.Count("IFace_OnlineUser success with type:3  Local ip:127.0.0.1 port:0  Remote ip:127.0.0.1 "
                         "port:5000!"));
}

TEST_F(EngineTest, ASecondCreateWhileOpenIsRefusedAndChangesNothing) {
  ZQTestDir dir;
  ASSERT_EQ(1, Open());
  ASSERT_EQ(1, engine->SetFrameDropInterval(3));
  ASSERT_EQ(1, engine->StartCapUpStream(dir.file("up.ts").c_str()));
  // Kept so the refused Create can be shown not to swap the video queue.
  const DualQueId queue = engine->VideoQueue();

  // Different port and parameters, yet Create returns 0 and the first connection's state stays as
  // it was.
  EXPECT_EQ(0, engine->Create("127.0.0.1", "127.0.0.1", kNowherePort + 10, 0, 30, 22, 0));
  EXPECT_EQ(0, engine->IsClosed());
  EXPECT_EQ(1, engine->IsUpRecording());
  EXPECT_EQ(3u, engine->GetFrameDropInterval());
  EXPECT_EQ(queue, engine->VideoQueue());
  EXPECT_EQ(1, engine->Terminal()->IsOnline());
  // Still the first port, not kNowherePort + 10.
  EXPECT_EQ(kNowherePort, engine->Terminal()->GetAudioPeerPort());
  // The first connection goes on sending.
  for (const auto& chunk : SineChunks(4)) engine->SendAudioData(chunk.data(), kEnginePcmBlockBytes);
  // The bound is 3 of the 4 chunks rather than 4, which allows for a chunk that yields no encoded
  // frame.
  EXPECT_GE(engine->Terminal()->GetAudioFrameCount(), 3u);
  log.Settle();
  EXPECT_EQ(1, log.Count("MediaEngine create failed, should close:0 first!"));
  // Only the first Create got as far as its create line.
  EXPECT_EQ(1, log.Count("MediaEngine create with"));
}

TEST_F(EngineTest, AFailedConnectionLeavesTheEngineClosedAndReadyForTheNext) {
  // A port of 0 makes the transport's online call fail, and the engine stays closed.
  EXPECT_EQ(0, engine->Create("127.0.0.1", "127.0.0.1", 0, 1, 0, 22, 0));  // no port
  EXPECT_EQ(1, engine->IsClosed());
  EXPECT_EQ(nullptr, engine->VideoQueue());
  // Refused with 0 because the failed Create left the engine closed.
  EXPECT_EQ(0, engine->SetFrameDropInterval(2));
  // A null remote address fails the same way and is logged as "null".
  EXPECT_EQ(0, engine->Create(nullptr, "127.0.0.1", kNowherePort, 1, 0, 22, 0));
  EXPECT_EQ(1, engine->IsClosed());
  // The two failures leave nothing behind that blocks a good connection.
  ASSERT_EQ(1, Open());
  log.Settle();
  EXPECT_EQ(1, log.Count("IFace_OnlineUser failed with type:3  Local ip:127.0.0.1 port:0  Remote ip:127.0.0.1 "
                         "port:0!"));
  EXPECT_EQ(1, log.Count("IFace_OnlineUser failed with type:3  Local ip:127.0.0.1 port:0  Remote ip:null "
                         "port:5000!"));
}

// One row of the create-parameter table: the engine's quality row and frame rate, the transport
// values handed to Create, and the exact line expected.
struct CreateParamsCase {
  const char* name;
  int quality;
  int frameRate;
  int fecMethod, redundancy, group, nack;
  const char* line;  // the create line
};

class EngineCreateParams : public ::testing::TestWithParam<CreateParamsCase> {};

// Builds an engine with the row's quality and frame rate, opens it, and checks the transport got
// each value and the log line spelled them out.
TEST_P(EngineCreateParams, HandsTheTransportItsParametersAndFrameRateAndLogsThem) {
  const CreateParamsCase& c = GetParam();
  LogCapture log;
  CTerminal engine(640, 360, c.frameRate, 1024, c.quality, 1);
  engine.SetHardwareProbes(&NoHardware, &NoHardware);
  ASSERT_EQ(1, engine.Create("127.0.0.1", "127.0.0.1", kNowherePort, c.fecMethod, c.redundancy, c.group, c.nack));
  const TransParams params = engine.Terminal()->GetTransParams();
  EXPECT_EQ(c.fecMethod, params.fecMethod);
  EXPECT_EQ(c.redundancy, params.redundancyPercent);
  EXPECT_EQ(c.group, params.fecGroupSize);
  EXPECT_EQ(0, params.jitterBufferMs);
  // Integer division gives the interval: 25 fps is 40 ms, 20 is 50, 10 is 100 and 30 is 33.
  EXPECT_EQ(1000u / static_cast<uint32_t>(c.frameRate), engine.Terminal()->GetFrameIntervalMs());
  engine.Close();
  log.Settle();
  // The whole create line must appear exactly once at info level.
  EXPECT_EQ(1, log.Count(std::string("[LOG_INFO] ") + c.line)) << c.line;
  // The transport-parameter line always reports a jitter buffer of 0, whatever the row asks for.
  EXPECT_EQ(1, log.Count("IFace_SetTransParams with buff:0  fec method:" + std::to_string(c.fecMethod) +
                         " ratio:" + std::to_string(c.redundancy) + " group:" + std::to_string(c.group) +
                         " nack:" + std::to_string(c.nack) + "!"));
}

// FEC method 0 prints as auto and any other value as fix, 3 included; quality 0, 2, 7 and 9 name
// the ultrafast, veryfast, slower and placebo rows, 12 is clamped to the last row and -3 to the
// first.
const CreateParamsCase kCreateParams[] = {
    {"AutomaticRedundancyWithNack", 2, 25, 0, 30, 12, 1,
     "MediaEngine create with VideoQuality:veryfast JittBuff:0 Fec:auto RedunRatio:30 Group:12 Nack:1"},
    {"FixedRedundancy", 0, 20, 1, 20, 22, 0,
     "MediaEngine create with VideoQuality:ultrafast JittBuff:0 Fec:fix RedunRatio:20 Group:22 Nack:0"},
    {"AnyOtherMethodIsFixed", 7, 10, 3, 10, 40, 0,
     "MediaEngine create with VideoQuality:slower JittBuff:0 Fec:fix RedunRatio:10 Group:40 Nack:0"},
    {"LastPresetRow", 9, 30, 1, 0, 22, 0,
     "MediaEngine create with VideoQuality:placebo JittBuff:0 Fec:fix RedunRatio:0 Group:22 Nack:0"},
    {"QualityBeyondTheTableTakesItsLastRow", 12, 25, 1, 0, 22, 0,
     "MediaEngine create with VideoQuality:placebo JittBuff:0 Fec:fix RedunRatio:0 Group:22 Nack:0"},
    {"NegativeQualityTakesTheFirstRow", -3, 25, 1, 0, 22, 0,
     "MediaEngine create with VideoQuality:ultrafast JittBuff:0 Fec:fix RedunRatio:0 Group:22 Nack:0"},
};

// The row's name becomes the test's name, so each name in the table must be unique and a valid
// identifier.
INSTANTIATE_TEST_SUITE_P(Settings, EngineCreateParams, ::testing::ValuesIn(kCreateParams),
                         [](const ::testing::TestParamInfo<CreateParamsCase>& info) { return info.param.name; });

TEST_F(EngineTest, AnOddEncodedSizeIsMadeEvenAndOpens) {
  // Both odd sizes are rounded down to even, 641 x 361 to 640 x 360.
  Make(641, 361, 1);
  engine->SetHardwareProbes(&HardwareThere, &HardwareThere);
  EXPECT_EQ(640, engine->GetWidth());
  EXPECT_EQ(360, engine->GetHeight());
  ASSERT_EQ(1, Open());
  ASSERT_NE(nullptr, engine->X264Encoder());
  // x264 works on the size the rest of the engine lays its pictures out in.
  const Bytes picture = ColourBarsI420(640, 360, 0);
  // The output capacity, three bytes a pixel, is passed as Encode's last argument.
  std::vector<uint8_t> out(640 * 360 * 3);
  std::vector<uint32_t> nals(kX264MaxNals);
  EXPECT_GT(engine->X264Encoder()->Encode(picture.data(), out.data(), nals.data(), nullptr, nullptr,
                                          static_cast<int>(out.size())),
            0);
}

// ---- Encoder choice ----------------------------------------------------------------------------------

// A hardware probe that has FFmpeg say something, as the real ones do when
// FFmpeg cannot open the encoder.
bool ProbeThatSpeaks() {
  // A null context at error level, the same route a failed encoder open inside FFmpeg takes.
  av_log(nullptr, AV_LOG_ERROR, "zq hardware probe message\n");
  // Reports no hardware, so Create goes on to the next probe and then to x264.
  return false;
}

// Puts FFmpeg's log routing back as the test found it.
class FFmpegBridgeState {
 public:
  // Remembers whether FFmpeg's log was bridged when the test began.
  FFmpegBridgeState() : m_bridged(ZQ_FFmpegRegistered()) {}
  // Registers or unregisters the bridge again, so later tests in the process find it as before.
  ~FFmpegBridgeState() {
    if (m_bridged) {
      ZQ_FFmpegRegister();
    } else {
      ZQ_FFmpegUnregister();
    }
  }

 private:
  bool m_bridged;
};

// The hardware probes of a process's first Create run before the engine has
// made any codec: what FFmpeg says there reaches the log too, not the
// standard error stream.
TEST(EngineFfmpegLog, WhatFFmpegSaysInTheFirstCreatesHardwareProbesReachesTheLog) {
  FFmpegBridgeState restore;
  // Unbridged, so only the first Create can be what routes the probes' messages to the log.
  ZQ_FFmpegUnregister();  // as in a process that has not made a codec yet
  LogCapture log;
  {
    // Scoped so the engine is destroyed before the log is settled and counted.
    CTerminal engine(640, 360, 25, 1024, 2, 1);
    engine.SetHardwareProbes(&ProbeThatSpeaks, &ProbeThatSpeaks);
    ASSERT_EQ(1, engine.Create("127.0.0.1", "127.0.0.1", kNowherePort, 1, 0, 22, 0));
    engine.Close();
  }
  log.Settle();
  // Two messages, one from each probe, because both are ProbeThatSpeaks and both ran inside the
  // first Create.
  EXPECT_EQ(2, log.Count("[LOG_ERROR] zq hardware probe message"));
}

// Whether the encoder's next picture is an IDR picture, from what it makes.
bool NextPictureIsIdr(CX264_Encoder* x264, int frame) {
  // The frame index changes the picture, so successive calls do not encode identical input.
  const Bytes picture = ColourBarsI420(640, 360, frame);
  std::vector<uint8_t> out(640 * 360 * 3);
  std::vector<uint32_t> nals(kX264MaxNals);
  const int len = x264->Encode(picture.data(), out.data(), nals.data(), nullptr, nullptr,
                               static_cast<int>(out.size()));
  // NAL unit type 5 is a coded slice of an IDR picture in H.264, so a single one marks the access
  // unit as IDR.
  for (const NalInfo& n : ListNals(out.data(), len)) {
    if (n.type == 5) return true;
  }
  return false;
}

struct EncoderChoiceCase {
  const char* name;
  int hardware;
  bool qsv;      // what the Quick Sync probe says
  bool nvenc;    // what the NVENC probe says
  bool standIn;  // the hardware encoders open on FFmpeg's libx264 (NV12 input)
  bool hwInUse;  // a hardware encoder encodes
  std::vector<const char*> lines;   // logged once each
  std::vector<const char*> absent;  // not logged
};

class EngineEncoderChoice : public ::testing::TestWithParam<EncoderChoiceCase> {};

TEST_P(EngineEncoderChoice, PicksTheFirstHardwareEncoderThatOpensElseX264AndLogsEveryStep) {
  const EncoderChoiceCase& c = GetParam();
  LogCapture log;
  // Both hardware variants are opened on FFmpeg's libx264 with NV12 input, so a "hardware" encoder
  // can open without the hardware.
  const FFmpegH264Variant qsv = OnSoftwareEncoder(QsvH264Variant(), AV_PIX_FMT_NV12);
  const FFmpegH264Variant nvenc = OnSoftwareEncoder(NvencH264Variant(), AV_PIX_FMT_NV12);
  CTerminal engine(640, 360, 25, 1024, 2, c.hardware);
  engine.SetHardwareProbes(c.qsv ? &HardwareThere : &NoHardware, c.nvenc ? &HardwareThere : &NoHardware);
  if (c.standIn) engine.SetHardwareVariants(&qsv, &nvenc);
  ASSERT_EQ(1, engine.Create("127.0.0.1", "127.0.0.1", kNowherePort, 1, 0, 22, 0));
  EXPECT_EQ(c.hwInUse, engine.IsHardwareInUse());
  // The queue's elements hold a picture in the input format of the encoder in use.
  ASSERT_NE(nullptr, engine.VideoQueue());
  // For 640 x 360 the NV12 buffer is 640*360*3/2 = 345600 bytes; 640 is already a multiple of the
  // 16-byte alignment.
  const int hwFrame = av_image_get_buffer_size(AV_PIX_FMT_NV12, 640, 360, 16);
  // A hardware element holds the NV12 picture plus kEngineHwPackExtraBytes plus 8, with the low
  // three bits cleared, a multiple of 8; an x264 element is kEngineVideoPackBytes plus 8.
  EXPECT_EQ(c.hwInUse ? ((hwFrame + kEngineHwPackExtraBytes + 8) & ~7) : kEngineVideoPackBytes + 8,
            engine.VideoQueue()->nStride);
  // A key-frame request reaches x264 only when x264 is the encoder in use.
  CX264_Encoder* x264 = engine.X264Encoder();
  ASSERT_NE(nullptr, x264);
  // x264 exists and opens even when a hardware encoder is in use, so its first picture is IDR in
  // every row.
  EXPECT_TRUE(NextPictureIsIdr(x264, 0));  // the first after the open
  EXPECT_FALSE(NextPictureIsIdr(x264, 1));
  engine.OnRemoteIdrRequest();
  // When hardware encodes, the request goes elsewhere and x264's third picture stays non-IDR.
  EXPECT_EQ(!c.hwInUse, NextPictureIsIdr(x264, 2));
  engine.Close();
  log.Settle();
  for (const char* line : c.lines) EXPECT_EQ(1, log.Count(line)) << line;
  for (const char* line : c.absent) EXPECT_EQ(0, log.Count(line)) << line;
}

// Quick Sync is tried first, and when it opens NVENC is never probed, so no line mentions Nvi;
// with the switch at 0, x264 encodes even when an encoder opened, and the disable line follows the
// probing.
const EncoderChoiceCase kEncoderChoices[] = {
    {"NoHardware",
     1,
     false,
     false,
     false,
     false,
     {"Qsv Hardware Encode is Not support by this machine!", "Nvi Hardware Encode is Not support by this machine!"},
     {"Hardware encode is disable!", "will use other enc!"}},
    {"ProbesSayYesButNeitherOpens",
     1,
     true,
     true,
     false,
     false,
     {"Qsv Hardware Encode is support by this machine!", "QsvH264 Enc open failed, will use other enc!",
      "NviH264 Enc not support, will use other enc!"},
     {"Hardware encode is disable!", "Not support by this machine!", "open success!"}},
    {"OnlyNvencProbeSaysYes",
     1,
     false,
     true,
     false,
     false,
     {"Qsv Hardware Encode is Not support by this machine!", "NviH264 Enc not support, will use other enc!"},
     {"Nvi Hardware Encode is Not support by this machine!"}},
    {"HardwareSwitchedOff",
     0,
     true,
     false,
     false,
     false,
     {"Qsv Hardware Encode is support by this machine!", "QsvH264 Enc open failed, will use other enc!",
      "Nvi Hardware Encode is Not support by this machine!", "Hardware encode is disable! use x264 enc!"},
     {}},
    // Quick Sync opens: NVENC is neither tried nor said to be missing.
    {"QuickSyncOpensFirst",
     1,
     true,
     true,
     true,
     true,
     {"Qsv Hardware Encode is support by this machine!", "QsvH264 Enc open success!, support qsv hardware enc!"},
     {"Nvi", "Hardware encode is disable!", "will use other enc!"}},
    {"NvencOpensWithoutQuickSync",
     1,
     false,
     true,
     true,
     true,
     {"Qsv Hardware Encode is Not support by this machine!", "NviH264 Enc open success!, support nvi hardware enc!"},
     {"Nvi Hardware Encode is Not support by this machine!", "Hardware encode is disable!", "will use other enc!"}},
    // The open Quick Sync encoder stays idle: x264 encodes from I420 elements.
    {"HardwareSwitchedOffWithQuickSyncOpen",
     0,
     true,
     true,
     true,
     false,
     {"QsvH264 Enc open success!, support qsv hardware enc!", "Hardware encode is disable! use x264 enc!"},
     {"Nvi", "will use other enc!"}},
};

INSTANTIATE_TEST_SUITE_P(Probes, EngineEncoderChoice, ::testing::ValuesIn(kEncoderChoices),
                         [](const ::testing::TestParamInfo<EncoderChoiceCase>& info) { return info.param.name; });

TEST_F(EngineTest, WithHardwareSwitchedOffARemoteKeyFrameRequestReachesX264) {
  Make(640, 360, 0);
  engine->SetHardwareProbes(&HardwareThere, &HardwareThere);
  ASSERT_EQ(1, Open());
  CX264_Encoder* x264 = engine->X264Encoder();
  ASSERT_NE(nullptr, x264);
  EXPECT_TRUE(NextPictureIsIdr(x264, 0));  // the first after the open
  EXPECT_FALSE(NextPictureIsIdr(x264, 1));
  engine->OnRemoteIdrRequest();
  EXPECT_TRUE(NextPictureIsIdr(x264, 2));
  // One request gives one IDR picture; the next is again a non-IDR picture.
  EXPECT_FALSE(NextPictureIsIdr(x264, 3));
}

// ---- Owner-interface slots and readings ---------------------------------------------------------------

TEST_F(EngineTest, TheFrameDropIntervalIsTakenOnlyWhileOpen) {
  // Closed: the value is refused with 0 and the reading stays at 0.
  EXPECT_EQ(0, engine->SetFrameDropInterval(3));
  EXPECT_EQ(0u, engine->GetFrameDropInterval());
  // While closed there is no encoder to reach, and the call must simply return.
  engine->OnRemoteIdrRequest();  // nothing to reach while closed
  ASSERT_EQ(1, Open());
  EXPECT_EQ(1, engine->SetFrameDropInterval(3));
  EXPECT_EQ(3u, engine->GetFrameDropInterval());
  EXPECT_EQ(1, engine->SetFrameDropInterval(0));  // 0 stops dropping
  EXPECT_EQ(0u, engine->GetFrameDropInterval());
  // The transport reaches the engine through the terminal's slot.
  EXPECT_EQ(1, engine->Terminal()->SetFrameDropInterval(2));
  EXPECT_EQ(2u, engine->GetFrameDropInterval());
  engine->Close();
  // Refused once closed, and the last value set while open, 2, still reads back.
  EXPECT_EQ(0, engine->SetFrameDropInterval(4));
  EXPECT_EQ(2u, engine->GetFrameDropInterval());
}

TEST_F(EngineTest, LossRatesReadAllLostAndBitRatesZeroWhileOffline) {
  // Starting at 0 shows the readings of 100 come from the engine.
  float v1 = 0, v2 = 0, a1 = 0, a2 = 0;
  engine->GetLossRates(&v1, &v2, &a1, &a2);
  EXPECT_EQ(100.0f, v1);
  EXPECT_EQ(100.0f, v2);
  EXPECT_EQ(100.0f, a1);
  EXPECT_EQ(100.0f, a2);
  // Starting at 1 shows the zeros were written by the engine, not left in place.
  float b[4] = {1, 1, 1, 1};
  engine->GetBitrate(&b[0], &b[1], &b[2], &b[3]);
  for (float f : b) EXPECT_EQ(0.0f, f);
}

// ---- Audio send path -------------------------------------------------------------------------------

// What AAC object 0 makes of `chunks`: the frames with bytes, from an encoder
// of its own fed the same input.
std::vector<std::vector<uint8_t>> ReferenceFrames(const std::vector<std::vector<uint8_t>>& chunks) {
  // An encoder of its own, fed the same chunks, so nothing the engine holds affects the expected
  // frames.
  CZQAudioFdkAac aac;
  EXPECT_EQ(1, aac.Open());
  std::vector<std::vector<uint8_t>> frames;
  for (const auto& chunk : chunks) {
    // The same capacity the engine uses for one chunk's frame list.
    std::vector<uint8_t> list(kEngineAudioStreamBufBytes);
    int total = 0;
    // total receives how many bytes of length-prefixed records were written to list.
    aac.Encode(chunk.data(), static_cast<uint32_t>(chunk.size()), list.data(), static_cast<int>(list.size()), &total);
    // Zero-length records are passed over by the walk, so only frames with bytes are kept.
    MediaEngine_WalkAacFrames(
        list.data(), total,
        [](void* user, const uint8_t* f, int len) {
          static_cast<std::vector<std::vector<uint8_t>>*>(user)->emplace_back(f, f + len);
        },
        &frames);
  }
  return frames;
}

TEST_F(EngineTest, EveryEncodedFrameOfAChunkIsHandedToTheTerminal) {
  ASSERT_EQ(1, Open());
  const auto chunks = SineChunks(6);
  // The expected count comes from the reference encoder, so the test does not depend on how many
  // frames each chunk yields.
  const size_t expected = ReferenceFrames(chunks).size();
  // At least 5 frames from 6 chunks, so the comparison below is not a trivial one.
  ASSERT_GE(expected, 5u);
  for (const auto& chunk : chunks) engine->SendAudioData(chunk.data(), kEnginePcmBlockBytes);
  // Exactly as many frames as the reference made: none lost and none doubled.
  EXPECT_EQ(expected, engine->Terminal()->GetAudioFrameCount());
  log.Settle();
  EXPECT_EQ(0, log.Count("SendAudioStreamData failed"));  // no empty record reached the terminal
}

TEST_F(EngineTest, AnEmptyChunkIsRefusedWithItsLineAndAClosedEngineTakesNothing) {
  const auto chunk = SineChunks(1)[0];
  engine->SendAudioData(chunk.data(), kEnginePcmBlockBytes);  // closed: not even a line
  // Also closed, and also silent: the single "unLen:0" line below comes from the call after Open.
  engine->SendAudioData(chunk.data(), 0);
  ASSERT_EQ(1, Open());
  engine->SendAudioData(chunk.data(), 0);
  // A null buffer with a real length is refused with its own line.
  engine->SendAudioData(nullptr, kEnginePcmBlockBytes);
  EXPECT_EQ(0u, engine->Terminal()->GetAudioFrameCount());
  log.Settle();
  EXPECT_EQ(1, log.Count("unLen:0, buf:"));
  EXPECT_EQ(1, log.Count("unLen:4096, buf:0!"));
}

TEST_F(EngineTest, NoSoundIsRecordedBeforeTheRecordingsFirstPicture) {
  ZQTestDir dir;
  ASSERT_EQ(1, Open());
  ASSERT_EQ(1, engine->StartCapUpStream(dir.file("up.ts").c_str()));
  // 0 until the recording has seen its first picture.
  EXPECT_EQ(0, engine->GetRecordingStart());
  const auto chunks = SineChunks(6);
  for (const auto& chunk : chunks) engine->SendAudioData(chunk.data(), kEnginePcmBlockBytes);
  EXPECT_GE(engine->Terminal()->GetAudioFrameCount(), 5u);  // sent all the same
  engine->StopCapUpStream();
  EXPECT_EQ(0, engine->IsUpRecording());
  // Sound alone writes nothing at all, so the file holds no bytes.
  EXPECT_EQ("", ZQTestDir::read(dir.file("up.ts")));
}

// A share with no sound at all (no capture device, no sound server): a still
// screen gives small access units, and the recording must reach the disk
// while the share goes on, not only once the connection closes it. It is
// read while still open, as a player or a user looking at it would, and
// must hold H.264 that FFmpeg decodes.
TEST_F(EngineTest, PicturesWithoutAnySoundReachTheRecordingOnDiskWhileItIsOpen) {
  // ffprobe has to decode the file, so without both tools the test cannot decide.
  if (!MediaToolAvailable("ffmpeg") || !MediaToolAvailable("ffprobe")) GTEST_SKIP() << "no ffmpeg";
  ZQTestDir dir;
  const std::string rec = dir.file("up.ts");
  ASSERT_EQ(1, Open());
  ASSERT_EQ(1, engine->StartCapUpStream(rec.c_str()));
  // A uniform grey frame, three bytes a pixel, the still screen the comment above describes.
  const std::vector<uint8_t> still(640u * 360u * 3u, 0x80);
  // The last field is the first-frame flag, cleared after the first picture is sent.
  GdiFrameDesc desc{0, 0, 640, 360, 25, 1, 1};
  // Pictures at 25 a second until one second of them lies on disk; the
  // bound only ends the test when they never do.
  const auto start = std::chrono::steady_clock::now();
  TsParse onDisk;
  uint64_t lastPts = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    engine->SendVideoData(&desc, 640, 360, static_cast<uint32_t>(still.size()), still.data());
    desc.firstFrame = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    // The whole file is parsed again each round, since only what already lies on disk counts.
    onDisk = TsParseBytes(ZQTestDir::read(rec));
    const auto video = onDisk.PesOf(0x0100);
    // A file with no video PES yet counts as 0.
    lastPts = video.empty() ? 0 : video.back()->pts;
    // At 90 kHz, 90000 ticks is one second of pictures.
    if (lastPts >= 90000) break;
  }
  // No sound source was ever fed, so the terminal saw no audio frames.
  EXPECT_EQ(0u, engine->Terminal()->GetAudioFrameCount());
  ASSERT_GE(lastPts, 90000u) << "the recording on disk holds " << ZQTestDir::read(rec).size() << " bytes";
  std::string out;
  // Prints one csv row: codec, width, height and the count of frames ffprobe decoded.
  ASSERT_EQ(0, RunMediaCommand("ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,"
                               "nb_read_frames -of csv=p=0 '" + rec + "'",
                               &out))
      << out;
  // The row must begin with the codec and size, at position 0.
  EXPECT_EQ(0u, out.find("h264,640,360,")) << out;
  // The key frame and pictures after it: more than the start of the stream.
  EXPECT_GE(std::atoi(out.c_str() + std::string("h264,640,360,").size()), 2) << out;
  engine->StopCapUpStream();
}

// ---- The frame-list walk ------------------------------------------------------------------------------

struct WalkCase {
  const char* name;
  std::vector<uint8_t> list;
  int result;
  std::vector<int> lengths;  // frames handed on, in order
  const char* line;          // logged, or null
};

// A two-byte little-endian length, then len copies of fill; Record(168, 1) is 0xA8, 0x00 and then
// 168 ones.
std::vector<uint8_t> Record(int len, uint8_t fill) {
  std::vector<uint8_t> r = {static_cast<uint8_t>(len & 0xFF), static_cast<uint8_t>(len >> 8)};
  r.insert(r.end(), static_cast<size_t>(len), fill);
  return r;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class EngineAacWalk : public ::testing::TestWithParam<WalkCase> {};

// The walk returns how many frames it handed on, or -1 at the first record it cannot read, and
// frames before the bad record still reach the callback.
TEST_P(EngineAacWalk, HandsOnEveryFrameWithBytesInOrderAndStopsAtABadRecord) {
  const WalkCase& c = GetParam();
  LogCapture log;
  struct Seen {
    std::vector<int> lengths;
    std::vector<uint8_t> firsts;
  } seen;
  const int result = MediaEngine_WalkAacFrames(
      c.list.data(), static_cast<int>(c.list.size()),
      [](void* user, const uint8_t* frame, int len) {
        static_cast<Seen*>(user)->lengths.push_back(len);
        static_cast<Seen*>(user)->firsts.push_back(frame[0]);
      },
      &seen);
  EXPECT_EQ(c.result, result);
  EXPECT_EQ(c.lengths, seen.lengths);
  // Each frame is handed on from its own first byte (fills 1, 2, ...).
  for (size_t i = 0; i < seen.firsts.size(); ++i) EXPECT_EQ(i + 1, seen.firsts[i]);
  log.Settle();
  if (c.line != nullptr) {
    EXPECT_EQ(1, log.Count(c.line));
  }
  // The failure prefix is logged exactly when the row expects a line, and never for a good list.
  EXPECT_EQ(c.line != nullptr ? 1 : 0, log.Count("Audio send failed!"));
}

// A lone 0x05 is too short to hold a length, logged as len:1; 0xC8 0x00 claims 200 bytes with 100
// left; 0x03 0x00 claims 3 with 2 left; zero-length records are neither handed on nor counted.
const WalkCase kWalks[] = {
    {"OneRecord", Record(168, 1), 1, {168}, nullptr},
    {"TwoRecords", Join({Record(168, 1), Record(170, 2)}), 2, {168, 170}, nullptr},
    {"ARecordOfLengthZeroIsPassedOver", Join({Record(0, 9), Record(5, 1)}), 1, {5}, nullptr},
    {"OnlyARecordOfLengthZero", Record(0, 9), 0, {}, nullptr},
    {"EmptyList", {}, 0, {}, nullptr},
    {"LengthCutOff", Join({Record(7, 1), {0x05}}), -1, {7}, "Audio send failed! data len:1 invalid!!"},
    {"RecordLongerThanTheList",
     Join({Record(4, 1), {0xC8, 0x00}, std::vector<uint8_t>(100, 2)}),
     -1,
     {4},
     "Audio send failed! data len:200 invalid!!"},
    {"RecordOneByteTooLong", Join({{0x03, 0x00}, {1, 1}}), -1, {}, "Audio send failed! data len:3 invalid!!"},
};

INSTANTIATE_TEST_SUITE_P(Lists, EngineAacWalk, ::testing::ValuesIn(kWalks),
                         [](const ::testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

// ---- Recording control -----------------------------------------------------------------------------

struct UpStreamCase {
  // One recording-start row: whether the engine is open, which path to pass, the expected result,
  // and the line prefix expected before the path.
  const char* name;
  bool engineOpen;
  const char* file;  // under the test directory; "" an empty path; null a null path
  int result;
  const char* line;  // the line logged (after the path), or null
};

class EngineUpStream : public ::testing::TestWithParam<UpStreamCase> {};

TEST_P(EngineUpStream, StartsOnlyOnAFileItCanCreate) {
  const UpStreamCase& c = GetParam();
  LogCapture log;
  ZQTestDir dir;
  CTerminal engine(640, 360, 25, 1024, 2, 1);
  engine.SetHardwareProbes(&NoHardware, &NoHardware);
  if (c.engineOpen) {
    ASSERT_EQ(1, engine.Create("127.0.0.1", "127.0.0.1", kNowherePort, 1, 0, 22, 0));
  }
  // An earlier recording is switched off by any later start, failed or not.
  ASSERT_EQ(1, engine.StartCapUpStream(dir.file("first.ts").c_str()));
  // A null file gives an empty path string, an empty file stays empty, and anything else is placed
  // in the test directory.
  const std::string path = c.file == nullptr ? std::string() : (c.file[0] == '\0' ? "" : dir.file(c.file));
  // The null row really passes nullptr, not an empty string.
  EXPECT_EQ(c.result, engine.StartCapUpStream(c.file == nullptr ? nullptr : path.c_str()));
  // After a failed start nothing records, the earlier file included.
  EXPECT_EQ(c.result, engine.IsUpRecording());
  engine.StopCapUpStream();
  EXPECT_EQ(0, engine.IsUpRecording());
  engine.Close();
  log.Settle();
  if (c.line != nullptr) {
    // The prefix plus the row's path is matched, so lines about first.ts are not counted; for the
    // missing folder this is the failed line.
    EXPECT_EQ(1, log.Count(std::string(c.line) + path)) << c.line << path;
  }
}

// A recording can start on a closed engine as well as an open one.
const UpStreamCase kUpStreams[] = {
    {"FileInTheFolderWhileOpen", true, "up.ts", 1, "Create up TS MUX:"},
    {"FileInTheFolderWhileClosed", false, "up.ts", 1, "Create up TS MUX:"},
    {"EmptyPath", true, "", 0, nullptr},
    {"NullPath", true, nullptr, 0, nullptr},
    {"MissingFolder", true, "missing/up.ts", 0, "Create up TS MUX:"},
};

INSTANTIATE_TEST_SUITE_P(Paths, EngineUpStream, ::testing::ValuesIn(kUpStreams),
                         [](const ::testing::TestParamInfo<UpStreamCase>& info) { return info.param.name; });

TEST_F(EngineTest, AMissingFolderLogsTheFailedLineAndASuccessTheSuccessLine) {
  ZQTestDir dir;
  const std::string missing = dir.file("missing/up.ts");
  const std::string good = dir.file("up.ts");
  EXPECT_EQ(0, engine->StartCapUpStream(missing.c_str()));
  EXPECT_EQ(1, engine->StartCapUpStream(good.c_str()));
  engine->StopCapUpStream();
  log.Settle();
  // A start that fails is reported with the path and "failed".
  EXPECT_EQ(1, log.Count("Create up TS MUX:" + missing + " failed"));
  // The good path, started after the failure, is reported as a success.
  EXPECT_EQ(1, log.Count("Create up TS MUX:" + good + " success!"));
}

TEST_F(EngineTest, DownStreamRecordersRefuseIndexesOutsideTheSixStreams) {
  ZQTestDir dir;
  // 6, 100 and -1 lie outside the indexes 0 to 5, and both start and stop refuse each of them.
  for (int index : {6, 100, -1}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(0, engine->StartCapDownStream(index, dir.file("down.ts").c_str()));
    engine->StopCapDownStream(index);
  }
  // 5 is the last valid index.
  EXPECT_EQ(1, engine->StartCapDownStream(5, dir.file("down5.ts").c_str()));
  // A valid index with an empty path is still refused.
  EXPECT_EQ(0, engine->StartCapDownStream(0, ""));
  engine->StopCapDownStream(5);
  log.Settle();
  EXPECT_EQ(1, log.Count("StartCapDownStream failed invalid index:6"));
  EXPECT_EQ(1, log.Count("StartCapDownStream failed invalid index:-1"));
  // Each refusal logs the index it was given, 100 included.
  EXPECT_EQ(1, log.Count("StopCapDownStream failed invalid index:100"));
  EXPECT_EQ(1, log.Count("Create down TS MUX:" + dir.file("down5.ts") + " success!"));
}

// One case: the current tick in ms, the stored start, and the expected 90 kHz timestamp.
struct RecordingTsCase {
  const char* name;
  uint32_t nowMs;
  int64_t startMs;
  uint64_t ts;
};

TEST(EngineRecordingTime, CountsNinetyKilohertzFromTheFirstPictureAcrossWraps) {
  const RecordingTsCase cases[] = {
      {"AtTheStart", 5000, 5000, 0},
      {"OneSecondLater", 6000, 5000, 90000},
      {"FourteenHoursLater", 5000u + 14u * 3600u * 1000u, 5000, uint64_t{14} * 3600 * 1000 * 90},
      // A tick past 2^31 is stored sign-extended; the tick itself wraps at 2^32.
      {"StartAboveTwoToThe31", 0x80000100u, static_cast<int64_t>(static_cast<int32_t>(0x80000000u)), 0x100 * 90},
      {"TickWrapped", 0x00000100u, static_cast<int64_t>(static_cast<int32_t>(0xFFFFFF00u)), 0x200 * 90},
  };
  for (const RecordingTsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The ms since the start, taken as a 32-bit distance, times 90: 1000 ms is 90000; 14 hours is
    // 4536000000, past 2^32, so the result is 64-bit; 0xFFFFFF00 to 0x100 is 0x200 ms, or 46080.
    EXPECT_EQ(c.ts, MediaEngine_RecordingTs90k(c.nowMs, c.startMs));
  }
}

// ---- The desktop canvas --------------------------------------------------------------------------------

struct CanvasCase {
  // A region's size, the encoder's size, and the canvas expected.
  const char* name;
  uint32_t rw, rh, encW, encH;
  uint32_t cw, ch;
};

TEST(EngineCanvas, IsAtLeastTheRegionWithTheEncodersAspectRatio) {
  const CanvasCase cases[] = {
      // ceil16(768 x 640 / 360) = 1376 is wider than the region: bars left and right.
      {"WideScreenOnASmallerEncoder", 1366, 768, 640, 360, 1376, 768},
      {"FourByThreeOnAWideEncoder", 1024, 768, 1280, 720, 1376, 768},
      {"RegionHeightNotAMultipleOfEight", 1366, 767, 640, 360, 1376, 768},
      // ceil16(1080 x 320 / 240) = 1440 is narrower: bars above and below.
      {"WideScreenOnAFourByThreeEncoder", 1920, 1080, 320, 240, 1920, 1440},
      // The same ratio: the region raised to multiples of 16 and 8.
      {"SameRatio", 1600, 900, 1600, 900, 1600, 904},
      {"SameSize", 1280, 720, 1280, 720, 1280, 720},
      {"NoEncoderSize", 1366, 767, 0, 0, 1376, 768},
  };
  for (const CanvasCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t cw = 0, ch = 0;
    // For 4:3 on 1280 x 720, 768 x 1280 / 720 = 1365.3, raised to 1376; that is wider than 1024,
    // so the canvas is 1376 x 768.
    MediaEngine_CanvasSize(c.rw, c.rh, c.encW, c.encH, &cw, &ch);
    EXPECT_EQ(c.cw, cw);
    EXPECT_EQ(c.ch, ch);
    // Whichever side gets bars, the canvas always covers the whole region.
    EXPECT_GE(cw, c.rw);
    EXPECT_GE(ch, c.rh);
  }
}

// ---- Receive operations -------------------------------------------------------------------------------

// An engine that keeps what its decoded-media hooks get.
class DecodedEngine : public CMediaEngine {
 public:
  // Derives from CMediaEngine directly, with the hardware switch on but no hardware probed, so
  // that the decode hooks can be overridden.
  DecodedEngine() : CMediaEngine(640, 360, 25, 1024, 2, 1) { SetHardwareProbes(&NoHardware, &NoHardware); }
  // Keeps the stream, size and timestamp of each picture, but not its pixels.
  void OnVideoFrameDecoded(int streamIndex, const uint8_t*, int width, int height, int timestampMs, int) override {
    pictures.push_back({streamIndex, width, height, timestampMs});
  }
  // Appends the bytes in the order they came, so the reblocking test can compare them with what it
  // fed in.
  void OnAudioFrameDecoded(int streamIndex, const uint8_t* pcm, int len, int timestampMs) override {
    blocks.push_back({streamIndex, len, timestampMs});
    pcmOut.insert(pcmOut.end(), pcm, pcm + len);
  }
  // The AAC objects' decode callback.
  void Decoded(int streamIndex, const uint8_t* pcm, int len) {
    AudioDecodedSink sink(this);
    sink.OnAudioDecoded(streamIndex, pcm, len);
  }
  struct Picture {
    int stream, width, height, ts;
  };
  struct Block {
    int stream, len, ts;
  };
  std::vector<Picture> pictures;
  std::vector<Block> blocks;
  std::vector<uint8_t> pcmOut;
};

// One reblocking row: bytes per decoder call, the number of calls, and the whole blocks expected
// after each call.
struct ReblockCase {
  const char* name;
  int blockBytes;
  int calls;
  std::vector<int> blocksAfterEachCall;
};

class EngineReblocking : public ::testing::TestWithParam<ReblockCase> {};

TEST_P(EngineReblocking, EmitsWhole4096ByteBlocksInTheOrderTheBytesCame) {
  const ReblockCase& c = GetParam();
  DecodedEngine engine;
  // The reblocking buffer exists only while the engine is open.
  ASSERT_EQ(1, engine.Create("127.0.0.1", "127.0.0.1", kNowherePort, 1, 0, 22, 0));
  std::vector<uint8_t> in;
  for (int call = 0; call < c.calls; ++call) {
    std::vector<uint8_t> block(static_cast<size_t>(c.blockBytes));
    // No period in the bytes, so that a block taken from the wrong place shows.
    for (size_t i = 0; i < block.size(); ++i) {
      block[i] = static_cast<uint8_t>(((in.size() + i) * 2654435761u) >> 13);
    }
    in.insert(in.end(), block.begin(), block.end());
    engine.Decoded(2, block.data(), c.blockBytes);
    // For 3000-byte calls the totals are 3000, 6000, 9000, 12000 and 15000, giving 0, 1, 2, 2 and
    // 3 whole 4096-byte blocks.
    EXPECT_EQ(static_cast<size_t>(c.blocksAfterEachCall[call]), engine.blocks.size()) << "after call " << call;
  }
  for (const auto& b : engine.blocks) {
    EXPECT_EQ(2, b.stream);
    EXPECT_EQ(kEnginePcmBlockBytes, b.len);
  }
  ASSERT_LE(engine.pcmOut.size(), in.size());
  // The output is a prefix of the input: bytes come out in order, and the remainder short of a
  // block is held back.
  EXPECT_TRUE(std::equal(engine.pcmOut.begin(), engine.pcmOut.end(), in.begin()));
  engine.Close();
}

// For 1000-byte calls the first block appears at 5000 bytes, on call 5, and the second at 9000, on
// call 9.
const ReblockCase kReblocks[] = {
    {"HalfBlocks", 2048, 6, {0, 1, 1, 2, 2, 3}},
    {"WholeBlocks", 4096, 3, {1, 2, 3}},
    {"UnevenBlocks", 3000, 5, {0, 1, 2, 2, 3}},
    {"SmallBlocks", 1000, 9, {0, 0, 0, 0, 1, 1, 1, 1, 2}},
};

INSTANTIATE_TEST_SUITE_P(Sizes, EngineReblocking, ::testing::ValuesIn(kReblocks),
                         [](const ::testing::TestParamInfo<ReblockCase>& info) { return info.param.name; });

TEST(EngineReblockingRefusals, AClosedEngineAndEmptyOrOversizedBlocksAreRefusedWithTheirLine) {
  LogCapture log;
  DecodedEngine engine;
  std::vector<uint8_t> pcm(8192, 1);
  engine.Decoded(1, pcm.data(), 2048);  // closed: no buffer to fill
  ASSERT_EQ(1, engine.Create("127.0.0.1", "127.0.0.1", kNowherePort, 1, 0, 22, 0));
  engine.Decoded(1, pcm.data(), 0);
  engine.Decoded(1, pcm.data(), -5);
  engine.Decoded(1, pcm.data(), 8192);  // does not fit the 8192-byte buffer
  // Accepted this time: both 2048-byte lines below come from the calls made while closed, and half
  // a block emits nothing.
  engine.Decoded(1, pcm.data(), 2048);
  EXPECT_TRUE(engine.blocks.empty());
  engine.Close();
  engine.Decoded(1, pcm.data(), 2048);  // the closed connection's buffer is gone
  EXPECT_TRUE(engine.blocks.empty());
  log.Settle();
  // Once before Create and once after Close.
  EXPECT_EQ(2, log.Count("invalid audio:1 frame len: 2048 from dec!"));
  EXPECT_EQ(1, log.Count("invalid audio:1 frame len: 0 from dec!"));
  EXPECT_EQ(1, log.Count("invalid audio:1 frame len: -5 from dec!"));
  EXPECT_EQ(1, log.Count("invalid audio:1 frame len: 8192 from dec!"));
}

TEST(EngineReceive, StreamIndexesBeyondTheSixAreRefusedWithTheirLine) {
  LogCapture log;
  DecodedEngine engine;
  ASSERT_EQ(1, engine.Create("127.0.0.1", "127.0.0.1", kNowherePort, 1, 0, 22, 0));
  // Only a start code and one header byte; refused indexes never get far enough to decode it.
  const uint8_t data[16] = {0, 0, 0, 1, 0x67};
  struct {
    int index;
    const char* video;
    const char* audio;
  } rows[] = {
      {6, "invalid video:6 packet recv!", "invalid audio:6 packet recv!"},
      {-1, "invalid video:255 packet recv!", "invalid audio:255 packet recv!"},  // the low byte
      {0x1FF, "invalid video:255 packet recv!", "invalid audio:255 packet recv!"},
  };
  for (const auto& r : rows) {
    // Each bad index is refused twice, once for video and once for audio, so nothing reaches a
    // decoder.
    engine.OnVideoPacketRecv(r.index, data, sizeof(data), 40, VideoPacketInfo{320, 240, 0, 1});
    engine.OnAudioPacketRecv(r.index, data, sizeof(data), 40, AudioPacketInfo{0, 0, 0});
  }
  EXPECT_TRUE(engine.pictures.empty());
  EXPECT_TRUE(engine.blocks.empty());
  engine.Close();
  log.Settle();
  EXPECT_EQ(1, log.Count("invalid video:6 packet recv!"));
  EXPECT_EQ(1, log.Count("invalid audio:6 packet recv!"));
  // 255 twice, since both -1 and 0x1FF have that low byte.
  EXPECT_EQ(2, log.Count("invalid video:255 packet recv!"));
  EXPECT_EQ(2, log.Count("invalid audio:255 packet recv!"));
}

TEST(EngineReceive, ReceivedPicturesAndSoundAreDecodedPerStream) {
  DecodedEngine engine;
  ASSERT_EQ(1, engine.Create("127.0.0.1", "127.0.0.1", kNowherePort, 1, 0, 22, 0));
  int w = 0, h = 0;
  // No picture of stream 4 decoded yet, so no size is known.
  EXPECT_EQ(0, engine.GetDecodedVideoSize(4, &w, &h));

  // A few pictures of a stream of our own x264.
  CX264_Encoder x264;
  ExternParams params;
  // Row 0 of the preset table.
  FillExternParams(&params, kX264Presets, 0);
  ASSERT_TRUE(x264.Open(&params, 320, 240, 25, 512, 5));
  std::vector<uint8_t> au(320 * 240 * 3);
  std::vector<uint32_t> nals(kX264MaxNals);
  for (int f = 0; f < 4; ++f) {
    const Bytes picture = ColourBarsI420(320, 240, f);
    const int len = x264.Encode(picture.data(), au.data(), nals.data(), nullptr, nullptr, static_cast<int>(au.size()));
    ASSERT_GT(len, 0);
    // 40 ms apart, and only the first is flagged as a key frame.
    engine.OnVideoPacketRecv(4, au.data(), len, 40 * f, VideoPacketInfo{320, 240, 0, f == 0 ? 1 : 0});
  }
  x264.Close();
  ASSERT_FALSE(engine.pictures.empty());  // the decoder gives a picture once the next one starts
  EXPECT_EQ(4, engine.pictures.front().stream);
  EXPECT_EQ(320, engine.pictures.front().width);
  EXPECT_EQ(240, engine.pictures.front().height);
  // The size is known once a picture of that stream has been decoded.
  ASSERT_EQ(1, engine.GetDecodedVideoSize(4, &w, &h));
  EXPECT_EQ(320, w);
  EXPECT_EQ(240, h);
  // Stream 3 received nothing and still reports no size.
  EXPECT_EQ(0, engine.GetDecodedVideoSize(3, &w, &h));

  // Sound: each decoded AAC frame is one 4096-byte block, stamped with its frame's time.
  const auto frames = ReferenceFrames(StereoSineChunks(1000.0, 6));
  for (size_t i = 0; i < frames.size(); ++i) {
    // Frame i is stamped 100 + 23*i ms, which each decoded block must carry.
    engine.OnAudioPacketRecv(1, frames[i].data(), static_cast<int>(frames[i].size()), 100 + static_cast<int>(i) * 23,
                             AudioPacketInfo{0, 0, 0});
  }
  ASSERT_EQ(frames.size(), engine.blocks.size());
  for (size_t i = 0; i < engine.blocks.size(); ++i) {
    EXPECT_EQ(1, engine.blocks[i].stream);
    EXPECT_EQ(kEnginePcmBlockBytes, engine.blocks[i].len);
    EXPECT_EQ(100 + static_cast<int>(i) * 23, engine.blocks[i].ts);
  }
  engine.Close();
}

// What a received stream brings is recorded on that stream's own recorder,
// at its millisecond timestamps times 90 (the recorder counts from its first
// access unit).
TEST(EngineReceive, ReceivedMediaIsRecordedOnItsStreamsRecorderAtNinetyKilohertz) {
  ZQTestDir dir;
  DecodedEngine engine;
  ASSERT_EQ(1, engine.Create("127.0.0.1", "127.0.0.1", kNowherePort, 1, 0, 22, 0));
  const std::string path2 = dir.file("down2.ts");
  const std::string path3 = dir.file("down3.ts");
  // Two recorders are started, but only stream 2 is fed.
  ASSERT_EQ(1, engine.StartCapDownStream(2, path2.c_str()));
  ASSERT_EQ(1, engine.StartCapDownStream(3, path3.c_str()));

  CX264_Encoder x264;
  ExternParams params;
  FillExternParams(&params, kX264Presets, 0);
  ASSERT_TRUE(x264.Open(&params, 320, 240, 25, 512, 5));
  std::vector<uint8_t> au(320 * 240 * 3);
  std::vector<uint32_t> nals(kX264MaxNals);
  // Milliseconds; the recorder counts from the first, so 1040 becomes (1040 - 1000) * 90 = 3600.
  const int kPts[] = {1000, 1040, 1080};
  for (int f = 0; f < 3; ++f) {
    const Bytes picture = ColourBarsI420(320, 240, f);
    const int len = x264.Encode(picture.data(), au.data(), nals.data(), nullptr, nullptr, static_cast<int>(au.size()));
    ASSERT_GT(len, 0);
    engine.OnVideoPacketRecv(2, au.data(), len, kPts[f], VideoPacketInfo{320, 240, 0, f == 0 ? 1 : 0});
  }
  x264.Close();
  const auto frames = ReferenceFrames(StereoSineChunks(1000.0, 3));
  ASSERT_GE(frames.size(), 2u);
  // Audio at 1005 and 1028 ms is measured from the same first access unit, at 1000 ms.
  engine.OnAudioPacketRecv(2, frames[0].data(), static_cast<int>(frames[0].size()), 1005, AudioPacketInfo{0, 0, 0});
  engine.OnAudioPacketRecv(2, frames[1].data(), static_cast<int>(frames[1].size()), 1028, AudioPacketInfo{0, 0, 0});
  engine.StopCapDownStream(2);
  // A stopped recorder takes nothing more.
  engine.OnAudioPacketRecv(2, frames[1].data(), static_cast<int>(frames[1].size()), 1051, AudioPacketInfo{0, 0, 0});
  // Stream 3 is stopped with nothing written, so its file has structure but no media.
  engine.StopCapDownStream(3);
  engine.Close();

  const TsParse ts = TsParseBytes(MediaReadFile(path2));
  // The message only reads front() when the list is not empty, that is, when the check fails.
  EXPECT_TRUE(ts.errors.empty()) << ts.errors.front();
  const auto video = ts.PesOf(kTsPidVideo);
  ASSERT_EQ(3u, video.size());
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(static_cast<uint64_t>(kPts[i] - kPts[0]) * 90, video[i]->pts) << i;
  }
  const auto audio = ts.PesOf(kTsPidAudio);
  ASSERT_EQ(2u, audio.size());
  // (1005 - 1000) * 90 = 450, and (1028 - 1000) * 90 = 2520 just below.
  EXPECT_EQ(5u * 90, audio[0]->pts);
  EXPECT_EQ(28u * 90, audio[1]->pts);
  // The AAC frame is recorded byte for byte as the PES payload.
  EXPECT_EQ(frames[1], audio[1]->payload);
  // Stream 3 got nothing: its file holds no media.
  const TsParse none = TsParseBytes(MediaReadFile(path3));
  EXPECT_TRUE(none.PesOf(kTsPidVideo).empty());
  EXPECT_TRUE(none.PesOf(kTsPidAudio).empty());
}

}  // namespace
