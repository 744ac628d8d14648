// Message workers.
//
// Where it departs from the obvious:
// - Create refuses to start a worker whose work event could not be made: it
//   would have nothing to sleep on and no one could wake it.
// - PostData and PostPackMessage refuse a negative length, null data with a
//   positive length, and a length whose copy size would not fit an int.
// - The closed flag is atomic: the worker reads it between steps without the
//   lock; a stale read delays the stop by at most one buffer.
#include "base/ZQMessage.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/zqlog/ZQLog.h"

namespace {

// Each queued buffer is one malloc block: this 4-byte copy of the length in host order, then the
// payload. The worker reads the length back with memcpy.
constexpr int32_t kLengthBytes = 4;  // length word in front of a queued buffer

}  // namespace

// ------------------------------------------------------------------- ring

CZQRanks::CZQRanks(int32_t capacity)
    : m_nCapacity(capacity > 0 ? capacity : 0),
      m_nWrite(0),
      m_nRead(0),
      m_nCount(0),
      m_ppItems(new void*[m_nCapacity > 0 ? m_nCapacity : 1]()) {}

// Items are released with std::free, so anything pushed must come from malloc. Both workers push
// only malloc'ed copies.
CZQRanks::~CZQRanks() {
  void* item = nullptr;
  while (Pop(item) == 1) std::free(item);
  delete[] m_ppItems;
}

int CZQRanks::Push(void* item) {
  // A capacity of 0 makes every push fail here and every pop fail on the empty count. The modulo
  // below therefore never divides by zero.
  if (m_nCount >= m_nCapacity) return 0;
  m_ppItems[m_nWrite] = item;
  // The index wraps to the front: with capacity 4096, slot 4095 is followed by slot 0.
  m_nWrite = (m_nWrite + 1) % m_nCapacity;
  ++m_nCount;
  return 1;
}

int CZQRanks::Pop(void*& item) {
  if (m_nCount <= 0) return 0;
  item = m_ppItems[m_nRead];
  m_ppItems[m_nRead] = nullptr;
  m_nRead = (m_nRead + 1) % m_nCapacity;
  --m_nCount;
  return 1;
}

// ------------------------------------------------------- buffer worker

CZQMessage2::CZQMessage2()
    : m_pSection(ZQ_CreateMutex()), m_bClosed(1), m_pRanks(nullptr), m_nMsgQueueLen(kMsgQueueLen) {
  // A failed event only logs here. Create checks HasHandle and refuses to start without it.
  if (m_event.Create() != 1) LOGF_ERROR("CZQMessage::CreateZqEvent failed!");
}

CZQMessage2::~CZQMessage2() {
  m_bClosed.store(1);
  ZQ_DestroyMutex(m_pSection);
  // Once the section is null, PostData returns 0 before touching the lock.
  m_pSection = nullptr;
  m_event.Close();
}

int CZQMessage2::Create() {
  // A second Create while the worker runs is refused, so no second ring replaces the live one.
  if (m_thread.IsRunning()) {
    LOGF_ERROR("CZQMessage::Create failed! nMsgQueueLen:%d", kMsgQueueLen);
    return 0;
  }
  if (!m_event.HasHandle()) {
    LOGF_ERROR("CZQMessage::Create failed! no work event, nMsgQueueLen:%d", kMsgQueueLen);
    return 0;
  }
  {
    CZQMutex guard(m_pSection);
    m_bClosed.store(0);
    // Close deletes the ring, so each Create after a Close builds a fresh, empty one.
    m_pRanks = new CZQRanks(kMsgQueueLen);
    m_nMsgQueueLen = kMsgQueueLen;
  }
  // Clears any post left from an earlier run before the new worker first waits.
  m_event.Reset();
  m_thread.SetName("CZQThreadProcessData2");
  if (m_thread.Create(&CZQMessage2::WorkerProc, &CZQMessage2::StopProc, this) == 1) return 1;

  // Rolls back to the closed state with no ring, so PostData keeps refusing.
  LOGF_ERROR("CZQMessage::CreateThread failed!");
  CZQMutex guard(m_pSection);
  m_bClosed.store(1);
  delete m_pRanks;
  m_pRanks = nullptr;
  return 0;
}

