/*
 * Checks the RTP layer of a channel and the small binary records sent beside it. Sends go through
 * a recording wire, so the exact header bytes, the flag and the restored header room can be
 * compared with hand-built expectations. Parses run over crafted datagrams to map which header
 * shapes, versions and payload types each channel accepts. Further groups cover the loss simulator
 * behind MDrtpOutput, the 15-bit random draws and nonces, the little-endian block and slice heads
 * with their nonce-only CRC, quality reports, tick-to-time splitting and the NACK request record.
 * A final test writes the sent datagrams into a pcap file and asks tshark to decode them.
 */
#include "transport/rtp/ZQRtp.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/PlatFs.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Records what a channel puts on the wire.
struct Wire {
  std::vector<Bytes> datagrams;
  std::vector<int> flags;

  // Single-threaded recorder: each datagram is copied and its flag stored at the same index.
  // Returning nLen reports the whole datagram as sent.
  static int Send(int nLen, const uint8_t* pData, void* pUser, int nFlag) {
    Wire* self = static_cast<Wire*>(pUser);
    self->datagrams.emplace_back(pData, pData + nLen);
    self->flags.push_back(nFlag);
    return nLen;
  }
};

// A packet staged the way a buffer holds it: the 48-byte header room directly
// in front of the payload, allocated to the exact size.
struct Staged {
  // Allocated to the exact size, so a write past the payload leaves the buffer instead of landing
  // in slack.
  explicit Staged(size_t payload) : bytes(MAX_HEADER_LEN + payload, 0) {}
  uint8_t* room() { return bytes.data(); }
  uint8_t* data() { return bytes.data() + MAX_HEADER_LEN; }
  Bytes bytes;
};

// A channel's RTP layer opened on a recording wire, with a known SSRC.
class RtpChannel {
 public:
  // MDrtpOpen creates the handle; its SSRC is then overwritten so the expected bytes can spell it
  // out.
  explicit RtpChannel(int payloadType, uint32_t ssrc = 0x00001234) : rtp(payloadType) {
    EXPECT_EQ(0, rtp.MDrtpOpen(&Wire::Send, &wire));
    rtp.m_hRTP->ssrc = ssrc;
  }

  // Sends `payload` the way a channel does: from a buffer's data area, with
  // the FEC extension {group, kOrM, position, 0}.
  int SendPayload(const Bytes& payload, uint8_t pt, uint16_t seq, uint32_t ts, uint8_t group,
                  uint8_t kOrM, uint8_t position, int flag = 0) {
    // The length handed to MDrtpSend covers the room plus the payload, and no copy destination is
    // given.
    Staged buf(payload.size());
    std::memcpy(buf.data(), payload.data(), payload.size());
    // The fourth byte of the extension word is always zero here.
    uint8_t ext[4] = {group, kOrM, position, 0};
    tRtpPara para{};
    para.timestamp = ts;
    para.payloadType = pt;
    para.seq = seq;
    para.extId = kRtpFecExtId;
    para.extLen = kRtpFecExtWords;
    para.pExtData = ext;
    return rtp.MDrtpSend(&para, buf.room(), nullptr, static_cast<int>(payload.size()) + MAX_HEADER_LEN,
                         flag);
  }

  Wire wire;
  CZQRtp rtp;
};

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- Writing ----------------------------------------------------------------

struct GoldenRow {
  const char* name;
  int channelType;
  uint8_t pt;
  uint8_t group, kOrM, position;
  int flag;
};

class GoldenHeader : public ::testing::TestWithParam<GoldenRow> {};

TEST_P(GoldenHeader, ChannelPacketStartsWithTheTwentyByteHeader) {
  const GoldenRow& row = GetParam();
  RtpChannel ch(row.channelType, 0x00007ABC);
  const Bytes payload = {0xDE, 0xAD, 0xBE, 0xEF, 0x42};
  // 25 = 12 fixed bytes + 4 extension head + 4 extension word + 5 payload bytes.
  EXPECT_EQ(25, ch.SendPayload(payload, row.pt, 0xBEEF, 0x01020304, row.group, row.kOrM,
                               row.position, row.flag));
  ASSERT_EQ(1u, ch.wire.datagrams.size());
  // 0x90 is version 2 with the extension bit and no CSRCs. Bytes 8..11 hold SSRC 0x7ABC, then
  // extension id 0x0012 and a length of one word precede the group, kOrM and position bytes.
  const Bytes expected = Concat({0x90, row.pt, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x7A,
                                 0xBC, 0x00, 0x12, 0x00, 0x01, row.group, row.kOrM, row.position, 0x00},
                                payload);
  EXPECT_EQ(expected, ch.wire.datagrams[0]);
  EXPECT_EQ(row.flag, ch.wire.flags[0]);
}

// The report rows pass flag 1 with zero extension bytes, checking that the flag reaches the wire
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    EveryChannelAndType, GoldenHeader,
    ::testing::Values(GoldenRow{"AudioData", kRtpPtAudio, 12, 7, 4, 2, 0},
                      GoldenRow{"AudioParity", kRtpPtAudio, 16, 7, 2, 1, 0},
                      GoldenRow{"AudioReport", kRtpPtAudio, 22, 0, 0, 0, 1},
                      GoldenRow{"VideoData", kRtpPtVideo, 14, 255, 76, 75, 0},
                      GoldenRow{"VideoParity", kRtpPtVideo, 16, 1, 38, 0, 0},
                      GoldenRow{"VideoReport", kRtpPtVideo, 22, 0, 0, 0, 1},
                      GoldenRow{"NackRequest", kRtpPtNack, 24, 3, 1, 0, 0},
                      GoldenRow{"NackReport", kRtpPtNack, 22, 0, 0, 0, 1}),
    [](const ::testing::TestParamInfo<GoldenRow>& info) { return std::string(info.param.name); });

