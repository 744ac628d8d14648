/*
 * Tests the CZQQos receive engine. It covers intake into a sequence ring, in-order hand-on with
 * bounded waits for gaps, NACK requests and round-trip estimates, and per-period statistics, along
 * with start and close, time-pair arithmetic, and the engine chained in front of the FEC decoder.
 * Most tests use the Qos fixture: they Put packets, run passes with MDQosProcess, move a SimClock
 * and read what RecordingQos recorded. Each test ends by destroying the engine and checking that
 * every pool buffer is free again, so a buffer that is not returned shows up as a wrong free
 * count. QosTiming repeats the timing tests at ticks just below 2^31 and 2^32 and with sequence
 * numbers across 65535.
 */
#include "transport/rtp/ZQQos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/LogCapture_test_helper.h"
#include "transport/fec/ZQFecDecProcess.h"
#include "transport/fec/ZQFecEncProcess.h"
#include "transport/fec/ZQFec_test_helper.h"
#include "transport/rtp/ZQQos_test_helper.h"

namespace {

using Seqs = std::vector<uint16_t>;

// Wraps modulo 65536 as RTP sequence numbers do: SeqAdd(65534, 3) is 1 and SeqAdd(n, -1) is n - 1.
uint16_t SeqAdd(uint16_t a, int n) { return static_cast<uint16_t>(a + n); }

// TearDown expects the free count to come back to exactly this value, and one test holds about
// 1600 buffers at once.
constexpr int kPoolBuffers = 2000;

// A started engine over a pool, driven by a simulated clock. Every test ends
// with the engine destroyed and every buffer back in the pool.
class Qos : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = PacketBufMan_CreateNew(kPoolBuffers);
    ASSERT_NE(nullptr, pool);
    Begin(1000);
  }

  // The clock is set before the engine is built, so the engine's first reading is tickMs.
  // Assigning a new engine destroys the previous one, which returns its held buffers to the pool
  // as TearDown relies on.
  void Begin(uint32_t tickMs) {
    clock.nowMs = tickMs;
    qos = std::make_unique<RecordingQos>(&clock);
    ASSERT_EQ(0, qos->StartQos("Video"));
  }

  void TearDown() override {
    // The engine goes first so that the buffers it holds are back before the free count is read
    // and the pool is freed.
    qos.reset();
    EXPECT_EQ(kPoolBuffers, PoolFree(pool)) << "a buffer was not returned";
    PacketBufMan_Free(pool);
  }

  // Puts one packet; a refused packet is released as the channel does.
  int Put(uint16_t seq, int type = kRtpPtVideo, int marker = 0) {
    T_PacketBuffer* p = MakeQosPacket(pool, seq, type, marker);
    EXPECT_NE(nullptr, p);
    const int result = qos->MDPutPacketToQos(p);
    // Ownership passes to the engine only on 0; any other result leaves the buffer with the
    // caller, so it is released here.
    if (result != 0) p->Release(p);
    return result;
  }

  // NACK on, usable, and asked for whenever the FEC decoder cannot recover;
  // `remoteRtt` is the peer's round-trip time, 0 leaving it unset.
  void EnableNack(uint32_t remoteRtt = 0) {
    // These three settings together are what the table in StartsNackOnlyForShortGaps shows a
    // request needs: NACK enabled, a peer that can serve, and a decoder that cannot recover.
    qos->SetNackEnable(1);
    qos->nackUsable = 1;
    qos->cannotRecover = 1;
    if (remoteRtt != 0) qos->remoteRtt = remoteRtt;
  }

  // A datagram arrives: intake, then one pass.
  int Receive(uint16_t seq, int type = kRtpPtVideo, int marker = 0) {
    // One datagram per pass, as the channel runs it.
    const int result = Put(seq, type, marker);
    qos->MDQosProcess();
    return result;
  }

  void Pass() { qos->MDQosProcess(); }
  void Advance(uint32_t ms) { clock.Advance(ms); }

  T_PacketBufMan* pool = nullptr;
  SimClock clock;
  std::unique_ptr<RecordingQos> qos;
};

// ---- Timing on a clock that crosses 2^31 and 2^32 --------------------------

struct TimingCase {
  const char* name;
  uint32_t tickMs;
  uint16_t seq;
};

// Lets gtest print the case name in failure messages instead of the raw struct.
void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

// After ArriveWithAGap the clock is 40 ms past tickMs. For the 2^31 case that is 5 ms below 2^31,
// for the 2^32 case it is 2^32 - 5, so the 80-ms wait ends after the tick wraps to 75. The last
// case starts at 65534, so S(3) is 1.
const TimingCase kTimingCases[] = {
    {"EarlyTick", 1000, 100},
    {"TickJustBelow2Pow31", 0x80000000u - 45, 100},
    {"TickJustBelow2Pow32", 0xFFFFFFFFu - 44, 100},
    {"SequenceAcrossTheWrap", 0xFFFFFFFFu - 44, 65534},
};

class QosTiming : public Qos, public ::testing::WithParamInterface<TimingCase> {
 protected:
  void SetUp() override {
    Qos::SetUp();
    // Qos::SetUp started an engine at tick 1000; this replaces it with one started at the case's
    // tick.
    Begin(GetParam().tickMs);
    s0 = GetParam().seq;
  }
  uint16_t S(int i) const { return SeqAdd(s0, i); }

  // s0 and s0 + 1 go out at once, s0 + 3 waits for s0 + 2; 20 ms apart.
  void ArriveWithAGap() {
    // Arrivals at t, t + 20 and t + 40, so the engine sees a 20-ms stream; S(2) is the gap.
    Receive(S(0));
    Advance(20);
    Receive(S(1));
    Advance(20);
    Receive(S(3));
  }

