// The media engine with its threads: every failing step of Create unwinds
// without leaving a descriptor, a thread or a buffer behind; call after call
// the process keeps its size; the sound sent reaches a receiver on loopback;
// the capture thread's sends meet Close.
#include "engine/MediaEngine.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/video/HwEncoderSeam_test_helper.h"
#include "engine/LoopbackReceiver_test_helper.h"
#include "engine/MediaTools_test_helper.h"
#include "base/LogCapture_test_helper.h"
#include "platform/PlatProc_test_helper.h"
#include "platform/SanitizerAllocator_test_helper.h"

namespace {

// The port passed to Create whenever a test does not read what the engine sends; the sound test
// uses the loopback receiver's base port instead.
constexpr uint16_t kNowherePort = 5000;

// Probe callbacks for SetHardwareProbes: NoHardware answers no, and HardwareThere answers yes only
// where a case swaps it in as the first probe.
bool NoHardware() { return false; }
bool HardwareThere() { return true; }

// Every test except the memory test builds its engine here with the same constructor arguments and
// both hardware probes answering no, so IsHardwareInUse stays false after Create.
std::unique_ptr<CTerminal> MakeEngine() {
  auto engine = std::make_unique<CTerminal>(640, 360, 25, 1024, 2, 1);
  engine->SetHardwareProbes(&NoHardware, &NoHardware);
  return engine;
}

// Consecutive chunks of a 1 kHz stereo sine, cut from one continuous signal so there is no phase
// jump between chunks, each handed whole to SendAudioData.
std::vector<std::vector<uint8_t>> SineChunks(int chunks) { return StereoSineChunks(1000.0, chunks); }

// ---- Create failures ---------------------------------------------------------------------------------

struct CreateFailureCase {
  const char* name;
  // Index into the engine's Create steps; the hook matches it together with index.
  int step;    // the step made to fail (kEngineStepCount: none)
  int index;   // its stream index, where it has one
  // Port for the failing Create: 0 in the TerminalOnline rows, which fault no step, so the failure
  // there comes from the terminal going online with port 0.
  uint16_t port;
  // The log line the failure must write exactly once.
  const char* line;
  bool quickSync = false;  // a Quick Sync encoder (on FFmpeg's libx264) opens and encodes
};

// Fault hook state: Fail returns 1 only for the one (step, index) pair the FaultAt holds and 0 for
// every other call, so a single Create step fails; kEngineStepCount matches no step.
struct FaultAt {
  int step;
  int index;
  // user is the FaultAt registered with the hook, so it must stay alive until the hook is cleared,
  // which happens in the same scope.
  static int Fail(void* user, int step, int index) {
    const FaultAt* f = static_cast<const FaultAt*>(user);
    return step == f->step && index == f->index ? 1 : 0;
  }
};

class EngineCreateFailure : public ::testing::TestWithParam<CreateFailureCase> {};

TEST_P(EngineCreateFailure, UnwindsEverythingAndLeavesTheEngineClosedAndReusable) {
  const CreateFailureCase& c = GetParam();
  LogCapture log;
  {
    // The first connection of the process starts what stays for good.
    auto warm = MakeEngine();
    ASSERT_EQ(1, warm->Create("127.0.0.1", "127.0.0.1", kNowherePort, 1, 0, 22, 0));
    warm->Close();
  }
  log.Settle();  // the log file is open before the count
  // Baseline of descriptors and threads, taken after the warm-up so that what the first connection
  // keeps is already counted; the failed Create and the good one after it must settle back to
  // this.
  const ProcResources before = ProcResourcesNow();
  {
    auto engine = MakeEngine();
    // Declared in the engine's scope, so the pointer handed to SetHardwareVariants stays valid
    // while the engine uses it.
    const FFmpegH264Variant qsv = OnSoftwareEncoder(QsvH264Variant(), AV_PIX_FMT_NV12);
    if (c.quickSync) {
      // The first probe answering yes makes Create take the Quick Sync variant, which the rows
      // marked quickSync need.
      engine->SetHardwareProbes(&HardwareThere, &NoHardware);
      engine->SetHardwareVariants(&qsv, nullptr);
    }
    FaultAt fault{c.step, c.index};
    engine->SetCreateFaultHook(&FaultAt::Fail, &fault);
    // A failed Create returns 0, and each check below must find the closed state: no hardware, no
    // video queue, no x264 encoder, the terminal offline, and SetFrameDropInterval refused.
    EXPECT_EQ(0, engine->Create("127.0.0.1", "127.0.0.1", c.port, 1, 0, 22, 0));
    EXPECT_FALSE(engine->IsHardwareInUse());
    EXPECT_EQ(1, engine->IsClosed());
    EXPECT_EQ(nullptr, engine->VideoQueue());
    EXPECT_EQ(nullptr, engine->X264Encoder());
    EXPECT_EQ(0, engine->Terminal()->IsOnline());
    EXPECT_EQ(0, engine->SetFrameDropInterval(2));
    engine->SendAudioData(SineChunks(1)[0].data(), kEnginePcmBlockBytes);  // nothing while closed
    log.Settle();
    // Exactly one copy of the step's line: the failure reports once, and unwinding does not report
    // it again.
    EXPECT_EQ(1, log.Count(c.line));

    // With the hook cleared the same object must create, and with quickSync it must get the
    // hardware encoder back, so the failed attempt left nothing holding it.
    engine->SetCreateFaultHook(nullptr, nullptr);
    EXPECT_EQ(1, engine->Create("127.0.0.1", "127.0.0.1", kNowherePort, 1, 0, 22, 0));
    EXPECT_EQ(c.quickSync, engine->IsHardwareInUse());
    engine->Close();
  }
  EXPECT_TRUE(SettlesBackTo(before)) << "fds " << before.fds << " -> " << ProcResourcesNow().fds << ", threads "
                                     << before.threads << " -> " << ProcResourcesNow().threads;
}

// Each per-stream buffer loop fails both at index 0 and at a later index, so unwinding is checked
// with nothing of the loop allocated and with earlier buffers already allocated.
const CreateFailureCase kCreateFailures[] = {
    {"VideoStreamBuffer", kEngineStepVideoStreamBuf, 0, kNowherePort, "m_pVideoStreamBuf calloc failed"},
    {"AudioStreamBuffer", kEngineStepAudioStreamBuf, 0, kNowherePort, "m_pAudioStreamBuf calloc failed"},
    {"FirstDecodedPictureBuffer", kEngineStepVideoDecOut, 0, kNowherePort, "m_pVideoDecOut:0 calloc failed"},
    {"FourthDecodedPictureBuffer", kEngineStepVideoDecOut, 3, kNowherePort, "m_pVideoDecOut:3 calloc failed"},
    {"FirstDecodedSoundBuffer", kEngineStepAudioDecOut, 0, kNowherePort, "m_pAudioDecOut:0 calloc failed"},
    {"LastDecodedSoundBuffer", kEngineStepAudioDecOut, 5, kNowherePort, "m_pAudioDecOut:5 calloc failed"},
    {"X264Open", kEngineStepX264Open, 0, kNowherePort, "X264 Enc open failed!"},
    {"FirstDecoderOpen", kEngineStepDecoderOpen, 0, kNowherePort, "X264 Dec:0 open failed!"},
    {"ThirdDecoderOpen", kEngineStepDecoderOpen, 2, kNowherePort, "X264 Dec:2 open failed!"},
    {"FirstAacOpen", kEngineStepAacOpen, 0, kNowherePort, "CZQAudioFdkAac:0 open fail..."},
    {"LastAacOpen", kEngineStepAacOpen, 5, kNowherePort, "CZQAudioFdkAac:5 open fail..."},
    {"VideoQueue", kEngineStepVideoQueue, 0, kNowherePort, "MsgQCreate for video encode failed!"},
    {"EncodeThread", kEngineStepEncodeThread, 0, kNowherePort, "VideoEncodeThread create failed!."},
    {"TerminalOnline", kEngineStepCount, 0, 0, "IFace_OnlineUser failed with type:3"},
    // With a hardware encoder open its encoder, frame and queue go as well.
    {"LastAacOpenWithQuickSync", kEngineStepAacOpen, 5, kNowherePort, "CZQAudioFdkAac:5 open fail...", true},
    {"HardwareVideoQueue", kEngineStepVideoQueue, 0, kNowherePort, "MsgQCreate for video hw encode failed, size:345600!",
     true},
    {"EncodeThreadWithQuickSync", kEngineStepEncodeThread, 0, kNowherePort, "VideoEncodeThread create failed!.", true},
    {"TerminalOnlineWithQuickSync", kEngineStepCount, 0, 0, "IFace_OnlineUser failed with type:3", true},
};

// Each instance is named after its row's name, for example
// EveryStep/EngineCreateFailure.UnwindsEverythingAndLeavesTheEngineClosedAndReusable/X264Open.
INSTANTIATE_TEST_SUITE_P(EveryStep, EngineCreateFailure, ::testing::ValuesIn(kCreateFailures),
                         [](const ::testing::TestParamInfo<CreateFailureCase>& info) { return info.param.name; });

TEST(EngineClose, EndsTheEncodeThreadAndTheTerminalsThreads) {
  {
    auto warm = MakeEngine();
    ASSERT_EQ(1, warm->Create("127.0.0.1", "127.0.0.1", kNowherePort, 1, 0, 22, 0));
    warm->Close();
  }
  const ProcResources before = ProcResourcesNow();
  auto engine = MakeEngine();
  // Three Create and Close rounds on one object: threads must rise above the baseline while the
  // engine is open and come back down after each Close, so nothing from one round carries into the
  // next.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(1, engine->Create("127.0.0.1", "127.0.0.1", kNowherePort, 1, 0, 22, 0));
    EXPECT_GT(ProcResourcesNow().threads, before.threads);
    engine->Close();
    EXPECT_TRUE(SettlesBackTo(before)) << "threads " << before.threads << " -> " << ProcResourcesNow().threads;
  }
}