TEST(RtpSend, RestoresTheHeaderRoomAndFillsTheCopyDestination) {
  RtpChannel ch(kRtpPtVideo);
  Staged buf(1);
  // Distinct room bytes make any header bytes left behind after the send detectable.
  for (int i = 0; i < MAX_HEADER_LEN; ++i) buf.room()[i] = static_cast<uint8_t>(0xA0 + i);
  buf.data()[0] = 0x55;
  const Bytes before(buf.room(), buf.room() + MAX_HEADER_LEN);
  Bytes copy(21, 0);
  uint8_t ext[4] = {1, 2, 3, 0};
  tRtpPara para{};
  para.payloadType = kRtpPtVideo;
  para.extId = kRtpFecExtId;
  para.extLen = 1;
  para.pExtData = ext;
  // 21 = 20-byte header + 1 payload byte; the copy destination receives the same bytes that went
  // on the wire.
  EXPECT_EQ(21, ch.rtp.MDrtpSend(&para, buf.room(), copy.data(), MAX_HEADER_LEN + 1, 0));
  EXPECT_EQ(20, para.headerLen);
  // The header is written into the room only for the send, and the previous bytes are put back
  // afterwards.
  EXPECT_EQ(before, Bytes(buf.room(), buf.room() + MAX_HEADER_LEN));
  ASSERT_EQ(1u, ch.wire.datagrams.size());
  EXPECT_EQ(ch.wire.datagrams[0], copy);

  // A copy destination equal to the room counts as none.
  EXPECT_EQ(21, ch.rtp.MDrtpSend(&para, buf.room(), buf.room(), MAX_HEADER_LEN + 1, 0));
  EXPECT_EQ(before, Bytes(buf.room(), buf.room() + MAX_HEADER_LEN));
}

TEST(RtpSend, RefusesMissingPartsAndHeadersTooLongForTheRoom) {
  RtpChannel ch(kRtpPtVideo);
  Staged buf(1);
  tRtpPara para{};
  para.payloadType = kRtpPtVideo;
  EXPECT_EQ(-1, ch.rtp.MDrtpSend(nullptr, buf.room(), nullptr, MAX_HEADER_LEN + 1, 0));
  EXPECT_EQ(-1, ch.rtp.MDrtpSend(&para, nullptr, nullptr, MAX_HEADER_LEN + 1, 0));
  // A total length of 47 cannot even hold the 48-byte room, so the send is refused.
  EXPECT_EQ(-1, ch.rtp.MDrtpSend(&para, buf.room(), nullptr, MAX_HEADER_LEN - 1, 0));

  // Nine CSRCs and a one-word extension make 12 + 36 + 8 = 56 bytes.
  uint8_t csrc[9 * 4] = {};
  uint8_t ext[4] = {};
  para.csrcCount = 9;
  para.pCsrc = csrc;
  para.extLen = 1;
  para.pExtData = ext;
  // headerLen is still measured as 56 before the send is refused, and nothing reaches the wire.
  EXPECT_EQ(-1, ch.rtp.MDrtpSend(&para, buf.room(), nullptr, MAX_HEADER_LEN + 1, 0));
  EXPECT_EQ(56, para.headerLen);
  EXPECT_TRUE(ch.wire.datagrams.empty());

  // Never opened, so there is no handle to send through.
  CZQRtp unopened(kRtpPtVideo);
  para = tRtpPara{};
  EXPECT_EQ(-1, unopened.MDrtpSend(&para, buf.room(), nullptr, MAX_HEADER_LEN + 1, 0));
  const uint8_t raw[20] = {0x90};
  EXPECT_EQ(-1, unopened.MDrtpSendRaw(raw, sizeof raw, 0));
  EXPECT_EQ(-1, ch.rtp.MDrtpSendRaw(nullptr, 20, 0));
}

TEST(RtpSend, SendsARetransmittedCopyByteForByte) {
  RtpChannel ch(kRtpPtVideo);
  // Type byte 114 plus an extension word; MDrtpSendRaw puts the buffer out without rewriting any
  // header field.
  Bytes copy = {0x90, 114, 0, 9, 0, 0, 0, 1, 0, 0, 0x12, 0x34, 0, 0x12, 0, 1, 5, 3, 1, 0, 0xAA};
  EXPECT_EQ(static_cast<int>(copy.size()), ch.rtp.MDrtpSendRaw(copy.data(), static_cast<int>(copy.size()), 0));
  ASSERT_EQ(1u, ch.wire.datagrams.size());
  EXPECT_EQ(copy, ch.wire.datagrams[0]);
}

struct SizeRow {
  const char* name;
  int csrcCount;
  bool csrcList;
  uint16_t extLen;
  bool extData;
  int size;
};

TEST(RtpHeaderSize, CountsCsrcsOfOneToFifteenAndAnExtensionWithData) {
  // CSRCs count 4 bytes each only for counts 1..15 with a list. The extension counts 4 + 4 per
  // word only when both its length and its data are present, e.g. 2 CSRCs + 3 words = 12 + 8 + 4 +
  // 12 = 36.
  const SizeRow rows[] = {
      {"bare", 0, false, 0, false, 12},
      {"one csrc", 1, true, 0, false, 16},
      {"fifteen csrcs", 15, true, 0, false, 72},
      {"sixteen csrcs count nothing", 16, true, 0, false, 12},
      {"negative count counts nothing", -1, true, 0, false, 12},
      {"fec extension", 0, false, 1, true, 20},
      {"extension without data", 0, false, 1, false, 12},
      {"extension of length zero", 0, false, 0, true, 12},
      {"csrcs and extension", 2, true, 3, true, 36},
  };
  uint8_t store[64] = {};
  for (const SizeRow& row : rows) {
    SCOPED_TRACE(row.name);
    tRtpPara p{};
    p.csrcCount = row.csrcCount;
    p.pCsrc = row.csrcList ? store : nullptr;
    p.extLen = row.extLen;
    p.pExtData = row.extData ? store : nullptr;
    EXPECT_EQ(row.size, MDrtpHeaderSize(&p));
    EXPECT_EQ(row.size, p.headerLen);
    // The writer fills exactly the measured bytes (ASan guards the end) and
    // its CC and X bits announce what it wrote.
    std::vector<uint8_t> out(static_cast<size_t>(row.size));
    // The handle's only initialized value is SSRC 1.
    const T_RtpHandle h{1};
    ASSERT_EQ(0, MDrtpWriteHeader(out.data(), &p, &h));
    const int cc = out[0] & 0x0F;
    // Reads the extension length that follows the CSRC list, so the written CC and X bits must
    // agree with what MDrtpHeaderSize measured.
    const int ext = (out[0] & 0x10) ? 4 + 4 * (out[12 + 4 * cc + 2] << 8 | out[12 + 4 * cc + 3]) : 0;
    EXPECT_EQ(row.size, 12 + 4 * cc + ext);
  }
}

