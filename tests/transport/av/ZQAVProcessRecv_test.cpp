/*
 * Tests the receiving half of the audio/video transport: the entrance checks that put incoming
 * blocks into per-medium queues, the reassembly of video pieces into frames, the audio hand-over,
 * the jitter buffer's timing rules, and the output steps that drain the queues into a sink.
 * MakeBlock builds every block from a HeadSpec as a little-endian head followed by a payload whose
 * bytes show which piece they came from, and RecordingSink records each delivery so tests can
 * compare payloads, flags and delivery ticks. Table rows drive reassembly and the low-buffer rule,
 * while the AvRecvClock fixture runs a CAVProcessRecv millisecond by millisecond on a simulated
 * tick. LogCapture checks the log lines, including thinned lines that report how many lines like
 * them were left out.
 */
#include "transport/av/ZQAVProcessRecv.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/LogCapture_test_helper.h"
#include "base/ZQByteOrder.h"
#include "base/zqlog/ZQLog.h"

namespace {

using Buf = std::vector<uint8_t>;

// Head fields before MakeBlock writes them; the defaults give a one-piece video block (media 1, as
// AudioFrame uses 0 for audio) of stream 0 with a 10-byte payload, which the entrance and
// reassembly tests accept.
struct HeadSpec {
  uint32_t payloadLen = 10;
  uint32_t timestamp = 0;
  uint32_t pts = 0;
  uint32_t frame = 0;
  uint16_t count = 1;
  uint16_t index = 0;
  uint8_t kind = 2;
  uint8_t stream = 0;
  uint8_t media = 1;
};

// The payload byte at `i` of piece (frame, index): tells pieces apart in a
// reassembled frame.
uint8_t PieceByte(uint32_t frame, uint32_t index, uint32_t i) {
  // Wraps modulo 256; for example frame 1, index 2, byte 0 gives 31 + 14 = 45. Because each piece
  // starts at a different value, a piece that lands in the wrong place or goes missing changes the
  // reassembled bytes.
  return static_cast<uint8_t>(frame * 31 + index * 7 + i);
}

// A media block: the 36-byte head as the sender writes it, then the payload.
// `blockLen` other than -1 gives a block of that length whatever the head says.
Buf MakeBlock(const HeadSpec& h, long blockLen = -1) {
  // Without an explicit length the block is head plus payload; the default spec gives 36 + 10 =
  // 46, the length named in the line of the uncreated receiver's refusal.
  const size_t len = blockLen >= 0 ? static_cast<size_t>(blockLen) : kAvRecvHeadBytes + h.payloadLen;
  // The buffer is at least a full head long so the writes at offsets up to 30 stay in bounds even
  // when blockLen is shorter, such as 30 or 20.
  Buf b(len < kAvRecvHeadBytes ? kAvRecvHeadBytes : len, 0);
  // Bytes 4 to 11 are never written and stay zero.
  zqwire::PutLe32(&b[0], h.payloadLen);
  zqwire::PutLe32(&b[12], h.timestamp);
  zqwire::PutLe32(&b[16], h.pts);
  zqwire::PutLe32(&b[20], h.frame);
  zqwire::PutLe16(&b[24], h.count);
  zqwire::PutLe16(&b[26], h.index);
  b[28] = h.kind;
  b[29] = h.stream;
  b[30] = h.media;
  for (size_t i = kAvRecvHeadBytes; i < b.size(); ++i) {
    b[i] = PieceByte(h.frame, h.index, static_cast<uint32_t>(i - kAvRecvHeadBytes));
  }
  // Cutting the block after the head is written is what makes a block shorter than its head: a
  // blockLen of 30 keeps only part of the head, as in the BlockShorterThanTheHead row and the
  // flood's wrongLength block.
  b.resize(len);
  return b;
}

Buf Piece(uint32_t frame, uint16_t count, uint16_t index, uint32_t len, uint32_t pts = 0) {
  HeadSpec h;
  h.frame = frame;
  h.count = count;
  h.index = index;
  h.payloadLen = len;
  h.pts = pts;
  // Timestamp and pts are given the same value, so a test can check the pts it receives without
  // caring which of the two fields the receiver reads.
  h.timestamp = pts;
  return MakeBlock(h);
}

Buf AudioFrame(uint32_t pts, uint32_t len = 12) {
  HeadSpec h;
  h.payloadLen = len;
  h.pts = pts;
  h.timestamp = pts;
  // An audio block has a piece count of 0 and media byte 0, and its whole payload is one frame.
  h.count = 0;
  h.media = 0;
  return MakeBlock(h);
}

// One sink call. Audio records always carry noLoss 1 and frameGap 0; atMs is the tick read through
// the sink's clock pointer at the moment of delivery, or 0 without a clock.
struct Delivered {
  bool video;
  Buf data;
  int pts;
  int noLoss;
  int frameGap;
  uint32_t atMs;
};

class RecordingSink : public IAvRecvSink {
 public:
  // The clock points at a tick the caller owns and advances; AvRecvClock passes its m_now so each
  // record holds the millisecond of the output step that delivered it.
  explicit RecordingSink(const uint32_t* clock = nullptr) : m_clock(clock) {}
  void OnVideoPacketRecv(int streamIndex, const uint8_t* data, int len, int ptsMs, int noLoss,
                         int frameGap) override {
    // Every test feeds stream 0 only, so any other stream index reaching the sink fails the test.
    EXPECT_EQ(streamIndex, 0);
    // The bytes are copied into the record so they can be compared after the call has returned.
    got.push_back({true, Buf(data, data + len), ptsMs, noLoss, frameGap, m_clock ? *m_clock : 0});
  }
  void OnAudioPacketRecv(int streamIndex, const uint8_t* data, int len, int timestampMs) override {
    EXPECT_EQ(streamIndex, 0);
    got.push_back({false, Buf(data, data + len), timestampMs, 1, 0, m_clock ? *m_clock : 0});
  }
  std::vector<Delivered> got;

