/*
 * Tests for the transport-stream writer `CTsMux`. Each test feeds it H.264 access units and ADTS
 * frames, or raw 188-byte packets, and reads the file back with the test TS reader, which also
 * reports structural errors. The checks cover how a PES is cut into packets, PTS and PCR values
 * relative to the first SPS-led unit, PAT/PMT repetition, continuity counters, refused input, file
 * naming, write failures, the CRC and adaptation-field helpers, and FFmpeg decoding. Most tests
 * use a fixture that opens the writer in `SetUp` and closes and parses the file in `Finish`, so
 * `Finish` must come after all input.
 */
#include "engine/record/ZQTsMux.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/MediaTools_test_helper.h"
#include "engine/record/TsReader_test_helper.h"
#include "base/LogCapture_test_helper.h"
#include "base/ZQTestDir_test_helper.h"
#include "engine/audio/AacCodecAdapter.h"
#include "engine/audio/ZQAudioFdkAac.h"

namespace {

// Six bytes that `WithAud` puts in front of a unit. The tests expect the writer to add them
// whenever a video timestamp differs from the previous one.
constexpr uint8_t kAudBytes[6] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};

// An access unit of `len` bytes whose first NAL unit has `type`; the body
// holds no start code.
std::vector<uint8_t> Au(int type, size_t len) {
  // Bytes 0..4 are a four-byte start code plus the NAL header. Body bytes are 0x20 + i % 200,
  // which stays within 0x20..0xE7 and is never zero. So no start code can appear inside the body,
  // and the writer sees only the first NAL type.
  std::vector<uint8_t> au(len);
  const uint8_t head[5] = {0x00, 0x00, 0x00, 0x01, static_cast<uint8_t>(0x60 | type)};
  for (size_t i = 0; i < len; ++i) au[i] = i < 5 ? head[i] : static_cast<uint8_t>(0x20 + i % 200);
  return au;
}

// An ADTS frame of `len` bytes (header included) with a recognisable body.
std::vector<uint8_t> Adts(size_t len, uint8_t fill = 0x5A) {
  // The whole buffer is prefilled with `fill`, then the header helper overwrites the leading
  // bytes. This keeps the body recognisable in payload comparisons.
  std::vector<uint8_t> f(len, fill);
  AacWriteAdtsHeader(f.data(), 2, 4, 2, static_cast<int>(len));
  return f;
}

// Builds the payload expected for a video PES that received the delimiter: the six delimiter bytes
// followed by the unit unchanged. The vector is six bytes longer than `au`.
std::vector<uint8_t> WithAud(const std::vector<uint8_t>& au) {
  std::vector<uint8_t> v(au.size() + 6);
  std::copy(kAudBytes, kAudBytes + 6, v.begin());
  std::copy(au.begin(), au.end(), v.begin() + 6);
  return v;
}

// Fixture for one writer and one output file. `dir` is declared before `path`, so the directory
// exists when `path` is initialised from it. `mux` is declared last, so it is destroyed first and
// closes its file before the directory goes away.
class TsMuxFile : public ::testing::Test {
 protected:
  // Every test of this fixture starts with an open writer, and `Open` returns 1 on success.
  void SetUp() override { ASSERT_EQ(1, mux.Open(path.c_str())); }

  // The video and audio entry points take their arguments in different orders: data, length, time
  // for video, but time, data, length for audio. These wrappers hide that.
  int Video(const std::vector<uint8_t>& au, uint64_t ts) {
    return mux.PutVideoEsPacket(au.data(), static_cast<uint32_t>(au.size()), ts);
  }
  int Audio(const std::vector<uint8_t>& f, uint64_t ts) {
    return mux.PutAudioEsPacket(ts, f.data(), static_cast<uint32_t>(f.size()));
  }
  // Closes the writer and reads back what it wrote.
  TsParse Finish() {
    // Closing flushes buffered packets, so the file must only be read after it. Reading earlier
    // could miss the tail of the stream.
    mux.Close();
    TsParse parse = TsParseBytes(ZQTestDir::read(path));
    for (const std::string& e : parse.errors) ADD_FAILURE() << e;
    return parse;
  }

  // Temporary directory owned by the fixture.
  ZQTestDir dir;
  std::string path = dir.file("rec.ts");
  CTsMux mux;
};

// Checks a 20000-byte key unit: 168 bytes fit behind the PES header in the first packet, and 19832
// remain. Of those, 107 full packets carry 19688 and the last carries 144. That gives 109 PES
// packets plus PAT and PMT, so 111 in all.
TEST_F(TsMuxFile, WritesPatAndPmtFirstThenAKeyFrameAcrossPackets) {
  std::vector<uint8_t> au = Au(7, 20000);  // SPS-led: SPS + PPS + IDR in one unit
  ASSERT_EQ(1, Video(au, 0));
  const TsParse ts = Finish();
  // The count is 2 PSI packets plus 1 + 107 + 1 PES packets.
  ASSERT_EQ(111u, ts.packets.size());
  EXPECT_EQ(0x0000, ts.packets[0].pid);
  EXPECT_EQ(0x0FFF, ts.packets[1].pid);
  const TsPacketView& first = ts.packets[2];
  EXPECT_EQ(0x0100, first.pid);
  EXPECT_TRUE(first.unitStart);
  // An SPS-led unit does not ask for a PCR, so the first packet carries only a flags byte. That
  // leaves 182 bytes of payload: the 14-byte PES header and 168 bytes of the unit.
  EXPECT_EQ(1, first.afLength);
  EXPECT_FALSE(first.hasPcr);
  // Packets 3 to 109 are plain continuation packets, with payload only and no adaptation field.
  for (size_t i = 3; i < 110; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(1, ts.packets[i].adaptationControl);
    EXPECT_EQ(184, ts.packets[i].payloadBytes);
  }
  // The last packet holds the remaining 144 bytes, and 184 - 144 - 1 = 39 is the stuffing
  // adaptation-field length.
  EXPECT_EQ(39, ts.packets[110].afLength);
  EXPECT_EQ(144, ts.packets[110].payloadBytes);
  ASSERT_EQ(1u, ts.pes.size());
  EXPECT_EQ(au, ts.pes[0].payload);  // no delimiter: ts equals the last timestamp 0
  EXPECT_EQ(0xE0, ts.pes[0].streamId);
  // A video PES writes 0 as its length, meaning unbounded.
  EXPECT_EQ(0, ts.pes[0].pesLength);
}

// Checks the PAT and PMT contents and their CRCs. The CRCs are fixed because the tables never
// change between recordings.
TEST_F(TsMuxFile, PatAndPmtDescribeOneProgramWithTheirFixedCrcs) {
  ASSERT_EQ(1, Video(Au(7, 1000), 0));
  const TsParse ts = Finish();
  EXPECT_EQ(1, ts.patCount);
  EXPECT_EQ(1, ts.pmtCount);
  EXPECT_EQ(0x3690E23Du, ts.patCrc);
  EXPECT_EQ(0x2F44B99Bu, ts.pmtCrc);
  EXPECT_EQ(1, ts.transportStreamId);
  EXPECT_EQ(1, ts.programNumber);
  EXPECT_EQ(0x0FFF, ts.pmtPid);
  EXPECT_EQ(0x0100, ts.pcrPid);
  // The program map lists exactly two elementary streams, H.264 on 0x0100 and AAC on 0x0101. The
  // PCR travels on the video PID.
  ASSERT_EQ(2u, ts.streamTypes.size());
  EXPECT_EQ(0x1B, ts.streamTypes.at(0x0100));
  EXPECT_EQ(0x0F, ts.streamTypes.at(0x0101));
}