TEST(RtpWriteHeader, WritesCsrcsInNetworkOrderBeforeTheExtension) {
  T_RtpHandle h{0xCAFEF00D};
  const uint32_t csrc[2] = {0x11223344, 0x55667788};
  uint8_t ext[4] = {9, 8, 7, 0};
  tRtpPara p{};
  p.marker = 1;
  p.payloadType = 14;
  p.seq = 1;
  p.timestamp = 2;
  p.csrcCount = 2;
  p.pCsrc = reinterpret_cast<uint8_t*>(const_cast<uint32_t*>(csrc));
  p.extId = kRtpFecExtId;
  p.extLen = 1;
  p.pExtData = ext;
  uint8_t out[28];
  ASSERT_EQ(28, MDrtpHeaderSize(&p));
  ASSERT_EQ(0, MDrtpWriteHeader(out, &p, &h));
  // 0x92 is version 2, extension bit and two CSRCs; 0x8E is the marker bit plus type 14. The CSRC
  // words come out big-endian although the source array is in host order.
  const Bytes expected = {0x92, 0x8E, 0, 1,    0,    0,    0,    2,    0xCA, 0xFE, 0xF0, 0x0D, 0x11, 0x22,
                          0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x00, 0x12, 0x00, 0x01, 9,    8,    7,    0};
  EXPECT_EQ(expected, Bytes(out, out + 28));
  // Each null argument on its own yields -1.
  EXPECT_EQ(-1, MDrtpWriteHeader(nullptr, &p, &h));
  EXPECT_EQ(-1, MDrtpWriteHeader(out, nullptr, &h));
  EXPECT_EQ(-1, MDrtpWriteHeader(out, &p, nullptr));
}

// ---- Reading ----------------------------------------------------------------

// A datagram with the given first byte, type and total length; the remaining
// bytes count up from 0x40 so that nothing is accidentally zero.
Bytes Datagram(uint8_t first, uint8_t pt, int len) {
  Bytes d(static_cast<size_t>(len));
  for (int i = 0; i < len; ++i) d[static_cast<size_t>(i)] = static_cast<uint8_t>(0x40 + i);
  // Guarded so that zero- and one-byte datagrams can be built.
  if (len > 0) d[0] = first;
  if (len > 1) d[1] = pt;
  return d;
}

// Writes extension id 0x0012 (bytes 0, 18) and the word count at offset at; the caller sets the X
// bit in the first byte.
Bytes WithExtension(Bytes d, int at, uint16_t words) {
  d[static_cast<size_t>(at)] = 0;
  d[static_cast<size_t>(at) + 1] = 18;
  d[static_cast<size_t>(at) + 2] = static_cast<uint8_t>(words >> 8);
  d[static_cast<size_t>(at) + 3] = static_cast<uint8_t>(words);
  return d;
}

// An extension with identifier 0x0101 and no data words.
Bytes WithOtherExtension(Bytes d, int at) {
  d[static_cast<size_t>(at)] = 1;
  d[static_cast<size_t>(at) + 1] = 1;
  d[static_cast<size_t>(at) + 2] = 0;
  d[static_cast<size_t>(at) + 3] = 0;
  return d;
}

struct ParseRow {
  const char* name;
  int channelType;
  Bytes datagram;
  int result;
  int headerLen;
};

class RtpParse : public ::testing::TestWithParam<ParseRow> {};

TEST_P(RtpParse, AcceptsOnlyWholeHeadersThatFitTheDatagramAndTheRoom) {
  const ParseRow& row = GetParam();
  CZQRtp rtp(row.channelType);
  Bytes d = row.datagram;
  tRtpPara p{};
  // Parses a copy, because an accepted parse may rewrite the datagram in place (see the CSRC test
  // below).
  EXPECT_EQ(row.result, rtp.MDrtpParse(d.data(), static_cast<int>(d.size()), &p));
  if (row.result == 0) {
    EXPECT_EQ(row.headerLen, p.headerLen);
    // p.len is the full datagram length, header included.
    EXPECT_EQ(static_cast<int>(d.size()), p.len);
  } else {
    EXPECT_EQ(row.datagram, d) << "a refused datagram is left as it came";
  }
}

// Limits traced by the rows: 12 bytes are refused and 13 accepted, and a 20-byte datagram that is
// all header passes. Headers of up to 32 bytes pass but 36 do not (4 extension words or 5 CSRCs
// pass, one more fails), although the room is 48. Extension id 0x0012 needs at least one word,
// while another id may have none. Versions other than 2 and the padding bit are refused, and the
// marker bit is masked off the type.
INSTANTIATE_TEST_SUITE_P(
    Table, RtpParse,
    ::testing::Values(
        ParseRow{"TwelveBytesAreTooShort", 14, Datagram(0x80, 14, 12), -1, 0},
        ParseRow{"ThirteenBytesWithoutExtension", 14, Datagram(0x80, 14, 13), 0, 12},
        ParseRow{"ChannelHeaderWithExtension", 14, WithExtension(Datagram(0x90, 14, 21), 12, 1), 0, 20},
        ParseRow{"ExtensionAndNoPayload", 14, WithExtension(Datagram(0x90, 14, 20), 12, 1), 0, 20},
        ParseRow{"ExtensionHeadCutOff", 14, Datagram(0x90, 14, 15), -1, 0},
        ParseRow{"ExtensionLongerThanDatagram", 14, WithExtension(Datagram(0x90, 14, 23), 12, 2), -1, 0},
        ParseRow{"ExtensionFillingTheRoomBesideTheMetadata", 14, WithExtension(Datagram(0x90, 14, 60), 12, 4), 0,
                 32},
        ParseRow{"ExtensionReachingIntoTheMetadata", 14, WithExtension(Datagram(0x90, 14, 60), 12, 5), -1, 0},
        ParseRow{"ExtensionFillingTheWholeRoom", 14, WithExtension(Datagram(0x90, 14, 60), 12, 8), -1, 0},
        ParseRow{"ExtensionBeyondTheRoom", 14, WithExtension(Datagram(0x90, 14, 80), 12, 9), -1, 0},
        ParseRow{"FecExtensionWithoutItsWord", 14, WithExtension(Datagram(0x90, 14, 30), 12, 0), -1, 0},
        ParseRow{"OtherExtensionWithoutData", 14, WithOtherExtension(Datagram(0x90, 14, 30), 12), 0, 16},
        ParseRow{"FiveCsrcsFillTheRoomBesideTheMetadata", 14, Datagram(0x85, 14, 40), 0, 32},
        ParseRow{"SixCsrcsReachIntoTheMetadata", 14, Datagram(0x86, 14, 40), -1, 0},
        ParseRow{"FifteenCsrcsOnAShortDatagram", 14, Datagram(0x8F, 14, 40), -1, 0},
        ParseRow{"FifteenCsrcsBeyondTheRoom", 14, Datagram(0x8F, 14, 100), -1, 0},
        ParseRow{"TwoCsrcsAndExtension", 14, WithExtension(Datagram(0x92, 14, 30), 20, 1), 0, 28},
        ParseRow{"MarkerBitIgnoredForTheType", 14, Datagram(0x80, 0x80 | 14, 13), 0, 12},
        ParseRow{"VersionOne", 14, Datagram(0x50, 14, 21), -1, 0},
        ParseRow{"VersionThree", 14, Datagram(0xD0, 14, 21), -1, 0},
        ParseRow{"PaddingSet", 14, Datagram(0xB0, 14, 21), -1, 0},
        ParseRow{"AudioRejectsVideo", 12, Datagram(0x80, 14, 21), -1, 0},
        ParseRow{"AudioAcceptsItsRetransmittedType", 12, Datagram(0x80, 112, 21), 0, 12},
        ParseRow{"NackAcceptsRetransmittedReport", 24, Datagram(0x80, 122, 21), 0, 12},
        ParseRow{"VideoAcceptsRetransmittedParity", 14, Datagram(0x80, 116, 21), 0, 12}),
    [](const ::testing::TestParamInfo<ParseRow>& info) { return std::string(info.param.name); });