int CZQMessage2::PostData(int32_t length, const unsigned char* data) {
  if (m_pSection == nullptr) return 0;
  // The largest accepted length is INT32_MAX - 4, so 4 + length still fits an int32.
  if (length < 0 || (data == nullptr && length > 0) || length > INT32_MAX - kLengthBytes) {
    LOGF_ERROR("CZQMessage2::PostData refused len:%d data:%p", length,
               static_cast<const void*>(data));
    return 0;
  }
  CZQMutex guard(m_pSection);
  if (m_bClosed.load() != 0 || m_pRanks == nullptr) return 0;

  auto* buf = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(kLengthBytes) + length));
  if (buf == nullptr) {
    LOGF_ERROR("malloc is failed with len:%d!!!", length);
    return 0;
  }
  // A zero length gives a 4-byte buffer holding only the length word.
  std::memcpy(buf, &length, kLengthBytes);
  if (length > 0) std::memcpy(buf + kLengthBytes, data, static_cast<size_t>(length));

  // Without a running worker nobody would drain the ring, so the copy is dropped.
  if (!m_thread.IsRunning()) {
    std::free(buf);
    return 0;
  }

  int queued = m_pRanks->Push(buf);
  if (queued == 0) {
    LOGF_ERROR("Queue(size:%d) is full, just drop the front packs", m_nMsgQueueLen);
    void* oldest = nullptr;
    // Null slots are skipped until a real buffer comes out. That oldest buffer is freed to make
    // room: with 4096 queued, the new buffer becomes the 4096th.
    while (m_pRanks->Pop(oldest) == 1 && oldest == nullptr) {
    }
    std::free(oldest);
    queued = m_pRanks->Push(buf);
    if (queued == 0) {
      LOGF_ERROR("Drop the front, but the newer still fail to addin!");
      std::free(buf);
    }
  }
  // Posted even when the push failed; the worker then finds what is queued or nothing.
  m_event.Post();
  return queued;
}

// runs on the worker thread
uint32_t CZQMessage2::WorkerProc(void* user) {
  auto* self = static_cast<CZQMessage2*>(user);
  // The worker sleeps until the first post or the stop callback.
  self->m_event.Wait();
  for (;;) {
    void* item = nullptr;
    {
      CZQMutex guard(self->m_pSection);
      // One buffer is taken per hold of the lock, so posters wait only for the pop, never for the
      // handler.
      if (self->m_bClosed.load() == 0 && self->m_pRanks != nullptr) self->m_pRanks->Pop(item);
    }
    if (item != nullptr) {
      auto* buf = static_cast<unsigned char*>(item);
      // The flag was set after the pop: the buffer is freed unhandled, and Close frees the rest
      // with the ring.
      if (self->m_bClosed.load() != 0) {
        std::free(buf);
        break;
      }
      int32_t length = 0;
      std::memcpy(&length, buf, kLengthBytes);
      // The payload starts right after the length word.
      self->ProcessData(length, buf + kLengthBytes);
      std::free(buf);
      continue;
    }
    if (self->m_bClosed.load() != 0) break;
    // A post that came while a buffer was handled left the event set, so
    // this returns at once whenever buffers wait.
    self->m_event.Wait();
    if (self->m_bClosed.load() != 0) break;
  }
  return 0;
}

int CZQMessage2::StopProc(void* user) {
  auto* self = static_cast<CZQMessage2*>(user);
  {
    CZQMutex guard(self->m_pSection);
    // The flag is set before the post, so the woken worker sees it on either of its checks.
    self->m_bClosed.store(1);
  }
  self->m_event.Post();
  return 1;
}

void CZQMessage2::Close() {
  {
    CZQMutex guard(m_pSection);
    m_bClosed.store(1);
  }
  m_thread.Close();
  // The ring is deleted only after m_thread.Close returns, and under the lock, so a late PostData
  // finds it null.
  CZQMutex guard(m_pSection);
  delete m_pRanks;  // frees every buffer still queued
  m_pRanks = nullptr;
}

CZQThreadProcessData2::CZQThreadProcessData2(ZQDataCallback callback, void* user)
    : m_pCallback(nullptr), m_pUser(nullptr) {
  // Stored before the worker starts, so that it never reads them half-set.
  m_pCallback = callback;
  m_pUser = user;
  if (Create() != 1) {
    LOGF_ERROR("CZQThreadProcessData2 create CZQMessage fail..");
    // With the callback cleared, ProcessData returns 0 without calling anything.
    m_pCallback = nullptr;
    m_pUser = nullptr;
  }
}

CZQThreadProcessData2::~CZQThreadProcessData2() { Close(); }

int CZQThreadProcessData2::ProcessData(int32_t length, unsigned char* data) {
  if (m_pCallback == nullptr) return 0;
  return m_pCallback(length, data, m_pUser);
}

// ------------------------------------------------------- record worker

CZQMessage::CZQMessage() : m_pSection(ZQ_CreateMutex()), m_bClosed(1), m_pRanks{} {
  if (m_event.Create() != 1) LOGF_ERROR("CZQMessage::CreateZqEvent failed!");
}

CZQMessage::~CZQMessage() {
  m_bClosed.store(1);
  ZQ_DestroyMutex(m_pSection);
  m_pSection = nullptr;
  m_event.Close();
}