// How one PES is cut into packets, by payload size and adaptation request.
enum class Kind { kAudio, kVideoWithPcr };
// One row of the packetising table. Payload sizes sit just below and above the points where the
// first or the last packet changes layout.
struct PackRow {
  const char* name;
  Kind kind;
  // For video, the unit passed in is `pesBytes - 6` bytes long, because the writer adds the
  // six-byte delimiter.
  size_t pesBytes;  // PES payload (for video: the delimiter included)
  size_t packets;
  int firstAfLength;
  bool firstHasPcr;
  int lastAfLength;  // -1: the last packet has no adaptation field
  int lastPayload;   // PES bytes in the last packet (with the PES header in a first packet)
  // Whether a PAT and PMT pair sits immediately before the PES. In the table this holds for every
  // PES of more than one packet, and also for one that exactly fills its first packet (Audio168,
  // Video162).
  bool psiBefore;
};

// gtest prints the row name instead of dumping the raw struct bytes.
void PrintTo(const PackRow& row, std::ostream* os) { *os << row.name; }

class TsPacketising : public TsMuxFile, public ::testing::WithParamInterface<PackRow> {};

// Checks one row of the packetising table: payload, packet count, adaptation fields at both ends,
// PCR, preceding PSI and PTS.
TEST_P(TsPacketising, CutsThePesAsTheLayoutRequires) {
  const PackRow& row = GetParam();
  // The key unit at 0 sets the base and writes the first PAT/PMT at time 0. The PES under test at
  // 90000 is then one second later, past the PSI repeat threshold.
  ASSERT_EQ(1, Video(Au(7, 300), 0));  // starts the video at base 0
  const uint64_t ts = 90000;
  std::vector<uint8_t> expected;
  uint16_t pid;
  if (row.kind == Kind::kAudio) {
    expected = Adts(row.pesBytes);
    ASSERT_EQ(1, Audio(expected, ts));
    pid = 0x0101;
  } else {
    // Type 1 is a non-IDR slice, which asks for a PCR. The new timestamp 90000 differs from 0, so
    // the delimiter is added and the PES payload becomes exactly `pesBytes`.
    const std::vector<uint8_t> au = Au(1, row.pesBytes - 6);
    ASSERT_EQ(1, Video(au, ts));
    expected = WithAud(au);
    pid = 0x0100;
  }
  const TsParse parsed = Finish();
  // The PES under test is the last one on its PID. For video, the key unit at 0 is an earlier
  // entry in the list.
  const auto list = parsed.PesOf(pid);
  ASSERT_FALSE(list.empty());
  const TsPesView& pes = *list.back();
  EXPECT_EQ(expected, pes.payload);
  ASSERT_EQ(row.packets, pes.packets.size());
  // `pes.packets` holds indexes into `parsed.packets`, in file order.
  const TsPacketView& first = parsed.packets[pes.packets.front()];
  const TsPacketView& last = parsed.packets[pes.packets.back()];
  EXPECT_EQ(row.firstAfLength, first.afLength);
  EXPECT_EQ(row.firstHasPcr, first.hasPcr);
  if (row.firstHasPcr) {
    // The PCR base equals the PTS, 90000 ticks after the base, and its 27 MHz extension is always
    // 0.
    EXPECT_EQ(ts, first.pcrBase);
    EXPECT_EQ(0, first.pcrExt);
  }
  EXPECT_EQ(row.lastAfLength, last.afLength);
  EXPECT_EQ(row.lastPayload, last.payloadBytes);
  // Checks whether the two packets right before the first PES packet are PAT (PID 0) and PMT (PID
  // 0x0FFF), in that order.
  const int before = pes.packets.front();
  const bool psi = before >= 2 && parsed.packets[before - 2].pid == 0x0000 &&
                   parsed.packets[before - 1].pid == 0x0FFF;
  EXPECT_EQ(row.psiBefore, psi);
  ASSERT_TRUE(pes.hasPts);
  EXPECT_EQ(ts, pes.pts);
}

// Audio asks for an empty adaptation field (L = 1): one packet below 168
// bytes. Video slices ask for a PCR (L = 7): one packet below 162 bytes, and
// the PCR rides in the adaptation field of a single packet too.
// Continuation packets: 184 bytes from 184 on, 182 behind a flags-only field
// for 182 and 183, stuffing below.
INSTANTIATE_TEST_SUITE_P(
    Sizes, TsPacketising,
    ::testing::Values(
        PackRow{"Audio100", Kind::kAudio, 100, 1, 69, false, 69, 114, false},
        PackRow{"Audio161", Kind::kAudio, 161, 1, 8, false, 8, 175, false},
        PackRow{"Audio162", Kind::kAudio, 162, 1, 7, false, 7, 176, false},
        PackRow{"Audio163", Kind::kAudio, 163, 1, 6, false, 6, 177, false},
        PackRow{"Audio164", Kind::kAudio, 164, 1, 5, false, 5, 178, false},
        PackRow{"Audio165", Kind::kAudio, 165, 1, 4, false, 4, 179, false},
        PackRow{"Audio166", Kind::kAudio, 166, 1, 3, false, 3, 180, false},
        PackRow{"Audio167", Kind::kAudio, 167, 1, 2, false, 2, 181, false},
        PackRow{"Audio168FillsTheFirstPacket", Kind::kAudio, 168, 1, 1, false, 1, 182, true},
        PackRow{"Audio169", Kind::kAudio, 169, 2, 1, false, 182, 1, true},
        PackRow{"Audio182", Kind::kAudio, 182, 2, 1, false, 169, 14, true},
        PackRow{"Audio183", Kind::kAudio, 183, 2, 1, false, 168, 15, true},
        PackRow{"Audio184", Kind::kAudio, 184, 2, 1, false, 167, 16, true},
        PackRow{"Audio349Leaves181", Kind::kAudio, 349, 2, 1, false, 2, 181, true},
        PackRow{"Audio350Leaves182", Kind::kAudio, 350, 2, 1, false, 1, 182, true},
        PackRow{"Audio351Leaves183", Kind::kAudio, 351, 3, 1, false, 182, 1, true},
        PackRow{"Audio352Leaves184", Kind::kAudio, 352, 2, 1, false, -1, 184, true},
        PackRow{"Audio353Leaves185", Kind::kAudio, 353, 3, 1, false, 182, 1, true},
        PackRow{"Audio20000", Kind::kAudio, 20000, 109, 1, false, 39, 144, true},
        PackRow{"Video106", Kind::kVideoWithPcr, 106, 1, 63, true, 63, 120, false},
        PackRow{"Video161", Kind::kVideoWithPcr, 161, 1, 8, true, 8, 175, false},
        PackRow{"Video162FillsTheFirstPacket", Kind::kVideoWithPcr, 162, 1, 7, true, 7, 176, true},
        PackRow{"Video163", Kind::kVideoWithPcr, 163, 2, 7, true, 182, 1, true},
        PackRow{"Video169", Kind::kVideoWithPcr, 169, 2, 7, true, 176, 7, true},
        PackRow{"Video183", Kind::kVideoWithPcr, 183, 2, 7, true, 162, 21, true},
        PackRow{"Video184", Kind::kVideoWithPcr, 184, 2, 7, true, 161, 22, true},
        PackRow{"Video344Leaves182", Kind::kVideoWithPcr, 344, 2, 7, true, 1, 182, true},
        PackRow{"Video345Leaves183", Kind::kVideoWithPcr, 345, 3, 7, true, 182, 1, true},
        PackRow{"Video346Leaves184", Kind::kVideoWithPcr, 346, 2, 7, true, -1, 184, true},
        PackRow{"Video353", Kind::kVideoWithPcr, 353, 3, 7, true, 176, 7, true},
        PackRow{"Video2006", Kind::kVideoWithPcr, 2006, 12, 7, true, 179, 4, true},
        PackRow{"Video20000", Kind::kVideoWithPcr, 20000, 109, 7, true, 33, 150, true}),
    [](const ::testing::TestParamInfo<PackRow>& info) { return std::string(info.param.name); });

