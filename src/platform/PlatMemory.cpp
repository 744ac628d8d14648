#include "platform/PlatMemory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace plat {
namespace {
constexpr size_t kHugePageBytes = 2u << 20;
}

void* AllocResidentBlock(size_t bytes) {
  if (bytes == 0) return nullptr;
  const size_t rounded = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  void* block = std::aligned_alloc(kHugePageBytes, rounded);
  if (block == nullptr) return nullptr;
  // Only advice: without transparent huge pages the block still works, on
  // small pages.
  (void)madvise(block, rounded, MADV_HUGEPAGE);
  std::memset(block, 0, rounded);
  return block;
}

void FreeResidentBlock(void* block) { std::free(block); }

}  // namespace plat