 private:
  const uint32_t* m_clock;
};

// ---- entrance -------------------------------------------------------------------

struct EntranceRow {
  const char* name;
  bool audio;
  Buf block;
  // Rows pass 1, 2 or 3; only the row with 3 expects the send-only result, where a good block is
  // dropped without a line.
  uint8_t processType;
  int expected;
  const char* line;  // the one line it logs, or null for none
};

std::vector<EntranceRow> EntranceRows() {
  HeadSpec kind3;
  kind3.kind = 3;
  HeadSpec index1;
  index1.stream = 1;
  HeadSpec big;
  // A payload of 2048 - 36 + 1 makes a 2049-byte block, one byte over the 2048-byte block that the
  // last row queues.
  big.payloadLen = 2048 - 36 + 1;
  return {
      {"AVideoBlockOfKind3IsRefused", false, MakeBlock(kind3), 1, kAvEnterBadKind,
       "Recv invalid video packet:3 from server!"},
      {"AnAudioBlockOfKind3IsRefused", true, MakeBlock(kind3), 1, kAvEnterBadKind,
       "Recv invalid audio packet:3 from server!"},
      {"TheSendOnlyRoleDropsAGoodBlockSilently", false, Piece(0, 1, 0, 10), 3, kAvEnterSendOnly, nullptr},
      {"AVideoBlockShorterThanTheHeadIsRefusedUnread", false, Buf(20, 2), 1, kAvEnterBadLength,
       "Invalid Nalu len:20 with index:-1 when call OnReciveVideoData!!"},
      {"AnAudioBlockShorterThanTheHeadIsRefusedUnread", true, Buf(35, 2), 1, kAvEnterBadLength,
       "Invalid len:35 with index:-1 when call OnReciveAudioData!!"},
      {"AVideoBlockAboveTheElementIsRefused", false, MakeBlock(big), 1, kAvEnterBadLength,
       "Invalid Nalu len:2049 with index:0 when call OnReciveVideoData!!"},
      {"AnAudioBlockAboveTheElementIsRefused", true, MakeBlock(big), 1, kAvEnterBadLength,
       "Invalid len:2049 with index:0 when call OnReciveAudioData!!"},
      {"AVideoBlockOfStream1IsRefusedWithALineAtFirst", false, MakeBlock(index1), 1, kAvEnterBadIndex,
       "invalid video packet recv with index:1!"},
      {"AGoodVideoBlockIsQueued", false, Piece(4, 2, 1, 900), 1, kAvEnterQueued, nullptr},
      {"AGoodAudioBlockIsQueued", true, AudioFrame(77), 2, kAvEnterQueued, nullptr},
      {"AGoodBlockOfTheLongestLengthIsQueued", true, AudioFrame(77, 2048 - 36), 1, kAvEnterQueued, nullptr},
  };
}

// Each row gets a fresh receiver and one block. Only queued rows leave exactly one full element,
// and its type, length, arrival time and bytes must all match the block that went in.
TEST(AvProcessRecvEntrance, RefusesMalformedBlocksAndQueuesGoodOnesWholeWithTheirArrivalTime) {
  for (const EntranceRow& row : EntranceRows()) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    CAVProcessRecv recv;
    ASSERT_EQ(recv.Create(0, nullptr), 1);
    // A tick above 2^31 shows whether the arrival time is converted as unsigned; the expected pair
    // comes from the same TickToTimePair.
    const uint32_t now = 0x80000123u;  // beyond the signed range of the tick
    const int32_t len = static_cast<int32_t>(row.block.size());
    const int got = row.audio ? recv.EnterAudio(row.block.data(), len, row.processType, now)
                              : recv.EnterVideo(row.block.data(), len, row.processType, now);
    EXPECT_EQ(got, row.expected);
    DualQueId queue = row.audio ? recv.AudioQueue() : recv.VideoQueue();
    // A refused block must leave the full queue empty.
    ASSERT_EQ(FullQueueSize(queue), row.expected == kAvEnterQueued ? 1 : 0);
    if (row.expected == kAvEnterQueued) {
      const T_AvRecvPack pack = AvRecvPack_Read(FrontFullPack(queue));
      EXPECT_EQ(pack.type, row.audio ? kAvRecvTypeAudio : kAvRecvTypeVideo);
      EXPECT_EQ(pack.length, row.block.size());
      const T_TimePair want = TickToTimePair(now);
      EXPECT_EQ(pack.arrival.sec, want.sec);
      EXPECT_EQ(pack.arrival.usec, want.usec);
      EXPECT_EQ(Buf(pack.block, pack.block + pack.length), row.block);
    }
    LOGF_INFO("entrance row done");
    if (row.line != nullptr) {
      EXPECT_EQ(log.FinalCount(row.line), 1);
    } else {
      // Rows with no line must log no refusal of any spelling.
      EXPECT_EQ(log.FinalCount("Recv invalid"), 0);
      EXPECT_EQ(log.Count("Invalid"), 0);
      EXPECT_EQ(log.Count("invalid"), 0);
    }
  }
}

// 250 video refusals at ticks 100 to 349 and 99 audio refusals at tick 100. Each medium thins its
// own line: audio writes one line for all 99, and video writes its first line and stays quiet
// until a tick one thinning interval later.
TEST(AvProcessRecvEntrance, LogsAStreamIndexRefusalOncePerSecondOfItsMediumWithTheCountLeftOut) {
  LogCapture log;
  CAVProcessRecv recv;
  ASSERT_EQ(recv.Create(0, nullptr), 1);
  HeadSpec h;
  h.stream = 5;
  const Buf block = MakeBlock(h);
  const int32_t len = static_cast<int32_t>(block.size());
  for (int i = 0; i < 250; ++i) EXPECT_EQ(recv.EnterVideo(block.data(), len, 1, 100 + i), kAvEnterBadIndex);
  for (int i = 0; i < 99; ++i) EXPECT_EQ(recv.EnterAudio(block.data(), len, 1, 100), kAvEnterBadIndex);
  // This 251st video refusal comes one thinning interval after the first, so it writes the second
  // line, reporting the 249 refusals between them (the 2nd through the 250th) as left out.
  EXPECT_EQ(recv.EnterVideo(block.data(), len, 1, 100 + kLogThinIntervalMs), kAvEnterBadIndex);
  // The counters count every refusal, whether or not it was logged.
  EXPECT_EQ(recv.RefusedVideoIndexCount(), 251u);
  EXPECT_EQ(recv.RefusedAudioIndexCount(), 99u);
  EXPECT_EQ(FullQueueSize(recv.VideoQueue()), 0);
  EXPECT_EQ(log.FinalCount("invalid video packet recv with index:5!"), 2);
  EXPECT_EQ(log.Count("invalid video packet recv with index:5! [249 like it left out]"), 1);
  EXPECT_EQ(log.Count("invalid audio packet recv with index:5!"), 1);
}

// The audio queue is filled to kAvRecvAudioPacks elements with no output step in between; the next
// block finds no free element, is dropped with a warning, and the full queue stays at that size.
TEST(AvProcessRecvEntrance, WarnsAndDropsWhenEveryElementIsTaken) {
  LogCapture log;
  CAVProcessRecv recv;
  ASSERT_EQ(recv.Create(0, nullptr), 1);
  const Buf block = AudioFrame(0);
  const int32_t len = static_cast<int32_t>(block.size());
  for (int i = 0; i < kAvRecvAudioPacks; ++i) ASSERT_EQ(recv.EnterAudio(block.data(), len, 1, 0), kAvEnterQueued);
  EXPECT_EQ(recv.EnterAudio(block.data(), len, 1, 0), kAvEnterExhausted);
  EXPECT_EQ(FullQueueSize(recv.AudioQueue()), kAvRecvAudioPacks);
  EXPECT_EQ(log.FinalCount("Empty pack is exhaust when call OnReciveAudioData for queue:0!"), 1);
}

// Without Create there is no queue for either medium, so even a well-formed 46-byte video block is
// refused as a bad length, with stream index 0 in the line.
TEST(AvProcessRecvEntrance, RefusesEveryBlockOfAMediumWithoutAQueue) {
  LogCapture log;
  CAVProcessRecv recv;  // never created: no queues
  const Buf block = Piece(0, 1, 0, 10);
  EXPECT_EQ(recv.EnterVideo(block.data(), static_cast<int32_t>(block.size()), 1, 0), kAvEnterBadLength);
  EXPECT_EQ(log.FinalCount("Invalid Nalu len:46 with index:0 when call OnReciveVideoData!!"), 1);
}