// Audio PES lengths count 8 header bytes after the length field (3 for flags and header length, 5
// for the PTS) plus the ADTS frame. Video PES lengths are always 0.
TEST_F(TsMuxFile, AudioPesCarriesItsRealLengthAndVideoTheUnboundedOne) {
  ASSERT_EQ(1, Video(Au(7, 400), 0));
  ASSERT_EQ(1, Audio(Adts(100), 10));
  ASSERT_EQ(1, Audio(Adts(400), 20));
  // This 4000-byte slice spans many packets, which tests that the 0 length is also used for
  // multi-packet video PES.
  ASSERT_EQ(1, Video(Au(1, 4000), 3600));
  const TsParse ts = Finish();  // the reader also checks each non-zero length
  const auto audio = ts.PesOf(0x0101);
  ASSERT_EQ(2u, audio.size());
  EXPECT_EQ(8 + 100, audio[0]->pesLength);
  EXPECT_EQ(8 + 400, audio[1]->pesLength);
  EXPECT_EQ(0xC0, audio[0]->streamId);
  // Checks every video PES, including the key unit at 0.
  for (const TsPesView* v : ts.PesOf(0x0100)) EXPECT_EQ(0, v->pesLength);
}

// The first key unit at 450000 becomes the base, so a unit at 540000 gets PTS 90000 (one second).
// The check compares its five encoded PTS bytes against a fixed pattern.
TEST_F(TsMuxFile, PutsThePtsOfOneSecondAsItsFiveBytes) {
  ASSERT_EQ(1, Video(Au(7, 400), 450000));  // base 450000
  ASSERT_EQ(1, Video(Au(1, 400), 540000));
  const TsParse ts = Finish();
  const auto video = ts.PesOf(0x0100);
  ASSERT_EQ(2u, video.size());
  const uint8_t expected[5] = {0x21, 0x00, 0x05, 0xBF, 0x21};
  EXPECT_EQ(0, std::memcmp(expected, video[1]->ptsBytes, 5));
  // The key unit that sets the base has PTS 0 itself.
  EXPECT_EQ(0u, video[0]->pts);
}

// PTS and PCR relative to the base; past 32 bits (13.25 h) they keep rising.
struct ClockRow {
  // Name used by gtest for the test case.
  const char* name;
  // Timestamp of the first key unit, which becomes the base.
  uint64_t base;
  // Timestamp given to both the later slice and the audio frame.
  uint64_t ts;
  uint64_t expected;  // 33-bit PTS and PCR base
};

void PrintTo(const ClockRow& row, std::ostream* os) { *os << row.name; }

// Fixture for the clock table, reusing the open writer from `TsMuxFile`.
class TsClocks : public TsMuxFile, public ::testing::WithParamInterface<ClockRow> {};

// Feeds a key unit at `row.base`, then a slice and an audio frame at `row.ts`. The video PTS, the
// PCR in the slice's first packet, and the audio PTS must all equal `ts - base` modulo 2^33.
TEST_P(TsClocks, PtsAndPcrAreTheRelativeTimeInThirtyThreeBits) {
  const ClockRow& row = GetParam();
  ASSERT_EQ(1, Video(Au(7, 400), row.base));
  ASSERT_EQ(1, Video(Au(1, 2000), row.ts));
  // Audio uses the same base as video, so both streams share one clock.
  ASSERT_EQ(1, Audio(Adts(300), row.ts));
  const TsParse ts = Finish();
  const auto video = ts.PesOf(0x0100);
  ASSERT_EQ(2u, video.size());
  EXPECT_EQ(row.expected, video[1]->pts);
  // The 2000-byte slice spans several packets, and the PCR sits in its first packet.
  const TsPacketView& first = ts.packets[video[1]->packets.front()];
  ASSERT_TRUE(first.hasPcr);
  EXPECT_EQ(row.expected, first.pcrBase);
  const auto audio = ts.PesOf(0x0101);
  ASSERT_EQ(1u, audio.size());
  EXPECT_EQ(row.expected, audio[0]->pts);
}

// Cases: 15001000 - 1000 = 15000000 ticks (over 166 s). 2^32 + 90000 keeps its 33rd bit. A base
// above 32 bits is subtracted in full, leaving 90000. 2^33 + 7 wraps to 7.
INSTANTIATE_TEST_SUITE_P(
    Times, TsClocks,
    ::testing::Values(ClockRow{"Over166Seconds", 1000, 15001000, 15000000},
                      ClockRow{"Past32Bits", 0, 0x100000000ull + 90000, 0x100000000ull + 90000},
                      ClockRow{"BaseAbove32Bits", 0x123456789ull, 0x123456789ull + 90000, 90000},
                      ClockRow{"WrapsAt33Bits", 0, 0x200000000ull + 7, 7}),
    [](const ::testing::TestParamInfo<ClockRow>& info) { return std::string(info.param.name); });

// A base of 0 must not be treated as "no base yet". The second key frame at 90000 would otherwise
// replace it, and its PTS would become 0 instead of 90000.
TEST_F(TsMuxFile, KeepsTheBaseOfTheFirstKeyFrameEvenWhenItIsZero) {
  ASSERT_EQ(1, Video(Au(7, 400), 0));
  ASSERT_EQ(1, Video(Au(1, 400), 3600));
  // A later SPS-led unit does not reset the base.
  ASSERT_EQ(1, Video(Au(7, 400), 90000));  // the next key frame
  ASSERT_EQ(1, Audio(Adts(200), 93600));
  const TsParse ts = Finish();
  const auto video = ts.PesOf(0x0100);
  ASSERT_EQ(3u, video.size());
  EXPECT_EQ(90000u, video[2]->pts);
  const auto audio = ts.PesOf(0x0101);
  ASSERT_EQ(1u, audio.size());
  // Audio at 93600 is measured from the same zero base.
  EXPECT_EQ(93600u, audio[0]->pts);
}

