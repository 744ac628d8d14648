/*
 * Tests the CZQAVCommn facade, which carries an audio channel, a video channel and a video request
 * (NACK) channel. FacadeRig from the helper builds a facade on a simulated clock, with recording
 * wires (AvWires) and receiving sinks (AvOwner). AvPeer frames datagrams the way the remote end
 * would, and LogCapture counts written log lines. The tests cover Create and its FEC method, the
 * life cycle and each failing Create step, records and reports from the peer with their log
 * throttling, the three-copy outgoing requests, the 500 ms report passes, the round-trip average
 * and statistics, reconnects, a loopback exchange between two facades, and which inputs count as
 * validated. Several tests read or alter channel members directly.
 */
#include "transport/av/ZQAVCommn.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/ZQByteOrder.h"
#include "base/ZQTime.h"
#include "platform/PlatSocket.h"
#include "transport/av/ZQAVCommn_test_helper.h"
#include "transport/fec/ZQFecEncProcess.h"

namespace {

// The report-pass period the tests expect. ProcessNow returns the milliseconds left until the next
// pass.
constexpr uint32_t kPassMs = 500;

// Feeds the framed datagram of `block` to the facade's request channel.
int ToRequestChannel(CZQAVCommn& f, AvPeer& peer, const Bytes& block) {
  // Frame wraps the record in the peer's channel header, and each call takes the peer's next
  // sequence number.
  Bytes d = peer.Frame(block);
  return f.InputVideoNackPacket(static_cast<int32_t>(d.size()), d.data());
}

void SendRequestCopies(CZQAVCommn& f, AvPeer& peer, const Bytes& record) {
  // Sends the kNackRequestRepeat copies a peer would send, all under one counter. Each copy must
  // be accepted on its own.
  for (int copy = 0; copy < kNackRequestRepeat; ++copy) ASSERT_EQ(1, ToRequestChannel(f, peer, record));
}

uint32_t RetransCount(CZQAVCommn& f) {
  uint32_t retrans = 0, idr = 0;
  // Reads both counters at once; RetransCount and IdrCount each return one of them.
  FecEncode_GetRequestCounts(&f.m_objVideoPros, &retrans, &idr);
  return retrans;
}

uint32_t IdrCount(CZQAVCommn& f) {
  uint32_t retrans = 0, idr = 0;
  FecEncode_GetRequestCounts(&f.m_objVideoPros, &retrans, &idr);
  return idr;
}

// ---- Creation and FEC methods ----------------------------------------------------------

struct FecMethodRow {
  const char* name;
  int method;
  int ratio;
  bool parity;           // video and audio send parity packets
  bool autoRedundancy;   // video follows the peer's loss
  int videoRedundancy;   // after Create
};

TEST(FacadeFecMethod, DecidesTheParityOfEveryChannel) {
  // The four rows map each FEC method and ratio to the expected parity, auto-redundancy flag and
  // video redundancy.
  const FecMethodRow rows[] = {
      {"fixed 0 percent switches FEC off on every channel", 1, 0, false, false, 30},
      {"fixed 50 percent protects video at 50 percent", 1, 50, true, false, 50},
      {"method 2 follows the peer's loss", 2, 0, true, true, 30},
      {"method 0 with a ratio still follows the peer's loss", 0, 40, true, true, 30},
  };
  for (const FecMethodRow& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh rig for each row, so no channel state carries over from one row to the next.
    FacadeRig<> rig;
    rig.f.SetVideoNack(1);
    ASSERT_EQ(1, rig.Create(r.method, r.ratio, 8));
    const Bytes block = Pattern(300, 9);
    for (int i = 0; i < 16; ++i) {
      ASSERT_EQ(1, rig.f.SendVideo(static_cast<int32_t>(block.size()), block.data(), 0, 0));
      ASSERT_EQ(1, rig.f.SendAudio(static_cast<int32_t>(block.size()), block.data()));
    }
    // Ten retransmission requests give 30 datagrams on the request wire (three copies each), with
    // no parity, for every method.
    for (uint16_t i = 0; i < 10; ++i) CZQAVCommn::SendVideoRetransRequest(&rig.f, i, i);
    EXPECT_EQ(16u, rig.wires.video.Count(kRtpPtVideo));
    EXPECT_EQ(16u, rig.wires.audio.Count(kRtpPtAudio));
    // The number of video parity packets depends on the redundancy, so only whether there are any
    // is checked.
    EXPECT_EQ(r.parity, rig.wires.video.Count(kRtpPtFecParity) > 0);
    // Audio: two groups of 8 with 4 parity packets each.
    EXPECT_EQ(r.parity ? 8u : 0u, rig.wires.audio.Count(kRtpPtFecParity));
    EXPECT_EQ(30u, rig.wires.nack.Count(kRtpPtNack));
    EXPECT_EQ(0u, rig.wires.nack.Count(kRtpPtFecParity));
    EXPECT_EQ(r.autoRedundancy ? 1 : 0, rig.f.m_objVideoPros.m_bAutoFec.load());
    // 30 is the video redundancy the tests see whenever the method does not fix a ratio.
    EXPECT_EQ(r.videoRedundancy, rig.f.m_objVideoPros.GetRedundancy());
  }
}

TEST(FacadeLifeCycle, TheRequestChannelExistsOnlyWithItsSender) {
  FacadeRig<> rig;
  rig.f.SetVideoNack(1);
  // The last argument false builds the facade without a sender for the request channel.
  ASSERT_EQ(1, rig.Create(2, 0, 28, false));
  EXPECT_EQ(0, rig.f.IsVideoNackCreated());
  AvPeer peer(kRtpPtNack);
  Bytes d = peer.Frame(RequestRecord(1, kNackTypeRetransmit, 5, 6));
  // Without the channel, request input is refused and outgoing requests are dropped before
  // reaching any wire, and the round trip reads 0.
  EXPECT_EQ(0, rig.f.InputVideoNackPacket(static_cast<int32_t>(d.size()), d.data()));
  CZQAVCommn::SendVideoRetransRequest(&rig.f, 5, 6);
  CZQAVCommn::SendIdrRequest(&rig.f);
  EXPECT_EQ(0u, rig.wires.nack.Datagrams().size());
  EXPECT_EQ(0u, CZQAVCommn::GetVideoNackRtt(&rig.f));
  // The AudioNack channel is never created.
  Bytes a = peer.Report();
  EXPECT_EQ(0, rig.f.InputAudioNackPacket(static_cast<int32_t>(a.size()), a.data()));
  EXPECT_EQ(0u, CZQAVCommn::GetAudioNackRtt(&rig.f));
}

TEST(FacadeLifeCycle, AfterDestroyEverySendAndInputReturnsZero) {
  FacadeRig<> rig;
  ASSERT_EQ(1, rig.Create());
  AvPeer video(kRtpPtVideo);
  AvPeer audio(kRtpPtAudio);
  AvPeer nack(kRtpPtNack);
  // Framing happens before Destroy, so building the inputs does not depend on a live facade.
  Bytes v = video.Frame(Pattern(50, 1));
  Bytes a = audio.Frame(Pattern(50, 2));
  Bytes n = nack.Report();
  // After Destroy the facade reports itself stopping, and every send and input path below must
  // refuse with 0.
  rig.f.Destroy();
  EXPECT_EQ(1, rig.f.IsStopping());
  const Bytes block = Pattern(50, 3);
  EXPECT_EQ(0, rig.f.SendAudio(50, block.data()));
  EXPECT_EQ(0, rig.f.SendVideo(50, block.data(), 1, 0));
  EXPECT_EQ(0, rig.f.SendVideo(50, block.data()));
  EXPECT_EQ(0, rig.f.InputVideoPacket(static_cast<int32_t>(v.size()), v.data()));
  EXPECT_EQ(0, rig.f.InputAudioPacket(static_cast<int32_t>(a.size()), a.data()));
  EXPECT_EQ(0, rig.f.InputVideoNackPacket(static_cast<int32_t>(n.size()), n.data()));
  EXPECT_EQ(0, rig.f.InputAudioNackPacket(static_cast<int32_t>(n.size()), n.data()));
  rig.f.Destroy();  // twice is harmless
}

TEST(FacadeLifeCycle, ACreatedFacadeRefusesASecondCreateAndANewOneOnlyDestroys) {
  FacadeRig<> rig;
  ASSERT_EQ(1, rig.Create());
  // A second Create on a live facade returns 0. After Destroy, Create succeeds again on the same
  // object.
  EXPECT_EQ(0, rig.Create());
  rig.f.Destroy();
  EXPECT_EQ(1, rig.Create());

  // A facade that was never created reports stopping. Destroy on it does nothing, and GetVersion
  // still answers.
  CZQAVCommn never;
  EXPECT_EQ(1, never.IsStopping());
  never.Destroy();
  EXPECT_EQ(kAvcomVersion, never.GetVersion());
}

// Threads of this process (Linux lists them under /proc/self/task).
size_t ProcessThreads() {
  size_t n = 0;
  // Linux keeps one directory per thread under /proc/self/task, so counting directories counts
  // threads.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

// The report thread and the delivery workers end with the facade even when
// nobody ran Destroy.
TEST(FacadeLifeCycle, AFacadeLeftCreatedIsDestroyedByItsDestructor) {
  SimClock clock;
  AvWires wires;
  AvOwner owner;
  {
    // Whatever starts once per process (the log writer) starts here.
    CZQAVCommn warm;
    warm.SetTickSource(&SimClock::Tick, &clock);
    ASSERT_EQ(1, warm.Create(2, 0, 28, nullptr, nullptr, nullptr, &AvWires::SendVideo, &AvWires::SendAudio, &wires,
                             nullptr, nullptr));
    warm.Destroy();
    wires.audio.Clear();
    wires.video.Clear();
  }
  const size_t threadsBefore = ProcessThreads();
  auto* f = new CZQAVCommn;
  f->SetTickSource(&SimClock::Tick, &clock);
  f->DisableVideoFua();
  ASSERT_EQ(1, f->Create(2, 0, 28, &AvOwner::RecvVideo, &AvOwner::RecvAudio, &owner, &AvWires::SendVideo,
                         &AvWires::SendAudio, &wires, &AvWire::Send, &wires.nack));
  // A first report on the video wire proves the report thread runs before the facade is deleted.
  ASSERT_TRUE(wires.video.WaitForCount(kRtpPtQosReport, 1));  // the thread runs
  AvPeer peer(kRtpPtVideo);
  Bytes d = peer.Frame(Pattern(40, 1));
  ASSERT_EQ(1, f->InputVideoPacket(static_cast<int32_t>(d.size()), d.data()));
  // A delivered block proves the delivery workers have started.
  ASSERT_TRUE(owner.video.WaitFor(1));
  delete f;
  EXPECT_LE(ProcessThreads(), threadsBefore);  // another test's leftover may end meanwhile
  const size_t reports = wires.video.Count(kRtpPtQosReport);
  // Five passes' worth of simulated time with no new report shows that the report thread ended
  // with the destructor.
  clock.Advance(10 * kPassMs);
  EXPECT_EQ(reports, wires.video.Count(kRtpPtQosReport));
}

// A thread that keeps the report thread's object busy until told to end.
struct BusyThread {
  std::atomic<int> quit{0};
  // Polls its flag every millisecond. Running on the facade's m_thdCreateHandle, it keeps that
  // handle occupied, so the facade's own Create cannot start its report thread there.
  static uint32_t Proc(void* pUser) {
    BusyThread* t = static_cast<BusyThread*>(pUser);
    while (t->quit.load() == 0) ZQ_SleepMs(1);
    return 0;
  }
  static int Stop(void* pUser) {
    // The stop callback the handle calls; it lets Proc return.
    static_cast<BusyThread*>(pUser)->quit.store(1);
    return 0;
  }
};

TEST(FacadeLifeCycle, EachFailedStepOfCreateWritesItsLineAndLeavesNothingRunning) {
  enum Step { kAudio, kVideo, kRequestChannel, kReportThread };
  struct Row {
    const char* name;
    Step failing;
    int result;
    const char* line;  // at LOG_ERROR
  };
  // Each row names the Create step to break, the result Create should return and the error line it
  // should write.
  const Row rows[] = {
      {"the Audio channel", kAudio, 0, "m_objAudioPros::Create error!!"},
      {"the Video channel undoes the audio side", kVideo, 0, "m_objVideoPros::Create error!!"},
      {"the request channel is done without", kRequestChannel, 1, "Create Video Nack Rtp Com Failed!!"},
      {"the report thread undoes everything", kReportThread, 0, "m_thdCreateHandle::Create error!!"},
  };
  const char* const lines[] = {"m_objAudioPros::Create error!!", "m_objVideoPros::Create error!!",
                               "Create Video Nack Rtp Com Failed!!", "m_thdCreateHandle::Create error!!"};
  LogCapture log;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FacadeRig<> rig;
    rig.f.SetVideoNack(1);
    // kRequestChannel and kReportThread both select the request channel. For kReportThread nothing
    // on it is changed, so the restore further down is a no-op.
    CZQRTPSliceCommn* broken = r.failing == kAudio   ? &rig.f.m_objAudioPros
                               : r.failing == kVideo ? &rig.f.m_objVideoPros
                                                     : &rig.f.m_objVideoNackPros;
    // Saved so the channel can be repaired after the row.
    T_FecEncState* state = broken->CZQFecEncProcess::m_pState;
    BusyThread busy;
    if (r.failing == kReportThread) {
      ASSERT_EQ(1, rig.f.m_thdCreateHandle.Create(&BusyThread::Proc, &BusyThread::Stop, &busy));
    } else {
      // With no encoder state in its CZQFecEncProcess base, that channel's Create fails.
      broken->CZQFecEncProcess::m_pState = nullptr;  // the channel's Create fails
    }
    // Settle waits for the log writer, so the baseline counts include every line written so far.
    log.Settle();
    int before[4];
    for (int i = 0; i < 4; ++i) before[i] = log.Count(lines[i]);
    // Counted separately with the level prefix, to prove the line is written at LOG_ERROR.
    const int levelBefore = log.Count(std::string("LOG_ERROR] ") + r.line);

    EXPECT_EQ(r.result, rig.Create());
    log.Settle();
    // Only the failing step's line appears, exactly once. None of the other three lines are
    // written.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(lines[i] == r.line ? 1 : 0, log.Count(lines[i]) - before[i]) << lines[i];
    EXPECT_EQ(1, log.Count(std::string("LOG_ERROR] ") + r.line) - levelBefore);
    // Whatever the failing step, the request channel ends up not created and holding no pool.
    EXPECT_EQ(0, rig.f.IsVideoNackCreated());
    EXPECT_EQ(nullptr, rig.f.m_objVideoNackPros.GetPool());
    const Bytes block = Pattern(50, 1);
    // Only the request channel's failure leaves Create returning 1. Audio and video then keep
    // working without it.
    if (r.result == 1) {
      // Audio and Video work; the request channel's records go nowhere.
      EXPECT_EQ(1, rig.f.SendVideo(50, block.data(), 1, 0));
      EXPECT_EQ(1, rig.f.SendAudio(50, block.data()));
      CZQAVCommn::SendIdrRequest(&rig.f);
      rig.f.ProcessNow();
      EXPECT_EQ(0u, rig.wires.nack.Datagrams().size());
      rig.f.Destroy();
    } else {
      // Every other failure leaves the facade stopped, with the audio and video pools released and
      // nothing sent even after a pass.
      EXPECT_EQ(1, rig.f.IsStopping());
      EXPECT_EQ(nullptr, rig.f.m_objAudioPros.GetPool());
      EXPECT_EQ(nullptr, rig.f.m_objVideoPros.GetPool());
      EXPECT_EQ(0, rig.f.SendVideo(50, block.data(), 1, 0));
      EXPECT_EQ(0, rig.f.SendAudio(50, block.data()));
      rig.f.ProcessNow();
      EXPECT_EQ(0u, rig.wires.audio.Datagrams().size());
      EXPECT_EQ(0u, rig.wires.video.Datagrams().size());
      EXPECT_EQ(0u, rig.wires.nack.Datagrams().size());
    }
    // Repaired, the facade creates as if nothing had happened.
    broken->CZQFecEncProcess::m_pState = state;
    // Closing the busy thread's handle frees it for the facade's report thread on the next Create.
    if (r.failing == kReportThread) rig.f.m_thdCreateHandle.Close();
    // Create after the repair must work on the same object, with the request channel back.
    ASSERT_EQ(1, rig.Create());
    EXPECT_EQ(1, rig.f.IsVideoNackCreated());
    EXPECT_EQ(1, rig.f.SendVideo(50, block.data(), 1, 0));
  }
}

// Blocks whose receive callback is null go to the overridable handlers.
class DefaultHandlers : public CZQAVCommn {
 public:
  // Blocks delivered without an owner callback land here; AvBlocks records them for the test.
  void OnDefaultAudioData(int32_t nLen, const uint8_t* pData) override { audio.Add(nLen, pData); }
  void OnDefaultVideoData(int32_t nLen, const uint8_t* pData) override { video.Add(nLen, pData); }
  AvBlocks audio;
  AvBlocks video;
};

TEST(FacadeDelivery, BlocksWithoutAReceiveCallbackGoToTheDefaultHandlers) {
  SimClock clock;
  AvWires wires;
  DefaultHandlers f;
  f.SetTickSource(&SimClock::Tick, &clock);
  f.DisableVideoFua();
  // No receive callbacks, no owner and no request channel sender.
  ASSERT_EQ(1, f.Create(2, 0, 28, nullptr, nullptr, nullptr, &AvWires::SendVideo, &AvWires::SendAudio, &wires,
                        nullptr, nullptr));
  AvPeer video(kRtpPtVideo);
  AvPeer audio(kRtpPtAudio);
  const Bytes vb = Pattern(120, 1);
  const Bytes ab = Pattern(80, 2);
  Bytes v = video.Frame(vb);
  Bytes a = audio.Frame(ab);
  ASSERT_EQ(1, f.InputVideoPacket(static_cast<int32_t>(v.size()), v.data()));
  ASSERT_EQ(1, f.InputAudioPacket(static_cast<int32_t>(a.size()), a.data()));
  // Delivery goes through worker threads, so the test waits for each block instead of checking at
  // once.
  ASSERT_TRUE(f.video.WaitFor(1));
  ASSERT_TRUE(f.audio.WaitFor(1));
  EXPECT_EQ(vb, f.video.Blocks()[0]);
  EXPECT_EQ(ab, f.audio.Blocks()[0]);
  f.Destroy();
}

TEST(FacadeSwitches, ReachTheChannelsTheyName) {
  FacadeRig<> rig;
  // Method 1 with 50 percent: fixed redundancy, with parity on both channels until EnableFec(0).
  ASSERT_EQ(1, rig.Create(1, 50, 8));
  rig.f.ProcessNow();  // the first pass goes out before the switches
  rig.f.EnableFec(0);
  // Dropping every second video datagram leaves 8 of the 16 on the wire.
  rig.f.SetVideoLossSimulation(kRtpLossEveryNth, 2);
  // 25 frames a second becomes a 40 ms frame interval, 1000 / 25.
  rig.f.SetVideoFrameRate(25);
  rig.f.SetVideoRedundancyOffset(15);
  // Audio NACK stays off; the next test shows the warning it writes instead.
  rig.f.SetAudioNack();
  const Bytes block = Pattern(100, 1);
  for (int i = 0; i < 16; ++i) {
    rig.f.SendVideo(100, block.data(), 0, 0);
    rig.f.SendAudio(100, block.data());
  }
  EXPECT_EQ(0u, rig.wires.video.Count(kRtpPtFecParity));
  EXPECT_EQ(0u, rig.wires.audio.Count(kRtpPtFecParity));
  EXPECT_EQ(8u, rig.wires.video.Count(kRtpPtVideo));  // every second one dropped
  EXPECT_EQ(16u, rig.wires.audio.Count(kRtpPtAudio));
  EXPECT_EQ(40u, rig.f.m_objVideoPros.m_nFrameIntervalMs.load());
  EXPECT_EQ(15, rig.f.m_objVideoPros.m_nRedundancyOffset.load());
  EXPECT_EQ(0, rig.f.m_objAudioNackPros.GetNackEnable());
  rig.f.EnableDynamicFecGroupSize();
  EXPECT_EQ(1, rig.f.m_objVideoPros.m_bDynamicGroup.load());
}

TEST(FacadeSwitches, CreateAndTheSwitchesWriteTheirLinesAtTheirLevels) {
  struct Row {
    const char* name;
    std::function<void(FacadeRig<>&)> act;
    const char* line;  // level, "] ", text
  };
  const Row rows[] = {
      {"video NACK on", [](FacadeRig<>& rig) { rig.f.SetVideoNack(1); }, "LOG_INFO] Nack for video is:enable!"},
      {"video NACK off", [](FacadeRig<>& rig) { rig.f.SetVideoNack(0); }, "LOG_INFO] Nack for video is:disable!"},
      {"video NACK with another value than 1", [](FacadeRig<>& rig) { rig.f.SetVideoNack(2); },
       "LOG_INFO] Nack for video is:disable!"},
      {"dynamic group size", [](FacadeRig<>& rig) { rig.f.EnableDynamicFecGroupSize(); },
       "LOG_INFO] Dynamic Fec Group size for video is:enable!"},
      {"audio NACK", [](FacadeRig<>& rig) { rig.f.SetAudioNack(); },
       "LOG_WARN] Nack for audio is no longer supported!"},
      {"create with its parameters", [](FacadeRig<>& rig) { ASSERT_EQ(1, rig.Create(1, 35, 24)); },
       "LOG_INFO] Create AVCom with params: FecMethod:1  FecRatio:35  FecGroupSize:24!"},
  };
  LogCapture log;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FacadeRig<> rig;
    log.Settle();
    const int before = log.Count(r.line);
    r.act(rig);
    log.Settle();
    // Each action writes its line exactly once.
    EXPECT_EQ(1, log.Count(r.line) - before);
  }
  // The callbacks and users Create was given, at debug level.
  FacadeRig<> rig;
  char line[512];
  // Builds the debug line from the very callbacks and users that rig.Create passes. The %p text
  // must match the facade's own formatting for the count to find it.
  std::snprintf(line, sizeof line,
                "LOG_DEBUG] RecvFuncV:%p RecvFuncA:%p RecvObj:%p SendFuncV:%p  SendFuncA:%p SendObj:%p!!",
                reinterpret_cast<void*>(&AvOwner::RecvVideo), reinterpret_cast<void*>(&AvOwner::RecvAudio),
                static_cast<void*>(&rig.owner), reinterpret_cast<void*>(&AvWires::SendVideo),
                reinterpret_cast<void*>(&AvWires::SendAudio), static_cast<void*>(&rig.wires));
  log.Settle();
  const int before = log.Count(line);
  ASSERT_EQ(1, rig.Create());
  log.Settle();
  EXPECT_EQ(1, log.Count(line) - before) << line;
}

