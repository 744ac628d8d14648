// Message workers: a thread that any other thread feeds with copies of
// buffers, handed one at a time and in order to a handler.
//
// - CZQRanks: a fixed-capacity ring of malloc'ed pointers, without a lock.
// - CZQMessage2: one ring of 4096 (length, bytes) copies; a full ring drops
//   its oldest buffer to make room, so a slow handler costs data, not the
//   producer's time. CZQThreadProcessData2 forwards each buffer to a plain
//   callback and runs Create in its constructor and Close in its destructor.
// - CZQMessage: the older form with four priority rings of 100 MessageRecord
//   copies, which refuses new records when a ring is full;
//   CZQThreadProcessData forwards each record to a callback.
//
// The handler always runs with the worker's lock free, so it may post to its
// own or another worker. Whoever deletes a worker must not hold a lock that
// its handler takes: the delete waits for the handler to return.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/ZQThread.h"

class CZQRanks {
 public:
  explicit CZQRanks(int32_t capacity);
  // Frees (with free) every item still held, oldest first, then the array.
  virtual ~CZQRanks();
  CZQRanks(const CZQRanks&) = delete;
  CZQRanks& operator=(const CZQRanks&) = delete;

  // 1 queued; 0 when full.
  int Push(void* item);
  // 1 with the oldest item; 0 when empty.
  int Pop(void*& item);
  bool IsFull() const { return m_nCount >= m_nCapacity; }
  int32_t Count() const { return m_nCount; }

 private:
  int32_t m_nCapacity;
  int32_t m_nWrite;  // slot of the next push
  int32_t m_nRead;   // slot of the next pop
  int32_t m_nCount;
  void** m_ppItems;
};

// The record CZQMessage carries: a 40-byte head (little-endian fields, as the
// stream socket sends it unchanged) followed by `length` payload bytes.
//
//   0        8     10    12         16       20          40
//   |reserved|msgid|resv |priority  |length  |reserved   |payload...
struct MessageRecord {
  uint8_t reserved0[8];
  uint16_t msgId;
  uint16_t reserved1;
  uint32_t priority;  // 0 most urgent .. 3; 4 and above count as 3
  int32_t length;     // payload bytes
  uint8_t reserved2[20];

  unsigned char* Payload() { return reinterpret_cast<unsigned char*>(this) + sizeof(MessageRecord); }
};
constexpr int kMessageRecordHeadBytes = 40;
static_assert(sizeof(MessageRecord) == kMessageRecordHeadBytes, "record head is 40 bytes");
static_assert(offsetof(MessageRecord, msgId) == 8, "message id at byte 8");
static_assert(offsetof(MessageRecord, priority) == 12, "priority at byte 12");
static_assert(offsetof(MessageRecord, length) == 16, "length at byte 16");

class CZQMessage2 {
 public:
  static constexpr int32_t kMsgQueueLen = 4096;

  CZQMessage2();
  // Close must have run before (the derived destructor runs it).
  virtual ~CZQMessage2();
  CZQMessage2(const CZQMessage2&) = delete;
  CZQMessage2& operator=(const CZQMessage2&) = delete;

  // Called on the worker thread for each buffer, in posting order; the
  // result is ignored. `data` stays valid only during the call.
  virtual int ProcessData(int32_t length, unsigned char* data) = 0;

  // Starts the worker "CZQThreadProcessData2". 1 started; 0 when it runs
  // already, has no work event, or could not start.
  int Create();

  // Queues a copy of `length` bytes. 1 queued; 0 when closed, never started,
  // or the input is refused (negative length, null data with a positive
  // length) or cannot be copied. Any thread; the caller keeps its buffer.
  int PostData(int32_t length, const unsigned char* data);

  // Stops the worker and frees every buffer it has not handled.
  void Close();

  bool IsClosed() const { return m_bClosed.load() != 0; }

 private:
  static uint32_t WorkerProc(void* user);
  static int StopProc(void* user);

  CZQThread m_thread;
  CZQEvent m_event;  // posted for every buffer and by the stop callback
  ZQSection* m_pSection;
  std::atomic<int32_t> m_bClosed;  // written under m_pSection, read also without it
  CZQRanks* m_pRanks;              // guarded by m_pSection
  int32_t m_nMsgQueueLen;
};

using ZQDataCallback = int (*)(int32_t length, unsigned char* data, void* user);

class CZQThreadProcessData2 : public CZQMessage2 {
 public:
  // Starts the worker; when it cannot start, the object queues nothing.
  CZQThreadProcessData2(ZQDataCallback callback, void* user);
  // Stops the worker (waiting for a running handler) and frees what is queued.
  ~CZQThreadProcessData2() override;

  int ProcessData(int32_t length, unsigned char* data) override;

 private:
  ZQDataCallback m_pCallback;
  void* m_pUser;
};

class CZQMessage {
 public:
  static constexpr int kPriorities = 4;
  static constexpr int32_t kRankLen = 100;

  CZQMessage();
  virtual ~CZQMessage();
  CZQMessage(const CZQMessage&) = delete;
  CZQMessage& operator=(const CZQMessage&) = delete;

  virtual int ProcessMessage(MessageRecord* record) = 0;

  // Starts the worker "ThreadProcessData". 1 started, 0 not.
  int Create();

  // Queues a copy of the record (40 + length bytes) on its priority's ring.
  // 1 queued; 0 when closed, never started, the ring is full or the record
  // is refused (null, negative length).
  int PostPackMessage(const MessageRecord* record);

  // Stops the worker and frees every record it has not handled.
  void Close();

  // The worker's stop callback: wakes the worker, which sees the closed flag.
  static int close(void* user);

 private:
  static uint32_t WorkerProc(void* user);

  CZQThread m_thread;
  CZQEvent m_event;
  ZQSection* m_pSection;
  std::atomic<int32_t> m_bClosed;
  CZQRanks* m_pRanks[kPriorities];  // guarded by m_pSection
};

using ZQRecordCallback = int (*)(MessageRecord* record, void* user);

class CZQThreadProcessData : public CZQMessage {
 public:
  // The stream socket object passes its dispatcher and itself.
  CZQThreadProcessData(ZQRecordCallback callback, void* user);
  ~CZQThreadProcessData() override;

  int ProcessMessage(MessageRecord* record) override;

 private:
  ZQRecordCallback m_pCallback;
  void* m_pUser;
};
