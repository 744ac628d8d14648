// The AV process's plain parts: the pacing rule, the rule of whom a socket obeys,
// one socket's set-up, close and buffer sizes, and the output threads'
// argument checks.
#include "transport/av/ZQAVProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/LogCapture_test_helper.h"
#include "platform/PlatProc.h"

namespace {

plat::Ipv4Addr Addr(const char* ip, uint16_t port) {
  plat::Ipv4Addr a;
  plat::ParseIpv4(ip, &a.ip);
  a.port = port;
  return a;
}

uint32_t Ip(const char* text) {
  uint32_t ip = 0;
  plat::ParseIpv4(text, &ip);
  return ip;
}

// ---- Whom a socket obeys ----------------------------------------------------------------------

// What a datagram is, as the facade would find it.
enum class Kind {
  kValid,    // proves itself when taken (media or a request record)
  kInvalid,  // refused by the facade
  kReport,   // a checked quality report (proves itself when taken)
};

struct PeerStep {
  uint32_t atMs;  // after the connection opened
  plat::Ipv4Addr from;
  Kind kind;
  bool handed;    // the facade sees it
  uint16_t port;  // the current port afterwards
};

struct PeerCase {
  const char* name;
  const char* peer;  // configured at connect; "" = none
  uint16_t port;     // the port given at connect (0: not known yet)
  uint32_t openMs;   // the tick at connect
  std::vector<PeerStep> steps;
};

// One datagram through the rule, as the receive thread runs it; true when
// the facade saw it.
bool Feed(T_AvPeerPort* p, T_AvPeerLife* life, const PeerStep& s, uint32_t nowMs) {
  const int verdict = AvPeerPort_Classify(p, s.from);
  if (verdict == kAvPeerDrop) return false;
  if (verdict == kAvPeerCheck && (s.kind != Kind::kReport || !AvPeerPort_OnReport(p, s.from.port, nowMs, life))) {
    return false;
  }
  AvPeerPort_OnTaken(p, s.from, s.kind != Kind::kInvalid ? 1 : 0, nowMs, life);
  return true;
}

// The peer reports from 127.0.0.1:5002 every 500 ms while another port of
// its host sends reports every 100 ms, for 10 s: the other port never
// reaches the facade.
std::vector<PeerStep> PeerKeepsReportingWhileAnotherPortFloods() {
  std::vector<PeerStep> steps;
  for (uint32_t t = 0; t <= 10000; t += 100) {
    if (t % 500 == 0) steps.push_back({t, Addr("127.0.0.1", 5002), Kind::kReport, true, 5002});
    steps.push_back({t + 1, Addr("127.0.0.1", 6000), Kind::kReport, false, 5002});
    steps.push_back({t + 2, Addr("127.0.0.1", 6000), Kind::kValid, false, 5002});
  }
  return steps;
}

const plat::Ipv4Addr kPeer = Addr("127.0.0.1", 5002);
const plat::Ipv4Addr kMoved = Addr("127.0.0.1", 6000);

class AvPeerFollowing : public ::testing::TestWithParam<PeerCase> {};

TEST_P(AvPeerFollowing, ObeysOnlyThePeersCurrentPortAndFollowsANewOneOnlyAfterTheOldFellQuiet) {
  const PeerCase& c = GetParam();
  T_AvPeerPort p{};
  T_AvPeerLife life;
  AvPeerLife_Reset(&life);
  AvPeerPort_Reset(&p, c.peer[0] != '\0' ? Ip(c.peer) : 0, c.port, c.openMs);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const PeerStep& s = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(s.atMs) + " ms from port " +
                 std::to_string(s.from.port));
    EXPECT_EQ(s.handed, Feed(&p, &life, s, c.openMs + s.atMs));
    EXPECT_EQ(s.port, p.port);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Senders, AvPeerFollowing,
    ::testing::Values(
        PeerCase{"ThePeersCurrentPortIsObeyed", "127.0.0.1", 5002, 0,
                 {{0, kPeer, Kind::kValid, true, 5002}, {10, kPeer, Kind::kInvalid, true, 5002}}},
        PeerCase{"AnotherHostIsNeverHeardNotEvenFromThePeersPort", "127.0.0.1", 5002, 0,
                 {{0, Addr("127.0.0.2", 5002), Kind::kReport, false, 5002},
                  {3000, Addr("127.0.0.2", 6000), Kind::kReport, false, 5002},
                  {3500, Addr("127.0.0.2", 6000), Kind::kReport, false, 5002},
                  {4000, Addr("198.51.100.9", 6000), Kind::kReport, false, 5002}}},
        PeerCase{"AnotherPortIsNeverObeyedWhileThePeerKeepsReporting", "127.0.0.1", 5002, 0,
                 PeerKeepsReportingWhileAnotherPortFloods()},
        PeerCase{"ANewPortIsFollowedOnceTheOldOneWasQuietForFourReportPeriods", "127.0.0.1", 5002, 0,
                 {{0, kPeer, Kind::kReport, true, 5002},
                  {500, kMoved, Kind::kReport, false, 5002},
                  {1000, kMoved, Kind::kReport, false, 5002},
                  {1999, kMoved, Kind::kReport, false, 5002},
                  {2000, kMoved, Kind::kReport, true, 6000},
                  {2001, kMoved, Kind::kValid, true, 6000},
                  // The old port is now just another port.
                  {2100, kPeer, Kind::kValid, false, 6000},
                  {2200, kPeer, Kind::kReport, false, 6000}}},
        PeerCase{"TheQuietCountsFromConnectWhenThePeerWasNeverHeard", "127.0.0.1", 5002, 0,
                 {{1500, kMoved, Kind::kReport, false, 5002},
                  {1999, kMoved, Kind::kReport, false, 5002},
                  {2000, kMoved, Kind::kReport, true, 6000}}},
        PeerCase{"OneReportAfterTheQuietIsNotEnough", "127.0.0.1", 5002, 0,
                 {{0, kPeer, Kind::kValid, true, 5002},
                  {2500, kMoved, Kind::kReport, false, 5002},
                  {3000, kMoved, Kind::kReport, true, 6000}}},
        PeerCase{"ReportsSentWhileThePeerStillTalkedCountForNothing", "127.0.0.1", 5002, 0,
                 {{100, kMoved, Kind::kReport, false, 5002},
                  {200, kMoved, Kind::kReport, false, 5002},
                  {300, kPeer, Kind::kValid, true, 5002},
                  {2400, kMoved, Kind::kReport, false, 5002},
                  {2500, kMoved, Kind::kReport, true, 6000}}},
        PeerCase{"OnlyCheckedReportsFromANewPortCount", "127.0.0.1", 5002, 0,
                 {{0, kPeer, Kind::kValid, true, 5002},
                  {2500, kMoved, Kind::kValid, false, 5002},
                  {2600, kMoved, Kind::kInvalid, false, 5002},
                  {2700, kMoved, Kind::kValid, false, 5002},
                  {2800, kMoved, Kind::kReport, false, 5002},
                  {2900, kMoved, Kind::kReport, true, 6000}}},
        PeerCase{"AReportFromYetAnotherPortStartsTheCountAgain", "127.0.0.1", 5002, 0,
                 {{0, kPeer, Kind::kValid, true, 5002},
                  {2500, kMoved, Kind::kReport, false, 5002},
                  {2600, Addr("127.0.0.1", 7000), Kind::kReport, false, 5002},
                  {2700, kMoved, Kind::kReport, false, 5002},
                  {2800, kMoved, Kind::kReport, true, 6000}}},
        PeerCase{"DatagramsThePeerSendsThatFailTheirChecksDoNotKeepItsPortAlive", "127.0.0.1", 5002, 0,
                 {{0, kPeer, Kind::kValid, true, 5002},
                  {1000, kPeer, Kind::kInvalid, true, 5002},
                  {1900, kPeer, Kind::kInvalid, true, 5002},
                  {2000, kMoved, Kind::kReport, false, 5002},
                  {2100, kMoved, Kind::kReport, true, 6000}}},
        PeerCase{"TheQuietIsMeasuredAcrossTheTickWrap", "127.0.0.1", 5002, 0xFFFFFC00u,
                 {{0, kPeer, Kind::kValid, true, 5002},
                  {1500, kMoved, Kind::kReport, false, 5002},
                  {1999, kMoved, Kind::kReport, false, 5002},
                  {2000, kMoved, Kind::kReport, true, 6000}}},
        PeerCase{"APortNotKnownYetIsLearntFromTheFirstDatagramThatProvesItself", "127.0.0.1", 0, 0,
                 {{0, Addr("127.0.0.2", 6000), Kind::kValid, false, 0},
                  {10, kMoved, Kind::kInvalid, true, 0},
                  {20, kMoved, Kind::kValid, true, 6000},
                  {30, Addr("127.0.0.1", 7000), Kind::kReport, false, 6000}}},
        PeerCase{"WithoutAPeerNothingIsHeard", "", 5002, 0,
                 {{0, kPeer, Kind::kValid, false, 5002}, {3000, kMoved, Kind::kReport, false, 5002}}},
        PeerCase{"SenderPortZeroIsNeverHeard", "127.0.0.1", 5002, 0,
                 {{3000, Addr("127.0.0.1", 0), Kind::kReport, false, 5002},
                  {3100, Addr("127.0.0.1", 0), Kind::kReport, false, 5002}}}),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

// The three sockets of one connection together (audio 5000, video 5002,
// requests 5003 given at connect): what one of them may follow depends on
// whether the peer still talks on another.
struct SocketsStep {
  uint32_t atMs;
  int socket;  // 0 audio, 1 video, 2 requests
  uint16_t fromPort;
  Kind kind;
};

struct SocketsCase {
  const char* name;
  std::vector<SocketsStep> steps;
  uint16_t ports[3];  // the current ports at the end
};

// Every `everyMs` from `fromMs` to `toMs`, a checked report on `socket` from
// `fromPort`.
struct ReportRun {
  uint32_t fromMs, toMs, everyMs;
  int socket;
  uint16_t fromPort;
};

// The reports of all `runs` in time order (reports at one time keep the order
// of their runs).
std::vector<SocketsStep> Schedule(std::initializer_list<ReportRun> runs) {
  std::vector<SocketsStep> steps;
  for (const ReportRun& r : runs) {
    for (uint32_t t = r.fromMs; t <= r.toMs; t += r.everyMs) steps.push_back({t, r.socket, r.fromPort, Kind::kReport});
  }
  std::stable_sort(steps.begin(), steps.end(),
                   [](const SocketsStep& a, const SocketsStep& b) { return a.atMs < b.atMs; });
  return steps;
}

// The peer reports on audio and video but never on the request channel (its
// NACK is off); from 3 s into the call another port of its host reports
// there every 100 ms.
std::vector<SocketsStep> RequestChannelUnusedWhileThePeerTalks() {
  return Schedule({{0, 12000, 500, 0, 5000}, {0, 12000, 500, 1, 5002}, {3000, 12000, 100, 2, 6003}});
}

// A NAT that kept the peer's audio and request ports but gave its video
// another one: the video is heard from that port from the start.
std::vector<SocketsStep> VideoRemappedFromTheStart() {
  return Schedule({{0, 6000, 500, 0, 5000}, {200, 6000, 500, 2, 5003}, {100, 6000, 500, 1, 40002}});
}

// A peer behind a NAT from the start: every socket hears it from a port of
// its own, none from the ports given at connect.
std::vector<SocketsStep> BehindANatFromTheStart() {
  return Schedule({{100, 6000, 500, 1, 40002}, {250, 6000, 500, 0, 40000}, {400, 6000, 500, 2, 40003}});
}

// The peer talks on video until 1 s, then its host's NAT gives it new ports:
// the request channel, never used before, follows like the video.
std::vector<SocketsStep> NewPortsAfterThePeerFellQuietEverywhere() {
  return Schedule({{0, 1000, 500, 1, 5002}, {1500, 6000, 500, 1, 40002}, {1600, 6000, 500, 2, 40003}});
}

class AvPeerSockets : public ::testing::TestWithParam<SocketsCase> {};

TEST_P(AvPeerSockets, ASocketThePeerNeverUsedFollowsOnlyAPortThatBeganWithThePeerOrWhileThePeerIsQuiet) {
  const SocketsCase& c = GetParam();
  T_AvPeerLife life;
  AvPeerLife_Reset(&life);
  T_AvPeerPort sockets[3];
  const uint16_t given[3] = {5000, 5002, 5003};
  for (int i = 0; i < 3; ++i) AvPeerPort_Reset(&sockets[i], Ip("127.0.0.1"), given[i], 0);
  for (const SocketsStep& s : c.steps) {
    Feed(&sockets[s.socket], &life, {s.atMs, Addr("127.0.0.1", s.fromPort), s.kind, false, 0}, s.atMs);
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("socket " + std::to_string(i));
    EXPECT_EQ(c.ports[i], sockets[i].port);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Connections, AvPeerSockets,
    ::testing::Values(
        SocketsCase{"TheRequestChannelIsNotTakenWhileThePeerTalksOnTheOthers", RequestChannelUnusedWhileThePeerTalks(),
                    {5000, 5002, 5003}},
        SocketsCase{"APeerBehindANatFromTheStartIsFollowedOnEverySocket", BehindANatFromTheStart(),
                    {40000, 40002, 40003}},
        SocketsCase{"ASocketANatGaveAnotherPortFromTheStartIsFollowed", VideoRemappedFromTheStart(),
                    {5000, 40002, 5003}},
        SocketsCase{"AnUnusedSocketFollowsOnceThePeerFellQuietEverywhere", NewPortsAfterThePeerFellQuietEverywhere(),
                    {5000, 40002, 40003}}),
    [](const ::testing::TestParamInfo<SocketsCase>& info) { return info.param.name; });

// One frame through the pacing rule: the wait after each piece when every
// piece leaves `costMs` after the one before it (and after any wait).
std::vector<uint32_t> Waits(T_AvPacer* p, uint32_t count, uint32_t intervalMs, uint32_t costMs, uint32_t* nowMs) {
  std::vector<uint32_t> waits;
  for (uint32_t k = 0; k < count; ++k) {
    AvPacer_BeginPiece(p, k, count, intervalMs, *nowMs);
    if (k + 1 == count) {
      AvPacer_EndFrame(p, intervalMs, *nowMs, 1);
      break;
    }
    const uint32_t w = AvPacer_WaitAfterPiece(p, k, count, *nowMs);
    if (w != 0) waits.push_back(w);
    *nowMs += w + costMs;
  }
  return waits;
}

TEST(AvPacer, WaitsAtMostFourMsAtEachSlotBoundaryAndNothingAfterTheLastPiece) {
  T_AvPacer p;
  AvPacer_Reset(&p);
  uint32_t now = 1000;
  // 60 pieces at 40 ms: step 9, waits after pieces 9, 18, 27, 36, 45, 54.
  EXPECT_EQ(std::vector<uint32_t>(6, 4), Waits(&p, 60, 40, 0, &now));
  EXPECT_EQ(9u, p.step);
  EXPECT_EQ(1024u, now);
  // 63 pieces: the seventh boundary would be after the last piece.
  now = 2000;
  EXPECT_EQ(std::vector<uint32_t>(6, 4), Waits(&p, 63, 40, 0, &now));
  // A piece half a slot late is waited for only the rest of its slot.
  now = 3000;
  AvPacer_BeginPiece(&p, 0, 60, 40, now);
  EXPECT_EQ(2u, AvPacer_WaitAfterPiece(&p, 8, 60, now + 3));
  EXPECT_EQ(0u, AvPacer_WaitAfterPiece(&p, 8, 60, now + 5));
  EXPECT_EQ(0u, AvPacer_WaitAfterPiece(&p, 7, 60, now));
}

TEST(AvPacer, LagDecidesWhetherTheNextFramesArePaced) {
  struct Row {
    uint32_t lag;
    uint32_t allowed;
    int warn;
  } rows[] = {{0, 1, 0}, {2, 1, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lag);
    T_AvPacer p;
    AvPacer_Reset(&p);
    AvPacer_BeginPiece(&p, 0, 60, 40, 0);
    EXPECT_EQ(r.warn, AvPacer_EndFrame(&p, 40, 10, r.lag));
    EXPECT_EQ(r.allowed, p.allowed);
    AvPacer_BeginPiece(&p, 0, 60, 40, 100);
    EXPECT_EQ(r.allowed ? 9u : 0u, p.step);
  }
}

// ---- One socket ----------------------------------------------------------------------------

struct SocketCase {
  const char* name;
  const char* local;
  int expect;
  uint32_t boundIp;  // host order
};

class AvSocketInit : public ::testing::TestWithParam<SocketCase> {};

TEST_P(AvSocketInit, BindsWhereAskedOrLeavesNothingOpen) {
  const SocketCase& c = GetParam();
  const int fdsBefore = plat::ProcOpenDescriptorCount();
  plat::SockHandle s = 12345;
  ASSERT_EQ(c.expect, CAVProcess::UdpSocketInit(&s, c.local, 0));
  if (c.expect != 0) {
    EXPECT_EQ(plat::kInvalidSocket, s);
    EXPECT_EQ(fdsBefore, plat::ProcOpenDescriptorCount());
    return;
  }
  plat::Ipv4Addr bound;
  ASSERT_EQ(0, plat::SockGetName(s, &bound));
  EXPECT_EQ(c.boundIp, bound.ip);
  EXPECT_NE(0, bound.port);
  // Non-blocking: an empty socket answers at once.
  uint8_t buf[16];
  EXPECT_EQ(-1, plat::SockRecvFrom(s, buf, sizeof buf, nullptr));
  EXPECT_EQ(EAGAIN, plat::SockLastError());
  int rcv = 0;
  ASSERT_EQ(0, plat::SockGetRecvBuf(s, &rcv));
  EXPECT_GT(rcv, 0);
  plat::SockClose(s);
}

INSTANTIATE_TEST_SUITE_P(
    Locals, AvSocketInit,
    ::testing::Values(SocketCase{"Loopback", "127.0.0.1", 0, 0x7F000001u}, SocketCase{"EmptyMeansAny", "", 0, 0},
                      SocketCase{"MulticastMeansAny", "239.1.2.3", 0, 0},
                      SocketCase{"TextThatDoesNotParse", "localhost", -1, 0},
                      SocketCase{"OutOfRangeQuad", "127.0.0.256", -1, 0}),
    [](const ::testing::TestParamInfo<SocketCase>& info) { return info.param.name; });

TEST(AvSendTo, SendsNothingForNoDataAndFlagsAFailedSend) {
  int err = 7;
  EXPECT_EQ(0, CAVProcess::UdpSendTo(0x7F000001u, 5000, -1, nullptr, 10, &err));
  EXPECT_EQ(0, err);
  const uint8_t d[4] = {1, 2, 3, 4};
  EXPECT_EQ(0, CAVProcess::UdpSendTo(0x7F000001u, 5000, -1, d, 0, &err));
  EXPECT_EQ(-1, CAVProcess::UdpSendTo(0x7F000001u, 5000, -1, d, 4, &err));  // no socket
  EXPECT_EQ(1, err);
}

TEST(AvSocketClose, ClosesAnOpenSocketOnceAndClearsItsHandle) {
  const int fdsBefore = plat::ProcOpenDescriptorCount();
  plat::SockHandle s = plat::kInvalidSocket;
  ASSERT_EQ(0, CAVProcess::UdpSocketInit(&s, "127.0.0.1", 0));
  ASSERT_EQ(fdsBefore + 1, plat::ProcOpenDescriptorCount());
  CAVProcess::UdpSocketClose(&s);
  EXPECT_EQ(plat::kInvalidSocket, s);
  EXPECT_EQ(fdsBefore, plat::ProcOpenDescriptorCount());
  // The system hands the number out again; closing the cleared handle a
  // second time must leave that new socket alone.
  plat::SockHandle next = plat::kInvalidSocket;
  ASSERT_EQ(0, CAVProcess::UdpSocketInit(&next, "127.0.0.1", 0));
  CAVProcess::UdpSocketClose(&s);
  CAVProcess::UdpSocketClose(nullptr);
  plat::Ipv4Addr bound;
  EXPECT_EQ(0, plat::SockGetName(next, &bound));
  EXPECT_EQ(fdsBefore + 1, plat::ProcOpenDescriptorCount());
  CAVProcess::UdpSocketClose(&next);
  EXPECT_EQ(fdsBefore, plat::ProcOpenDescriptorCount());
}

// ---- Socket buffer sizes ---------------------------------------------------------------------

// The largest buffer an ordinary request may set (net.core.rmem_max or
// wmem_max), or 0 when it cannot be read or leaves no room above it.
int BufferCap(const char* path) {
  std::ifstream f(path);
  long long cap = 0;
  if (!(f >> cap) || cap < 65536 || cap > INT_MAX / 4) return 0;
  return static_cast<int>(cap);
}

struct BufferCase {
  const char* name;
  const char* capPath;
  int (*set)(plat::SockHandle, int);
  int (*get)(plat::SockHandle, int*);
};

class AvSocketBuffer : public ::testing::TestWithParam<BufferCase> {};

// A buffer asked for above the system's cap comes out at the cap, and the
// shortfall check must see it although the reported size is twice the cap.
TEST_P(AvSocketBuffer, GrantedSizeIsWhatWasAskedWithinTheCapAndTheCapAboveIt) {
  const BufferCase& c = GetParam();
  const int cap = BufferCap(c.capPath);
  if (cap == 0) GTEST_SKIP() << "no usable cap in " << c.capPath;
  struct Ask {
    const char* name;
    int request;
    int granted;
  };
  const Ask asks[] = {{"within the cap", cap / 2, cap / 2}, {"above the cap", cap + 65536, cap}};
  for (const Ask& a : asks) {
    SCOPED_TRACE(a.name);
    const plat::SockHandle s = plat::SockCreate(plat::SockType::kUdp);
    ASSERT_GE(s, 0);
    int reported = 0;
    const bool read = c.set(s, a.request) == 0 && c.get(s, &reported) == 0;
    plat::SockClose(s);
    ASSERT_TRUE(read);
    EXPECT_EQ(a.granted, AvSocketBuffer_Granted(reported));
  }
  // The sockets of a connection ask for 1 MiB: short exactly when the cap is lower.
  plat::SockHandle s = plat::kInvalidSocket;
  ASSERT_EQ(0, CAVProcess::UdpSocketInit(&s, "127.0.0.1", 0));
  int reported = 0;
  const int got = c.get(s, &reported);
  CAVProcess::UdpSocketClose(&s);
  ASSERT_EQ(0, got);
  EXPECT_EQ(cap < kAvSocketBufferBytes, AvSocketBuffer_Granted(reported) < kAvSocketBufferBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AvSocketBuffer,
    ::testing::Values(BufferCase{"Receive", "/proc/sys/net/core/rmem_max", &plat::SockSetRecvBuf,
                                 &plat::SockGetRecvBuf},
                      BufferCase{"Send", "/proc/sys/net/core/wmem_max", &plat::SockSetSendBuf,
                                 &plat::SockGetSendBuf}),
    [](const ::testing::TestParamInfo<BufferCase>& info) { return info.param.name; });

// What the replaced getsockopt reads back for both buffers.
std::atomic<int> g_reportedBuffer{0};
int ReportedBuffer(plat::SockHandle, int* bytes) {
  *bytes = g_reportedBuffer.load();
  return 0;
}

// The set-up warns about a buffer a lower cap kept below the 1 MiB asked
// for, with the size granted; a buffer granted whole reads back as 2 MiB and
// is no shortfall. The rows stand for machines whose cap this one does not
// have.
TEST(AvSocketBufferWarning, TheSetUpWarnsOnceForABufferGrantedBelowOneMiB) {
  struct Row {
    const char* name;
    int reported;
    int warnings;  // of each kind
  } rows[] = {
      {"granted whole", 2 * kAvSocketBufferBytes, 0},
      {"capped at 600000", 1200000, 1},
      {"capped at the usual 212992", 425984, 1},
  };
  struct Replaced {
    Replaced() {
      plat::SockReplaceGetRecvBuf(&ReportedBuffer);
      plat::SockReplaceGetSendBuf(&ReportedBuffer);
    }
    ~Replaced() {
      plat::SockReplaceGetRecvBuf(nullptr);
      plat::SockReplaceGetSendBuf(nullptr);
    }
  } replaced;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    g_reportedBuffer.store(r.reported);
    AvSocketBuffer_WarnAgain();
    LogCapture log;
    for (int i = 0; i < 2; ++i) {  // the second set-up writes nothing more
      plat::SockHandle s = plat::kInvalidSocket;
      ASSERT_EQ(0, CAVProcess::UdpSocketInit(&s, "127.0.0.1", 0));
      CAVProcess::UdpSocketClose(&s);
    }
    log.Settle();
    const std::string real = "failed, real:" + std::to_string(r.reported / 2) + "!";
    EXPECT_EQ(r.warnings, log.Count("Warining: Try to setsockopt SO_RCVBUF to:1048576 " + real));
    EXPECT_EQ(r.warnings, log.Count("Warining: Try to setsockopt SO_SNDBUF to:1048576 " + real));
    EXPECT_EQ(2 * r.warnings, log.Count("Warining: Try to setsockopt"));
  }
}

TEST(AvOutputThreads, RefuseANullOwnerOrAnIndexOtherThanZero) {
  struct Row {
    const char* name;
    bool owner;
    const int32_t* index;
    const char* line;
  };
  const int32_t one = 1;
  const int32_t zero = 0;
  const Row rows[] = {
      {"NoOwner", false, &zero, "LOG_ERROR] Point is NULL!, Thread:0"},
      {"IndexOne", true, &one, "LOG_ERROR] Point is NULL!, Thread:1"},
      {"NoIndex", true, nullptr, "LOG_ERROR] Point is NULL!, Thread:-1"},
  };
  CAVProcess av;  // never created: a thread body that started would find no queue
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    void* owner = row.owner ? &av : nullptr;
    void* index = const_cast<int32_t*>(row.index);
    EXPECT_EQ(static_cast<uint32_t>(-1), CAVProcess::VideoOutputThreadProc(owner, index));
    EXPECT_EQ(static_cast<uint32_t>(-1), CAVProcess::AudioOutputThreadProc(owner, index));
    EXPECT_EQ(2, log.FinalCount(row.line));
  }
}

}  // namespace
