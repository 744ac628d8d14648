// Packet buffer pool: a free list under one lock, filled once at creation.
//
// Departures from the obvious:
// - A take and a release are a list operation and a few counter updates; no
//   allocation happens after creation.
// - The exhaustion line is thinned: it is written at the first failed take
//   after a successful one and then at every 300th consecutive failure.
// - A count below 1 is refused at initialisation (the first buffer would
//   otherwise be allocated for a pool that counts none).
// - The count of consecutive failed takes folds back before it overflows.
#include "transport/rtp/ZQPacketBufman.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/ZQThread.h"
#include "base/zqlog/ZQLog.h"

static_assert(offsetof(T_PacketBuffer, data) ==
                  offsetof(T_PacketBuffer, headerRoom) + static_cast<size_t>(MAX_HEADER_LEN),
              "the header room must end where the data area begins");

namespace {

const char kPoolName[] = "CZQRTPBase";

// The largest multiple of the log interval that a 32-bit count holds.
constexpr int32_t kExhaustFold = (INT32_MAX / kPacketBufExhaustLogEvery) * kPacketBufExhaustLogEvery;

T_PacketBuffer* NewPoolBuffer(T_PacketBufMan* pMan) {
  T_PacketBuffer* pBuf =
      static_cast<T_PacketBuffer*>(std::calloc(1, PacketBuf_AllocBytes(kPacketBufDataBytes)));
  if (pBuf == nullptr) return nullptr;
  PacketBuf_Init(pBuf, kPacketBufDataBytes);
  pBuf->pPool = pMan;
  return pBuf;
}

}  // namespace

T_PacketBufMan* PacketBufMan_CreateNew(int count) {
  T_PacketBufMan* pMan = static_cast<T_PacketBufMan*>(std::calloc(1, sizeof(T_PacketBufMan)));
  if (pMan == nullptr) {
    LOGF_ERROR("calloc return null when PacketBufMan_CreateNew!");
    return nullptr;
  }
  if (PacketBufMan_Init(pMan, count) != 0) {
    PacketBufMan_Free(pMan);
    return nullptr;
  }
  return pMan;
}

int PacketBufMan_Init(T_PacketBufMan* pMan, int count) {
  if (pMan == nullptr) {
    LOGF_ERROR("PacketBufMan_Init failed for%s!", kPoolName);
    return -1;
  }
  std::snprintf(pMan->name, sizeof pMan->name, "%s", kPoolName);
  pMan->nExhausted = 0;
  pMan->nCount = count;
  pMan->nBufSize = kPacketBufDataBytes;
  pMan->GetFree = &getFreePacketBuffer;
  pMan->Release = &PacketBufMan_Release;
  pMan->GetStatistics = &PacketBufMan_GetStatistics;
  if (count < 1) {
    LOGF_ERROR("PacketBufMan_Init invalid count:%d for:%s!", count, pMan->name);
    return -1;
  }

  T_PacketBuffer* pFirst = NewPoolBuffer(pMan);
  if (pFirst == nullptr) {
    LOGF_ERROR("calloc the first packetbuffer return null when PacketBufMan_Init:%s!", pMan->name);
    return -1;
  }
  pMan->pHead = pFirst;
  pMan->pTail = pFirst;
  for (int k = 2; k <= count; ++k) {
    T_PacketBuffer* pBuf = NewPoolBuffer(pMan);
    if (pBuf == nullptr) {
      LOGF_ERROR("calloc the %d packetbuffer return null when PacketBufMan_Init:%s!", k, pMan->name);
      return -1;
    }
    pBuf->pNext = pMan->pHead;
    pMan->pHead = pBuf;
  }
  pMan->nFree = count;
  pMan->nPeak = 0;
  if (pMan->pLock == nullptr) pMan->pLock = new (std::nothrow) CZQMutexX();
  if (pMan->pLock == nullptr) {
    LOGF_ERROR("PacketBufMan_Init cannot create its lock for:%s!", pMan->name);
    return -1;
  }
  return 0;
}

void PacketBufMan_Free(T_PacketBufMan* pMan) {
  if (pMan == nullptr) return;
  T_PacketBuffer* pBuf = pMan->pHead;
  while (pBuf != nullptr) {
    T_PacketBuffer* pNext = pBuf->pNext;
    std::free(pBuf);
    pBuf = pNext;
  }
  pMan->pHead = nullptr;
  pMan->pTail = nullptr;
  delete pMan->pLock;
  pMan->pLock = nullptr;
  std::free(pMan);
}