// ---- Requests from the peer ------------------------------------------------------------

struct PeerRequestRow {
  const char* name;
  int videoNack;
  std::vector<Bytes> blocks;
  uint32_t retrans;
  uint32_t idr;
  int ownerIdr;
  const char* line;  // expected once per block; null: no invalid-request line
};

TEST(FacadePeerRequests, OnlyValidRecordsReachTheEncoderWhileVideoNackIsOn) {
  // RequestRecord takes a counter, a type, the first and last sequence numbers, and optionally the
  // magic and word 3.
  const Bytes retrans = RequestRecord(5, kNackTypeRetransmit, 100, 102);
  const Bytes idr = RequestRecord(6, kNackTypeKeyFrame, 0, 0);
  // The rows cover copies sharing one counter, distinct counters, blocks of the wrong length (the
  // record is 20 bytes), a bad word 3, a bad magic, and NACK off, where nothing is counted or
  // logged.
  const PeerRequestRow rows[] = {
      {"a retransmission request counts once for its three copies", 1, {retrans, retrans, retrans}, 1, 0, 0,
       nullptr},
      {"a key-frame request reaches the owner once for its three copies", 1, {idr, idr, idr}, 0, 1, 1, nullptr},
      {"requests with other counters count apart", 1,
       {retrans, RequestRecord(7, kNackTypeRetransmit, 100, 102), RequestRecord(8, kNackTypeKeyFrame, 0, 0)}, 2, 1,
       1, nullptr},
      {"a 19-byte block is refused with the length line", 1, {Bytes(19, 0)}, 0, 0, 0,
       "Recv invalid video nack request len:19!"},
      {"a 21-byte block is refused with the length line", 1, {Bytes(21, 0)}, 0, 0, 0,
       "Recv invalid video nack request len:21!"},
      {"word 3 equal to 2 is refused with the magic line", 1,
       {RequestRecord(9, kNackTypeRetransmit, 1, 2, kNackMagic, 2)}, 0, 0, 0,
       "Recv invalid video nack request crc:fabc1234!"},
      {"a wrong magic is refused with the magic line", 1, {RequestRecord(9, kNackTypeKeyFrame, 0, 0, 0x1234ABCDu)},
       0, 0, 0, "Recv invalid video nack request crc:1234abcd!"},
      {"with video NACK off valid records are ignored without a line", 0, {retrans, idr}, 0, 0, 0, nullptr},
      {"with video NACK off broken records are ignored without a line", 0, {Bytes(19, 0)}, 0, 0, 0, nullptr},
  };
  LogCapture log;
  for (const PeerRequestRow& r : rows) {
    SCOPED_TRACE(r.name);
    log.Settle();
    // The baselines are taken before the rig is built, so lines written by earlier rows do not
    // count.
    const int invalidBefore = log.Count("Recv invalid video nack request");
    const int lineBefore = r.line != nullptr ? log.Count(r.line) : 0;
    FacadeRig<> rig;
    rig.f.SetVideoNack(r.videoNack);
    ASSERT_EQ(1, rig.Create());
    AvPeer peer(kRtpPtNack);
    // Every datagram is accepted (returns 1), even when the record inside is refused.
    for (const Bytes& b : r.blocks) EXPECT_EQ(1, ToRequestChannel(rig.f, peer, b));
    EXPECT_EQ(r.retrans, RetransCount(rig.f));
    EXPECT_EQ(r.idr, IdrCount(rig.f));
    // The owner hears each key-frame request once, however many copies arrived.
    EXPECT_EQ(r.ownerIdr, rig.owner.idrCalls.load());
    log.Settle();
    if (r.line != nullptr) {
      // A refused block writes its line once per block.
      EXPECT_EQ(static_cast<int>(r.blocks.size()), log.Count(r.line) - lineBefore);
    } else {
      EXPECT_EQ(0, log.Count("Recv invalid video nack request") - invalidBefore);
    }
  }
}

