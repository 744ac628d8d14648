/*
 * Checks that the framed receivers rebuild whole packets and channel frames when their bytes
 * arrive split at arbitrary points. PackBytes gets the wire form of a packet by sending it over
 * its own loopback pair and reading back the full block count. Each test joins several such forms
 * into one stream, and Trickle replays that stream from a second thread while the main thread
 * decodes it. Each sender thread is joined only after every expected packet or frame has been
 * read.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "base/TcpLoopback_test_helper.h"
#include "base/ZQNetFrame.h"
#include "base/ZQSocketTcp.h"

namespace {

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
  return v;
}

// The wire bytes of one packet, as single_send_netblock_pack writes them.
std::vector<uint8_t> PackBytes(const std::vector<uint8_t>& data) {
  TcpLoopback tcp;
  EXPECT_EQ(single_send_netblock_pack(tcp.client, data.data(), static_cast<int>(data.size())), 1);
  // Up to 1300 payload bytes take one block and more round up: 1 gives 1, 1301 gives (1301 + 1299)
  // / 1300 = 2, and 4000 gives 4.
  const size_t blocks = data.size() <= 1300 ? 1 : (data.size() + 1299) / 1300;
  std::vector<uint8_t> raw(blocks * kNetblockBytes);
  EXPECT_EQ(single_recive_all(tcp.server, raw.data(), static_cast<int>(raw.size()), 1), 1);
  return raw;
}

// Writes `bytes` in pieces of 1 to 97 bytes, one send each, from another thread.
std::thread Trickle(ZQSOCKET s, std::vector<uint8_t> bytes) {
  return std::thread([s, bytes = std::move(bytes)] {
    size_t pos = 0;
    size_t piece = 1;
    while (pos < bytes.size()) {
      const size_t n = std::min(piece, bytes.size() - pos);
      ASSERT_EQ(single_send_all(s, static_cast<int>(n), bytes.data() + pos), 1);
      pos += n;
      // Piece sizes run 1, 2, ..., 97 and then back to 1 (97 % 97 + 1), so the cuts fall at many
      // different offsets within the blocks.
      piece = piece % 97 + 1;
    }
  });
}

TEST(NetFrameThreads, PacketsSurviveReadsSplitAnywhere) {
  TcpLoopback tcp;
  const std::vector<std::vector<uint8_t>> packets = {Pattern(1, 1), Pattern(1300, 2), Pattern(4000, 3),
                                                     Pattern(1301, 4)};
  std::vector<uint8_t> stream;
  for (const auto& p : packets) {
    const std::vector<uint8_t> raw = PackBytes(p);
    stream.insert(stream.end(), raw.begin(), raw.end());
  }
  std::thread sender = Trickle(tcp.client, stream);
  for (const auto& p : packets) {
    uint8_t* buf = nullptr;
    int len = 0;
    ASSERT_EQ(single_recive_netblock_pack(tcp.server, &buf, &len), 0);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), p);
    std::free(buf);
  }
  // The thread writes to tcp.client, so it must finish before tcp is destroyed.
  sender.join();
}

TEST(NetFrameThreads, ChannelFramesSurviveReadsSplitAnywhere) {
  TcpLoopback tcp;
  const std::vector<uint8_t> a = Pattern(1300, 7), b = Pattern(900, 8);
  // Garbage first, so that the receiver searches a window for the head.
  std::vector<uint8_t> stream(9, 0x5A);
  for (const auto* p : {&a, &b}) {
    const uint32_t n = static_cast<uint32_t>(p->size());
    // The head is 16 bytes: four fixed bytes, four zeros, the payload length in bytes 8 and 9 low
    // byte first, then zeros. For example, 1300 is written as 0x14, 0x05, and both payload sizes
    // fit in the 16 bits stored.
    const uint8_t head[16] = {0xB7, 0xC3, 0x12, 0xFA, 0, 0, 0, 0,
                              static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0, 0, 0, 0, 0, 0};
    stream.insert(stream.end(), head, head + 16);
    stream.insert(stream.end(), p->begin(), p->end());
  }
  std::thread sender = Trickle(tcp.client, stream);
  int lengths[4];
  uint8_t* buffers[4];
  // Room is given for four frames, but only the two that were sent must come back.
  ASSERT_EQ(single_recive_channel_frames(tcp.server, lengths, buffers, 4), 2);
  EXPECT_EQ(std::vector<uint8_t>(buffers[0], buffers[0] + lengths[0]), a);
  EXPECT_EQ(std::vector<uint8_t>(buffers[1], buffers[1] + lengths[1]), b);
  std::free(buffers[0]);
  std::free(buffers[1]);
  sender.join();
}

}  // namespace