// ---- reassembly -----------------------------------------------------------------

struct PieceIn {
  uint32_t frame;
  uint16_t count;
  uint16_t index;
  uint32_t len;
};

// Pieces lists the pieces a delivered frame holds in order, so a lost piece is simply not listed;
// noLoss and frameGap are the flags the sink must receive with it.
struct FrameOut {
  std::vector<PieceIn> pieces;  // what the frame holds, in order
  int noLoss;
  int frameGap;
};

struct ReassemblyRow {
  const char* name;
  // Byte size of the frame buffer passed to AvReassembly_Create.
  uint32_t capacity;
  std::vector<PieceIn> input;
  std::vector<FrameOut> frames;
  // The value r.dropped must have after all input has been fed.
  uint32_t dropped;
};

// Expected bytes of a delivered frame: the payloads of the listed pieces back to back, built with
// the same PieceByte values MakeBlock writes.
Buf Concat(const std::vector<PieceIn>& pieces) {
  Buf out;
  for (const PieceIn& p : pieces) {
    for (uint32_t i = 0; i < p.len; ++i) out.push_back(PieceByte(p.frame, p.index, i));
  }
  return out;
}

// gtest prints a row by its name instead of dumping its bytes.
void PrintTo(const ReassemblyRow& row, std::ostream* os) { *os << row.name; }

class AvReassemblyTable : public ::testing::TestWithParam<ReassemblyRow> {};

// Each piece gets pts 1000 + frame * 40 + index, so frame 1, index 2 has 1042; a delivered frame
// must carry the pts of the last piece it holds. Only frames handed to the sink count, so a frame
// still being built when the input ends is not listed.
TEST_P(AvReassemblyTable, DeliversEachAccessUnitWithItsLossAndGapFlags) {
  const ReassemblyRow& row = GetParam();
  T_AvReassembly r{};
  ASSERT_EQ(AvReassembly_Create(&r, row.capacity), 0);
  RecordingSink sink;
  for (const PieceIn& p : row.input) {
    const Buf b = Piece(p.frame, p.count, p.index, p.len, 1000 + p.frame * 40 + p.index);
    AvReassembly_Input(&r, b.data(), static_cast<int64_t>(b.size()), &sink);
  }
  ASSERT_EQ(sink.got.size(), row.frames.size());
  for (size_t i = 0; i < row.frames.size(); ++i) {
    SCOPED_TRACE(i);
    const FrameOut& want = row.frames[i];
    EXPECT_EQ(sink.got[i].data, Concat(want.pieces));
    const PieceIn& last = want.pieces.back();
    EXPECT_EQ(sink.got[i].pts, static_cast<int>(1000 + last.frame * 40 + last.index));
    EXPECT_EQ(sink.got[i].noLoss, want.noLoss);
    EXPECT_EQ(sink.got[i].frameGap, want.frameGap);
  }
  // Pieces that reassembly throws away are counted here; pieces skipped before the stream's first
  // frame begins are not (the joined-mid-frame row expects 0).
  EXPECT_EQ(r.dropped, row.dropped);
  AvReassembly_Destroy(&r);
}

// As the rows show, a frame of several pieces goes out at its last index, while a one-piece frame
// waits until the next frame's first piece. A missing piece gives noLoss 0, and a skipped frame
// number (1 then 3) gives frameGap 1, but 0xFFFFFFFF followed by 0 does not. Duplicate, late,
// out-of-range or disagreeing pieces are dropped and counted. In the 2000-byte rows two 900-byte
// pieces fill 1800, so a third 900-byte piece would make 2700; it is dropped and the frame is
// marked lossy.
const ReassemblyRow kReassemblyRows[] = {
    {"ThreePiecesInOrder",
     kAvRecvFrameBufBytes,
     {{1, 3, 0, 900}, {1, 3, 1, 900}, {1, 3, 2, 5}},
     {{{{1, 3, 0, 900}, {1, 3, 1, 900}, {1, 3, 2, 5}}, 1, 0}},
     0},
    {"MissingMiddlePiece",
     kAvRecvFrameBufBytes,
     {{1, 3, 0, 900}, {1, 3, 2, 5}},
     {{{{1, 3, 0, 900}, {1, 3, 2, 5}}, 0, 0}},
     0},
    {"FrameGap",
     kAvRecvFrameBufBytes,
     {{1, 2, 0, 900}, {1, 2, 1, 3}, {3, 2, 0, 900}, {3, 2, 1, 4}},
     {{{{1, 2, 0, 900}, {1, 2, 1, 3}}, 1, 0}, {{{3, 2, 0, 900}, {3, 2, 1, 4}}, 1, 1}},
     0},
    {"SinglePieceFrameDeliveredWhenTheNextFrameStarts",
     kAvRecvFrameBufBytes,
     {{1, 1, 0, 50}, {2, 1, 0, 60}},
     {{{{1, 1, 0, 50}}, 1, 0}},
     0},
    {"LastPieceLostFrameDeliveredWhenTheNextFrameStarts",
     kAvRecvFrameBufBytes,
     {{1, 3, 0, 900}, {1, 3, 1, 900}, {2, 2, 0, 900}, {2, 2, 1, 1}},
     {{{{1, 3, 0, 900}, {1, 3, 1, 900}}, 0, 0}, {{{2, 2, 0, 900}, {2, 2, 1, 1}}, 1, 0}},
     0},
    {"FirstPieceLostNewFrameCountsTheLoss",
     kAvRecvFrameBufBytes,
     {{1, 1, 0, 10}, {2, 2, 1, 20}, {3, 1, 0, 30}},
     {{{{1, 1, 0, 10}}, 1, 0}, {{{2, 2, 1, 20}}, 0, 0}},
     0},
    {"DuplicatePieceIsDroppedOnce",
     kAvRecvFrameBufBytes,
     {{1, 3, 0, 900}, {1, 3, 1, 900}, {1, 3, 1, 900}, {1, 3, 2, 7}},
     {{{{1, 3, 0, 900}, {1, 3, 1, 900}, {1, 3, 2, 7}}, 1, 0}},
     1},
    {"RepeatedLastPieceDeliversNoEmptyFrame",
     kAvRecvFrameBufBytes,
     {{1, 2, 0, 900}, {1, 2, 1, 7}, {1, 2, 1, 7}, {2, 1, 0, 9}},
     {{{{1, 2, 0, 900}, {1, 2, 1, 7}}, 1, 0}},
     1},
    {"PiecesOutOfOrderLoseTheLatePieceAndNeverRepeatTheFrame",
     kAvRecvFrameBufBytes,
     {{1, 3, 0, 900}, {1, 3, 2, 7}, {1, 3, 1, 900}, {1, 3, 2, 7}},
     {{{{1, 3, 0, 900}, {1, 3, 2, 7}}, 0, 0}},
     2},
    {"AStreamJoinedMidFrameStartsAtTheNextFirstPiece",
     kAvRecvFrameBufBytes,
     {{7, 3, 1, 900}, {7, 3, 2, 8}, {8, 2, 0, 900}, {8, 2, 1, 9}},
     {{{{8, 2, 0, 900}, {8, 2, 1, 9}}, 1, 0}},
     0},
    {"PieceIndexBeyondItsCountIsDropped",
     kAvRecvFrameBufBytes,
     {{1, 2, 0, 900}, {1, 2, 2, 9}, {1, 2, 1, 9}},
     {{{{1, 2, 0, 900}, {1, 2, 1, 9}}, 1, 0}},
     1},
    {"PieceCountZeroIsDropped",
     kAvRecvFrameBufBytes,
     {{1, 0, 0, 9}, {1, 1, 0, 9}, {2, 1, 0, 9}},
     {{{{1, 1, 0, 9}}, 1, 0}},
     1},
    {"PieceCountThatDisagreesWithItsFrameIsDropped",
     kAvRecvFrameBufBytes,
     {{1, 2, 0, 900}, {1, 5, 1, 9}, {1, 2, 1, 9}},
     {{{{1, 2, 0, 900}, {1, 2, 1, 9}}, 1, 0}},
     1},
    {"APieceThatWouldOverflowTheBufferIsDroppedAndTheFrameMarkedLossy",
     2000,
     {{1, 3, 0, 900}, {1, 3, 1, 900}, {1, 3, 2, 900}, {2, 1, 0, 9}},
     {{{{1, 3, 0, 900}, {1, 3, 1, 900}}, 0, 0}},
     1},
    {"AnOverflowingLastPieceCompletesTheFrameAtOnceAsLossy",
     2000,
     {{1, 3, 0, 900}, {1, 3, 1, 900}, {1, 3, 2, 900}, {1, 3, 2, 5}},
     {{{{1, 3, 0, 900}, {1, 3, 1, 900}}, 0, 0}},
     2},
    // A 100-byte buffer: a first piece of 150 bytes is refused before
    // anything is copied, whether it would start the stream's first frame
    // or a later one.
    {"AFirstPieceLargerThanTheBufferIsRefusedAtTheStreamsStart",
     100,
     {{1, 1, 0, 150}, {2, 1, 0, 50}, {3, 1, 0, 9}},
     {{{{2, 1, 0, 50}}, 1, 0}},
     1},
    {"AFirstPieceLargerThanTheBufferIsRefusedAfterAFrame",
     100,
     {{1, 1, 0, 50}, {2, 1, 0, 150}, {3, 1, 0, 9}},
     {{{{1, 1, 0, 50}}, 1, 0}},
     1},
    // Frames of exactly the buffer's 1000 bytes are delivered whole.
    {"AFrameThatExactlyFillsTheBufferIsDeliveredWhole",
     1000,
     {{1, 2, 0, 900}, {1, 2, 1, 100}, {2, 1, 0, 5}},
     {{{{1, 2, 0, 900}, {1, 2, 1, 100}}, 1, 0}},
     0},
    {"AFirstPieceThatExactlyFillsTheBufferIsDeliveredWhole",
     1000,
     {{1, 1, 0, 1000}, {2, 1, 0, 5}},
     {{{{1, 1, 0, 1000}}, 1, 0}},
     0},
    {"FrameNumbersWrapWithoutAGap",
     kAvRecvFrameBufBytes,
     {{0xFFFFFFFFu, 1, 0, 5}, {0, 1, 0, 6}, {1, 1, 0, 7}},
     {{{{0xFFFFFFFFu, 1, 0, 5}}, 1, 0}, {{{0, 1, 0, 6}}, 1, 0}},
     0},
};