TEST(RtpParseTypes, EachChannelAcceptsExactlyItsOwnTypesAndTheShared) {
  for (int own : {kRtpPtAudio, kRtpPtVideo, kRtpPtNack}) {
    // Besides its own type and own + 100, each channel takes 16, 22, 116 and 122; all 128 type
    // values are tried.
    const std::set<int> accepted = {16, 22, 116, 122, own, own + 100};
    CZQRtp rtp(own);
    for (int pt = 0; pt < 128; ++pt) {
      SCOPED_TRACE("channel " + std::to_string(own) + " type " + std::to_string(pt));
      // Sixteen bytes with version 2 and no extension leave only the type to decide.
      Bytes d = Datagram(0x80, static_cast<uint8_t>(pt), 16);
      tRtpPara p{};
      const int expected = accepted.count(pt) != 0 ? 0 : -1;
      EXPECT_EQ(expected, rtp.MDrtpReadHeader(d.data(), static_cast<int>(d.size()), &p));
      if (expected == 0) {
        EXPECT_EQ(pt, p.payloadType);
      }
    }
  }
}

TEST(RtpParseFields, ReadsEveryFieldAndTurnsCsrcsToHostOrder) {
  // Version 2 with X and two CSRCs, marker with type 14, seq 0xFFFE, timestamp 0x80000001, SSRC
  // 0x7FFF, two CSRCs, a one-word 0x0012 extension and one payload byte.
  Bytes d = {0x92, 0x8E, 0xFF, 0xFE, 0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x7F, 0xFF,
             0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0, 0x00, 0x12, 0x00, 0x01,
             9,    76,   75,   0,    0x33};
  CZQRtp rtp(kRtpPtVideo);
  tRtpPara p{};
  ASSERT_EQ(0, rtp.MDrtpParse(d.data(), static_cast<int>(d.size()), &p));
  EXPECT_EQ(0x80000001u, p.timestamp);
  EXPECT_EQ(1, p.marker);
  EXPECT_EQ(14, p.payloadType);
  EXPECT_EQ(0x7FFFu, p.ssrc);
  EXPECT_EQ(0xFFFE, p.seq);
  EXPECT_EQ(2, p.csrcCount);
  EXPECT_EQ(29, p.len);
  EXPECT_EQ(28, p.headerLen);
  // pCsrc points into the datagram itself, and the words read back equal the big-endian values, so
  // the parse swapped them in place.
  ASSERT_EQ(d.data() + 12, p.pCsrc);
  uint32_t words[2];
  std::memcpy(words, p.pCsrc, sizeof words);
  EXPECT_EQ(0x01020304u, words[0]);
  EXPECT_EQ(0xA0B0C0D0u, words[1]);
  EXPECT_EQ(kRtpFecExtId, p.extId);
  EXPECT_EQ(1, p.extLen);
  ASSERT_EQ(d.data() + 24, p.pExtData);
  EXPECT_EQ(9, p.pExtData[0]);
  EXPECT_EQ(76, p.pExtData[1]);
  EXPECT_EQ(75, p.pExtData[2]);
}

TEST(RtpParseFields, RefusesNullArguments) {
  CZQRtp rtp(kRtpPtVideo);
  Bytes d = Datagram(0x80, 14, 20);
  tRtpPara p{};
  EXPECT_EQ(-1, rtp.MDrtpParse(nullptr, 20, &p));
  EXPECT_EQ(-1, rtp.MDrtpParse(d.data(), 20, nullptr));
}

TEST(RtpRetransmission, ACopyWithTypeMinusTwentyEightModuloTheFieldArrivesAsTypePlusHundred) {
  RtpChannel sender(kRtpPtVideo);
  for (uint8_t pt : {uint8_t{14}, uint8_t{16}, uint8_t{22}}) {
    sender.SendPayload({1, 2, 3}, pt, 77, 1000, 4, 3, 2);
  }
  CZQRtp receiver(kRtpPtVideo);
  for (Bytes d : sender.wire.datagrams) {
    const int original = d[1] & 0x7F;
    // Subtracting 28 modulo 128 equals adding 100: 14 becomes 114, 16 becomes 116 and 22 becomes
    // 122, with the marker bit kept.
    d[1] = static_cast<uint8_t>((d[1] & 0x80) | ((original - 28) & 0x7F));
    tRtpPara p{};
    ASSERT_EQ(0, receiver.MDrtpParse(d.data(), static_cast<int>(d.size()), &p));
    // The parser reports the wire value as it stands, which is the original type plus 100.
    EXPECT_EQ(original + 100, p.payloadType);
    EXPECT_EQ(77, p.seq);
  }
}

// ---- Output and loss simulation --------------------------------------------

