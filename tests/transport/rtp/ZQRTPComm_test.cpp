/*
 * Exercises an RTP channel end to end on a simulated clock. ProbeChannel and the helpers record
 * every datagram sent and every block handed to the sink, so each test drives Create, a send or
 * InputPacket/OnRecvData, then checks the wire bytes, the sink, the counters and the captured log
 * lines. An unsliced datagram has a 20-byte header: the 12-byte RTP fixed header, a 4-byte
 * extension header and one FEC word holding group, group size and position. That header is
 * followed by a 16-byte block head or a 28-byte sliced head. Log lines are thinned by the
 * channel's tick or by send counts, so the tests move the clock in set steps.
 */
#include "transport/rtp/ZQRTPComm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/ZQByteOrder.h"
#include "base/ZQRandom.h"
#include "platform/PlatSocket.h"
#include "transport/rtp/ZQRTPComm_test_helper.h"
#include "transport/rtp/ZQRTPSliceCommn.h"

namespace {

using zqwire::GetBe16;
using zqwire::GetLe32;

// A created channel on a simulated clock with FEC switched off, so that one
// block is one datagram.
class Channel : public ::testing::Test {
 protected:
  // The clock starts at 100000 so that tick-based windows and log thinning begin well past zero.
  // FEC is switched off after Create, so SendData produces exactly one datagram per block and no
  // parity.
  void SetUp() override { Make(kRtpPtVideo); }
  void Make(int type, uint32_t saveRing = 0) {
    ch = std::make_unique<ProbeChannel>(type, saveRing);
    ch->clock.nowMs = 100000;
    ASSERT_EQ(1, ch->CreateRecorded());
    ch->m_bFecOn = 0;
  }
  void TearDown() override {
    if (ch) ch->Destroy();
  }
  std::unique_ptr<ProbeChannel> ch;
};

// ---- Send path -------------------------------------------------------------------

TEST_F(Channel, SendPacketAcceptsBlocksUpTo1404Bytes) {
  struct Row {
    int len;
    int result;
  };
  // Each row pairs a payload length with the expected return. 1404 is the largest length accepted.
  // An accepted block appears unchanged after the channel header, so 1000 bytes make a 1020-byte
  // datagram.
  const Row rows[] = {{1, 1}, {1000, 1}, {1404, 1}, {1405, 0}, {2000, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.len);
    const size_t before = ch->wire.datagrams.size();
    const Bytes block = Pattern(static_cast<size_t>(r.len), 3);
    EXPECT_EQ(r.result, ch->SendPacket(r.len, block.data(), 0, kRtpPtVideo, 0, 0));
    // The datagram count grows by the return value, so a refused block must put nothing on the
    // wire.
    ASSERT_EQ(before + static_cast<size_t>(r.result), ch->wire.datagrams.size());
    if (r.result == 1) {
      const Bytes& d = ch->wire.datagrams.back();
      ASSERT_EQ(static_cast<size_t>(r.len + kRtpChannelHeaderBytes), d.size());
      EXPECT_EQ(block, Bytes(d.begin() + kRtpChannelHeaderBytes, d.end()));
    }
  }
}

// Only the 1500th and 2000th of 2000 refused sends add a log record. The line is held back for the
// first thousand sends and then written on every five hundredth. It is counted by sends, since the
// clock never moves here. Refused sends still count toward GetSendCount.
TEST_F(Channel, OversizedBlockLineIsWrittenOnlyAfterAThousandSendsAndThenEveryFiveHundredth) {
  LogCapture log;
  const Bytes block = Pattern(1405, 1);
  std::vector<int> logged;
  for (int i = 1; i <= 2000; ++i) {
    const uint64_t before = LogRecordsQueued();
    ASSERT_EQ(0, ch->SendPacket(1405, block.data(), 0, kRtpPtVideo, 0, 0));
    if (LogRecordsQueued() != before) logged.push_back(i);
  }
  EXPECT_EQ((std::vector<int>{1500, 2000}), logged);
  EXPECT_EQ(2000u, ch->GetSendCount());
}

// 1500 refused sends produce exactly one line, the first that the count rule lets through, and it
// carries the refused length.
TEST_F(Channel, OversizedBlockLineNamesTheLength) {
  LogCapture log;
  const Bytes block = Pattern(1405, 1);
  for (int i = 0; i < 1500; ++i) ch->SendPacket(1405, block.data(), 0, kRtpPtVideo, 0, 0);
  log.Settle();
  EXPECT_EQ(1, log.Count("Rtp playload len is too large 1405"));
}

// Create seeds the generator with the tick and takes the low 16 bits of the first 32-bit draw as
// the starting sequence number. Reseeding with the same tick here reproduces that draw.
TEST(ChannelSequence, FirstNumberComesFromTheGeneratorSeededWithTheTick) {
  ProbeChannel ch(kRtpPtAudio);
  ch.clock.nowMs = 987654;
  ASSERT_EQ(1, ch.CreateRecorded());
  ZQ_SeedRandom(987654);
  EXPECT_EQ(static_cast<uint16_t>(ZQ_Random32() & 0xFFFF), ch.GetNextSequence());
  ch.Destroy();
}

// Groups of 8 at 50 % redundancy turn eight blocks into eight data datagrams plus four parity
// datagrams. A report sent after the third block takes the next number in between. Thirteen
// datagrams are numbered from 65530 and wrap after 65535, so the next number is 7. The second
// channel's counter does not move.
TEST(ChannelSequence, DataParityAndReportsShareOneSeriesThatWraps) {
  ProbeChannel ch(kRtpPtVideo);
  ASSERT_EQ(1, ch.CreateRecorded());
  ASSERT_EQ(1, ch.SetFecGroupSize(8));
  ASSERT_EQ(1, ch.SetFecRedundancy(50));  // 4 parity packets per group of 8
  ch.SetNextSequence(65530);
  ProbeChannel other(kRtpPtVideo);
  ASSERT_EQ(1, other.CreateRecorded());
  const uint16_t otherStart = other.GetNextSequence();
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(1, ch.SendData(100, Pattern(100, static_cast<uint8_t>(i)).data(), 0, 0));
    if (i == 2) {
      ASSERT_EQ(1, ch.SendReport());
    }
  }
  // This is the expected send order: three data datagrams, the report, five more data datagrams,
  // then the four parity datagrams once the group of eight is full.
  const std::vector<int> types = {14, 14, 14, 22, 14, 14, 14, 14, 14, 16, 16, 16, 16};
  ASSERT_EQ(types.size(), ch.wire.datagrams.size());
  int mediaPos = 0;
  for (size_t i = 0; i < types.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& d = ch.wire.datagrams[i];
    EXPECT_EQ(types[i], d[1] & 0x7F);
    // The sequence number is big-endian in bytes 2-3 of the RTP header. The uint16 cast follows
    // the wrap from 65535 to 0.
    EXPECT_EQ(static_cast<uint16_t>(65530 + i), GetBe16(&d[2]));
    if (types[i] == kRtpPtVideo) {
      EXPECT_EQ(1, d[16]);  // group
      EXPECT_EQ(8, d[17]);  // k
      EXPECT_EQ(mediaPos++, d[18]);
    } else if (types[i] == kRtpPtQosReport) {
      // A report carries an all-zero FEC word, so it belongs to no group.
      EXPECT_EQ(0, d[16]);
      EXPECT_EQ(0, d[17]);
      EXPECT_EQ(0, d[18]);
    }
  }
  EXPECT_EQ(static_cast<uint16_t>(65530 + types.size()), ch.GetNextSequence());
  EXPECT_EQ(otherStart, other.GetNextSequence());
  ch.Destroy();
  other.Destroy();
}

// The 1036 bytes are 20 header bytes, a 16-byte block head and 1000 data bytes. Byte 0 is 0x90,
// which is RTP version 2 with the extension bit set. The timestamp holds the tick 100000. Bytes
// 12-15 are the extension header with profile 18 and a length of one word, and the block head
// starts at byte 20, after that word.
TEST_F(Channel, AThousandByteBlockGoesOutAsOneDatagramOf1036Bytes) {
  const Bytes data = Pattern(1000, 9);
  ASSERT_EQ(1, ch->SendData(1000, data.data(), 0, 0));
  ASSERT_EQ(1u, ch->wire.datagrams.size());
  const Bytes& d = ch->wire.datagrams[0];
  ASSERT_EQ(1036u, d.size());
  EXPECT_EQ(0x90, d[0]);
  EXPECT_EQ(kRtpPtVideo, d[1]);
  EXPECT_EQ(100000u, zqwire::GetBe32(&d[4]));
  EXPECT_EQ((Bytes{0x00, 0x12, 0x00, 0x01}), Bytes(d.begin() + 12, d.begin() + 16));
  // The block head is little-endian: CRC at offset 0, magic at 4, size at 8 and a nonce at 12.
  const uint8_t* head = &d[20];
  EXPECT_EQ(kNetBlockMagicData, GetLe32(head + 4));
  EXPECT_EQ(1000u, GetLe32(head + 8));
  EXPECT_LE(GetLe32(head + 12), kNetBlockNonceMax);
  EXPECT_EQ(1, ZQRC_Check_Netblock_CRC(head));
  EXPECT_EQ(data, Bytes(d.begin() + 36, d.end()));
  // Data goes out with flag word 0; the report test shows that reports use 1.
  EXPECT_EQ(0, ch->wire.flags[0]);
}

// Without slicing, SendData takes at most 1000 bytes. A 1001-byte block is refused before anything
// reaches the wire, and one line is logged.
TEST_F(Channel, ABlockOfMoreThanAThousandBytesIsRefusedWithTheSizeLine) {
  LogCapture log;
  const Bytes data = Pattern(1001, 9);
  EXPECT_EQ(0, ch->SendData(1001, data.data(), 0, 0));
  EXPECT_TRUE(ch->wire.datagrams.empty());
  log.Settle();
  EXPECT_EQ(1, log.Count("Send Size:1001 large than RECIVE_BLOCK_SIZE!!!!!!!!!!!!!!!!!!"));
}

// The 64 bytes are 20 header bytes, a 16-byte head and a 28-byte report body. The tick 7003005 ms
// splits into 7003 s and 5 ms, which is written as 5000 µs. With nothing received yet, loss reads
// 100, and both echo fields are zero because no peer report has been heard.
TEST_F(Channel, AReportIsA64ByteDatagramWithFlagOneAndTheTimeOfSending) {
  ch->clock.nowMs = 7003005;
  ASSERT_EQ(1, ch->SendReport());
  ASSERT_EQ(1u, ch->wire.datagrams.size());
  const Bytes& d = ch->wire.datagrams[0];
  ASSERT_EQ(static_cast<size_t>(kQosReportDatagramBytes), d.size());
  EXPECT_EQ(1, ch->wire.flags[0]);
  EXPECT_EQ(kRtpPtQosReport, d[1]);
  EXPECT_EQ(kNetBlockMagicQos, GetLe32(&d[24]));
  EXPECT_EQ(28u, GetLe32(&d[28]));
  T_QosReport r;
  QosReport_Read(&d[36], &r);
  EXPECT_EQ(100u, r.lossPercent);  // nothing received yet
  EXPECT_EQ(7003u, r.sendSec);
  EXPECT_EQ(5000u, r.sendUsec);
  EXPECT_EQ(0u, r.peerRecvSec);
  EXPECT_EQ(0u, r.peerSendUsec);
}

