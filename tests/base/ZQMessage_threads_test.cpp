// Message workers with real worker threads.
#include "base/ZQMessage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LogCapture_test_helper.h"
#include "platform/PlatEvent.h"

namespace {

// Records what the handler receives; can hold the handler in its first call.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> got;  // guarded by mutex
  bool blockFirst = false;
  plat::Event entered;
  plat::Event release;

  void Take(const std::string& s) {
    bool first;
    {
      std::lock_guard<std::mutex> lock(mutex);
      first = got.empty();
      got.push_back(s);
    }
    if (first && blockFirst) {
      entered.Set();
      release.Wait(plat::Event::kInfiniteMs);
    }
  }
  std::vector<std::string> Got() {
    std::lock_guard<std::mutex> lock(mutex);
    return got;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return got.size();
  }
};

int OnData(int32_t length, unsigned char* data, void* user) {
  EXPECT_NE(data, nullptr);
  static_cast<Recorder*>(user)->Take(std::string(reinterpret_cast<char*>(data), length));
  return 0;
}

int Post(CZQMessage2& worker, const std::string& s) {
  return worker.PostData(static_cast<int32_t>(s.size()),
                         reinterpret_cast<const unsigned char*>(s.data()));
}

// Waits (bounded) until the handler has seen `n` buffers.
bool WaitForCount(Recorder& rec, size_t n) {
  for (int i = 0; i < 10000 && rec.Count() < n; ++i) plat::Event().Wait(1);
  return rec.Count() >= n;
}

TEST(ZQThreadProcessData2, HandsBuffersToTheCallbackInPostingOrderEmptyOnesIncluded) {
  Recorder rec;
  auto* worker = new CZQThreadProcessData2(OnData, &rec);
  std::vector<std::string> sent;
  for (int i = 0; i < 500; ++i) {
    sent.push_back(i % 50 == 0 ? std::string() : "buffer-" + std::to_string(i));
    ASSERT_EQ(Post(*worker, sent.back()), 1);
  }
  ASSERT_TRUE(WaitForCount(rec, sent.size()));
  delete worker;
  EXPECT_EQ(rec.Got(), sent);
}

TEST(ZQThreadProcessData2, RefusesNegativeNullAndOversizedInput) {
  Recorder rec;
  CZQThreadProcessData2 worker(OnData, &rec);
  const unsigned char byte = 1;
  EXPECT_EQ(worker.PostData(-1, &byte), 0);
  EXPECT_EQ(worker.PostData(5, nullptr), 0);
  EXPECT_EQ(worker.PostData(INT32_MAX, &byte), 0);
  EXPECT_EQ(worker.PostData(0, nullptr), 1);  // an empty buffer needs no data
  ASSERT_TRUE(WaitForCount(rec, 1));
  EXPECT_EQ(rec.Got(), std::vector<std::string>{std::string()});
}

TEST(ZQThreadProcessData2, FullRingDropsTheOldestBufferAndLogsOnce) {
  LogCapture log;
  Recorder rec;
  rec.blockFirst = true;
  auto* worker = new CZQThreadProcessData2(OnData, &rec);
  ASSERT_EQ(Post(*worker, "blocker"), 1);
  ASSERT_TRUE(rec.entered.Wait(plat::Event::kInfiniteMs));
  for (int i = 0; i < CZQMessage2::kMsgQueueLen + 1; ++i) {
    ASSERT_EQ(Post(*worker, std::to_string(i)), 1);
  }
  rec.release.Set();
  ASSERT_TRUE(WaitForCount(rec, 1 + CZQMessage2::kMsgQueueLen));
  delete worker;
  const std::vector<std::string> got = rec.Got();
  ASSERT_EQ(got.size(), 1u + CZQMessage2::kMsgQueueLen);
  EXPECT_EQ(got[0], "blocker");
  for (int i = 1; i <= CZQMessage2::kMsgQueueLen; ++i) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_EQ(log.WaitFor("Queue(size:4096) is full, just drop the front packs"), 1);
}