int CZQMessage::Create() {
  // The closed flag is 0 only between a successful Create and Close, so it marks a started worker.
  if (m_bClosed.load() == 0) {
    LOGF_ERROR("CZQMessage::Create failed! is already running!");
    return 0;
  }
  if (!m_event.HasHandle() || m_thread.IsRunning()) {
    LOGF_ERROR("CZQMessage::Create failed! no work event or worker still attached");
    return 0;
  }
  {
    CZQMutex guard(m_pSection);
    m_bClosed.store(0);
    // Four rings of 100 records each, one per priority.
    for (auto& ranks : m_pRanks) ranks = new CZQRanks(kRankLen);
  }
  m_event.Reset();
  m_thread.SetName("ThreadProcessData");
  if (m_thread.Create(&CZQMessage::WorkerProc, &CZQMessage::close, this) == 1) return 1;

  LOGF_ERROR("CZQMessage::CreateThread failed!");
  CZQMutex guard(m_pSection);
  m_bClosed.store(1);
  for (auto& ranks : m_pRanks) {
    delete ranks;
    ranks = nullptr;
  }
  return 0;
}

int CZQMessage::PostPackMessage(const MessageRecord* record) {
  if (m_pSection == nullptr || record == nullptr) return 0;
  // Rejects a length whose head-plus-payload size would overflow an int32.
  if (record->length < 0 || record->length > INT32_MAX - kMessageRecordHeadBytes) {
    LOGF_ERROR("PostPackMessage refused, length:%d!", record->length);
    return 0;
  }
  CZQMutex guard(m_pSection);
  if (m_bClosed.load() != 0) {
    LOGF_ERROR("PostPackMessage failed, is already closed!");
    return 0;
  }
  const size_t bytes = static_cast<size_t>(kMessageRecordHeadBytes) + record->length;
  void* copy = std::malloc(bytes);
  if (copy == nullptr) {
    LOGF_ERROR("malloc is failed with len:%d!!!", record->length);
    return 0;
  }
  // Copies 40 + length bytes from the caller's record, so the caller must have that many payload
  // bytes behind the head.
  std::memcpy(copy, record, bytes);
  if (!m_thread.IsRunning()) {
    LOGF_ERROR("PostPackMessage failed, thread is already run over!");
    std::free(copy);
    return 0;
  }
  // Priorities above the top are clamped: a record with priority 7 goes to ring 3.
  const uint32_t priority = record->priority >= kPriorities ? kPriorities - 1 : record->priority;
  CZQRanks* ranks = m_pRanks[priority];
  if (ranks == nullptr) {
    LOGF_ERROR("PostPackMessage failed, Queue is already closed!");
    std::free(copy);
    return 0;
  }
  const int queued = ranks->Push(copy);
  // Unlike CZQMessage2, a full ring refuses the new record and keeps the old ones.
  if (queued == 0) {
    LOGF_ERROR("PostPackMessage failed, Queue is already full!");
    std::free(copy);
  }
  m_event.Post();
  return queued;
}

// runs on the worker thread
uint32_t CZQMessage::WorkerProc(void* user) {
  auto* self = static_cast<CZQMessage*>(user);
  self->m_event.Wait();
  for (;;) {
    void* item = nullptr;
    {
      CZQMutex guard(self->m_pSection);
      // Rings are scanned from index 0 and one record is taken per pass. If rings 2 and 0 both
      // hold records, ring 0 is emptied first.
      if (self->m_bClosed.load() == 0 && self->m_thread.IsRunning()) {
        for (CZQRanks* ranks : self->m_pRanks) {
          if (ranks != nullptr && ranks->Pop(item) == 1) break;
        }
      }
    }
    if (item != nullptr) {
      auto* record = static_cast<MessageRecord*>(item);
      // The flag was set after the pop: the record is freed unhandled.
      if (self->m_bClosed.load() != 0) {
        std::free(record);
        break;
      }
      self->ProcessMessage(record);
      std::free(record);
      continue;
    }
    if (self->m_bClosed.load() != 0) break;
    self->m_event.Wait();
    if (self->m_bClosed.load() != 0) break;
  }
  return 0;
}

int CZQMessage::close(void* user) {
  auto* self = static_cast<CZQMessage*>(user);
  // The stop callback only wakes the worker. The flag it checks was already set by Close before
  // m_thread.Close.
  if (self->m_event.Post() == 0) LOGF_ERROR("CZQMessage::close thread call post FAILED!");
  return 1;
}

void CZQMessage::Close() {
  {
    CZQMutex guard(m_pSection);
    m_bClosed.store(1);
  }
  m_thread.Close();
  CZQMutex guard(m_pSection);
  // Each ring's destructor frees what it still holds, oldest first.
  for (auto& ranks : m_pRanks) {
    delete ranks;  // frees every record still queued
    ranks = nullptr;
  }
}

CZQThreadProcessData::CZQThreadProcessData(ZQRecordCallback callback, void* user)
    : m_pCallback(callback), m_pUser(user) {
  // The callback is stored by the initializer list before Create starts the worker.
  if (Create() != 1) {
    LOGF_ERROR("CZQThreadProcessData create CZQMessage fail..");
    m_pCallback = nullptr;
    m_pUser = nullptr;
  }
}

CZQThreadProcessData::~CZQThreadProcessData() { Close(); }

int CZQThreadProcessData::ProcessMessage(MessageRecord* record) {
  // Returns 0 when Create failed and the callback was cleared.
  if (m_pCallback == nullptr) return 0;
  return m_pCallback(record, m_pUser);
}
