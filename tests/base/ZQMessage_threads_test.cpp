// Message workers with real worker threads.
#include "base/ZQMessage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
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

// ---------------------------------------------------------- refused input

// Death tests of this file re-run their test in a fresh process rather than
// forking one that has worker threads.
class ThreadsafeDeathTests {
 public:
  ThreadsafeDeathTests() : m_style(GTEST_FLAG_GET(death_test_style)) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  ~ThreadsafeDeathTests() { GTEST_FLAG_SET(death_test_style, m_style); }

 private:
  std::string m_style;
};

// What a handler was given, read without trusting the length.
struct LengthLog {
  std::mutex mutex;
  std::vector<std::pair<int32_t, std::string>> got;  // guarded by mutex

  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return got.size();
  }
};

int OnDataLength(int32_t length, unsigned char* data, void* user) {
  auto* log = static_cast<LengthLog*>(user);
  // A refused length that got through anyway is recorded, never read.
  std::string bytes;
  if (length > 0 && length <= 64 && data != nullptr) bytes.assign(reinterpret_cast<char*>(data), length);
  std::lock_guard<std::mutex> lock(log->mutex);
  log->got.emplace_back(length, bytes);
  return 0;
}

struct PostDataRow {
  const char* name;
  int32_t length;
  bool withData;  // a real 8-byte buffer, else null
  int expected;   // 1 queued and handed over, 0 refused with a log line
};

void PrintTo(const PostDataRow& row, std::ostream* os) { *os << row.name; }

class ZQThreadProcessData2Input : public ::testing::TestWithParam<PostDataRow> {};

