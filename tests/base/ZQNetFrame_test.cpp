/*
 * Exercises two wire formats over a loopback TCP pair. Netblocks are fixed kNetblockBytes blocks
 * with a 16-byte head carrying a crc, a kind, the packet length, the data length and an index,
 * then up to 1300 data bytes and a 4-byte tail. A packet goes out as one whole block, or as a
 * first block, middle blocks and a last block. The receiver reassembles packets, refuses bad crcs,
 * indices and lengths, and realigns after junk or lost bytes. Channel frames are a 16-byte head
 * with a magic word and payload length, then at most 1300 payload bytes, received in batches.
 * ShortSends forces short or failing send calls, and received buffers are heap memory the caller
 * frees.
 */
#include "base/ZQNetFrame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/LogCapture_test_helper.h"
#include "base/TcpLoopback_test_helper.h"
#include "base/ZQSocketTcp.h"

namespace {

// Bytes vary with position and seed. The i >> 8 term shifts each 256-byte stretch by one, so data
// copied to a wrong offset, or taken from another packet, shows up as a mismatch.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return v;
}

// One block as raw bytes, with a valid crc for `tail`.
std::vector<uint8_t> Block(uint32_t kind, uint32_t packLen, uint32_t len, uint32_t index,
                           const std::vector<uint8_t>& data = {}, uint32_t tail = 1234) {
  std::vector<uint8_t> block(kNetblockBytes);
  // The crc starts at 0, and SetNetblockCrc fills it in only after the rest of the block has been
  // written.
  NetblockHead head{0, kind, packLen, len, index};
  // An empty vector passes null data, which is how the close block and the empty cases are
  // written.
  WriteNetblock(block.data(), head, data.empty() ? nullptr : data.data(),
                static_cast<uint32_t>(std::min<size_t>(data.size(), kNetblockDataBytes)), tail);
  SetNetblockCrc(block.data());
  return block;
}

// One channel frame as raw bytes. The vector is sized once and filled in
// place: appending the payload to a 16-byte vector trips GCC 12's
// -Warray-bounds at -O3.
std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload) {
  // The head is built by hand: the magic goes in bytes 0 to 3 and the payload length in 8 to 11,
  // both little-endian, with the rest zero. This keeps the expected bytes independent of the
  // sender's code.
  const uint32_t n = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> f(kChannelFrameHeadBytes + payload.size(), 0);
  const uint32_t magic = kChannelFrameMagic;
  for (int i = 0; i < 4; ++i) {
    f[i] = static_cast<uint8_t>(magic >> (8 * i));
    f[8 + i] = static_cast<uint8_t>(n >> (8 * i));
  }
  for (size_t i = 0; i < payload.size(); ++i) f[kChannelFrameHeadBytes + i] = payload[i];
  return f;
}

// Joins junk, blocks and frames into one stream, so it can be sent in a single raw write.
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Receives one packet from `s`; returns the result and fills `got`.
int ReceivePackFrom(ZQSOCKET s, std::vector<uint8_t>* got) {
  uint8_t* buf = nullptr;
  // len starts at -7, so a failing receive that leaves it unset is caught by the check for 0
  // below.
  int len = -7;
  const int r = single_recive_netblock_pack(s, &buf, &len);
  got->clear();
  // Only result 0 delivers a packet. Every other result must leave the buffer null and the length
  // zero, and freeing null is harmless.
  if (r == 0) {
    EXPECT_NE(buf, nullptr);
    got->assign(buf, buf + len);
  } else {
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0);
  }
  std::free(buf);
  return r;
}

class NetFrame : public ::testing::Test {
 protected:
  int ReceivePack(std::vector<uint8_t>* got) { return ReceivePackFrom(tcp.server, got); }

  // Reads exactly one block with no reassembly or checks, to inspect what a sender put on the
  // wire.
  std::vector<uint8_t> ReceiveRawBlock() {
    std::vector<uint8_t> block(kNetblockBytes);
    EXPECT_EQ(single_recive_all(tcp.server, block.data(), kNetblockBytes, 1), 1);
    return block;
  }

  // The client and server sockets are shared by a fixture's test. Tests that need a stream of
  // their own open a separate TcpLoopback.
  TcpLoopback tcp;
};

// ---- Netblocks: what goes on the wire -------------------------------------