  uint16_t s0 = 0;
};

TEST_P(QosTiming, HandsOnInOrderAndWaitsEightyMsForAGap) {
  ArriveWithAGap();
  EXPECT_EQ((Seqs{S(0), S(1)}), qos->OutSeqs());
  // 79 ms after S(3) arrived, one short of the wait, so S(3) is still held.
  Advance(79);
  Pass();
  EXPECT_EQ(2u, qos->out.size()) << "a 20-ms stream waits min(20 * 6 * 2, 80) ms";
  Advance(1);
  Pass();
  EXPECT_EQ((Seqs{S(0), S(1), S(3)}), qos->OutSeqs());
  // Received counts the three numbers that came; total also counts the skipped S(2).
  uint64_t received = 0, total = 0;
  qos->GetStatistics(&received, &total);
  EXPECT_EQ(3u, received);
  EXPECT_EQ(4u, total);
}

TEST_P(QosTiming, AMissingPacketThatArrivesInTimeGoesOutFirst) {
  ArriveWithAGap();
  // 60 ms is inside the 80-ms wait, so S(2) goes out before S(3) and is counted as late.
  Advance(60);
  EXPECT_EQ(0, Receive(S(2)));
  EXPECT_EQ((Seqs{S(0), S(1), S(2), S(3)}), qos->OutSeqs());
  EXPECT_EQ(1, qos->LateInPeriod());
}

TEST_P(QosTiming, RequestsAGapOnceAndRestoresTheTypeOfTheRetransmittedCopy) {
  // The peer's round trip is set to 100 ms; the first measured sample below replaces it.
  EnableNack(100);
  ArriveWithAGap();
  ASSERT_EQ(1u, qos->requests.size());
  EXPECT_EQ(S(2), qos->requests[0].first);
  EXPECT_EQ(S(2), qos->requests[0].second);
  // A later pass with the gap still open must not ask again.
  Advance(5);
  Pass();
  EXPECT_EQ(1u, qos->requests.size()) << "one request per gap";

  Advance(32);  // the copy arrives 37 ms after the request
  EXPECT_EQ(0, Receive(S(2), kRtpPtVideo + kRtpPtRetransOffset, 1));
  ASSERT_EQ((Seqs{S(0), S(1), S(2), S(3)}), qos->OutSeqs());
  EXPECT_EQ(0x80 | kRtpPtVideo, qos->out[2].typeByte) << "type 114 goes on as 14, marker kept";
  EXPECT_EQ(kRtpPtVideo, qos->out[3].typeByte);
  // The first sample is taken as it is, not smoothed with the remote value.
  EXPECT_EQ(37u, qos->GetNackWaitRtt());
  EXPECT_FLOAT_EQ(1.0f, qos->GetNackSuccessRatio());
}

TEST_P(QosTiming, AnUnansweredRequestEndsWhenItsWaitRunsOut) {
  EnableNack(50);
  ArriveWithAGap();
  ASSERT_EQ(1u, qos->requests.size());
  // The wait is trunc(50 * 0.6) + 50 = 80 ms from the arrival of S(3).
  Advance(79);
  Pass();
  EXPECT_EQ(2u, qos->out.size());
  Advance(1);
  Pass();
  EXPECT_EQ((Seqs{S(0), S(1), S(3)}), qos->OutSeqs());
  // One number was asked for and none came back.
  EXPECT_FLOAT_EQ(0.0f, qos->GetNackSuccessRatio());
  // The process is over: the next gap is requested again.
  Advance(20);
  // S(4) is missing: a new gap, a new process.
  Receive(S(5));
  EXPECT_EQ(2u, qos->requests.size());
}

TEST_P(QosTiming, MeasuresLossAndBitRatePerPeriodAndReadsStaleAfter600Ms) {
  // S(0) .. S(9) every 50 ms without S(3); a period ends after more than 400 ms.
  for (int i = 0; i < 10; ++i) {
    if (i > 0) Advance(50);
    if (i != 3) Receive(S(i));
  }
  ASSERT_EQ((Seqs{S(0), S(1), S(2), S(4), S(5), S(6), S(7), S(8), S(9)}), qos->OutSeqs());
  EXPECT_FLOAT_EQ(1.0f / 9.0f, qos->GetLossRatio());
  // Nine output packets of kTestPayloadBytes + 48 bytes each over 450 ms: bytes * 8 * 1000 / ms
  // gives bits per second, then / 1024 gives kbit/s.
  EXPECT_FLOAT_EQ(9 * (kTestPayloadBytes + 48) * 8000.0f / (450 * 1024.0f), qos->GetBitrate());
  // Preset to nonzero so the test sees that the getter writes each one.
  uint16_t lost = 9, expected = 0, late = 9;
  qos->GetPeriodStatistics(&lost, &expected, &late);
  EXPECT_EQ(0, lost);
  EXPECT_EQ(9, expected);
  EXPECT_EQ(0, late);

  // At exactly 600 ms without output the values still read as measured; one more millisecond makes
  // them stale.
  Advance(600);
  EXPECT_FLOAT_EQ(1.0f / 9.0f, qos->GetLossRatio());
  EXPECT_GT(qos->GetBitrate(), 0.0f);
  Advance(1);
  EXPECT_FLOAT_EQ(1.0f, qos->GetLossRatio()) << "no output for more than 600 ms";
  EXPECT_FLOAT_EQ(0.0f, qos->GetBitrate());

  Receive(S(10));
  EXPECT_FLOAT_EQ(0.0f, qos->GetLossRatio()) << "output again: a fresh period without loss";
  EXPECT_GT(qos->GetBitrate(), 0.0f);
}

