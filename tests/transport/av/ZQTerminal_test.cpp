/*
 * Exercises CZQTerminal through an owner that records every callback. The tests cover going online
 * and offline with refused arguments and reconnection, sending only while online, and transport
 * parameters. They also cover the receive path, which holds frames back until an SPS gives the
 * picture size, the hooks forwarded to the owner, the thinning of the key-frame request log, and
 * the statistics read while offline.
 */
#include "transport/av/ZQTerminal.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/LogCapture_test_helper.h"

namespace {

// The engine's side of the owner interface, recording every call.
class RecordingOwner : public CZQTermCmdIFace {
 public:
  struct Video {
    int stream;
    int len;
    int pts;
    VideoPacketInfo info;
  };
  void OnVideoPacketRecv(int streamIndex, const uint8_t*, int nLen, int ptsMs, VideoPacketInfo info) override {
    std::lock_guard<std::mutex> lock(mu);
    video.push_back({streamIndex, nLen, ptsMs, info});
  }
  void OnAudioPacketRecv(int streamIndex, const uint8_t*, int nLen, int timestampMs, AudioPacketInfo info) override {
    std::lock_guard<std::mutex> lock(mu);
    // The three reserved fields are ORed into one value, so a recorded 0 shows all three were
    // zero.
    audio.push_back({streamIndex, nLen, timestampMs, info.reserved0 | info.reserved1 | info.reserved2});
  }
  int SetFrameDropInterval(int interval) override {
    std::lock_guard<std::mutex> lock(mu);
    intervals.push_back(interval);
    // Lets a test decide whether the owner accepts (1) or refuses (0) an interval.
    return answer;
  }
  void OnRemoteIdrRequest() override {
    std::lock_guard<std::mutex> lock(mu);
    ++idrRequests;
  }

  std::mutex mu;
  std::vector<Video> video;
  std::vector<std::vector<int>> audio;
  std::vector<int> intervals;
  int answer = 1;
  int idrRequests = 0;
};

// A 1280x720 Baseline SPS as an encoder wrote it, behind a start code.
const std::vector<uint8_t> kSps720 = {0,    0,    0,    1,    0x67, 0x42, 0xc0, 0x1f, 0xd9, 0x00, 0x50,
                                      0x05, 0xbb, 0x01, 0x10, 0x00, 0x00, 0x03, 0x00, 0x10, 0x00, 0x00,
                                      0x03, 0x03, 0x20, 0xf1, 0x83, 0x24, 0x80};
const std::vector<uint8_t> kIdr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x21};
const std::vector<uint8_t> kSlice = {0, 0, 1, 0x41, 0x9A, 0x02, 0x10};

void Feed(CZQTerminal* t, const std::vector<uint8_t>& au, int noLoss = 1, int frameGap = 0) {
  t->OnVideoPacketRecv(0, au.data(), static_cast<int>(au.size()), 40, noLoss, frameGap);
}

class Terminal : public ::testing::Test {
 protected:
  // IFace_OfflineUser is called with OnlineLock held here and everywhere in these tests, so each
  // test ends offline whatever state it left.
  void TearDown() override {
    CZQMutex lock(term.OnlineLock());
    term.IFace_OfflineUser();
  }
  RecordingOwner owner;
  CZQTerminal term{&owner};
};

struct RefusalCase {
  std::string name;
  const char* remote;
  const char* local;
  uint16_t port;
  std::string line;
  bool online = false;  // refused while a connection to port 40000 is open
};