TEST_F(NetFrame, SplitsPacketsIntoTheExpectedBlocks) {
  struct Expect {
    uint32_t kind;
    uint32_t len;
    uint32_t index;
  };
  struct Row {
    const char* name;
    int size;
    std::vector<Expect> blocks;
  };
  // A block holds 1300 data bytes. So 1300 fits one whole block with index 1; 1301 needs a first
  // block of 1300 at index 0 and a last block of 1; and 3000 splits into 1300, 1300 and 400 at
  // indices 0, 1 and 2.
  const Row rows[] = {
      {"empty packet", 0, {{kBlockWhole, 0, 1}}},
      {"one full block", 1300, {{kBlockWhole, 1300, 1}}},
      {"one byte more", 1301, {{kBlockFirst, 1300, 0}, {kBlockLast, 1, 1}}},
      {"three blocks", 3000, {{kBlockFirst, 1300, 0}, {kBlockMiddle, 1300, 1}, {kBlockLast, 400, 2}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> data = Pattern(static_cast<size_t>(row.size));
    ASSERT_EQ(single_send_netblock_pack(tcp.client, data.data(), row.size), 1);
    // Block 0's crc is kept here to compare against the crc of every later block of the same
    // packet.
    uint32_t firstCrc = 0;
    size_t offset = 0;
    for (size_t i = 0; i < row.blocks.size(); ++i) {
      const std::vector<uint8_t> block = ReceiveRawBlock();
      const NetblockHead h = ReadNetblockHead(block.data());
      EXPECT_EQ(h.unHeadFlags, row.blocks[i].kind);
      EXPECT_EQ(h.nLen, row.blocks[i].len);
      EXPECT_EQ(h.nIndex, row.blocks[i].index);
      EXPECT_EQ(h.unPackLen, static_cast<uint32_t>(row.size));
      EXPECT_EQ(CheckNetblockCrc(block.data()), 1);
      if (i == 0) firstCrc = h.crc;
      EXPECT_EQ(h.crc, firstCrc);  // one tail and crc per packet
      // The tail occupies the last four bytes, 1316 to 1319, right after the 1300 data bytes that
      // start at offset 16. Only an upper bound is checked.
      const uint32_t tail = block[1316] | block[1317] << 8 | block[1318] << 16 | block[1319] << 24;
      EXPECT_LE(tail, 10000u);
      EXPECT_TRUE(std::equal(block.begin() + 16, block.begin() + 16 + h.nLen, data.begin() + offset));
      // Data bytes past nLen must be zero, so a short last block puts no stale bytes on the wire.
      for (size_t b = 16 + h.nLen; b < 1316; ++b) ASSERT_EQ(block[b], 0) << b;
      offset += h.nLen;
    }
  }
}

TEST_F(NetFrame, SingleBlockSendRefusesMoreThanOneBlock) {
  const std::vector<uint8_t> data = Pattern(1301);
  // A single-block send refuses 1301 bytes and sends nothing, so the next receive sees only the
  // 1300-byte block.
  EXPECT_EQ(single_send_netblock(tcp.client, data.data(), 1301), 0);
  EXPECT_EQ(single_send_netblock(tcp.client, data.data(), 1300), 1);
  std::vector<uint8_t> got;
  EXPECT_EQ(ReceivePack(&got), 0);
  EXPECT_EQ(got.size(), 1300u);
}

// ---- Netblocks: round trips -----------------------------------------------

TEST_F(NetFrame, PacketsOfEverySizeRoundTrip) {
  // The sizes straddle block boundaries: 1299, 1300 and 1301 around one block, 2600 and 2601
  // around two, and large packets with many middle blocks. The seed follows the size, so
  // consecutive packets differ.
  for (int size : {0, 1, 1299, 1300, 1301, 2600, 2601, 3000, 65536, 100000}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> data = Pattern(static_cast<size_t>(size), static_cast<uint8_t>(size));
    ASSERT_EQ(single_send_netblock_pack(tcp.client, data.data(), size), 1);
    std::vector<uint8_t> got;
    ASSERT_EQ(ReceivePack(&got), 0);
    EXPECT_EQ(got, data);
  }
}

TEST_F(NetFrame, CoalescedPacketsAndTheCloseBlockArriveInOrder) {
  const std::vector<uint8_t> a = Pattern(10, 1), b = Pattern(5000, 2), c = Pattern(1300, 3);
  ASSERT_EQ(single_send_netblock_pack(tcp.client, a.data(), 10), 1);
  ASSERT_EQ(single_send_netblock_pack(tcp.client, b.data(), 5000), 1);
  ASSERT_EQ(single_send_netblock_pack(tcp.client, c.data(), 1300), 1);
  // The close block follows three packets sent back to back. The receiver must separate the
  // packets by their blocks and return 1 when it reaches the close block.
  ASSERT_EQ(single_send_close_block(tcp.client), 1);
  std::vector<uint8_t> got;
  EXPECT_EQ(ReceivePack(&got), 0);
  EXPECT_EQ(got, a);
  EXPECT_EQ(ReceivePack(&got), 0);
  EXPECT_EQ(got, b);
  EXPECT_EQ(ReceivePack(&got), 0);
  EXPECT_EQ(got, c);
  EXPECT_EQ(ReceivePack(&got), 1);
  // Once the client has closed, the ended stream gives -1.
  tcp.CloseClient();
  EXPECT_EQ(ReceivePack(&got), -1);
}

TEST_F(NetFrame, ReceiveOneBlockCopiesItsDataWithoutChecks) {
  std::vector<uint8_t> buf(kNetblockBytes, 0xEE);
  // A buffer shorter than a block, or a null buffer, is refused with 0 without reading. Otherwise
  // the call would wait on an empty stream.
  EXPECT_EQ(single_recive_one_netblock(buf.data(), tcp.server, kNetblockBytes - 1), 0);
  EXPECT_EQ(single_recive_one_netblock(nullptr, tcp.server, kNetblockBytes), 0);
  std::vector<uint8_t> block = Block(0x12345678u, 0, 5, 0, Pattern(5));
  block[0] ^= 0xFF;  // neither kind nor crc matters
  tcp.SendRaw(block);
  EXPECT_EQ(single_recive_one_netblock(buf.data(), tcp.server, kNetblockBytes), 1);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 5, Pattern(5).begin()));
  // Only nLen bytes are copied, so byte 5 keeps its 0xEE fill.
  EXPECT_EQ(buf[5], 0xEE);
  // A data length beyond the block is refused, not copied.
  std::vector<uint8_t> hostile = Block(kBlockWhole, 0, 0, 1);
  // nLen is the low 11 bits of the little-endian word at offset 12, and these two bytes set all 11
  // bits, more than a block can hold.
  hostile[12] = 0xFF;
  hostile[13] = 0x07;  // nLen = 2047
  tcp.SendRaw(hostile);
  EXPECT_EQ(single_recive_one_netblock(buf.data(), tcp.server, kNetblockBytes), 0);
}