TEST(FacadePeerRequests, AFloodOfBrokenRecordsWritesOneLineASecondWithTheCountLeftOut) {
  // 4,000 broken records, one per millisecond of the facade's tick.
  LogCapture log;
  FacadeRig<> rig;
  rig.f.SetVideoNack(1);
  ASSERT_EQ(1, rig.Create());
  AvPeer peer(kRtpPtNack);
  // 4,000 records one millisecond apart span four seconds. One line is written each second; the
  // three written after the first carry the 999 records between them.
  for (int i = 0; i < 4000; ++i) {
    ASSERT_EQ(1, ToRequestChannel(rig.f, peer, Bytes(19, 0)));
    rig.clock.Advance(1);
  }
  EXPECT_EQ(0u, RetransCount(rig.f));
  log.Settle();
  EXPECT_EQ(4, log.Count("Recv invalid video nack request len:19!"));
  EXPECT_EQ(3, log.Count("Recv invalid video nack request len:19! [999 like it left out]"));
}

TEST(FacadePeerRequests, AFloodOfValidRecordsWritesEachRequestLineOnceASecondWithTheCountLeftOut) {
  // 4,000 valid records with counters of their own, one per millisecond of
  // the facade's tick, alternating retransmission and key-frame requests:
  // every one is taken, its line is not written every time.
  LogCapture log;
  FacadeRig<> rig;
  rig.f.SetVideoNack(1);
  ASSERT_EQ(1, rig.Create());
  AvPeer peer(kRtpPtNack);
  // Retransmission and key-frame requests alternate, so each kind arrives 500 times a second. One
  // line of each kind is written per second, and a later line counts the 499 left out.
  for (uint32_t i = 0; i < 4000; ++i) {
    const Bytes record = (i % 2 == 0) ? RequestRecord(1000 + i, kNackTypeRetransmit, 100, 102)
                                      : RequestRecord(1000 + i, kNackTypeKeyFrame, 0, 0);
    ASSERT_EQ(1, ToRequestChannel(rig.f, peer, record));
    rig.clock.Advance(1);
  }
  EXPECT_EQ(2000u, RetransCount(rig.f));
  EXPECT_EQ(2000u, IdrCount(rig.f));
  log.Settle();
  // Count matches substrings, so the 4 lines include the 3 that carry the left-out count.
  EXPECT_EQ(4, log.Count("Recv remote idr request!"));
  EXPECT_EQ(3, log.Count("Recv remote idr request! [499 like it left out]"));
  EXPECT_EQ(4, log.Count("Recv remote retrans request[100 102]"));
}

