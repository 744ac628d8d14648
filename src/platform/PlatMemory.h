// Memory that stays resident and cheap to reach: one block for structures a
// latency-sensitive path touches a little of at a time, such as a pool of
// large records. Guarded blocks for tests. And the heap's freed pages handed
// back to the system when something large has ended.
#pragma once

#include <cstddef>

namespace plat {

// A block of at least `bytes` bytes, aligned to 2 MiB, which the kernel is
// asked to back with huge pages (one address-translation entry then covers
// it all), with every page touched so no fault is left for later. Null when
// the memory cannot be had. Free it with FreeResidentBlock.
void* AllocResidentBlock(size_t bytes);

void FreeResidentBlock(void* block);

// `bytes` bytes that end exactly where an inaccessible page begins, so that
// any read or write past their end faults at once. For tests that must show
// a piece of code (or a library it calls) stays inside a buffer. Null when
// the memory cannot be had. Free it with FreeGuardedBlock and the same size.
void* AllocGuardedBlock(size_t bytes);

void FreeGuardedBlock(void* block, size_t bytes);

// How many bytes of the pages that hold [block, block + bytes) are resident
// in memory right now (whole pages; mincore). For tests and benchmarks that
// check a large block is only resident where it is used. 0 for an empty
// range; -1 when the kernel cannot tell.
long long ResidentBytes(const void* block, size_t bytes);

// Gives the whole pages inside [block, block + bytes) back to the kernel
// (MADV_DONTNEED): they stop being resident and read as zero bytes when next
// touched. Bytes of a page the range shares with memory outside it are left
// as they are. For memory the caller owns and whose contents it no longer
// needs; true when the kernel took the pages (or there were none).
bool ReleasePages(void* block, size_t bytes);
// Hands the pages of freed heap memory back to the system. The C library
// keeps what a thread frees in that thread's heap arena, from where only the
// top end goes back by itself: the large buffers of a connection, freed by
// its threads, would otherwise stay resident after it ends, a little more
// with every connection. True when any memory was given back. It walks the
// whole heap: for the end of something large, not for a hot path.
bool ReleaseFreeHeapMemory();

}  // namespace plat