T_PacketBuffer* getFreePacketBuffer(T_PacketBufMan* pMan) {
  if (pMan == nullptr) return nullptr;
  pMan->pLock->Lock();
  T_PacketBuffer* pBuf = pMan->pHead;
  if (pBuf != nullptr) {
    pMan->pHead = pBuf->pNext;
    if (pMan->pHead == nullptr) pMan->pTail = nullptr;
    pBuf->pNext = nullptr;
    ++pBuf->nRefCount;
    pBuf->nDataLen = 0;
    pBuf->nHeaderLen = 0;
    --pMan->nFree;
    const int32_t inUse = pMan->nCount - pMan->nFree;
    if (inUse > pMan->nPeak) pMan->nPeak = inUse;
    pMan->nExhausted = 0;
  } else {
    // Logged under the lock so that the counter and the line agree; the
    // logging facility's own locks are innermost.
    if (pMan->nExhausted % kPacketBufExhaustLogEvery == 0) {
      LOGF_ERROR("Packetbuffer with size %d is exhausted for:%s", pMan->nCount, pMan->name);
    }
    // A pool can stay exhausted for longer than a 32-bit count lasts: fold the
    // count back by a multiple of the log interval before it could overflow,
    // so the cadence of lines is unchanged.
    if (pMan->nExhausted >= kExhaustFold) pMan->nExhausted -= kExhaustFold;
    ++pMan->nExhausted;
  }
  pMan->pLock->Unlock();
  return pBuf;
}

void PacketBufMan_Release(T_PacketBufMan* pMan, T_PacketBuffer* pBuf) {
  if (pMan == nullptr || pBuf == nullptr) return;
  pMan->pLock->Lock();
  if (pBuf->nRefCount > 0) {
    --pBuf->nRefCount;
    if (pBuf->nRefCount == 0) {
      pBuf->pNext = nullptr;
      if (pMan->pTail == nullptr) {
        pMan->pHead = pBuf;
      } else {
        pMan->pTail->pNext = pBuf;
      }
      pMan->pTail = pBuf;
      ++pMan->nFree;
    }
  }
  pMan->pLock->Unlock();
}

int PacketBufMan_GetStatistics(T_PacketBufMan* pMan, int32_t* pFree, int32_t* pPeak) {
  if (pMan == nullptr) return -1;
  pMan->pLock->Lock();
  if (pFree != nullptr) *pFree = pMan->nFree;
  if (pPeak != nullptr) *pPeak = pMan->nPeak;
  pMan->pLock->Unlock();
  return 0;
}

void PacketBuf_Init(T_PacketBuffer* pBuf, int capacity) {
  if (pBuf == nullptr) return;
  pBuf->nRefCount = 0;
  pBuf->pPool = nullptr;
  pBuf->nDataLen = 0;
  pBuf->nHeaderLen = 0;
  pBuf->nCapacity = capacity;
  pBuf->AddRef = &PacketBuf_AddRef;
  pBuf->Release = &PacketBuf_Release;
}

void PacketBuf_AddRef(T_PacketBuffer* pBuf) {
  if (pBuf == nullptr || pBuf->pPool == nullptr) return;
  T_PacketBufMan* pMan = pBuf->pPool;
  pMan->pLock->Lock();
  if (pBuf->nRefCount > 0) ++pBuf->nRefCount;
  pMan->pLock->Unlock();
}

void PacketBuf_Release(T_PacketBuffer* pBuf) {
  if (pBuf == nullptr || pBuf->pPool == nullptr) return;
  pBuf->pPool->Release(pBuf->pPool, pBuf);
}

T_PacketBuffer* PacketBuf_New() {
  T_PacketBuffer* pBuf =
      static_cast<T_PacketBuffer*>(std::calloc(1, PacketBuf_AllocBytes(kPacketBufLooseDataBytes)));
  if (pBuf == nullptr) return nullptr;
  PacketBuf_Init(pBuf, kPacketBufLooseDataBytes);
  return pBuf;
}

void PacketBuf_Delete(T_PacketBuffer* pBuf) { std::free(pBuf); }
