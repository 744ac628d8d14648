// Packet buffers and the per-channel pool they come from.
//
// Every RTP channel owns one pool of equal buffers, allocated in full when the
// channel is created and never grown. Received datagrams are copied into pool
// buffers, which travel by pointer through reordering and FEC decoding and go
// back to the pool when their last holder releases them. Buffers are taken at
// the head of the free list and returned at its tail, so a returned buffer is
// reused only after every buffer that was free before it.
//
// Holders reach the pool only through the function pointers stored in the
// pool's state block (take) and in each buffer (add reference, release).
//
// The same buffer layout serves outside any pool (a channel's send scratch
// buffer, the FEC encoder's group and parity buffers): such a buffer has a
// null pool, and add-reference and release do nothing to it.
//
// One lock per pool guards its free list, its counters and the reference
// count of each of its buffers. It is the innermost lock of the transport:
// nothing else is locked while it is held.
#pragma once

#include <cstddef>
#include <cstdint>

class CZQMutexX;

// Bytes reserved directly in front of a buffer's data area for an RTP header.
constexpr int MAX_HEADER_LEN = 48;

constexpr int kPacketBufDataBytes = 2048;      // data area of a pool buffer
constexpr int kPacketBufSpareBytes = 3;        // allocated after the data area
constexpr int kPacketBufLooseDataBytes = 1504; // data area of PacketBuf_New
constexpr int kPacketBufManNameLen = 64;       // name field, NUL included
constexpr int kPacketBufExhaustLogEvery = 300; // failed takes between lines

struct T_PacketBuffer;
struct T_PacketBufMan;

typedef void (*PacketBufRefFn)(T_PacketBuffer* pBuf);
typedef T_PacketBuffer* (*PacketBufTakeFn)(T_PacketBufMan* pMan);
typedef void (*PacketBufManReleaseFn)(T_PacketBufMan* pMan, T_PacketBuffer* pBuf);
typedef int (*PacketBufManStatFn)(T_PacketBufMan* pMan, int32_t* pFree, int32_t* pPeak);

// RTP metadata of the packet a buffer carries, kept in the first bytes of the
// header room (host order; never sent as is). Sending writes the RTP header
// over the end of the room, which the metadata does not reach.
struct T_PacketMeta {
  uint16_t payloadLen;  // 16-bit copy of the data length
  uint16_t seq;         // RTP sequence number
  uint32_t timestamp;   // RTP timestamp
  uint8_t payloadType;
  uint8_t marker;
  uint8_t group;     // FEC group number (extension byte 0)
  uint8_t kOrM;      // k of a media packet's group, m of a parity packet's
  uint8_t position;  // index in the group, or parity index
};

// One heap block: the head below, then nCapacity data bytes, then
// kPacketBufSpareBytes spare bytes. The header room ends exactly where the
// data area begins, whatever the pointer size.
struct T_PacketBuffer {
  int32_t nCapacity;      // bytes in the data area
  T_PacketBufMan* pPool;  // owning pool; null outside a pool
  T_PacketBuffer* pNext;  // next buffer in the pool's free list
  PacketBufRefFn AddRef;
  PacketBufRefFn Release;
  int32_t nRefCount;   // 0 in the free list, 1 or more when handed out; guarded by the pool's lock
  int32_t nDataLen;    // payload bytes in the data area
  int32_t nHeaderLen;  // RTP header bytes that belong in front of the data area
  union {
    uint8_t headerRoom[MAX_HEADER_LEN];
    T_PacketMeta meta;
  };
  uint8_t data[];  // nCapacity bytes
};

static_assert(sizeof(T_PacketMeta) <= MAX_HEADER_LEN - 20,
              "the metadata must stay clear of a 20-byte RTP header at the end of the room");

// The pool's state block (zeroed heap block).
struct T_PacketBufMan {
  PacketBufTakeFn GetFree;          // getFreePacketBuffer
  PacketBufManReleaseFn Release;    // PacketBufMan_Release
  PacketBufManStatFn GetStatistics; // PacketBufMan_GetStatistics
  int32_t nCount;                   // buffers in the pool
  int32_t nBufSize;                 // data bytes per buffer
  T_PacketBuffer* pHead;            // guarded by pLock
  T_PacketBuffer* pTail;            // guarded by pLock; null when the list is empty
  int32_t nFree;                    // guarded by pLock
  int32_t nPeak;                    // guarded by pLock; most buffers handed out at once
  CZQMutexX* pLock;                 // owned by the pool
  char name[kPacketBufManNameLen];  // always "CZQRTPBase"
  int32_t nExhausted;               // guarded by pLock; failed takes since the last success
                                    // (folded back by a multiple of 300 before it overflows)
};

// A new pool of `count` buffers, or null (after one log line) when it cannot
// be built; whatever was built is freed again.
T_PacketBufMan* PacketBufMan_CreateNew(int count);

// Fills a zeroed state block and allocates its `count` buffers. 0, or -1 on a
// null pool, a count below 1 or a failed allocation (the buffers already
// linked stay in the free list for PacketBufMan_Free).
int PacketBufMan_Init(T_PacketBufMan* pMan, int count);

// Frees the buffers in the free list, the lock and the state block. Handed-out
// buffers are not freed: holders return them before the pool goes. Null is
// accepted.
void PacketBufMan_Free(T_PacketBufMan* pMan);

// Takes the oldest free buffer, with reference count 1, data length 0 and
// header length 0; null when the pool is exhausted (logged at the first
// failure after a success and then at every 300th).
T_PacketBuffer* getFreePacketBuffer(T_PacketBufMan* pMan);

// Drops one reference; at none the buffer goes back to the tail of the free
// list. A buffer whose count is already 0 is left alone.
void PacketBufMan_Release(T_PacketBufMan* pMan, T_PacketBuffer* pBuf);

// Free count and peak. 0, or -1 for a null pool.
int PacketBufMan_GetStatistics(T_PacketBufMan* pMan, int32_t* pFree, int32_t* pPeak);

// Clears reference count, pool, data and header lengths; sets the capacity
// and the two function pointers.
void PacketBuf_Init(T_PacketBuffer* pBuf, int capacity);

// Adds a reference to a handed-out pool buffer; a count of 0 stays 0. Does
// nothing to a buffer outside a pool.
void PacketBuf_AddRef(T_PacketBuffer* pBuf);

// Releases through the owning pool; does nothing to a buffer outside a pool.
void PacketBuf_Release(T_PacketBuffer* pBuf);

// A zeroed buffer outside any pool with kPacketBufLooseDataBytes of data, or
// null. PacketBuf_Delete frees it (null accepted).
T_PacketBuffer* PacketBuf_New();
void PacketBuf_Delete(T_PacketBuffer* pBuf);

// Bytes to allocate for a buffer with `capacity` data bytes.
inline size_t PacketBuf_AllocBytes(int capacity) {
  return sizeof(T_PacketBuffer) + static_cast<size_t>(capacity) + kPacketBufSpareBytes;
}