// Pictures alone, as a share without sound records them: a key frame and
// slices small enough to need one packet each. What the stream has been
// given reaches the file while it is still open: the start at once, and the
// rest to within a second of stream time.
TEST_F(TsMuxFile, PicturesWithoutSoundReachTheFileWhileItIsOpen) {
  // The first key unit alone must already reach the disk, together with its PAT and PMT.
  ASSERT_EQ(1, Video(Au(7, 400), 0));
  // Reads the file while the writer still holds it open.
  TsParse start = TsParseBytes(ZQTestDir::read(path));
  for (const std::string& e : start.errors) ADD_FAILURE() << e;
  EXPECT_GE(start.patCount, 1);
  EXPECT_GE(start.pmtCount, 1);
  ASSERT_EQ(1u, start.PesOf(0x0100).size());

  // Twenty 60-byte slices at 9000-tick steps cover 9000..180000. Each slice fits in one packet and
  // triggers no PSI.
  const uint64_t end = 2 * 90000;  // two seconds at 10 pictures a second
  for (uint64_t ts = 9000; ts <= end; ts += 9000) ASSERT_EQ(1, Video(Au(1, 60), ts));
  const TsParse open = TsParseBytes(ZQTestDir::read(path));
  for (const std::string& e : open.errors) ADD_FAILURE() << e;
  const auto video = open.PesOf(0x0100);
  ASSERT_FALSE(video.empty());
  // The newest PES on disk must be no more than 90000 ticks (one second) behind the last timestamp
  // given.
  EXPECT_GE(video.back()->pts + 90000, end) << video.size() << " pictures on disk";
  // After the close, all 21 units are present: the key unit plus 20 slices.
  EXPECT_EQ(21u, Finish().PesOf(0x0100).size());
}

// Until an SPS-led unit arrives, the writer drops audio, IDR-only units and slices, yet still
// returns 1 for them. Audio older than the base is dropped too. The file therefore starts with a
// PAT.
TEST_F(TsMuxFile, DropsEverythingBeforeTheFirstSpsLedAccessUnit) {
  // Audio before any base is dropped but still reported as accepted.
  EXPECT_EQ(1, Audio(Adts(200), 0));
  EXPECT_EQ(1, Video(Au(5, 400), 0));  // an IDR without SPS in front
  EXPECT_EQ(1, Video(Au(1, 400), 3600));
  EXPECT_EQ(1, Video(Au(7, 400), 7200));
  // 3600 is below the base of 7200, so this frame is dropped.
  EXPECT_EQ(1, Audio(Adts(200), 3600));  // older than the base
  EXPECT_EQ(1, Audio(Adts(210), 7200));
  const TsParse ts = Finish();
  // Only the SPS-led unit at 7200 was written on the video PID.
  ASSERT_EQ(1u, ts.PesOf(0x0100).size());
  const auto audio = ts.PesOf(0x0101);
  ASSERT_EQ(1u, audio.size());
  EXPECT_EQ(210u, audio[0]->payload.size());
  // The kept frame, given at 7200, gets PTS 7200 - 7200 = 0.
  EXPECT_EQ(0u, audio[0]->pts);
  // Nothing was written before the base was set, so the first packet is the PAT.
  EXPECT_EQ(0x0000, ts.packets[0].pid);
}

// Erasing the first zero turns the four-byte start code into 00 00 01 followed by the NAL header.
// The writer must still find type 7 (base) and type 1 (PCR).
TEST_F(TsMuxFile, TakesTheNalTypeAfterAThreeByteStartCode) {
  std::vector<uint8_t> sps = Au(7, 400);
  sps.erase(sps.begin());  // 00 00 01 67 ...
  std::vector<uint8_t> slice = Au(1, 2000);
  slice.erase(slice.begin());
  ASSERT_EQ(1, Video(sps, 0));
  ASSERT_EQ(1, Video(slice, 3600));
  const TsParse ts = Finish();
  const auto video = ts.PesOf(0x0100);
  ASSERT_EQ(2u, video.size());
  // No delimiter here, because the timestamp 0 equals the initial last timestamp.
  EXPECT_EQ(sps, video[0]->payload);
  EXPECT_TRUE(ts.packets[video[1]->packets.front()].hasPcr);
}

// The writer remembers the previous video timestamp, starting at 0. It adds the delimiter only
// when a unit's timestamp differs from that value, so a second unit at the same time goes in
// unchanged.
TEST_F(TsMuxFile, PrependsTheDelimiterOnlyWhenTheTimestampChanges) {
  const std::vector<uint8_t> sps = Au(7, 400);
  const std::vector<uint8_t> sliceA = Au(1, 300);
  const std::vector<uint8_t> sliceB = Au(1, 250);
  // Note: 3600 differs from the initial 0.
  ASSERT_EQ(1, Video(sps, 3600));    // 3600 differs from the initial 0
  ASSERT_EQ(1, Video(sliceA, 7200));
  ASSERT_EQ(1, Video(sliceB, 7200));  // a second unit at the same time
  const TsParse ts = Finish();
  const auto video = ts.PesOf(0x0100);
  ASSERT_EQ(3u, video.size());
  EXPECT_EQ(WithAud(sps), video[0]->payload);
  EXPECT_EQ(WithAud(sliceA), video[1]->payload);
  EXPECT_EQ(sliceB, video[2]->payload);
}

// Types 5 and 1 ask for a seven-byte adaptation field with a PCR. Types 7 and 6 ask only for the
// flags byte. Each unit is 2000 bytes so the first packet has no stuffing, and its field length
// shows only what was requested.
TEST_F(TsMuxFile, OnlyIdrAndNonIdrSlicesAskForAPcr) {
  ASSERT_EQ(1, Video(Au(7, 2000), 0));
  ASSERT_EQ(1, Video(Au(5, 2000), 3600));
  ASSERT_EQ(1, Video(Au(1, 2000), 7200));
  ASSERT_EQ(1, Video(Au(6, 2000), 10800));  // SEI-led
  const TsParse ts = Finish();
  const auto video = ts.PesOf(0x0100);
  ASSERT_EQ(4u, video.size());
  // Expected PCR presence, in the order the units were given: SPS, IDR, non-IDR, SEI.
  const bool pcr[4] = {false, true, true, false};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const TsPacketView& p = ts.packets[video[i]->packets.front()];
    EXPECT_EQ(pcr[i], p.hasPcr);
    EXPECT_EQ(pcr[i] ? 7 : 1, p.afLength);
  }
}

// PAT and PMT come again before a multi-packet PES once more than 0.35 s
// (31,500 ticks) have passed since the last pair.
struct PsiRow {
  // Name used by gtest for the test case.
  const char* name;
  // Ticks between the second video PES (at 1000) and the last one.
  uint64_t gap;
  // Whether a third PAT/PMT pair is expected.
  bool repeated;
};

void PrintTo(const PsiRow& row, std::ostream* os) { *os << row.name; }

class TsPsiRepeat : public TsMuxFile, public ::testing::WithParamInterface<PsiRow> {};

