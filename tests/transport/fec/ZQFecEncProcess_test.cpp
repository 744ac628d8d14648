/*
 * Drives the FEC encoder through a TestSender channel. Each test sends payloads, parses the
 * datagrams the sender recorded and checks four things: sequence numbers, the group, k-or-m and
 * position extension fields, the parity burst closing each group, and its parity header. A table
 * test pins FecEncode_ChooseGroupSize on its own. The retransmission fixture fills the save ring
 * with quality reports, queues NACK records through FecEncode_OnNackRequest, and checks what the
 * next send resends. Every sender is started with FecEncode_Start before it sends, and rows that
 * need a fresh ring call FecEncode_Stop first.
 */
#include "transport/fec/ZQFecEncProcess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/fec/ZQFec_test_helper.h"
#include "base/ZQByteOrder.h"

namespace {

// Deterministic test bytes: byte i is seed + 7 * i truncated to 8 bits, so seed 3 gives 3, 10, 17
// and so on, and different seeds give different payloads.
Bytes Payload(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// One case of the group size choice: the configured size, the dynamic switch, the frame's piece
// count n, the piece index i and the size expected back.
struct SizeRow {
  const char* name;
  uint8_t configured;
  int32_t dynamic;
  uint32_t n;
  uint32_t i;
  uint8_t expected;
};

// The rows fix the rule by example, with the rest counted as n - i. A rest up to 76 is taken whole
// (50 gives 50). Longer rests are cut: 84 gives 56 and 77 gives 49, each leaving 28, while 100,
// 140, 180 and 200 give 64. The row 120 - 70 = 50 shows the rest starts at i.
TEST(FecEncodeGroupSize, FollowsTheRestOfTheFrame) {
  const SizeRow rows[] = {
      {"rest within the configured size", 28, 1, 20, 0, 28},
      {"rest up to 76 becomes the size", 28, 1, 50, 0, 50},
      {"rest of 100 leaves 36", 28, 1, 100, 0, 64},
      {"rest of 140 leaves 12", 28, 1, 140, 0, 64},
      {"rest of 200 leaves 8", 28, 1, 200, 0, 64},
      {"rest of 180 leaves 52", 28, 1, 180, 0, 64},
      {"rest of 84 splits at 56", 28, 1, 84, 0, 56},
      {"rest of 77 splits at 49", 28, 1, 77, 0, 49},
      {"rest counted from the piece index", 28, 1, 120, 70, 50},
      {"dynamic switch off", 28, 0, 100, 0, 28},
      {"no piece count", 28, 1, 0, 0, 28},
      {"configured 64 or more stays", 64, 1, 100, 0, 64},
      {"no split qualifies", 63, 1, 190, 0, 63},
  };
  for (const SizeRow& r : rows) {
    // All rows share one EXPECT, so the row name on each failure tells which case broke.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.expected, FecEncode_ChooseGroupSize(r.configured, r.dynamic, r.n, r.i));
  }
}

// Fixture with one started TestSender. The setters pass a one-byte value by pointer to
// FecEncode_SetParam, and Views parses every recorded datagram in send order.
class FecEncoder : public ::testing::Test {
 protected:
  // ASSERT here ends the test at once if the encoder cannot start, instead of sending into a dead
  // state.
  void SetUp() override { ASSERT_EQ(0, FecEncode_Start(&tx)); }
  void SetGroupSize(uint8_t v) { FecEncode_SetParam(&v, &tx, kFecParamGroupSize); }
  void SetRedundancy(uint8_t v) { FecEncode_SetParam(&v, &tx, kFecParamRedundancy); }
  std::vector<RtpView> Views() const {
    std::vector<RtpView> out;
    for (const SentDatagram& d : tx.sent) out.push_back(ParseDatagram(d.bytes));
    return out;
  }
  TestSender tx;
};

TEST_F(FecEncoder, NumbersSteadyFramesIntoGroupsOf28With8ParityPackets) {
  for (int i = 0; i < 28 * 3; ++i) {
    // Each frame is one piece (n = 1, i = 0), the table's case that keeps the configured 28.
    ASSERT_EQ(0, tx.Send(Payload(100 + i, static_cast<uint8_t>(i)), kRtpPtVideo, 1, 0));
    if (i % 10 == 5) {
      ASSERT_EQ(0, tx.Send(Payload(28, 0), kRtpPtQosReport));
    }
  }
  int media = 0;
  // Reports and parity packets also take numbers, so the whole stream is one unbroken run from
  // 1000.
  uint16_t expectSeq = 1000;
  std::vector<RtpView> v = Views();
  for (size_t n = 0; n < v.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(expectSeq++, v[n].seq);
    if (v[n].pt == kRtpPtQosReport) {
      // Quality reports go out unprotected, with zero in all three extension fields.
      EXPECT_EQ(0, v[n].group);
      EXPECT_EQ(0, v[n].kOrM);
      EXPECT_EQ(0, v[n].position);
      continue;
    }
    if (v[n].pt == kRtpPtVideo) {
      // Group numbers start at 1. The 31st media packet (media = 30) is group 2, position 2.
      EXPECT_EQ(media / 28 + 1, v[n].group);
      EXPECT_EQ(28, v[n].kOrM);
      EXPECT_EQ(media % 28, v[n].position);
      ++media;
      continue;
    }
    // A parity burst directly follows the group's last media packet.
    ASSERT_EQ(kRtpPtFecParity, v[n].pt);
    // A burst only follows a full group, and its group number is the one just closed, media / 28.
    ASSERT_EQ(0, media % 28);
    EXPECT_EQ(media / 28, v[n].group);
    EXPECT_EQ(8, v[n].kOrM);
  }
  EXPECT_EQ(28 * 3, media);
  // 84 media packets, three bursts of 8, and the 8 reports sent at i = 5, 15, ..., 75 make 116.
  EXPECT_EQ(28 * 3 + 3 * 8 + 8, static_cast<int>(v.size()));
}

TEST_F(FecEncoder, WritesTheParityHeaderWithTheGroupSymbolLength) {
  SetGroupSize(8);
  for (int i = 0; i < 8; ++i) tx.Send(Payload(50 + 10 * i, 1));
  std::vector<RtpView> v = Views();
  ASSERT_EQ(8u + 2u, v.size());  // 8 * 30 % = 2.4 -> 2 parity packets
  // Symbol length: the longest media datagram, 20 header bytes plus the last payload of 50 + 10 *
  // 7 = 120 bytes, plus the watermark.
  const int L = 20 + 120 + kFecWatermarkBytes;
  for (int j = 0; j < 2; ++j) {
    const RtpView& p = v[8 + j];
    EXPECT_EQ(kRtpPtFecParity, p.pt);
    EXPECT_EQ(j, p.position);
    EXPECT_EQ(2, p.kOrM);
    ASSERT_EQ(static_cast<size_t>(kFecParityHeaderBytes + L), p.payload.size());
    // Bytes 0 to 5 carry L three times as big-endian 16-bit values, and byte 6 carries the group's
    // media count k = 8.
    EXPECT_EQ(L, zqwire::GetBe16(&p.payload[0]));
    EXPECT_EQ(L, zqwire::GetBe16(&p.payload[2]));
    EXPECT_EQ(L, zqwire::GetBe16(&p.payload[4]));
    EXPECT_EQ(8, p.payload[6]);
  }
  // Parity timestamps are the last media packet's.
  EXPECT_EQ(zqwire::GetBe32(&tx.sent[7].bytes[4]), zqwire::GetBe32(&tx.sent[9].bytes[4]));
}

TEST_F(FecEncoder, FollowsGroupNumber255WithGroup1) {
  SetGroupSize(8);
  // 8 * 257 packets fill exactly 257 groups of 8, one more than 1 to 255 can number.
  for (int i = 0; i < 8 * 257; ++i) tx.Send(Payload(40, 2));
  std::vector<int> groups;
  for (const RtpView& r : Views())
    if (r.pt == kRtpPtVideo && r.position == 0) groups.push_back(r.group);
  ASSERT_EQ(257u, groups.size());
  EXPECT_EQ(1, groups[0]);
  // Group 0 marks unprotected packets, so after 255 the counter goes back to 1: groups[255] is the
  // 256th group.
  EXPECT_EQ(255, groups[254]);
  EXPECT_EQ(1, groups[255]);
  EXPECT_EQ(2, groups[256]);
}

TEST_F(FecEncoder, KeepsOneGroupForAFrameOf50Pieces) {
  SetGroupSize(22);
  // All 50 pieces of one frame, with their piece count and index.
  for (uint32_t i = 0; i < 50; ++i) tx.Send(Payload(60, 3), kRtpPtVideo, 50, i);
  std::vector<RtpView> v = Views();
  // At piece 0 the rest is 50, at most 76, so the whole frame is one group with k = 50 despite the
  // configured 22. 50 * 30 % = 15 parity packets follow.
  ASSERT_EQ(50u + 15u, v.size());
  EXPECT_EQ(50, v[0].kOrM);
  EXPECT_EQ(49, v[49].position);
  EXPECT_EQ(kRtpPtFecParity, v[50].pt);
  EXPECT_EQ(15, v[50].kOrM);
}

TEST_F(FecEncoder, NumbersButNeitherProtectsNorSavesWithTheSwitchOff) {
  // Constructed with the ring size, so this sender has a save ring to inspect.
  TestSender video(kFecVideoSaveRingEntries);
  FecEncode_Start(&video);
  FecEncode_Enable(&video, 0);
  for (int i = 0; i < 60; ++i) video.Send(Payload(80, 4));
  ASSERT_EQ(60u, video.sent.size());
  for (size_t n = 0; n < video.sent.size(); ++n) {
    const RtpView r = ParseDatagram(video.sent[n].bytes);
    EXPECT_EQ(kRtpPtVideo, r.pt);
    // With the switch off, packets are still numbered in groups of 28, but no parity is inserted.
    EXPECT_EQ(n / 28 + 1, r.group);
    EXPECT_EQ(n % 28, r.position);
  }
  // A zero magic in every entry shows nothing was saved.
  for (uint32_t e = 0; e < video.m_nSaveRingSize; ++e) EXPECT_EQ(0u, video.m_pSaveRing[e].magic);
}

TEST_F(FecEncoder, ProtectsNoGroupWhoseEarlierPacketsWentOutWithTheSwitchOff) {
  SetGroupSize(8);
  FecEncode_Enable(&tx, 0);
  // These three fill positions 0 to 2 of the first group while nothing is stored.
  for (int i = 0; i < 3; ++i) tx.Send(Payload(80, 5));
  FecEncode_Enable(&tx, 1);
  for (int i = 0; i < 5; ++i) tx.Send(Payload(80, 5));
  EXPECT_EQ(8u, tx.sent.size());  // no parity from empty slots
  for (int i = 0; i < 8; ++i) tx.Send(Payload(80, 5));
  // 8 * 30 % = 2.4 rounds down to 2 parity packets.
  EXPECT_EQ(8u + 8u + 2u, tx.sent.size());  // the next group is protected again
}

// One case of an over-long packet inside an open group of 8.
struct LongRow {
  const char* name;
  size_t payload;
  int payloadType;
  int nextGroup;     // of the media packet sent after the long one
  int nextPosition;
};

// 20 + 1984 + 8 = 2012 stays below 2013, so 1984 is protected at position 3 and the next packet
// takes position 4. One byte more ends group 1, and the next packet opens group 2 at 0. A short
// report takes no position, so the next media packet is at 3.
TEST_F(FecEncoder, SendsPacketsTooLongToProtectUnprotectedAndEndsTheGroup) {
  // 20 header bytes + payload + 8 watermark bytes must stay below 2013.
  const LongRow rows[] = {
      {"longest protected payload", 1984, kRtpPtVideo, 1, 4},
      {"one byte more", 1985, kRtpPtVideo, 2, 0},
      {"2013 payload bytes", 2013, kRtpPtVideo, 2, 0},
      {"quality report short enough", 1984, kRtpPtQosReport, 1, 3},
      {"quality report too long", 2013, kRtpPtQosReport, 2, 0},
  };
  for (const LongRow& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh sender per row, so group numbers start at 1 in every row.
    TestSender s;
    FecEncode_Start(&s);
    uint8_t k = 8;
    FecEncode_SetParam(&k, &s, kFecParamGroupSize);
    for (int i = 0; i < 3; ++i) s.Send(Payload(100, 6));
    s.Send(Payload(r.payload, 6), r.payloadType);
    s.Send(Payload(100, 6));
    const RtpView after = ParseDatagram(s.sent.back().bytes);
    EXPECT_EQ(r.nextGroup, after.group);
    EXPECT_EQ(r.nextPosition, after.position);
    for (int i = 0; i < 8; ++i) s.Send(Payload(100, 6));
    for (const SentDatagram& d : s.sent) {
      const RtpView v = ParseDatagram(d.bytes);
      if (v.pt == kRtpPtFecParity) {
        // Upper bound on a parity datagram: a 20-byte RTP header, a 7-byte parity header and a
        // symbol of at most 2012 bytes.
        EXPECT_LE(d.bytes.size(), 20u + 7u + 2012u);
      }
    }
  }
}

TEST_F(FecEncoder, ClampsTheGroupSizeAndAbandonsTheOpenGroupOnAChange) {
  // Pairs of requested and stored size: values are held to the range 8 to 76.
  const uint8_t values[][2] = {{3, 8}, {77, 76}, {200, 76}, {40, 40}};
  for (const auto& row : values) {
    SetGroupSize(row[0]);
    uint8_t got = 0;
    FecEncode_GetParam(&got, &tx, kFecParamGroupSize);
    EXPECT_EQ(row[1], got);
  }
  for (int i = 0; i < 5; ++i) tx.Send(Payload(60, 7));
  // Five packets sit in an open group of 40. Changing the size drops that group, so the next
  // packet opens a new one at position 0 with k = 10.
  SetGroupSize(10);
  tx.Send(Payload(60, 7));
  const RtpView r = ParseDatagram(tx.sent.back().bytes);
  EXPECT_EQ(0, r.position);
  EXPECT_EQ(10, r.kOrM);
}

TEST_F(FecEncoder, MapsRedundancySettings) {
  // Pairs of requested and stored redundancy: below 10 falls back to 30, and above 100 is held at
  // 100.
  const uint8_t rows[][2] = {{0, 30}, {9, 30}, {10, 10}, {55, 55}, {100, 100}, {101, 100}, {255, 100}};
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row[0]));
    SetRedundancy(row[0]);
    uint8_t got = 0;
    EXPECT_EQ(0, FecEncode_GetParam(&got, &tx, kFecParamRedundancy));
    EXPECT_EQ(row[1], got);
  }
}