TEST_F(Terminal, GoingOnlineWithoutAPeerOrPortFailsWithoutTouchingTheTransport) {
  const std::vector<RefusalCase> cases = {
      {"NullRemote", nullptr, "127.0.0.1", 40000, "CZQOrvell::Create failed, Local ip:"},
      {"NullLocal", "127.0.0.1", nullptr, 40000, "CZQOrvell::Create failed, Local ip:"},
      {"EmptyRemote", "", "127.0.0.1", 40000, "CZQOrvell::Create failed, type:3 must set remote ip and port:40000!"},
      {"PortZero", "127.0.0.1", "127.0.0.1", 0, "CZQOrvell::Create failed, type:3 must set remote ip and port:0!"},
      {"EmptyRemoteWhileOnline", "", "127.0.0.1", 40100,
       "CZQOrvell::Create failed, type:3 must set remote ip and port:40100!", true},
      {"PortZeroWhileOnline", "127.0.0.1", "127.0.0.1", 0,
       "CZQOrvell::Create failed, type:3 must set remote ip and port:0!", true},
      {"NullLocalWhileOnline", "127.0.0.1", nullptr, 40100, "CZQOrvell::Create failed, Local ip:", true},
  };
  // Each refusal is tried from the closed state and, for the WhileOnline cases, on top of an open
  // connection to port 40000.
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.online) {
      ASSERT_EQ(0, term.IFace_OnlineUser("127.0.0.1", "127.0.0.1", 40000));
    }
    const uint16_t localPort = term.GetVideoLocalPort();
    LogCapture log;
    // A null ip fails on the local-ip check, and an empty remote or port 0 fails on the remote
    // check. The open connection is not closed first, so the still-online warning never appears.
    EXPECT_EQ(-1, term.IFace_OnlineUser(c.remote, c.local, c.port));
    EXPECT_EQ(c.online ? 1 : 0, term.IsOnline());
    EXPECT_EQ(c.online ? 0 : 1, term.IsClosed());
    // An open connection is left exactly as it was.
    EXPECT_EQ(localPort, term.GetVideoLocalPort());
    EXPECT_EQ(c.online ? 40000 : 0, term.GetAudioPeerPort());
    log.Settle();
    EXPECT_EQ(1, log.Count(c.line));
    EXPECT_EQ(0, log.Count("user is still online"));
    // Goes offline so the next case starts closed.
    CZQMutex lock(term.OnlineLock());
    term.IFace_OfflineUser();
  }
}

TEST_F(Terminal, AFailedTransportCreateLogsTheConnectionAndStaysOffline) {
  LogCapture log;
  // The transport rejects this local address on create; the failure line logs the local port as 0
  // and the remote port as given.
  EXPECT_EQ(-1, term.IFace_OnlineUser("127.0.0.1", "127.0.0.300", 40000));
  EXPECT_EQ(0, term.IsOnline());
  EXPECT_EQ(1, term.IsClosed());
  log.Settle();
  EXPECT_EQ(1,
            log.Count("CZQOrvell::Create failed type:3 Local ip:127.0.0.300 port:0  Remote ip:127.0.0.1 port:40000"));
  // The terminal goes online afterwards as if nothing had happened.
  EXPECT_EQ(0, term.IFace_OnlineUser("127.0.0.1", "127.0.0.1", 40000));
  EXPECT_EQ(1, term.IsOnline());
}

TEST_F(Terminal, GoingOnlineTwiceClosesTheFirstConnectionAndWarns) {
  LogCapture log;
  ASSERT_EQ(0, term.IFace_OnlineUser("127.0.0.1", "127.0.0.1", 40100));
  EXPECT_EQ(1, term.IsOnline());
  EXPECT_EQ(kTerminalType, term.GetTerminalType());
  // A second online call closes the first connection itself, warns once and still returns 0.
  ASSERT_EQ(0, term.IFace_OnlineUser("127.0.0.1", "127.0.0.1", 40200));
  EXPECT_EQ(1, term.IsOnline());
  EXPECT_EQ(0, term.IsClosed());
  // The second connection is the one open.
  EXPECT_EQ(40200, term.GetAudioPeerPort());
  // The video peer port is the given port plus 2, so 40200 gives 40202, while the audio peer port
  // is the given port.
  EXPECT_EQ(40202, term.GetVideoPeerPort());
  EXPECT_NE(0, term.GetVideoLocalPort());
  log.Settle();
  EXPECT_EQ(1, log.Count("user is still online when call IFace_OnlineUser, offline first!"));
  {
    CZQMutex lock(term.OnlineLock());
    term.IFace_OfflineUser();
  }
  EXPECT_EQ(0, term.IsOnline());
  EXPECT_EQ(1, term.IsClosed());
}

