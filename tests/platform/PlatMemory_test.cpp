#include "platform/PlatMemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

TEST(PlatGuardedBlock, HoldsEveryByteAndFaultsJustPastTheEnd) {
  for (size_t bytes : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{1280 * 720 * 3}}) {
    SCOPED_TRACE(bytes);
    auto* block = static_cast<uint8_t*>(plat::AllocGuardedBlock(bytes));
    ASSERT_NE(nullptr, block);
    std::memset(block, 0xA5, bytes);
    EXPECT_EQ(0xA5, block[0]);
    EXPECT_EQ(0xA5, block[bytes - 1]);
    EXPECT_DEATH({ volatile uint8_t past = block[bytes]; (void)past; }, "");
    plat::FreeGuardedBlock(block, bytes);
  }
}