TEST(ZQThreadProcessData2, BuffersStillQueuedAtCloseAreFreedUnhandled) {
  Recorder rec;
  rec.blockFirst = true;
  auto* worker = new CZQThreadProcessData2(OnData, &rec);
  ASSERT_EQ(Post(*worker, "blocker"), 1);
  ASSERT_TRUE(rec.entered.Wait(plat::Event::kInfiniteMs));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Post(*worker, std::string(100, 'x')), 1);
  // Release the handler only once the close has begun, so the queued buffers
  // must be freed by the close (LeakSanitizer watches) and never handled.
  std::thread releaser([&] {
    while (!worker->IsClosed()) std::this_thread::yield();
    rec.release.Set();
  });
  delete worker;
  releaser.join();
  EXPECT_EQ(rec.Count(), 1u);
}

TEST(ZQThreadProcessData2, CreateOnARunningWorkerAndPostsAfterCloseAreRefused) {
  LogCapture log;
  Recorder rec;
  CZQThreadProcessData2 worker(OnData, &rec);
  EXPECT_EQ(worker.Create(), 0);
  EXPECT_EQ(log.WaitFor("CZQMessage::Create failed! nMsgQueueLen:4096"), 1);
  worker.Close();
  EXPECT_EQ(Post(worker, "late"), 0);
  EXPECT_EQ(worker.Create(), 1);  // a closed worker starts again
  EXPECT_EQ(Post(worker, "again"), 1);
  ASSERT_TRUE(WaitForCount(rec, 1));
}

// Counts handler calls and the ones still running.
struct InFlight {
  std::atomic<int> entered{0};
  std::atomic<int> left{0};
};

int OnDataLingering(int32_t, unsigned char*, void* user) {
  auto* counts = static_cast<InFlight*>(user);
  ++counts->entered;
  plat::Event().Wait(1);  // a delete that does not wait for the handler returns meanwhile
  ++counts->left;
  return 0;
}

TEST(ZQThreadProcessData2, CreateAndDeleteInQuickSuccessionNeverLosesTheWorker) {
  // Every round: the worker is running as soon as the object exists, takes a
  // buffer posted before its thread has even begun (and, when waited for,
  // hands it over), and is gone, handler included, when the delete returns.
  InFlight counts;
  int handled = 0;
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    auto* worker = new CZQThreadProcessData2(OnDataLingering, &counts);
    ASSERT_FALSE(worker->IsClosed());
    const unsigned char byte = 7;
    switch (i % 3) {
      case 0:  // deleted right after the post: handled or freed unhandled
        ASSERT_EQ(worker->PostData(1, &byte), 1);
        break;
      case 1:  // waited for: handled
        ASSERT_EQ(worker->PostData(1, &byte), 1);
        ++handled;
        for (int w = 0; w < 10000 && counts.left.load() < handled; ++w) plat::Event().Wait(1);
        ASSERT_EQ(counts.left.load(), handled);
        break;
      default:  // nothing posted
        break;
    }
    delete worker;
    ASSERT_EQ(counts.entered.load(), counts.left.load());
    handled = counts.left.load();
  }
}

// ------------------------------------------------------- record worker

struct RecordLog {
  std::mutex mutex;
  std::vector<int> ids;  // guarded by mutex
  bool blockFirst = false;
  plat::Event entered;
  plat::Event release;
};

int OnRecord(MessageRecord* record, void* user) {
  auto* log = static_cast<RecordLog*>(user);
  bool first;
  {
    std::lock_guard<std::mutex> lock(log->mutex);
    first = log->ids.empty();
    int payload = 0;
    std::memcpy(&payload, record->Payload(), sizeof payload);
    EXPECT_EQ(payload, record->msgId * 3);
    log->ids.push_back(record->msgId);
  }
  if (first && log->blockFirst) {
    log->entered.Set();
    log->release.Wait(plat::Event::kInfiniteMs);
  }
  return 0;
}