// ---- Netblocks: short sends -------------------------------------------------

TEST_F(NetFrame, PacketsSurviveSendsThatComeBackShort) {
  struct Row {
    const char* name;
    ShortSends::Plan plan;
  };
  const Row rows[] = {
      {"one byte a call", {1}},
      {"a head's worth a call", {16}},
      {"all but the last byte of a block at first", {1319}},
      {"interrupted calls between the pieces", {500, -1, ECONNRESET, 2}},
  };
  // Every row makes the same three sends: a 1000-byte whole block, a 3000-byte packet of three
  // blocks, and a close block. Each must arrive intact despite the short calls.
  const std::vector<uint8_t> whole = Pattern(1000, 3), pack = Pattern(3000, 4);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A connection per row, closed after the sends, so that bytes a sender
    // left out end the stream early instead of keeping the receiver waiting.
    TcpLoopback link;
    {
      ShortSends shortSends(row.plan);
      EXPECT_EQ(single_send_netblock(link.client, whole.data(), 1000), 1);
      EXPECT_EQ(single_send_netblock_pack(link.client, pack.data(), 3000), 1);
      EXPECT_EQ(single_send_close_block(link.client), 1);
      // At least one call must really come back short, or the row checks nothing.
      EXPECT_GT(shortSends.ShortCalls(), 0);
    }
    link.CloseClient();
    std::vector<uint8_t> got;
    EXPECT_EQ(ReceivePackFrom(link.server, &got), 0);
    EXPECT_EQ(got, whole);
    EXPECT_EQ(ReceivePackFrom(link.server, &got), 0);
    EXPECT_EQ(got, pack);
    EXPECT_EQ(ReceivePackFrom(link.server, &got), 1);
    // Nothing may follow the close block, which shows that no piece was sent twice after a short
    // call.
    EXPECT_EQ(link.ReceiveUntilClosed().size(), 0u);  // nothing sent twice
  }
}

