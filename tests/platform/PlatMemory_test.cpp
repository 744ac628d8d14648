#include "platform/PlatMemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/PlatProc.h"
#include "platform/SanitizerAllocator_test_helper.h"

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

TEST(PlatResidentBytes, CountsOnlyThePagesTouched) {
  constexpr size_t kPages = 64;
  const size_t page = 4096;
  auto* block = static_cast<uint8_t*>(plat::AllocGuardedBlock(kPages * page));
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(0, plat::ResidentBytes(block, kPages * page));
  block[0] = 1;
  block[5 * page + 7] = 1;
  block[kPages * page - 1] = 1;
  EXPECT_EQ(static_cast<long long>(3 * page), plat::ResidentBytes(block, kPages * page));
  // A range within one page counts that whole page.
  EXPECT_EQ(static_cast<long long>(page), plat::ResidentBytes(block + 5 * page + 100, 10));
  EXPECT_EQ(0, plat::ResidentBytes(block + page, 4 * page));
  EXPECT_EQ(0, plat::ResidentBytes(block, 0));
  plat::FreeGuardedBlock(block, kPages * page);
}

TEST(PlatReleasePages, DropsTheWholePagesInsideTheRangeAndKeepsTheEdges) {
  constexpr size_t kPages = 16;
  const size_t page = 4096;
  auto* block = static_cast<uint8_t*>(plat::AllocGuardedBlock(kPages * page));
  ASSERT_NE(nullptr, block);
  std::memset(block, 0x5A, kPages * page);
  ASSERT_EQ(static_cast<long long>(kPages * page), plat::ResidentBytes(block, kPages * page));
  // From the middle of page 2 to the middle of page 9: pages 3 .. 8 go.
  EXPECT_TRUE(plat::ReleasePages(block + 2 * page + 100, 7 * page));
  EXPECT_EQ(static_cast<long long>((kPages - 6) * page), plat::ResidentBytes(block, kPages * page));
  EXPECT_EQ(0x5A, block[2 * page + 100]);
  EXPECT_EQ(0x5A, block[9 * page + 99]);
  EXPECT_EQ(0, block[3 * page]);
  EXPECT_EQ(0, block[9 * page - 1]);
  EXPECT_TRUE(plat::ReleasePages(block + 100, 10));  // no whole page: nothing
  EXPECT_EQ(0x5A, block[100]);
  plat::FreeGuardedBlock(block, kPages * page);
}

// A thread fills its heap arena with blocks below the size the C library
// maps on its own, keeps the last one (so the freed space is not at the top
// of the heap, which would shrink by itself) and frees the rest: the pages
// stay resident until they are handed back.
TEST(PlatReleaseFreeHeapMemory, GivesBackWhatAThreadFreedInTheMiddleOfItsHeap) {
  if (kSanitizerAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory by its own rules";
  constexpr size_t kBlockBytes = 64 * 1024;
  constexpr int kBlocks = 640;  // 40 MiB
  constexpr int64_t kMiB = 1 << 20;
  void* pin = nullptr;
  std::thread([&] {
    std::vector<void*> blocks;
    for (int i = 0; i < kBlocks; ++i) {
      void* b = std::malloc(kBlockBytes);
      if (b == nullptr) break;
      std::memset(b, 0x5A, kBlockBytes);
      blocks.push_back(b);
    }
    if (blocks.empty()) return;
    pin = blocks.back();
    blocks.pop_back();
    for (void* b : blocks) std::free(b);
  }).join();
  ASSERT_NE(nullptr, pin);
  const int64_t held = plat::ProcResidentBytes();
  ASSERT_GT(held, 0);
  plat::ReleaseFreeHeapMemory();
  const int64_t after = plat::ProcResidentBytes();
  std::free(pin);
  EXPECT_LT(after, held - 30 * kMiB) << "resident " << held / kMiB << " MiB before, " << after / kMiB << " MiB after";
}
