/*
 * Checks the allocators for message blocks and the cloner. A new block has a head that is zero
 * except for a 16-bit id, priority 2 and the payload length, followed by a zeroed payload. Big
 * blocks reserve a fixed payload room but report length zero, and clones copy head and payload
 * byte for byte. Blocks are released with std::free. head() builds the expected head independently
 * and memcmp compares it, so a change to the block's head layout must be mirrored there.
 */
#include "base/ZQMessageBlock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const uint8_t* bytesOf(const MessageRecord* r) { return reinterpret_cast<const uint8_t*>(r); }

// The expected head: zero apart from id, priority 2 and payload length.
std::vector<uint8_t> head(uint16_t id, int32_t length) {
  // The head is built little-endian: the id's low byte goes at offset 8 and its high byte at 9,
  // priority at 12, and the 32-bit length at 16 to 19. For example, length 12 puts the bytes 12,
  // 0, 0, 0 at 16.
  std::vector<uint8_t> h(kZQMessageHeadBytes, 0);
  h[8] = static_cast<uint8_t>(id);
  h[9] = static_cast<uint8_t>(id >> 8);
  h[12] = 2;
  const uint32_t n = static_cast<uint32_t>(length);
  for (int i = 0; i < 4; ++i) h[16 + i] = static_cast<uint8_t>(n >> (8 * i));
  return h;
}

TEST(ZQMessageBlockTest, NewBlocksCarryIdPriorityAndLengthInAZeroedHead) {
  struct Row {
    const char* name;
    MessageRecord* (*make)(int32_t, int32_t);
    int32_t id;
    int32_t length;
    uint16_t storedId;
  };
  // Each row pairs a maker with the id it should store. ZQ_NewMessage adds 10000 and keeps 16
  // bits, so 60000 becomes 70000 and wraps to 4464. The raw variant stores the id unchanged.
  const Row rows[] = {
      {"plain id gets 10000 added", &ZQ_NewMessage, 5, 12, 10005},
      {"plain id wraps at 16 bits", &ZQ_NewMessage, 60000, 0, static_cast<uint16_t>(70000)},
      {"largest plain id wraps too", &ZQ_NewMessage, 0x7FFFFFFF, 0, 9999},  // 0x7FFFFFFF + 10000 mod 2^16
      {"raw id kept", &ZQ_NewMessageRawId, 0x1234, 3, 0x1234},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MessageRecord* r = row.make(row.id, row.length);
    ASSERT_NE(r, nullptr);
    const std::vector<uint8_t> expected = head(row.storedId, row.length);
    EXPECT_EQ(std::memcmp(bytesOf(r), expected.data(), expected.size()), 0);
    // The payload behind the head must be zeroed as well, not only the head.
    for (int32_t i = 0; i < row.length; ++i) EXPECT_EQ(bytesOf(r)[kZQMessageHeadBytes + i], 0);
    std::free(r);
  }
  // A negative length makes both makers return null instead of allocating.
  EXPECT_EQ(ZQ_NewMessage(1, -1), nullptr);
  EXPECT_EQ(ZQ_NewMessageRawId(1, -40), nullptr);
}

TEST(ZQMessageBlockTest, BigBlocksHoldOneMebibyteWithALengthOfZero) {
  for (auto make : {&ZQ_NewBigMessage, &ZQ_NewBigMessageRawId}) {
    MessageRecord* r = make(7);
    ASSERT_NE(r, nullptr);
    // Big blocks follow the same id rule: 7 becomes 10007 through ZQ_NewBigMessage and stays 7
    // through the raw variant.
    const uint16_t id = make == &ZQ_NewBigMessage ? 10007 : 7;
    const std::vector<uint8_t> expected = head(id, 0);
    EXPECT_EQ(std::memcmp(bytesOf(r), expected.data(), expected.size()), 0);
    // Writing the very last byte of the promised room is an out-of-bounds write if the allocation
    // is shorter than head plus kZQBigMessagePayloadBytes, which a memory checker reports.
    auto* last = reinterpret_cast<uint8_t*>(r) + kZQMessageHeadBytes + kZQBigMessagePayloadBytes - 1;
    EXPECT_EQ(*last, 0);
    *last = 1;  // the whole payload room is ours
    std::free(r);
  }
}

TEST(ZQMessageBlockTest, CloneCopiesHeadAndPayloadExactly) {
  MessageRecord* r = ZQ_NewMessage(3, 5);
  ASSERT_NE(r, nullptr);
  // Five non-zero payload bytes give the clone something to copy beyond the head.
  std::memcpy(reinterpret_cast<uint8_t*>(r) + kZQMessageHeadBytes, "hello", 5);
  MessageRecord* copy = ZQ_CloneMessage(r);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, r);
  EXPECT_EQ(std::memcmp(bytesOf(copy), bytesOf(r), kZQMessageHeadBytes + 5), 0);
  std::free(copy);

  // Byte 19 is the top byte of the little-endian length at 16 to 19. Setting it to 0x80 makes the
  // length negative, which the clone must refuse.
  reinterpret_cast<uint8_t*>(r)[19] = 0x80;  // negative payload length
  EXPECT_EQ(ZQ_CloneMessage(r), nullptr);
  EXPECT_EQ(ZQ_CloneMessage(nullptr), nullptr);
  std::free(r);
}

}  // namespace