TEST(EngineClose, DeletingAnOpenEngineClosesItFirst) {
  {
    auto warm = MakeEngine();
    ASSERT_EQ(1, warm->Create("127.0.0.1", "127.0.0.1", kNowherePort, 1, 0, 22, 0));
    warm->Close();
  }
  const ProcResources before = ProcResourcesNow();
  {
    auto engine = MakeEngine();
    ASSERT_EQ(1, engine->Create("127.0.0.1", "127.0.0.1", kNowherePort, 1, 0, 22, 0));
  }
  EXPECT_TRUE(SettlesBackTo(before)) << "threads " << before.threads << " -> " << ProcResourcesNow().threads;
}

// ---- Sound on the wire -------------------------------------------------------------------------------

// Calls as the program makes them, one after the other on the one engine:
// Create on a connect thread of its own, camera pictures of a 1366x768
// screen from a capture thread and sound chunks from another while the
// call lasts, then Close. Each connection's threads free its buffers into
// heap arenas of their own; without handing those pages back the process
// grew by some 30 MB with every call.
TEST(EngineClose, GivesTheCallsMemoryBackSoCallAfterCallTheProcessStaysTheSameSize) {
  if (kSanitizerAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory by its own rules";
  // Growth is measured from after call 5 to after call 12, so one-time growth in the first calls
  // is not counted; a leak of about 30 MiB per call would go far past the limit.
  constexpr int kWarmRounds = 5;
  constexpr int kRounds = 12;
  constexpr int kCallMs = 300;
  constexpr int64_t kMiB = 1 << 20;
  constexpr int64_t kGrowthLimit = 30 * kMiB;
  // One engine object serves every round, as in the program, so growth accumulates across its
  // calls.
  CTerminal engine(320, 240, 30, 150, 1, 0);
  engine.SetHardwareProbes(&NoHardware, &NoHardware);
  // A single 1366x768 BGR0 picture filled with one byte value is sent as every camera frame and
  // freed after the last round.
  AVFrame* screen = av_frame_alloc();
  ASSERT_NE(nullptr, screen);
  screen->format = AV_PIX_FMT_BGR0;
  screen->width = 1366;
  screen->height = 768;
  ASSERT_EQ(0, av_frame_get_buffer(screen, 0));
  // linesize[0] times the 768 rows covers every row including its padding, so no byte of the plane
  // stays unset.
  std::memset(screen->data[0], 77, static_cast<size_t>(screen->linesize[0]) * 768);
  const auto chunks = SineChunks(8);

  int64_t afterWarmUp = 0;
  int64_t last = 0;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    int created = 0;
    // Create runs on a thread of its own that ends before capture starts; created is read only
    // after join.
    std::thread([&] { created = engine.Create("127.0.0.1", "127.0.0.1", kNowherePort, 1, 0, 22, 0); }).join();
    ASSERT_EQ(1, created);
    std::atomic<bool> stop{false};
    std::atomic<int> pictures{0};
    // Camera about every 33 ms and sound about every 23 ms, both until stop is set.
    std::thread camera([&] {
      while (!stop.load()) {
        engine.SendVideoData(AV_PIX_FMT_BGR0, screen);
        pictures.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
    });
    std::thread sound([&] {
      for (size_t i = 0; !stop.load(); ++i) {
        engine.SendAudioData(chunks[i % chunks.size()].data(), kEnginePcmBlockBytes);
        std::this_thread::sleep_for(std::chrono::milliseconds(23));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(kCallMs));
    // However loaded the machine, every call carries pictures.
    EXPECT_TRUE(WaitUntil([&] { return pictures.load() >= 3; }));
    // Both senders are joined before Close, so in this test no send overlaps Close.
    stop.store(true);
    camera.join();
    sound.join();
    engine.Close();
    // Resident size after each Close; only the value after the warm-up rounds and the last value
    // are compared.
    last = plat::ProcResidentBytes();
    ASSERT_GT(last, 0);
    if (round == kWarmRounds) afterWarmUp = last;
  }
  av_frame_free(&screen);
  EXPECT_LT(last - afterWarmUp, kGrowthLimit)
      << "resident " << afterWarmUp / kMiB << " MiB after call " << kWarmRounds << ", " << last / kMiB
      << " MiB after call " << kRounds;
}

TEST(EngineAudio, ASineReachesTheReceiverByteExactAndDecodesToTheSameTone) {
  LoopbackReceiver r;
  ASSERT_NE(0, r.base);
  auto engine = MakeEngine();
  // Create aims at the receiver's base port so the sent frames can be read back.
  ASSERT_EQ(1, engine->Create("127.0.0.1", "127.0.0.1", r.base, 1, 0, 22, 0));

  // What AAC object 0 makes of the chunks: the same encoder, the same input.
  const auto chunks = SineChunks(24);
  CZQAudioFdkAac reference;
  ASSERT_EQ(1, reference.Open());
  std::vector<std::vector<uint8_t>> expected;
  for (const auto& chunk : chunks) {
    // The reference writes into a buffer the size of the engine's audio stream buffer.
    std::vector<uint8_t> list(kEngineAudioStreamBufBytes);
    int total = 0;
    ASSERT_GT(reference.Encode(chunk.data(), kEnginePcmBlockBytes, list.data(), static_cast<int>(list.size()), &total),
              0);
    // Splits the reference's output into single AAC frames and appends each to expected through
    // the user pointer.
    MediaEngine_WalkAacFrames(
        list.data(), total,
        [](void* user, const uint8_t* frame, int len) {
          static_cast<std::vector<std::vector<uint8_t>>*>(user)->emplace_back(frame, frame + len);
        },
        &expected);
    // The engine gets each chunk right after the reference, in the same order.
    engine->SendAudioData(chunk.data(), kEnginePcmBlockBytes);
  }
  // At least chunks minus one frames, allowing one held-back frame: 24 chunks give at least 23
  // frames.
  ASSERT_GE(expected.size(), chunks.size() - 1);
  // The terminal must have counted exactly as many frames as the reference produced.
  EXPECT_EQ(expected.size(), engine->Terminal()->GetAudioFrameCount());

  ASSERT_TRUE(WaitUntil([&] { return r.rx.AudioCount() >= expected.size(); }))
      << r.rx.AudioCount() << " of " << expected.size() << " frames arrived";
  const auto got = r.rx.Audio();
  ASSERT_EQ(expected.size(), got.size());
  // Each received frame must equal the reference frame at the same position, byte for byte.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(expected[i], got[i].data) << "frame " << i;

  CZQAudioFdkAac decoder;
  ASSERT_EQ(1, decoder.Open());
  std::vector<int16_t> pcm;
  std::vector<uint8_t> out(kAacPcmBufferBytes);
  for (const auto& frame : got) {
    int len = 0;
    // len is in bytes of 16-bit samples, so len / 2 samples are appended.
    ASSERT_EQ(1, decoder.DecodeZeroLen(frame.data.data(), static_cast<int>(frame.data.size()), out.data(), &len));
    const int16_t* s = reinterpret_cast<const int16_t*>(out.data());
    pcm.insert(pcm.end(), s, s + len / 2);
  }
  // More than 8192 samples, that is over 4096 stereo frames, leaves enough signal after the 2048
  // frames skipped below.
  ASSERT_GT(pcm.size(), 8192u);
  // The first 2048 frames are skipped, and each channel must come out within 5 Hz of 1000 Hz.
  EXPECT_NEAR(1000.0, EstimateFrequency(pcm, 2, 0, 44100, 2048), 5.0);
  EXPECT_NEAR(1000.0, EstimateFrequency(pcm, 2, 1, 44100, 2048), 5.0);
}

TEST(EngineAudio, TheCaptureThreadsSendsMeetCloseAndCreateSafely) {
  auto engine = MakeEngine();
  const auto chunks = SineChunks(8);
  std::atomic<int> sent{0};
  ASSERT_EQ(1, engine->Create("127.0.0.1", "127.0.0.1", kNowherePort, 1, 0, 22, 0));
  // The capture thread keeps sending while the main thread closes and recreates the engine under
  // it; i picks the chunk round-robin.
  LoopThread capture([&](uint32_t i) {
    engine->SendAudioData(chunks[i % chunks.size()].data(), kEnginePcmBlockBytes);
    sent.fetch_add(1);
  });
  for (int round = 0; round < 3; ++round) {
    // Each round waits for more than five sends past the mark, so sending is under way when Close
    // runs and goes on through the next Create.
    const int at = sent.load();
    ASSERT_TRUE(WaitUntil([&] { return sent.load() > at + 5; }));
    engine->Close();
    EXPECT_EQ(0, engine->Terminal()->IsOnline());
    ASSERT_EQ(1, engine->Create("127.0.0.1", "127.0.0.1", kNowherePort, 1, 0, 22, 0));
  }
  // After the rounds the frame count must still grow, so sends reach the recreated engine.
  const uint32_t frames = engine->Terminal()->GetAudioFrameCount();
  ASSERT_TRUE(WaitUntil([&] { return engine->Terminal()->GetAudioFrameCount() > frames; }));
  // Capture stops before the final Close.
  capture.Stop();
  engine->Close();
}

}  // namespace