// Each row runs as a test of its own, named after the row.
INSTANTIATE_TEST_SUITE_P(Rows, AvReassemblyTable, ::testing::ValuesIn(kReassemblyRows),
                         [](const ::testing::TestParamInfo<ReassemblyRow>& info) { return info.param.name; });

struct BadVideoRow {
  const char* name;
  Buf block;
  const char* line;
};

// Each bad block is followed by a good one-piece frame, and the bad block must leave no trace. The
// logged lengths are read as signed: a payload length of 0x80000000 prints as -2147483648, and a
// 30-byte block prints its real length as 30 - 36 = -6. A media byte of 0 is skipped without a
// line.
TEST(AvReassembly, RefusesBlocksWhoseHeadDisagreesWithTheBlockAndIgnoresAudioMedia) {
  HeadSpec longer;
  longer.payloadLen = 20;
  HeadSpec huge;
  huge.payloadLen = 0x80000000u;
  HeadSpec stream2;
  stream2.stream = 2;
  HeadSpec audioMedia;
  audioMedia.media = 0;
  const BadVideoRow rows[] = {
      {"PayloadLongerThanTheBlock", MakeBlock(longer, 46), "invalid video:0 avpacket with dec len: 20, real len:10!"},
      {"PayloadLengthBeyondAnyBlock", MakeBlock(huge, 46),
       "invalid video:0 avpacket with dec len: -2147483648, real len:10!"},
      {"BlockShorterThanTheHead", MakeBlock(longer, 30), "invalid video:0 avpacket with dec len: -1, real len:-6!"},
      {"StreamIndexNotZero", MakeBlock(stream2), "video avpacket with invalid index: 2, not support!!"},
      {"MediaByteZero", MakeBlock(audioMedia), nullptr},
  };
  for (const BadVideoRow& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    T_AvReassembly r{};
    ASSERT_EQ(AvReassembly_Create(&r, kAvRecvFrameBufBytes), 0);
    RecordingSink sink;
    AvReassembly_Input(&r, row.block.data(), static_cast<int64_t>(row.block.size()), &sink);
    const Buf next = Piece(1, 1, 0, 3);
    AvReassembly_Input(&r, next.data(), static_cast<int64_t>(next.size()), &sink);
    EXPECT_TRUE(sink.got.empty());
    // Create leaves first at 1; it drops to 0 once a first piece has begun a frame, and length
    // counts the 3 payload bytes copied.
    EXPECT_EQ(r.first, 0);  // the good piece after it still starts the stream
    EXPECT_EQ(r.length, 3u);
    AvReassembly_Destroy(&r);
    LOGF_INFO("bad video row done");
    if (row.line != nullptr) {
      EXPECT_EQ(log.FinalCount(row.line), 1);
    } else {
      EXPECT_EQ(log.FinalCount("invalid"), 0);
    }
  }
}

// In frame 4 of three pieces, index 1 never arrives: index 2 after index 0 logs the loss, naming
// the last and current piece as frame, count and index, and the repeated index 2 logs a refusal.
TEST(AvReassembly, LogsTheLostPieceAndTheRefusedPiece) {
  LogCapture log;
  T_AvReassembly r{};
  ASSERT_EQ(AvReassembly_Create(&r, kAvRecvFrameBufBytes), 0);
  RecordingSink sink;
  for (const Buf& b : {Piece(4, 3, 0, 9), Piece(4, 3, 2, 9), Piece(4, 3, 2, 9)}) {
    AvReassembly_Input(&r, b.data(), static_cast<int64_t>(b.size()), &sink);
  }
  AvReassembly_Destroy(&r);
  EXPECT_EQ(log.FinalCount("packet lost, last packet:4 3 0, curr packet:4 3 2"), 1);
  EXPECT_EQ(log.Count("packet invalid, last packet:4 3 2, curr packet:4 3 2"), 1);
}

