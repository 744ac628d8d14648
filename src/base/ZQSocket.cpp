// The request/response message socket.
//
// Where this departs from the obvious:
// - A response is copied over the caller's record only when it fits the
//   caller's buffer (by default the request's own size); a longer one is
//   dropped and the request fails with -3 instead of overrunning the buffer.
// - Before a request goes out, a response left in its slot by an earlier
//   request that timed out is dropped and the slot's event reset, so that the
//   late answer is not taken for the new one.
// - Adding and posting the event group's events happens under the response
//   section, because the group's table takes no lock of its own and the
//   worker posts while a requester may be adding.
// - The destructor stops the worker before it frees the stored responses, so
//   nothing is stored into a table that is being freed.
#include "base/ZQSocket.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/zqlog/ZQLog.h"

namespace {

constexpr int32_t kMaxMessageId = 0xFFFF;

int32_t RecordBytes(const MessageRecord* record) { return kMessageRecordHeadBytes + record->length; }

}  // namespace

void ZqSlotTableInit(ZqSlotTable* table) {
  table->count = 0;
  table->items = nullptr;
}

int ZqSlotTableSet(ZqSlotTable* table, int32_t index, void* item) {
  if (index < 0) return 0;
  if (index >= table->count) {
    const int32_t grown = (index / kZqSlotTableStep + 1) * kZqSlotTableStep;
    void** items = static_cast<void**>(std::realloc(table->items, static_cast<size_t>(grown) * sizeof(void*)));
    if (items == nullptr) {
      LOGF_ERROR("ZqSlotTable grow to %d entries failed!", grown);
      return 0;
    }
    for (int32_t i = table->count; i < grown; ++i) items[i] = nullptr;
    table->items = items;
    table->count = grown;
  }
  table->items[index] = item;
  return 1;
}

void* ZqSlotTableGet(const ZqSlotTable* table, int32_t index) {
  if (index < 0 || index >= table->count) return nullptr;
  return table->items[index];
}

void ZqSlotTableClear(ZqSlotTable* table) {
  std::free(table->items);
  table->items = nullptr;
  table->count = 0;
}

CZQSocket::CZQSocket(const uint8_t* tag)
    : m_pResponseSection(ZQ_CreateMutex()),
      m_pWorker(nullptr),
      m_nPendingId(-1),
      m_nUseCount(0),
      m_bClosing(0) {
  ZqSlotTableInit(&m_responses);
  m_pWorker = new CZQThreadProcessData(&CZQSocket::Dispatch, this);
  std::memset(m_tag, 0, sizeof m_tag);
  if (tag != nullptr) SetTag(tag);
  std::srand(static_cast<unsigned>(std::time(nullptr)));
}

CZQSocket::~CZQSocket() {
  m_bClosing = 1;
  delete m_pWorker;  // waits for a running handler, then stops the thread
  m_pWorker = nullptr;
  for (int32_t i = 0; i < m_responses.count; ++i) std::free(m_responses.items[i]);
  ZqSlotTableClear(&m_responses);
  ZQ_DestroyMutex(m_pResponseSection);
  m_pResponseSection = nullptr;
}

