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
