/*
 * Tests the FEC decoder through a TestReceiver. Streams come from the real encoder via TestSender
 * or are built byte by byte, then fed in order with chosen datagrams dropped, duplicated or
 * altered. Each test compares the media sequence numbers and payloads passed on, the rebuilt
 * count, the unrecoverable-group reports and the buffer pool. Encode keeps datagrams, their parsed
 * views and each media payload side by side, so a loss can be picked by group and position with
 * IndexOf. Most decoder tests stop the decoder at the end and check that every pool buffer came
 * back; other tests call the watermark search and the QoS gap queries directly.
 */
#include "transport/fec/ZQFecDecProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "transport/fec/ZQFec_test_helper.h"
#include "base/ZQByteOrder.h"

namespace {

// Deterministic bytes: the same n and seed always give the same payload, so tests can regenerate
// expected bytes (as Payload(100, 2) later) instead of storing them.
Bytes Payload(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Datagrams of `groups` groups of k media packets (with their parity), and
// the payload of every media packet by sequence number.
struct Stream {
  std::vector<Bytes> datagrams;
  // Parsed form of datagrams, index for index, so group, position, pt and seq are read without
  // reparsing.
  std::vector<RtpView> views;
  // Sequence number and payload of each media packet in send order; parity packets have no entry.
  std::vector<std::pair<uint16_t, Bytes>> media;
};

// Runs the real encoder with group size k and redundancy percent, sending k*groups media packets
// from firstSeq; parity datagrams appear in tx.sent wherever the encoder emits them. Without
// payloadOf, sizes are 200 + (i*37)%700, so i=0 is 200 bytes and i=1 is 237, which gives uneven
// symbol lengths within a group.
Stream Encode(uint8_t k, uint8_t redundancy, int groups, uint16_t firstSeq = 100,
              std::function<Bytes(int)> payloadOf = nullptr) {
  TestSender tx;
  FecEncode_Start(&tx);
  FecEncode_SetParam(&k, &tx, kFecParamGroupSize);
  FecEncode_SetParam(&redundancy, &tx, kFecParamRedundancy);
  tx.seq = firstSeq;
  Stream s;
  for (int i = 0; i < k * groups; ++i) {
    Bytes p = payloadOf ? payloadOf(i) : Payload(200 + (i * 37) % 700, static_cast<uint32_t>(i));
    // tx.seq is read before Send, so each payload is paired with the number current when it is
    // sent.
    s.media.emplace_back(tx.seq, p);
    tx.Send(p);
  }
  for (const SentDatagram& d : tx.sent) {
    s.datagrams.push_back(d.bytes);
    s.views.push_back(ParseDatagram(d.bytes));
  }
  return s;
}

// Index of the datagram with this group and media position (or parity index).
size_t IndexOf(const Stream& s, int group, bool parity, int pos) {
  // Linear search; a miss records a non-fatal failure and returns 0 so the test can go on.
  for (size_t i = 0; i < s.views.size(); ++i) {
    const RtpView& v = s.views[i];
    if (v.group == group && (v.pt == kRtpPtFecParity) == parity && v.position == pos) return i;
  }
  ADD_FAILURE() << "no packet " << group << "/" << pos;
  return 0;
}

Bytes PayloadOfSeq(const Stream& s, uint16_t seq) {
  // Empty for a sequence number that is not media, so a stray seq fails the payload comparison.
  for (const auto& m : s.media)
    if (m.first == seq) return m.second;
  return Bytes();
}

class FecDecoder : public ::testing::Test {
 protected:
  // Delivers datagrams [from, to) in order, skipping indices in lost. An ASSERT inside this void
  // helper returns only from the helper, not from the test.
  void Feed(const Stream& s, size_t from, size_t to, const std::set<size_t>& lost = {}) {
    for (size_t i = from; i < to; ++i)
      if (!lost.count(i)) {
        ASSERT_TRUE(rx.Receive(s.datagrams[i]));
      }
  }
  // Sequence numbers of a group's media at these positions, in the order given, for comparison
  // with MediaSeqs.
  std::vector<uint16_t> Seqs(const Stream& s, int group, std::vector<int> positions) {
    std::vector<uint16_t> out;
    for (int p : positions) out.push_back(s.views[IndexOf(s, group, false, p)].seq);
    return out;
  }
  void ExpectPoolFullAfterStop() {
    // After Stop, every buffer the decoder took, whether held or passed on, must be back in the
    // pool.
    FecDecode_Stop(&rx);
    EXPECT_EQ(rx.poolSize, rx.FreeBuffers());
  }

  // A packet about which the QoS engine asks its two gap questions, and the
  // answers it expects from checkPacket and cannotRecover.
  struct GapQuestion {
    const char* name;
    int pt;
    uint8_t group, kOrM, pos;
    int check, cannot;
  };
  void ExpectAnswers(const GapQuestion& q) {
    SCOPED_TRACE(q.name);
    // Borrows a real pool buffer so the queries see a packet shaped like a received one; it is
    // released afterwards so the pool count stays whole.
    T_PacketBuffer* b = rx.pool->GetFree(rx.pool);
    b->nDataLen = 10;
    b->meta.payloadType = static_cast<uint8_t>(q.pt);
    b->meta.group = q.group;
    b->meta.kOrM = q.kOrM;
    b->meta.position = q.pos;
    EXPECT_EQ(q.check, FecDecode_checkPacket(b, &rx));
    EXPECT_EQ(q.cannot, FecDecode_cannotRecover(b, &rx));
    b->Release(b);
  }

  TestReceiver rx;
};

TEST_F(FecDecoder, RebuildsTwoLostPacketsAfterTheSecondParityPacket) {
  // With 30 percent redundancy, group 1 occupies indices 0-12: 10 media then 3 parity.
  const Stream s = Encode(10, 30, 2);  // 10 media + 3 parity per group
  const size_t lost4 = IndexOf(s, 1, false, 4), lost7 = IndexOf(s, 1, false, 7);
  // Group 1 loses positions 4 and 7. Eight media arrive; positions 0-3 pass and 5, 6, 8, 9 wait
  // behind the gap at 4.
  Feed(s, 0, 10, {lost4, lost7});
  EXPECT_EQ(Seqs(s, 1, {0, 1, 2, 3}), rx.MediaSeqs());  // 5, 6, 8, 9 are held
  Feed(s, 10, 11);  // first parity: 9 symbols, not enough
  EXPECT_EQ(4u, rx.MediaSeqs().size());
  EXPECT_EQ(0u, rx.m_nRebuilt.load());
  // 8 media + 2 parity = 10 symbols = k, so both lost packets are rebuilt and the held ones follow
  // in order.
  Feed(s, 11, 12);  // second parity: rebuilt
  EXPECT_EQ(Seqs(s, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), rx.MediaSeqs());
  EXPECT_EQ(2u, rx.m_nRebuilt.load());
  for (const Passed& p : rx.passed)
    if (p.pt == kRtpPtVideo) {
      EXPECT_EQ(PayloadOfSeq(s, p.seq), p.payload) << p.seq;
    }
  const size_t before = rx.passed.size();
  // A parity packet arriving after the rebuild is not absorbed but handed to the receiver.
  Feed(s, 12, 13);  // third parity: passed on for the channel to drop
  ASSERT_EQ(before + 1, rx.passed.size());
  EXPECT_EQ(kRtpPtFecParity, rx.passed.back().pt);
  EXPECT_EQ(0, rx.unrecoverable);
  ExpectPoolFullAfterStop();
}

TEST_F(FecDecoder, ReportsAGroupItCannotRebuildWhenTheNextGroupStarts) {
  // Losing 4 of 10 media leaves 6 + 3 parity = 9 symbols, one short of k, so group 1 cannot be
  // rebuilt.
  const Stream s = Encode(10, 30, 2);
  std::set<size_t> lost;
  for (int p : {4, 5, 7, 8}) lost.insert(IndexOf(s, 1, false, p));
  Feed(s, 0, 13, lost);
  EXPECT_EQ(Seqs(s, 1, {0, 1, 2, 3}), rx.MediaSeqs());
  EXPECT_EQ(0, rx.unrecoverable);
  // Only a packet of the next group closes group 1: it is reported, and the held 6 and 9 are
  // released ahead of index 13.
  Feed(s, 13, 14);  // group 2, position 0
  EXPECT_EQ(1, rx.unrecoverable);
  std::vector<uint16_t> expect = Seqs(s, 1, {0, 1, 2, 3, 6, 9});
  expect.push_back(s.views[13].seq);
  EXPECT_EQ(expect, rx.MediaSeqs());
  ExpectPoolFullAfterStop();
}

TEST_F(FecDecoder, DeliversEveryRecoverableGroupInOrderAndReportsExactlyTheOthersAt20PercentLoss) {
  const uint8_t k = 28;
  // 250 groups stay below the group number's wrap, and 250 * 36 datagrams + 100 stays below 65536,
  // so ascending seq order in the std::set equals arrival order.
  const int groups = 250;                  // no group number repeats
  const Stream s = Encode(k, 30, groups);  // 28 + 8 per group
  std::mt19937 rng(7);
  std::set<size_t> lost;
  std::set<uint16_t> expected;
  int unrecoverable = 0;
  for (int g = 1; g <= groups; ++g) {
    std::vector<size_t> idx;
    for (size_t i = 0; i < s.views.size(); ++i)
      if (s.views[i].group == g) idx.push_back(i);
    // The first and the last group arrive whole: the first starts the decoder,
    // the last closes the one before it.
    std::set<size_t> groupLost;
    // Roughly one datagram in five is dropped from each middle group, media or parity alike.
    if (g != 1 && g != groups)
      for (size_t i : idx)
        if (rng() % 5 == 0) groupLost.insert(i);
    int lostMedia = 0;
    for (size_t i : groupLost) lostMedia += s.views[i].pt == kRtpPtVideo;
    // A group rebuilds when at least k of its k+m datagrams arrive; 36 sent with 8 lost leaves 28
    // = k, which still rebuilds.
    const bool rebuilt = static_cast<int>(idx.size() - groupLost.size()) >= k;
    // A group that lost only parity is whole and is not reported.
    if (lostMedia > 0 && !rebuilt) ++unrecoverable;
    // Expected output is every media of a rebuilt group, otherwise only the ones that arrived.
    for (size_t i : idx)
      if (s.views[i].pt == kRtpPtVideo && (rebuilt || !groupLost.count(i)))
        expected.insert(s.views[i].seq);
    lost.insert(groupLost.begin(), groupLost.end());
  }
  // Guards the seed choice: without an unrecoverable group the reporting path would go untested.
  ASSERT_GT(unrecoverable, 0);
  Feed(s, 0, s.datagrams.size(), lost);
  const std::vector<uint16_t> got = rx.MediaSeqs();
  EXPECT_EQ(std::vector<uint16_t>(expected.begin(), expected.end()), got);
  for (const Passed& p : rx.passed) {
    if (p.pt == kRtpPtVideo) {
      ASSERT_EQ(PayloadOfSeq(s, p.seq), p.payload) << p.seq;
    }
  }
  EXPECT_EQ(unrecoverable, rx.unrecoverable);
  ExpectPoolFullAfterStop();
}

// Video frames whose piece counts make the dynamic group size pick sizes
// without precomputed rows, each size coming back after the others, so that
// both ends take its generator rows from their row caches the second time.
// The parity on the wire is the code's, and every group loses as many media
// packets as it has parity packets.
TEST_F(FecDecoder, RebuildsGroupsWhoseSizeFollowsThePieceCountOfEachFrame) {
  // Seven piece counts sent twice, so each group size recurs after all the others have been used.
  const uint32_t frames[] = {29, 37, 45, 53, 61, 50, 76, 29, 37, 45, 53, 61, 50, 76};
  TestSender tx;
  FecEncode_Start(&tx);  // configured size 28, 30 % redundancy, dynamic size on
  Stream s;
  for (uint32_t n : frames)
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t seed = static_cast<uint32_t>(s.media.size());
      const Bytes p = Payload(300 + (seed * 53) % 900, seed);
      s.media.emplace_back(tx.seq, p);
      // Each piece is sent with its frame's piece count n and index i, and the group size follows
      // the frame.
      tx.Send(p, kRtpPtVideo, n, i);
    }
  for (const SentDatagram& d : tx.sent) {
    s.datagrams.push_back(d.bytes);
    s.views.push_back(ParseDatagram(d.bytes));
  }
  int groups = 0;
  // An empty mismatch report is expected, with exactly one group per frame.
  EXPECT_EQ("", ParityMismatch(tx.sent, &groups));
  EXPECT_EQ(static_cast<int>(std::size(frames)), groups);
  std::set<size_t> lost;
  for (size_t f = 0; f < std::size(frames); ++f) {
    // Each frame is one group of its own size.
    const int group = static_cast<int>(f) + 1;
    const int k = static_cast<int>(frames[f]);
    SCOPED_TRACE(testing::Message() << "group " << group << " k " << k);
    ASSERT_EQ(k, s.views[IndexOf(s, group, false, 0)].kOrM);
    const int m = s.views[IndexOf(s, group, true, 0)].kOrM;
    // (x*7+3)%k gives m distinct positions because no k here is a multiple of 7. For k=29 this is
    // 3, 10, 17, 24, 2, and so on. Each group therefore loses exactly m media and keeps exactly k
    // symbols.
    for (int x = 0; x < m; ++x) lost.insert(IndexOf(s, group, false, (x * 7 + 3) % k));
  }
  Feed(s, 0, s.datagrams.size(), lost);
  std::vector<uint16_t> all;
  for (const auto& media : s.media) all.push_back(media.first);
  EXPECT_EQ(all, rx.MediaSeqs());
  for (const Passed& p : rx.passed)
    if (p.pt == kRtpPtVideo) {
      ASSERT_EQ(PayloadOfSeq(s, p.seq), p.payload) << p.seq;
    }
  EXPECT_EQ(0, rx.unrecoverable);
  ExpectPoolFullAfterStop();
}

TEST_F(FecDecoder, RebuildsAPayloadThatContainsTheWatermarkBytesWhole) {
  // Every payload holds the watermark at offset 100 and ends in 20 zero bytes, which mimic the
  // watermark-then-padding tail the decoder looks for. A rebuilt packet must still come out whole.
  auto payloadOf = [](int i) {
    Bytes p = Payload(300, static_cast<uint32_t>(i));
    memcpy(&p[100], kFecWatermark, kFecWatermarkBytes);
    std::fill(p.end() - 20, p.end(), 0);  // trailing zeros as well
    return p;
  };
  const Stream s = Encode(8, 30, 2, 100, payloadOf);
  // One loss in group 1 and 3 parity packets: all 16 media of the two groups of 8 are expected.
  Feed(s, 0, s.datagrams.size(), {IndexOf(s, 1, false, 3)});
  ASSERT_EQ(16u, rx.MediaSeqs().size());
  for (const Passed& p : rx.passed)
    if (p.pt == kRtpPtVideo) {
      EXPECT_EQ(PayloadOfSeq(s, p.seq), p.payload) << p.seq;
    }
}

TEST(FecDecodeWatermark, FindsTheDatagramLengthInFrontOfThePadding) {
  struct Row {
    const char* name;
    Bytes symbol;
    int expected;
  };
  // len bytes of 0x11, optionally with a watermark copied over offset markAt, then an optional
  // trailing watermark, then pad zeros. sym(40, true, 30) is 40 + kFecWatermarkBytes + 30 bytes,
  // and the expected answer is 40.
  auto sym = [](int len, bool mark, int pad, int markAt = -1) {
    Bytes b(static_cast<size_t>(len), 0x11);
    if (markAt >= 0) memcpy(&b[static_cast<size_t>(markAt)], kFecWatermark, kFecWatermarkBytes);
    if (mark) b.insert(b.end(), kFecWatermark, kFecWatermark + kFecWatermarkBytes);
    b.insert(b.end(), static_cast<size_t>(pad), 0);
    return b;
  };
  // 0 is the answer whenever no data length precedes a trailing watermark; that covers a watermark
  // at offset 0, one found only inside the data, and input too short to hold one.
  const Row rows[] = {
      {"datagram, watermark, padding", sym(40, true, 30), 40},
      {"no padding", sym(40, true, 0), 40},
      {"watermark inside the datagram too", sym(40, true, 5, 10), 40},
      {"no watermark", sym(40, false, 30), 0},
      {"watermark only inside", sym(40, false, 30, 10), 0},
      {"watermark at offset 0", sym(0, true, 10), 0},
      {"all zero", Bytes(50, 0), 0},
      {"shorter than a watermark", Bytes(5, 0xAA), 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.expected, FecDecode_FindWatermark(r.symbol.data(), static_cast<int>(r.symbol.size())));
  }
}

// A group of 4 whose packet 2 has a source symbol chosen by the test, with
// 2 parity packets computed over it.
struct CraftedGroup {
  std::vector<Bytes> media;   // datagrams of positions 0, 1, 3
  std::vector<Bytes> parity;  // parity datagrams
};

// Builds the 20-byte header by hand: byte 0 and pt at 0-1, big-endian seq at 2, the extension id
// at 12, a length of one word at 14, then group, kOrM and position at 16-18 and a zero at 19,
// followed by the payload. The failing rows below patch exactly these offsets.
Bytes Datagram(uint8_t pt, uint16_t seq, uint8_t group, uint8_t kOrM, uint8_t pos, const Bytes& payload) {
  Bytes d(20 + payload.size(), 0);
  d[0] = 0x90;
  d[1] = pt;
  zqwire::PutBe16(&d[2], seq);
  zqwire::PutBe32(&d[4], 77);
  zqwire::PutBe16(&d[12], kRtpFecExtId);
  zqwire::PutBe16(&d[14], 1);
  d[16] = group;
  d[17] = kOrM;
  d[18] = pos;
  std::copy(payload.begin(), payload.end(), d.begin() + 20);
  return d;
}

// Source symbols are the datagram plus the watermark, zero-padded to L = 200. The symbol at
// position 2 is taken as given, so a rebuild recovers exactly lostSymbol. Only positions 0, 1 and
// 3 are kept as media datagrams.
CraftedGroup Craft(const Bytes& lostSymbol) {
  const int k = 4, L = 200;
  CraftedGroup g;
  std::vector<Bytes> symbols;
  for (int i = 0; i < k; ++i) {
    Bytes sym;
    if (i == 2) {
      sym = lostSymbol;
    } else {
      Bytes d = Datagram(kRtpPtVideo, static_cast<uint16_t>(10 + i), 1, k, static_cast<uint8_t>(i),
                         Payload(100, static_cast<uint32_t>(i)));
      g.media.push_back(d);
      sym = d;
      sym.insert(sym.end(), kFecWatermark, kFecWatermark + kFecWatermarkBytes);
    }
    sym.resize(L, 0);
    symbols.push_back(sym);
  }
  // The encoder is zeroed by calloc before VanderEnc_CreateNew and is released by VanderEnc_Free
  // and then free, in that order.
  VanderEnc* enc = static_cast<VanderEnc*>(calloc(1, sizeof(VanderEnc)));
  VanderEnc_CreateNew(enc);
  // Redundancy 50 on k = 4 gives the two parity packets; params.m is read back after encoding for
  // the count.
  uint8_t r = 50;
  vandermondeenc_setparam(enc, &r);
  FecSymbolSlot media[MAX_GROUP_SIZE] = {};
  FecSymbolSlot parity[MAX_GROUP_SIZE] = {};
  for (int i = 0; i < k; ++i) {
    media[i].data = symbols[static_cast<size_t>(i)].data();
    media[i].length = L;
    media[i].present = 1;
  }
  VanderEncParams params = {static_cast<uint16_t>(k), static_cast<uint16_t>(L), 0, 0, 0, 7};
  EXPECT_EQ(0, vandermonde_encode(&params, enc, media, parity));
  for (int j = 0; j < params.m; ++j) {
    Bytes payload(7);
    // Parity payload header: the same L three times as big-endian 16-bit values at 0, 2 and 4, and
    // k at 6, 7 bytes in all, followed by the L-byte parity symbol.
    for (int n = 0; n < 3; ++n) zqwire::PutBe16(&payload[static_cast<size_t>(2 * n)], L);
    payload[6] = k;
    payload.insert(payload.end(), parity[j].data, parity[j].data + L);
    g.parity.push_back(Datagram(kRtpPtFecParity, static_cast<uint16_t>(14 + j), 1,
                                static_cast<uint8_t>(params.m), static_cast<uint8_t>(j), payload));
    // The payload already holds a copy of the symbol, so the encoder's buffer is freed here.
    free(parity[j].buffer);
  }
  VanderEnc_Free(enc);
  free(enc);
  return g;
}

TEST_F(FecDecoder, DropsARebuiltPacketThatFailsItsChecks) {
  // The packet the crafted group loses: seq 12, group 1 of 4, position 2.
  const Bytes good = Datagram(kRtpPtVideo, 12, 1, 4, 2, Payload(100, 2));
  auto withMark = [](Bytes d) {
    d.insert(d.end(), kFecWatermark, kFecWatermark + kFecWatermarkBytes);
    return d;
  };
  auto patched = [&](size_t at, uint8_t v) {
    Bytes d = good;
    d[at] = v;
    return withMark(d);
  };
  struct Row {
    const char* name;
    Bytes symbol;
    bool delivered;
  };
  // The first 18 bytes plus a watermark, so the rebuilt length is below the 20-byte header.
  Bytes shortOne = withMark(Bytes(good.begin(), good.begin() + 18));
  // Each failing row changes one thing the rebuilt packet is checked against: byte 13 of the
  // extension id, the extension length at 15, group at 16, group size at 17, position at 18, or
  // the flags in byte 0.
  const Row rows[] = {
      {"sound packet", withMark(good), true},
      {"no watermark", good, false},
      {"extension id 17", patched(13, 17), false},
      {"extension of two words", patched(15, 2), false},
      {"other group", patched(16, 9), false},
      {"other group size", patched(17, 5), false},
      {"other position", patched(18, 1), false},
      {"version 1", patched(0, 0x50), false},
      {"a CSRC", patched(0, 0x91), false},
      {"padding", patched(0, 0xB0), false},
      {"shorter than a header", shortOne, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TestReceiver rx2;
    const CraftedGroup g = Craft(r.symbol);
    for (const Bytes& d : g.media) ASSERT_TRUE(rx2.Receive(d));
    for (const Bytes& d : g.parity) ASSERT_TRUE(rx2.Receive(d));
    // Seq 13 (position 3) waits behind the gap at 2, so it comes out after 12 when that is
    // delivered, or after 11 when the rebuilt packet is dropped.
    std::vector<uint16_t> expect = {10, 11};
    if (r.delivered) expect.push_back(12);
    expect.push_back(13);
    EXPECT_EQ(expect, rx2.MediaSeqs());
    EXPECT_EQ(r.delivered ? 1u : 0u, rx2.m_nRebuilt.load());  // only what was passed on counts
    if (r.delivered) {
      for (const Passed& p : rx2.passed)
        if (p.seq == 12) {
          EXPECT_EQ(Payload(100, 2), p.payload);
        }
    }
    FecDecode_Stop(&rx2);
    EXPECT_EQ(rx2.poolSize, rx2.FreeBuffers());
  }
}

TEST_F(FecDecoder, ReportsSkippedGroupNumbersExceptTheWrapFrom255) {
  struct Row {
    const char* name;
    uint8_t from;
    uint8_t to;
    int hooks;
  };
  const Row rows[] = {
      {"next group", 7, 8, 0},
      {"255 to 1", 255, 1, 0},
      {"254 to 1", 254, 1, 1},
      {"a skipped group", 7, 9, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TestReceiver rx2;
    uint16_t seq = 0;
    // All four positions arrive, so each group completes without parity.
    for (uint8_t p = 0; p < 4; ++p) rx2.ReceiveMeta(kRtpPtVideo, seq++, r.from, 4, p, Payload(50, p));
    EXPECT_EQ(0, rx2.unrecoverable);  // the first group after start
    for (uint8_t p = 0; p < 4; ++p) rx2.ReceiveMeta(kRtpPtVideo, seq++, r.to, 4, p, Payload(50, p));
    // 255 to 1 is treated as consecutive, skipping 0. 254 to 1 skips 255 and 7 to 9 skips 8,
    // giving one report each.
    EXPECT_EQ(r.hooks, rx2.unrecoverable);
    EXPECT_EQ(8u, rx2.MediaSeqs().size());
  }
}

TEST_F(FecDecoder, PassesPacketsStraightThroughUntilAGroupStarts) {
  // Group 3 is joined at position 2, not 0, so it is never started and its packets pass straight
  // through.
  rx.ReceiveMeta(kRtpPtVideo, 1, 3, 4, 2, Payload(50, 1));
  rx.ReceiveMeta(kRtpPtVideo, 2, 3, 4, 3, Payload(50, 2));
  rx.ReceiveMeta(kRtpPtQosReport, 3, 0, 0, 0, Payload(28, 3));
  // Position 0 of group 4 starts the group.
  rx.ReceiveMeta(kRtpPtVideo, 4, 4, 4, 0, Payload(50, 4));
  rx.ReceiveMeta(kRtpPtVideo, 5, 4, 4, 2, Payload(50, 5));     // 1 missing: held
  rx.ReceiveMeta(kRtpPtQosReport, 6, 0, 0, 0, Payload(28, 6));  // passes at once
  // Passed: seqs 1, 2, 3, 4 and 6. Seq 5 waits for position 1, and the report at 6 overtakes it.
  ASSERT_EQ(5u, rx.passed.size());
  EXPECT_EQ(3, rx.passed[2].seq);
  EXPECT_EQ(6, rx.passed[4].seq);
  EXPECT_EQ((std::vector<uint16_t>{1, 2, 4}), rx.MediaSeqs());
  EXPECT_EQ(0, rx.unrecoverable);
  ExpectPoolFullAfterStop();
}

TEST_F(FecDecoder, LeavesAGroupUnrebuiltWhenThePoolIsExhausted) {
  const Stream s = Encode(10, 30, 2);
  // With no buffers, group 1 cannot be rebuilt even though 9 media + 3 parity are enough. It is
  // reported when group 2's first packet (index 13) arrives, and the 9 held media are released
  // first.
  rx.noBuffers = true;
  Feed(s, 0, 14, {IndexOf(s, 1, false, 4)});
  EXPECT_EQ(1, rx.unrecoverable);
  EXPECT_EQ(10u, rx.MediaSeqs().size());  // 9 of group 1, then group 2's first
  ExpectPoolFullAfterStop();
}

// Hostile variations of a group of 10 media and 3 parity packets with media
// 4 and 7 lost, each placed before the group is rebuilt (at its second parity
// packet) unless the row says otherwise. A packet that cannot be placed is
// passed on unchanged and the group is rebuilt from the others, so each row
// names exactly the media packets that come out, in order, and their bytes;
// nothing is read or written out of bounds and no buffer is kept.
TEST_F(FecDecoder, DeliversExactlyTheRecoverableMediaOfHostileGroupsAndReturnsEveryBuffer) {
  // Three groups of 10 media and 3 parity, at indices 0-12, 13-25 and 26-38 before the losses.
  const Stream s = Encode(10, 30, 3);
  // Group 1 after the two losses: media at 0..7 (positions 0-3, 5, 6, 8, 9),
  // parity at 8..10; group 2 at 11..23, group 3 at 24..36.
  const size_t p0 = 8;
  using Out = std::vector<std::pair<int, int>>;  // media passed on: group, position
  auto group = [](int g, std::vector<int> positions) {
    Out o;
    for (int p : positions) o.emplace_back(g, p);
    return o;
  };
  auto cat = [](std::initializer_list<Out> parts) {
    Out o;
    for (const Out& p : parts) o.insert(o.end(), p.begin(), p.end());
    return o;
  };
  const std::vector<int> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Out everything = cat({group(1, all), group(2, all), group(3, all)});
  struct Row {
    const char* name;
    std::function<void(std::vector<Bytes>&)> mutate;
    Out out;
    int unrecoverable;
  };
  // Rewrites the three L fields at datagram bytes 20-25; byte 26 is the header k.
  auto setL = [](Bytes& d, uint16_t L) {
    for (int n = 0; n < 3; ++n) zqwire::PutBe16(&d[20 + 2 * n], L);
  };
  // Rows that only damage one parity packet still leave enough intact symbols, so every media of
  // every group is expected. Resizing to 20 + 7 + 2013 gives the datagram room for that L, filled
  // with 0x5A. Byte 17 of a parity packet holds the parity count.
  const Row rows[] = {
      {"unchanged", [](std::vector<Bytes>&) {}, everything, 0},
      {"L of 2013", [&](std::vector<Bytes>& v) { setL(v[p0], 2013); }, everything, 0},
      {"L of 2013 in a datagram that holds it",
       [&](std::vector<Bytes>& v) { setL(v[p0], 2013); v[p0].resize(20 + 7 + 2013, 0x5A); }, everything, 0},
      {"L of 65535", [&](std::vector<Bytes>& v) { setL(v[p0], 65535); }, everything, 0},
      {"L beyond the datagram", [&](std::vector<Bytes>& v) { setL(v[p0], 2000); }, everything, 0},
      {"L of 0", [&](std::vector<Bytes>& v) { setL(v[p0], 0); }, everything, 0},
      {"header k 0", [&](std::vector<Bytes>& v) { v[p0][26] = 0; }, everything, 0},
      {"header k 77", [&](std::vector<Bytes>& v) { v[p0][26] = 77; }, everything, 0},
      {"header k other than the group's", [&](std::vector<Bytes>& v) { v[p0][26] = 9; }, everything, 0},
      {"parity count 76 on one packet", [&](std::vector<Bytes>& v) { v[p0 + 1][17] = 76; }, everything, 0},
      {"parity count 0", [&](std::vector<Bytes>& v) { v[p0][17] = 0; }, everything, 0},
      // The invalid packet is passed on unchanged at once; the group still
      // rebuilds position 2 from the three parity packets.
      {"position beyond the group", [&](std::vector<Bytes>& v) { v[2][18] = 10; },
       cat({group(1, {0, 1, 2, 2, 3, 4, 5, 6, 7, 8, 9}), group(2, all), group(3, all)}), 0},
      {"group size 77", [&](std::vector<Bytes>& v) { v[2][17] = 77; },
       cat({group(1, {0, 1, 2, 2, 3, 4, 5, 6, 7, 8, 9}), group(2, all), group(3, all)}), 0},
      // Position 6 announcing a group of 12 is passed on unchanged at once and
      // rebuilt with 4 and 7.
      {"group size changing inside the group", [&](std::vector<Bytes>& v) { v[5][17] = 12; v[5][18] = 11; },
       cat({group(1, {0, 1, 2, 3, 6, 4, 5, 6, 7, 8, 9}), group(2, all), group(3, all)}), 0},
      {"duplicate media", [&](std::vector<Bytes>& v) { v.insert(v.begin() + 6, v[5]); }, everything, 0},
      {"duplicate media after the rebuild", [&](std::vector<Bytes>& v) { v.insert(v.begin() + 11, v[5]); },
       everything, 0},
      // Eight distinct media and no parity: the copies must not make the
      // group look complete, so it is reported lost.
      {"duplicates of two held media in a group without parity",
       [&](std::vector<Bytes>& v) {
         // Removes group 1's three parity packets and inserts copies of positions 5 and 6 in their
         // place: ten packets arrive but only eight positions.
         v.erase(v.begin() + p0, v.begin() + p0 + 3);
         v.insert(v.begin() + p0, v[5]);
         v.insert(v.begin() + p0, v[4]);
       },
       cat({group(1, {0, 1, 2, 3, 5, 6, 8, 9}), group(2, all), group(3, all)}), 1},
      {"duplicate parity before the rebuild", [&](std::vector<Bytes>& v) { v.insert(v.begin() + p0 + 1, v[p0]); },
       everything, 0},
      {"duplicate parity after the rebuild", [&](std::vector<Bytes>& v) { v.insert(v.begin() + 11, v[p0]); },
       everything, 0},
      {"parity one byte short of its symbol", [&](std::vector<Bytes>& v) { v[p0].pop_back(); }, everything, 0},
      {"parity header only", [&](std::vector<Bytes>& v) { v[p0].resize(27); }, everything, 0},
      {"parity shorter than its header", [&](std::vector<Bytes>& v) { v[p0].resize(23); }, everything, 0},
      // Group 2 lost all its media: reported lost when group 3 starts.
      {"only parity in a group", [&](std::vector<Bytes>& v) { v.erase(v.begin() + 11, v.begin() + 21); },
       cat({group(1, all), group(3, all)}), 1},
      {"only parity in a group, the last with header k 0",
       [&](std::vector<Bytes>& v) {
         // Drops group 2's ten media (indices 11-20). Its parity then sits at 11-13, and the last
         // parity's header k is zeroed.
         v.erase(v.begin() + 11, v.begin() + 21);
         v[13][26] = 0;
       },
       cat({group(1, all), group(3, all)}), 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Position 7 is erased before 4, so the index found for 4 is still valid.
    std::vector<Bytes> d = s.datagrams;
    d.erase(d.begin() + static_cast<long>(IndexOf(s, 1, false, 7)));
    d.erase(d.begin() + static_cast<long>(IndexOf(s, 1, false, 4)));
    r.mutate(d);
    TestReceiver rx2(200);
    // Receive results are not checked here; only what comes out is compared.
    for (const Bytes& x : d) rx2.Receive(x);
    std::vector<uint16_t> expect;
    // A repeated (group, position) in out yields its seq twice, matching a packet that is both
    // passed unchanged and rebuilt.
    for (const auto& gp : r.out) expect.push_back(s.views[IndexOf(s, gp.first, false, gp.second)].seq);
    EXPECT_EQ(expect, rx2.MediaSeqs());
    for (const Passed& p : rx2.passed)
      if (p.pt == kRtpPtVideo) {
        EXPECT_EQ(PayloadOfSeq(s, p.seq), p.payload) << p.seq;
      }
    EXPECT_EQ(r.unrecoverable, rx2.unrecoverable);
    FecDecode_Stop(&rx2);
    EXPECT_EQ(rx2.poolSize, rx2.FreeBuffers());
  }
}

TEST_F(FecDecoder, AnswersTheQosEnginesQuestionsAboutGaps) {
  // Group 5 of 10 with positions 0-3, 5 and 6 received.
  for (uint8_t p : {0, 1, 2, 3, 5, 6}) rx.ReceiveMeta(kRtpPtVideo, p, 5, 10, p, Payload(50, p));
  // Fields: name, pt, group, kOrM, position, expected checkPacket result, expected cannotRecover
  // result.
  const GapQuestion rows[] = {
      {"quality report", kRtpPtQosReport, 0, 0, 0, 1, 1},
      {"invalid extension", kRtpPtVideo, 5, 0, 0, 1, 0},
      {"same group media", kRtpPtVideo, 5, 10, 7, 1, 0},
      {"next group's first media", kRtpPtVideo, 6, 10, 0, 1, 1},
      {"a later group", kRtpPtVideo, 9, 10, 0, 1, 1},
  };
  for (const GapQuestion& q : rows) ExpectAnswers(q);
  // A complete group in order: the next group's first packet needs no wait.
  for (uint8_t p = 0; p < 10; ++p) rx.ReceiveMeta(kRtpPtVideo, static_cast<uint16_t>(20 + p), 6, 10, p, Payload(50, p));
  ExpectAnswers({"the next group's first media after a complete group", kRtpPtVideo, 7, 10, 0, 0, 0});
  // A null buffer gives 1 from checkPacket and 0 from cannotRecover.
  EXPECT_EQ(1, FecDecode_checkPacket(nullptr, &rx));
  EXPECT_EQ(0, FecDecode_cannotRecover(nullptr, &rx));
}

TEST_F(FecDecoder, AnswersGapQuestionsFromTheParityCountSeen) {
  // Group 5 of 10 with positions 0-3, 5 and 6 and its parity packet 0 of 3:
  // 7 symbols, parity count seen 3.
  for (uint8_t p : {0, 1, 2, 3, 5, 6}) rx.ReceiveMeta(kRtpPtVideo, p, 5, 10, p, Payload(50, p));
  // Parity payload of a 7-byte header (L = 100 three times, then k = 10) and 100 bytes of 0x33.
  Bytes parity(7 + 100, 0x33);
  for (int n = 0; n < 3; ++n) zqwire::PutBe16(&parity[static_cast<size_t>(2 * n)], 100);
  parity[6] = 10;
  // kOrM 3 is the group's parity count; this is parity index 0, which makes 7 symbols.
  rx.ReceiveMeta(kRtpPtFecParity, 10, 5, 3, 0, parity);
  // Whether cannotRecover answers 1 depends on the parity count seen: whether as many positions
  // are past as there are parity packets, whether a parity index is already counted, and, for the
  // next group, the symbols held or a larger parity count.
  const GapQuestion rows[] = {
      {"same group media fewer past than parity packets", kRtpPtVideo, 5, 10, 7, 1, 0},
      {"same group media as many past as parity packets", kRtpPtVideo, 5, 10, 9, 1, 1},
      {"same group parity already counted", kRtpPtFecParity, 5, 3, 0, 1, 0},
      {"same group next parity", kRtpPtFecParity, 5, 3, 1, 1, 1},
      {"next group media beyond the parity count", kRtpPtVideo, 6, 10, 3, 1, 1},
      {"next group first media with too few symbols", kRtpPtVideo, 6, 10, 0, 1, 1},
      {"next group parity of a larger group", kRtpPtFecParity, 6, 3, 0, 1, 1},
  };
  for (const GapQuestion& q : rows) ExpectAnswers(q);
  uint8_t k = 0, m = 0;
  // Returns 1 and reports the current group's k and its parity count.
  EXPECT_EQ(1, FecDecode_GetGroupInfo(&rx, &k, &m));
  EXPECT_EQ(10, k);
  EXPECT_EQ(3, m);
  ExpectPoolFullAfterStop();
}

}  // namespace
