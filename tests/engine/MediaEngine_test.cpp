// The media engine's connection, encoder choice, owner-interface slots,
// audio send path, recording control and receive operations.
#include "engine/MediaEngine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MediaTools_test_helper.h"
#include "ZQH264Stream_test_helper.h"
#include "base/LogCapture_test_helper.h"
#include "base/ZQTestDir_test_helper.h"

namespace {

constexpr uint16_t kNowherePort = 5000;  // nothing listens there; UDP sends to it are fine

bool NoHardware() { return false; }
bool HardwareThere() { return true; }

// An engine of 640 x 360 at 25 fps, 1024 kbit/s, quality row 2, on a
// machine without hardware encoders unless a test says otherwise.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(640, 360, 1); }
  void TearDown() override {
    if (engine) engine->Close();
  }
  void Make(int width, int height, int hardware) {
    engine = std::make_unique<CTerminal>(width, height, 25, 1024, 2, hardware);
    engine->SetHardwareProbes(&NoHardware, &NoHardware);
  }
  int Open() { return engine->Create("127.0.0.1", "127.0.0.1", kNowherePort, 1, 0, 22, 0); }

  // `chunks` 4096-byte chunks of a 1-kHz sine, one after the other.
  static std::vector<std::vector<uint8_t>> SineChunks(int chunks) {
    const std::vector<int16_t> pcm = StereoSine(1000.0, 44100, chunks * 1024, 0.5);
    std::vector<std::vector<uint8_t>> out;
    for (int c = 0; c < chunks; ++c) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(pcm.data()) + c * kEnginePcmBlockBytes;
      out.emplace_back(p, p + kEnginePcmBlockBytes);
    }
    return out;
  }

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
  EXPECT_EQ(1, engine->SetFrameDropInterval(3));

  engine->Close();
  EXPECT_EQ(1, engine->IsClosed());
  EXPECT_EQ(0, engine->Terminal()->IsOnline());
  EXPECT_EQ(nullptr, engine->VideoQueue());
  EXPECT_EQ(3u, engine->GetFrameDropInterval());  // survives Close; Create resets it
  engine->Close();                                 // nothing on a closed engine

  ASSERT_EQ(1, Open());
  EXPECT_EQ(0u, engine->GetFrameDropInterval());
  EXPECT_EQ(1, engine->Terminal()->IsOnline());
  log.Settle();
  EXPECT_EQ(2, log.Count("MediaEngine create with VideoQuality:veryfast JittBuff:0 Fec:fix RedunRatio:0 Group:22 "
                         "Nack:0"));
  EXPECT_EQ(2, log.Count("IFace_OnlineUser success with type:3  Local ip:127.0.0.1 port:0  Remote ip:127.0.0.1 "
                         "port:5000!"));
}

TEST_F(EngineTest, ASecondCreateWhileOpenIsRefusedAndChangesNothing) {
  ZQTestDir dir;
  ASSERT_EQ(1, Open());
  ASSERT_EQ(1, engine->SetFrameDropInterval(3));
  ASSERT_EQ(1, engine->StartCapUpStream(dir.file("up.ts").c_str()));
  const DualQueId queue = engine->VideoQueue();

  EXPECT_EQ(0, engine->Create("127.0.0.1", "127.0.0.1", kNowherePort + 10, 0, 30, 22, 0));
  EXPECT_EQ(0, engine->IsClosed());
  EXPECT_EQ(1, engine->IsUpRecording());
  EXPECT_EQ(3u, engine->GetFrameDropInterval());
  EXPECT_EQ(queue, engine->VideoQueue());
  EXPECT_EQ(1, engine->Terminal()->IsOnline());
  EXPECT_EQ(kNowherePort, engine->Terminal()->GetAudioPeerPort());
  log.Settle();
  EXPECT_EQ(1, log.Count("MediaEngine create failed, should close:0 first!"));
  EXPECT_EQ(1, log.Count("MediaEngine create with"));
}

TEST_F(EngineTest, AFailedConnectionLeavesTheEngineClosedAndReadyForTheNext) {
  EXPECT_EQ(0, engine->Create("127.0.0.1", "127.0.0.1", 0, 1, 0, 22, 0));  // no port
  EXPECT_EQ(1, engine->IsClosed());
  EXPECT_EQ(nullptr, engine->VideoQueue());
  EXPECT_EQ(0, engine->SetFrameDropInterval(2));
  EXPECT_EQ(0, engine->Create(nullptr, "127.0.0.1", kNowherePort, 1, 0, 22, 0));
  EXPECT_EQ(1, engine->IsClosed());
  ASSERT_EQ(1, Open());
  log.Settle();
  EXPECT_EQ(1, log.Count("IFace_OnlineUser failed with type:3  Local ip:127.0.0.1 port:0  Remote ip:127.0.0.1 "
                         "port:0!"));
  EXPECT_EQ(1, log.Count("IFace_OnlineUser failed with type:3  Local ip:127.0.0.1 port:0  Remote ip:null "
                         "port:5000!"));
}