int CZQSocket::SendAndWait(int32_t slot, MessageRecord* request, uint32_t timeoutMs, int32_t capacity) {
  if (request == nullptr || request->length < 0 || slot < 0 || slot > kMaxMessageId - kZqResponseIdBase) {
    LOGF_ERROR("SendAndWait refused, slot:%d record:%p", slot, static_cast<void*>(request));
    return -2;
  }
  const uint32_t id = static_cast<uint32_t>(kZqResponseIdBase + slot);
  const uint16_t requestId = request->msgId;
  const int32_t requestBytes = RecordBytes(request);
  if (capacity < 0) capacity = requestBytes;
  {
    CZQMutex guard(m_pResponseSection);
    m_events.AddEvent(id);
    std::free(ZqSlotTableGet(&m_responses, slot));  // a late answer to an earlier request
    if (slot < m_responses.count) m_responses.items[slot] = nullptr;
    if (CZQEvent* event = m_events.FindEvent(id)) event->Reset();
  }
  if (!SendRecord(requestBytes, reinterpret_cast<const uint8_t*>(request))) return -2;

  m_nPendingId = static_cast<int32_t>(id);
  int result = -3;
  if (m_events.WaitTime(id, timeoutMs)) {
    CZQMutex guard(m_pResponseSection);
    auto* response = static_cast<MessageRecord*>(ZqSlotTableGet(&m_responses, slot));
    if (response != nullptr && response->msgId == requestId) {
      if (RecordBytes(response) <= capacity) {
        std::memcpy(request, response, static_cast<size_t>(RecordBytes(response)));
        result = 0;
      } else {
        LOGF_ERROR("response of %d bytes does not fit the record of %d bytes, msgid:%u", RecordBytes(response),
                   capacity, id);
      }
    }
    std::free(response);
    if (slot < m_responses.count) m_responses.items[slot] = nullptr;
  } else {
    std::memset(request, 0, static_cast<size_t>(requestBytes));
  }
  m_nPendingId = -1;
  return result;
}

int CZQSocket::PostRecord(const MessageRecord* record) {
  return m_pWorker != nullptr ? m_pWorker->PostPackMessage(record) : 0;
}

void CZQSocket::SetTag(const uint8_t* tag) {
  if (tag == nullptr) return;
  std::memcpy(m_tag, tag, kTagBytes);
  m_tag[kTagBytes - 1] = 0;
}

int CZQSocket::ProcessReciveData(MessageRecord* record) {
  if (record == nullptr) return 0;
  try {
    if (record->msgId <= kZqResponseIdBase) return OnRequestRecord(record);
    return OnResponseRecord(record);
  } catch (...) {
    LOGF_ERROR("ProcessReciveData exception error");
  }
  return 0;
}

void CZQSocket::OnIdle() {}

void CZQSocket::Cancel() {
  const int32_t id = m_nPendingId.load();
  if (id < 0) return;
  CZQMutex guard(m_pResponseSection);
  m_events.Post(static_cast<uint32_t>(id));
}

int CZQSocket::EnterUse() {
  m_useLock.Lock();
  int entered = 0;
  if (!m_bClosing) {
    ++m_nUseCount;
    entered = 1;
  }
  m_useLock.Unlock();
  return entered;
}

void CZQSocket::LeaveUse() {
  m_useLock.Lock();
  if (m_nUseCount > 0) --m_nUseCount;
  m_useLock.Unlock();
}

int32_t CZQSocket::UseCount() {
  m_useLock.Lock();
  const int32_t count = m_nUseCount;
  m_useLock.Unlock();
  return count;
}

int CZQSocket::Dispatch(MessageRecord* record, void* user) {
  static_cast<CZQSocket*>(user)->StoreResponse(record);
  return 0;
}

void CZQSocket::StoreResponse(const MessageRecord* record) {
  if (record == nullptr || record->msgId < kZqResponseIdBase || record->length < 0) return;
  const int32_t slot = record->msgId - kZqResponseIdBase;
  const size_t bytes = static_cast<size_t>(RecordBytes(record));
  void* copy = std::malloc(bytes);
  if (copy == nullptr) {
    LOGF_ERROR("store response malloc failed, len:%d!", static_cast<int>(bytes));
    return;
  }
  std::memcpy(copy, record, bytes);
  CZQMutex guard(m_pResponseSection);
  std::free(ZqSlotTableGet(&m_responses, slot));
  if (!ZqSlotTableSet(&m_responses, slot, copy)) {
    std::free(copy);
    return;
  }
  // Only a request that registered the id has an event to wake.
  if (m_events.FindEvent(record->msgId) != nullptr) m_events.Post(record->msgId);
}