// After Create the rate window starts at tick 0. Each packet counts its payload plus 48 bytes,
// here 500. The window closes only when a packet lies more than 400 ms past its start. At 401 ms
// four packets (2000 bytes) give 2000 × 8000 / (401 × 1024). The closing packet belongs to the
// closed window, and a new window opens at its tick with a count of zero.
TEST_F(Channel, SendRateStaysZeroUntilAPacketLiesMoreThan400MsAfterTheWindowStart) {
  ch->Destroy();
  ch->clock.nowMs = 0;
  ASSERT_EQ(1, ch->CreateRecorded());
  ch->m_bFecOn = 0;
  const Bytes data = Pattern(452, 1);  // 452 + 48 = 500 bytes counted per packet
  struct Step {
    uint32_t at;
    float rate;
  };
  const Step steps[] = {{0, 0.0f}, {100, 0.0f}, {400, 0.0f}, {401, 2000.0f * 8000.0f / (401.0f * 1024.0f)}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    ch->clock.nowMs = s.at;
    ASSERT_EQ(1, ch->SendPacket(452, data.data(), 0, kRtpPtVideo, 0, 0));
    EXPECT_FLOAT_EQ(s.rate, ch->GetSendRate());
  }
  // The next window starts at 401 and closes after it, also across the wrap.
  ch->clock.nowMs = 802;
  ASSERT_EQ(1, ch->SendPacket(452, data.data(), 0, kRtpPtVideo, 0, 0));
  // Only the packet at 802 falls in the second window, which spans 802 − 401 = 401 ms.
  EXPECT_FLOAT_EQ(500.0f * 8000.0f / (401.0f * 1024.0f), ch->GetSendRate());
}

// Elapsed time uses unsigned 32-bit arithmetic. From 0xFFFFFE00 to 0x100 is 0x200 + 0x100 = 768
// ms, so the window closes normally across the wrap.
TEST_F(Channel, SendRateWindowSpansTheWrapOfTheTick) {
  ch->Destroy();
  ch->clock.nowMs = 0xFFFFFE00u;
  ASSERT_EQ(1, ch->CreateRecorded());
  ch->m_bFecOn = 0;
  const Bytes data = Pattern(452, 1);
  ASSERT_EQ(1, ch->SendPacket(452, data.data(), 0, kRtpPtVideo, 0, 0));  // closes the window from 0
  ch->clock.nowMs = 0x100;  // 768 ms later
  ASSERT_EQ(1, ch->SendPacket(452, data.data(), 0, kRtpPtVideo, 0, 0));
  EXPECT_FLOAT_EQ(500.0f * 8000.0f / (768.0f * 1024.0f), ch->GetSendRate());
}

// The channel was created at tick 100000, but its window starts at 0. The first packet therefore
// lies 100000 ms past the start, closes the window and gives a rate over that whole span.
TEST_F(Channel, TheFirstPacketAfterCreateClosesTheFirstWindowWhenTheTickIsLarge) {
  const Bytes data = Pattern(452, 1);
  ASSERT_EQ(1, ch->SendPacket(452, data.data(), 0, kRtpPtVideo, 0, 0));
  EXPECT_FLOAT_EQ(500.0f * 8000.0f / (100000.0f * 1024.0f), ch->GetSendRate());
}

// ---- Receive path ------------------------------------------------------------------

struct ParseRow {
  const char* name;
  int channelType;
  Bytes datagram;
  // This is the return of InputPacket: 0 when the datagram was taken, even if nothing reaches the
  // sink, and -1 when it was dropped.
  int result;
  size_t delivered;  // blocks at the sink
  int outType;       // type handed on by the QoS engine, -1 for none
  uint32_t rejected; // blocks refused by the head check
};

// Lets gtest print a row by its name instead of its bytes.
void PrintTo(const ParseRow& row, std::ostream* os) { *os << row.name; }

class ChannelParse : public ::testing::TestWithParam<ParseRow> {};

// Each row goes through InputPacket on a fresh channel of the row's type. The test then checks the
// sink, the type the QoS engine passed on, and the head-check refusals. It also checks that every
// pool buffer comes back after release.
TEST_P(ChannelParse, TakesOnlyDatagramsWhoseHeaderFitsAndHandsOnTheBlock) {
  const ParseRow& row = GetParam();
  ProbeChannel ch(row.channelType);
  ASSERT_EQ(1, ch.CreateRecorded());
  Bytes d = row.datagram;
  EXPECT_EQ(row.result, ch.InputPacket(d.data(), static_cast<int>(d.size())));
  EXPECT_EQ(row.delivered, ch.sink.blocks.size());
  if (row.outType < 0) {
    EXPECT_TRUE(ch.outTypes.empty());
  } else {
    ASSERT_EQ(1u, ch.outTypes.size());
    EXPECT_EQ(row.outType, ch.outTypes[0]);
  }
  EXPECT_EQ(row.rejected, ch.GetRejectedBlocks());
  EXPECT_EQ(ch.PoolCount(), ch.PoolFreeAfterRelease());
  ch.Destroy();
}

// Builds a valid 50-byte data block with its head; most rows use it as their payload.
Bytes Block() { return DataBlock(Pattern(50, 1)); }
// Returns the first n bytes of a copy of b.
Bytes Prefix(Bytes b, size_t n) {
  b.resize(n);
  return b;
}
// Builds an RTP extension with profile 18 and the given length in 32-bit words, zero-filled. A
// length of 0 leaves no room for the FEC word.
Bytes Extension(uint16_t words) {
  Bytes e = {0, 18, static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words)};
  e.resize(4 + 4 * static_cast<size_t>(words), 0);
  return e;
}

// Fewer than 12 bytes, or the fixed header alone, is dropped with -1. One byte after the header is
// taken but fails the head check. Fifteen CSRCs (60 bytes) do not fit; five do. An oversized
// extension, one over the metadata, or one without its FEC word is dropped. A type raised by 100
// enters as its base type. Parity reaches the engine but never the sink. Each channel takes
// reports but not another media type.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelParse,
    ::testing::Values(
        ParseRow{"ElevenBytes", 14, Prefix(ChannelDatagram(14, 1, {}), 11),
                 -1, 0, -1, 0},
        ParseRow{"TwelveBytes", 14, RtpBytes(0x80, 14, 1, {}, {}), -1, 0, -1, 0},
        ParseRow{"ThirteenBytesCarryOneByteThatIsNoBlock", 14, RtpBytes(0x80, 14, 1, {}, {0x55}), 0, 0, 14, 1},
        ParseRow{"HeaderOnlyIsDroppedSilently", 14, ChannelDatagram(14, 1, {}), 0, 0, -1, 0},
        ParseRow{"ChannelDatagram", 14, ChannelDatagram(14, 1, Block()), 0, 1, 14, 0},
        ParseRow{"FifteenCsrcs", 14, RtpBytes(0x8F, 14, 1, Bytes(60, 1), Block()), -1, 0, -1, 0},
        ParseRow{"FiveCsrcsFitBesideTheMetadata", 14, RtpBytes(0x85, 14, 1, Bytes(20, 1), Block()), 0, 1, 14, 0},
        ParseRow{"HugeExtension", 14, RtpBytes(0x90, 14, 1, Bytes{0, 18, 0xFF, 0xFF}, Block()), -1, 0, -1, 0},
        ParseRow{"ExtensionOverTheMetadata", 14, RtpBytes(0x90, 14, 1, Extension(5), Block()), -1, 0, -1, 0},
        ParseRow{"FecExtensionWithoutItsWord", 14, RtpBytes(0x90, 14, 1, Extension(0), Block()), -1, 0, -1, 0},
        ParseRow{"RetransmittedVideoEntersAsVideo", 14, ChannelDatagram(114, 1, Block()), 0, 1, 14, 0},
        ParseRow{"RetransmittedReportEntersAsReport", 14, ChannelDatagram(122, 1, ReportBlock(T_QosReport{})), 0,
                 0, 22, 0},
        ParseRow{"ParityIsDropped", 14, ChannelDatagram(16, 1, Pattern(30, 1)), 0, 0, 16, 0},
        ParseRow{"AudioTakesAudio", 12, ChannelDatagram(12, 1, Block()), 0, 1, 12, 0},
        ParseRow{"AudioTakesRetransmittedAudio", 12, ChannelDatagram(112, 1, Block()), 0, 1, 12, 0},
        ParseRow{"AudioRefusesVideo", 12, ChannelDatagram(14, 1, Block()), -1, 0, -1, 0},
        ParseRow{"AudioTakesReports", 12, ChannelDatagram(22, 1, ReportBlock(T_QosReport{})), 0, 0, 22, 0},
        ParseRow{"RequestChannelTakesItsType", 24, ChannelDatagram(24, 1, Block()), 0, 1, 24, 0},
        ParseRow{"RequestChannelRefusesAudio", 24, ChannelDatagram(12, 1, Block()), -1, 0, -1, 0}),
    [](const ::testing::TestParamInfo<ParseRow>& info) { return std::string(info.param.name); });

// The payload after the 12-byte fixed header is larger than a 2048-byte pool buffer. The datagram
// is dropped with -1 and a line giving 20 + 2041 = 2061, and its buffer still goes back to the
// pool.
TEST_F(Channel, ADatagramBeyondTheBufferIsDroppedWithTheInvalidLine) {
  LogCapture log;
  Bytes d = ChannelDatagram(14, 1, Bytes(kPacketBufDataBytes - 7, 1));  // 20 + 2041 > 2048 + 12
  EXPECT_EQ(-1, ch->InputPacket(d.data(), static_cast<int>(d.size())));
  log.Settle();
  EXPECT_EQ(1, log.Count("RTP packet invalid, tRtpPara.len:2061, nDataBufSize:2048, headsize:12"));
  EXPECT_EQ(ch->PoolCount(), ch->PoolFreeAfterRelease());
}

// Two data blocks reach the sink and the channel keeps the report. The delivered counter counts
// all three, but not the parity datagram.
TEST_F(Channel, CountsEveryPacketItPassesOnButParity) {
  std::vector<Bytes> in = {ChannelDatagram(14, 1, Block()), ChannelDatagram(22, 2, ReportBlock(T_QosReport{})),
                           ChannelDatagram(16, 3, Pattern(30, 1)), ChannelDatagram(14, 4, Block())};
  for (Bytes& d : in) ASSERT_EQ(0, ch->InputPacket(d.data(), static_cast<int>(d.size())));
  EXPECT_EQ(2u, ch->sink.blocks.size());
  EXPECT_EQ(3u, ch->m_nDelivered);
}