class LossSimulation : public ::testing::Test {
 protected:
  // Offers `n` datagrams; returns which of them were dropped.
  std::vector<bool> Offer(int n) {
    // MDrtpOutput returns 0 for a simulated drop and the length when it sends; a drop must also
    // leave the wire untouched.
    std::vector<bool> dropped;
    const uint8_t d[4] = {1, 2, 3, 4};
    for (int i = 0; i < n; ++i) {
      const size_t before = ch.wire.datagrams.size();
      const int r = ch.rtp.MDrtpOutput(d, 4, 0);
      EXPECT_TRUE(r == 0 || r == 4);
      EXPECT_EQ(r == 0, ch.wire.datagrams.size() == before);
      dropped.push_back(r == 0);
    }
    return dropped;
  }

  RtpChannel ch{kRtpPtVideo};
};

TEST_F(LossSimulation, EveryNthDropsTheFirstAndEveryNthAfterIt) {
  ch.rtp.MDrtpSetLossSimulation(kRtpLossEveryNth, 4);
  const std::vector<bool> dropped = Offer(20);
  // With period 4, offers 0, 4, 8, 12 and 16 are dropped, the first one included.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(i % 4 == 0, dropped[static_cast<size_t>(i)]) << i;
}

TEST_F(LossSimulation, EveryNthWithZeroDropsNothing) {
  // The call returns 1, but a period of zero drops nothing.
  EXPECT_EQ(1, ch.rtp.MDrtpSetLossSimulation(kRtpLossEveryNth, 0));
  const std::vector<bool> dropped = Offer(10);
  EXPECT_EQ(0, std::count(dropped.begin(), dropped.end(), true));
}

TEST_F(LossSimulation, PercentDropsExactlyNOfEveryHundred) {
  for (uint32_t n : {0u, 1u, 30u, 99u, 100u}) {
    SCOPED_TRACE(n);
    // Reopening clears the loss counter and mode, so each n starts at the beginning of a hundred.
    ASSERT_EQ(0, ch.rtp.MDrtpOpen(&Wire::Send, &ch.wire));  // counter and mode cleared
    ch.rtp.MDrtpSetLossSimulation(kRtpLossPercent, n);
    const std::vector<bool> dropped = Offer(300);
    for (int cycle = 0; cycle < 3; ++cycle) {
      // Every block of 100 offers loses exactly n, including for n = 0 and n = 100.
      EXPECT_EQ(static_cast<long>(n),
                std::count(dropped.begin() + cycle * 100, dropped.begin() + (cycle + 1) * 100, true));
    }
  }
}

TEST_F(LossSimulation, NoModeOrAnUnknownModeDropsNothing) {
  for (int mode : {kRtpLossNone, 7}) {
    ch.rtp.MDrtpSetLossSimulation(mode, 1);
    const std::vector<bool> dropped = Offer(10);
    EXPECT_EQ(0, std::count(dropped.begin(), dropped.end(), true));
  }
  // m_nOutputCount counts every offer, 10 per mode, dropped or not.
  EXPECT_EQ(20u, ch.rtp.m_nOutputCount);
}

TEST_F(LossSimulation, DeckDrawsEveryValueOnceACycle) {
  for (int cycle = 0; cycle < 3; ++cycle) {
    std::vector<int> values;
    // After sorting, a full cycle must read 0..kRtpLossDeckSize-1, so each value is drawn exactly
    // once.
    for (int i = 0; i < kRtpLossDeckSize; ++i) values.push_back(ch.rtp.MDrtpDeckDraw());
    std::sort(values.begin(), values.end());
    for (int i = 0; i < kRtpLossDeckSize; ++i) EXPECT_EQ(i, values[static_cast<size_t>(i)]);
  }
}

TEST_F(LossSimulation, OutputRefusesNullAndEmptyDatagrams) {
  const uint8_t d[1] = {0};
  EXPECT_EQ(-1, ch.rtp.MDrtpOutput(nullptr, 4, 0));
  // An empty datagram is refused like a null one, while a one-byte datagram passes with its flag.
  EXPECT_EQ(-1, ch.rtp.MDrtpOutput(d, 0, 0));
  EXPECT_EQ(1, ch.rtp.MDrtpOutput(d, 1, 1));
  EXPECT_EQ(1, ch.wire.flags.back());
}

// ---- Random ranges -----------------------------------------------------------

TEST(RtpRandom, DrawsCoverFifteenBitsAndNoncesStayWithinTenThousand) {
  // A fixed seed makes the million draws repeatable.
  ZQRtp_SeedRand(12345);
  int lo = 1 << 30, hi = -1;
  uint32_t nonceHi = 0;
  for (int i = 0; i < 1000000; ++i) {
    const int r = ZQRtp_Rand();
    lo = std::min(lo, r);
    hi = std::max(hi, r);
    // Scales each draw the way a nonce is scaled: the top draw 32767 maps to exactly 10000, which
    // the test expects to be kNetBlockNonceMax.
    nonceHi = std::max(nonceHi, static_cast<uint32_t>(r * 10000.0 / 32767.0));
  }
  EXPECT_EQ(0, lo);
  EXPECT_EQ(32767, hi);
  EXPECT_EQ(kNetBlockNonceMax, nonceHi);
  for (int i = 0; i < 10000; ++i) ASSERT_LE(NetBlock_DrawNonce(), kNetBlockNonceMax);
}

TEST(RtpRandom, HandleSsrcIsAFifteenBitDraw) {
  CZQRtp rtp(kRtpPtAudio);
  for (int i = 0; i < 200; ++i) {
    T_RtpHandle* h = rtp.MDrtpCreateHandle();
    ASSERT_NE(nullptr, h);
    // The SSRC stays within 0..32767; the test releases each handle with std::free.
    EXPECT_LE(h->ssrc, 32767u);
    std::free(h);
  }
}

// ---- Block heads ---------------------------------------------------------------

TEST(NetBlockHead, WritesLittleEndianFields) {
  const T_NetBlockHead h{0x11223344, kNetBlockMagicData, 1000, 10000};
  uint8_t out[16];
  NetBlockHead_Write(out, &h);
  // Four little-endian words: crc, magic, size 1000 (E8 03) and nonce 10000 (10 27).
  const Bytes expected = {0x44, 0x33, 0x22, 0x11, 0xFD, 0x7D, 0xC9, 0x9A,
                          0xE8, 0x03, 0x00, 0x00, 0x10, 0x27, 0x00, 0x00};
  EXPECT_EQ(expected, Bytes(out, out + 16));
  T_NetBlockHead back{};
  NetBlockHead_Read(out, &back);
  EXPECT_EQ(h.crc, back.crc);
  EXPECT_EQ(h.magic, back.magic);
  EXPECT_EQ(h.size, back.size);
  EXPECT_EQ(h.nonce, back.nonce);
}