TEST_F(NetFrame, ASendFailingPartWayFailsThePacket) {
  struct Row {
    const char* name;
    int failAfter;
    int size;  // -1: the close block
  };
  // failAfter is the number of bytes that reach the wire before sends fail. For example,
  // kNetblockBytes + 100 stops 100 bytes into the second block of the 3000-byte packet. The
  // receiver then gets exactly that many bytes, so nothing is retried or padded after the failure.
  const Row rows[] = {
      {"whole block cut in its data", 600, 1000},
      {"whole block cut one byte short", kNetblockBytes - 1, 1000},
      {"packet cut in its second block", kNetblockBytes + 100, 3000},
      {"packet cut in its last block", 2 * kNetblockBytes + 1, 3000},
      {"close block cut in its head", 10, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TcpLoopback link;
    const std::vector<uint8_t> data = Pattern(row.size > 0 ? static_cast<size_t>(row.size) : 0, 5);
    {
      ShortSends shortSends({400, row.failAfter});
      const int r = row.size < 0 ? single_send_close_block(link.client)
                                 : single_send_netblock_pack(link.client, data.data(), row.size);
      EXPECT_EQ(r, 0);
    }
    link.CloseClient();
    EXPECT_EQ(link.ReceiveUntilClosed().size(), static_cast<size_t>(row.failAfter));
  }
}

// ---- Netblocks: hostile streams ----------------------------------------------

struct HostileRow {
  const char* name;
  std::vector<uint8_t> stream;
  int expected;
};

// Flipping one bit of byte 1, inside the crc at the front of the block, makes the crc check fail
// while the data stays untouched.
std::vector<uint8_t> WithBadCrc(std::vector<uint8_t> block) {
  block[1] ^= 0x10;
  return block;
}

std::vector<uint8_t> WithLen(std::vector<uint8_t> block, uint32_t len) {
  // Only the low 11 bits of the little-endian word at 12 to 15 are replaced; the higher bits keep
  // their value.
  const uint32_t word = (block[12] | block[13] << 8 | block[14] << 16 | static_cast<uint32_t>(block[15]) << 24);
  const uint32_t next = (word & ~0x7FFu) | (len & 0x7FFu);
  for (int i = 0; i < 4; ++i) block[12 + i] = static_cast<uint8_t>(next >> (8 * i));
  return block;
}

TEST_F(NetFrame, RefusesHostileBlocks) {
  const std::vector<uint8_t> d = Pattern(1300);
  // Results are 2 when a block is read in full and refused, 1 for a close block, and -1 where the
  // stream ends first. The bounds rows overrun the packet length: a first block of 1300 in a
  // 2000-byte packet followed by a 1300-byte middle block reaches 2600, and a 1300-byte last block
  // after a first block of 1300 exceeds 1400.
  const HostileRow rows[] = {
      {"whole block with a wrong crc", WithBadCrc(Block(kBlockWhole, 5, 5, 1, Pattern(5))), 2},
      {"whole block with index 0", Block(kBlockWhole, 5, 5, 0, Pattern(5)), 2},
      {"whole block claiming 2047 bytes", WithLen(Block(kBlockWhole, 5, 5, 1, Pattern(5)), 2047), 2},
      {"middle block without a first", Block(kBlockMiddle, 3000, 1300, 1, d), 2},
      {"last block without a first", Block(kBlockLast, 3000, 400, 2, d), 2},
      {"repeated middle index",
       Concat({Block(kBlockFirst, 5000, 1300, 0, d), Block(kBlockMiddle, 5000, 1300, 1, d),
               Block(kBlockMiddle, 5000, 1300, 1, d)}),
       2},
      {"middle block past the packet's end",
       Concat({Block(kBlockFirst, 2000, 1300, 0, d), Block(kBlockMiddle, 2000, 1300, 1, d)}), 2},
      {"last block past the packet's end",
       Concat({Block(kBlockFirst, 1400, 1300, 0, d), Block(kBlockLast, 1400, 1300, 1, d)}), 2},
      {"first block longer than its packet", Block(kBlockFirst, 100, 1300, 0, d), 2},
      {"first block of a huge packet", Block(kBlockFirst, 0xFFFFFFF0u, 1300, 0, d), 2},
      {"first block claiming 2047 bytes", WithLen(Block(kBlockFirst, 5000, 1300, 0, d), 2047), 2},
      {"first block with index 1", Block(kBlockFirst, 5000, 1300, 1, d), -1},
      {"close block", Block(kBlockClose, 0, 0, 0), 1},
      {"stream ends inside a block", std::vector<uint8_t>(d.begin(), d.begin() + 700), -1},
      {"stream ends inside a packet", Block(kBlockFirst, 5000, 1300, 0, d), -1},
  };
  for (const HostileRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a connection of its own, closed after its bytes, so no leftover block reaches
    // the next row.
    TcpLoopback fresh;
    fresh.SendRaw(row.stream);
    fresh.CloseClient();
    uint8_t* buf = nullptr;
    int len = -1;
    EXPECT_EQ(single_recive_netblock_pack(fresh.server, &buf, &len), row.expected);
    // A refused or ended stream must never hand back a buffer.
    EXPECT_EQ(buf, nullptr);
  }
}

TEST_F(NetFrame, ANewFirstBlockReplacesAnOpenPacket) {
  const std::vector<uint8_t> a = Pattern(1300, 9);
  const std::vector<uint8_t> b = Pattern(1500, 4);
  // The receiver drops this unfinished 4000-byte packet when the next packet's first block
  // arrives, and returns only the second packet.
  tcp.SendRaw(Block(kBlockFirst, 4000, 1300, 0, a));  // abandoned
  ASSERT_EQ(single_send_netblock_pack(tcp.client, b.data(), 1500), 1);
  std::vector<uint8_t> got;
  EXPECT_EQ(ReceivePack(&got), 0);
  EXPECT_EQ(got, b);
}

TEST_F(NetFrame, RealignsOnAKnownKindInsideAnUnknownBlock) {
  const std::vector<uint8_t> payload = Pattern(200, 5);
  const std::vector<uint8_t> good = Block(kBlockWhole, 200, 200, 1, payload);
  struct Row {
    const char* name;
    size_t junk;  // bytes in front of the good block
  };
  // 0x11 junk, from 3 bytes up to 1312 (nearly a whole block), sits in front of a good block. The
  // receiver must find the good block's kind inside what it has already read and resume from
  // there.
  const Row rows[] = {{"a few bytes", 3}, {"a hundred bytes", 100}, {"most of a block", 1312}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> junk(row.junk, 0x11);
    tcp.SendRaw(Concat({junk, good}));
    std::vector<uint8_t> got;
    EXPECT_EQ(ReceivePack(&got), 0);
    EXPECT_EQ(got, payload);
  }
}

TEST_F(NetFrame, RealignsWhenTheStreamLostTheFrontOfABlock) {
  // A block that lost its first bytes shows its kind at offset 0 to 3; the
  // held bytes past its end are the front of the next block.
  const std::vector<uint8_t> a = Pattern(200, 7);
  const std::vector<uint8_t> b = Pattern(90, 8);
  const std::vector<uint8_t> big = Pattern(1500, 9);
  // Both blocks of the 1500-byte packet carry tail 77, since a sender gives one tail to each
  // packet. The whole blocks get their own tails, 11 and 22.
  const std::vector<uint8_t> first = Block(kBlockFirst, 1500, 1300, 0, {big.begin(), big.begin() + 1300}, 77);
  const std::vector<uint8_t> last = Block(kBlockLast, 1500, 200, 1, {big.begin() + 1300, big.end()}, 77);
  struct Row {
    const char* name;
    std::vector<uint8_t> stream;
    std::vector<std::vector<uint8_t>> packets;  // one per receive
  };
  auto cut = [](const std::vector<uint8_t>& block, size_t lost) {
    return std::vector<uint8_t>(block.begin() + static_cast<std::ptrdiff_t>(lost), block.end());
  };
  const std::vector<uint8_t> wholeA = Block(kBlockWhole, 200, 200, 1, a, 11);
  const std::vector<uint8_t> wholeB = Block(kBlockWhole, 90, 90, 1, b, 22);
  // The kind sits four bytes into a block. Cutting 1, 2 or 4 bytes leaves it at offset 3, 2 or 0
  // of what is read, and cutting 3 from the first block leaves it at offset 1. Each row expects
  // the damaged block's packet and then the next packet.
  const Row rows[] = {
      {"one byte of a whole block", Concat({cut(wholeA, 1), wholeB}), {a, b}},
      {"two bytes of a whole block", Concat({cut(wholeA, 2), wholeB}), {a, b}},
      {"the whole crc of a whole block", Concat({cut(wholeA, 4), wholeB}), {a, b}},
      {"three bytes of a first block", Concat({cut(first, 3), last, wholeB}), {big, b}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A connection of its own per row; the trailing close block only pads
    // the stream, so that a receiver that never finds its way back sees the
    // end of the stream instead of waiting.
    TcpLoopback link;
    link.SendRaw(Concat({row.stream, Block(kBlockClose, 0, 0, 0)}));
    link.CloseClient();
    for (const auto& expected : row.packets) {
      uint8_t* buf = nullptr;
      int len = 0;
      ASSERT_EQ(single_recive_netblock_pack(link.server, &buf, &len), 0);
      EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), expected);
      std::free(buf);
    }
  }
}