TEST_F(Terminal, SendsOnlyWhileOnline) {
  const std::vector<uint8_t> frame(3000, 0x5A);
  // Sends while offline are dropped without counting a frame.
  term.IFace_SendVideoData(frame.data(), static_cast<uint32_t>(frame.size()));
  term.IFace_SendAudioData(frame.data(), 200);
  EXPECT_EQ(0u, term.GetVideoFrameCount());
  EXPECT_EQ(0u, term.GetAudioFrameCount());
  ASSERT_EQ(0, term.IFace_OnlineUser("127.0.0.1", "127.0.0.1", 40300));
  term.IFace_SendVideoData(frame.data(), static_cast<uint32_t>(frame.size()));
  term.IFace_SendAudioData(frame.data(), 200);
  // The 3000-byte video frame counts as one frame.
  EXPECT_EQ(1u, term.GetVideoFrameCount());
  EXPECT_EQ(1u, term.GetAudioFrameCount());
}

TEST_F(Terminal, TransportParametersForceTheJitterBufferToZeroAndAreLogged) {
  LogCapture log;
  EXPECT_EQ(300, term.GetTransParams().jitterBufferMs);
  // The arguments are fec method, ratio, group and nack, in the log line's order; the jitter
  // buffer is set to 0 whatever it was before.
  term.IFace_SetTransParams(1, 20, 16, 1);
  const TransParams p = term.GetTransParams();
  EXPECT_EQ(0, p.jitterBufferMs);
  EXPECT_EQ(1, p.fecMethod);
  EXPECT_EQ(20, p.redundancyPercent);
  EXPECT_EQ(16, p.fecGroupSize);
  log.Settle();
  EXPECT_EQ(1, log.Count("IFace_SetTransParams with buff:0  fec method:1 ratio:20 group:16 nack:1!"));
}

TEST_F(Terminal, FramesBeforeAnySpsAreDroppedAndEveryFourHundredthIsLogged) {
  LogCapture log;
  // 399 dropped IDR frames log nothing, and the 400th dropped frame, here a slice, logs once,
  // while 399 more do not; IDR frames and slices share one counter.
  for (int i = 1; i <= 399; ++i) Feed(&term, kIdr);
  log.Settle();
  EXPECT_EQ(0, log.Count("Cannot recv idr frame for a long time!"));
  Feed(&term, kSlice);
  log.Settle();
  EXPECT_EQ(1, log.Count("Cannot recv idr frame for a long time!"));
  for (int i = 1; i <= 399; ++i) Feed(&term, kSlice);
  log.Settle();
  EXPECT_EQ(1, log.Count("Cannot recv idr frame for a long time!"));
  // No frame reached the owner before an SPS.
  EXPECT_TRUE(owner.video.empty());
}

struct RecvCase {
  std::string name;
  std::vector<uint8_t> au;
  int noLoss;
  int frameGap;
  int needKeyFrame;
  int keyFrame;
};

TEST_F(Terminal, AfterAnSpsFramesReachTheOwnerWithTheSizeAndTheKeyFrameFlags) {
  Feed(&term, kSps720);
  // needKeyFrame is 1 after a loss, or after a frame gap unless the frame is an IDR; keyFrame is 1
  // only for kIdr. For example, IdrAfterALoss (noLoss 0, gap 1) gives 1 and 1.
  const std::vector<RecvCase> cases = {
      {"SliceWithoutLoss", kSlice, 1, 0, 0, 0},
      {"SliceAfterALoss", kSlice, 0, 0, 1, 0},
      {"SliceAfterAFrameGap", kSlice, 1, 1, 1, 0},
      {"IdrAfterAFrameGap", kIdr, 1, 1, 0, 1},
      {"IdrAfterALoss", kIdr, 0, 1, 1, 1},
  };
  for (const RecvCase& c : cases) {
    SCOPED_TRACE(c.name);
    owner.video.clear();
    Feed(&term, c.au, c.noLoss, c.frameGap);
    ASSERT_EQ(1u, owner.video.size());
    const VideoPacketInfo& info = owner.video[0].info;
    EXPECT_EQ(1280, info.width);
    EXPECT_EQ(720, info.height);
    EXPECT_EQ(c.needKeyFrame, info.needKeyFrame);
    EXPECT_EQ(c.keyFrame, info.keyFrame);
    // The length is the whole access unit, start code included.
    EXPECT_EQ(static_cast<int>(c.au.size()), owner.video[0].len);
    EXPECT_EQ(40, owner.video[0].pts);
  }
}