// The request channel neither waits for a gap nor holds records back for
// its FEC decoder: a record that follows a lost one is taken at once.
TEST(FacadeGaps, ARequestRecordAfterALostOneIsTakenAtOnce) {
  FacadeRig<> rig;
  rig.f.SetVideoNack(1);
  ASSERT_EQ(1, rig.Create());
  AvPeer nack(kRtpPtNack);
  std::vector<Bytes> records;
  // Counters 1 to 3 are framed in order, each taking the peer's next sequence. Feeding only the
  // first and third leaves a gap where the second was lost.
  for (uint32_t counter = 1; counter <= 3; ++counter) {
    records.push_back(nack.Frame(RequestRecord(counter, kNackTypeKeyFrame, 0, 0)));
  }
  for (size_t i : {0u, 2u}) {
    ASSERT_EQ(1, rig.f.InputVideoNackPacket(static_cast<int32_t>(records[i].size()), records[i].data()));
  }
  // The third record is taken at once, without waiting for the lost one.
  EXPECT_EQ(2u, IdrCount(rig.f));
  EXPECT_EQ(2, rig.owner.idrCalls.load());
}

// A report from the peer on the request channel whose echo makes a round
// trip of `rttMs` at the facade's tick `now`.
Bytes RequestChannelReport(uint32_t now, uint32_t rttMs) {
  // The time the peer holds the report between receiving it and answering.
  constexpr uint32_t kHeldMs = 10;
  // Chosen so that now minus echo minus held equals rttMs. For example, now 3000000 and rtt 40 put
  // the echo at 2999950; 10 held leaves 40.
  const T_TimePair echo = TickToTimePair(now - rttMs - kHeldMs);
  // The peer's receive and send times are 10 ms apart, which gives the held time the facade
  // subtracts.
  const T_TimePair peerRecv = TickToTimePair(5000);
  const T_TimePair peerSend = TickToTimePair(5000 + kHeldMs);
  T_QosReport r{};
  r.sendSec = static_cast<uint32_t>(peerSend.sec);
  r.sendUsec = static_cast<uint32_t>(peerSend.usec);
  r.peerRecvSec = static_cast<uint32_t>(peerRecv.sec);
  r.peerRecvUsec = static_cast<uint32_t>(peerRecv.usec);
  r.peerSendSec = static_cast<uint32_t>(echo.sec);
  r.peerSendUsec = static_cast<uint32_t>(echo.usec);
  return ChannelDatagram(kRtpPtQosReport, 40, ReportBlock(r));
}

