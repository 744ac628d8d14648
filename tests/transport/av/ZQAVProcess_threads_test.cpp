// The AV process with its threads: sockets on loopback, the send path driven
// on a simulated clock, Create failures and Close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/ZQSocketUtil.h"
#include "platform/PlatProc_test_helper.h"
#include "transport/av/ZQAVCommn_test_helper.h"
#include "transport/av/ZQAVProcess_test_helper.h"
#include "transport/av/ZQImpairRelay_test_helper.h"
#include "transport/rtp/ZQRTPComm_test_helper.h"

namespace {

int FailStep(void* pUser, int step) { return step == *static_cast<int*>(pUser) ? 1 : 0; }

// A video access unit queued and sent by hand: the pieces the peer's video
// socket got, in order.
std::vector<std::pair<StreamPackHeader, AvBytes>> SentPieces(AvRig& rig, size_t n) {
  std::vector<std::pair<StreamPackHeader, AvBytes>> out;
  for (size_t i = 0; i < n; ++i) {
    AvBytes d;
    if (!rig.peer.video->RecvType(kRtpPtVideo, &d)) break;
    StreamPackHeader h{};
    AvBytes payload;
    if (!ParseMediaDatagram(d, &h, &payload)) break;
    out.emplace_back(h, payload);
  }
  return out;
}

}  // namespace

// ---- Ports ---------------------------------------------------------------------------------

TEST(AvProcessPorts, SendsAudioToTheBasePortVideoTwoAboveAndRequestsThreeAbove) {
  AvRig rig;
  ASSERT_NE(0, rig.peer.base);
  rig.av.m_Avcom.SetVideoNack(1);  // reports go out on the request channel too
  ASSERT_EQ(1, rig.Create());
  EXPECT_EQ(0, rig.av.IsClosed());

  const AvBytes frame = AvPattern(100);
  rig.av.SendAudioStreamData(static_cast<uint32_t>(frame.size()), frame.data());
  ASSERT_EQ(kAvSendDone, rig.av.ProcessAudioSend());
  rig.av.SendVideoStreamData(frame.data(), static_cast<uint32_t>(frame.size()));
  rig.DrainVideo();
  rig.clock.Advance(1000);  // a report pass is due

  AvBytes d;
  plat::Ipv4Addr from;
  ASSERT_TRUE(rig.peer.audio->RecvType(kRtpPtAudio, &d, &from));
  EXPECT_EQ(rig.av.GetAudioLocalPort(), from.port);
  ASSERT_TRUE(rig.peer.video->RecvType(kRtpPtVideo, &d, &from));
  EXPECT_EQ(rig.av.GetVideoLocalPort(), from.port);
  ASSERT_TRUE(rig.peer.nack->RecvType(kRtpPtQosReport, &d, &from));
  EXPECT_EQ(rig.av.GetVideoNackLocalPort(), from.port);
  // Three sockets of their own, on ports the system chose.
  EXPECT_NE(rig.av.GetAudioLocalPort(), rig.av.GetVideoLocalPort());
  EXPECT_NE(rig.av.GetVideoLocalPort(), rig.av.GetVideoNackLocalPort());
}

TEST(AvProcessPorts, BasePortZeroSendsNothingAndCountsNothing) {
  ClosingAvProcess av;
  ASSERT_EQ(1, av.Create("127.0.0.1", 0, "127.0.0.1", 0, 1, 0, 22));
  EXPECT_EQ(0, av.GetAudioPeerPort());
  EXPECT_EQ(0, av.GetVideoPeerPort());
  EXPECT_EQ(0, av.GetVideoNackPeerPort());
  const AvBytes d = AvPattern(40);
  EXPECT_EQ(0, CAVProcess::SendVideoDatagram(static_cast<int>(d.size()), d.data(), &av, 0));
  EXPECT_EQ(0, CAVProcess::SendAudioDatagram(static_cast<int>(d.size()), d.data(), &av, 0));
  EXPECT_EQ(0u, av.GetSendErrorCount());
  av.Close();
}

// ---- Create failures and Close ---------------------------------------------------------------

struct CreateFailureCase {
  const char* name;
  int step;           // the step made to fail (kAvStepCount: none)
  uint8_t role;
  const char* local;  // local address text
  const char* remote;
  int expect;         // Create's result
  const char* line;   // the line the failure (or the success) writes, with its level
};

void PrintTo(const CreateFailureCase& c, std::ostream* os) { *os << c.name; }

class AvProcessCreateFailure : public ::testing::TestWithParam<CreateFailureCase> {};

TEST_P(AvProcessCreateFailure, LeavesNoDescriptorOrThreadBehind) {
  const CreateFailureCase& c = GetParam();
  {
    // The first connection of the process starts what stays for good (the
    // logging facility's writer, the socket layer).
    ClosingAvProcess warm;
    ASSERT_EQ(1, warm.Create("127.0.0.1", 0, "127.0.0.1", 5000, 1, 0, 22));
    warm.Close();
  }
  const ProcResources before = ProcResourcesNow();
  {
    ClosingAvProcess av;
    int step = c.step;
    av.SetCreateFaultHook(&FailStep, &step);
    av.SetRole(c.role);
    EXPECT_EQ(c.expect, av.Create(c.remote, 0, c.local, 5000, 1, 0, 22));
    EXPECT_EQ(c.expect == 1 ? 0 : 1, av.IsClosed());
    av.Close();
    av.Close();  // a second Close does nothing
    EXPECT_EQ(1, av.IsClosed());
    // The object can be created again after a failure.
    av.SetCreateFaultHook(nullptr, nullptr);
    if (c.local != nullptr && c.remote != nullptr && std::string(c.local) == "127.0.0.1" &&
        std::string(c.remote) == "127.0.0.1") {
      EXPECT_EQ(1, av.Create(c.remote, 0, c.local, 5000, 1, 0, 22));
      av.Close();
    }
  }
  EXPECT_TRUE(SettlesBackTo(before)) << "fds " << before.fds << " -> " << ProcResourcesNow().fds << ", threads "
                                     << before.threads << " -> " << ProcResourcesNow().threads;
}

TEST_P(AvProcessCreateFailure, WritesTheLineOfTheStepWithItsLevel) {
  const CreateFailureCase& c = GetParam();
  LogCapture log;
  ClosingAvProcess av;
  int step = c.step;
  av.SetCreateFaultHook(&FailStep, &step);
  av.SetRole(c.role);
  EXPECT_EQ(c.expect, av.Create(c.remote, 0, c.local, 5000, 1, 0, 22));
  av.Close();
  EXPECT_EQ(1, log.FinalCount(c.line));
}