// Two bad blocks go in at each tick from 7000 to 9999, three seconds in all, so each kind writes
// three lines, the later two each reporting 999 left out. r.dropped reaches 3000, not 6000: only
// the count-0 pieces are counted, and the blocks shorter than their head are not.
TEST(AvReassembly, AFloodOfRefusedPiecesWritesOneLineASecondOnTheStepsTick) {
  LogCapture log;
  T_AvReassembly r{};
  ASSERT_EQ(AvReassembly_Create(&r, kAvRecvFrameBufBytes), 0);
  RecordingSink sink;
  const Buf bad = Piece(4, 0, 0, 9);  // a piece count of 0
  const Buf wrongLength = MakeBlock(HeadSpec{}, 30);
  // 3,000 of each, two per millisecond of the output step's tick.
  for (uint32_t i = 0; i < 3000; ++i) {
    // The fifth argument is the output step's tick, and the log thinning is timed by it.
    AvReassembly_Input(&r, bad.data(), static_cast<int64_t>(bad.size()), &sink, 7000 + i);
    AvReassembly_Input(&r, wrongLength.data(), static_cast<int64_t>(wrongLength.size()), &sink, 7000 + i);
  }
  EXPECT_EQ(r.dropped, 3000u);
  AvReassembly_Destroy(&r);
  EXPECT_EQ(log.FinalCount("packet invalid, last packet:"), 3);
  EXPECT_EQ(log.Count("curr packet:4 0 0 [999 like it left out]"), 2);
  EXPECT_EQ(log.Count("invalid video:0 avpacket with dec len:"), 3);
  EXPECT_EQ(log.Count("real len:-6! [999 like it left out]"), 2);
}

// The good frame carries a 40-byte payload. The wrong one is 36 + 40 = 76 bytes but says 41 in its
// head, and the third block is of stream 1; only the first reaches the sink, as its payload
// without the head and with its pts.
TEST(AvRecvAudio, HandsTheFrameOnWithItsTimestampAndRefusesAWrongLength) {
  LogCapture log;
  RecordingSink sink;
  const Buf good = AudioFrame(12345, 40);
  EXPECT_EQ(AvRecv_AudioInput(good.data(), static_cast<int64_t>(good.size()), &sink), kAvRecvDone);
  HeadSpec bad;
  bad.payloadLen = 41;
  bad.media = 0;
  const Buf wrong = MakeBlock(bad, 76);
  EXPECT_EQ(AvRecv_AudioInput(wrong.data(), static_cast<int64_t>(wrong.size()), &sink), kAvRecvBadBlock);
  HeadSpec stream1;
  stream1.stream = 1;
  const Buf other = MakeBlock(stream1);
  EXPECT_EQ(AvRecv_AudioInput(other.data(), static_cast<int64_t>(other.size()), &sink), kAvRecvBadBlock);
  ASSERT_EQ(sink.got.size(), 1u);
  EXPECT_EQ(sink.got[0].pts, 12345);
  EXPECT_EQ(sink.got[0].data, Buf(good.begin() + 36, good.end()));
  EXPECT_EQ(log.FinalCount("invalid audio:0 avpacket with desc len: 41, real len:40!"), 1);
  EXPECT_EQ(log.Count("audio avpacket with invalid index: 1, not support!!"), 1);
}

// ---- jitter buffer on a simulated clock -------------------------------------------

TEST(AvJitterTiming, DerivesLowHighAndTheNoJitterFlagFromTheBufferLength) {
  struct Row {
    int j;
    T_TimePair low, high, jitter;
    int noJitter;
  };
  // The rows show low as a fifth of the length and high as four fifths, both truncated to the
  // millisecond, and jitter as the length itself: 1234 gives 246 ms, 987 ms and 1 s 234000 us,
  // while 3 gives 0 and 2 ms. Zero and negative lengths give all zeros and noJitter 1.
  const Row rows[] = {
      {0, {0, 0}, {0, 0}, {0, 0}, 1},
      {500, {0, 100000}, {0, 400000}, {0, 500000}, 0},
      {1234, {0, 246000}, {0, 987000}, {1, 234000}, 0},
      {3, {0, 0}, {0, 2000}, {0, 3000}, 0},
      {-5, {0, 0}, {0, 0}, {0, 0}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.j);
    T_AvJitterTiming t;
    AvJitter_SetTiming(&t, row.j);
    EXPECT_EQ(t.low.sec, row.low.sec);
    EXPECT_EQ(t.low.usec, row.low.usec);
    EXPECT_EQ(t.high.sec, row.high.sec);
    EXPECT_EQ(t.high.usec, row.high.usec);
    EXPECT_EQ(t.jitter.sec, row.jitter.sec);
    EXPECT_EQ(t.jitter.usec, row.jitter.usec);
    EXPECT_EQ(t.noJitter, row.noJitter);
  }
}

// The low-buffer rule of a 500-ms buffer (low 100 ms): one block released
// per `spacingMs` at the pace of its presentation time, each `ageMs` old
// when released. Which low release starts a resync (0: none in 60).
struct LowBufferRow {
  const char* name;
  // Both the tick and the pts advance by this much between releases.
  uint32_t spacingMs;
  // Age of each block at its release; with low at 100 ms, 99 counts as a low release and 100 does
  // not.
  uint32_t ageMs;
  // Index of the release that returns kAvJitterAgain, or 0 when none of the 60 does.
  int resyncAt;
};

void PrintTo(const LowBufferRow& row, std::ostream* os) { *os << row.name; }

class AvJitterLowBuffer : public ::testing::TestWithParam<LowBufferRow> {};

// With 300-ms spacing the 21st low release comes 6000 ms after the first. With 100-ms spacing the
// 41st is only 4000 ms after it, not more than four seconds, so the resync waits for the 42nd at
// 4100 ms.
TEST_P(AvJitterLowBuffer, ResyncsOnlyAfterMoreThanTwentyLowReleasesOverMoreThanFourSeconds) {
  const LowBufferRow& row = GetParam();
  for (int audio : {0, 1}) {
    SCOPED_TRACE(audio ? "audio" : "video");
    LogCapture log;
    T_AvJitterTiming t;
    AvJitter_SetTiming(&t, 500);
    T_AvJitterState s;
    AvJitter_Reset(&s);
    const uint32_t type = audio ? kAvRecvTypeAudio : kAvRecvTypeVideo;
    uint32_t now = 10000;
    uint32_t pts = 0;
    // The stream starts with a block as old as the start threshold.
    ASSERT_EQ(AvJitter_Decide(&s, &t, audio, type, pts, TickToTimePair(now - 400), now), kAvJitterRelease);
    int resyncAt = 0;
    for (int k = 1; k <= 60 && resyncAt == 0; ++k) {
      now += row.spacingMs;
      pts += row.spacingMs;
      const AvJitterDecision d = AvJitter_Decide(&s, &t, audio, type, pts, TickToTimePair(now - row.ageMs), now);
      // kAvJitterAgain is what a resync returns; the loop stops at the first one.
      if (d == kAvJitterAgain) {
        resyncAt = k;
      } else {
        ASSERT_EQ(d, kAvJitterRelease) << "release " << k;
      }
    }
    EXPECT_EQ(resyncAt, row.resyncAt);
    // The line that names the empty buffer is written exactly when a resync happened.
    EXPECT_EQ(log.FinalCount(audio ? "LOG_INFO] Resync audio packet output:0! jitt buff is empty."
                                   : "LOG_INFO] Resync video packet output:0! jitt buff is empty."),
              row.resyncAt != 0 ? 1 : 0);
  }
}