TEST_P(ZQThreadProcessData2Input, QueuesOnlyACopyableLengthAndLogsEveryRefusal) {
  const PostDataRow& row = GetParam();
  LengthLog got;
  const unsigned char bytes[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  const unsigned char* data = row.withData ? bytes : nullptr;

  if (row.expected == 0) {
    // First in a process of its own: a post that copied the input anyway
    // would read past the 8 bytes (or from null) and end only that process.
    ThreadsafeDeathTests style;
    EXPECT_EXIT(
        {
          CZQThreadProcessData2 apart(OnDataLength, &got);
          std::_Exit(apart.PostData(row.length, data) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    if (HasFailure()) return;
  }
  LogCapture capture;
  CZQThreadProcessData2 worker(OnDataLength, &got);
  EXPECT_EQ(worker.PostData(row.length, data), row.expected);
  // A buffer queued after it arrives after anything the row queued.
  const unsigned char end = 'z';
  ASSERT_EQ(worker.PostData(1, &end), 1);
  for (int i = 0; i < 10000 && got.Count() < static_cast<size_t>(row.expected) + 1; ++i) plat::Event().Wait(1);
  worker.Close();

  std::vector<std::pair<int32_t, std::string>> expected;
  if (row.expected == 1) {
    expected.emplace_back(row.length, std::string(reinterpret_cast<const char*>(bytes), row.length));
  }
  expected.emplace_back(1, "z");
  {
    std::lock_guard<std::mutex> lock(got.mutex);
    EXPECT_EQ(got.got, expected);
  }

  char line[128];
  std::snprintf(line, sizeof line, "CZQMessage2::PostData refused len:%d data:%p", row.length,
                static_cast<const void*>(data));
  if (row.expected == 1) {
    EXPECT_EQ(capture.FinalCount("CZQMessage2::PostData"), 0);
  } else {
    EXPECT_EQ(capture.FinalCount(line), 1) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ZQThreadProcessData2Input,
    ::testing::Values(PostDataRow{"NegativeLength", -1, true, 0},
                      PostDataRow{"MostNegativeLength", INT32_MIN, true, 0},
                      PostDataRow{"NegativeLengthWithoutData", -8, false, 0},
                      PostDataRow{"NullDataWithOneByte", 1, false, 0},
                      PostDataRow{"NullDataWithEightBytes", 8, false, 0},
                      PostDataRow{"LengthWhoseCopySizeOverflowsAnInt", INT32_MAX - 3, true, 0},
                      PostDataRow{"LargestLength", INT32_MAX, true, 0},
                      PostDataRow{"EmptyWithoutData", 0, false, 1},
                      PostDataRow{"EmptyWithData", 0, true, 1},
                      PostDataRow{"EightBytes", 8, true, 1}),
    [](const ::testing::TestParamInfo<PostDataRow>& info) { return std::string(info.param.name); });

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

TEST(ZQThreadProcessData, RefusesCreateWhileRunningAndRecordsAfterClose) {
  LogCapture capture;
  RecordLog log;
  CZQThreadProcessData worker(OnRecord, &log);
  EXPECT_EQ(worker.Create(), 0);
  EXPECT_EQ(capture.WaitFor("CZQMessage::Create failed! is already running!"), 1);
  worker.Close();
  RecordBlock late(6, 1);
  EXPECT_EQ(worker.PostPackMessage(late.Get()), 0);
  EXPECT_EQ(capture.WaitFor("PostPackMessage failed, is already closed!"), 1);
}

struct RecordIds {
  std::mutex mutex;
  std::vector<std::pair<int, int32_t>> got;  // (message id, length), guarded by mutex

  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return got.size();
  }
};

int OnRecordId(MessageRecord* record, void* user) {
  auto* ids = static_cast<RecordIds*>(user);
  // Only the head is read: a refused length that got through is not trusted.
  std::lock_guard<std::mutex> lock(ids->mutex);
  ids->got.emplace_back(record->msgId, record->length);
  return 0;
}

struct RecordRow {
  const char* name;
  bool null;       // no record at all
  int32_t length;  // written into the head of a record with 4 payload bytes
  int expected;    // 1 queued and handed over, 0 refused
  bool logged;     // a refusal names the length in a log line
};

void PrintTo(const RecordRow& row, std::ostream* os) { *os << row.name; }

class ZQThreadProcessDataInput : public ::testing::TestWithParam<RecordRow> {};

TEST_P(ZQThreadProcessDataInput, QueuesOnlyACopyableRecordAndLogsEveryRefusedLength) {
  const RecordRow& row = GetParam();
  RecordIds got;
  RecordBlock block(5, 1);
  block.Get()->length = row.length;
  MessageRecord* record = row.null ? nullptr : block.Get();

  if (row.expected == 0) {
    // First in a process of its own: a post that copied the record anyway
    // would read past its 44 bytes and end only that process.
    ThreadsafeDeathTests style;
    EXPECT_EXIT(
        {
          CZQThreadProcessData apart(OnRecordId, &got);
          std::_Exit(apart.PostPackMessage(record) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    if (HasFailure()) return;
  }
  LogCapture capture;
  CZQThreadProcessData worker(OnRecordId, &got);
  EXPECT_EQ(worker.PostPackMessage(record), row.expected);
  // Same ring: a record queued after it is handled after anything the row queued.
  RecordBlock end(6, 1);
  ASSERT_EQ(worker.PostPackMessage(end.Get()), 1);
  for (int i = 0; i < 10000 && got.Count() < static_cast<size_t>(row.expected) + 1; ++i) plat::Event().Wait(1);
  worker.Close();

  std::vector<std::pair<int, int32_t>> expected;
  if (row.expected == 1) expected.emplace_back(5, row.length);
  expected.emplace_back(6, static_cast<int32_t>(sizeof(int)));
  {
    std::lock_guard<std::mutex> lock(got.mutex);
    EXPECT_EQ(got.got, expected);
  }

  const std::string line = "PostPackMessage refused, length:" + std::to_string(row.length) + "!";
  if (row.logged) {
    EXPECT_EQ(capture.FinalCount(line), 1) << line;
  } else {
    EXPECT_EQ(capture.FinalCount("PostPackMessage"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ZQThreadProcessDataInput,
    ::testing::Values(RecordRow{"NoRecord", true, 4, 0, false},
                      RecordRow{"NegativeLength", false, -1, 0, true},
                      RecordRow{"MostNegativeLength", false, INT32_MIN, 0, true},
                      RecordRow{"LengthWhoseCopySizeOverflowsAnInt", false, INT32_MAX - kMessageRecordHeadBytes + 1,
                                0, true},
                      RecordRow{"LargestLength", false, INT32_MAX, 0, true},
                      RecordRow{"HeadOnly", false, 0, 1, false},
                      RecordRow{"FourPayloadBytes", false, 4, 1, false}),
    [](const ::testing::TestParamInfo<RecordRow>& info) { return std::string(info.param.name); });

}  // namespace