const CreateFailureCase kCreateFailures[] = {
    {"VideoSendQueue", kAvStepVideoSendQueue, kAvTypeSendOnly, "127.0.0.1", "127.0.0.1", 0,
     "LOG_ERROR] MsgQCreate for video send failed!"},
    {"AudioSendQueue", kAvStepAudioSendQueue, kAvTypeSendOnly, "127.0.0.1", "127.0.0.1", 0,
     "LOG_ERROR] MsgQCreate for audio send failed!"},
    {"VideoSendThread", kAvStepVideoSendThread, kAvTypeSendOnly, "127.0.0.1", "127.0.0.1", 0,
     "LOG_ERROR] m_VideoSendThread create failed!."},
    {"AudioSendThread", kAvStepAudioSendThread, kAvTypeSendOnly, "127.0.0.1", "127.0.0.1", 0,
     "LOG_ERROR] m_AudioSendThread create failed!."},
    {"WatchThread", kAvStepWatchThread, kAvTypeSendOnly, "127.0.0.1", "127.0.0.1", 0,
     "LOG_ERROR] NetworkWatchThread Create failed"},
    {"Facade", kAvStepFacade, kAvTypeSendOnly, "127.0.0.1", "127.0.0.1", 0,
     "LOG_ERROR] m_Avcom create failed!"},
    {"AudioSocket", kAvStepAudioSocket, kAvTypeSendOnly, "127.0.0.1", "127.0.0.1", 0,
     "LOG_ERROR] UdpSocketInit for audio media failed with port:0!"},
    {"AudioRecvThread", kAvStepAudioRecvThread, kAvTypeSendOnly, "127.0.0.1", "127.0.0.1", 0,
     "LOG_ERROR] m_AudioRecvThread create failed!"},
    {"VideoSocket", kAvStepVideoSocket, kAvTypeSendOnly, "127.0.0.1", "127.0.0.1", 0,
     "LOG_ERROR] UdpSocketInit for video media failed with port:0!"},
    {"VideoRecvThread", kAvStepVideoRecvThread, kAvTypeSendOnly, "127.0.0.1", "127.0.0.1", 0,
     "LOG_ERROR] m_VideoRecvThread create failed!"},
    {"NackSocketOnlyWarns", kAvStepNackSocket, kAvTypeSendOnly, "127.0.0.1", "127.0.0.1", 1,
     "LOG_WARN] UdpSocketInit for video nack failed with port:0!"},
    {"NackRecvThreadOnlyWarns", kAvStepNackRecvThread, kAvTypeSendOnly, "127.0.0.1", "127.0.0.1", 1,
     "LOG_WARN] m_VideoNackRecvThread create failed!"},
    {"RecvRoleBuffer", kAvStepRecvBuffer, kAvTypeRecvOnly, "127.0.0.1", "127.0.0.1", 0,
     "LOG_ERROR] m_pFrameDecStreamBuf:0 calloc failed"},
    {"RecvRoleVideoQueue", kAvStepVideoRecvQueue, kAvTypeRecvOnly, "127.0.0.1", "127.0.0.1", 0,
     "LOG_ERROR] CreateDualQueue for video recv:0 failed size:2000!"},
    {"RecvRoleAudioQueue", kAvStepAudioRecvQueue, kAvTypeRecvOnly, "127.0.0.1", "127.0.0.1", 0,
     "LOG_ERROR] CreateDualQueue for audio recv:0 failed size:500!"},
    {"RecvRoleVideoOutputThread", kAvStepVideoOutputThread, kAvTypeRecvOnly, "127.0.0.1", "127.0.0.1", 0,
     "LOG_ERROR] m_VideoOutputThread:0 create failed!."},
    {"RecvRoleAudioOutputThread", kAvStepAudioOutputThread, kAvTypeRecvOnly, "127.0.0.1", "127.0.0.1", 0,
     "LOG_ERROR] m_AudioOutputThread:0 create failed!."},
    {"BothRolesVideoSocket", kAvStepVideoSocket, kAvTypeBoth, "127.0.0.1", "127.0.0.1", 0,
     "LOG_ERROR] UdpSocketInit for video media failed with port:0!"},
    {"RecvRoleSucceeds", kAvStepCount, kAvTypeRecvOnly, "127.0.0.1", "127.0.0.1", 1,
     "LOG_DEBUG] CAVProcess Create success with Local Ip:127.0.0.1 Local port:0  Remote Ip:127.0.0.1  "
     "Remote Port:5000"},
    {"RemoteTextThatDoesNotParse", kAvStepCount, kAvTypeSendOnly, "127.0.0.1", "not.an.address", 0,
     "LOG_ERROR] CAVProcess create failed, remote ip:not.an.address is not an IPv4 address!"},
    {"RemoteTextEmpty", kAvStepCount, kAvTypeSendOnly, "127.0.0.1", "", 0,
     "LOG_ERROR] CAVProcess create failed, remote ip: is not an IPv4 address!"},
    {"LocalTextThatDoesNotParse", kAvStepCount, kAvTypeSendOnly, "127.0.0.300", "127.0.0.1", 0,
     "LOG_ERROR] UdpSocketInit for audio media failed with port:0!"},
    {"NoLocalText", kAvStepCount, kAvTypeSendOnly, nullptr, "127.0.0.1", 0,
     "LOG_ERROR] CAVProcess create failed, close flag:1, local ip:"},
};

INSTANTIATE_TEST_SUITE_P(EveryStep, AvProcessCreateFailure, ::testing::ValuesIn(kCreateFailures),
                         [](const ::testing::TestParamInfo<CreateFailureCase>& info) { return info.param.name; });

TEST(AvProcessCreate, WithoutTheRequestSocketOnlyWarnsAndMediaStillFlows) {
  LogCapture log;
  AvRig rig;
  int step = kAvStepNackSocket;
  rig.av.SetCreateFaultHook(&FailStep, &step);
  ASSERT_EQ(1, rig.Create());
  EXPECT_EQ(0, rig.av.GetVideoNackLocalPort());
  const AvBytes unit = AvPattern(300);
  rig.av.SendVideoStreamData(unit.data(), static_cast<uint32_t>(unit.size()));
  rig.DrainVideo();
  AvBytes d;
  EXPECT_TRUE(rig.peer.video->RecvType(kRtpPtVideo, &d));
  log.Settle();
  EXPECT_EQ(1, log.Count("UdpSocketInit for video nack failed with port:0!"));
  EXPECT_EQ(0, log.Count("m_Avcom create failed!"));
}

TEST(AvProcessCreate, RefusesASecondCreateAndLeavesTheOpenConnectionAlone) {
  AvRig rig;
  ASSERT_EQ(1, rig.Create());
  const uint16_t videoPort = rig.av.GetVideoLocalPort();
  EXPECT_EQ(0, rig.Create());
  EXPECT_EQ(0, rig.av.IsClosed());
  EXPECT_EQ(videoPort, rig.av.GetVideoLocalPort());
  const AvBytes unit = AvPattern(10);
  rig.av.SendVideoStreamData(unit.data(), static_cast<uint32_t>(unit.size()));
  EXPECT_EQ(1u, rig.DrainVideo().size());
}

TEST(AvProcessClose, EndsPromptlyWhileThreadsPaceAndPoll) {
  {
    // The first connection of the process starts what stays for good (the
    // logging facility's writer, a sanitizer's helper thread).
    ClosingAvProcess warm;
    ASSERT_EQ(1, warm.Create("127.0.0.1", 0, "127.0.0.1", 5000, 1, 0, 22));
    warm.Close();
  }
  const ProcResources before = ProcResourcesNow();
  {
    ClosingAvProcess av;
    AvPeerPorts peer;
    av.SetVideoFrameRateForSmoother(5);  // 200-ms frames: many pacing waits
    ASSERT_EQ(1, av.Create("127.0.0.1", 0, "127.0.0.1", peer.base, 1, 0, 22));
    const AvBytes unit = AvPattern(900 * 300);
    for (int i = 0; i < 3; ++i) av.SendVideoStreamData(unit.data(), static_cast<uint32_t>(unit.size()));
    AvBytes d;
    ASSERT_TRUE(peer.video->RecvType(kRtpPtVideo, &d));  // the send thread is pacing now
    av.Close();
    EXPECT_EQ(1, av.IsClosed());
    EXPECT_EQ(0, av.GetVideoLocalPort());
    av.Close();
  }
  EXPECT_TRUE(SettlesBackTo(before));
}