TEST_F(FecEncoder, ReturnsMinusOneWithoutStateAndZeroForAnEmptyPacket) {
  // An empty payload is accepted with 0 and produces no datagram.
  EXPECT_EQ(0, tx.Send(Bytes()));
  EXPECT_TRUE(tx.sent.empty());
  TestSender broken;
  // Frees and nulls the state, so Start and Send meet a sender with no state.
  free(broken.m_pState);
  broken.m_pState = nullptr;
  EXPECT_EQ(-1, FecEncode_Start(&broken));
  EXPECT_EQ(-1, broken.Send(Payload(10, 1)));
  EXPECT_EQ(-1, FecEncode_WriteFecHeader(nullptr, &tx, 1, 1));
}

// ---- Retransmission store --------------------------------------------------

class FecRetransmission : public ::testing::Test {
 protected:
  // Only senders built with a ring size can serve retransmissions.
  FecRetransmission() : tx(kFecVideoSaveRingEntries) {}
  void SetUp() override { FecEncode_Start(&tx); }

  // Sends `count` quality reports, which the ring saves one by one.
  void Fill(uint16_t firstSeq, int count) {
    // Sets the next sequence number, so saved entries run firstSeq, firstSeq + 1, and so on.
    tx.seq = firstSeq;
    for (int i = 0; i < count; ++i) tx.Send(Payload(28, static_cast<uint8_t>(i)), kRtpPtQosReport);
  }
  void Request(uint32_t counter, uint16_t first, uint16_t last, uint32_t type = kNackTypeRetransmit) {
    // A request record: magic, de-duplication counter, type, a field set to 1, and the first and
    // last sequence numbers.
    T_NackRequest r{kNackMagic, counter, type, 1, first, last};
    FecEncode_OnNackRequest(&r, &tx);
  }
  // The sequence numbers resent, checking each copy against the original.
  std::vector<uint16_t> Resent() {
    std::vector<uint16_t> out;
    for (const SentDatagram& d : tx.raw) {
      // Bytes 2 and 3 of an RTP header are the sequence number.
      const uint16_t s = zqwire::GetBe16(&d.bytes[2]);
      out.push_back(s);
      for (const SentDatagram& o : tx.sent) {
        if (zqwire::GetBe16(&o.bytes[2]) != s) continue;
        Bytes expect = o.bytes;
        // The expected copy is the original with the 7-bit payload type raised by 100 and the
        // marker bit kept.
        expect[1] = static_cast<uint8_t>((expect[1] & 0x80) | ((expect[1] & 0x7F) + 100));
        EXPECT_EQ(expect, d.bytes);
      }
    }
    return out;
  }
  static std::vector<uint16_t> Range(uint16_t first, int count) {
    std::vector<uint16_t> v;
    for (int i = 0; i < count; ++i) v.push_back(static_cast<uint16_t>(first + i));
    return v;
  }
  TestSender tx;
};

