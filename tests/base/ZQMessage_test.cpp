/*
 * Checks CZQRanks, a fixed-capacity ring of malloc'd pointers. Push refuses items once the ring is
 * full, and Pop hands items out in insertion order, returning 0 when the ring is empty. Three
 * fill-and-drain rounds make positions wrap. Also checks where a MessageRecord's payload begins.
 */
#include "base/ZQMessage.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

void* Item(int v) {
  auto* p = static_cast<int*>(std::malloc(sizeof(int)));
  *p = v;
  return p;
}

TEST(ZQRanks, HoldsUpToItsCapacityInOrderAcrossTheWrap) {
  CZQRanks ranks(3);
  void* out = nullptr;
  EXPECT_EQ(ranks.Pop(out), 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ranks.Push(Item(round * 10 + i)), 1);
    EXPECT_TRUE(ranks.IsFull());
    void* extra = Item(99);
    // A refused push leaves ownership with the caller, hence the free right after it.
    EXPECT_EQ(ranks.Push(extra), 0);
    std::free(extra);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(ranks.Pop(out), 1);
      EXPECT_EQ(*static_cast<int*>(out), round * 10 + i);
      std::free(out);
    }
    EXPECT_EQ(ranks.Pop(out), 0);
  }
}

TEST(ZQRanks, FreesWhatItStillHoldsWhenDestroyed) {
  // LeakSanitizer reports the items if the ring forgets them.
  CZQRanks ranks(4);
  ranks.Push(Item(1));
  ranks.Push(Item(2));
  EXPECT_EQ(ranks.Count(), 2);
}

TEST(MessageRecordLayout, HeadIsFortyBytesWithThePayloadBehindIt) {
  alignas(MessageRecord) unsigned char block[kMessageRecordHeadBytes + 4] = {};
  auto* rec = reinterpret_cast<MessageRecord*>(block);
  // The payload starts directly after the 40-byte head.
  EXPECT_EQ(rec->Payload(), block + 40);
}

}  // namespace