TEST_F(EngineTest, AnOddEncodedSizeIsMadeEvenAndOpens) {
  Make(641, 361, 1);
  engine->SetHardwareProbes(&HardwareThere, &HardwareThere);
  EXPECT_EQ(640, engine->GetWidth());
  EXPECT_EQ(360, engine->GetHeight());
  ASSERT_EQ(1, Open());
  ASSERT_NE(nullptr, engine->X264Encoder());
  // x264 works on the size the rest of the engine lays its pictures out in.
  const Bytes picture = ColourBarsI420(640, 360, 0);
  std::vector<uint8_t> out(640 * 360 * 3);
  std::vector<uint32_t> nals(kX264MaxNals);
  EXPECT_GT(engine->X264Encoder()->Encode(picture.data(), out.data(), nals.data(), nullptr, nullptr,
                                          static_cast<int>(out.size())),
            0);
}

// ---- Encoder choice ----------------------------------------------------------------------------------

struct EncoderChoiceCase {
  const char* name;
  int hardware;
  bool qsv;    // what the Quick Sync probe says
  bool nvenc;  // what the NVENC probe says
  std::vector<const char*> lines;   // logged once each
  std::vector<const char*> absent;  // not logged
};

class EngineEncoderChoice : public ::testing::TestWithParam<EncoderChoiceCase> {};

TEST_P(EngineEncoderChoice, FallsBackToX264AndLogsEveryStep) {
  const EncoderChoiceCase& c = GetParam();
  LogCapture log;
  CTerminal engine(640, 360, 25, 1024, 2, c.hardware);
  engine.SetHardwareProbes(c.qsv ? &HardwareThere : &NoHardware, c.nvenc ? &HardwareThere : &NoHardware);
  ASSERT_EQ(1, engine.Create("127.0.0.1", "127.0.0.1", kNowherePort, 1, 0, 22, 0));
  // Neither hardware encoder opens here: x264 encodes, with I420 elements.
  EXPECT_FALSE(engine.IsHardwareInUse());
  ASSERT_NE(nullptr, engine.VideoQueue());
  EXPECT_EQ(kEngineVideoPackBytes + 8, engine.VideoQueue()->nStride);
  engine.Close();
  log.Settle();
  for (const char* line : c.lines) EXPECT_EQ(1, log.Count(line)) << line;
  for (const char* line : c.absent) EXPECT_EQ(0, log.Count(line)) << line;
}

const EncoderChoiceCase kEncoderChoices[] = {
    {"NoHardware",
     1,
     false,
     false,
     {"Qsv Hardware Encode is Not support by this machine!", "Nvi Hardware Encode is Not support by this machine!"},
     {"Hardware encode is disable!", "will use other enc!"}},
    {"ProbesSayYesButNeitherOpens",
     1,
     true,
     true,
     {"Qsv Hardware Encode is support by this machine!", "QsvH264 Enc open failed, will use other enc!",
      "NviH264 Enc not support, will use other enc!"},
     {"Hardware encode is disable!", "Not support by this machine!", "open success!"}},
    {"OnlyNvencProbeSaysYes",
     1,
     false,
     true,
     {"Qsv Hardware Encode is Not support by this machine!", "NviH264 Enc not support, will use other enc!"},
     {"Nvi Hardware Encode is Not support by this machine!"}},
    {"HardwareSwitchedOff",
     0,
     true,
     false,
     {"Qsv Hardware Encode is support by this machine!", "QsvH264 Enc open failed, will use other enc!",
      "Nvi Hardware Encode is Not support by this machine!", "Hardware encode is disable! use x264 enc!"},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Probes, EngineEncoderChoice, ::testing::ValuesIn(kEncoderChoices),
                         [](const ::testing::TestParamInfo<EncoderChoiceCase>& info) { return info.param.name; });

// Whether the encoder's next picture is an IDR picture, from what it makes.
bool NextPictureIsIdr(CX264_Encoder* x264, int frame) {
  const Bytes picture = ColourBarsI420(640, 360, frame);
  std::vector<uint8_t> out(640 * 360 * 3);
  std::vector<uint32_t> nals(kX264MaxNals);
  const int len = x264->Encode(picture.data(), out.data(), nals.data(), nullptr, nullptr,
                               static_cast<int>(out.size()));
  for (const NalInfo& n : ListNals(out.data(), len)) {
    if (n.type == 5) return true;
  }
  return false;
}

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
  EXPECT_FALSE(NextPictureIsIdr(x264, 3));
}

// ---- Owner-interface slots and readings ---------------------------------------------------------------

TEST_F(EngineTest, TheFrameDropIntervalIsTakenOnlyWhileOpen) {
  EXPECT_EQ(0, engine->SetFrameDropInterval(3));
  EXPECT_EQ(0u, engine->GetFrameDropInterval());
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
  EXPECT_EQ(0, engine->SetFrameDropInterval(4));
  EXPECT_EQ(2u, engine->GetFrameDropInterval());
}

TEST_F(EngineTest, LossRatesReadAllLostAndBitRatesZeroWhileOffline) {
  float v1 = 0, v2 = 0, a1 = 0, a2 = 0;
  engine->GetLossRates(&v1, &v2, &a1, &a2);
  EXPECT_EQ(100.0f, v1);
  EXPECT_EQ(100.0f, v2);
  EXPECT_EQ(100.0f, a1);
  EXPECT_EQ(100.0f, a2);
  float b[4] = {1, 1, 1, 1};
  engine->GetBitrate(&b[0], &b[1], &b[2], &b[3]);
  for (float f : b) EXPECT_EQ(0.0f, f);
}

}  // namespace