TEST(FacadePeerRequests, ReportsOnTheRequestChannelCountWhateverTheNackSwitchSays) {
  struct Row {
    const char* name;
    int videoNack;
    // GetRtt reads the video channel's round trip while NACK is off (0 here, since video heard no
    // report) and the request channel's while it is on.
    uint32_t rtt;  // GetRtt afterwards: the request channel's with NACK on
  };
  const Row rows[] = {{"video NACK off: the Video channel's round trip", 0, 0},
                      {"video NACK on: the request channel's round trip", 1, 40}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FacadeRig<> rig(3000000);
    rig.f.SetVideoNack(r.videoNack);
    ASSERT_EQ(1, rig.Create());
    rig.f.ProcessNow();
    // The request channel sends its reports only with NACK on, yet it still takes the peer's
    // reports either way.
    EXPECT_EQ(static_cast<size_t>(r.videoNack), rig.wires.nack.Count(kRtpPtQosReport));
    Bytes d = RequestChannelReport(rig.clock.nowMs, 40);
    EXPECT_EQ(1, rig.f.InputVideoNackPacket(static_cast<int32_t>(d.size()), d.data()));
    EXPECT_EQ(1, rig.f.m_objVideoNackPros.IsReportHeard());
    EXPECT_EQ(40u, rig.f.m_objVideoNackPros.GetRttMs());
    EXPECT_EQ(40u, CZQAVCommn::GetVideoNackRtt(&rig.f));
    EXPECT_EQ(r.rtt, rig.f.GetRtt());
    // The Video channel may ask for retransmissions only now that the peer answers.
    AvPeer video(kRtpPtVideo);
    Bytes v = video.Frame(Pattern(20, 1));
    EXPECT_EQ(1, rig.f.InputVideoPacket(static_cast<int32_t>(v.size()), v.data()));
    // Once the request channel has heard a report, the next video datagram makes NACK usable on
    // video, whatever the switch.
    EXPECT_EQ(1, rig.f.m_objVideoPros.IsNackUsable());
  }
}

TEST(FacadePeerRequests, TheVideoChannelMayAskForRetransmissionsOnlyWhileThePeerAnswersOnTheRequestChannel) {
  struct Row {
    const char* name;
    bool requestChannel;
    bool reportHeard;
    int usable;
  };
  const Row rows[] = {{"no request channel", false, false, 0},
                      {"a request channel that has heard no report", true, false, 0},
                      {"a request channel that has heard a report", true, true, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FacadeRig<> rig(3000000);
    rig.f.SetVideoNack(1);
    ASSERT_EQ(1, rig.Create(2, 0, 28, r.requestChannel));
    if (r.reportHeard) {
      Bytes d = RequestChannelReport(rig.clock.nowMs, 40);
      ASSERT_EQ(1, rig.f.InputVideoNackPacket(static_cast<int32_t>(d.size()), d.data()));
    }
    // Starts from the opposite value, so the assertion proves that the datagram itself set the
    // flag.
    rig.f.m_objVideoPros.SetNackUsable(1 - r.usable);  // whatever it was, the next datagram decides
    AvPeer video(kRtpPtVideo);
    Bytes v = video.Frame(Pattern(20, 1));
    ASSERT_EQ(1, rig.f.InputVideoPacket(static_cast<int32_t>(v.size()), v.data()));
    EXPECT_EQ(r.usable, rig.f.m_objVideoPros.IsNackUsable());
  }
}

// ---- Request records -------------------------------------------------------------------

struct KeyFrameLimitRow {
  const char* name;
  uint32_t firstTick;
};

TEST(FacadeKeyFrameLimit, OneRequestPerSecondWhereverTheTickStands) {
  // Rows above 2^31, near the wrap and just after start check that the one-second limit holds
  // across the sign bit, across the wrap, and before 1000 ms have passed.
  const KeyFrameLimitRow rows[] = {
      {"tick above 2^31", 0x80000100u},
      {"tick far above 2^31", 0xC0000000u},
      {"tick about to wrap", 0xFFFFFE00u},
      {"tick below 1000 just after start", 300u},
  };
  LogCapture log;
  for (const KeyFrameLimitRow& r : rows) {
    SCOPED_TRACE(r.name);
    log.Settle();
    const int linesBefore = log.Count("Send Idr request to remote!");
    FacadeRig<> rig(r.firstTick);
    ASSERT_EQ(1, rig.Create());
    CZQAVCommn::SendIdrRequest(&rig.f);
    // One request goes out as three copies.
    ASSERT_EQ(3u, rig.wires.nack.Requests().size());
    rig.clock.Advance(999);
    CZQAVCommn::SendIdrRequest(&rig.f);
    // 999 ms later is still inside the second, so nothing more is sent.
    EXPECT_EQ(3u, rig.wires.nack.Requests().size());
    rig.clock.Advance(1);
    // At exactly 1000 ms the next request goes out, with three more copies.
    CZQAVCommn::SendIdrRequest(&rig.f);
    const std::vector<T_NackRequest> reqs = rig.wires.nack.Requests();
    ASSERT_EQ(6u, reqs.size());
    for (const T_NackRequest& q : reqs) {
      EXPECT_EQ(kNackMagic, q.magic);
      EXPECT_EQ(static_cast<uint32_t>(kNackTypeKeyFrame), q.type);
      EXPECT_EQ(1u, q.one);
      EXPECT_EQ(0, q.first);
      EXPECT_EQ(0, q.last);
    }
    // Copies 0 to 2 share a counter, and copies 3 to 5 take the next one.
    EXPECT_EQ(reqs[0].counter + 1, reqs[3].counter);
    log.Settle();
    // One line for each request actually sent, not for each call.
    EXPECT_EQ(2, log.Count("Send Idr request to remote!") - linesBefore);
  }
}

TEST(FacadeRequests, ThreeCopiesShareOneCounterAndTheNextRequestTakesTheNext) {
  FacadeRig<> rig;
  ASSERT_EQ(1, rig.Create());
  // The counter the next request will carry.
  const uint32_t first = rig.f.PeekRequestCounter();
  // A range that crosses the 16-bit wrap goes out as given.
  CZQAVCommn::SendVideoRetransRequest(&rig.f, 65534, 1);
  CZQAVCommn::SendIdrRequest(&rig.f);
  CZQAVCommn::SendVideoRetransRequest(&rig.f, 7, 7);
  const std::vector<T_NackRequest> reqs = rig.wires.nack.Requests();
  ASSERT_EQ(9u, reqs.size());
  const struct {
    uint32_t counter;
    uint32_t type;
    uint16_t first;
    uint16_t last;
  } expect[] = {{first, kNackTypeRetransmit, 65534, 1},
                {first + 1, kNackTypeKeyFrame, 0, 0},
                {first + 2, kNackTypeRetransmit, 7, 7}};
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    // i / 3 maps each copy to the request it belongs to.
    EXPECT_EQ(expect[i / 3].counter, reqs[i].counter);
    EXPECT_EQ(expect[i / 3].type, reqs[i].type);
    EXPECT_EQ(expect[i / 3].first, reqs[i].first);
    EXPECT_EQ(expect[i / 3].last, reqs[i].last);
  }
  // Each copy is one datagram: header, block head and the 20-byte record.
  for (const Bytes& d : rig.wires.nack.Datagrams()) EXPECT_EQ(56u, d.size());
}

// ---- Report passes ---------------------------------------------------------------------

struct ReportRow {
  const char* name;
  int videoNack;
  uint32_t startTick;
};