// Sequence 3 is held until 2 arrives, and the 1000 ms advance lets the next QoS pass give it up.
// With every free buffer taken, datagram 4 is refused with -1 and a line. The pass still runs and
// releases 3 to the sink.
TEST_F(Channel, AnExhaustedPoolDropsTheDatagramWithALineButStillRunsAQosPass) {
  Bytes first = ChannelDatagram(14, 1, Block());
  Bytes third = ChannelDatagram(14, 3, Block());
  ASSERT_EQ(0, ch->InputPacket(first.data(), static_cast<int>(first.size())));
  ASSERT_EQ(0, ch->InputPacket(third.data(), static_cast<int>(third.size())));
  ASSERT_EQ(1u, ch->sink.blocks.size()) << "3 waits for 2";
  ch->clock.Advance(1000);  // its wait is over at the next pass
  T_PacketBufMan* pool = ch->GetPool();
  std::vector<T_PacketBuffer*> taken;
  while (T_PacketBuffer* b = pool->GetFree(pool)) taken.push_back(b);
  LogCapture log;
  Bytes fourth = ChannelDatagram(14, 4, Block());
  EXPECT_EQ(-1, ch->InputPacket(fourth.data(), static_cast<int>(fourth.size())));
  log.Settle();
  EXPECT_EQ(1, log.Count("getFreePacketBuffer failed for Rtp recv!!"));
  EXPECT_EQ(2u, ch->sink.blocks.size()) << "the pass let 3 out";
  // While the pool stays empty the line comes once a second of the tick.
  for (uint16_t seq = 5; seq < 2005; ++seq) {
    ch->clock.Advance(1);
    while (T_PacketBuffer* b = pool->GetFree(pool)) taken.push_back(b);  // what the passes gave back
    Bytes d = ChannelDatagram(14, seq, Block());
    EXPECT_EQ(-1, ch->InputPacket(d.data(), static_cast<int>(d.size())));
  }
  log.Settle();
  // The three lines are the first one at datagram 4 and then one at each full second, 1000 and
  // 2000 ms later. Each of the later two reports the 999 refusals in between.
  EXPECT_EQ(3, log.Count("getFreePacketBuffer failed for Rtp recv!!"));
  EXPECT_EQ(2, log.Count("getFreePacketBuffer failed for Rtp recv!! [999 like it left out]"));
  // Giving the taken buffers back has to restore the full pool count.
  for (T_PacketBuffer* b : taken) b->Release(b);
  EXPECT_EQ(ch->PoolCount(), ch->PoolFreeAfterRelease());
}

// Once the RTP handle is released every send fails and writes one line. The FEC failure line adds
// a second record only on the 500th and 1000th sends.
TEST_F(Channel, FecFailureLineIsWrittenOnEveryFiveHundredthSend) {
  LogCapture log;
  ch->MDrtpReleaseHandle();  // from now on every datagram fails to go out (one line each)
  const Bytes block = Pattern(10, 1);
  std::vector<int> twoLines;
  for (int i = 1; i <= 1200; ++i) {
    const uint64_t before = LogRecordsQueued();
    ASSERT_EQ(0, ch->SendPacket(10, block.data(), 0, kRtpPtVideo, 0, 0));
    if (LogRecordsQueued() - before == 2) twoLines.push_back(i);
  }
  EXPECT_EQ((std::vector<int>{500, 1000}), twoLines);
}

// Each row takes away one part that Create needs. Create then returns 0 and writes the closing
// line, and for the decoder and the QoS engine also that part's own line. Anything started before
// the failure is stopped again. No pool, payload limit or handle remains, and sending is refused.
// Once the part is put back, the same object creates and sends normally.
TEST(ChannelLifeCycle, EachFailedStepOfCreateWritesItsLinesAndReleasesWhatWasStarted) {
  enum Part { kPool, kEncoder, kDecoder, kQos };
  struct Row {
    const char* name;
    Part missing;
    const char* line;  // besides the closing line; null for none
  };
  const Row rows[] = {{"pool", kPool, nullptr},
                      {"encoder", kEncoder, nullptr},
                      {"decoder", kDecoder, "FecDecode_Start Failed!"},
                      {"QoS engine", kQos, "MDStartQos Failed!"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ProbeChannel ch(kRtpPtVideo);
    // The states are saved so they can be put back after the failed Create.
    T_FecEncState* enc = ch.CZQFecEncProcess::m_pState;
    T_FecDecState* dec = ch.CZQFecDecProcess::m_pState;
    T_QosTable* qos = ch.QosTable();
    if (r.missing == kPool) ch.m_nPacketBufCount = 0;  // no pool of no buffers
    if (r.missing == kEncoder) ch.CZQFecEncProcess::m_pState = nullptr;
    if (r.missing == kDecoder) ch.CZQFecDecProcess::m_pState = nullptr;
    if (r.missing == kQos) ch.QosTable() = nullptr;
    {
      LogCapture log;
      EXPECT_EQ(0, ch.CreateRecorded());
      log.Settle();
      EXPECT_EQ(1, log.Count("Create finish(Failed)!"));
      for (const char* l : {"FecDecode_Start Failed!", "MDStartQos Failed!", "MDrtpStart Failed!"}) {
        EXPECT_EQ(r.line != nullptr && std::string(r.line) == l ? 1 : 0, log.Count(l)) << l;
      }
    }
    EXPECT_EQ(0, ch.GetPayloadLimit());
    EXPECT_EQ(nullptr, ch.GetPool());
    EXPECT_EQ(nullptr, ch.m_hRTP);
    EXPECT_EQ(0, enc->started) << "what started before the failure is stopped again";
    EXPECT_EQ(0, dec->started);
    EXPECT_EQ(0, ch.SendData(10, Pattern(10, 1).data(), 0, 0));
    ch.CZQFecEncProcess::m_pState = enc;
    ch.CZQFecDecProcess::m_pState = dec;
    ch.QosTable() = qos;
    ch.m_nPacketBufCount = kRtpDefaultPoolCount;
    ASSERT_EQ(1, ch.CreateRecorded());
    EXPECT_EQ(1, ch.SendData(10, Pattern(10, 1).data(), 0, 0));
    ch.Destroy();
  }
}

// The channel is created without a sink. A data block returns 0 and logs the null-pointer line,
// while a report is still taken (1) and marks the peer as heard.
TEST(ChannelLifeCycle, ADataBlockWithoutASinkIsRefusedWithALineWhileReportsStillCount) {
  ProbeChannel ch(kRtpPtVideo);
  ASSERT_EQ(1, ch.Create(0, nullptr, nullptr, &WireRecorder::Send, &ch.wire));
  LogCapture log;
  const Bytes block = DataBlock(Pattern(20, 1));
  EXPECT_EQ(0, ch.OnRecvData(static_cast<int>(block.size()), block.data()));
  const Bytes report = ReportBlock(T_QosReport{5, 1, 0, 0, 0, 0, 0});
  EXPECT_EQ(1, ch.OnRecvData(static_cast<int>(report.size()), report.data()));
  log.Settle();
  EXPECT_EQ(1, log.Count("Point is NULL!"));
  EXPECT_EQ(1, ch.IsReportHeard());
  ch.Destroy();
}

// LeakSanitizer guards this one: the pool with the buffers that reordering
// and the FEC decoder hold, the RTP handle, the reassembly buffer and the
// smoother all go with the object.
TEST(ChannelLifeCycle, AChannelDeletedWithoutDestroyGivesEverythingBack) {
  // Both modes are checked. The gap at 12 keeps 13 and 14 in reordering, and the open group of 8
  // keeps buffers in the decoder, so the pool is not full when the unique_ptr deletes the channel.
  for (int sliced : {0, 1}) {
    SCOPED_TRACE(sliced);
    auto ch = std::make_unique<ProbeChannel>(kRtpPtVideo);
    ASSERT_EQ(1, ch->CreateRecorded(sliced));
    for (uint16_t s : {10, 11, 13, 14}) {
      Bytes d = ChannelDatagram(14, s, Block(), 1, 8, static_cast<uint8_t>(s - 10));
      ASSERT_EQ(0, ch->InputPacket(d.data(), static_cast<int>(d.size())));
    }
    EXPECT_LT(PoolFree(ch->GetPool()), ch->PoolCount());
  }
}

// Before Create there is no pool, so InputPacket returns -1 and SendData returns 0. Destroy is
// accepted on a channel that was never created.
TEST(ChannelWithoutPool, DropsDatagramsAndDestroyThenCreateWorks) {
  ProbeChannel ch(kRtpPtVideo);
  Bytes d = ChannelDatagram(14, 1, Block());
  EXPECT_EQ(-1, ch.InputPacket(d.data(), static_cast<int>(d.size())));
  ch.Destroy();  // never created
  EXPECT_EQ(0, ch.SendData(10, Pattern(10, 1).data(), 0, 0));
  ASSERT_EQ(1, ch.CreateRecorded());
  EXPECT_EQ(1, ch.SendData(10, Pattern(10, 1).data(), 0, 0));
  EXPECT_EQ(0, ch.InputPacket(d.data(), static_cast<int>(d.size())));
  EXPECT_EQ(1u, ch.sink.blocks.size());
  ch.Destroy();
}

// Each cycle restores the payload limit and a pool of 200. Buffers held by reordering and by the
// decoder all come back on release. Destroy clears the pool and the payload limit, so SendData
// returns 0 afterwards.
TEST(ChannelLifeCycle, CreateAndDestroyCyclesLeaveThePoolFullAndStopSending) {
  ProbeChannel ch(kRtpPtVideo);
  ch.SetPacketBufferCount(200);
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(1, ch.CreateRecorded());
    EXPECT_EQ(kRtpPayloadLimit, ch.GetPayloadLimit());
    EXPECT_EQ(200, ch.PoolCount());
    // Packets held by reordering (a gap) and by the decoder (an open group).
    for (uint16_t s : {10, 11, 13, 14}) {
      Bytes d = ChannelDatagram(14, s, Block(), 1, 8, static_cast<uint8_t>(s - 10));
      ASSERT_EQ(0, ch.InputPacket(d.data(), static_cast<int>(d.size())));
    }
    EXPECT_LT(PoolFree(ch.GetPool()), 200);
    EXPECT_EQ(200, ch.PoolFreeAfterRelease());
    ch.Destroy();
    EXPECT_EQ(nullptr, ch.GetPool());
    EXPECT_EQ(0, ch.GetPayloadLimit());
    EXPECT_EQ(0, ch.SendData(10, Pattern(10, 1).data(), 0, 0));
  }
}

// A second Create on a live channel succeeds and keeps the first pool. Over both Creates and the
// Destroy, exactly one null-pointer line is expected.
TEST(ChannelLifeCycle, ASecondCreateKeepsThePoolItHasWithALine) {
  LogCapture log;
  ProbeChannel ch(kRtpPtVideo);
  ASSERT_EQ(1, ch.CreateRecorded());
  T_PacketBufMan* pool = ch.GetPool();
  ASSERT_EQ(1, ch.CreateRecorded());
  EXPECT_EQ(pool, ch.GetPool());
  EXPECT_EQ(1, ch.SendData(10, Pattern(10, 1).data(), 0, 0));
  ch.Destroy();
  log.Settle();
  EXPECT_EQ(1, log.Count("Point is NULL!"));
}