// Counts PAT/PMT pairs: one at the key unit, one at 1000, and a third only when the last slice
// comes more than 31500 ticks after 1000.
TEST_P(TsPsiRepeat, RepeatsPatAndPmtOnlyAfterTheThreshold) {
  const PsiRow& row = GetParam();
  ASSERT_EQ(1, Video(Au(7, 1000), 0));     // PSI at time 0 ("none yet" stays)
  ASSERT_EQ(1, Video(Au(1, 1000), 1000));  // PSI at 1000
  // A 150-byte audio frame fits in one packet, so it neither triggers PSI nor resets the time of
  // the last pair.
  ASSERT_EQ(1, Audio(Adts(150), 1500));    // one packet: never PSI
  // Each unit is 1000 bytes, so the PES spans several packets and may get PSI in front of it.
  ASSERT_EQ(1, Video(Au(1, 1000), 1000 + row.gap));
  const TsParse ts = Finish();
  // The 31500 row stays at two pairs, which shows the comparison is strictly greater than 31500.
  EXPECT_EQ(row.repeated ? 3 : 2, ts.patCount);
  EXPECT_EQ(row.repeated ? 3 : 2, ts.pmtCount);
  // Counters of PIDs 0 and 0x0FFF advance by one per repetition (the reader
  // checks continuity); here the last values.
  const auto pats = ts.PacketsOf(0x0000);
  const auto pmts = ts.PacketsOf(0x0FFF);
  // The counters start at 0 for each PID, so the last counter is the count minus one.
  EXPECT_EQ(ts.patCount - 1, pats.back()->cc);
  EXPECT_EQ(ts.pmtCount - 1, pmts.back()->cc);
}

INSTANTIATE_TEST_SUITE_P(Gaps, TsPsiRepeat,
                         ::testing::Values(PsiRow{"Ticks31000", 31000, false},
                                           PsiRow{"Ticks31500", 31500, false},
                                           PsiRow{"Ticks31501", 31501, true},
                                           PsiRow{"Ticks32000", 32000, true}),
                         [](const ::testing::TestParamInfo<PsiRow>& info) {
                           return std::string(info.param.name);
                         });

// The continuity counter is 4 bits, and each PID has its own. Opening a new file restarts all
// counters at 0 and clears the time base.
TEST_F(TsMuxFile, ContinuityCountersWrapPerPidAndRestartAtTheNextOpen) {
  // A 20000-byte key unit is 109 packets on PID 0x0100, so that counter wraps several times.
  ASSERT_EQ(1, Video(Au(7, 20000), 0));
  // Each 400-byte frame takes 3 packets, so 20 frames give 60 packets on PID 0x0101. Its counter
  // wraps independently of the video one.
  for (int i = 1; i <= 20; ++i) ASSERT_EQ(1, Audio(Adts(400), static_cast<uint64_t>(i) * 2090));
  const TsParse ts = Finish();  // the reader checks every step
  EXPECT_EQ(0, ts.PacketsOf(0x0100).front()->cc);
  EXPECT_EQ(0, ts.PacketsOf(0x0101).front()->cc);
  // More than 16 packets proves the 4-bit counter wrapped.
  EXPECT_GT(ts.PacketsOf(0x0100).size(), 16u);

  const std::string second = dir.file("second.ts");
  // Reopening the same writer on another file.
  ASSERT_EQ(1, mux.Open(second.c_str()));
  ASSERT_EQ(1, Video(Au(7, 1000), 500));
  mux.Close();
  const TsParse again = TsParseBytes(ZQTestDir::read(second));
  EXPECT_TRUE(again.errors.empty());
  ASSERT_GE(again.packets.size(), 3u);
  EXPECT_EQ(0x0000, again.packets[0].pid);
  // The PAT counter restarts at 0.
  EXPECT_EQ(0, again.packets[0].cc);
  EXPECT_EQ(0, again.packets[2].cc);
  // The key unit at 500 is the new base, so its PTS is 0 rather than being measured from the old
  // file's base.
  EXPECT_EQ(0u, again.pes[0].pts);  // a new base
}

// One refused input: which entry point, what data, and the log line expected.
struct RefusalRow {
  const char* name;
  bool video;
  // Input bytes passed to the writer.
  std::vector<uint8_t> data;
  const char* line;  // nullptr: refused without a line
};

// Each malformed input must return 0 and leave the open recording intact. Afterwards only the base
// key unit and one valid audio frame are in the file.
TEST(TsMuxRefusal, RefusesMalformedInputWithItsLine) {
  std::vector<uint8_t> badSync = Adts(100);
  // Overwrites an ADTS header byte so the frame no longer parses as ADTS.
  badSync[1] = 0x0F;
  std::vector<uint8_t> noStart = Au(7, 100);
  // Changes the third start-code byte, so the unit has no start code. It is refused without a log
  // line of its own.
  noStart[2] = 0x02;
  // Test rows. The log text shows the video limit as 1048577 bytes, and 65528 bytes is the
  // smallest audio frame refused as too large.
  const RefusalRow rows[] = {
      {"ShortVideo", true, Au(7, 4), "PutVideoEsPacket fail, data len:4 invalid!"},
      {"NoStartCode", true, noStart, nullptr},
      {"VideoTooLarge", true, Au(7, kTsMaxEsBytes + 1),
       "Input video packet is too large:1048577!"},
      {"ShortAudio", false, std::vector<uint8_t>{0xFF, 0xF1, 0x50, 0x80, 0, 0},
       "PutAudioEsPacket fail, data len:6 invalid!"},
      {"AudioWithoutSync", false, badSync, "PutAudioEsPacket fail, data invalid!"},
      {"AudioBeyondAPesLength", false, Adts(65528), "Input audio packet is too large:65528!"},
  };
  LogCapture log;
  ZQTestDir dir;
  CTsMux mux;
  ASSERT_EQ(1, mux.Open(dir.file("r.ts").c_str()));
  const std::vector<uint8_t> sps = Au(7, 300);
  // Sets the base at 0, so the refused inputs are not just dropped for lacking a base.
  ASSERT_EQ(1, mux.PutVideoEsPacket(sps.data(), 300, 0));
  for (const RefusalRow& row : rows) {
    SCOPED_TRACE(row.name);
    const int rc = row.video
                       ? mux.PutVideoEsPacket(row.data.data(), static_cast<uint32_t>(row.data.size()), 9000)
                       : mux.PutAudioEsPacket(9000, row.data.data(), static_cast<uint32_t>(row.data.size()));
    // Every malformed input returns 0, unlike dropped input which returns 1.
    EXPECT_EQ(0, rc);
    if (row.line != nullptr) {
      EXPECT_EQ(1, log.WaitFor(row.line));
    }
  }
  // Besides its own line, a refusal also logs the generic PES failure line for its kind.
  EXPECT_EQ(1, log.WaitFor("PutVideoEsPacket fail, generate pes packet failed!"));
  EXPECT_EQ(1, log.WaitFor("PutAudioEsPacket fail, generate pes packet failed!"));
  // The largest frame a PES length can describe still goes in.
  const std::vector<uint8_t> largest = Adts(65527);
  // A 65527-byte frame plus the 8 header bytes gives 65535, the largest 16-bit PES length.
  EXPECT_EQ(1, mux.PutAudioEsPacket(9000, largest.data(), 65527));
  mux.Close();
  const TsParse ts = TsParseBytes(ZQTestDir::read(dir.file("r.ts")));
  EXPECT_TRUE(ts.errors.empty());
  ASSERT_EQ(1u, ts.PesOf(0x0101).size());
  // 65527 + 8 = 65535.
  EXPECT_EQ(65535, ts.PesOf(0x0101)[0]->pesLength);
  EXPECT_EQ(1u, ts.PesOf(0x0100).size());
}