struct ServeRow {
  const char* name;
  uint16_t ringFirst;
  int saved;
  uint16_t first;
  uint16_t last;
  uint16_t expectFirst;
  int expectCount;
};

// 900 reports from 60 leave 60 to 959 saved. 100..104 is served whole, 100..164 only as 100..163,
// and 50..62 as 60..62. 100..960 and ranges wholly outside the ring are refused. Across the wrap,
// 65086 plus 899 ends at 449, and 65530..5 is six numbers on each side of zero: 12.
TEST_F(FecRetransmission, ServesRequestsFromTheSaveRing) {
  const ServeRow rows[] = {
      {"ring not yet filled once", 60, 899, 100, 104, 0, 0},
      {"range inside the ring", 60, 900, 100, 104, 100, 5},
      {"range reaching past the newest", 60, 900, 100, 960, 0, 0},
      {"range reaching just past the newest", 60, 900, 955, 970, 0, 0},
      {"range ending at the newest", 60, 900, 955, 959, 955, 5},
      {"range of 64 is served whole", 60, 900, 100, 163, 100, 64},
      {"range of 65 is served for its first 64", 60, 900, 100, 164, 100, 64},
      {"range from before the oldest to past the newest is clipped to 64 from the oldest", 60, 900, 50, 1000,
       60, 64},
      {"range wholly past the newest", 60, 900, 1000, 1010, 0, 0},
      {"range wholly before the oldest", 60, 900, 10, 50, 0, 0},
      {"range from before the oldest is clipped", 60, 900, 50, 62, 60, 3},
      {"range across the wrap", static_cast<uint16_t>(65536 - 450), 900, 65530, 5, 65530, 12},
      {"reversed range", 60, 900, 104, 100, 0, 0},
      // 32860 is 32800 past the oldest entry, which reads as before it; the
      // range still runs backwards to 160 and is refused, not clipped to 60.
      {"reversed range whose first number lies more than 32767 past the oldest", 60, 900, 32860, 160,
       0, 0},
      {"huge range is capped at 64 from the oldest", 60, 900, 55596, 10959, 60, 64},
      {"range of all 65536 numbers is refused", 60, 900, 100, 99, 0, 0},
      {"ring refilled past the first round", 60, 1300, 500, 501, 500, 2},
  };
  for (const ServeRow& r : rows) {
    SCOPED_TRACE(r.name);
    tx.sent.clear();
    tx.raw.clear();
    // Stop then Start empties the ring and the request queue between rows.
    FecEncode_Stop(&tx);
    FecEncode_Start(&tx);
    Fill(r.ringFirst, r.saved);
    Request(1, r.first, r.last);
    tx.Send(Payload(28, 0), kRtpPtQosReport);  // serving rides on the next packet
    EXPECT_EQ(Range(r.expectFirst, r.expectCount), Resent());
    // Serving drains the queue completely.
    EXPECT_EQ(0, tx.m_nNackQueued.load());
  }
}