TEST(AvJitterPtsBack, ResyncsAtAStepBackWithTheLineOfItsMedium) {
  for (int audio : {0, 1}) {
    SCOPED_TRACE(audio ? "audio" : "video");
    LogCapture log;
    T_AvJitterTiming t;
    AvJitter_SetTiming(&t, 500);
    T_AvJitterState s;
    AvJitter_Reset(&s);
    const uint32_t type = audio ? kAvRecvTypeAudio : kAvRecvTypeVideo;
    // After a release at pts 1000, pts 500 is a step back and resyncs.
    ASSERT_EQ(AvJitter_Decide(&s, &t, audio, type, 1000, TickToTimePair(0), 400), kAvJitterRelease);
    EXPECT_EQ(AvJitter_Decide(&s, &t, audio, type, 500, TickToTimePair(10), 420), kAvJitterAgain);
    // Back in resync: the block waits until it is 400 ms old, then plays.
    EXPECT_EQ(AvJitter_Decide(&s, &t, audio, type, 500, TickToTimePair(10), 409), kAvJitterHold);
    EXPECT_EQ(AvJitter_Decide(&s, &t, audio, type, 500, TickToTimePair(10), 410), kAvJitterRelease);
    EXPECT_EQ(log.FinalCount(audio ? "LOG_INFO] PTS back, resync audio:0 packet output! input packet pts:500  "
                                     "last pts:1000"
                                   : "LOG_INFO] PTS back, resync video packet output:0! input packet pts:500  "
                                     "last pts:1000"),
              1);
  }
}

TEST(AvJitterPtsFlood, AStreamWhosePtsStepsEveryBlockWritesItsResyncLineOnceASecond) {
  // 3,000 blocks, one per millisecond of the tick, each old enough to play
  // at once: the sender's presentation times step back, or (audio) jump
  // ahead by 700 ms, at every block. Each block resyncs; the line of its
  // kind is written once a second with the count left out.
  struct Row {
    const char* name;
    int audio;
    int32_t step;
    const char* line;
  };
  const Row rows[] = {
      {"VideoStepsBack", 0, -10, "LOG_INFO] PTS back, resync video packet output:0!"},
      {"AudioStepsBack", 1, -10, "LOG_INFO] PTS back, resync audio:0 packet output!"},
      {"AudioJumpsAhead", 1, 700, "LOG_INFO] PTS Jump, resync audio packet output:0!"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log;
    T_AvJitterTiming t;
    AvJitter_SetTiming(&t, 500);
    T_AvJitterState s;
    AvJitter_Reset(&s);
    const uint32_t type = r.audio ? kAvRecvTypeAudio : kAvRecvTypeVideo;
    uint32_t now = 10000;
    uint32_t pts = 5000000;
    // A block 1000 ms old is far past the start threshold and plays on the first look.
    ASSERT_EQ(AvJitter_Decide(&s, &t, r.audio, type, pts, TickToTimePair(now - 1000), now), kAvJitterRelease);
    for (int i = 0; i < 3000; ++i) {
      ++now;
      pts += static_cast<uint32_t>(r.step);
      ASSERT_EQ(AvJitter_Decide(&s, &t, r.audio, type, pts, TickToTimePair(now - 1000), now), kAvJitterAgain);
      // The resync has taken the block's time: it plays on the next look.
      ASSERT_EQ(AvJitter_Decide(&s, &t, r.audio, type, pts, TickToTimePair(now - 1000), now), kAvJitterRelease);
    }
    // 3000 blocks at one per millisecond span three seconds, so each kind writes three lines, and
    // only the two after the first report 999 left out.
    EXPECT_EQ(log.FinalCount(r.line), 3);
    EXPECT_EQ(log.FinalCount("like it left out]"), 2);
    EXPECT_EQ(log.FinalCount("[999 like it left out]"), 2);
  }
}

// The 300/100 row has every block exactly as old as low and expects no resync in 60; the 300/99
// row makes every release low.
INSTANTIATE_TEST_SUITE_P(
    Rows, AvJitterLowBuffer,
    ::testing::Values(LowBufferRow{"TheTwentyFirstLowReleaseResyncsWhenTheySpanMoreThanFourSeconds", 300, 50, 21},
                      LowBufferRow{"LowReleasesWithinFourSecondsKeepPlaying", 100, 50, 42},
                      LowBufferRow{"ABlockExactlyAsOldAsLowIsNotLow", 300, 100, 0},
                      LowBufferRow{"ABlockJustYoungerThanLowIsLow", 300, 99, 21}),
    [](const ::testing::TestParamInfo<LowBufferRow>& info) { return info.param.name; });

// A receiving half driven ms by ms: blocks enter at given ticks, the output
// steps run at every tick until they have nothing more to do.
class AvRecvClock : public ::testing::Test {
 protected:
  struct Arrival {
    uint32_t atMs;
    bool audio;
    Buf block;
  };

  // The tick is set before Create so arrivals and steps in the same run share one clock; a jitter
  // length of 0 releases blocks as they arrive.
  void Start(int jitterMs, uint32_t startMs) {
    m_now = startMs;
    ASSERT_EQ(m_recv.Create(jitterMs, &m_sink), 1);
  }

  // Runs from the current tick up to (not including) `endMs`.
  void RunUntil(uint32_t endMs, std::vector<Arrival>& arrivals) {
    // The test is != rather than <, so a run can cross the tick's wrap from 0xFFFFFFFF to 0, as
    // the wrap rows do.
    for (; m_now != endMs; ++m_now) {
      for (const Arrival& a : arrivals) {
        if (a.atMs != m_now) continue;
        const int32_t len = static_cast<int32_t>(a.block.size());
        if (a.audio) {
          ASSERT_EQ(m_recv.EnterAudio(a.block.data(), len, 1, m_now), kAvEnterQueued);
        } else {
          ASSERT_EQ(m_recv.EnterVideo(a.block.data(), len, 1, m_now), kAvEnterQueued);
        }
      }
      // Each output step runs again while it returns kAvOutputAgain, up to 10000 times per tick,
      // audio before video, so everything due at a tick goes out at that tick.
      for (int guard = 0; guard < 10000; ++guard) {
        if (m_recv.AudioOutputStep(m_now, nullptr) != kAvOutputAgain) break;
      }
      for (int guard = 0; guard < 10000; ++guard) {
        if (m_recv.VideoOutputStep(m_now, nullptr) != kAvOutputAgain) break;
      }
    }
  }

  // Audio frames every `stepMs` of presentation time, arriving every
  // `arriveEveryMs` from `firstAtMs`, starting at pts `firstPts`.
  static std::vector<Arrival> AudioStream(uint32_t firstAtMs, uint32_t arriveEveryMs, uint32_t firstPts,
                                          uint32_t stepMs, int n) {
    // Arrival ticks and pts both grow linearly, and the two spacings can differ, so a stream can
    // run slower than its own presentation times.
    std::vector<Arrival> out;
    for (int i = 0; i < n; ++i) {
      out.push_back({firstAtMs + arriveEveryMs * static_cast<uint32_t>(i), true,
                     AudioFrame(firstPts + stepMs * static_cast<uint32_t>(i))});
    }
    return out;
  }

  // The delivery ticks in order, read from the sink's records.
  std::vector<uint32_t> DeliveryTimes() const {
    std::vector<uint32_t> t;
    for (const Delivered& d : m_sink.got) t.push_back(d.atMs);
    return t;
  }

  uint32_t m_now = 0;
  RecordingSink m_sink{&m_now};
  CAVProcessRecv m_recv;
};

// Audio arrives at 1000 to 1080 and video pieces at 1010 and 1030. The one-piece video frame 0
// goes out at 1030, when frame 1 starts, and frame 1 is still waiting at the end, so there are 6
// deliveries.
TEST_F(AvRecvClock, WithoutAJitterBufferReleasesEveryBlockAsItArrives) {
  Start(0, 1000);
  std::vector<Arrival> in = AudioStream(1000, 20, 0, 20, 5);
  in.push_back({1010, false, Piece(0, 1, 0, 9, 0)});
  in.push_back({1030, false, Piece(1, 1, 0, 9, 40)});
  RunUntil(1200, in);
  ASSERT_EQ(m_sink.got.size(), 6u);
  EXPECT_EQ(DeliveryTimes(), (std::vector<uint32_t>{1000, 1020, 1030, 1040, 1060, 1080}));
}

// The first frame arrives at 5000 and the stream starts when it is 400 ms old, at 5400. Each later
// frame then follows its 20-ms pts step, so frame i goes out at 5400 + 20i with pts 20i.
TEST_F(AvRecvClock, StartsWhenTheOldestBlockIsEightTenthsOfTheBufferOldAndThenKeepsThePtsPace) {
  Start(500, 5000);
  std::vector<Arrival> in = AudioStream(5000, 20, 0, 20, 10);
  RunUntil(5700, in);
  ASSERT_EQ(m_sink.got.size(), 10u);
  for (size_t i = 0; i < m_sink.got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m_sink.got[i].atMs, 5400u + 20u * i);
    EXPECT_EQ(m_sink.got[i].pts, static_cast<int>(20 * i));
  }
}