struct RecordBlock {
  alignas(MessageRecord) unsigned char bytes[kMessageRecordHeadBytes + sizeof(int)] = {};
  RecordBlock(uint16_t id, uint32_t priority) {
    auto* rec = Get();
    rec->msgId = id;
    rec->priority = priority;
    rec->length = sizeof(int);
    const int payload = id * 3;
    std::memcpy(rec->Payload(), &payload, sizeof payload);
  }
  MessageRecord* Get() { return reinterpret_cast<MessageRecord*>(bytes); }
};

size_t CountIds(RecordLog& log) {
  std::lock_guard<std::mutex> lock(log.mutex);
  return log.ids.size();
}

TEST(ZQThreadProcessData, HandlesMoreUrgentRingsFirstAndCountsHighPrioritiesAsThree) {
  RecordLog log;
  log.blockFirst = true;
  auto* worker = new CZQThreadProcessData(OnRecord, &log);
  RecordBlock blocker(1, 0);
  ASSERT_EQ(worker->PostPackMessage(blocker.Get()), 1);
  ASSERT_TRUE(log.entered.Wait(plat::Event::kInfiniteMs));
  const std::pair<uint16_t, uint32_t> posts[] = {{30, 3}, {90, 9}, {20, 2}, {10, 1}, {21, 2}, {0, 0}};
  for (const auto& p : posts) {
    RecordBlock rec(p.first, p.second);
    ASSERT_EQ(worker->PostPackMessage(rec.Get()), 1);
  }
  log.release.Set();
  for (int i = 0; i < 10000 && CountIds(log) < 7; ++i) plat::Event().Wait(1);
  delete worker;
  std::lock_guard<std::mutex> lock(log.mutex);
  EXPECT_EQ(log.ids, (std::vector<int>{1, 0, 10, 20, 21, 30, 90}));
}

TEST(ZQThreadProcessData, RefusesTheHundredAndFirstRecordOfARingAndKeepsTheQueuedOnes) {
  LogCapture capture;
  RecordLog log;
  log.blockFirst = true;
  auto* worker = new CZQThreadProcessData(OnRecord, &log);
  RecordBlock blocker(1, 2);
  ASSERT_EQ(worker->PostPackMessage(blocker.Get()), 1);
  ASSERT_TRUE(log.entered.Wait(plat::Event::kInfiniteMs));
  for (int i = 0; i < CZQMessage::kRankLen; ++i) {
    RecordBlock rec(static_cast<uint16_t>(100 + i), 2);
    ASSERT_EQ(worker->PostPackMessage(rec.Get()), 1);
  }
  RecordBlock extra(999, 2);
  EXPECT_EQ(worker->PostPackMessage(extra.Get()), 0);
  log.release.Set();
  for (int i = 0; i < 10000 && CountIds(log) < 101; ++i) plat::Event().Wait(1);
  delete worker;
  EXPECT_EQ(CountIds(log), 101u);
  EXPECT_EQ(capture.WaitFor("PostPackMessage failed, Queue is already full!"), 1);
}

TEST(ZQThreadProcessData, RefusesNullAndNegativeRecordsAndCreateWhileRunning) {
  LogCapture capture;
  RecordLog log;
  CZQThreadProcessData worker(OnRecord, &log);
  EXPECT_EQ(worker.PostPackMessage(nullptr), 0);
  RecordBlock bad(5, 1);
  bad.Get()->length = -4;
  EXPECT_EQ(worker.PostPackMessage(bad.Get()), 0);
  // A length whose copy size does not fit an int is refused before anything is read.
  bad.Get()->length = INT32_MAX - kMessageRecordHeadBytes + 1;
  EXPECT_EQ(worker.PostPackMessage(bad.Get()), 0);
  EXPECT_EQ(worker.Create(), 0);
  EXPECT_EQ(capture.WaitFor("CZQMessage::Create failed! is already running!"), 1);
  worker.Close();
  RecordBlock late(6, 1);
  EXPECT_EQ(worker.PostPackMessage(late.Get()), 0);
  EXPECT_EQ(capture.WaitFor("PostPackMessage failed, is already closed!"), 1);
}

}  // namespace