TEST(NetBlockHead, CrcIsTheStandardCrcOfTheStoredNonceBytes) {
  const uint8_t abc[3] = {'a', 'b', 'c'};
  // The well-known CRC-32 of "abc", as zlib's crc32 also gives.
  EXPECT_EQ(0x352441C2u, NetBlock_Crc32(abc, 3));
  ZQRtp_SeedRand(7);
  for (int i = 0; i < 500; ++i) {
    uint8_t head[16];
    NetBlockHead_Pack(head, i % 2 ? kNetBlockMagicData : kNetBlockMagicQos, static_cast<uint32_t>(i));
    T_NetBlockHead h{};
    NetBlockHead_Read(head, &h);
    ASSERT_LE(h.nonce, kNetBlockNonceMax);
    // The CRC covers only the four nonce bytes at offset 12.
    EXPECT_EQ(static_cast<uint32_t>(crc32(0L, head + 12, 4)), h.crc);
  }
  // Nonces outside the drawn range, all-ones included, still hash the stored bytes the same way.
  for (uint32_t nonce : {0u, 10000u, 0xFFFFFFFFu, 0x80000000u}) {
    uint8_t head[16] = {};
    const T_NetBlockHead h{0, kNetBlockMagicData, 0, nonce};
    NetBlockHead_Write(head, &h);
    EXPECT_EQ(static_cast<uint32_t>(crc32(0L, head + 12, 4)), NetBlockHead_Crc(head));
  }
}

// Flips every byte of a packed block in turn: only the nonce bytes move the
// CRC, and the check fails on the CRC exactly where the CRC or nonce changed.
TEST(NetBlockHead, CheckReactsToEveryBytePositionAsItShould) {
  uint8_t block[16 + 28];
  // Filled payload bytes let the loop show that flipping them does not matter.
  for (int i = 16; i < 44; ++i) block[i] = static_cast<uint8_t>(i * 7);
  NetBlockHead_Pack(block, kNetBlockMagicQos, 28);
  ASSERT_EQ(kNetBlockOk, NetBlockHead_Check(block, sizeof block, nullptr));
  const uint32_t crc = NetBlockHead_Crc(block);
  for (int pos = 0; pos < static_cast<int>(sizeof block); ++pos) {
    SCOPED_TRACE(pos);
    uint8_t b[sizeof block];
    std::memcpy(b, block, sizeof b);
    b[pos] ^= 0x01;
    // Positions 0..3 hold the crc, 4..7 the magic, 8..11 the size and 12..15 the nonce; the
    // payload follows.
    const bool nonce = pos >= 12 && pos < 16;
    const bool crcField = pos < 4;
    EXPECT_EQ(nonce, NetBlockHead_Crc(b) != crc);
    const int r = NetBlockHead_Check(b, sizeof b, nullptr);
    if (nonce || crcField) {
      EXPECT_EQ(kNetBlockErrCrc, r);
    } else if (pos >= 8 && pos < 12) {
      EXPECT_NE(kNetBlockOk, r) << "a changed size no longer fits";
    } else {
      // Flipped magic bits and payload bits still pass the check.
      EXPECT_EQ(kNetBlockOk, r);
    }
  }
}

struct CheckRow {
  const char* name;
  uint32_t magic;
  uint32_t size;
  int datagramLen;
  int result;
};

TEST(NetBlockHead, CheckRefusesSizesTheDatagramDoesNotHold) {
  // A data block may hold 0 to 1000 bytes, the head plus the size must fit the datagram (spare
  // bytes allowed), fewer than 16 bytes is short, and a quality report must be exactly 28 bytes.
  // An unrecognized magic passes.
  const CheckRow rows[] = {
      {"data block that fits", kNetBlockMagicData, 100, 116, kNetBlockOk},
      {"data block with spare bytes", kNetBlockMagicData, 100, 200, kNetBlockOk},
      {"empty data block", kNetBlockMagicData, 0, 16, kNetBlockOk},
      {"largest data block", kNetBlockMagicData, 1000, 1016, kNetBlockOk},
      {"size above the block limit", kNetBlockMagicData, 1001, 1100, kNetBlockErrSize},
      {"size past the datagram", kNetBlockMagicData, 100, 115, kNetBlockErrTruncated},
      {"datagram shorter than the head", kNetBlockMagicData, 0, 15, kNetBlockErrShort},
      {"quality report", kNetBlockMagicQos, 28, 44, kNetBlockOk},
      {"short quality report", kNetBlockMagicQos, 27, 44, kNetBlockErrQosSize},
      {"long quality report", kNetBlockMagicQos, 29, 45, kNetBlockErrQosSize},
      {"unknown magic is the caller's to judge", 0x12345678, 4, 20, kNetBlockOk},
  };
  for (const CheckRow& row : rows) {
    SCOPED_TRACE(row.name);
    // At least 16 bytes, so the head can be packed even for the 15-byte row.
    std::vector<uint8_t> block(std::max(row.datagramLen, 16), 0);
    NetBlockHead_Pack(block.data(), row.magic, row.size);
    T_NetBlockHead h{};
    EXPECT_EQ(row.result, NetBlockHead_Check(block.data(), row.datagramLen, &h));
    // h.size is filled on every outcome except a short datagram.
    if (row.result != kNetBlockErrShort) {
      EXPECT_EQ(row.size, h.size);
    }
  }
  EXPECT_EQ(kNetBlockErrShort, NetBlockHead_Check(nullptr, 100, nullptr));
}

TEST(NetSliceHead, WritesLittleEndianFieldsWithTheNonceAtTwentyFour) {
  const T_NetSliceHead h{0xA1B2C3D4, kNetBlockMagicData, 1000, 0x01020304, 3, 2, 0x2710};
  uint8_t out[28];
  NetSliceHead_Write(out, &h);
  // Seven little-endian words, with the nonce 0x2710 at offset 24 after the three slice counters.
  const Bytes expected = {0xD4, 0xC3, 0xB2, 0xA1, 0xFD, 0x7D, 0xC9, 0x9A, 0xE8, 0x03,
                          0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x03, 0x00, 0x00, 0x00,
                          0x02, 0x00, 0x00, 0x00, 0x10, 0x27, 0x00, 0x00};
  EXPECT_EQ(expected, Bytes(out, out + 28));
  T_NetSliceHead back{};
  NetSliceHead_Read(out, &back);
  EXPECT_EQ(h.frameCount, back.frameCount);
  EXPECT_EQ(h.sliceCount, back.sliceCount);
  EXPECT_EQ(h.sliceIndex, back.sliceIndex);
  EXPECT_EQ(h.nonce, back.nonce);
}