TEST(FacadeReports, LeaveEveryFiveHundredMillisecondsFromCreateOn) {
  // 0x7FFFFE00 is 512 ms below 2^31 and 0xFFFFFD00 is 768 ms below the wrap, so the passes cross
  // each boundary.
  const ReportRow rows[] = {{"NACK off, tick crossing 2^31", 0, 0x7FFFFE00u},
                            {"NACK on, tick about to wrap", 1, 0xFFFFFD00u}};
  for (const ReportRow& r : rows) {
    SCOPED_TRACE(r.name);
    FacadeRig<> rig(r.startTick);
    rig.f.SetVideoNack(r.videoNack);
    ASSERT_EQ(1, rig.Create());
    auto expectReports = [&](size_t n) {
      EXPECT_EQ(n, rig.wires.audio.Count(kRtpPtQosReport));
      EXPECT_EQ(n, rig.wires.video.Count(kRtpPtQosReport));
      EXPECT_EQ(r.videoNack ? n : 0u, rig.wires.nack.Count(kRtpPtQosReport));
    };
    // The first pass is due at Create.
    EXPECT_EQ(kPassMs, rig.f.ProcessNow());
    expectReports(1);
    rig.clock.Advance(499);
    // 499 ms after the first pass nothing is due, and 1 ms remains.
    EXPECT_EQ(1u, rig.f.ProcessNow());
    expectReports(1);
    rig.clock.Advance(1);
    EXPECT_EQ(kPassMs, rig.f.ProcessNow());
    expectReports(2);
    // Ten more full periods bring the total to 12.
    for (int i = 0; i < 10; ++i) {
      rig.clock.Advance(kPassMs);
      rig.f.ProcessNow();
    }
    expectReports(12);
    // A late pass does not catch up on the ones missed.
    rig.clock.Advance(4 * kPassMs);
    rig.f.ProcessNow();
    rig.f.ProcessNow();
    expectReports(13);
    // Nothing but reports went out.
    EXPECT_EQ(13u, rig.wires.audio.Datagrams().size());
    EXPECT_EQ(13u, rig.wires.video.Datagrams().size());
  }
}

TEST(FacadeReports, ARequestFromThePeerBringsThePassAndItsRetransmissionAtOnce) {
  FacadeRig<> rig;
  rig.f.SetVideoNack(1);
  // Fixed 50 percent, so parity datagrams are stored for retransmission beside the data.
  ASSERT_EQ(1, rig.Create(1, 50, 8));
  rig.f.ProcessNow();
  ASSERT_EQ(1u, rig.wires.video.Count(kRtpPtQosReport));
  // Fill the retransmission store once (data and parity are saved).
  const Bytes block = Pattern(200, 4);
  // 640 blocks with their parity produce more datagrams than kFecVideoSaveRingEntries, so the
  // store has wrapped at least once.
  for (int i = 0; i < 640; ++i) ASSERT_EQ(1, rig.f.SendVideo(200, block.data(), 0, 0));
  const std::vector<Bytes> sent = rig.wires.video.Datagrams();
  ASSERT_GT(sent.size(), static_cast<size_t>(kFecVideoSaveRingEntries));
  // The sequence number sits big-endian in bytes 2 and 3 of the channel header. The request names
  // sent[800] and the two datagrams after it.
  const uint16_t seq = zqwire::GetBe16(&sent[800][2]);

  AvPeer peer(kRtpPtNack);
  SendRequestCopies(rig.f, peer, RequestRecord(77, kNackTypeRetransmit, seq, static_cast<uint16_t>(seq + 2)));
  // The report thread wakes for it; the simulated clock has not moved.
  ASSERT_TRUE(rig.wires.video.WaitForCount(kRtpPtQosReport, 2));
  EXPECT_EQ(1, rig.f.IsVideoFlowing());
  // The thread's pass has already run, so this call finds nothing due and the count stays 2.
  rig.f.ProcessNow();
  EXPECT_EQ(2u, rig.wires.video.Count(kRtpPtQosReport));
  // The three copies went out just before that pass's report.
  const std::vector<Bytes> all = rig.wires.video.Datagrams();
  ASSERT_GE(all.size(), 4u);
  const size_t report = all.size() - 1;
  EXPECT_EQ(kRtpPtQosReport, DatagramType(all[report]));
  for (int i = 0; i < 3; ++i) {
    const Bytes& copy = all[report - 3 + static_cast<size_t>(i)];
    EXPECT_EQ(static_cast<uint16_t>(seq + i), zqwire::GetBe16(&copy[2]));
    // A retransmitted copy keeps the original's sequence but carries the original's type plus
    // kRtpPtRetransOffset.
    EXPECT_EQ(DatagramType(sent[800 + static_cast<size_t>(i)]) + kRtpPtRetransOffset, DatagramType(copy));
  }
}

TEST(FacadeReports, EveryThreeHundredthPassWithoutAnAnswerOnTheRequestChannelIsReported) {
  struct Row {
    const char* name;
    int videoNack;
    bool peerAnswers;
    int lines;  // after 600 passes
  };
  // 600 passes with no answer give two lines, at passes 300 and 600. An answer or NACK off gives
  // none.
  const Row rows[] = {{"the peer never answers", 1, false, 2},
                      {"the peer answers on the request channel", 1, true, 0},
                      {"video NACK off", 0, false, 0}};
  LogCapture log;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    log.Settle();
    const int before = log.Count("Remote maybe close video nack!!!");
    FacadeRig<> rig;
    rig.f.SetVideoNack(r.videoNack);
    ASSERT_EQ(1, rig.Create());
    if (r.peerAnswers) {
      AvPeer peer(kRtpPtNack);
      Bytes d = peer.Report();
      ASSERT_EQ(1, rig.f.InputVideoNackPacket(static_cast<int32_t>(d.size()), d.data()));
    }
    // The first pass is due at Create, and 599 more follow 500 ms apart.
    rig.f.ProcessNow();
    for (int pass = 2; pass <= 600; ++pass) {
      rig.clock.Advance(kPassMs);
      rig.f.ProcessNow();
    }
    EXPECT_EQ(r.videoNack ? 600u : 0u, rig.wires.nack.Count(kRtpPtQosReport));
    log.Settle();
    EXPECT_EQ(r.lines, log.Count("Remote maybe close video nack!!!") - before);
  }
}

// ---- Round-trip average and statistics ---------------------------------------------------

struct RttRow {
  const char* name;
  std::vector<uint32_t> samples;
  std::vector<int32_t> averages;  // after each sample
};

TEST(FacadeRttAverage, WeighsTheNewestOfFiveSamplesMost) {
  // The newest of the last five samples weighs 5/15, then 4, 3, 2 and 1/15, and the result is
  // truncated. For example, 10 to 60 ends at (300 + 200 + 120 + 60 + 20) / 15 = 46.
  const RttRow rows[] = {
      {"the first average is 5/15 of the first sample", {30}, {10}},
      {"a steady 30 ms climbs to 30", {30, 30, 30, 30, 30}, {10, 18, 24, 28, 30}},
      {"a single late sample fades out in five steps",
       {0, 0, 0, 0, 150, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 50, 40, 30, 20, 10, 0}},
      {"the ring wraps after five samples", {10, 20, 30, 40, 50, 60}, {3, 9, 17, 26, 36, 46}},
  };
  for (const RttRow& r : rows) {
    SCOPED_TRACE(r.name);
    T_AvcomRttRing ring;
    AvcomRtt_Reset(&ring);
    std::vector<int32_t> got;
    for (uint32_t s : r.samples) got.push_back(AvcomRtt_Add(&ring, s));
    EXPECT_EQ(r.averages, got);
  }
}

// The peer's echoed times decide how long a round trip reads, up to 2^31 ms
// and beyond what a signed average can hold.
TEST(FacadeRttAverage, SaturatesInsteadOfTurningNegativeForRoundTripsTooLongToAverage) {
  T_AvcomRttRing ring;
  AvcomRtt_Reset(&ring);
  std::vector<int32_t> got;
  // Five weighted samples of 0xFFFFFFFF overflow any 32-bit signed sum. The test expects positive
  // results that end capped at INT32_MAX.
  for (int i = 0; i < 6; ++i) got.push_back(AvcomRtt_Add(&ring, 0xFFFFFFFFu));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(got[i], 0);
  }
  EXPECT_EQ(INT32_MAX, got.back());
  EXPECT_EQ(INT32_MAX, ring.averageMs);
  // An ordinary sample brings it back down as the long ones age out.
  for (int i = 0; i < 5; ++i) AvcomRtt_Add(&ring, 30);
  EXPECT_EQ(30, ring.averageMs);
}

