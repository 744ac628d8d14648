// CZQSocket: an abstract request/response message socket. A derived class
// supplies the connection, the send of one record and the handlers of
// received records; this class pairs each request with its response.
//
// A request goes out on a slot s with the message id 10000 + s expected back.
// Records handed to PostRecord go through the message worker and are stored
// as responses in the slot of their message id - 10000, which wakes the
// request waiting on that id.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/ZQMessage.h"
#include "base/ZQThread.h"

constexpr int kZqSlotTableStep = 1024;
constexpr int kZqResponseIdBase = 10000;

// Growable table of pointers. Setting an index at or beyond the count grows
// the table to whole multiples of 1024 entries (new entries null).
struct ZqSlotTable {
  int32_t count;
  void** items;
};

void ZqSlotTableInit(ZqSlotTable* table);
// Stores `item` at `index`: 1, or 0 for a negative index or short memory.
int ZqSlotTableSet(ZqSlotTable* table, int32_t index, void* item);
// The item at `index`; null beyond the count or for a negative index.
void* ZqSlotTableGet(const ZqSlotTable* table, int32_t index);
// Frees the array (not the items) and sets the count to 0.
void ZqSlotTableClear(ZqSlotTable* table);

class CZQSocket {
 public:
  static constexpr int kTagBytes = 8;

  // `tag` is 8 bytes or null (zero); its eighth byte is stored as 0.
  explicit CZQSocket(const uint8_t* tag = nullptr);
  // Stops the worker, then frees every stored response.
  virtual ~CZQSocket();
  CZQSocket(const CZQSocket&) = delete;
  CZQSocket& operator=(const CZQSocket&) = delete;

  // ---- For a derived class ----
  // Opens the connection; non-zero on success.
  virtual int Connect(const char* ip, uint16_t port) = 0;
  // Sends one whole record of `length` bytes; non-zero on success.
  virtual int SendRecord(int32_t length, const uint8_t* bytes) = 0;
  // Handles a received record whose message id is at most 10000.
  virtual int OnRequestRecord(MessageRecord* record) = 0;
  // Handles a received record whose message id is above 10000.
  virtual int OnResponseRecord(MessageRecord* record) = 0;
  // Receives what the peer sent and hands it on; non-zero while connected.
  virtual int ReceiveRecords() = 0;
  // Closes the connection.
  virtual void Disconnect() = 0;
  // Non-zero while connected.
  virtual int IsConnected() = 0;

  // Sends `request` on slot `slot` and waits up to timeoutMs for the response
  // with the request's message id. 0 with the response copied over the
  // request; -2 when the send failed (or the slot is out of range); -3 when
  // no fitting response came (after a time-out the request's bytes are
  // zeroed). `capacity` is the bytes the caller's record buffer holds; -1
  // means the request's own size (40 + its payload).
  virtual int SendAndWait(int32_t slot, MessageRecord* request, uint32_t timeoutMs, int32_t capacity = -1);
  // Queues a copy of the record for the worker; 1 queued, 0 not.
  virtual int PostRecord(const MessageRecord* record);
  virtual void SetTag(const uint8_t* tag);
  // Calls the handler that matches the record's message id; an exception
  // thrown by it is caught and logged.
  virtual int ProcessReciveData(MessageRecord* record);
  // Does nothing.
  virtual void OnIdle();

  // Wakes a pending SendAndWait, which then finds no response (-3).
  void Cancel();
  // Use counting: Enter gives 1 and counts unless the object is closing (0).
  int EnterUse();
  void LeaveUse();
  int32_t UseCount();

  const uint8_t* Tag() const { return m_tag; }

 private:
  static int Dispatch(MessageRecord* record, void* user);  // runs on the worker thread
  void StoreResponse(const MessageRecord* record);

  CZQEventGroup m_events;                  // one event per request id
  ZqSlotTable m_responses;                 // guarded by m_pResponseSection
  ZQSection* m_pResponseSection;
  CZQThreadProcessData* m_pWorker;
  std::atomic<int32_t> m_nPendingId;       // -1 when no request waits
  uint8_t m_tag[kTagBytes];
  CZQMutexX m_useLock;
  int32_t m_nUseCount;                     // guarded by m_useLock
  std::atomic<int32_t> m_bClosing;
};