// The pool count is clamped to 200..3000. Redundancy accepts 10..100 and group size 8..76; each
// setter returns 1 when it accepts and 0 when the value is out of range and ignored. After the
// rows the last accepted values remain, 100 and 76, and the encoder reports the same group size.
TEST(ChannelSettings, PoolCountIsClampedAndSettersCheckTheirRange) {
  ProbeChannel ch(kRtpPtVideo);
  EXPECT_EQ(kRtpDefaultPoolCount, ch.m_nPacketBufCount);
  EXPECT_EQ(200, ch.SetPacketBufferCount(10));
  EXPECT_EQ(3000, ch.SetPacketBufferCount(5000));
  EXPECT_EQ(1600, ch.SetPacketBufferCount(1600));
  struct Row {
    int value;
    int redundancy;
    int groupSize;
  };
  const Row rows[] = {{7, 0, 0}, {8, 0, 1}, {9, 0, 1}, {10, 1, 1}, {76, 1, 1}, {77, 1, 0}, {100, 1, 0}, {101, 0, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(r.redundancy, ch.SetFecRedundancy(r.value));
    EXPECT_EQ(r.groupSize, ch.SetFecGroupSize(r.value));
  }
  EXPECT_EQ(100, ch.GetRedundancy());
  uint8_t size = 0;
  ASSERT_EQ(0, FecEncode_GetParam(&size, &ch, kFecParamGroupSize));
  EXPECT_EQ(76, size);
  ch.SetNackUsable(1);
  EXPECT_EQ(1, ch.IsNackUsable());
}

// A null name becomes DefaultName, and a longer name is cut to 63 characters.
TEST(ChannelSettings, NamesAreKeptOrDefaultedAndCutTo63Characters) {
  ProbeChannel unnamed(kRtpPtVideo, 0, nullptr);
  EXPECT_STREQ("DefaultName", unnamed.GetName());
  const std::string longName(80, 'n');
  ProbeChannel named(kRtpPtVideo, 0, longName.c_str());
  EXPECT_EQ(std::string(63, 'n'), named.GetName());
}

// ---- Block heads ------------------------------------------------------------------------

struct HeadRow {
  const char* name;
  Bytes block;
  // This is the return of OnRecvData: 1 when the block was taken.
  int result;
  size_t delivered;
  uint32_t rejected;
  int heard;
};

void PrintTo(const HeadRow& row, std::ostream* os) { *os << row.name; }

class ChannelHeadCheck : public ::testing::TestWithParam<HeadRow> {};

// OnRecvData receives the block without any RTP header. A refused head adds to the rejected count.
// While no report has been heard, the peer loss stays unknown.
TEST_P(ChannelHeadCheck, ReadsABlockOnlyAfterItsHeadPassed) {
  const HeadRow& row = GetParam();
  ProbeChannel ch(kRtpPtVideo);
  ASSERT_EQ(1, ch.CreateRecorded());
  EXPECT_EQ(row.result, ch.OnRecvData(static_cast<int>(row.block.size()), row.block.data()));
  EXPECT_EQ(row.delivered, ch.sink.blocks.size());
  EXPECT_EQ(row.rejected, ch.GetRejectedBlocks());
  EXPECT_EQ(row.heard, ch.IsReportHeard());
  if (!row.heard) {
    EXPECT_EQ(kSlicePeerLossUnknown, ch.GetPeerLoss());
  }
  ch.Destroy();
}

// Builds a 28-byte report body with loss 20, in wire form.
Bytes ReportBody() {
  Bytes b(kQosReportBytes);
  T_QosReport r{20, 5, 0, 0, 0, 0, 0};
  QosReport_Write(b.data(), &r);
  return b;
}

// A data block is taken only when its head has at least 16 bytes, its CRC matches, its magic is
// known, and its size is at most 1000 and fits in what arrived. An empty data block passes. A
// report must state exactly 28 bytes and carry all of them.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelHeadCheck,
    ::testing::Values(
        HeadRow{"DataBlock", DataBlock(Pattern(50, 1)), 1, 1, 0, 0},
        HeadRow{"EmptyDataBlock", DataBlock({}), 1, 1, 0, 0},
        HeadRow{"ThousandBytes", DataBlock(Pattern(1000, 1)), 1, 1, 0, 0},
        HeadRow{"BadCrc", RawBlock(kNetBlockMagicData, 50, Pattern(50, 1), true), 0, 0, 1, 0},
        HeadRow{"ShorterThanAHead", Prefix(DataBlock({}), 15), 0, 0, 1, 0},
        HeadRow{"SizeAboveAThousand", RawBlock(kNetBlockMagicData, 1001, Pattern(1001, 1)), 0, 0, 1, 0},
        HeadRow{"SizeBeyondTheDatagram", RawBlock(kNetBlockMagicData, 51, Pattern(50, 1)), 0, 0, 1, 0},
        HeadRow{"UnknownMagic", RawBlock(0x12345678u, 50, Pattern(50, 1)), 0, 0, 1, 0},
        HeadRow{"Report", RawBlock(kNetBlockMagicQos, 28, ReportBody()), 1, 0, 0, 1},
        HeadRow{"ReportOfSize27", RawBlock(kNetBlockMagicQos, 27, ReportBody()), 0, 0, 1, 0},
        HeadRow{"ReportOfSize29", RawBlock(kNetBlockMagicQos, 29, Pattern(29, 1)), 0, 0, 1, 0},
        HeadRow{"ReportCutShort", RawBlock(kNetBlockMagicQos, 28, Pattern(20, 1)), 0, 0, 1, 0}),
    [](const ::testing::TestParamInfo<HeadRow>& info) { return std::string(info.param.name); });

// A report with a bad CRC writes both the CRC line and the invalid-packet line. It leaves the
// heard flag and the peer loss alone, and redundancy stays at the 30 it has after Create.
TEST_F(Channel, AReportWithABadCrcIsLoggedTwiceAndIgnored) {
  LogCapture log;
  const Bytes block = RawBlock(kNetBlockMagicQos, 28, ReportBody(), true);
  EXPECT_EQ(0, ch->OnRecvData(static_cast<int>(block.size()), block.data()));
  log.Settle();
  EXPECT_EQ(1, log.Count("check error. block crc="));
  EXPECT_EQ(1, log.Count("Recv invalid packet!, Len:28"));
  EXPECT_EQ(0, ch->IsReportHeard());
  EXPECT_EQ(kSlicePeerLossUnknown, ch->GetPeerLoss());
  EXPECT_EQ(30, ch->GetRedundancy());
}

// The look a receive thread takes at a datagram from a sender it does not
// follow yet: a quality report passes, nothing else does, and looking
// changes nothing.
TEST_F(Channel, IsReportDatagramPassesOnlyCheckedReportsAndOnlyLooks) {
  // The samples are real outputs, a sent report and a sent 100-byte data datagram, each changed in
  // one place.
  ASSERT_EQ(1, ch->SendReport());
  const Bytes report = ch->wire.datagrams.back();
  const Bytes block(100, 0x5A);
  ASSERT_EQ(1, ch->SendData(static_cast<int>(block.size()), block.data(), 0, 0));
  const Bytes data = ch->wire.datagrams.back();
  auto edit = [](Bytes d, size_t at, uint8_t value) {
    d.at(at) = value;
    return d;
  };
  struct Row {
    const char* name;
    Bytes d;
    int expect;
  } rows[] = {
      {"AReport", report, 1},
      {"AReportWithABrokenCrc", edit(report, kRtpChannelHeaderBytes, report[kRtpChannelHeaderBytes] ^ 0xFF), 0},
      {"AReportCutShort", Bytes(report.begin(), report.end() - 1), 0},
      {"AReportWithTheVideoType", edit(report, 1, static_cast<uint8_t>((report[1] & 0x80) | kRtpPtVideo)), 0},
      {"AReportOfVersionOne", edit(report, 0, static_cast<uint8_t>((report[0] & 0x3F) | 0x40)), 0},
      {"ADataBlock", data, 0},
      {"ADataBlockLabelledAReport", edit(data, 1, static_cast<uint8_t>((data[1] & 0x80) | kRtpPtQosReport)), 0},
      {"ShorterThanAHeader", Bytes(report.begin(), report.begin() + 5), 0},
      {"Empty", Bytes(), 0},
  };
  // Every row is only looked at. No log line mentions invalid or crc, no block counts as rejected
  // and no report counts as heard.
  LogCapture log;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // An empty sample passes a null pointer with length 0.
    EXPECT_EQ(r.expect, ch->IsReportDatagram(r.d.empty() ? nullptr : r.d.data(), static_cast<int>(r.d.size())));
  }
  log.Settle();
  EXPECT_EQ(0, log.Count("invalid"));
  EXPECT_EQ(0, log.Count("crc"));
  EXPECT_EQ(0, ch->IsReportHeard());
  EXPECT_EQ(0u, ch->GetRejectedBlocks());
  EXPECT_EQ(kSlicePeerLossUnknown, ch->GetPeerLoss());

  // A channel in sliced mode wants the sliced head.
  ProbeChannel sliced(kRtpPtVideo);
  // A sliced channel expects the 28-byte sliced head, so it refuses the unsliced report, and the
  // unsliced channel refuses the sliced report.
  ASSERT_EQ(1, sliced.CreateRecorded(1));
  EXPECT_EQ(0, sliced.IsReportDatagram(report.data(), static_cast<int>(report.size())));
  ASSERT_EQ(1, sliced.SendReport());
  const Bytes slicedReport = sliced.wire.datagrams.back();
  EXPECT_EQ(1, sliced.IsReportDatagram(slicedReport.data(), static_cast<int>(slicedReport.size())));
  EXPECT_EQ(0, ch->IsReportDatagram(slicedReport.data(), static_cast<int>(slicedReport.size())));
  sliced.Destroy();
}

// ---- A flood of malformed datagrams -------------------------------------------------------

// Every line a malformed datagram can cause on the receive path is thinned on
// the channel's tick: 20,000 of them over five simulated seconds write each
// of its lines five times, the first at once and then one a second carrying
// the 3,999 left out since the one before.
struct FloodRow {
  const char* name;
  Bytes (*datagram)(uint16_t i);   // the i-th datagram of the flood
  std::vector<std::string> lines;  // what each line starts with
};

void PrintTo(const FloodRow& row, std::ostream* os) { *os << row.name; }

class ChannelFlood : public ::testing::TestWithParam<FloodRow> {};

// FEC groups of ten following the primed group 1, so that the flood's
// blocks pass the decoder in order.
uint8_t GroupOf(uint16_t i) { return static_cast<uint8_t>(2 + i / 10); }

constexpr uint32_t kFloodDatagrams = 20000;
constexpr uint32_t kFloodPerMs = 4;
// Datagrams at 4 per millisecond last 5000 ms of tick, and each thinning interval in that span
// allows one line.
constexpr uint32_t kFloodLines = kFloodDatagrams / kFloodPerMs / kLogThinIntervalMs;  // 5