TEST_F(NetFrame, SkipsAWholeUnknownBlockWithoutAKnownKind) {
  const std::vector<uint8_t> payload = Pattern(77, 6);
  // A block of 0x22 bytes contains no known kind anywhere, so all of it is skipped and the good
  // block behind it is delivered.
  tcp.SendRaw(Concat({std::vector<uint8_t>(kNetblockBytes, 0x22), Block(kBlockWhole, 77, 77, 1, payload)}));
  std::vector<uint8_t> got;
  EXPECT_EQ(ReceivePack(&got), 0);
  EXPECT_EQ(got, payload);
}

// ---- Channel frames --------------------------------------------------------

class ChannelFrames : public NetFrame {
 protected:
  // This caps how many frames one receive may return. Receive checks that slots past the returned
  // count are left null and zero.
  static constexpr int kSlots = 8;
  // Receives frames; returns the result and the payloads.
  int Receive(std::vector<std::vector<uint8_t>>* frames, int count = kSlots) {
    int lengths[kSlots];
    uint8_t* buffers[kSlots];
    // r is the number of slots filled. Each filled buffer is copied out and then freed here.
    const int r = single_recive_channel_frames(tcp.server, lengths, buffers, count);
    frames->clear();
    for (int i = 0; i < count; ++i) {
      if (i < r) {
        frames->emplace_back(buffers[i], buffers[i] + lengths[i]);
        std::free(buffers[i]);
      } else {
        EXPECT_EQ(buffers[i], nullptr) << i;
        EXPECT_EQ(lengths[i], 0) << i;
      }
    }
    return r;
  }
};