// A report of the facade's Video channel answered by the peer after
// `heldMs`, arriving `backMs` later.
void EchoVideoReport(FacadeRig<>& rig, AvPeer& peer, uint32_t heldMs, uint32_t backMs) {
  // Finds the facade's newest video report and hands it to the peer, which answers after heldMs on
  // its own clock. The facade's clock moves heldMs + backMs, so the round trip read equals backMs.
  const std::vector<Bytes> sent = rig.wires.video.Datagrams();
  for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
    if (DatagramType(*it) != kRtpPtQosReport) continue;
    peer.Take(*it);
    break;
  }
  peer.Channel().clock.Advance(heldMs);
  Bytes answer = peer.Report();
  rig.clock.Advance(heldMs + backMs);
  ASSERT_EQ(1, rig.f.InputVideoPacket(static_cast<int32_t>(answer.size()), answer.data()));
}

TEST(FacadeStatistics, NeedVideoFlowAndCountRequestsSinceThePreviousCall) {
  FacadeRig<> rig;
  rig.f.SetVideoNack(1);
  ASSERT_EQ(1, rig.Create());
  AvPeer nack(kRtpPtNack);
  AvPeer video(kRtpPtVideo);
  T_NetStatistics st{};
  rig.f.ProcessNow();
  // No video has been sent since the previous pass, so there are no statistics.
  EXPECT_EQ(0, rig.f.GetNetStatistics(&st));  // no video yet
  // A null destination also returns 0.
  EXPECT_EQ(0, rig.f.GetNetStatistics(nullptr));

  const Bytes block = Pattern(100, 5);
  rig.f.SendVideo(100, block.data(), 1, 0);
  rig.clock.Advance(kPassMs);
  rig.f.ProcessNow();
  ASSERT_EQ(1, rig.f.GetNetStatistics(&st));
  // No report has been answered yet, so the round trip is 0.
  EXPECT_EQ(0u, st.rttMs);
  EXPECT_EQ(0u, st.retransRequests);
  EXPECT_EQ(0u, st.idrRequests);

  // Two retransmission requests and one key-frame request, three copies each, are counted once per
  // counter.
  SendRequestCopies(rig.f, nack, RequestRecord(1, kNackTypeRetransmit, 3, 4));
  SendRequestCopies(rig.f, nack, RequestRecord(2, kNackTypeRetransmit, 5, 5));
  SendRequestCopies(rig.f, nack, RequestRecord(3, kNackTypeKeyFrame, 0, 0));
  // The requests brought a pass at once (on the thread or here); it saw no
  // video, so the counts wait for a pass that does.
  rig.f.ProcessNow();
  EXPECT_EQ(0, rig.f.GetNetStatistics(&st));
  rig.f.SendVideo(100, block.data(), 1, 0);
  rig.clock.Advance(kPassMs);
  rig.f.ProcessNow();
  ASSERT_EQ(1, rig.f.GetNetStatistics(&st));
  EXPECT_EQ(2u, st.retransRequests);
  EXPECT_EQ(1u, st.idrRequests);
  // A second call right after the first reads zero counts, because counts run from the previous
  // call.
  ASSERT_EQ(1, rig.f.GetNetStatistics(&st));
  EXPECT_EQ(0u, st.retransRequests);
  EXPECT_EQ(0u, st.idrRequests);

  // While the average is 0 the current round trip stands in for it.
  EchoVideoReport(rig, video, 10, 60);
  ASSERT_EQ(60u, rig.f.GetRtt());
  ASSERT_EQ(1, rig.f.GetNetStatistics(&st));
  EXPECT_EQ(60u, st.rttMs);
  // The next pass with video adds the sample: 4/15 of 0 and 5/15 of 60.
  rig.f.SendVideo(100, block.data(), 1, 0);
  rig.clock.Advance(kPassMs);
  rig.f.ProcessNow();
  ASSERT_EQ(1, rig.f.GetNetStatistics(&st));
  // The first weighted sample: 5/15 of 60 plus 4/15 of the earlier 0 gives 20.
  EXPECT_EQ(20u, st.rttMs);
  EXPECT_EQ(20, rig.f.GetRttAverage());

  // A pass without video sent since the previous one: no statistics.
  rig.clock.Advance(kPassMs);
  rig.f.ProcessNow();
  EXPECT_EQ(0, rig.f.IsVideoFlowing());
  // The pass saw no video sent since the previous pass, so statistics are refused again.
  EXPECT_EQ(0, rig.f.GetNetStatistics(&st));
}

// ---- Reconnect ---------------------------------------------------------------------------

TEST(FacadeReconnect, TheReportThreadRunsOnEveryConnection) {
  FacadeRig<> rig;
  // One facade is created and destroyed three times. The wires are cleared so each connection's
  // report counts start at zero.
  for (int connection = 1; connection <= 3; ++connection) {
    SCOPED_TRACE(connection);
    rig.wires.audio.Clear();
    rig.wires.video.Clear();
    ASSERT_EQ(1, rig.Create());
    // The thread's own first pass, due at Create; this test never calls
    // ProcessNow, so only the thread can send these.
    ASSERT_TRUE(rig.wires.video.WaitForCount(kRtpPtQosReport, 1));
    // Advancing the simulated clock is all the report thread needs to send the second pass.
    rig.clock.Advance(kPassMs);
    ASSERT_TRUE(rig.wires.audio.WaitForCount(kRtpPtQosReport, 2));
    ASSERT_TRUE(rig.wires.video.WaitForCount(kRtpPtQosReport, 2));
    rig.f.Destroy();
    // Destroy must leave the report thread stopped before the next Create.
    EXPECT_FALSE(rig.f.m_thdCreateHandle.IsRunning());
  }
}

// ---- End to end over loopback ------------------------------------------------------------

// A facade with three loopback sockets, each connected to the matching
// socket of the other end, on its own simulated clock.
struct NetEnd {
  enum Kind { kAudio = 0, kVideo = 1, kNack = 2 };

  // The clock starts at 2000000 ms, with dynamic group size and NACK on. Each UDP socket binds
  // port 0 and reads back the port the system gave it.
  NetEnd() {
    clock.nowMs = 2000000;
    f.SetTickSource(&SimClock::Tick, &clock);
    f.DisableVideoFua();
    f.EnableDynamicFecGroupSize();
    f.SetVideoNack(1);
    for (Kind k : {kAudio, kVideo, kNack}) {
      sock[k] = plat::SockCreate(plat::SockType::kUdp);
      plat::SockBindAny(sock[k], 0);
      plat::Ipv4Addr local;
      plat::SockGetName(sock[k], &local);
      port[k] = local.port;
    }
  }
  ~NetEnd() {
    f.Destroy();
    for (plat::SockHandle s : sock) plat::SockClose(s);
  }
  // 0x7F000001 is 127.0.0.1. Each socket is connected to the matching socket of the other end, so
  // the send callbacks need no address.
  void ConnectTo(NetEnd& other) {
    peer = &other;
    for (Kind k : {kAudio, kVideo, kNack}) {
      plat::Ipv4Addr to;
      to.ip = 0x7F000001u;
      to.port = other.port[k];
      plat::SockConnect(sock[k], to);
    }
  }
  int Create() {
    return f.Create(2, 0, 8, &AvOwner::RecvVideo, &AvOwner::RecvAudio, &owner, &NetEnd::SendVideo, &NetEnd::SendAudio,
                    this, &NetEnd::SendNack, this);
  }
  // Only complete sends are counted. The other end's Pump waits for exactly that many datagrams.
  int Send(Kind k, int nLen, const uint8_t* pData) {
    const int n = plat::SockSend(sock[k], pData, nLen);
    if (n == nLen) sent[k].fetch_add(1);
    return n;
  }
  static int SendAudio(int nLen, const uint8_t* pData, void* pUser, int) {
    return static_cast<NetEnd*>(pUser)->Send(kAudio, nLen, pData);
  }
  static int SendVideo(int nLen, const uint8_t* pData, void* pUser, int) {
    return static_cast<NetEnd*>(pUser)->Send(kVideo, nLen, pData);
  }
  static int SendNack(int nLen, const uint8_t* pData, void* pUser, int) {
    return static_cast<NetEnd*>(pUser)->Send(kNack, nLen, pData);
  }