// Each row floods 20000 copies of one malformed datagram. Each expected line must appear 5 times:
// once at the start, then once per interval reporting 3999 left out, which is 4000 arrivals less
// the one written. No line may report 3998, and all buffers must be back afterwards.
TEST_P(ChannelFlood, WritesEachLineOncePerSecondWithTheCountLeftOut) {
  const FloodRow& row = GetParam();
  ProbeChannel ch(kRtpPtVideo);
  ch.clock.nowMs = 100000;
  ASSERT_EQ(1, ch.CreateRecorded());
  ch.sink.keep = false;
  // A few good datagrams first, so that the reordering has an output to be
  // behind and the FEC decoder has started.
  for (uint16_t s = 1000; s < 1010; ++s) {
    Bytes d = ChannelDatagram(kRtpPtVideo, s, Block(), 1, 10, static_cast<uint8_t>(s - 1000));
    ASSERT_EQ(0, ch.InputPacket(d.data(), static_cast<int>(d.size())));
  }
  // Moving the tick 5 intervals past the priming keeps any earlier line from holding back the
  // flood's first line.
  ch.clock.Advance(5 * kLogThinIntervalMs);
  LogCapture log;
  for (uint32_t i = 0; i < kFloodDatagrams; ++i) {
    // Four datagrams arrive per millisecond of tick.
    if (i != 0 && i % kFloodPerMs == 0) ch.clock.Advance(1);
    Bytes d = row.datagram(static_cast<uint16_t>(i));
    ch.InputPacket(d.data(), static_cast<int>(d.size()));
  }
  log.Settle();
  for (const std::string& line : row.lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(static_cast<int>(kFloodLines), log.Count(line));
  }
  EXPECT_EQ(static_cast<int>((kFloodLines - 1) * row.lines.size()), log.Count("[3999 like it left out]"));
  EXPECT_EQ(0, log.Count("[3998 like it left out]"));
  EXPECT_EQ(ch.PoolCount(), ch.PoolFreeAfterRelease());
  ch.Destroy();
}

// Each row is built so that only its intended check fails. Number 1005 lies behind output already
// given, and a group size of 0 is refused by the decoder. The last two rows carry valid FEC words
// in groups of ten, so the block head check sees a 5-byte block, or magic 0x1234, which is logged
// as 4660.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelFlood,
    ::testing::Values(
        FloodRow{"AnotherPayloadType",
                 [](uint16_t i) { return RtpBytes(0x80, 99, i, {}, Block()); },
                 {"Recv invalid rtp packet!!! payload:99", "Recv invalid rtp packet, maybe attack"}},
        FloodRow{"NothingBehindTheFixedHeader",
                 [](uint16_t i) { return RtpBytes(0x80, kRtpPtVideo, i, {}, {}); },
                 {"Recv invalid rtp packet with invalid len:12", "Recv invalid rtp packet, maybe attack"}},
        FloodRow{"AnExtensionLongerThanTheDatagram",
                 [](uint16_t i) {
                   return RtpBytes(0x90, kRtpPtVideo, i, Bytes{0, 18, 0xFF, 0xFF}, Block());
                 },
                 {"Recv invalid rtp packet with header len:", "Recv invalid rtp packet, maybe attack"}},
        FloodRow{"ALongerDatagramThanAPoolBuffer",
                 [](uint16_t i) { return ChannelDatagram(kRtpPtVideo, i, Bytes(kPacketBufDataBytes - 7, 1)); },
                 {"RTP packet invalid, tRtpPara.len:2061"}},
        FloodRow{"ANumberJustBehindTheLastOutput",
                 [](uint16_t) { return ChannelDatagram(kRtpPtVideo, 1005, Block(), 1, 10, 5); },
                 {"Qos: ErrorD:"}},
        FloodRow{
            "AFecGroupSizeOfZero",
            [](uint16_t i) { return ChannelDatagram(kRtpPtVideo, static_cast<uint16_t>(1010 + i), Block(), 2, 0, 0); },
            {"FEC Dec recv invalid packet with group size:0"}},
        FloodRow{"ABlockHeadShorterThanSixteenBytes",
                 [](uint16_t i) {
                   return ChannelDatagram(kRtpPtVideo, static_cast<uint16_t>(1010 + i), Bytes(5, 1), GroupOf(i), 10,
                                          static_cast<uint8_t>(i % 10));
                 },
                 {"Recv invalid packet!, Len:5"}},
        FloodRow{"ABlockOfAnUnknownKind",
                 [](uint16_t i) {
                   return ChannelDatagram(kRtpPtVideo, static_cast<uint16_t>(1010 + i),
                                          RawBlock(0x1234, 4, Bytes(4, 1)), GroupOf(i), 10,
                                          static_cast<uint8_t>(i % 10));
                 },
                 {"Recv Type invalid:4660"}}),
    [](const ::testing::TestParamInfo<FloodRow>& info) { return std::string(info.param.name); });

// The CRC covers only the 4-byte nonce: bytes 12-15 of a 16-byte head, or bytes 24-27 of a 28-byte
// sliced head. It is stored little-endian in the first four bytes. Changing the size byte still
// passes the check; changing a nonce byte fails it.
TEST(BlockCrc, PackAndCheckCoverOnlyTheNonceOfEitherHead) {
  uint8_t head[kNetBlockHeadBytes] = {};
  const T_NetBlockHead h{0, kNetBlockMagicData, 10, 777};
  NetBlockHead_Write(head, &h);
  EXPECT_EQ(1, ZQRC_Pack_Netblock_CRC(head));
  EXPECT_EQ(NetBlock_Crc32(head + 12, 4), GetLe32(head));
  EXPECT_EQ(1, ZQRC_Check_Netblock_CRC(head));
  head[8] ^= 0xFF;  // the size is not covered
  EXPECT_EQ(1, ZQRC_Check_Netblock_CRC(head));
  head[13] ^= 0x01;
  EXPECT_EQ(0, ZQRC_Check_Netblock_CRC(head));

  uint8_t slice[kNetSliceHeadBytes] = {};
  const T_NetSliceHead s{0, kNetBlockMagicData, 10, 1, 2, 0, 555};
  NetSliceHead_Write(slice, &s);
  EXPECT_EQ(1, ZQRC_Pack_Netblock_CRC_Fua(slice));
  EXPECT_EQ(NetBlock_Crc32(slice + 24, 4), GetLe32(slice));
  EXPECT_EQ(1, ZQRC_Check_Netblock_CRC_Fua(slice));
  EXPECT_EQ(0, ZQRC_Check_Netblock_CRC(slice)) << "a sliced head's CRC is not over bytes 12..15";
  slice[26] ^= 0x01;
  EXPECT_EQ(0, ZQRC_Check_Netblock_CRC_Fua(slice));
}

// ---- Redundancy adaptation ----------------------------------------------------------------

struct AdaptStep {
  // The offset is added to the redundancy before it is applied.
  int offset;
  // The loss the peer reports.
  uint32_t loss;
  int redundancy;
};

struct AdaptRow {
  const char* name;
  bool autoFec;
  int start;  // SetFecRedundancy
  std::vector<AdaptStep> steps;
};

void PrintTo(const AdaptRow& row, std::ostream* os) { *os << row.name; }

class RedundancyAdaptation : public ::testing::TestWithParam<AdaptRow> {};

// Each report applies one step. The redundancy held by the channel and by the encoder must agree,
// and the peer loss reads back as sent.
TEST_P(RedundancyAdaptation, FollowsThePeersLossFallingAtMostTenPerReport) {
  const AdaptRow& row = GetParam();
  ProbeChannel ch(kRtpPtVideo);
  ASSERT_EQ(1, ch.CreateRecorded());
  ASSERT_EQ(1, ch.SetFecRedundancy(row.start));
  if (row.autoFec) ch.EnableAutoFec();
  int n = 0;
  for (const AdaptStep& s : row.steps) {
    SCOPED_TRACE(++n);
    ch.SetRedundancyOffset(static_cast<uint8_t>(s.offset));
    const Bytes report = ReportBlock(T_QosReport{s.loss, 1, 0, 0, 0, 0, 0});
    ASSERT_EQ(1, ch.OnRecvData(static_cast<int>(report.size()), report.data()));
    EXPECT_EQ(s.redundancy, ch.GetRedundancy());
    EXPECT_EQ(static_cast<int32_t>(s.loss), ch.GetPeerLoss());
    uint8_t inEncoder = 0;
    ASSERT_EQ(0, FecEncode_GetParam(&inEncoder, &ch, kFecParamRedundancy));
    EXPECT_EQ(s.redundancy, inEncoder);
  }
  ch.Destroy();
}

// With automatic FEC, loss up to 15 aims at 30, 16-25 at 40, and 26 or more at 50. Rises apply at
// once; falls go at most 10 per report. Loss of 100 or more keeps the current value as the base,
// so an offset of 30 climbs to 60, 90, then caps at 100. Without automatic FEC the base is the set
// value plus the offset, e.g. 30 + 25 = 55, then 45, 35, 30.
INSTANTIATE_TEST_SUITE_P(
    Table, RedundancyAdaptation,
    ::testing::Values(
        AdaptRow{"AutoFallsByTenPerReport", true, 50, {{0, 10, 40}, {0, 10, 30}, {0, 10, 30}}},
        AdaptRow{"AutoRisesAtOnce", true, 30, {{0, 20, 40}, {0, 26, 50}, {0, 99, 50}}},
        AdaptRow{"AutoBands", true, 30, {{0, 15, 30}, {0, 16, 40}, {0, 25, 40}, {0, 26, 50}}},
        AdaptRow{"FixedWithOffset", false, 30, {{25, 0, 55}, {0, 0, 45}, {0, 0, 35}, {0, 0, 30}}},
        AdaptRow{"TotalLossKeepsTheCurrentValue", true, 30, {{0, 100, 30}, {0, 5000, 30}}},
        AdaptRow{"TotalLossWithOffsetClimbsToAHundred", true, 30, {{30, 100, 60}, {30, 100, 90}, {30, 100, 100}}},
        AdaptRow{"OffsetCappedAtAHundred", false, 90, {{50, 0, 100}}},
        AdaptRow{"SmallCurrentFallsAtOnce", false, 10, {{0, 0, 10}}}),
    [](const ::testing::TestParamInfo<AdaptRow>& info) { return std::string(info.param.name); });

// Loss alternating between 26 and 20 swings the automatic value between 50 and 40 on every report.
// At one report per ms, the line comes at once and again at 1000 and 2000 ms, each later line with
// 999 left out.
TEST(RedundancyAdaptationFlood, ReportsThatFlapTheRedundancyWriteItsLineOnceASecondWithTheCountLeftOut) {
  // 3,000 reports, one per millisecond of the channel's tick, whose loss
  // moves the automatic redundancy between 40 and 50 every time: every one
  // is applied, the line is written once a second.
  ProbeChannel ch(kRtpPtVideo);
  ch.clock.nowMs = 100000;
  ASSERT_EQ(1, ch.CreateRecorded());
  ASSERT_EQ(1, ch.SetFecRedundancy(40));
  ch.EnableAutoFec();
  LogCapture log;
  for (uint32_t i = 0; i < 3000; ++i) {
    const uint32_t loss = (i % 2 == 0) ? 26 : 20;
    const Bytes report = ReportBlock(T_QosReport{loss, 1, 0, 0, 0, 0, 0});
    ASSERT_EQ(1, ch.OnRecvData(static_cast<int>(report.size()), report.data()));
    ASSERT_EQ(i % 2 == 0 ? 50 : 40, ch.GetRedundancy());
    ch.clock.Advance(1);
  }
  log.Settle();
  EXPECT_EQ(3, log.Count("Remote Lost packet ratio:"));
  EXPECT_EQ(2, log.Count("[999 like it left out]"));
  ch.Destroy();
}