TEST_F(ChannelFrames, SendsHeadAndPayloadAndRefusesLongPayloads) {
  const std::vector<uint8_t> p = Pattern(100);
  // A payload of 1301 bytes is over the frame limit and is refused with 0 before anything is sent.
  // So the next 116 bytes are exactly the 100-byte frame with its 16-byte head.
  EXPECT_EQ(single_send_channel_frame(tcp.client, p.data(), 1301), 0);
  ASSERT_EQ(single_send_channel_frame(tcp.client, p.data(), 100), 1);
  std::vector<uint8_t> raw(116);
  ASSERT_EQ(single_recive_all(tcp.server, raw.data(), 116, 1), 1);
  EXPECT_EQ(raw, Frame(p));
}

TEST_F(ChannelFrames, FramesSurviveSendsThatComeBackShort) {
  struct Row {
    const char* name;
    ShortSends::Plan plan;
  };
  const Row rows[] = {
      {"one byte a call", {1}},
      {"the head alone at first", {16}},
      {"all but the last byte at first", {1315}},
      {"interrupted calls between the pieces", {300, -1, ECONNRESET, 2}},
  };
  // A 1300-byte payload makes a 1316-byte frame, so the 1315 plan holds back exactly its last
  // byte.
  const std::vector<uint8_t> a = Pattern(1300, 6), b = Pattern(40, 7);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TcpLoopback link;
    {
      ShortSends shortSends(row.plan);
      EXPECT_EQ(single_send_channel_frame(link.client, a.data(), 1300), 1);
      EXPECT_EQ(single_send_channel_frame(link.client, b.data(), 40), 1);
      EXPECT_GT(shortSends.ShortCalls(), 0);
    }
    link.CloseClient();
    // The stream must be exactly the two frames, in order, with nothing repeated.
    EXPECT_EQ(link.ReceiveUntilClosed(), Concat({Frame(a), Frame(b)}));
  }
}