// The case name becomes the test's suffix, e.g. Ticks/QosTiming.X/EarlyTick.
INSTANTIATE_TEST_SUITE_P(Ticks, QosTiming, ::testing::ValuesIn(kTimingCases),
                         [](const ::testing::TestParamInfo<TimingCase>& info) { return info.param.name; });

// ---- Intake --------------------------------------------------------------------

TEST_F(Qos, AGapAndItsCopyInEveryMillisecondWriteTheNackLinesOnceASecondWithTheCountLeftOut) {
  // A sender that leaves out every third number and sends its copy right
  // after: each round starts, serves and ends a NACK process.
  EnableNack(50);
  // Each round is 1 ms, so 3000 rounds span 3 seconds. Every message is written once at the start
  // and once after each following second, so it appears 3 times; the two later lines carry the
  // count of the 999 left out in between.
  LogCapture log;
  uint16_t s = 100;
  Receive(s);
  for (int round = 0; round < 3000; ++round) {
    Advance(1);
    // s + 1 is skipped, so this arrival opens a request for it.
    Receive(SeqAdd(s, 2));
    Receive(SeqAdd(s, 1), kRtpPtVideo + kRtpPtRetransOffset);
    Receive(SeqAdd(s, 3));
    s = SeqAdd(s, 3);
  }
  EXPECT_EQ(3000u, qos->requests.size());
  log.Settle();
  EXPECT_EQ(3, log.Count("Lost seq ["));
  EXPECT_EQ(2, log.Count("need retrans, start NACK! [999 like it left out]"));
  EXPECT_EQ(3, log.Count("Recv nack request seq:"));
  EXPECT_EQ(2, log.Count("] [999 like it left out]")) << "the served copies";
  EXPECT_EQ(3, log.Count("End nack process"));
  EXPECT_EQ(2, log.Count("]! [999 like it left out]")) << "the ends";
  // The wait chosen for the packet after each request's range.
  EXPECT_EQ(3, log.Count("Nack Wait Time:"));
  EXPECT_EQ(2, log.Count("plus time:0! [999 like it left out]"));
}