TEST_F(FecRetransmission, ResendsSavedMediaAndParityWithTheirTypePlus100) {
  uint8_t k = 8;
  FecEncode_SetParam(&k, &tx, kFecParamGroupSize);
  tx.seq = 0;
  // Groups of 8 media and 2 parity are 10 datagrams each: 90 groups make 900, numbered from 0.
  for (int i = 0; i < 720; ++i) tx.Send(Payload(100, static_cast<uint8_t>(i)));  // 900 datagrams
  Request(7, 8, 11);  // parity 8, 9 of group 1, media 10, 11 of group 2
  tx.Send(Payload(100, 1));
  ASSERT_EQ(Range(8, 4), Resent());
  // raw[0] is a resent parity packet and raw[2] a resent media packet; each carries its own type
  // plus 100.
  EXPECT_EQ(116, tx.raw[0].bytes[1]);
  EXPECT_EQ(114, tx.raw[2].bytes[1]);
}

TEST_F(FecRetransmission, SkipsEntriesWhoseSequenceNumberIsNotTheExpectedOne) {
  Fill(60, 450);
  // 60 to 509 were saved; 510 to 599 are skipped, and 600 to 1049 follow.
  tx.seq = 600;  // 90 numbers were never saved
  for (int i = 0; i < 450; ++i) tx.Send(Payload(28, 0), kRtpPtQosReport);
  Request(1, 515, 520);
  tx.Send(Payload(28, 0), kRtpPtQosReport);
  // 515 to 520 were never saved, and the entries where they would lie hold other numbers, so
  // nothing is resent.
  EXPECT_TRUE(Resent().empty());
  Request(2, 61, 63);  // the report sent above took the place of 60
  tx.Send(Payload(28, 0), kRtpPtQosReport);
  // 61 to 63 are still held after the one overwritten entry.
  EXPECT_EQ(Range(61, 3), Resent());
}