TEST(NetSliceHead, CrcCoversOnlyTheNonceAndTheCheckHoldsTheSizeToTheDatagram) {
  uint8_t block[28 + 10] = {};
  NetSliceHead_Pack(block, kNetBlockMagicData, 10, 5, 2, 1);
  // The slice CRC covers only bytes 24..27.
  EXPECT_EQ(static_cast<uint32_t>(crc32(0L, block + 24, 4)), NetSliceHead_Crc(block));
  EXPECT_EQ(kNetBlockOk, NetSliceHead_Check(block, sizeof block, nullptr));
  // One byte less than 28 + 10 is truncated, and fewer than 28 bytes is short.
  EXPECT_EQ(kNetBlockErrTruncated, NetSliceHead_Check(block, sizeof block - 1, nullptr));
  EXPECT_EQ(kNetBlockErrShort, NetSliceHead_Check(block, 27, nullptr));
  for (int pos = 0; pos < 28; ++pos) {
    uint8_t b[sizeof block];
    std::memcpy(b, block, sizeof b);
    b[pos] ^= 0x80;
    EXPECT_EQ(pos >= 24, NetSliceHead_Crc(b) != NetSliceHead_Crc(block)) << pos;
    // Only the CRC and nonce positions are asserted: flipping either fails with kNetBlockErrCrc.
    if (pos < 4 || pos >= 24) {
      EXPECT_EQ(kNetBlockErrCrc, NetSliceHead_Check(b, sizeof b, nullptr)) << pos;
    }
  }
  // A sliced quality report must also carry 28 bytes.
  uint8_t report[28 + 28] = {};
  NetSliceHead_Pack(report, kNetBlockMagicQos, 28, 0, 0, 0);
  EXPECT_EQ(kNetBlockOk, NetSliceHead_Check(report, sizeof report, nullptr));
  // A quality report slice that declares 20 bytes instead of 28 fails.
  NetSliceHead_Pack(report, kNetBlockMagicQos, 20, 0, 0, 0);
  EXPECT_EQ(kNetBlockErrQosSize, NetSliceHead_Check(report, sizeof report, nullptr));
}

// ---- Quality report, time pairs, request record -------------------------------

TEST(QosReport, WritesSevenLittleEndianWords) {
  // 0x80000000 as a signed tick is -2147483648 ms, which splits into -2147483 s and -648000 us.
  const T_TimePair send = TickToTimePair(0x80000000u);
  const T_QosReport r{100, static_cast<uint32_t>(send.sec), static_cast<uint32_t>(send.usec), 1, 2, 3, 4};
  uint8_t out[kQosReportBytes];
  QosReport_Write(out, &r);
  // The words are 100, sec as 0xFFDF3B65, usec as 0xFFF61CC0, then 1, 2, 3 and 4.
  const Bytes expected = {100,  0, 0, 0, 0x65, 0x3B, 0xDF, 0xFF, 0xC0, 0x1C, 0xF6, 0xFF, 1, 0,
                          0,    0, 2, 0, 0,    0,    3,    0,    0,    0,    4,    0,    0, 0};
  EXPECT_EQ(expected, Bytes(out, out + kQosReportBytes));
  T_QosReport back{};
  QosReport_Read(out, &back);
  EXPECT_EQ(0, std::memcmp(&r, &back, sizeof r));
  EXPECT_EQ(64, kQosReportDatagramBytes);
}

TEST(TimePair, SplitsTheSignedTickWithTruncatingDivision) {
  struct Row {
    uint32_t tick;
    int32_t sec;
    int32_t usec;
  };
  // The tick is read as signed milliseconds. sec is the quotient by 1000 truncated toward zero and
  // usec is the remainder times 1000, so both take the sign: 0xFFFFFFFF (-1) gives 0 s and -1000
  // us, and 0xFFFFFC18 (-1000) gives -1 s.
  const Row rows[] = {
      {0, 0, 0},
      {999, 0, 999000},
      {1000, 1, 0},
      {0x7FFFFFFFu, 2147483, 647000},
      {0x80000000u, -2147483, -648000},
      {0xFFFFFFFFu, 0, -1000},
      {0xFFFFFC18u, -1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tick);
    const T_TimePair t = TickToTimePair(row.tick);
    EXPECT_EQ(row.sec, t.sec);
    EXPECT_EQ(row.usec, t.usec);
  }
}

TEST(NackRequest, WritesTheTwentyByteRecord) {
  // Twenty little-endian bytes: magic and counter as 32-bit words, type and the constant one as
  // 32-bit words, then first and last as 16-bit words.
  const T_NackRequest r{kNackMagic, 0x01020304, kNackTypeRetransmit, 1, 0xFFFE, 0x0003};
  uint8_t out[kNackRequestBytes];
  NackRequest_Write(out, &r);
  const Bytes expected = {0x34, 0x12, 0xBC, 0xFA, 0x04, 0x03, 0x02, 0x01, 0, 0,
                          0,    0,    1,    0,    0,    0,    0xFE, 0xFF, 3, 0};
  EXPECT_EQ(expected, Bytes(out, out + kNackRequestBytes));
  T_NackRequest back{};
  ASSERT_EQ(0, NackRequest_Check(out, kNackRequestBytes, &back));
  EXPECT_EQ(r.counter, back.counter);
  EXPECT_EQ(r.first, back.first);
  EXPECT_EQ(r.last, back.last);
}

TEST(NackRequest, CheckAcceptsOnlyTwentyBytesWithMagicAndOne) {
  const T_NackRequest good{kNackMagic, 7, kNackTypeKeyFrame, 1, 0, 0};
  uint8_t buf[32];
  NackRequest_Write(buf, &good);
  EXPECT_EQ(0, NackRequest_Check(buf, 20, nullptr));
  // Only exactly 20 bytes pass; 19 and 21 are both refused.
  EXPECT_EQ(kNackErrLength, NackRequest_Check(buf, 19, nullptr));
  EXPECT_EQ(kNackErrLength, NackRequest_Check(buf, 21, nullptr));
  T_NackRequest bad = good;
  bad.magic = 0xFABC1235;
  NackRequest_Write(buf, &bad);
  EXPECT_EQ(kNackErrMagic, NackRequest_Check(buf, 20, nullptr));
  bad = good;
  bad.one = 2;
  NackRequest_Write(buf, &bad);
  // A one field other than 1 is reported with the same code as a wrong magic.
  EXPECT_EQ(kNackErrMagic, NackRequest_Check(buf, 20, nullptr));
}