// Before `Open` and after `Close`, both input methods return 0. A second `Close` is accepted.
TEST(TsMuxLifecycle, RefusesInputWhileClosed) {
  CTsMux mux;
  EXPECT_TRUE(mux.IsClosed());
  const std::vector<uint8_t> sps = Au(7, 300);
  const std::vector<uint8_t> frame = Adts(200);
  EXPECT_EQ(0, mux.PutVideoEsPacket(sps.data(), 300, 0));
  EXPECT_EQ(0, mux.PutAudioEsPacket(0, frame.data(), 200));
  ZQTestDir dir;
  ASSERT_EQ(1, mux.Open(dir.file("a.ts").c_str()));
  EXPECT_FALSE(mux.IsClosed());
  mux.Close();
  // A second `Close` on an already closed writer.
  mux.Close();
  EXPECT_TRUE(mux.IsClosed());
  EXPECT_EQ(0, mux.PutVideoEsPacket(sps.data(), 300, 0));
}

// If the file already exists, `Open` never writes into it. It adds _1, _2, ... before the
// extension, picking the first name not yet present. The second writer gets _2 because the first
// writer's file already exists.
TEST(TsMuxLifecycle, NeverAppendsToAnExistingRecording) {
  ZQTestDir dir;
  const std::string name = dir.file("2026-12-12_17-09-15.ts");
  ZQTestDir::write(name, "earlier recording");
  CTsMux first;
  CTsMux second;
  ASSERT_EQ(1, first.Open(name.c_str()));
  // Two writers open the same name at the same time, and each must end up with its own file.
  ASSERT_EQ(1, second.Open(name.c_str()));
  EXPECT_EQ(dir.file("2026-12-12_17-09-15_1.ts"), first.GetFilePath());
  EXPECT_EQ(dir.file("2026-12-12_17-09-15_2.ts"), second.GetFilePath());
  const std::vector<uint8_t> sps = Au(7, 300);
  ASSERT_EQ(1, first.PutVideoEsPacket(sps.data(), 300, 0));
  first.Close();
  second.Close();
  // The older file keeps its bytes.
  EXPECT_EQ("earlier recording", ZQTestDir::read(name));
  // The first writer's file is a readable stream of its own.
  EXPECT_TRUE(TsParseBytes(ZQTestDir::read(first.GetFilePath())).errors.empty());

  // Without an extension the suffix goes at the end; dots in folder names
  // are not extensions.
  const std::string folder = dir.file("a.b");
  // A folder whose name contains a dot, used to show that only the file part is searched for an
  // extension.
  std::filesystem::create_directories(folder);
  ZQTestDir::write(folder + "/plain", "x");
  CTsMux third;
  ASSERT_EQ(1, third.Open((folder + "/plain").c_str()));
  // The suffix is appended to the whole file name.
  EXPECT_EQ(folder + "/plain_1", third.GetFilePath());
  third.Close();
}

// `Open` on a path inside a directory that does not exist returns 0, leaves the writer closed, and
// logs the path.
TEST(TsMuxLifecycle, FailedOpenLogsAndStaysClosed) {
  LogCapture log;
  ZQTestDir dir;
  const std::string path = dir.file("missing/x.ts");
  CTsMux mux;
  EXPECT_EQ(0, mux.Open(path.c_str()));
  EXPECT_TRUE(mux.IsClosed());
  EXPECT_EQ(1, log.WaitFor("Open ts file: " + path + " failed!"));
}

// The packet counter grows on every write attempt, even while closed, where writes return 0.
// `Open` resets it. `GetWrittenMiB` reports whole MiB of bytes accepted.
TEST(TsMuxPackets, CountsEveryPacketAndTheBytesWritten) {
  CTsMux mux;
  uint8_t packet[188];
  std::memset(packet, 0xFF, sizeof(packet));
  packet[0] = 0x47;
  // While closed, the raw write and the PAT write both fail but are still counted, giving 2.
  EXPECT_EQ(0, mux.WriteTsPacket(packet));
  EXPECT_EQ(0, mux.WritePat());
  // Two packets were attempted while closed.
  EXPECT_EQ(2u, mux.GetPacketCount());

  ZQTestDir dir;
  ASSERT_EQ(1, mux.Open(dir.file("p.ts").c_str()));
  // A new file starts the count at zero.
  EXPECT_EQ(0u, mux.GetPacketCount());
  EXPECT_EQ(1, mux.WritePat());
  EXPECT_EQ(1, mux.WritePmt());
  // A second PAT right after the first one.
  EXPECT_EQ(1, mux.WritePat());
  EXPECT_EQ(0u, mux.GetWrittenMiB());
  for (int i = 0; i < 5577; ++i) ASSERT_EQ(1, mux.WriteTsPacket(packet));
  // 5580 × 188 = 1,049,040 bytes, just above 1,048,576 bytes (1 MiB). After the first three
  // packets (564 bytes) it still reported 0.
  EXPECT_EQ(1u, mux.GetWrittenMiB());  // 5580 packets: 1,049,040 bytes
  EXPECT_EQ(5580u, mux.GetPacketCount());
  mux.Close();
  const std::string bytes = ZQTestDir::read(dir.file("p.ts"));
  ASSERT_EQ(5580u * 188, bytes.size());
  // Only the first three packets are parsed. The filler packets are not part of the checked
  // stream.
  const TsParse ts = TsParseBytes(bytes.substr(0, 3 * 188));
  EXPECT_TRUE(ts.errors.empty());
  EXPECT_EQ(2, ts.patCount);
  // The second PAT has continuity counter 1.
  EXPECT_EQ(1, ts.packets[2].cc);
}

// Lowers the largest file size this process may write (writes past it fail
// with EFBIG instead of raising SIGXFSZ) and restores both on the way out.
class FileSizeLimit {
 public:
  // Saves the current limit before lowering it.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &m_saved);
    // SIGXFSZ is ignored before the limit drops, so an oversize write fails with EFBIG instead of
    // ending the test process.
    m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    Set(bytes);
  }
  // Restores the limit first, then the signal handler.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &m_saved);
    std::signal(SIGXFSZ, m_oldHandler);
  }
  // Only the soft limit changes. The hard limit is copied from the saved value, so it can be
  // raised again later.
  void Set(rlim_t bytes) {
    rlimit limit = m_saved;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Puts back the saved limit while the handler stays ignored.
  void Lift() { setrlimit(RLIMIT_FSIZE, &m_saved); }

 private:
  // Limit in force when the object was created.
  rlimit m_saved{};
  // Handler replaced in the constructor and restored in the destructor.
  void (*m_oldHandler)(int) = SIG_DFL;
};

// A packet whose payload bytes all hold `tag`.
std::vector<uint8_t> TaggedPacket(uint8_t tag) {
  // Every byte starts as `tag`, and the four header bytes are then written over it.
  std::vector<uint8_t> p(188, tag);
  p[0] = 0x47;
  // 0x1F and 0xFF give PID 0x1FFF.
  p[1] = 0x1F;  // PID 0x1FFF
  p[2] = 0xFF;
  // Payload only, continuity counter 0.
  p[3] = 0x10;
  return p;
}