// All six frames arrive at tick 0. The first goes out at 80 and the second at 100 on its 20-ms pts
// step; once the buffer is deeper than its 100 ms, each further release comes 15 ms after the one
// before: 115, 130, 145 and 160.
TEST_F(AvRecvClock, ReleasesFiveMsEarlierPerBlockWhileTheBufferIsDeeperThanItsLength) {
  Start(100, 0);  // low 20, high 80
  std::vector<Arrival> in = AudioStream(0, 0, 0, 20, 6);  // a burst: all at once
  RunUntil(400, in);
  EXPECT_EQ(DeliveryTimes(), (std::vector<uint32_t>{80, 100, 115, 130, 145, 160}));
}

// Each frame arrives 5 ms later, relative to its pts, than the one before, so the buffer drains.
// One resync follows, then a single pause of more than 300 ms while the stream refills, and all
// 400 frames are still delivered.
TEST_F(AvRecvClock, ResyncsAfterMoreThanTwentyLowReleasesOverMoreThanFourSeconds) {
  LogCapture log;
  Start(500, 0);
  // The sender runs slower than its presentation times: every frame is
  // 20 ms of sound but arrives 25 ms after the one before, so the buffer
  // drains until every release is of a block younger than 100 ms.
  std::vector<Arrival> in = AudioStream(0, 25, 0, 20, 400);
  RunUntil(10000, in);
  LOGF_INFO("low release run done");
  EXPECT_EQ(log.FinalCount("Resync audio packet output:0! jitt buff is empty."), 1);
  // After the resync the stream waits to be 400 ms deep again: one pause of
  // about that length in the deliveries.
  const std::vector<uint32_t> t = DeliveryTimes();
  int pauses = 0;
  for (size_t i = 1; i < t.size(); ++i) {
    if (t[i] - t[i - 1] > 300) ++pauses;
  }
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(m_sink.got.size(), 400u);
}

TEST_F(AvRecvClock, ResyncsWhenThePtsStepsBackAndKeepsPlaying) {
  LogCapture log;
  Start(500, 0);
  // Presentation times 1000 to 1080 are followed by 500 to 580 arriving from tick 100.
  std::vector<Arrival> in = AudioStream(0, 20, 1000, 20, 5);  // pts 1000..1080
  std::vector<Arrival> back = AudioStream(100, 20, 500, 20, 5);  // pts 500..580
  in.insert(in.end(), back.begin(), back.end());
  RunUntil(2000, in);
  EXPECT_EQ(m_sink.got.size(), 10u);
  LOGF_INFO("pts back run done");
  // The line names the step from the last released pts, 1080, back to 500; all 10 frames are still
  // delivered.
  EXPECT_EQ(log.FinalCount("PTS back, resync audio:0 packet output! input packet pts:500  last pts:1080"), 1);
}

TEST_F(AvRecvClock, ResyncsAnAudioStreamWhosePtsJumpsByMoreThan600Ms) {
  LogCapture log;
  Start(500, 0);
  std::vector<Arrival> in = AudioStream(0, 20, 1000, 20, 3);  // pts 1000, 1020, 1040
  // The pts jumps 1740 - 1040 = 700 ms, more than 600, at the fourth frame.
  in.push_back({60, true, AudioFrame(1740)});
  in.push_back({80, true, AudioFrame(1760)});
  RunUntil(2000, in);
  EXPECT_EQ(m_sink.got.size(), 5u);
  LOGF_INFO("pts jump run done");
  EXPECT_EQ(
      log.FinalCount("PTS Jump, resync audio packet output:0! input packet pts:1740  last pts:1040, Duration:700"),
      1);
}

TEST_F(AvRecvClock, ResyncsAVideoStreamThatReleasedNothingForTwoSeconds) {
  LogCapture log;
  Start(500, 0);
  std::vector<Arrival> in;
  // Three one-piece video frames 40 ms apart, with pts matching their arrival ticks.
  for (uint32_t i = 0; i < 3; ++i) in.push_back({40 * i, false, Piece(i, 1, 0, 9, 40 * i)});
  // The sender jumps its clock 10 s ahead: the block would wait 10 s.
  in.push_back({120, false, Piece(3, 1, 0, 9, 10080)});
  in.push_back({160, false, Piece(4, 1, 0, 9, 10120)});
  RunUntil(4000, in);
  LOGF_INFO("video jump run done");
  EXPECT_EQ(log.FinalCount("PTS Jump, resync video packet output:0! input packet pts:10080  last pts:80"), 1);
  // The jump resyncs after two seconds with no release, and the line names pts 10080 after 80.
  // Frame 3 goes out once frame 4 starts, but frame 4 has no next frame and never completes.
  EXPECT_EQ(m_sink.got.size(), 4u);  // frames 0..3 complete; frame 4 waits for frame 5
}