// ---- Outside check: tshark's RTP dissector ------------------------------------

void PutLe32(std::string& s, uint32_t v) {
  // Least significant byte first, the order in which the pcap header and record fields below are
  // written.
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// One Ethernet/IPv4/UDP frame from 127.0.0.1 to 127.0.0.1:port.
std::string Frame(const Bytes& payload, uint16_t port) {
  std::string f;
  const uint8_t eth[14] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00};
  f.append(reinterpret_cast<const char*>(eth), sizeof eth);
  // The IPv4 total length counts the 20-byte IP header, the 8-byte UDP header and the payload.
  const uint16_t total = static_cast<uint16_t>(20 + 8 + payload.size());
  // Version 4 with a 20-byte header, TTL 64 and protocol 17 (UDP); the checksum stays zero until
  // it is computed below.
  uint8_t ip[20] = {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 1, 0, 0, 64, 17,
                    0,    0, 127, 0, 0, 1, 127, 0, 0, 1};
  uint32_t sum = 0;
  // One's-complement sum over the ten 16-bit header words with carries folded back in, then
  // inverted into bytes 10 and 11.
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = static_cast<uint8_t>(~sum >> 8);
  ip[11] = static_cast<uint8_t>(~sum);
  f.append(reinterpret_cast<const char*>(ip), sizeof ip);
  const uint16_t udpLen = static_cast<uint16_t>(8 + payload.size());
  // Source port 0x9C40 (40000); a UDP checksum of zero means none under IPv4.
  const uint8_t udp[8] = {0x9C, 0x40, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port),
                          static_cast<uint8_t>(udpLen >> 8), static_cast<uint8_t>(udpLen), 0, 0};
  f.append(reinterpret_cast<const char*>(udp), sizeof udp);
  f.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return f;
}

TEST(RtpOutsideCheck, TsharkReadsOurDatagramsAsRtpWithTheFecExtension) {
  // Skips rather than fails when tshark is absent.
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tshark is not installed; scripts/test.sh installs it (package tshark)";
  }
  const uint16_t basePort = 30000;
  struct Sent {
    uint16_t port;
    Bytes datagram;
  };
  std::vector<Sent> sent;
  RtpChannel audio(kRtpPtAudio, 0x1111);
  RtpChannel video(kRtpPtVideo, 0x2222);
  RtpChannel nack(kRtpPtNack, 0x3333);
  const Bytes block(40, 0x5A);
  audio.SendPayload(block, 12, 100, 5000, 1, 2, 0);
  audio.SendPayload(block, 16, 101, 5000, 1, 1, 0);
  video.SendPayload(block, 14, 65535, 6000, 255, 76, 75);
  video.SendPayload(block, 22, 0, 6001, 0, 0, 0, 1);
  nack.SendPayload(block, 24, 7, 7000, 0, 0, 0);
  for (const Bytes& d : audio.wire.datagrams) sent.push_back({basePort, d});
  for (const Bytes& d : video.wire.datagrams) sent.push_back({basePort + 2, d});
  for (const Bytes& d : nack.wire.datagrams) sent.push_back({basePort + 3, d});
  Bytes retrans = video.wire.datagrams[0];
  // A retransmitted copy of the first video datagram, its type shifted by -28 modulo 128 as in the
  // retransmission test.
  retrans[1] = static_cast<uint8_t>((retrans[1] & 0x80) | ((retrans[1] - 28) & 0x7F));
  sent.push_back({basePort + 2, retrans});

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zqrtp_pcap_" + std::to_string(plat::ProcessId()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path pcap = dir / "rtp.pcap";
  const std::filesystem::path out = dir / "fields.txt";
  {
    std::string file;
    // Classic pcap header in little-endian order.
    PutLe32(file, 0xA1B2C3D4u);
    file += std::string("\x02\x00\x04\x00", 4);  // version 2.4
    PutLe32(file, 0);                            // time zone
    PutLe32(file, 0);                            // accuracy
    PutLe32(file, 65535);                        // snap length
    PutLe32(file, 1);                            // Ethernet
    // Each record is one second later than the last, and its captured and original lengths are
    // both the full frame.
    uint32_t sec = 1700000000;
    for (const Sent& s : sent) {
      const std::string frame = Frame(s.datagram, s.port);
      PutLe32(file, sec++);
      PutLe32(file, 0);
      PutLe32(file, static_cast<uint32_t>(frame.size()));
      PutLe32(file, static_cast<uint32_t>(frame.size()));
      file += frame;
    }
    std::ofstream(pcap, std::ios::binary) << file;
  }
  std::ostringstream cmd;
  cmd << "tshark -n -r '" << pcap.string() << "'";
  // Decodes UDP to ports 30000, 30002 and 30003 as RTP, matching the audio, video and NACK sends.
  for (int k : {0, 2, 3}) cmd << " -d udp.port==" << basePort + k << ",rtp";
  cmd << " -T fields -E separator=, -e rtp.version -e rtp.p_type -e rtp.seq -e rtp.ssrc"
         " -e rtp.ext -e rtp.ext.profile -e rtp.ext.len > '"
      << out.string() << "' 2>/dev/null";
  ASSERT_EQ(0, std::system(cmd.str().c_str())) << cmd.str();

  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // tshark prints a set boolean as "1" or as "True", by version.
    const std::string set = ",True,";
    const size_t at = line.find(set);
    if (at != std::string::npos) line.replace(at, set.size(), ",1,");
    lines.push_back(line);
  }
  // One output line per frame, in sending order.
  ASSERT_EQ(sent.size(), lines.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    const Bytes& d = sent[i].datagram;
    char ssrc[16];
    std::snprintf(ssrc, sizeof ssrc, "0x%08x", (d[8] << 24) | (d[9] << 16) | (d[10] << 8) | d[11]);
    // Expected for each datagram: version 2, type, sequence, SSRC as 0x%08x, extension flag 1,
    // profile 0x0012 and a length of one word.
    const std::string expected = "2," + std::to_string(d[1] & 0x7F) + "," +
                                 std::to_string(d[2] << 8 | d[3]) + "," + ssrc + ",1,0x0012,1";
    EXPECT_EQ(expected, lines[i]) << "datagram " << i;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