TEST_F(FecRetransmission, FiltersRepeatedCountersAndKeepsServingAFullQueue) {
  Fill(0, 900);
  // Three copies with one counter queue a single request.
  for (int copy = 0; copy < 3; ++copy) Request(50, 10, 10);
  EXPECT_EQ(1, tx.m_nNackQueued.load());
  Request(51, 10, 10);
  EXPECT_EQ(2, tx.m_nNackQueued.load());
  uint32_t retrans = 0, idr = 0;
  // The count sees the two distinct counters, not the three copies.
  FecEncode_GetRequestCounts(&tx, &retrans, &idr);
  EXPECT_EQ(2u, retrans);

  for (int i = 0; i < 23; ++i) Request(100 + i, static_cast<uint16_t>(100 + i), static_cast<uint16_t>(100 + i));
  // 2 + 23 = 25 requests, but the queue holds only kFecNackQueueSlots.
  EXPECT_EQ(kFecNackQueueSlots, tx.m_nNackQueued.load());
  tx.raw.clear();
  // Each send can serve queued requests, and 25 sends drain them all.
  for (int i = 0; i < 25; ++i) tx.Send(Payload(28, 0), kRtpPtQosReport);
  // The 5 oldest of the 25 requests were dropped; the 20 newest are served in order.
  EXPECT_EQ(Range(103, 20), Resent());
  EXPECT_EQ(0, tx.m_nNackQueued.load());
}