TEST_F(Terminal, GoingOnlineForgetsThePictureSizeOfTheLastConnection) {
  Feed(&term, kSps720);
  EXPECT_EQ(1280, term.GetLearntWidth());
  // Going online resets the learnt width and height to 0.
  ASSERT_EQ(0, term.IFace_OnlineUser("127.0.0.1", "127.0.0.1", 40400));
  EXPECT_EQ(0, term.GetLearntWidth());
  EXPECT_EQ(0, term.GetLearntHeight());
}

TEST_F(Terminal, AMalformedSpsTeachesNoSize) {
  std::vector<uint8_t> bad = kSps720;
  bad.resize(12);  // ends before the size fields
  Feed(&term, bad);
  // With no size learnt, even an IDR is held back from the owner.
  Feed(&term, kIdr);
  EXPECT_TRUE(owner.video.empty());
  EXPECT_EQ(0, term.GetLearntWidth());
}

TEST_F(Terminal, HooksReachTheOwner) {
  LogCapture log;
  owner.answer = 1;
  // The owner's answer is returned as it is: 1, then 0 once the owner refuses.
  EXPECT_EQ(1, term.SetFrameDropInterval(10));
  owner.answer = 0;
  EXPECT_EQ(0, term.SetFrameDropInterval(7));
  EXPECT_EQ((std::vector<int>{10, 7}), owner.intervals);
  term.OnRemoteIdrRequest();
  EXPECT_EQ(1, owner.idrRequests);
  const uint8_t aac[7] = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x1F, 0xFC};
  // Stream 2, 7 bytes and timestamp 1234 reach the owner unchanged, with all reserved fields zero.
  term.OnAudioPacketRecv(2, aac, 7, 1234);
  ASSERT_EQ(1u, owner.audio.size());
  EXPECT_EQ((std::vector<int>{2, 7, 1234, 0}), owner.audio[0]);
  log.Settle();
  EXPECT_EQ(1, log.Count("Remote IDR request!"));
}

TEST_F(Terminal, AFloodOfKeyFrameRequestsReachesTheOwnerEveryTimeAndTheLogOnceASecond) {
  // 3,000 requests, one per millisecond of the terminal's tick: the peer's
  // requests are records anyone can build, so their line is thinned.
  struct Clock {
    static uint32_t Tick(void* user) { return static_cast<Clock*>(user)->nowMs; }
    uint32_t nowMs = 50000;
  } clock;
  // Replaces the terminal's tick with the fake clock, so the test sets the time of each request.
  term.SetTickSource(&Clock::Tick, &clock);
  LogCapture log;
  for (int i = 0; i < 3000; ++i) {
    term.OnRemoteIdrRequest();
    ++clock.nowMs;
  }
  EXPECT_EQ(3000, owner.idrRequests);
  log.Settle();
  EXPECT_EQ(3, log.Count("Remote IDR request!"));
  // The requests span 50000..52999 ms, so once a second makes three lines, and the two after the
  // first each report the 999 requests in between, such as 50001..50999.
  EXPECT_EQ(2, log.Count("Remote IDR request! [999 like it left out]"));
}

TEST(TerminalWithoutOwner, AppliesNoIntervalAndReportsNothing) {
  LogCapture log;
  CZQTerminal term(nullptr);
  // With no owner the hook answers 0, and neither the key-frame request nor an SPS reaches
  // anything.
  EXPECT_EQ(0, term.SetFrameDropInterval(10));
  term.OnRemoteIdrRequest();
  Feed(&term, kSps720);
  log.Settle();
  EXPECT_EQ(0, log.Count("Remote IDR request!"));
}

TEST_F(Terminal, StatisticsWhileOfflineReadFullLossNoRttAndNoRates) {
  float a = 0, b = 0, c = 0, d = 0;
  term.IFace_GetLossRates(&a, &b, &c, &d);
  // Offline, every loss rate reads 100, the RTT 0 and every bitrate 0.
  EXPECT_EQ((std::vector<float>{100, 100, 100, 100}), (std::vector<float>{a, b, c, d}));
  EXPECT_EQ(0, term.IFace_GetRtt());
  term.IFace_GetBitrate(&a, &b, &c, &d);
  EXPECT_EQ((std::vector<float>{0, 0, 0, 0}), (std::vector<float>{a, b, c, d}));
  EXPECT_EQ(2018122801u, CZQTerminal::GetLibVersion());
}

}  // namespace
