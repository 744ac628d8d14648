/*
 * Provides two kinds of raw blocks: resident ones aligned and rounded to 2 MiB and zeroed up
 * front, and guarded ones placed so that they end right against an inaccessible page. Page-level
 * helpers report residency through mincore and release pages with madvise, and glibc's malloc_trim
 * hands freed heap memory back.
 */
#include "platform/PlatMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace plat {
namespace {
constexpr size_t kHugePageBytes = 2u << 20;
}

void* AllocResidentBlock(size_t bytes) {
  if (bytes == 0) return nullptr;
  // Rounds up to whole 2 MiB units, as aligned_alloc wants a multiple of the alignment: 3 MiB
  // becomes 4 MiB.
  const size_t rounded = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  void* block = std::aligned_alloc(kHugePageBytes, rounded);
  if (block == nullptr) return nullptr;
  // Only advice: without transparent huge pages the block still works, on
  // small pages.
  (void)madvise(block, rounded, MADV_HUGEPAGE);
  // Writing every byte faults each page in now rather than on first use.
  std::memset(block, 0, rounded);
  return block;
}

void FreeResidentBlock(void* block) { std::free(block); }

namespace {
size_t PageBytes() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
// The pages that hold `bytes` and the guard page after them.
size_t GuardedSpan(size_t bytes) {
  const size_t page = PageBytes();
  // With 4096-byte pages, 5000 bytes take 8192 plus the 4096-byte guard page, 12288 in all.
  return (bytes + page - 1) / page * page + page;
}
}  // namespace

void* AllocGuardedBlock(size_t bytes) {
  const size_t span = GuardedSpan(bytes);
  void* base = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  uint8_t* guard = static_cast<uint8_t*>(base) + span - PageBytes();
  if (mprotect(guard, PageBytes(), PROT_NONE) != 0) {
    munmap(base, span);
    return nullptr;
  }
  // The block starts bytes before the guard page, so its start is generally not page-aligned.
  return guard - bytes;
}

void FreeGuardedBlock(void* block, size_t bytes) {
  if (block == nullptr) return;
  const size_t span = GuardedSpan(bytes);
  uint8_t* guard = static_cast<uint8_t*>(block) + bytes;
  // Going back from the guard page by the same span recovers the mmap base address.
  munmap(guard + PageBytes() - span, span);
}

long long ResidentBytes(const void* block, size_t bytes) {
  if (block == nullptr || bytes == 0) return 0;
  const size_t page = PageBytes();
  // Both ends are rounded outward so that every page touching the range is counted.
  const uintptr_t first = reinterpret_cast<uintptr_t>(block) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes + page - 1) / page * page;
  const size_t pages = (end - first) / page;
  std::vector<unsigned char> state(pages);
  if (mincore(reinterpret_cast<void*>(first), end - first, state.data()) != 0) return -1;
  long long resident = 0;
  for (unsigned char s : state) {
    // Bit 0 of each mincore entry marks the page as resident.
    if ((s & 1u) != 0) resident += static_cast<long long>(page);
  }
  return resident;
}

bool ReleasePages(void* block, size_t bytes) {
  if (block == nullptr || bytes == 0) return true;
  const size_t page = PageBytes();
  // Both ends are rounded inward, so a page shared with memory outside the range is not discarded.
  const uintptr_t first = (reinterpret_cast<uintptr_t>(block) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) / page * page;
  if (end <= first) return true;
  return madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED) == 0;
}

bool ReleaseFreeHeapMemory() {
#if defined(__GLIBC__)
  // Every arena, the middle of its heaps included (not only the top).
  return malloc_trim(0) != 0;
#else
  return false;
#endif
}

}  // namespace plat