TEST_F(FecRetransmission, RaisesTheKeyFrameHookOncePerDistinctCounter) {
  for (int copy = 0; copy < 3; ++copy) Request(9, 0, 0, kNackTypeKeyFrame);
  Request(10, 0, 0, kNackTypeKeyFrame);
  // Type 7 is neither retransmit nor key frame.
  Request(11, 0, 0, 7);  // unknown type: logged, nothing else
  // Counters 9 and 10 each raise the hook once. Key-frame requests are never queued.
  EXPECT_EQ(2, tx.idrCalls);
  uint32_t retrans = 0, idr = 0;
  FecEncode_GetRequestCounts(&tx, &retrans, &idr);
  EXPECT_EQ(0u, retrans);
  EXPECT_EQ(2u, idr);
  EXPECT_EQ(0, tx.m_nNackQueued.load());
}

TEST_F(FecRetransmission, IgnoresRequestsOnAChannelWithoutARing) {
  // Built without a ring size, this sender ignores even key-frame requests.
  TestSender audio;
  FecEncode_Start(&audio);
  T_NackRequest r{kNackMagic, 1, kNackTypeKeyFrame, 1, 0, 0};
  FecEncode_OnNackRequest(&r, &audio);
  EXPECT_EQ(0, audio.idrCalls);
}

}  // namespace