// The file stops taking bytes after 200 packets. The write that finds that
// out is logged and reported; the packets still in the stream's buffer are
// lost with it, and once the file takes bytes again later packets go in
// whole, on packet boundaries.
TEST(TsMuxWriteFailure, AFailedWriteIsLoggedAndLaterPacketsStillReachTheFile) {
  // Records the log lines written during the test.
  LogCapture log;
  ZQTestDir dir;
  CTsMux mux;
  ASSERT_EQ(1, mux.Open(dir.file("full.ts").c_str()));
  const std::vector<uint8_t> early = TaggedPacket(0x11);
  const std::vector<uint8_t> late = TaggedPacket(0x22);
  {
    // 200 packets is the most the file can grow to while this object lives.
    FileSizeLimit limit(200 * 188);
    int failedAt = -1;
    // Writes go through a buffer, so the failure shows up at some later write, not exactly at
    // packet 200. The loop stops at the first call that returns 0.
    for (int i = 0; i < 5000 && failedAt < 0; ++i) {
      if (mux.WriteTsPacket(early.data()) == 0) failedAt = i;
    }
    // The first 200 packets fit under the limit, so no write can fail before packet 200.
    ASSERT_GE(failedAt, 200);
    // Lifts the limit while SIGXFSZ stays ignored until the block ends.
    limit.Lift();
    // The failed write must not leave the writer unusable.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(1, mux.WriteTsPacket(late.data()));
  }
  mux.Close();
  // Only one log line in total, for the one failed write.
  EXPECT_EQ(1, log.FinalCount("fwrite ts packet to file failed!"));
  const std::string bytes = ZQTestDir::read(dir.file("full.ts"));
  // 200 early packets plus 10 late ones. The early packets still buffered when the write failed
  // are gone.
  ASSERT_EQ(210u * 188, bytes.size());
  const std::string earlyBytes(early.begin(), early.end());
  const std::string lateBytes(late.begin(), late.end());
  for (size_t i = 0; i < 210; ++i) {
    SCOPED_TRACE(i);
    // Every packet is whole and at a 188-byte boundary. No partial packet from the failed write
    // shifts the later ones.
    ASSERT_EQ(i < 200 ? earlyBytes : lateBytes, bytes.substr(i * 188, 188));
  }
}

// Packets still buffered when the file is closed are written by the close
// (Close, the next Open, the destructor); when that write fails, the loss is
// logged like any other failed write.
TEST(TsMuxWriteFailure, AFailedWriteOfTheBufferedPacketsAtCloseIsLogged) {
  LogCapture log;
  ZQTestDir dir;
  const std::vector<uint8_t> packet = TaggedPacket(0x33);
  // Each row tries a different way of ending the file while the limit is active.
  struct Row {
    const char* name;
    void (*finish)(std::unique_ptr<CTsMux>&, const std::string& next);
  };
  const Row rows[] = {
      {"Close", [](std::unique_ptr<CTsMux>& mux, const std::string&) { mux->Close(); }},
      {"OpenOfTheNextFile",
       [](std::unique_ptr<CTsMux>& mux, const std::string& next) { mux->Open(next.c_str()); }},
      {"Destructor", [](std::unique_ptr<CTsMux>& mux, const std::string&) { mux.reset(); }},
  };
  // Running total of failure lines expected so far.
  int expected = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto mux = std::make_unique<CTsMux>();
    ASSERT_EQ(1, mux->Open(dir.file(std::string(row.name) + ".ts").c_str()));
    // 1000 packets, some of them probably still buffered.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(1, mux->WriteTsPacket(packet.data()));
    {
      // Lowers the limit below the current size, so any later write to this file fails.
      FileSizeLimit limit(500 * 188);
      row.finish(mux, dir.file(std::string(row.name) + "_next.ts"));
    }
    // For the row that opened the next file, this closes that file once the limit is lifted again.
    if (mux) mux->Close();
    ++expected;
    // Each row adds exactly one failure line.
    EXPECT_EQ(expected, log.WaitFor("fwrite ts packet to file failed!", expected));
  }
  // Three rows, three failed writes logged.
  EXPECT_EQ(3, log.FinalCount("fwrite ts packet to file failed!"));
}

// The CRC must give the standard check value for the nine ASCII digits. It must also agree with a
// bitwise reference on several lengths, including 0.
TEST(TsCrc, MatchesTheMpeg2CheckValueAndABitwiseCrc) {
  const char* check = "123456789";
  // 0x0376E6E7 is the published CRC-32/MPEG-2 check value for these nine bytes.
  EXPECT_EQ(0x0376E6E7u, TsCrc32(reinterpret_cast<const uint8_t*>(check), 9));
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  // The lengths 0, 1, an odd number and the full buffer cover the edge cases of the loop.
  for (int len : {0, 1, 12, 22, 999, 1000}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(TsTestCrc32(data.data(), static_cast<size_t>(len)), TsCrc32(data.data(), len));
  }
}

// One adaptation-field request and the exact bytes expected from it.
struct AdaptRow {
  const char* name;
  TsAdaptation request;
  std::vector<uint8_t> bytes;
};

// A request with only its length set.
TsAdaptation Request(uint8_t length) {
  TsAdaptation a{};
  a.length = length;
  return a;
}

// `CreateAdaptive_Ts` writes the length byte and `length` more bytes, and returns `length + 1`. A
// length of 0 writes only the length byte. Fields that do not fit are left out and the room is
// filled with stuffing.
TEST(TsAdaptationField, WritesTheRequestedFieldsByteForByte) {
  std::vector<AdaptRow> rows;
  // A length of 0 writes the length byte alone.
  rows.push_back({"Nothing", Request(0), {0x00}});
  rows.push_back({"FlagsOnly", Request(1), {0x01, 0x00}});
  {
    TsAdaptation a = Request(7);
    a.pcrFlag = 1;
    // The PCR is base × 300 + extension, so this holds base 90000 with extension 299.
    a.pcr = 90000ull * 300 + 299;  // base 90000, extension 299
    rows.push_back({"Pcr", a, {0x07, 0x10, 0x00, 0x00, 0xAF, 0xC8, 0x7F, 0x2B}});
  }
  {
    TsAdaptation a = Request(7);
    a.opcrFlag = 1;
    // A base of 1 with extension 0 shows where the lowest base bit and the reserved bits end up.
    a.opcr = 1ull * 300;  // base 1: its reserved bits stay 0
    rows.push_back({"Opcr", a, {0x07, 0x08, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00}});
  }
  {
    // Flags, 1 splice byte, the private-data length byte and 2 data bytes take 5 of the 6 bytes.
    // The last byte is stuffing.
    TsAdaptation a = Request(6);
    a.discontinuity = 1;
    a.randomAccess = 1;
    a.esPriority = 1;
    a.splicingPoint = 1;
    a.spliceCountdown = 0xFE;
    a.privateDataLength = 2;
    a.privateData[0] = 0xAB;
    a.privateData[1] = 0xCD;
    rows.push_back({"FlagsSpliceAndPrivateData", a, {0x06, 0xE6, 0xFE, 0x02, 0xAB, 0xCD, 0xFF}});
  }
  {
    TsAdaptation a = Request(4);
    // The requested length leaves 3 bytes after the flags, but the data needs 6. The data is left
    // out, its flag is not set, and the refusal is logged.
    a.privateDataLength = 5;  // needs 6 bytes after the flags
    rows.push_back({"PrivateDataThatDoesNotFit", a, {0x04, 0x00, 0xFF, 0xFF, 0xFF}});
  }
  {
    TsAdaptation a = Request(3);
    a.extensionFlag = 1;
    // The extension takes a length byte and a flags byte after the main flags.
    rows.push_back({"Extension", a, {0x03, 0x01, 0x01, 0x1F}});
  }
  {
    TsAdaptation a = Request(4);
    // Unlike private data, this case is only checked for its bytes. No log line is asserted.
    a.pcrFlag = 1;  // no room for six PCR bytes: left out
    rows.push_back({"PcrThatDoesNotFit", a, {0x04, 0x00, 0xFF, 0xFF, 0xFF}});
  }
  LogCapture log;
  for (const AdaptRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Prefilling with 0xEE shows that nothing is written past the returned count.
    std::vector<uint8_t> out(200, 0xEE);
    const int n = CreateAdaptive_Ts(row.request, out.data());
    EXPECT_EQ(static_cast<int>(row.bytes.size()), n);
    EXPECT_EQ(row.bytes, std::vector<uint8_t>(out.begin(), out.begin() + n));
    // The byte just past the field must be untouched.
    EXPECT_EQ(0xEE, out[static_cast<size_t>(n)]);
  }
  // Only the private-data case logs a refusal.
  EXPECT_EQ(1, log.WaitFor("CreateAdaptive_Ts fail, private_data_len:5 invalid!"));
}