TEST_F(ChannelFrames, ASendFailingPartWayIsReportedAsFailure) {
  LogCapture log;
  struct Row {
    const char* name;
    int failAfter;
    const char* line;
  };
  // When nothing was sent, the log reports a plain failure. A partial send logs the bytes that
  // went against the 116 a 100-byte frame needs.
  const Row rows[] = {
      {"nothing went", 0, "Data send with tcp channel failed!"},
      {"one byte went", 1, "Data send:1 bytes != 116 with tcp channel!"},
      {"the head went", 16, "Data send:16 bytes != 116 with tcp channel!"},
      {"all but the last byte went", 115, "Data send:115 bytes != 116 with tcp channel!"},
  };
  const std::vector<uint8_t> p = Pattern(100, 8);
  const std::vector<uint8_t> wire = Frame(p);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TcpLoopback link;
    {
      ShortSends shortSends({50, row.failAfter});
      EXPECT_EQ(single_send_channel_frame(link.client, p.data(), 100), 0);
    }
    link.CloseClient();
    // The receiver gets exactly the first failAfter bytes of the frame and nothing more.
    EXPECT_EQ(link.ReceiveUntilClosed(), std::vector<uint8_t>(wire.begin(), wire.begin() + row.failAfter));
    EXPECT_EQ(log.WaitFor(row.line), 1);
  }
}

TEST_F(ChannelFrames, AFrameAtTheFrontIsTakenAlone) {
  const std::vector<uint8_t> a = Pattern(100, 1), b = Pattern(0, 2), c = Pattern(1300, 3);
  // The frames include an empty one and a full 1300-byte one. When the stream begins with a head,
  // a receive returns one frame even though more are already waiting.
  for (const auto* p : {&a, &b, &c}) {
    ASSERT_EQ(single_send_channel_frame(tcp.client, p->data(), static_cast<int>(p->size())), 1);
  }
  std::vector<std::vector<uint8_t>> got;
  for (const auto* p : {&a, &b, &c}) {
    ASSERT_EQ(Receive(&got), 1);
    EXPECT_EQ(got[0], *p);
  }
}