// ---- Readings across connections and the small socket operations --------------------------------

namespace {

// Every datagram send fails while one of these lives.
struct EverySendFails {
  EverySendFails() { plat::SockReplaceSendTo(&Fail); }
  ~EverySendFails() { plat::SockReplaceSendTo(nullptr); }
  static int Fail(plat::SockHandle, const void*, int, const plat::Ipv4Addr&) {
    errno = ENOBUFS;
    return -1;
  }
};

// A quality report from the peer on the video socket whose echo makes a
// round trip of `rttMs` at the tick `now`.
Bytes VideoReportWithRoundTrip(uint32_t now, uint32_t rttMs) {
  constexpr uint32_t kHeldMs = 10;
  const T_TimePair echo = TickToTimePair(now - rttMs - kHeldMs);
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

// A socket of UdpSocketInit on 127.0.0.1, closed when the test ends.
struct OwnSocket {
  OwnSocket() {
    if (CAVProcess::UdpSocketInit(&handle, "127.0.0.1", 0) == 0) plat::SockGetName(handle, &local);
  }
  ~OwnSocket() { CAVProcess::UdpSocketClose(&handle); }
  plat::SockHandle handle = plat::kInvalidSocket;
  plat::Ipv4Addr local;
};

}  // namespace

TEST(AvProcessReadings, TheRoundTripReadsZeroOnceTheConnectionIsClosed) {
  AvRig rig;
  ASSERT_EQ(1, rig.Create());
  Bytes report = VideoReportWithRoundTrip(rig.clock.nowMs, 60);
  ASSERT_EQ(1, rig.av.m_Avcom.InputVideoPacket(static_cast<int32_t>(report.size()), report.data()));
  EXPECT_EQ(60, rig.av.GetRtt());
  rig.av.Close();
  EXPECT_EQ(0, rig.av.GetRtt());  // the facade keeps the last connection's until the next Create
}

TEST(AvProcessReadings, ASecondConnectionStartsWithNoFailedSends) {
  AvRig rig;
  ASSERT_EQ(1, rig.Create());
  const AvBytes unit = AvPattern(3000);  // four pieces
  {
    EverySendFails failing;
    rig.av.SendVideoStreamData(unit.data(), static_cast<uint32_t>(unit.size()));
    rig.DrainVideo();
  }
  EXPECT_GE(rig.av.GetSendErrorCount(), 4u);
  rig.av.Close();
  // The network watch of the new connection would read the old failures as
  // new ones and drop frames for them.
  ASSERT_EQ(1, rig.Create());
  EXPECT_EQ(0u, rig.av.GetSendErrorCount());
}

TEST(AvProcessRecvFrom, GivesTheDatagramAndItsSenderWhileOpenAndNothingWhileClosed) {
  AvRig rig;
  ASSERT_EQ(1, rig.Create());
  OwnSocket own;
  ASSERT_GE(own.handle, 0);
  LoopSocket sender;
  ASSERT_TRUE(sender.ok());
  uint8_t buf[kZqRecvBufferBytes];
  plat::Ipv4Addr from;

  const AvBytes d = AvPattern(300);
  sender.SendTo(own.local.port, d);
  ASSERT_EQ(300, rig.av.UdpRecvFrom(own.handle, buf, &from));
  EXPECT_EQ(d, AvBytes(buf, buf + 300));
  EXPECT_EQ(0x7F000001u, from.ip);
  EXPECT_EQ(sender.port, from.port);

  // Longer than the buffer: refused and consumed, and the next one comes.
  sender.SendTo(own.local.port, AvPattern(kZqRecvBufferBytes + 1));
  sender.SendTo(own.local.port, d);
  EXPECT_LT(rig.av.UdpRecvFrom(own.handle, buf, nullptr), 0);
  EXPECT_EQ(300, rig.av.UdpRecvFrom(own.handle, buf, nullptr));

  // Closed: 0 at once, the waiting datagram left where it is.
  rig.av.Close();
  sender.SendTo(own.local.port, d);
  bool readable = false;
  ASSERT_EQ(1, plat::SockPollOne(own.handle, true, false, false, 5000, &readable, nullptr, nullptr));
  from.ip = 1;
  EXPECT_EQ(0, rig.av.UdpRecvFrom(own.handle, buf, &from));
  EXPECT_EQ(0u, from.ip);
  EXPECT_EQ(0, from.port);
  EXPECT_EQ(300, plat::SockRecvFrom(own.handle, buf, kZqRecvBufferBytes, nullptr));
}

TEST(AvProcessRecvFrom, AWaitEndsWhenTheConnectionCloses) {
  AvRig rig;
  ASSERT_EQ(1, rig.Create());
  OwnSocket own;
  ASSERT_GE(own.handle, 0);
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  std::atomic<int> got{-1};
  std::thread waiter([&] {
    uint8_t buf[kZqRecvBufferBytes];
    started.store(true);
    got.store(rig.av.UdpRecvFrom(own.handle, buf, nullptr));
    ended.store(true);
  });
  const bool waiting = WaitUntil([&] { return started.load(); });
  rig.av.Close();
  const bool woke = WaitUntil([&] { return ended.load(); });
  if (!woke) {
    LoopSocket rescue;  // a datagram ends the wait, so the test fails instead of hanging
    rescue.SendTo(own.local.port, AvPattern(1));
  }
  waiter.join();
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(woke);
  EXPECT_EQ(0, got.load());
}

// ---- Cutting access units ----------------------------------------------------------------------

struct CutCase {
  const char* name;
  uint32_t length;
  std::vector<uint32_t> pieces;  // lengths in order
};

class AvProcessCutting : public ::testing::TestWithParam<CutCase> {};

TEST_P(AvProcessCutting, CutsAnAccessUnitIntoPiecesOfAtMost900Bytes) {
  const CutCase& c = GetParam();
  AvRig rig;
  ASSERT_EQ(1, rig.Create());
  const AvBytes unit = AvPattern(c.length);
  rig.av.SendVideoStreamData(unit.data(), c.length);
  rig.av.SendVideoStreamData(unit.data(), c.length);
  EXPECT_EQ(2u, rig.av.GetVideoFrameCount());

  DualQueId q = rig.av.VideoSendQueue();
  ASSERT_EQ(static_cast<int>(2 * c.pieces.size()), FullQueueSize(q));
  for (uint32_t frame = 0; frame < 2; ++frame) {
    size_t offset = 0;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(frame) + " piece " + std::to_string(i));
      unsigned char* e = PopFullPack(q);
      ASSERT_NE(nullptr, e);
      const StreamPack* p = StreamPackOf(e);
      EXPECT_EQ(kStreamPackVideo, p->type);
      EXPECT_EQ(c.pieces[i], p->length);
      EXPECT_EQ(c.pieces.size(), p->pieceCount);
      EXPECT_EQ(i, p->pieceIndex);
      EXPECT_EQ(frame, p->frameNumber);
      EXPECT_EQ(0, p->streamIndex);
      EXPECT_EQ(0, p->timestampMs);
      EXPECT_EQ(0, p->ptsMs);
      EXPECT_EQ(0, std::memcmp(p->payload, unit.data() + offset, p->length));
      offset += p->length;
      PushFreePack(q, e);
    }
    EXPECT_EQ(c.length, offset);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, AvProcessCutting,
    ::testing::Values(CutCase{"OneByte", 1, {1}}, CutCase{"Bytes899", 899, {899}}, CutCase{"Bytes900", 900, {900}},
                      CutCase{"Bytes901", 901, {900, 1}}, CutCase{"Bytes1801", 1801, {900, 900, 1}},
                      CutCase{"Bytes2700", 2700, {900, 900, 900}}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

TEST(AvProcessQueueing, LosesOnlyThePiecesThatFindNoFreeElement) {
  LogCapture log;
  AvRig rig;
  ASSERT_EQ(1, rig.Create());
  const AvBytes big = AvPattern(900 * 999);
  rig.av.SendVideoStreamData(big.data(), static_cast<uint32_t>(big.size()));  // 999 of 1000 elements
  const AvBytes three = AvPattern(2000);
  rig.av.SendVideoStreamData(three.data(), static_cast<uint32_t>(three.size()));  // only the first piece fits
  EXPECT_EQ(2u, rig.av.GetVideoFrameCount());
  EXPECT_EQ(kAvVideoSendPacks, FullQueueSize(rig.av.VideoSendQueue()));
  log.Settle();
  EXPECT_EQ(2, log.Count("Empty pack is exhaust when call mfSendVideo!"));
  // The pieces that were queued go out; the lost ones leave a gap.
  EXPECT_EQ(static_cast<size_t>(kAvVideoSendPacks), rig.DrainVideo().size());
}

TEST(AvProcessQueueing, RefusesWhatItCannotQueueWithoutAdvancingTheCounters) {
  LogCapture log;
  AvRig rig;
  const AvBytes data = AvPattern(1000);
  rig.av.SendVideoStreamData(data.data(), 10);  // closed: silently dropped
  ASSERT_EQ(1, rig.Create());
  rig.av.SendVideoStreamData(data.data(), 0);
  rig.av.SendVideoStreamData(nullptr, 10);
  EXPECT_EQ(0u, rig.av.GetVideoFrameCount());
  rig.av.SendAudioStreamData(899, data.data());
  rig.av.SendAudioStreamData(900, data.data());
  rig.av.SendAudioStreamData(0, data.data());
  EXPECT_EQ(1u, rig.av.GetAudioFrameCount());
  EXPECT_EQ(1, FullQueueSize(rig.av.AudioSendQueue()));
  log.Settle();
  EXPECT_EQ(2, log.Count("SendVideoStreamData failed unLen:"));
  EXPECT_EQ(1, log.Count("SendAudioStreamData failed unLen:900 is too big!"));
  EXPECT_EQ(1, log.Count("SendAudioStreamData failed unLen:0, buf:"));
}

TEST(AvProcessQueueing, AudioFramesThatFindNoElementAreDroppedAndCounted) {
  LogCapture log;
  AvRig rig;
  ASSERT_EQ(1, rig.Create());
  const AvBytes frame = AvPattern(300);
  for (int i = 0; i < kAvAudioSendPacks + 2; ++i) rig.av.SendAudioStreamData(300, frame.data());
  EXPECT_EQ(static_cast<uint32_t>(kAvAudioSendPacks + 2), rig.av.GetAudioFrameCount());
  EXPECT_EQ(kAvAudioSendPacks, FullQueueSize(rig.av.AudioSendQueue()));
  log.Settle();
  EXPECT_EQ(2, log.Count("Empty pack is exhaust when call SendAudioStreamData!"));
}

// ---- On the wire -----------------------------------------------------------------------------------

TEST(AvProcessWire, PutsTheMediaFrameHeadInFrontOfEveryPieceAndFrame) {
  AvRig rig;
  ASSERT_EQ(1, rig.Create());
  const AvBytes unit = AvPattern(1000);
  rig.av.SendVideoStreamData(unit.data(), 1000);  // timestamp 0
  rig.clock.Advance(40);
  rig.av.SendVideoStreamData(unit.data(), 10);    // 40 ms later
  rig.DrainVideo();
  const auto pieces = SentPieces(rig, 3);
  ASSERT_EQ(3u, pieces.size());
  const struct {
    uint32_t len, ts, frame;
    uint16_t count, index;
  } want[] = {{900, 0, 0, 2, 0}, {100, 0, 0, 2, 1}, {10, 40, 1, 1, 0}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const StreamPackHeader& h = pieces[i].first;
    EXPECT_EQ(want[i].len, h.payloadLen);
    EXPECT_EQ(want[i].len, pieces[i].second.size());
    EXPECT_EQ(want[i].ts, h.timestamp);
    EXPECT_EQ(want[i].ts, h.pts);
    EXPECT_EQ(want[i].frame, h.frameNumber);
    EXPECT_EQ(want[i].count, h.pieceCount);
    EXPECT_EQ(want[i].index, h.pieceIndex);
    EXPECT_EQ(kStreamKindMedia, h.kind);
    EXPECT_EQ(0, h.streamIndex);
    EXPECT_EQ(kStreamMediaVideo, h.media);
  }
  EXPECT_EQ(AvBytes(unit.begin() + 900, unit.end()), pieces[1].second);

  const AvBytes frame = AvPattern(200);
  rig.av.SendAudioStreamData(200, frame.data());
  rig.clock.Advance(23);
  rig.av.SendAudioStreamData(200, frame.data());
  ASSERT_EQ(kAvSendDone, rig.av.ProcessAudioSend());
  ASSERT_EQ(kAvSendDone, rig.av.ProcessAudioSend());
  for (uint32_t ts : {0u, 23u}) {
    AvBytes d;
    ASSERT_TRUE(rig.peer.audio->RecvType(kRtpPtAudio, &d));
    StreamPackHeader h{};
    AvBytes payload;
    ASSERT_TRUE(ParseMediaDatagram(d, &h, &payload));
    EXPECT_EQ(200u, h.payloadLen);
    EXPECT_EQ(frame, payload);
    EXPECT_EQ(ts, h.timestamp);
    EXPECT_EQ(ts, h.pts);
    EXPECT_EQ(0u, h.frameNumber);
    EXPECT_EQ(0, h.pieceCount);
    EXPECT_EQ(0, h.pieceIndex);
    EXPECT_EQ(kStreamMediaAudio, h.media);
  }
}

// ---- Pacing on a simulated clock -------------------------------------------------------------------

struct PaceCase {
  const char* name;
  uint32_t frameRate;
  uint32_t pieces;
  uint32_t costMs;         // simulated time each piece takes to send
  uint32_t expectStep;
  uint32_t minSpreadMs;    // first to last piece of the frame
  uint32_t maxSpreadMs;
};

class AvProcessPacing : public ::testing::TestWithParam<PaceCase> {};

TEST_P(AvProcessPacing, SpreadsTheFrameOverItsInterval) {
  const PaceCase& c = GetParam();
  AvRig rig;
  rig.av.SetVideoFrameRateForSmoother(c.frameRate);
  ASSERT_EQ(1, rig.Create());
  const AvBytes unit = AvPattern(900 * c.pieces);
  rig.av.SendVideoStreamData(unit.data(), static_cast<uint32_t>(unit.size()));
  const std::vector<uint32_t> at = rig.DrainVideo(c.costMs);
  ASSERT_EQ(c.pieces, at.size());
  EXPECT_EQ(c.expectStep, rig.av.GetPacer().step);
  const uint32_t spread = at.back() - at.front();
  EXPECT_GE(spread, c.minSpreadMs);
  EXPECT_LE(spread, c.maxSpreadMs);
  // Never more than one step's worth of pieces before its slot.
  if (c.expectStep != 0 && c.costMs == 0) {
    for (size_t k = 0; k < at.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_LE((k / c.expectStep) * kAvPaceMaxWaitMs, at[k] - at.front());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, AvProcessPacing,
    ::testing::Values(PaceCase{"SixtyPiecesAt25FpsSpreadOver24Ms", 25, 60, 0, 9, 20, 32},
                      PaceCase{"TwentyPiecesGoBackToBack", 25, 20, 0, 0, 0, 0},
                      PaceCase{"OnePieceIsNotPaced", 25, 1, 0, 0, 0, 0},
                      PaceCase{"FrameRateAbove166SwitchesPacingOff", 200, 60, 0, 0, 0, 0},
                      PaceCase{"SlowSendsAreNotWaitedFor", 25, 60, 1, 9, 59, 59}),
    [](const ::testing::TestParamInfo<PaceCase>& info) { return info.param.name; });

TEST(AvProcessPacing, CarriesAnOverrunIntoTheNextFramesBudget) {
  AvRig rig;
  rig.av.SetVideoFrameRateForSmoother(25);
  ASSERT_EQ(1, rig.Create());
  const AvBytes unit = AvPattern(900 * 60);
  rig.av.SendVideoStreamData(unit.data(), static_cast<uint32_t>(unit.size()));
  rig.DrainVideo(1);  // the last piece leaves 59 ms after the first: 19 ms over
  EXPECT_EQ(19u, rig.av.GetPacer().overrunMs);
  rig.av.SendVideoStreamData(unit.data(), static_cast<uint32_t>(unit.size()));
  rig.DrainVideo();
  EXPECT_EQ(19u, rig.av.GetPacer().step);  // ceil(300 / (40 - 19 - 5))
  EXPECT_EQ(0u, rig.av.GetPacer().overrunMs);

  // An overrun beyond the interval less 5 ms leaves the next frame unpaced.
  rig.av.SendVideoStreamData(unit.data(), static_cast<uint32_t>(unit.size()));
  rig.DrainVideo(2);
  EXPECT_EQ(118u - 40u, rig.av.GetPacer().overrunMs);
  rig.av.SendVideoStreamData(unit.data(), static_cast<uint32_t>(unit.size()));
  const std::vector<uint32_t> at = rig.DrainVideo();
  EXPECT_EQ(0u, rig.av.GetPacer().step);
  EXPECT_EQ(at.front(), at.back());
}

TEST(AvProcessPacing, StopsPacingWhileFramesQueueUpBehindAndResumesWhenCaughtUp) {
  LogCapture log;
  AvRig rig;
  rig.av.SetVideoFrameRateForSmoother(25);
  ASSERT_EQ(1, rig.Create());
  const AvBytes unit = AvPattern(900 * 60);
  for (int i = 0; i < 6; ++i) rig.av.SendVideoStreamData(unit.data(), static_cast<uint32_t>(unit.size()));
  // Frame 0 ends with the counter 6 ahead of it: pacing off, and a warning.
  std::vector<uint32_t> at;
  for (int piece = 0; piece < 60; ++piece) {
    uint32_t wait = 0;
    ASSERT_EQ(kAvSendDone, rig.av.ProcessVideoSend(&wait));
    rig.clock.Advance(wait);
  }
  EXPECT_EQ(0u, rig.av.GetPacer().allowed);
  // Frames 1 to 4 go out back to back; frame 4 ends with 2 behind it (the
  // counter is 6), which allows pacing again for frame 5.
  for (int frame = 1; frame < 6; ++frame) {
    SCOPED_TRACE(frame);
    const uint32_t start = rig.clock.nowMs.load();
    for (int piece = 0; piece < 60; ++piece) {
      uint32_t wait = 0;
      ASSERT_EQ(kAvSendDone, rig.av.ProcessVideoSend(&wait));
      rig.clock.Advance(wait);
    }
    const uint32_t spread = rig.clock.nowMs.load() - start;
    EXPECT_EQ(frame >= 5 ? 24u : 0u, spread);
  }
  log.Settle();
  EXPECT_EQ(1, log.Count("Send speed is lower than request! speed up(6)!"));
  EXPECT_EQ(1, log.Count("Send speed is lower than request! speed up(5)!"));
  EXPECT_EQ(2, log.Count("Send speed is lower than request!"));
}

// ---- Learning the peer -------------------------------------------------------------------------------

class AvProcessPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(1, rig.Create());
    rejectedBefore = rig.av.m_Avcom.m_objVideoPros.GetRejectedBlocks();
  }
  // A datagram the video channel refuses at the block head, as a marker:
  // once it is counted, everything sent before it from the same socket has
  // been taken.
  void SendMarker(const LoopSocket& from) {
    AvBytes marker = videoPeer.Frame(AvPattern(50));
    marker[kRtpChannelHeaderBytes] ^= 0xFF;  // break the block head's CRC
    from.SendTo(rig.av.GetVideoLocalPort(), marker);
    ++rejectedBefore;
    ASSERT_TRUE(WaitUntil([&] { return rig.av.m_Avcom.m_objVideoPros.GetRejectedBlocks() >= rejectedBefore; }));
  }

  AvRig rig;
  AvPeer videoPeer{kRtpPtVideo};
  uint32_t rejectedBefore = 0;
};

// A report datagram whose body says the sender lost `loss` percent (the
// block head's check covers only its nonce, so anyone can write one).
AvBytes WithLoss(AvBytes report, uint32_t loss) {
  T_QosReport r{};
  QosReport_Read(report.data() + kRtpChannelHeaderBytes + kNetBlockHeadBytes, &r);
  r.lossPercent = loss;
  QosReport_Write(report.data() + kRtpChannelHeaderBytes + kNetBlockHeadBytes, &r);
  return report;
}

TEST_F(AvProcessPeer, IgnoresForgedDatagramsAndReportsFromAnotherSocketOfThePeersHost) {
  LoopSocket forger;
  // The forger numbers its datagrams on its own: a gap in the peer's
  // numbers would hold the peer's next datagrams back on this clock.
  AvPeer forgerPeer{kRtpPtVideo};
  const uint16_t videoPort = rig.av.GetVideoPeerPort();
  ASSERT_EQ(rig.peer.base + 2, videoPort);
  const AvBytes forged[] = {
      AvPattern(60),        // not RTP at all
      AvBytes(3000, 0x80),  // longer than any datagram the process takes
      WithLoss(forgerPeer.Report(), 60),  // a report that checks out
      WithLoss(forgerPeer.Report(), 60),
      WithLoss(forgerPeer.Report(), 60),
  };
  for (const AvBytes& d : forged) forger.SendTo(rig.av.GetVideoLocalPort(), d);
  // The marker comes from the peer's own socket: what the forger sent
  // before it has been read by then.
  SendMarker(*rig.peer.video);
  EXPECT_EQ(videoPort, rig.av.GetVideoPeerPort());
  EXPECT_EQ(rig.peer.base, rig.av.GetAudioPeerPort());
  EXPECT_EQ(0, rig.av.m_Avcom.m_objVideoPros.IsReportHeard()) << "the forger's report was processed";
  EXPECT_NE(60, rig.av.m_Avcom.GetVideoPeerLoss());

  // The peer's own report is heard; the forger's copies of it are not,
  // however long it keeps at it while the peer keeps reporting.
  rig.peer.video->SendTo(rig.av.GetVideoLocalPort(), WithLoss(videoPeer.Report(), 3));
  ASSERT_TRUE(WaitUntil([&] { return rig.av.m_Avcom.GetVideoPeerLoss() == 3; }));
  for (int period = 0; period < 8; ++period) {
    // The clock moves only while the receive thread has read everything.
    rig.clock.Advance(kAvPeerQuietMs / 4);
    rig.peer.video->SendTo(rig.av.GetVideoLocalPort(), WithLoss(videoPeer.Report(), 3));
    for (int i = 0; i < 3; ++i) forger.SendTo(rig.av.GetVideoLocalPort(), WithLoss(forgerPeer.Report(), 60));
    SendMarker(*rig.peer.video);
  }
  EXPECT_EQ(videoPort, rig.av.GetVideoPeerPort());
  EXPECT_EQ(3, rig.av.m_Avcom.GetVideoPeerLoss());
}

TEST_F(AvProcessPeer, FollowsANewPortOfThePeerOnThatStreamOnlyOnceTheOldOneFellQuiet) {
  LoopSocket moved;
  const uint16_t videoPort = rig.av.GetVideoPeerPort();
  // Reports from the new port before the old one has been quiet long
  // enough: not followed.
  rig.clock.Advance(kAvPeerQuietMs - 1);
  moved.SendTo(rig.av.GetVideoLocalPort(), videoPeer.Report());
  moved.SendTo(rig.av.GetVideoLocalPort(), videoPeer.Report());
  SendMarker(*rig.peer.video);
  EXPECT_EQ(videoPort, rig.av.GetVideoPeerPort());
  EXPECT_EQ(0, rig.av.m_Avcom.m_objVideoPros.IsReportHeard());

  rig.clock.Advance(1);
  moved.SendTo(rig.av.GetVideoLocalPort(), videoPeer.Report());
  ASSERT_TRUE(WaitUntil([&] { return rig.av.GetVideoPeerPort() == moved.port; }));
  EXPECT_EQ(1, rig.av.m_Avcom.m_objVideoPros.IsReportHeard());
  EXPECT_EQ(rig.peer.base, rig.av.GetAudioPeerPort());
  EXPECT_EQ(rig.peer.base + 3, rig.av.GetVideoNackPeerPort());

  // Video now goes to the new port.
  const AvBytes unit = AvPattern(10);
  rig.av.SendVideoStreamData(unit.data(), 10);
  rig.DrainVideo();
  AvBytes d;
  ASSERT_TRUE(moved.RecvType(kRtpPtVideo, &d));
  StreamPackHeader h{};
  ASSERT_TRUE(ParseMediaDatagram(d, &h, nullptr));
  EXPECT_EQ(10u, h.payloadLen);
}

// Only checked quality reports from a new port count toward following it:
// media blocks and request records from there are not obeyed, however many
// and however long the current port has been quiet.
TEST_F(AvProcessPeer, OnlyQualityReportsFromANewPortCountTowardFollowingIt) {
  LoopSocket moved;
  AvPeer nackPeer{kRtpPtNack};
  rig.clock.Advance(2 * kAvPeerQuietMs);
  for (int i = 0; i < 4; ++i) moved.SendTo(rig.av.GetVideoLocalPort(), videoPeer.Frame(AvPattern(100 + i)));
  SendMarker(*rig.peer.video);
  EXPECT_EQ(rig.peer.base + 2, rig.av.GetVideoPeerPort());

  uint32_t nackRejected = rig.av.m_Avcom.m_objVideoNackPros.GetRejectedBlocks();
  for (uint32_t i = 0; i < 4; ++i) {
    moved.SendTo(rig.av.GetVideoNackLocalPort(), nackPeer.Frame(RequestRecord(0x100 + i, kNackTypeKeyFrame, 0, 0)));
  }
  AvBytes marker = nackPeer.Frame(AvPattern(20));
  marker[kRtpChannelHeaderBytes] ^= 0xFF;  // refused at the block head: counted once read
  rig.peer.nack->SendTo(rig.av.GetVideoNackLocalPort(), marker);
  ++nackRejected;
  EXPECT_TRUE(WaitUntil([&] { return rig.av.m_Avcom.m_objVideoNackPros.GetRejectedBlocks() >= nackRejected; }))
      << "the request channel followed the port that sent request records";
  EXPECT_EQ(rig.peer.base + 3, rig.av.GetVideoNackPeerPort());

  // Reports from the same port are followed.
  moved.SendTo(rig.av.GetVideoLocalPort(), videoPeer.Report());
  moved.SendTo(rig.av.GetVideoLocalPort(), videoPeer.Report());
  EXPECT_TRUE(WaitUntil([&] { return rig.av.GetVideoPeerPort() == moved.port; }));
}

// A peer that never sends on the request channel (its NACK is off) leaves
// that socket quiet for good; while the peer keeps talking on another
// socket, another port of its host that turns up in the middle of the call
// cannot take the request channel over with reports. Once the peer is quiet
// everywhere (a NAT that gave it new ports), that socket follows a new port
// like the others.
TEST_F(AvProcessPeer, ASocketThePeerNeverUsedIsNotTakenOverWhileThePeerTalksOnAnother) {
  LoopSocket forger;
  AvPeer nackPeer{kRtpPtNack};
  const uint16_t nackPort = rig.av.GetVideoNackPeerPort();
  ASSERT_EQ(rig.peer.base + 3, nackPort);
  uint32_t nackRejected = rig.av.m_Avcom.m_objVideoNackPros.GetRejectedBlocks();
  // A datagram from the peer's own request socket that fails its check: once
  // counted, what the forger sent before it has been read. It is not counted
  // once the forger has taken the socket over.
  auto nackMarker = [&] {
    AvBytes marker = nackPeer.Frame(AvPattern(20));
    marker[kRtpChannelHeaderBytes] ^= 0xFF;
    rig.peer.nack->SendTo(rig.av.GetVideoNackLocalPort(), marker);
    ++nackRejected;
    return WaitUntil([&] { return rig.av.m_Avcom.m_objVideoNackPros.GetRejectedBlocks() >= nackRejected; });
  };
  for (int period = 0; period < 20; ++period) {
    rig.clock.Advance(kAvPeerQuietMs / 4);
    rig.peer.video->SendTo(rig.av.GetVideoLocalPort(), videoPeer.Report());
    SendMarker(*rig.peer.video);
    if (period < 8) continue;  // the call is under way
    for (int i = 0; i < 3; ++i) forger.SendTo(rig.av.GetVideoNackLocalPort(), nackPeer.Report());
    if (!nackMarker()) break;
  }
  EXPECT_EQ(nackPort, rig.av.GetVideoNackPeerPort()) << "another port took the request channel";
  EXPECT_EQ(0, rig.av.m_Avcom.m_objVideoNackPros.IsReportHeard());

  // The peer falls quiet everywhere; its request channel speaks from a new
  // port and is followed.
  rig.clock.Advance(kAvPeerQuietMs);
  forger.SendTo(rig.av.GetVideoNackLocalPort(), nackPeer.Report());
  forger.SendTo(rig.av.GetVideoNackLocalPort(), nackPeer.Report());
  EXPECT_TRUE(WaitUntil([&] { return rig.av.GetVideoNackPeerPort() == forger.port; }));
  // The port moves before the facade takes the report that moved it.
  EXPECT_TRUE(WaitUntil([&] { return rig.av.m_Avcom.m_objVideoNackPros.IsReportHeard() == 1; }));
}

TEST_F(AvProcessPeer, KeepsReceivingAfterADatagramTooLongToTake) {
  LogCapture log;
  rig.peer.video->SendTo(rig.av.GetVideoLocalPort(), AvBytes(2049, 0x80));
  rig.peer.video->SendTo(rig.av.GetVideoLocalPort(), videoPeer.Report());
  ASSERT_TRUE(WaitUntil([&] { return rig.av.m_Avcom.m_objVideoPros.IsReportHeard() == 1; }));
  log.Settle();
  EXPECT_EQ(1, log.Count("Recv datagram longer than 2048 bytes dropped"));
  EXPECT_EQ(0, log.Count("Video socket recv failed"));
}

// ---- Roles the program does not use ----------------------------------------------------------------

TEST(AvProcessRoles, TheReceiveOnlyRoleQueuesNothingToSend) {
  ClosingAvProcess av;
  av.SetRole(kAvTypeRecvOnly);
  ASSERT_EQ(1, av.Create("127.0.0.1", 0, "127.0.0.1", 5000, 1, 0, 22));
  EXPECT_EQ(kAvTypeRecvOnly, av.GetProcessType());
  EXPECT_EQ(nullptr, av.VideoSendQueue());
  EXPECT_EQ(nullptr, av.AudioSendQueue());
  const AvBytes unit = AvPattern(10);
  av.SendVideoStreamData(unit.data(), 10);
  av.SendAudioStreamData(10, unit.data());
  EXPECT_EQ(0u, av.GetVideoFrameCount());
  EXPECT_EQ(0u, av.GetAudioFrameCount());
  av.Close();
}

// What the facade hands over reaches the receiving half only while a
// receiving role is open: the send-only role drops it at the entrance and a
// closed object takes nothing, both without a line.
TEST(AvProcessRoles, OnlyAnOpenReceivingRoleTakesDeliveredBlocks) {
  struct Row {
    const char* name;
    uint8_t role;
    bool open;
    size_t delivered;
  };
  const Row rows[] = {
      {"SendOnlyDropsSilently", kAvTypeSendOnly, true, 0},
      {"ClosedReceiverTakesNothing", kAvTypeRecvOnly, false, 0},
      {"OpenReceiverDelivers", kAvTypeRecvOnly, true, 1},
  };
  AvBytes block(kStreamPackHeaderBytes + 20);
  StreamPackHeader h{};
  h.payloadLen = 20;
  h.timestamp = 1234;
  h.pts = 1234;
  h.kind = kStreamKindMedia;
  h.media = kStreamMediaAudio;
  StreamPackHeader_Write(block.data(), &h);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AvPeerPorts peer;
    RecordingAvProcess av;
    if (row.open && row.role == kAvTypeRecvOnly) {
      ASSERT_NE(0, OpenReceiver(&av));
    } else if (row.open) {
      av.SetRole(row.role);
      ASSERT_EQ(1, av.Create("127.0.0.1", 0, "127.0.0.1", peer.base, 1, 0, 22));
    } else {
      av.SetRole(row.role);
    }
    LogCapture log;
    CAVProcess::RecvAudioData(static_cast<int32_t>(block.size()), block.data(), &av);
    if (row.delivered != 0) {
      EXPECT_TRUE(WaitUntil([&] { return av.AudioCount() == row.delivered; }));
      EXPECT_EQ(1234, av.Audio()[0].ptsMs);
    } else {
      EXPECT_EQ(nullptr, av.RecvHalf().AudioQueue());
    }
    av.Close();
    EXPECT_EQ(row.delivered, av.AudioCount());
    log.Settle();
    EXPECT_EQ(0, log.Count("Invalid len"));
    EXPECT_EQ(0, log.Count("Recv invalid"));
  }
}

// ---- The receiving role behind a sending peer ------------------------------------------------------

namespace {

// A send-only process toward a receiver in the receive-only role, both on
// loopback with their real threads.
struct SendReceivePair {
  explicit SendReceivePair(int fecMethod = 1, int fecRatio = 0) {
    base = OpenReceiver(&rx, fecMethod, fecRatio);
    if (base != 0) created = tx.Create("127.0.0.1", 0, "127.0.0.1", base, fecMethod, fecRatio, 22);
  }
  ~SendReceivePair() {
    tx.Close();
    rx.Close();
  }
  uint16_t base = 0;
  int created = 0;
  RecordingAvProcess rx;
  ClosingAvProcess tx;
};

AvBytes Unit(size_t n, uint8_t seed) {
  AvBytes u(n);
  for (size_t i = 0; i < n; ++i) u[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return u;
}

}  // namespace

TEST(AvProcessReceiveRole, DeliversEveryAccessUnitAndAudioFrameOfASendingPeerByteExact) {
  const size_t sizes[] = {1, 899, 900, 901, 1800, 5000, 64000, 200000, 37, 2};
  for (int fecRatio : {0, 30}) {
    SCOPED_TRACE(fecRatio);
    SendReceivePair link(1, fecRatio);
    ASSERT_NE(0, link.base);
    ASSERT_EQ(1, link.created);
    std::vector<AvBytes> units;
    std::vector<AvBytes> frames;
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
      units.push_back(Unit(sizes[i], static_cast<uint8_t>(i)));
      link.tx.SendVideoStreamData(units.back().data(), static_cast<uint32_t>(units.back().size()));
      frames.push_back(Unit(100 + i * 50, static_cast<uint8_t>(100 + i)));
      link.tx.SendAudioStreamData(static_cast<uint32_t>(frames.back().size()), frames.back().data());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // loopback buffers, not pacing, set the pace
    }
    // A frame is complete when the next one begins; this one only closes the
    // last.
    const AvBytes closing = Unit(10, 0xEE);
    link.tx.SendVideoStreamData(closing.data(), 10);

    ASSERT_TRUE(WaitUntil([&] { return link.rx.VideoCount() >= units.size() && link.rx.AudioCount() >= frames.size(); }))
        << link.rx.VideoCount() << " video, " << link.rx.AudioCount() << " audio";
    const auto video = link.rx.Video();
    for (size_t i = 0; i < units.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(video[i].data == units[i]) << video[i].data.size() << " bytes for " << units[i].size();
      EXPECT_EQ(1, video[i].noLoss);
      EXPECT_EQ(0, video[i].frameGap);
      if (i > 0) {
        EXPECT_GE(video[i].ptsMs, video[i - 1].ptsMs);
      }
    }
    const auto audio = link.rx.Audio();
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(audio[i].data == frames[i]) << i;
    EXPECT_EQ(0u, link.rx.RecvHalf().Reassembly().dropped);
  }
}

TEST(AvProcessReceiveRole, TheReceiverLearnsTheSendersPortsAndItsReportsReachTheSender) {
  SendReceivePair link;
  ASSERT_EQ(1, link.created);
  const AvBytes unit = Unit(3000, 1);
  ASSERT_TRUE(WaitUntil([&] {
    link.tx.SendVideoStreamData(unit.data(), static_cast<uint32_t>(unit.size()));
    link.tx.SendAudioStreamData(100, unit.data());
    return link.rx.GetVideoPeerPort() == link.tx.GetVideoLocalPort() &&
           link.rx.GetAudioPeerPort() == link.tx.GetAudioLocalPort() && link.tx.m_Avcom.IsVideoFlowing() != 0;
  }));
  // The sender hears the receiver's quality reports.
  EXPECT_TRUE(WaitUntil([&] { return link.tx.m_Avcom.m_objVideoPros.IsReportHeard() == 1; }));
}

// A receiver behind a relay that holds every datagram 10 ms each way: the
// receiver's reports echo the sender's report times, and the sender's round
// trip reads the delay. (Straight over loopback the round trip is below a
// millisecond and reads 0, which would prove nothing.)
TEST(AvProcessReceiveRole, TheSendersRoundTripComesFromTheReceiversEchoedReports) {
  ImpairRelay relay(41);
  ASSERT_TRUE(relay.Start());
  RecordingAvProcess rx;
  CAVProcess tx;
  struct CloseAll {
    ImpairRelay& relay;
    CAVProcess& tx;
    CAVProcess& rx;
    ~CloseAll() {
      tx.Close();
      rx.Close();
      relay.Stop();
    }
  } closeAll{relay, tx, rx};
  const uint16_t base = OpenReceiver(&rx);
  ASSERT_NE(0, base);
  relay.SetReceiverPorts(base, static_cast<uint16_t>(base + 2), static_cast<uint16_t>(base + 3));
  Impairment held;
  held.delayMs = 10;
  relay.SetImpairment(RelayDir::kToReceiver, held);
  relay.SetImpairment(RelayDir::kToSender, held);
  ASSERT_EQ(1, tx.Create("127.0.0.1", 0, "127.0.0.1", relay.SenderSideBase(), 1, 0, 22));
  const AvBytes unit = Unit(3000, 1);
  int rtt = 0;
  EXPECT_TRUE(WaitUntil([&] {
    tx.SendVideoStreamData(unit.data(), static_cast<uint32_t>(unit.size()));
    rtt = tx.GetRtt();
    return rtt > 0;
  }));
  EXPECT_GE(rtt, 15);  // 20 ms held, less a millisecond of tick rounding at each end
}

TEST(AvProcessReceiveRole, CloseEndsTheOutputThreadsWhileBlocksAreQueued) {
  {
    // The first connection of the process starts what stays for good (the
    // logging facility's writer, a sanitizer's helper thread).
    SendReceivePair warm;
  }
  const ProcResources before = ProcResourcesNow();
  {
    SendReceivePair link;
    ASSERT_EQ(1, link.created);
    const AvBytes unit = Unit(100000, 3);
    for (int i = 0; i < 5; ++i) link.tx.SendVideoStreamData(unit.data(), static_cast<uint32_t>(unit.size()));
    link.rx.Close();
    EXPECT_EQ(1, link.rx.IsClosed());
    EXPECT_EQ(nullptr, link.rx.RecvHalf().VideoQueue());
    // Created again, it delivers from a fresh start.
    ASSERT_NE(0, OpenReceiver(&link.rx));
    link.rx.Close();
  }
  EXPECT_TRUE(SettlesBackTo(before));
}

// ---- The network watch of an open connection ------------------------------------------------------

namespace {

std::atomic<int> g_failSends{0};
int FailingSendTo(plat::SockHandle s, const void* buf, int len, const plat::Ipv4Addr& to) {
  if (g_failSends.load()) {
    errno = ENOBUFS;
    return -1;
  }
  return plat::SockSendToSystem(s, buf, len, to);
}

struct SendToGuard {
  SendToGuard() { plat::SockReplaceSendTo(&FailingSendTo); }
  ~SendToGuard() {
    plat::SockReplaceSendTo(nullptr);
    g_failSends.store(0);
  }
};

// An encoder's stand-in: small access units every 3 ms, so video flows
// while the watch takes its steps.
class VideoFlow {
 public:
  explicit VideoFlow(CAVProcess* av)
      : m_thread([this, av] {
          const AvBytes unit = Unit(2000, 9);
          while (!m_stop.load()) {
            av->SendVideoStreamData(unit.data(), static_cast<uint32_t>(unit.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
          }
        }) {}
  ~VideoFlow() { Stop(); }
  void Stop() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace

TEST(AvProcessWatch, FailedVideoSendsRaiseTheDropLevelAndCalmLowersItThroughTheOwner) {
  SendToGuard guard;
  AvPeerPorts peer;
  RecordingAvProcess av;
  av.SetWatchPeriodMs(10);
  ASSERT_EQ(1, av.Create("127.0.0.1", 0, "127.0.0.1", peer.base, 1, 0, 22));
  VideoFlow flow(&av);
  auto intervalsSeen = [&](std::vector<int> want) {
    const std::vector<int> got = av.Intervals();
    return got.size() >= want.size() && std::equal(want.begin(), want.end(), got.begin());
  };

  g_failSends.store(1);
  const bool raised = WaitUntil([&] { return av.GetDropLevel() >= 4; });
  g_failSends.store(0);
  EXPECT_TRUE(raised) << "level " << av.GetDropLevel();
  EXPECT_GT(av.GetSendErrorCount(), 0u);
  EXPECT_TRUE(intervalsSeen({10, 7, 6, 5}));
  EXPECT_GE(av.m_Avcom.GetVideoRedundancyOffset(), 10);

  // Calm (no requests, no failed sends, RTT low): one level down per five
  // calm steps, back to 0 and no redundancy offset.
  EXPECT_TRUE(WaitUntil([&] { return av.GetDropLevel() == 0; })) << "level " << av.GetDropLevel();
  flow.Stop();
  const std::vector<int> got = av.Intervals();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(0, got.back());
  EXPECT_EQ(0, av.m_Avcom.GetVideoRedundancyOffset());
  av.Close();
}

TEST(AvProcessWatch, ARefusedIntervalMovesTheLevelButLeavesTheRedundancyOffset) {
  SendToGuard guard;
  AvPeerPorts peer;
  RecordingAvProcess av;
  av.applyIntervals.store(0);
  av.SetWatchPeriodMs(40);
  ASSERT_EQ(1, av.Create("127.0.0.1", 0, "127.0.0.1", peer.base, 1, 0, 22));
  VideoFlow flow(&av);
  g_failSends.store(1);
  EXPECT_TRUE(WaitUntil([&] { return av.GetDropLevel() >= 5; }));
  EXPECT_EQ(0, av.m_Avcom.GetVideoRedundancyOffset());
  // Video keeps flowing and its sends keep failing, so the level cannot come
  // down before Close (without sends the watch would see calm steps). Close
  // leaves it where it stood and asks the owner for nothing; the next
  // connection starts from level 0.
  av.Close();
  flow.Stop();
  g_failSends.store(0);
  const size_t asked = av.Intervals().size();
  EXPECT_GE(av.GetDropLevel(), 5u);
  ASSERT_EQ(1, av.Create("127.0.0.1", 0, "127.0.0.1", peer.base, 1, 0, 22));
  EXPECT_EQ(0u, av.GetDropLevel());
  av.Close();
  EXPECT_EQ(asked, av.Intervals().size());
}

TEST(AvProcessWatch, WithAdaptationOffTheLevelNeverMoves) {
  SendToGuard guard;
  AvPeerPorts peer;
  RecordingAvProcess av;
  av.SetFrameDropAdaptation(0);
  av.SetWatchPeriodMs(5);
  ASSERT_EQ(1, av.Create("127.0.0.1", 0, "127.0.0.1", peer.base, 1, 0, 22));
  const AvBytes unit = Unit(2000, 9);
  g_failSends.store(1);
  // Long enough for many steps with video flowing.
  ASSERT_TRUE(WaitUntil([&] {
    av.SendVideoStreamData(unit.data(), static_cast<uint32_t>(unit.size()));
    return av.GetSendErrorCount() > 200 && av.m_Avcom.IsVideoFlowing() != 0;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  g_failSends.store(0);
  EXPECT_EQ(0u, av.GetDropLevel());
  EXPECT_TRUE(av.Intervals().empty());
  av.Close();
}