// Each row starts a fresh engine and counts the late packets its single Put adds. A packet that is
// already in the ring or at or behind the last output is refused. A missing one that is ahead of
// the last output is stored, whether it falls inside the ring or just before its head.
TEST_F(Qos, RefusesDuplicatesAndOldPacketsAndStoresLateOnes) {
  // Setup: -1 stands for a pass. The last output is 11 and the ring waits at
  // the head for 12 with 13 and 14 held, unless the row says otherwise.
  struct Row {
    const char* name;
    std::vector<int> setup;
    uint16_t seq;
    int type;
    int result;
    int late;  // late packets counted by the probe
  };
  const Row rows[] = {
      {"DuplicateAtTheTail", {10, 11, -1, 13, 14}, 14, kRtpPtVideo, kQosPutTaken, 0},
      {"DuplicateInsideTheRing", {10, 11, -1, 13, 14}, 13, kRtpPtVideo, kQosPutTaken, 0},
      {"MissingPacketInsideTheRing", {10, 11, -1, 13, 14}, 12, kRtpPtVideo, kQosPutKept, 1},
      {"MissingPacketBeforeTheHead", {10, 11, -1, 13, 14, -1}, 12, kRtpPtVideo, kQosPutKept, 1},
      {"DuplicateOfTheLastOutput", {10, 11, -1}, 11, kRtpPtVideo, kQosPutOld, 1},
      {"OlderThanTheLastOutput", {10, 11, -1}, 9, kRtpPtVideo, kQosPutOld, 1},
      {"OldRetransmittedCopy", {10, 11, -1}, 9, kRtpPtVideo + kRtpPtRetransOffset, kQosPutOld, 1},
      {"RetransmittedCopyFarBehind", {5000, 5001, -1}, 2000, kRtpPtVideo + kRtpPtRetransOffset, kQosPutOld, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The previous row's engine and the buffers it held go back here.
    Begin(1000);
    for (int s : row.setup) {
      if (s < 0) {
        Pass();
      } else {
        ASSERT_EQ(0, Put(static_cast<uint16_t>(s)));
      }
    }
    // Measured as a difference, since the setup itself may count late packets.
    const uint16_t lateBefore = qos->LateInPeriod();
    EXPECT_EQ(row.result, Put(row.seq, row.type));
    EXPECT_EQ(row.late, qos->LateInPeriod() - lateBefore);
  }
}

TEST_F(Qos, RefusesAPacketWhoseSlotBeforeTheHeadIsStillInUse) {
  // 0 goes out; 4 waits at the head (slot 3) with 1..3 skipped; the ring
  // then fills up to 1602 without 1601, whose empty slot 0 is the one that 1
  // would take.
  ASSERT_EQ(0, Receive(0));
  // 1..3 are skipped, so 4 waits at the head.
  ASSERT_EQ(0, Receive(4));
  for (int s = 5; s <= 1600; ++s) ASSERT_EQ(0, Put(static_cast<uint16_t>(s)));
  ASSERT_EQ(0, Put(1602));
  EXPECT_EQ(kQosPutOld, Put(1)) << "the slot belongs to 1601";
  EXPECT_EQ(0, Put(3)) << "the slot just before the head is free";
  EXPECT_EQ(kQosPutOld, Put(2)) << "the ring is full";

  // 100 ms exceeds the wait, so the pass hands on all held packets and skips 1, 2 and 1601.
  Advance(100);
  Pass();
  Seqs expected{0};
  for (int s = 3; s <= 1600; ++s) expected.push_back(static_cast<uint16_t>(s));
  expected.push_back(1602);
  EXPECT_EQ(expected, qos->OutSeqs());
}

TEST_F(Qos, FlushesOnAJumpOfTheSequenceNumbers) {
  struct Row {
    const char* name;
    uint16_t jump;
    Seqs outAtIntake;  // handed on by the flush
  };
  // With two packets held, a jump of 1500 is stored in the ring. A jump of 1600 makes the engine
  // hand on what it holds at intake. A jump to 30000 drops the held packets without handing them
  // on.
  const Row rows[] = {
      {"RingHasRoomAt1500", 1500, {}},
      {"QueueFullAt1600OutputsTheRing", 1600, {100, 101}},
      {"NewStreamAt30000ReleasesTheRing", 30000, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Begin(1000);
    ASSERT_EQ(0, Put(100));
    ASSERT_EQ(0, Put(101));
    const uint16_t n = static_cast<uint16_t>(100 + row.jump);
    EXPECT_EQ(0, Put(n));
    EXPECT_EQ(row.outAtIntake, qos->OutSeqs());
    const T_QosTable* t = qos->Table();
    EXPECT_EQ(n, t->endSeq);
    // Below kQosQueueFullMinSeq the new packet joins the ring at its offset.
    if (row.jump < kQosQueueFullMinSeq) {
      EXPECT_EQ(100, t->startSeq) << "stored in the ring";
      // 100, 101 and the new packet are held.
      EXPECT_EQ(kPoolBuffers - 3, PoolFree(pool));
    } else {
      EXPECT_EQ(n, t->startSeq) << "the ring starts at the new packet";
      // Setting the last output to n - 1 makes n next in order, so the following pass hands it on
      // without waiting.
      EXPECT_EQ(SeqAdd(n, -1), t->lastSeq);
      EXPECT_EQ(kPoolBuffers - 1, PoolFree(pool)) << "the old packets left the ring";
      Pass();
      EXPECT_EQ(n, qos->OutSeqs().back());
    }
  }
}

// ---- Waiting -------------------------------------------------------------------

TEST_F(Qos, DoesNotWaitForAGapWhenTheTailIsFarAheadAcrossTheWrap) {
  // Without NACK a gap is not waited for when the tail lies more than
  // wait factor + 1 = 7 numbers past the last output.
  struct Row {
    const char* name;
    uint16_t last;
    int tailOffset;
    bool handedOnAtOnce;
  };
  // The last output is `last`, last + 1 is the gap, and last + 2 is held. A tail 7 past the last
  // output makes 2 wait; a tail 8 past hands it on at once. 65530 + 7 wraps to 1 and 65530 + 8 to
  // 2, showing that the distance is taken modulo 2^16.
  const Row rows[] = {
      {"TailSevenAhead", 100, 7, false},
      {"TailEightAhead", 100, 8, true},
      {"CloseTailPastTheWrap", 65530, 7, false},
      {"FarTailPastTheWrap", 65530, 8, true},
      {"CloseTailJustBeforeTheWrap", 65530, 3, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Begin(1000);
    ASSERT_EQ(0, Receive(row.last));
    ASSERT_EQ(0, Put(SeqAdd(row.last, 2)));
    ASSERT_EQ(0, Put(SeqAdd(row.last, row.tailOffset)));
    Pass();
    const Seqs out = qos->OutSeqs();
    ASSERT_FALSE(out.empty());
    // More than one output means last + 2 followed the first packet without waiting.
    EXPECT_EQ(row.handedOnAtOnce, out.size() > 1u);
    if (row.handedOnAtOnce) {
      EXPECT_EQ(SeqAdd(row.last, 2), out[1]);
    }
  }
}

TEST_F(Qos, SkipsTheWaitWhenTheDecoderSaysTheGapDoesNotMatter) {
  // QosCheckPacket answering 0 lets 12 go out without waiting for 11.
  qos->checkResult = 0;
  Receive(10);
  Receive(12);
  EXPECT_EQ((Seqs{10, 12}), qos->OutSeqs());
}

// ---- NACK ----------------------------------------------------------------------

TEST_F(Qos, StartsNackOnlyForShortGapsFecCannotCloseWhenThePeerCanServeThem) {
  struct Row {
    const char* name;
    uint16_t last;
    int gap;
    int cannotRecover;
    int usable;
    bool clearWaitFactor;
    bool requested;
  };
  // A gap of 63 numbers is requested and one of 64 is not. 65530 + 11 wraps to 5 and is still
  // requested. A decoder that can recover, a peer that cannot serve, or a cleared wait factor each
  // prevent the request.
  const Row rows[] = {
      {"GapOf63", 1000, 63, 1, 1, false, true},
      {"GapOf64", 1000, 64, 1, 1, false, false},
      {"GapAcrossTheWrap", 65530, 10, 1, 1, false, true},
      {"FecCanRecover", 1000, 5, 0, 1, false, false},
      {"PeerCannotServe", 1000, 5, 1, 0, false, false},
      {"WaitFactorCleared", 1000, 5, 1, 1, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Begin(1000);
    qos->SetNackEnable(1);
    qos->cannotRecover = row.cannotRecover;
    qos->nackUsable = row.usable;
    if (row.clearWaitFactor) qos->ClearWaitFactor();
    Receive(row.last);
    Advance(20);
    // Leaving `gap` numbers missing, requested as one range last + 1 .. last + gap.
    Receive(SeqAdd(row.last, row.gap + 1));
    if (row.requested) {
      ASSERT_EQ(1u, qos->requests.size());
      EXPECT_EQ(SeqAdd(row.last, 1), qos->requests[0].first);
      EXPECT_EQ(SeqAdd(row.last, row.gap), qos->requests[0].second);
    } else {
      EXPECT_TRUE(qos->requests.empty());
    }
  }
}

TEST_F(Qos, StopsAskingWhenTooFewRequestsSucceed) {
  // Each round requests a gap of 63 and receives `answered` of it; after 61
  // rounds 3843 numbers were requested, and the next pass checks the ratio.
  struct Row {
    const char* name;
    int answered;
    bool stillEnabled;
  };
  // Sixty-one rounds ask for 61 * 63 = 3843 numbers. The next gap triggers the check: 8 of 63
  // answered turns NACK off and that gap is not requested, while 10 of 63 keeps it on and the 62nd
  // request is made.
  const Row rows[] = {
      {"EightOf63Answered", 8, false},
      {"TenOf63Answered", 10, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Begin(1000);
    EnableNack(100);
    // 63000 + 61 * 64 passes 65535, so the counters run across the wrap.
    uint16_t x = 63000;  // the rounds cross the wrap
    Receive(x);
    for (int round = 0; round < 61; ++round) {
      Advance(20);
      Receive(SeqAdd(x, 64));
      ASSERT_EQ(static_cast<size_t>(round + 1), qos->requests.size()) << "round " << round;
      for (int j = 1; j <= row.answered; ++j) {
        Advance(1);
        Receive(SeqAdd(x, j), kRtpPtVideo + kRtpPtRetransOffset);
      }
      // 400 ms lets the request's wait run out, so the unanswered numbers are skipped and x + 64
      // goes out.
      Advance(400);
      Pass();
      x = SeqAdd(x, 64);
      ASSERT_EQ(x, qos->OutSeqs().back());
      EXPECT_EQ(1, qos->GetNackEnable()) << "still at most 3840 requested when the round began";
    }
    // Every round answers the same share, so the ratio is exactly answered / 63.
    EXPECT_FLOAT_EQ(row.answered / 63.0f, qos->GetNackSuccessRatio());
    Advance(20);
    Receive(SeqAdd(x, 5));
    EXPECT_EQ(row.stillEnabled ? 1 : 0, qos->GetNackEnable());
    EXPECT_EQ(row.stillEnabled ? 62u : 61u, qos->requests.size());
  }
}

TEST_F(Qos, SamplesRoundTripsOf11To199MsOnly) {
  struct Row {
    const char* name;
    uint32_t copyAfterMs;
    uint32_t waitRtt;
  };
  // A copy arriving after 10 ms or after 200 ms or more leaves the estimate at the remote 77; 11
  // to 199 ms replaces it.
  const Row rows[] = {
      {"TenIsIgnored", 10, 77}, {"ElevenCounts", 11, 11}, {"OneNinetyNineCounts", 199, 199},
      {"TwoHundredIsIgnored", 200, 77}, {"TwoFiftyIsIgnored", 250, 77},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Begin(1000);
    EnableNack(77);
    Receive(10);
    Advance(20);
    Receive(12);
    ASSERT_EQ(1u, qos->requests.size());
    // Measured from the request, which was made when 12 arrived.
    Advance(row.copyAfterMs);
    Receive(11, kRtpPtVideo + kRtpPtRetransOffset);
    EXPECT_EQ((Seqs{10, 11, 12}), qos->OutSeqs());
    EXPECT_EQ(row.waitRtt, qos->GetNackWaitRtt());
  }
}

TEST_F(Qos, SmoothsLaterRoundTripSamples) {
  // estimate = trunc(estimate * 0.7 + sample * 0.3), taken exactly: 52 then
  // 12 is 36.4 + 3.6 = 40, which floating-point weights would truncate to 39.
  struct Row {
    const char* name;
    uint32_t first, second;
    uint32_t estimate;
  };
  const Row rows[] = {
      {"ThirtySevenThenHundred", 37, 100, 55},
      {"FiftyTwoThenTwelve", 52, 12, 40},
      {"SixtyTwoThenTwelve", 62, 12, 47},
      {"TwelveThenTwelve", 12, 12, 12},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Begin(1000);
    // No remote value: the first sample alone sets the estimate. For example, 37 then 100 gives
    // trunc(25.9 + 30) = 55.
    EnableNack();
    Receive(10);
    uint16_t last = 10;
    for (uint32_t d : {row.first, row.second}) {
      Advance(20);
      Receive(SeqAdd(last, 2));
      Advance(d);
      Receive(SeqAdd(last, 1), kRtpPtVideo + kRtpPtRetransOffset);
      last = SeqAdd(last, 2);
      ASSERT_EQ(last, qos->OutSeqs().back());
    }
    EXPECT_EQ(row.estimate, qos->GetNackWaitRtt());
  }
}

TEST_F(Qos, ClampsTheWaitRttOfTheRemoteSideTo10To200Ms) {
  // Pairs of remote round trip and expected wait round trip; 0 and 5 are raised to 10 and 300 is
  // lowered to 200. No sample is taken here, so the remote value is what is read.
  const uint32_t remote[][2] = {{0, 10}, {5, 10}, {10, 10}, {120, 120}, {200, 200}, {300, 200}};
  for (const auto& r : remote) {
    SCOPED_TRACE(r[0]);
    qos->remoteRtt = r[0];
    EXPECT_EQ(r[1], qos->GetNackWaitRtt());
  }
}

// ---- Start and close -----------------------------------------------------------

TEST_F(Qos, CloseReturnsEveryHeldBuffer) {
  for (uint16_t s : {100, 102, 105, 110, 111}) ASSERT_EQ(0, Put(s));
  Pass();
  ASSERT_EQ((Seqs{100, 102, 105}), qos->OutSeqs()) << "without NACK a far tail ends the waits";
  // 110 and 111 are still held.
  ASSERT_EQ(kPoolBuffers - 2, PoolFree(pool));
  EXPECT_EQ(0, qos->MDCloseQos());
  EXPECT_EQ(kPoolBuffers, PoolFree(pool));
  // Close also empties every slot, so nothing points to a released buffer.
  for (const T_QosSlot& s : qos->Table()->slots) EXPECT_EQ(nullptr, s.pBuf);
}

TEST_F(Qos, StartingAgainReleasesWhatTheRingHeld) {
  for (uint16_t s : {100, 102, 105}) ASSERT_EQ(0, Put(s));
  // Restarting with no name falls back to DefaultName and starts a fresh ring, so 7 goes out at
  // once as a first packet.
  ASSERT_EQ(0, qos->StartQos(nullptr));
  EXPECT_EQ(kPoolBuffers, PoolFree(pool));
  EXPECT_STREQ("DefaultName", qos->Name());
  EXPECT_EQ(0, Receive(7));
  EXPECT_EQ(Seqs{7}, qos->OutSeqs());
}

TEST_F(Qos, CutsALongNameTo63Characters) {
  // Seventy characters in; only the first 63 are kept.
  const std::string name(70, 'n');
  ASSERT_EQ(0, qos->StartQos(name.c_str()));
  EXPECT_EQ(name.substr(0, 63), qos->Name());
}

TEST_F(Qos, ReleasesAnEmptyPacketAtOutputInsteadOfLosingIt) {
  // The last argument is 0 payload bytes.
  T_PacketBuffer* p = MakeQosPacket(pool, 10, kRtpPtVideo, 0, 0);
  ASSERT_EQ(0, qos->MDPutPacketToQos(p));
  Pass();
  EXPECT_TRUE(qos->out.empty());
  EXPECT_EQ(kPoolBuffers, PoolFree(pool));
}

TEST_F(Qos, KeepsTheDefaultsOfTheQueriesNoOneCalls) {
  // Read without any traffic; the outputs of GetStatistics are preset to 9 to show they are
  // written.
  EXPECT_EQ(400, qos->GetQosPeriod());
  EXPECT_EQ(0, qos->GetNackEnable());
  EXPECT_FLOAT_EQ(0.0f, qos->GetNackSuccessRatio());
  uint64_t received = 9, total = 9;
  EXPECT_EQ(1, qos->GetStatistics(&received, &total));
  EXPECT_EQ(0u, received);
  EXPECT_EQ(1u, total);
}

// ---- Time pairs ----------------------------------------------------------------

constexpr int32_t kMin = INT32_MIN;
constexpr int32_t kMax = INT32_MAX;

// TimevalCompare gives 1 when a is not later than b. TimevalSubtract writes b - a into b and gives
// 1 only when a is not later and the result fits a pair; otherwise it gives 0 and b stays as it
// was. Microsecond words outside a second carry into seconds first: in the last row, b's
// 1717986918 us is 1717 s and 986918 us, so b is 1717988635 s 986918 us, and minus 191260 s 262000
// us that is 1717797375 s 724918 us.
TEST(QosTimeval, ComparesAndSubtractsPairs) {
  struct Row {
    const char* name;
    T_TimePair a, b;
    int notLater;
    int subtracted;
    T_TimePair diff;  // b - a when subtracted
  };
  const Row rows[] = {
      {"Equal", {5, 100}, {5, 100}, 1, 1, {0, 0}},
      {"EarlierBySeconds", {4, 900000}, {6, 100000}, 1, 1, {1, 200000}},
      {"EarlierByMicroseconds", {6, 100}, {6, 300}, 1, 1, {0, 200}},
      {"Later", {7, 0}, {6, 999999}, 0, 0, {6, 999999}},
      {"NegativeSeconds", {-3, -500000}, {-2, -100000}, 1, 1, {1, 400000}},
      {"StraddlingZero", {0, -500000}, {0, 500000}, 1, 1, {1, 0}},
      // Words as a peer's report may carry them.
      {"WholeSecondRangeIsNoSample", {kMin, 0}, {kMax, 0}, 1, 0, {kMax, 0}},
      {"WholeSecondRangeBackwards", {kMax, 0}, {kMin, 0}, 0, 0, {kMin, 0}},
      {"ZeroMinusMinimumIsNoSample", {kMin, 0}, {0, 0}, 1, 0, {0, 0}},
      {"ZeroMinusAlmostMinimum", {kMin + 1, 0}, {0, 0}, 1, 1, {kMax, 0}},
      {"MaximumMinusZero", {0, 0}, {kMax, 999999}, 1, 1, {kMax, 999999}},
      {"MaximumWithBorrow", {0, 1}, {kMax, 0}, 1, 1, {kMax - 1, 999999}},
      {"MinimumMinusMinimum", {kMin, kMin}, {kMin, kMin}, 1, 1, {0, 0}},
      {"ExtremesBothWordsIsNoSample", {kMin, kMin}, {kMax, kMax}, 1, 0, {kMax, kMax}},
      {"MicrosecondsSpanTheirRange", {0, kMin}, {0, kMax}, 1, 1, {4294, 967295}},
      {"MicrosecondsPastOneSecondAreLater", {0, kMax}, {1, 0}, 0, 0, {1, 0}},
      {"MicrosecondsCarryIntoSeconds", {1, 0}, {0, 1000000}, 1, 1, {0, 0}},
      {"NegativeMicrosecondsBorrowFromSeconds", {5, -1}, {4, 999999}, 1, 1, {0, 0}},
      {"ResultWithMoreThanMaximumSecondsIsNoSample", {0, 0}, {kMax, kMax}, 1, 0, {kMax, kMax}},
      {"ResultMicrosecondsStayBelowOneSecond", {191260, 262000}, {1717986918, 1717986918}, 1, 1,
       {1717797375, 724918}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.notLater, TimevalCompare(&row.a, &row.b));
    T_TimePair b = row.b;
    EXPECT_EQ(row.subtracted, TimevalSubtract(&row.a, &b));
    EXPECT_EQ(row.diff.sec, b.sec);
    EXPECT_EQ(row.diff.usec, b.usec);
  }
  // A pair is zero only when both words are 0.
  const T_TimePair zero{0, 0}, notZero{0, 1};
  EXPECT_EQ(1, TimevalIsZero(&zero));
  EXPECT_EQ(0, TimevalIsZero(&notZero));
}

// The round-trip steps a receiver takes with a report whose send time is the
// largest second and whose receipt time the smallest: the peer's hold time
// does not fit a pair, so no step yields a sample and nothing overflows.
TEST(QosTimeval, RoundTripStepsOnAForgedReportYieldNoSample) {
  const uint8_t body[kQosReportBytes] = {
      0x00, 0x00, 0x00, 0x00,  // loss 0
      0xff, 0xff, 0xff, 0x7f,  // send time 2147483647 s
      0x00, 0x00, 0x00, 0x00,  //   0 us
      0x00, 0x00, 0x00, 0x80,  // receipt of our report -2147483648 s
      0x00, 0x00, 0x00, 0x00,  //   0 us
      0x00, 0x00, 0x00, 0x00,  // our echoed send time 0 s
      0x00, 0x00, 0x00, 0x00,  //   0 us
  };
  T_QosReport r;
  // The three time pairs of the report are rebuilt as signed words, as a receiver reads them.
  QosReport_Read(body, &r);
  const T_TimePair peerSend{static_cast<int32_t>(r.sendSec), static_cast<int32_t>(r.sendUsec)};
  const T_TimePair peerRecv{static_cast<int32_t>(r.peerRecvSec), static_cast<int32_t>(r.peerRecvUsec)};
  const T_TimePair echoed{static_cast<int32_t>(r.peerSendSec), static_cast<int32_t>(r.peerSendUsec)};

  // Five seconds since our report went out; minus the echoed send time of 0 it stays 5 s.
  T_TimePair total = TickToTimePair(5000);
  EXPECT_EQ(1, TimevalSubtract(&echoed, &total));
  // The peer's hold time, send minus receipt, does not fit, so held keeps the send time.
  T_TimePair held = peerSend;
  EXPECT_EQ(0, TimevalSubtract(&peerRecv, &held));
  EXPECT_EQ(kMax, held.sec);
  EXPECT_EQ(0, held.usec);
  // The unchanged held time is later than total, so total keeps its 5 s.
  EXPECT_EQ(0, TimevalSubtract(&held, &total));
  EXPECT_EQ(5, total.sec);
  EXPECT_EQ(0, total.usec);
}

TEST(QosTimeval, ReadsTheProcessTickAsSecondsAndMicroseconds) {
  const T_TimePair now = GetTimevalNow();
  EXPECT_GE(now.usec, 0);
  EXPECT_LT(now.usec, 1000000);
  // The pair comes from a millisecond tick, so the microseconds are whole milliseconds.
  EXPECT_EQ(0, now.usec % 1000);
}

}  // namespace

// ---- QoS engine in front of the FEC decoder ----------------------------------

// The receiving side of a channel: the QoS engine hands its output to the FEC
// decoder and asks it about gaps, as the channel wires them.
class ChainChannel : public CZQQos, public CZQFecDecProcess {
 public:
  ChainChannel(T_PacketBufMan* pool, SimClock* clock) : m_pool(pool) {
    // The tick source is set before StartQos so the engine reads the simulated clock from the
    // start.
    SetTickSource(&SimClock::Tick, clock);
    StartQos("Video");
    FecDecode_Start(this);
  }
  ~ChainChannel() override {
    // The engine is closed first so that it releases what it holds while the decoder is still
    // running.
    MDCloseQos();
    FecDecode_Stop(this);
  }

  // The engine's ordered output feeds the decoder, and its gap checks are answered by the decoder.
  void QosOutput(T_PacketBuffer* pBuf) override { FecDecode_decode(this, pBuf); }
  int QosCheckPacket(T_PacketBuffer* pBuf) override { return FecDecode_checkPacket(pBuf, this); }
  int QosCannotRecover(T_PacketBuffer* pBuf) override { return FecDecode_cannotRecover(pBuf, this); }
  void OnFecDecoded(T_PacketBuffer* pBuf) override {
    // Parity packets are not media; only media packets are recorded.
    if (pBuf->meta.payloadType == kRtpPtFecParity) return;
    delivered.push_back(pBuf->meta.seq);
    payloads.emplace_back(pBuf->data, pBuf->data + pBuf->nDataLen);
  }
  T_PacketBuffer* GetFreePacketBuffer() override { return m_pool->GetFree(m_pool); }

  // Copies a datagram into a pool buffer as the channel does, puts it into
  // the ring and runs one pass.
  void Receive(const Bytes& datagram) {
    Bytes copy = datagram;
    tRtpPara para{};
    // The header is parsed from a copy so the original datagram bytes go into the buffer
    // unchanged.
    ASSERT_EQ(0, m_rtp.MDrtpReadHeader(copy.data(), static_cast<int>(copy.size()), &para));
    T_PacketBuffer* b = m_pool->GetFree(m_pool);
    ASSERT_NE(nullptr, b);
    const int h = para.headerLen;
    // The header lands right before the data, as MakeQosPacket lays out a received packet.
    std::memcpy(b->data - h, datagram.data(), datagram.size());
    b->nHeaderLen = h;
    b->nDataLen = static_cast<int32_t>(datagram.size()) - h;
    b->meta.payloadLen = static_cast<uint16_t>(b->nDataLen);
    b->meta.seq = para.seq;
    b->meta.timestamp = para.timestamp;
    // A retransmitted type, the media type plus kRtpPtRetransOffset, is mapped back to the media
    // type.
    b->meta.payloadType = static_cast<uint8_t>(
        para.payloadType > kRtpPtRetransOffset ? para.payloadType - kRtpPtRetransOffset : para.payloadType);
    b->meta.marker = static_cast<uint8_t>(para.marker);
    // The first three bytes of the FEC extension carry the group, k or m, and the position.
    b->meta.group = para.pExtData[0];
    b->meta.kOrM = para.pExtData[1];
    b->meta.position = para.pExtData[2];
    if (MDPutPacketToQos(b) != 0) b->Release(b);
    MDQosProcess();
  }

  std::vector<uint16_t> delivered;
  std::vector<Bytes> payloads;

 private:
  T_PacketBufMan* m_pool;
  CZQRtp m_rtp{kRtpPtVideo};
};

TEST(QosFecChain, DeliversEveryRecoverablePacketOnceAndInOrder) {
  constexpr int kGroups = 12;
  constexpr uint8_t kGroupSize = 10;
  // Each group of 10 media packets gets 3 parity packets, so 12 groups put 156 numbers on the
  // wire. From 65480 these run past 65535.
  constexpr uint8_t kRedundancy = 30;  // 3 parity packets per group
  struct Row {
    const char* name;
    uint16_t firstSeq;
    // Media positions lost in group g (from 0).
    std::vector<int> (*lost)(int g);
    int lostGroup;  // the group that loses more than its parity covers, or -1
  };
  // The decoder protects a stream only from its first group start on, so the
  // first group arrives whole.
  const Row rows[] = {
      {"LossWithinTheParity", 1000,
       [](int g) { return g == 0 ? std::vector<int>{} : std::vector<int>{g % 10, (g + 4) % 10}; }, -1},
      {"LossWithinTheParityAcrossTheWrap", 65480,
       [](int g) {
         return g == 0 ? std::vector<int>{} : std::vector<int>{(g * 3) % 10, (g * 3 + 1) % 10, (g + 7) % 10};
       },
       -1},
      {"OneGroupBeyondItsParity", 2000,
       [](int g) {
         // Group 5 loses 4 media packets while only 3 parity cover it, so those 4 are not
         // expected; every other group loses 1.
         return g == 0 ? std::vector<int>{} : g == 5 ? std::vector<int>{1, 2, 5, 8} : std::vector<int>{g % 10};
       },
       5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    T_PacketBufMan* pool = PacketBufMan_CreateNew(600);
    ASSERT_NE(nullptr, pool);
    {
      TestSender tx;
      FecEncode_Start(&tx);
      uint8_t k = kGroupSize, redundancy = kRedundancy;
      FecEncode_SetParam(&k, &tx, kFecParamGroupSize);
      FecEncode_SetParam(&redundancy, &tx, kFecParamRedundancy);
      tx.seq = row.firstSeq;
      for (int i = 0; i < kGroups * kGroupSize; ++i) {
        Bytes payload(120 + i % 37);
        for (size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<uint8_t>(i * 7 + j);
        ASSERT_EQ(0, tx.Send(payload));
      }

      // What went out, what is dropped, what should come through.
      std::vector<Bytes> wire;
      std::vector<uint16_t> expected;
      std::vector<Bytes> expectedPayloads;
      int parityCount = 0;
      for (const SentDatagram& d : tx.sent) {
        const RtpView v = ParseDatagram(d.bytes);
        if (v.pt == kRtpPtFecParity) {
          ++parityCount;
          wire.push_back(d.bytes);
          continue;
        }
        // Groups on the wire count from 1.
        const int g = v.group - 1;
        const std::vector<int> lost = row.lost(g);
        const bool dropped = std::find(lost.begin(), lost.end(), v.position) != lost.end();
        if (!dropped) wire.push_back(d.bytes);
        // A dropped packet is still expected unless its group lost more than its parity covers,
        // since FEC rebuilds it.
        if (!dropped || g != row.lostGroup) {
          expected.push_back(v.seq);
          expectedPayloads.push_back(v.payload);
        }
      }
      ASSERT_EQ(kGroups * 3, parityCount);
      // Every 9th datagram swaps places with the one after it.
      for (size_t i = 4; i + 1 < wire.size(); i += 9) std::swap(wire[i], wire[i + 1]);

      SimClock clock;
      clock.nowMs = 0xFFFFFFFFu - 300;  // the tick wraps during the stream
      ChainChannel rx(pool, &clock);
      for (const Bytes& d : wire) {
        clock.Advance(5);
        rx.Receive(d);
      }
      // The last held packets go out with later datagrams; here, a later pass.
      clock.Advance(500);
      // A pass 500 ms later releases what the last waits held.
      rx.MDQosProcess();

      EXPECT_EQ(expected, rx.delivered);
      EXPECT_TRUE(expectedPayloads == rx.payloads) << "delivered payloads differ from those sent";
    }
    // The receiver and sender are gone, so every buffer must be back in the pool.
    EXPECT_EQ(600, PoolFree(pool));
    PacketBufMan_Free(pool);
  }
}