// Where the millisecond tick wraps relative to the releases of a 500-ms
// buffer whose first release comes 400 ms after the start, every 20 ms after
// that.
struct TickWrapRow {
  // The tick at which the run starts; the first release comes 400 ms later.
  const char* name;
  uint32_t startMs;
};

void PrintTo(const TickWrapRow& row, std::ostream* os) { *os << row.name; }

class AvRecvClockWrap : public AvRecvClock, public ::testing::WithParamInterface<TickWrapRow> {};

TEST_P(AvRecvClockWrap, PlaysOnWithoutAResyncWhenThePtsAndTheTickWrap) {
  LogCapture log;
  const uint32_t start = GetParam().startMs;
  Start(500, start);
  // 0xFFFFFFC4 is 2^32 - 60, so the first three frames carry pts 2^32 - 60, - 40 and - 20, and the
  // fourth wraps to 0.
  std::vector<Arrival> in = AudioStream(start, 20, 0xFFFFFFC4u, 20, 20);  // pts wraps at the 4th frame
  RunUntil(start + 900, in);
  ASSERT_EQ(m_sink.got.size(), 20u);
  for (size_t i = 0; i < m_sink.got.size(); ++i) {
    SCOPED_TRACE(i);
    // The expected tick is computed in uint32_t and wraps like the receiver's tick.
    EXPECT_EQ(m_sink.got[i].atMs, static_cast<uint32_t>(start + 400u + 20u * i));
  }
  LOGF_INFO("wrap run done");
  // Neither spelling of the resync lines may appear while the pts and the tick wrap.
  EXPECT_EQ(log.FinalCount("resync"), 0);
  EXPECT_EQ(log.Count("Resync"), 0);
}

// 0xFFFFFF00 is 2^32 - 256, so the first release falls at tick 144, after the wrap.
INSTANTIATE_TEST_SUITE_P(Rows, AvRecvClockWrap,
                         ::testing::Values(TickWrapRow{"TheTickWrapsBeforeTheFirstRelease", 0xFFFFFF00u},
                                           // Releases at 2^32 - 12 and 8: the wrap falls between two of them.
                                           TickWrapRow{"TheTickWrapsBetweenTwoReleases", 0xFFFFFE00u},
                                           // The release at 2^32 - 1, the next at 19.
                                           TickWrapRow{"TheTickWrapsOneMsAfterARelease", 0xFFFFFE6Fu}),
                         [](const ::testing::TestParamInfo<TickWrapRow>& info) {
                           // gtest needs the name as a std::string.
                           return std::string(info.param.name);
                         });

// ---- output step ------------------------------------------------------------------

TEST(AvProcessRecvOutput, EndsAtTheQuitElementEvenWhileTheBufferFills) {
  RecordingSink sink;
  CAVProcessRecv recv;
  ASSERT_EQ(recv.Create(500, &sink), 1);
  const Buf frame = AudioFrame(0);
  // The frame enters at tick 100 into a 500-ms buffer, so at 100 it is too young and the audio
  // step is idle.
  ASSERT_EQ(recv.EnterAudio(frame.data(), static_cast<int32_t>(frame.size()), 1, 100), kAvEnterQueued);
  EXPECT_EQ(recv.AudioOutputStep(100, nullptr), kAvOutputIdle);
  // The quit element reaches the video queue with nothing ahead of it, so the video step ends at
  // once.
  recv.PostQuit();
  EXPECT_EQ(recv.VideoOutputStep(100, nullptr), kAvOutputQuit);
  // In the audio queue the quit element sits behind the frame: at 600 the frame is 500 ms old and
  // goes out first, and the next step meets the quit.
  EXPECT_EQ(recv.AudioOutputStep(600, nullptr), kAvOutputAgain);  // the frame first
  EXPECT_EQ(recv.AudioOutputStep(600, nullptr), kAvOutputQuit);
  EXPECT_EQ(sink.got.size(), 1u);
}

TEST(AvProcessRecvOutput, EndsWhenTheRunFlagIsClearedAndReturnsTheElement) {
  RecordingSink sink;
  CAVProcessRecv recv;
  ASSERT_EQ(recv.Create(0, &sink), 1);
  const Buf piece = Piece(0, 1, 0, 9);
  ASSERT_EQ(recv.EnterVideo(piece.data(), static_cast<int32_t>(piece.size()), 1, 0), kAvEnterQueued);
  // A run flag of 0 makes the step end without delivering.
  std::atomic<uint32_t> run{0};
  EXPECT_EQ(recv.VideoOutputStep(0, &run), kAvOutputQuit);
  EXPECT_EQ(FullQueueSize(recv.VideoQueue()), 0);
  int free = 0;
  while (PopFreePack(recv.VideoQueue()) != nullptr) ++free;
  EXPECT_EQ(free, kAvRecvVideoPacks);
}

TEST(AvProcessRecvOutput, ReturnsAnElementOfAForeignTypeWithALine) {
  LogCapture log;
  RecordingSink sink;
  CAVProcessRecv recv;
  ASSERT_EQ(recv.Create(0, &sink), 1);
  unsigned char* element = PopFreePack(recv.VideoQueue());
  const Buf piece = Piece(0, 1, 0, 9);
  // An element filled as audio is pushed into the video queue.
  AvRecvPack_Fill(element, kAvRecvTypeAudio, piece.data(), static_cast<uint32_t>(piece.size()), T_TimePair{0, 0});
  PushFullPack(recv.VideoQueue(), element);
  // The step drops the foreign element with a line and returns Again; the next step finds the
  // queue empty.
  EXPECT_EQ(recv.VideoOutputStep(0, nullptr), kAvOutputAgain);
  EXPECT_EQ(recv.VideoOutputStep(0, nullptr), kAvOutputIdle);
  EXPECT_TRUE(sink.got.empty());
  // first stays at 1, so the foreign block never reached reassembly; the line prints the element's
  // type.
  EXPECT_EQ(recv.Reassembly().first, 1);
  EXPECT_EQ(log.FinalCount("Local VideoStreamPack type:10003 invalid!"), 1);
}

TEST(AvProcessRecvOutput, CreateStartsTheReassemblyAndTheJitterStateOver) {
  RecordingSink sink;
  CAVProcessRecv recv;
  ASSERT_EQ(recv.Create(0, &sink), 1);
  const Buf a = Piece(9, 2, 0, 9);
  ASSERT_EQ(recv.EnterVideo(a.data(), static_cast<int32_t>(a.size()), 1, 0), kAvEnterQueued);
  EXPECT_EQ(recv.VideoOutputStep(0, nullptr), kAvOutputAgain);
  // One piece of a two-piece frame has begun a frame.
  EXPECT_EQ(recv.Reassembly().first, 0);
  // A second Create starts everything over: no frame begun, an empty buffer of the default
  // capacity, a 500-ms jitter timing, and an empty video queue.
  ASSERT_EQ(recv.Create(500, &sink), 1);
  EXPECT_EQ(recv.Reassembly().first, 1);
  EXPECT_EQ(recv.Reassembly().length, 0u);
  EXPECT_EQ(recv.Reassembly().capacity, kAvRecvFrameBufBytes);
  EXPECT_EQ(recv.VideoTiming().noJitter, 0);
  EXPECT_EQ(FullQueueSize(recv.VideoQueue()), 0);
}

}  // namespace