// From 50 toward 30 the step stops at 40. From 35 the gap is only 5, so it lands on 30 directly.
TEST(RedundancyChoice, FallsAtMostTenOnlyFromAboveTen) {
  EXPECT_EQ(30, SliceCommn_NextRedundancy(0, 1, 10, 30, 0));  // rises at once
  EXPECT_EQ(40, SliceCommn_NextRedundancy(0, 1, 50, 30, 0));
  EXPECT_EQ(30, SliceCommn_NextRedundancy(0, 0, 35, 30, 0));
}

// ---- Round-trip time ------------------------------------------------------------------------

T_TimePair At(uint32_t tick) { return TickToTimePair(tick); }

// Round trip = (our arrival − our send) − (peer send − peer receive), with each difference taken
// in unsigned 32-bit ticks of a single clock, so clock offsets and wraps drop out. For example, 80
// ms away and 30 ms held give 50, and a hold from 0xFFFFFFF0 to 0x10 is 32 ms, giving 48. A hold
// longer than the time away, an answer before the report, or reversed peer times returns 0 and
// leaves the output untouched.
TEST(RoundTrip, IsTheTimeAwayMinusThePeersHoldTimeInEitherClock) {
  struct Row {
    const char* name;
    uint32_t sent;      // our clock: the report the peer answered left
    uint32_t peerRecv;  // peer clock: it arrived there
    uint32_t peerSend;  // peer clock: the answer left
    uint32_t now;       // our clock: the answer arrived
    int ok;
    uint32_t rtt;
  };
  const Row rows[] = {
      {"clocks hours apart", 3600000, 25200000, 25200030, 3600080, 1, 50},
      {"our clock passes 2^31", 0x7FFFFFF0u, 1000, 1030, 0x80000040u, 1, 50},
      {"peer clock passes 2^31", 5000, 0x7FFFFFF0u, 0x80000010u, 5080, 1, 48},
      {"our clock wraps", 0xFFFFFFF0u, 1000, 1030, 0x00000040u, 1, 50},
      {"peer clock wraps", 5000, 0xFFFFFFF0u, 0x00000010u, 5080, 1, 48},
      {"held longer than away", 1000, 1000, 1100, 1050, 0, 0},
      {"answer before the report", 1000, 1000, 1010, 900, 0, 0},
      {"peer times reversed", 1000, 2000, 1990, 1100, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A marker that shows whether a refused pair writes to the output.
    uint32_t rtt = 12345;
    EXPECT_EQ(r.ok, SliceCommn_RttFromPairs(At(r.now), At(r.sent), At(r.peerSend), At(r.peerRecv), &rtt));
    EXPECT_EQ(r.ok ? r.rtt : 12345u, rtt);
  }
}

// Two channels back to back over loopback UDP sockets, each on its own
// simulated clock.
class LoopbackPair : public ::testing::Test {
 protected:
  // One side of the pair: a channel plus a UDP socket connected to the other side's port.
  struct End {
    ProbeChannel ch{kRtpPtVideo};
    plat::SockHandle sock = plat::kInvalidSocket;
    uint16_t port = 0;
    uint16_t peerPort = 0;
  };

  // This is the channel's send callback. pUser is the End whose socket sends, and the flag word is
  // ignored.
  static int SendTo(int nLen, const uint8_t* pData, void* pUser, int) {
    return plat::SockSend(static_cast<End*>(pUser)->sock, pData, nLen);
  }

  void SetUp() override {
    for (End* e : {&a, &b}) {
      e->sock = plat::SockCreate(plat::SockType::kUdp);
      ASSERT_NE(plat::kInvalidSocket, e->sock);
      ASSERT_EQ(0, plat::SockBindAny(e->sock, 0));
      plat::Ipv4Addr local;
      ASSERT_EQ(0, plat::SockGetName(e->sock, &local));
      e->port = local.port;
    }
    a.peerPort = b.port;
    b.peerPort = a.port;
    for (End* e : {&a, &b}) {
      plat::Ipv4Addr to;
      to.ip = 0x7F000001u;
      to.port = e->peerPort;
      ASSERT_EQ(0, plat::SockConnect(e->sock, to));
    }
    ASSERT_EQ(1, a.ch.Create(0, &a.ch.sink, nullptr, &SendTo, &a));
    ASSERT_EQ(1, b.ch.Create(0, &b.ch.sink, nullptr, &SendTo, &b));
  }

  void TearDown() override {
    a.ch.Destroy();
    b.ch.Destroy();
    for (End* e : {&a, &b}) plat::SockClose(e->sock);
  }

  // Receives one datagram on `e`'s socket and hands it to its channel.
  void Deliver(End& e) {
    bool readable = false;
    // Waits up to 5000 ms for one datagram, so a lost datagram fails the test instead of hanging
    // it.
    ASSERT_EQ(1, plat::SockPollOne(e.sock, true, false, false, 5000, &readable, nullptr, nullptr));
    uint8_t buf[2048];
    plat::Ipv4Addr from;
    const int n = plat::SockRecvFrom(e.sock, buf, sizeof buf, &from);
    ASSERT_GT(n, 0);
    EXPECT_EQ(0, e.ch.InputPacket(buf, n));
  }

  // Time passes on both sides alike.
  void Pass(uint32_t ms) {
    a.ch.clock.Advance(ms);
    b.ch.clock.Advance(ms);
  }

  // `from` sends a report that reaches `to` after `transitMs`.
  void Report(End& from, End& to, uint32_t transitMs) {
    ASSERT_EQ(1, from.ch.SendReport());
    Pass(transitMs);
    Deliver(to);
  }

  End a;
  End b;
};

// A's first report reaches B after 20 ms. B answers 30 ms later and the answer takes 25 ms, so A
// measures 75 ms away less 30 ms held, which is 45. In the same way B gets 25 + 40 = 65. The
// chosen clock values put the 2^31 point and the wrap inside a round trip.
TEST_F(LoopbackPair, RoundTripEqualsTheTransitTimesWhateverTheClocksSay) {
  struct Row {
    const char* name;
    uint32_t clockA;
    uint32_t clockB;
  };
  const Row rows[] = {{"hours apart", 3u * 3600000u, 11u * 3600000u},
                      {"A about to pass 2^31", 0x7FFFFF00u, 5000u},
                      {"B about to wrap", 7000u, 0xFFFFFF80u}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    a.ch.clock.nowMs = r.clockA;
    b.ch.clock.nowMs = r.clockB;
    // The first report carries no echo: it gives no round trip.
    Report(a, b, 20);
    EXPECT_EQ(1, b.ch.IsReportHeard());
    EXPECT_EQ(0u, b.ch.GetRttMs());
    EXPECT_EQ(0, a.ch.IsReportHeard());
    // B holds it 30 ms, the answer travels 25 ms.
    Pass(30);
    Report(b, a, 25);
    EXPECT_EQ(20u + 25u, a.ch.GetRttMs());
    EXPECT_EQ(1, a.ch.IsReportHeard());
    // The other way round: A holds B's report 10 ms, 40 ms back to B.
    Pass(10);
    Report(a, b, 40);
    EXPECT_EQ(25u + 40u, b.ch.GetRttMs());
    // Reset the echo state for the next row.
    a.ch.Destroy();
    b.ch.Destroy();
    ASSERT_EQ(1, a.ch.Create(0, &a.ch.sink, nullptr, &SendTo, &a));
    ASSERT_EQ(1, b.ch.Create(0, &b.ch.sink, nullptr, &SendTo, &b));
  }
}

// A's round trip starts at 20 + 10 = 30. A then sees its report away only 5 + 5 = 10 ms against
// B's 100 ms hold. The negative result is discarded and 30 stays.
TEST_F(LoopbackPair, AReportWhoseTimesGiveANegativeRoundTripLeavesItUnchanged) {
  a.ch.clock.nowMs = 10000;
  b.ch.clock.nowMs = 500000;
  Report(a, b, 20);
  Pass(30);
  Report(b, a, 10);
  ASSERT_EQ(30u, a.ch.GetRttMs());
  Report(a, b, 5);
  // B's clock runs ahead: it claims to have held this report 100 ms, while
  // A sees the answer 10 ms after sending.
  b.ch.clock.Advance(100);
  Report(b, a, 5);
  EXPECT_EQ(30u, a.ch.GetRttMs());
  EXPECT_EQ(1, a.ch.IsReportHeard());
}

// ---- End to end ----------------------------------------------------------------------------

TEST(EndToEnd, EveryBlockArrivesOnceAndInOrderDespiteLossWithFec) {
  ProbeChannel tx(kRtpPtVideo, kFecVideoSaveRingEntries, "Video");
  ProbeChannel rx(kRtpPtVideo, 0, "VideoRx");
  rx.SetPacketBufferCount(400);
  ASSERT_EQ(1, tx.CreateRecorded());
  ASSERT_EQ(1, rx.CreateRecorded());
  ASSERT_EQ(1, tx.SetFecGroupSize(8));
  ASSERT_EQ(1, tx.SetFecRedundancy(50));  // groups of 8 + 4
  tx.SetNextSequence(65500);               // the series wraps on the way
  const int kBlocks = 400;
  std::vector<Bytes> sent;
  for (int i = 0; i < kBlocks + 16; ++i) {
    sent.push_back(Pattern(200 + static_cast<size_t>(i % 300), static_cast<uint8_t>(i)));
    ASSERT_EQ(1, tx.SendData(static_cast<int>(sent.back().size()), sent.back().data(), 0, 0));
  }
  // Two of every twelve datagrams are lost, at varying places; the first
  // group (before it the decoder has no group to rebuild) and the last
  // groups arrive whole.
  size_t dropped = 0;
  for (size_t i = 0; i < tx.wire.datagrams.size(); ++i) {
    const size_t inGroup = i % 12;
    const bool lost = i >= 12 && i < static_cast<size_t>(kBlocks) * 12 / 8 &&
                      (inGroup == (i / 12) % 12 || inGroup == ((i / 12) * 5 + 3) % 12);
    // The receiver's tick moves 10 ms for every datagram, whether it is lost or not.
    rx.clock.Advance(10);
    if (lost) {
      ++dropped;
      continue;
    }
    Bytes d = tx.wire.datagrams[i];
    ASSERT_EQ(0, rx.InputPacket(d.data(), static_cast<int>(d.size())));
  }
  ASSERT_EQ(98u, dropped);
  ASSERT_GE(rx.sink.blocks.size(), static_cast<size_t>(kBlocks));
  EXPECT_EQ(0, rx.m_nLost);
  for (int i = 0; i < kBlocks; ++i) {
    ASSERT_EQ(sent[static_cast<size_t>(i)], rx.sink.blocks[static_cast<size_t>(i)]) << "block " << i;
  }
  EXPECT_EQ(rx.PoolCount(), rx.PoolFreeAfterRelease());
  tx.Destroy();
  rx.Destroy();
}

// ---- Callbacks -----------------------------------------------------------------------------

void Count(void* user) { ++*static_cast<int*>(user); }

// The repeated key-frame request does not call back a second time. Group 3 of 8 receives positions
// 0, 1 and 4 with no parity, so it cannot be rebuilt. Group 4 then arrives 100 ms per datagram,
// and the unrecoverable callback fires exactly once.
TEST(ChannelCallbacks, KeyFrameRequestsAndUnrecoverableLossReachTheirCallbacks) {
  ProbeChannel ch(kRtpPtVideo, kFecVideoSaveRingEntries);
  ASSERT_EQ(1, ch.CreateRecorded());
  ch.OnRemoteIdrRequest();  // none set: nothing happens
  int idr = 0;
  int lost = 0;
  ch.SetIdrRequestCallback(&Count, &idr);
  ch.SetUnrecoverableCallback(&Count, &lost);
  T_NackRequest req{kNackMagic, 7, kNackTypeKeyFrame, 1, 0, 0};
  FecEncode_OnNackRequest(&req, &ch);
  FecEncode_OnNackRequest(&req, &ch);  // a repeated copy
  EXPECT_EQ(1, idr);
  // A group of 8 with two media and no parity, then the next group.
  uint16_t seq = 100;
  for (uint8_t pos : {0, 1, 4}) {
    Bytes d = ChannelDatagram(14, static_cast<uint16_t>(seq + pos), Block(), 3, 8, pos);
    ASSERT_EQ(0, ch.InputPacket(d.data(), static_cast<int>(d.size())));
  }
  for (uint8_t pos = 0; pos < 8; ++pos) {
    ch.clock.Advance(100);
    Bytes d = ChannelDatagram(14, static_cast<uint16_t>(seq + 8 + pos), Block(), 4, 8, pos);
    ASSERT_EQ(0, ch.InputPacket(d.data(), static_cast<int>(d.size())));
  }
  EXPECT_EQ(1, lost);
  ch.Destroy();
}

// Blocks of 300 bytes, with a report every 40 blocks, fill the save ring once and go 50 beyond it.
// The 60 numbers requested from 300 before the end are resent when the next packet goes out. Each
// is resent byte for byte apart from the type, which is raised by 100 modulo 128 with the top bit
// kept. Each goes out with flag 1 and is followed by the report.
TEST(ChannelRetransmission, ResendsTheDatagramsAsSentWithTheTypeRaisedByAHundred) {
  ProbeChannel ch(kRtpPtVideo, kFecVideoSaveRingEntries, "Video");
  ASSERT_EQ(1, ch.CreateRecorded());
  // Media, parity and reports until the store has been filled once.
  for (int i = 0; ch.wire.datagrams.size() < kFecVideoSaveRingEntries + 50; ++i) {
    ASSERT_EQ(1, ch.SendData(300, Pattern(300, static_cast<uint8_t>(i)).data(), 0, 0));
    if (i % 40 == 0) {
      ASSERT_EQ(1, ch.SendReport());
    }
  }
  const std::vector<Bytes> sent = ch.wire.datagrams;
  const size_t from = sent.size() - 300;  // a report, parity and media among them
  const uint16_t first = GetBe16(&sent[from][2]);
  const uint16_t last = static_cast<uint16_t>(first + 59);
  const T_NackRequest req{kNackMagic, 1, kNackTypeRetransmit, 1, first, last};
  FecEncode_OnNackRequest(&req, &ch);
  ASSERT_EQ(1, ch.SendReport());  // the next packet out carries the request
  ASSERT_EQ(sent.size() + 60 + 1, ch.wire.datagrams.size());
  std::set<int> types;
  for (size_t i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    Bytes expected = sent[from + i];
    types.insert(expected[1] & 0x7F);
    // Keeps the top bit and adds 100 to the 7-bit type.
    expected[1] = static_cast<uint8_t>((expected[1] & 0x80) | (((expected[1] & 0x7F) + 100) & 0x7F));
    EXPECT_EQ(expected, ch.wire.datagrams[sent.size() + i]);
    EXPECT_EQ(1, ch.wire.flags[sent.size() + i]) << "the flag word of the packet being sent";
  }
  EXPECT_EQ((std::set<int>{kRtpPtVideo, kRtpPtFecParity, kRtpPtQosReport}), types);
  EXPECT_EQ(kRtpPtQosReport, ch.wire.datagrams.back()[1] & 0x7F);
  ch.Destroy();
}

// The requester supplies the round trip and receives retransmission ranges unchanged. A channel
// created without a requester reports 0 and ignores requests.
TEST(ChannelCallbacks, RequestsAndRoundTripGoToTheRequester) {
  ProbeChannel ch(kRtpPtVideo);
  ASSERT_EQ(1, ch.CreateRecorded());
  ch.requester.rtt = 42;
  EXPECT_EQ(42u, ch.GetRemoteRtt());
  ch.NeedRemoteRetrans(65535, 2);
  ASSERT_EQ(1u, ch.requester.requests.size());
  EXPECT_EQ(65535, ch.requester.requests[0].first);
  EXPECT_EQ(2, ch.requester.requests[0].second);
  ch.Destroy();
  ProbeChannel bare(kRtpPtVideo);
  ASSERT_EQ(1, bare.Create(0, &bare.sink, nullptr, &WireRecorder::Send, &bare.wire));
  EXPECT_EQ(0u, bare.GetRemoteRtt());
  bare.NeedRemoteRetrans(1, 2);
  bare.Destroy();
}

// The holders forward packets and notifications to plain callbacks along with the user pointer. A
// missing notify callback yields 0, and null requester callbacks make the requester do nothing and
// report 0. The base requester class forwards neither requests nor the round trip.
TEST(ChannelHolders, SinksAndRequestersForwardToTheirCallbacks) {
  struct Seen {
    int packets = 0;
    int len = 0;
    uint16_t first = 0, last = 0;
  } seen;
  auto packet = [](void* u, int n, const uint8_t*) {
    ++static_cast<Seen*>(u)->packets;
    static_cast<Seen*>(u)->len = n;
  };
  auto notify = [](void*) -> int32_t { return 9; };
  auto request = [](void* u, uint16_t f, uint16_t l) {
    static_cast<Seen*>(u)->first = f;
    static_cast<Seen*>(u)->last = l;
  };
  auto rtt = [](void*) -> uint32_t { return 33; };
  CZQVideoReciveProcess video(packet, notify, &seen);
  CZQAudioReciveProcess audio(packet, nullptr, &seen);
  const uint8_t byte = 1;
  video.OnPacketRecv(5, &byte);
  audio.OnPacketRecv(6, &byte);
  EXPECT_EQ(2, seen.packets);
  EXPECT_EQ(6, seen.len);
  EXPECT_EQ(9, video.OnSecondaryNotify());
  EXPECT_EQ(0, audio.OnSecondaryNotify());
  CZQNeedRemoteRetransRequest req(request, rtt, &seen);
  req.RequestRetrans(3, 4);
  EXPECT_EQ(3, seen.first);
  EXPECT_EQ(4, seen.last);
  EXPECT_EQ(33u, req.GetRtt());
  CZQNeedRemoteRetransRequest empty(nullptr, nullptr, nullptr);
  empty.RequestRetrans(1, 2);
  EXPECT_EQ(0u, empty.GetRtt());
  CZQNeedRemoteRetransRequestBase base(request, rtt, &seen);
  base.RequestRetrans(7, 8);
  EXPECT_EQ(3, seen.first);
  EXPECT_EQ(0u, base.GetRtt());
}

// The high 32 bits hold seconds and the low 32 bits microseconds, so 2 s and 345999 µs read as
// 2345 ms, with the fraction truncated.
TEST(ChannelRtt, ReadsTheStoredPairAsMilliseconds) {
  ProbeChannel ch(kRtpPtVideo);
  ch.m_nRtt = (uint64_t{2} << 32) | 345999u;
  EXPECT_EQ(2345u, ch.GetRttMs());
}

// ---- Sliced mode ---------------------------------------------------------------------------

// Sliced channels whose smoother worker is taken away, so that slices go out
// at once on the calling thread.
class SlicedPair : public ::testing::Test {
 protected:
  // With FEC off on the sender each slice is exactly one datagram, so a datagram index is a slice
  // index.
  void SetUp() override {
    ASSERT_EQ(1, tx.CreateRecorded(1));
    ASSERT_EQ(1, rx.CreateRecorded(1));
    delete tx.m_pSmoother;
    tx.m_pSmoother = nullptr;
    tx.m_bFecOn = 0;
  }
  void TearDown() override {
    tx.Destroy();
    rx.Destroy();
  }
  // Hands the blocks of the given datagrams straight to the channel, past
  // reordering (which would hold a slice after a gap).
  void FeedBlocks(const std::vector<size_t>& which) {
    for (size_t i : which) {
      const Bytes& d = tx.wire.datagrams.at(i);
      rx.OnRecvData(static_cast<int>(d.size()) - kRtpChannelHeaderBytes, d.data() + kRtpChannelHeaderBytes);
    }
  }
  void Feed(const std::vector<size_t>& which) {
    for (size_t i : which) {
      Bytes d = tx.wire.datagrams.at(i);
      ASSERT_EQ(0, rx.InputPacket(d.data(), static_cast<int>(d.size())));
    }
  }
  // Builds the expected frame from the chosen 1000-byte slices; the last slice may be shorter.
  static Bytes Concat(const Bytes& block, const std::vector<int>& slices) {
    Bytes out;
    for (int s : slices) {
      const size_t from = static_cast<size_t>(s) * 1000;
      const size_t to = std::min(block.size(), from + 1000);
      out.insert(out.end(), block.begin() + static_cast<long>(from), block.begin() + static_cast<long>(to));
    }
    return out;
  }
  ProbeChannel tx{kRtpPtVideo};
  ProbeChannel rx{kRtpPtVideo};
};

// The 3500 bytes split into slices of 1000, 1000, 1000 and 500. Each datagram holds 20 header
// bytes, the 28-byte sliced head and the slice. Every head carries frame 1, a count of 4 and its
// own index.
TEST_F(SlicedPair, A3500ByteBlockBecomesFourSlicesAndIsReassembled) {
  const Bytes block = Pattern(3500, 5);
  ASSERT_EQ(1, tx.SendData(3500, block.data(), 0, 0));
  ASSERT_EQ(4u, tx.wire.datagrams.size());
  const uint32_t sizes[] = {1000, 1000, 1000, 500};
  for (uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Bytes& d = tx.wire.datagrams[i];
    ASSERT_EQ(20u + 28u + sizes[i], d.size());
    T_NetSliceHead h;
    NetSliceHead_Read(&d[20], &h);
    EXPECT_EQ(kNetBlockMagicData, h.magic);
    EXPECT_EQ(sizes[i], h.size);
    EXPECT_EQ(1u, h.frameCount);
    EXPECT_EQ(4u, h.sliceCount);
    EXPECT_EQ(i, h.sliceIndex);
    EXPECT_EQ(1, ZQRC_Check_Netblock_CRC_Fua(&d[20]));
  }
  Feed({0, 1, 2, 3});
  ASSERT_EQ(1u, rx.sink.blocks.size());
  EXPECT_EQ(block, rx.sink.blocks[0]);
}

// Slice 2 never arrives, and the frame is handed over as slices 0, 1 and 3 joined.
TEST_F(SlicedPair, AFrameWithALostSliceGoesOutWithoutIt) {
  const Bytes block = Pattern(3500, 5);
  ASSERT_EQ(1, tx.SendData(3500, block.data(), 0, 0));
  FeedBlocks({0, 1, 3});
  ASSERT_EQ(1u, rx.sink.blocks.size());
  EXPECT_EQ(Concat(block, {0, 1, 3}), rx.sink.blocks[0]);
}

// The first frame is datagrams 0-3 and the second is 4-6. Slice 0 of the second frame ends the
// first frame after its slices 0 and 1, and the second frame arrives whole.
TEST_F(SlicedPair, ASliceOfAnotherFrameSendsTheIncompleteFrameAndStartsAnew) {
  const Bytes first = Pattern(3500, 5);
  const Bytes second = Pattern(2500, 9);
  ASSERT_EQ(1, tx.SendData(3500, first.data(), 0, 0));
  ASSERT_EQ(1, tx.SendData(2500, second.data(), 0, 0));
  ASSERT_EQ(7u, tx.wire.datagrams.size());
  FeedBlocks({0, 1, 4, 5, 6});
  ASSERT_EQ(2u, rx.sink.blocks.size());
  EXPECT_EQ(Concat(first, {0, 1}), rx.sink.blocks[0]);
  EXPECT_EQ(second, rx.sink.blocks[1]);
}

// The first frame lacks its slice 0, so its slices 1 and 2 are dropped. The second frame,
// datagrams 3-4, arrives whole.
TEST_F(SlicedPair, NothingIsTakenBeforeAFramesFirstSlice) {
  const Bytes first = Pattern(2500, 5);
  const Bytes second = Pattern(1500, 9);
  ASSERT_EQ(1, tx.SendData(2500, first.data(), 0, 0));
  ASSERT_EQ(1, tx.SendData(1500, second.data(), 0, 0));
  FeedBlocks({1, 2, 3, 4});
  ASSERT_EQ(1u, rx.sink.blocks.size());
  EXPECT_EQ(second, rx.sink.blocks[0]);
}

TEST_F(SlicedPair, EveryKindOfGapWritesOneLostLine) {
  // Three frames of three slices each: datagrams 0-2, 3-5, 6-8.
  struct Row {
    const char* name;
    std::vector<size_t> fed;
    int lostLines;
    size_t frames;
  };
  // Each row gives one lost line whatever kind of gap it has. A frame cut short still counts as
  // delivered; a skipped frame does not.
  const Row rows[] = {
      {"nothing lost", {0, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 3},
      {"a skipped index", {0, 2, 3, 4, 5, 6, 7, 8}, 1, 3},
      {"a frame cut short by the next", {0, 1, 3, 4, 5, 6, 7, 8}, 1, 3},
      {"a whole frame skipped", {0, 1, 2, 6, 7, 8}, 1, 2},
      {"a frame cut short and the next skipped", {0, 1, 6, 7, 8}, 1, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    rx.Destroy();
    ASSERT_EQ(1, rx.CreateRecorded(1));
    rx.sink.blocks.clear();
    tx.wire.datagrams.clear();
    for (int f = 0; f < 3; ++f) {
      ASSERT_EQ(1, tx.SendData(2500, Pattern(2500, static_cast<uint8_t>(f)).data(), 0, 0));
    }
    ASSERT_EQ(9u, tx.wire.datagrams.size());
    // The lost line is thinned on the channel's tick: each row in a second
    // of its own.
    rx.clock.Advance(kLogThinIntervalMs);
    LogCapture log;
    FeedBlocks(r.fed);
    log.Settle();
    EXPECT_EQ(r.lostLines, log.Count("packet lost, last packet:"));
    EXPECT_EQ(r.frames, rx.sink.blocks.size());
  }
}

// The report datagram is 20 header bytes, a 28-byte head and a 28-byte body. It goes out with flag
// 1, and the receiver keeps it instead of passing it to the sink.
TEST_F(SlicedPair, ReportsTravelWithASlicedHead) {
  ASSERT_EQ(1, tx.SendReport());
  ASSERT_EQ(1u, tx.wire.datagrams.size());
  EXPECT_EQ(20u + 28u + 28u, tx.wire.datagrams[0].size());
  EXPECT_EQ(1, tx.wire.flags[0]);
  Feed({0});
  EXPECT_EQ(1, rx.IsReportHeard());
  EXPECT_TRUE(rx.sink.blocks.empty());
}

// Within a frame, slices must keep the same count and rise in index. Breaking that returns 0
// without counting as a rejected block, while a slice longer than its datagram fails the head
// check and does count. Slices 0 and 2 of frame 1 give a 20-byte block. Without the reassembly
// buffer every slice is refused.
TEST(SlicedReceive, RefusesBlocksWithoutItsBufferAndInvalidSlices) {
  ProbeChannel rx(kRtpPtVideo);
  ASSERT_EQ(1, rx.CreateRecorded(1));
  auto slice = [](uint32_t frame, uint32_t count, uint32_t index, const Bytes& data) {
    Bytes b(kNetSliceHeadBytes);
    const T_NetSliceHead h{0, kNetBlockMagicData, static_cast<uint32_t>(data.size()), frame, count, index, 17};
    NetSliceHead_Write(b.data(), &h);
    ZQRC_Pack_Netblock_CRC_Fua(b.data());
    b.insert(b.end(), data.begin(), data.end());
    return b;
  };
  auto give = [&](const Bytes& b) { return rx.OnRecvData(static_cast<int>(b.size()), b.data()); };
  EXPECT_EQ(1, give(slice(1, 3, 0, Pattern(10, 1))));
  EXPECT_EQ(0, give(slice(1, 3, 0, Pattern(10, 2)))) << "an index that does not advance";
  EXPECT_EQ(0, give(slice(1, 4, 1, Pattern(10, 2)))) << "another count";
  EXPECT_EQ(0, give(slice(1, 3, 3, Pattern(10, 2)))) << "an index beyond the count";
  EXPECT_EQ(1, give(slice(1, 3, 2, Pattern(10, 3))));
  ASSERT_EQ(1u, rx.sink.blocks.size());
  EXPECT_EQ(20u, rx.sink.blocks[0].size());
  Bytes cut = slice(2, 1, 0, Pattern(10, 1));
  cut.resize(cut.size() - 1);
  EXPECT_EQ(0, give(cut)) << "a slice longer than the datagram";
  EXPECT_EQ(1u, rx.GetRejectedBlocks());
  free(rx.m_pFrameDecStreamBuf);
  rx.m_pFrameDecStreamBuf = nullptr;
  EXPECT_EQ(0, give(slice(3, 1, 0, Pattern(10, 1))));
  rx.Destroy();
}

// Step = ceil(count × 5 / (interval − 5 − overrun)) ms between slices. A result of 3 or less gives
// 0, meaning no pacing, and so do an interval of 5 and no time left.
TEST(Smoother, StepSpreadsAFrameOverItsIntervalInFiveMillisecondSteps) {
  struct Row {
    uint32_t count, interval, overrun, step;
  };
  const Row rows[] = {
      {100, 40, 0, 15},  // ceil(500 / 35)
      {20, 40, 0, 0},    // ceil(100 / 35) = 3: no pacing
      {30, 40, 0, 5},    // ceil(150 / 35)
      {30, 40, 20, 10},  // ceil(150 / 15)
      {30, 5, 0, 0},     // interval too short
      {30, 40, 35, 0},   // no time left
      {30, 40, 36, 0},   // the divisor taken as unsigned: step 1
      {1, 1000, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.count << " " << r.interval << " " << r.overrun);
    EXPECT_EQ(r.step, SliceCommn_SmootherStep(r.count, r.interval, r.overrun));
  }
}

// 25 frames per second set a 40 ms interval. Zero and negative rates leave the previous interval
// in place.
TEST(Smoother, FrameRateSetsTheIntervalAndZeroIsRefused) {
  ProbeChannel ch(kRtpPtVideo);
  ch.SetFrameRateForSmoother(25);
  EXPECT_EQ(40u, ch.m_nFrameIntervalMs.load());
  ch.SetFrameRateForSmoother(0);
  EXPECT_EQ(40u, ch.m_nFrameIntervalMs.load());
  ch.SetFrameRateForSmoother(-5);  // would make a negative interval
  EXPECT_EQ(40u, ch.m_nFrameIntervalMs.load());
}

// The smoother's handler driven on the test thread with a simulated clock
// that moves 2 ms per slice, so no slice ever waits for its step.
TEST(Smoother, CarriesAnOverrunIntoTheNextFrameAndStopsPacingWhileItLags) {
  ProbeChannel ch(kRtpPtVideo);
  ch.SetFrameRateForSmoother(10);  // 100 ms per frame
  ASSERT_EQ(1, ch.CreateRecorded(1));
  delete ch.m_pSmoother;
  ch.m_pSmoother = nullptr;
  ch.m_bFecOn = 0;
  // This is the channel's own frame count; heads with a lower count show how far sending lags
  // behind.
  ch.m_nFrameCount = 10;
  ch.clock.nowMs = 50000;
  LogCapture log;
  struct Frame {
    const char* name;
    uint32_t frameCount;  // in the slices' heads
    uint32_t step;        // after the first slice
    uint32_t overrun;     // after the last slice
    int32_t paceAllowed;  // after the last slice
  };
  const Frame frames[] = {
      // ceil(76 * 5 / 95) = 4; 76 slices take 150 ms: 50 ms over.
      {"first frame", 10, 4, 50, 1},
      // ceil(380 / (100 - 50 - 5)) = 9; it lags 5 frames: pacing stops.
      {"after the overrun", 5, 9, 50, 0},
      // no pacing: no step, no overrun; caught up again.
      {"while lagging", 9, 0, 0, 1},
      {"paced again", 10, 4, 50, 1},
  };
  size_t sent = 0;
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.name);
    // Each frame has 76 slices 2 ms apart, which is 150 ms from first to last against a 100 ms
    // interval.
    for (uint32_t i = 0; i < 76; ++i) {
      uint8_t slice[kNetSliceHeadBytes + 10] = {};
      const T_NetSliceHead h{0, kNetBlockMagicData, 10, f.frameCount, 76, i, 33};
      NetSliceHead_Write(slice, &h);
      ZQRC_Pack_Netblock_CRC_Fua(slice);
      CZQRTPSliceCommn::SmootherSendProc(static_cast<int32_t>(sizeof slice), slice, &ch);
      if (i == 0) {
        EXPECT_EQ(f.step, ch.m_nPaceStep);
      }
      ch.clock.Advance(2);
    }
    EXPECT_EQ(f.overrun, ch.m_nOverrunMs);
    EXPECT_EQ(f.paceAllowed, ch.m_bPaceAllowed);
    sent += 76;
    ASSERT_EQ(sent, ch.wire.datagrams.size());
  }
  // Every slice goes out with flag 1.
  for (int flag : ch.wire.flags) EXPECT_EQ(1, flag);
  log.Settle();
  // Over all four frames the speed-up line appears exactly once.
  EXPECT_EQ(1, log.Count("Send speed is lower than request! speed up(5)!"));
  ch.Destroy();
}

}  // namespace