  // Takes every datagram the other end has sent here so far.
  void Pump() {
    for (Kind k : {kAudio, kVideo, kNack}) {
      // Reads until it has taken as many datagrams as the peer sent. Each read polls up to 5 s, so
      // a lost datagram fails the assertion instead of hanging.
      while (received[k] < peer->sent[k].load()) {
        bool readable = false;
        ASSERT_EQ(1, plat::SockPollOne(sock[k], true, false, false, 5000, &readable, nullptr, nullptr));
        uint8_t buf[2048];
        const int n = plat::SockRecvFrom(sock[k], buf, sizeof buf, nullptr);
        ASSERT_GT(n, 0);
        ++received[k];
        // Each socket's datagrams go to the matching facade input, and every one must be accepted.
        const int accepted = k == kAudio   ? f.InputAudioPacket(n, buf)
                             : k == kVideo ? f.InputVideoPacket(n, buf)
                                           : f.InputVideoNackPacket(n, buf);
        EXPECT_EQ(1, accepted);
      }
    }
  }

  SimClock clock;
  AvOwner owner;
  CZQAVCommn f;
  std::array<plat::SockHandle, 3> sock{};
  std::array<uint16_t, 3> port{};
  // Atomic because the report thread may send while the test thread reads the count.
  std::array<std::atomic<int>, 3> sent{};
  std::array<int, 3> received{};
  NetEnd* peer = nullptr;
};

TEST(FacadeEndToEnd, BlocksArriveAtThePeersSinksAndReportsMeasureTheRoundTripBothWays) {
  NetEnd a;
  NetEnd b;
  a.ConnectTo(b);
  b.ConnectTo(a);
  ASSERT_EQ(1, a.Create());
  ASSERT_EQ(1, b.Create());
  // First passes at Create on both sides; the reports arrive 20 ms later.
  a.f.ProcessNow();
  b.f.ProcessNow();
  a.clock.Advance(20);
  b.clock.Advance(20);
  a.Pump();
  b.Pump();
  for (NetEnd* e : {&a, &b}) {
    EXPECT_EQ(1, e->f.m_objAudioPros.IsReportHeard());
    EXPECT_EQ(1, e->f.m_objVideoPros.IsReportHeard());
    EXPECT_EQ(1, e->f.m_objVideoNackPros.IsReportHeard());
  }

  // Media from A to B.
  std::vector<Bytes> video;
  std::vector<Bytes> audio;
  for (int i = 0; i < 20; ++i) {
    video.push_back(Pattern(static_cast<size_t>(100 + 40 * i), static_cast<uint8_t>(i)));
    ASSERT_EQ(1, a.f.SendVideo(static_cast<int32_t>(video.back().size()), video.back().data(), 20,
                               static_cast<uint32_t>(i)));
  }
  for (int i = 0; i < 8; ++i) {
    audio.push_back(Pattern(static_cast<size_t>(300 + i), static_cast<uint8_t>(50 + i)));
    ASSERT_EQ(1, a.f.SendAudio(static_cast<int32_t>(audio.back().size()), audio.back().data()));
  }
  b.Pump();
  // Delivery to the owner goes through worker threads, so the test waits for all blocks before
  // comparing.
  ASSERT_TRUE(b.owner.video.WaitFor(video.size()));
  ASSERT_TRUE(b.owner.audio.WaitFor(audio.size()));
  EXPECT_EQ(video, b.owner.video.Blocks());
  EXPECT_EQ(audio, b.owner.audio.Blocks());

  // A's second pass (at 500) answers B's first report, which A got at 20;
  // it reaches B at B's 499. B answers at 500; that reaches A at 530.
  a.clock.Advance(480);
  a.f.ProcessNow();
  b.clock.Advance(479);
  b.Pump();
  // B's first report left at B's 0. A got it at 20 and answered at 500, held 480, and the answer
  // reached B at 499: 499 - 0 - 480 = 19.
  EXPECT_EQ(19u, b.f.m_objVideoPros.GetRttMs());
  EXPECT_EQ(19u, b.f.m_objAudioPros.GetRttMs());
  EXPECT_EQ(19u, b.f.GetRtt());
  b.clock.Advance(1);
  b.f.ProcessNow();
  a.clock.Advance(30);
  a.Pump();
  // A's second report left at A's 500. B got it at B's 499 and answered at 500, held 1, and the
  // answer reached A at 530: 530 - 500 - 1 = 29.
  EXPECT_EQ(29u, a.f.m_objVideoPros.GetRttMs());
  EXPECT_EQ(29u, a.f.m_objVideoNackPros.GetRttMs());
  EXPECT_EQ(29u, a.f.GetRtt());
  // A sent video in its last pass period: its statistics carry the round trip.
  T_NetStatistics st{};
  ASSERT_EQ(1, a.f.GetNetStatistics(&st));
  EXPECT_EQ(29u, st.rttMs);
  EXPECT_EQ(0u, st.retransRequests);
  EXPECT_EQ(0u, st.idrRequests);
  // B sent no video, so it has no statistics.
  EXPECT_EQ(0, b.f.GetNetStatistics(&st));  // B sent no video
}

// ---- Which datagrams prove themselves --------------------------------------------------------

// A datagram is taken as coming from the peer only when its own block passed
// every check; the owner learns the peer's address from nothing else.
TEST(AvcomCheckedInput, MarksOnlyDatagramsWhoseOwnBlockPassedEveryCheck) {
  FacadeRig<> rig;
  rig.f.SetVideoNack(1);
  ASSERT_EQ(1, rig.Create(1, 0));
  AvPeer video(kRtpPtVideo);
  AvPeer nack(kRtpPtNack);

  struct Row {
    const char* name;
    int channel;  // 0 video, 1 request channel
    Bytes datagram;
    int accepted;
    int validated;
  };
  // Flipping the first byte after the channel header breaks the block head's check. The datagram
  // is still accepted but does not prove itself.
  Bytes badCrc = video.Frame(Bytes(40, 0x11));
  badCrc[kRtpChannelHeaderBytes] ^= 0xFF;
  const Bytes report = video.Report();
  std::vector<Row> rows;
  rows.push_back({"NotRtp", 0, Bytes(60, 0x00), 0, 0});
  rows.push_back({"BlockHeadCrcBroken", 0, badCrc, 1, 0});
  rows.push_back({"Report", 0, report, 1, 1});
  // The same report a second time is a duplicate: accepted, not validated.
  rows.push_back({"SameReportAgain", 0, report, 1, 0});
  rows.push_back({"MediaBlock", 0, video.Frame(Bytes(40, 0x22)), 1, 1});
  // A report behind a gap is held back; the datagram that fills the gap
  // releases it but does not prove itself by that.
  Bytes gap = video.Frame(Bytes(40, 0x44));
  gap[kRtpChannelHeaderBytes] ^= 0xFF;
  rows.push_back({"ReportHeldBehindAGap", 0, video.Report(), 1, 0});
  rows.push_back({"BrokenBlockThatReleasesTheHeldReport", 0, gap, 1, 0});
  rows.push_back({"RequestReport", 1, nack.Report(), 1, 1});
  rows.push_back({"RequestRecord", 1, nack.Frame(RequestRecord(7, 0, 10, 12)), 1, 1});
  rows.push_back({"RequestRecordBadMagic", 1, nack.Frame(RequestRecord(8, 0, 10, 12, 0x12345678u)), 1, 0});
  rows.push_back({"RequestBlockOfWrongLength", 1, nack.Frame(Bytes(19, 0x33)), 1, 0});
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Starts at -1, so the test sees that each checked input writes the flag.
    int validated = -1;
    const int n = static_cast<int32_t>(r.datagram.size());
    const int accepted = r.channel == 0 ? rig.f.InputVideoPacketChecked(n, r.datagram.data(), &validated)
                                        : rig.f.InputVideoNackPacketChecked(n, r.datagram.data(), &validated);
    EXPECT_EQ(r.accepted, accepted);
    EXPECT_EQ(r.validated, validated);
  }
}

}  // namespace