// A recording of a real H.264 stream and our AAC frames read back by FFmpeg.
class TsMuxWithFfmpeg : public ::testing::Test {
 protected:
  // The tests are skipped, not failed, on machines without the FFmpeg tools.
  void SetUp() override {
    if (!MediaToolAvailable("ffmpeg") || !MediaToolAvailable("ffprobe")) {
      GTEST_SKIP() << "ffmpeg/ffprobe command line not installed (Debian package ffmpeg)";
    }
  }
  ZQTestDir dir;
};

TEST_F(TsMuxWithFfmpeg, FfmpegReadsTheRecordingWithoutErrors) {
  const std::string h264 = dir.file("in.h264");
  // Four seconds at 25 fps, so 100 access units, the first one SPS-led.
  ASSERT_EQ("", MakeTestH264(h264, 4, 25));
  const std::vector<std::string> units = SplitAccessUnits(ZQTestDir::read(h264));
  ASSERT_EQ(100u, units.size());
  ASSERT_EQ(7, FirstNalType(units[0]));

  CZQAudioFdkAac aac;
  ASSERT_EQ(1, aac.Open());
  const std::vector<int16_t> pcm = StereoSine(440.0, 44100, 44100 * 4, 0.5);
  // 4096 bytes of 16-bit stereo PCM is 1024 samples per channel, the input of one AAC frame.
  const size_t chunkBytes = 4096;
  // Number of whole 4096-byte chunks in the PCM buffer.
  const size_t chunks = pcm.size() * 2 / chunkBytes;

  CTsMux mux;
  const std::string rec = dir.file("rec.ts");
  ASSERT_EQ(1, mux.Open(rec.c_str()));
  size_t chunk = 0;
  uint64_t audioFrames = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    // 90000 / 25 = 3600 ticks per picture.
    const uint64_t videoTs = i * 3600;  // 25 fps
    // Audio up to the video time, as the capture thread delivers it.
    while (chunk < chunks && chunk * 1024 * 90000 / 44100 <= videoTs) {
      uint8_t list[2048];
      int len = 0;
      const uint8_t* src = reinterpret_cast<const uint8_t*>(pcm.data()) + chunk * chunkBytes;
      ASSERT_EQ(1, aac.Encode(src, chunkBytes, list, sizeof(list), &len));
      int offset = 0;
      const uint8_t* frame = nullptr;
      int frameLen = 0;
      while (AacFrameList_Next(list, len, &offset, &frame, &frameLen)) {
        // Each AAC frame covers 1024 samples, so frame n is stamped n × 1024 × 90000 / 44100,
        // computed from the frame count and not the chunk count.
        const uint64_t ts = audioFrames * 1024 * 90000 / 44100;
        ASSERT_EQ(1, mux.PutAudioEsPacket(ts, frame, static_cast<uint32_t>(frameLen)));
        ++audioFrames;
      }
      ++chunk;
    }
    const std::string& au = units[i];
    // Video goes in after the audio up to its time, so the first key unit arrives once audio at 0
    // has already been dropped for lacking a base.
    ASSERT_EQ(1, mux.PutVideoEsPacket(reinterpret_cast<const uint8_t*>(au.data()),
                                      static_cast<uint32_t>(au.size()), videoTs));
  }
  mux.Close();
  aac.Close();

  const TsParse ts = TsParseBytes(ZQTestDir::read(rec));
  for (const std::string& e : ts.errors) ADD_FAILURE() << e;
  EXPECT_EQ(100u, ts.PesOf(0x0100).size());

  std::string probe;
  // `-of flat` prints key=value lines, so the checks below can search for exact entries.
  ASSERT_EQ(0, RunMediaCommand("ffprobe -v error -show_programs -of flat '" + rec + "'", &probe))
      << probe;
  EXPECT_NE(std::string::npos, probe.find("programs.program.0.program_id=1")) << probe;
  // 4095 and 256 are the decimal forms of PIDs 0x0FFF and 0x0100.
  EXPECT_NE(std::string::npos, probe.find("programs.program.0.pmt_pid=4095")) << probe;
  EXPECT_NE(std::string::npos, probe.find("programs.program.0.pcr_pid=256")) << probe;
  EXPECT_NE(std::string::npos, probe.find("streams.stream.0.codec_name=\"h264\"")) << probe;
  EXPECT_NE(std::string::npos, probe.find("streams.stream.0.id=\"0x100\"")) << probe;
  EXPECT_NE(std::string::npos, probe.find("streams.stream.1.codec_name=\"aac\"")) << probe;
  EXPECT_NE(std::string::npos, probe.find("streams.stream.1.id=\"0x101\"")) << probe;
  EXPECT_NE(std::string::npos, probe.find("streams.stream.1.sample_rate=\"44100\"")) << probe;
  EXPECT_NE(std::string::npos, probe.find("streams.stream.1.channels=2")) << probe;

  std::string decode;
  // A full decode to the null muxer must exit 0 and print nothing at error level.
  EXPECT_EQ(0, RunMediaCommand("ffmpeg -nostdin -v error -i '" + rec + "' -f null -", &decode));
  EXPECT_EQ("", decode);

  std::string frames;
  ASSERT_EQ(0, RunMediaCommand("ffprobe -v error -select_streams v -count_frames -show_entries "
                               "stream=nb_read_frames -of csv=p=0 '" + rec + "'",
                               &frames));
  // Only the first line of the output holds the frame count.
  EXPECT_EQ("100", frames.substr(0, frames.find_first_of("\r\n")));
}

}  // namespace