TEST_F(ChannelFrames, FindsFramesAfterGarbageInASearchWindow) {
  const std::vector<uint8_t> a = Pattern(1300, 1), b = Pattern(1300, 2), c = Pattern(252, 3);
  const std::vector<uint8_t> d = Pattern(40, 4), f = Pattern(196, 5);
  struct Row {
    const char* name;
    std::vector<uint8_t> stream;
    int count;
    std::vector<std::vector<uint8_t>> expected;
  };
  // With junk in front, the receiver scans a window of kChannelSearchWindowBytes and returns each
  // whole frame it finds, up to count. Frames running past the window are completed by further
  // reads. The last rows show that a head starting at kChannelSearchWindowBytes - 5 is still
  // found.
  const Row rows[] = {
      {"payload runs past the window", Concat({std::vector<uint8_t>(5, 0x33), Frame(a), Frame(b)}), kSlots, {a, b}},
      {"head cut by the window's end",
       Concat({std::vector<uint8_t>(10, 0x33), Frame(a), Frame(c), Frame(d)}), kSlots, {a, c, d}},
      {"frames end with the window", Concat({std::vector<uint8_t>(16, 0x44), Frame(d), Frame(a), Frame(f)}),
       kSlots, {d, a, f}},
      {"fewer slots than frames", Concat({std::vector<uint8_t>(5, 0x33), Frame(a), Frame(b)}), 1, {a}},
      {"head at the last searched offset",
       Concat({std::vector<uint8_t>(kChannelSearchWindowBytes - 5, 0x66), Frame(d)}), kSlots, {d}},
      {"longest payload behind a head cut by the window's end",
       Concat({std::vector<uint8_t>(10, 0x33), Frame(a), Frame(c), Frame(b)}), kSlots, {a, c, b}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TcpLoopback fresh;
    fresh.SendRaw(row.stream);
    int lengths[kSlots];
    uint8_t* buffers[kSlots];
    // count limits the slots that get filled, so the fewer-slots row returns only a even though b
    // follows.
    const int r = single_recive_channel_frames(fresh.server, lengths, buffers, row.count);
    ASSERT_EQ(r, static_cast<int>(row.expected.size()));
    for (int i = 0; i < r; ++i) {
      EXPECT_EQ(std::vector<uint8_t>(buffers[i], buffers[i] + lengths[i]), row.expected[i]) << i;
      std::free(buffers[i]);
    }
  }
}

TEST_F(ChannelFrames, RefusesHostileStreams) {
  std::vector<uint8_t> longHead = Frame(Pattern(10));
  // Byte 9 is the second byte of the little-endian length at 8 to 11, so 0x20 adds 0x2000 to the
  // length of 10.
  longHead[9] = 0x20;  // 8202 bytes claimed
  std::vector<uint8_t> badSecond = Frame(Pattern(20));
  // Flipping byte 0 breaks the second frame's magic.
  badSecond[0] ^= 0xFF;
  // Heads claiming too long a payload, followed by every byte they claim, so
  // that only the length check can refuse them.
  const std::vector<uint8_t> tooLong = Frame(Pattern(8202)), oneTooMany = Frame(Pattern(1301));
  // A 1300-byte and a 252-byte frame after 10 bytes of garbage leave 6 bytes
  // of the next head at the window's end.
  const std::vector<uint8_t> toWindowEnd =
      Concat({std::vector<uint8_t>(10, 0x33), Frame(Pattern(1300)), Frame(Pattern(252))});
  // Every row must give -1 and leave all four slots null and zero. This holds even when an
  // acceptable frame came first, as in the second-head and one-byte-too-long-in-the-window rows,
  // and when the refused head sits one byte past the last searched offset.
  const HostileRow rows[] = {
      {"payload longer than a frame at the front", Concat({longHead, std::vector<uint8_t>(2000, 0)}), -1},
      {"payload longer than a frame in the window",
       Concat({std::vector<uint8_t>(3, 0x55), longHead, std::vector<uint8_t>(2000, 0)}), -1},
      {"long payload sent in full at the front", tooLong, -1},
      {"long payload sent in full in the window", Concat({std::vector<uint8_t>(3, 0x55), tooLong}), -1},
      {"long payload sent in full behind a head cut by the window's end", Concat({toWindowEnd, tooLong}), -1},
      {"payload one byte too long at the front", oneTooMany, -1},
      {"payload one byte too long in the window",
       Concat({std::vector<uint8_t>(3, 0x55), oneTooMany, Frame(Pattern(300))}), -1},
      {"payload one byte too long behind a head cut by the window's end", Concat({toWindowEnd, oneTooMany}),
       -1},
      {"head just past the last searched offset",
       Concat({std::vector<uint8_t>(kChannelSearchWindowBytes - 4, 0x66), Frame(Pattern(30))}), -1},
      {"no head in the window", std::vector<uint8_t>(1600, 0x66), -1},
      {"second head broken", Concat({std::vector<uint8_t>(7, 0x55), Frame(Pattern(30)), badSecond,
                                     std::vector<uint8_t>(1600, 0x77)}),
       -1},
      {"stream ends inside a payload", Concat({Frame(Pattern(1000))}), -1},
  };
  for (const HostileRow& row : rows) {
    SCOPED_TRACE(row.name);
    TcpLoopback fresh;
    std::vector<uint8_t> stream = row.stream;
    // This row's stream is cut to 500 bytes, so the head promises 1000 payload bytes that never
    // arrive and the closed stream ends the receive.
    if (std::string(row.name) == "stream ends inside a payload") stream.resize(500);
    fresh.SendRaw(stream);
    fresh.CloseClient();
    int lengths[4];
    uint8_t* buffers[4];
    EXPECT_EQ(single_recive_channel_frames(fresh.server, lengths, buffers, 4), row.expected);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(buffers[i], nullptr);
      EXPECT_EQ(lengths[i], 0);
    }
  }
}

}  // namespace
