/*
 * Exercises the packet-buffer pool: creation of its state block and free list, taking and
 * releasing buffers with reference counts, first-in-first-out reuse, free and peak statistics, and
 * the exhaustion counter with its log cadence. Loose buffers made outside any pool are checked
 * too. The Pool fixture owns one pool and a list of held buffers, releasing them before freeing
 * the pool in TearDown.
 */
#include "transport/rtp/ZQPacketBufman.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/zqlog/ZQLog.h"

namespace {

class Pool : public ::testing::Test {
 protected:
  // Tests call Make first; TearDown assumes pool was created and held buffers belong to it.
  void Make(int count) {
    pool = PacketBufMan_CreateNew(count);
    ASSERT_NE(nullptr, pool);
  }
  void TearDown() override {
    for (T_PacketBuffer* b : held) b->Release(b);
    PacketBufMan_Free(pool);
  }

  T_PacketBuffer* Take() { return pool->GetFree(pool); }

  // Takes every free buffer into `held` without a failed take.
  void Drain() {
    // Takes exactly the reported free count, so no take fails and nExhausted and the exhaustion
    // log stay untouched.
    for (int n = Free(); n > 0; --n) held.push_back(Take());
  }

  int32_t Free() {
    int32_t free = -1, peak = -1;
    EXPECT_EQ(0, pool->GetStatistics(pool, &free, &peak));
    return free;
  }
  int32_t Peak() {
    int32_t free = -1, peak = -1;
    EXPECT_EQ(0, pool->GetStatistics(pool, &free, &peak));
    return peak;
  }

  T_PacketBufMan* pool = nullptr;
  std::vector<T_PacketBuffer*> held;
};

// Walks the free list from pHead, checking each buffer's owner and capacity and that the last node
// is pTail.
TEST_F(Pool, CreatesTheStateBlockAndEveryBuffer) {
  Make(200);
  EXPECT_EQ(200, pool->nCount);
  EXPECT_EQ(kPacketBufDataBytes, pool->nBufSize);
  EXPECT_STREQ("CZQRTPBase", pool->name);
  EXPECT_EQ(200, Free());
  EXPECT_EQ(0, Peak());
  EXPECT_EQ(0, pool->nExhausted);
  int listed = 0;
  for (T_PacketBuffer* b = pool->pHead; b != nullptr; b = b->pNext) {
    ++listed;
    EXPECT_EQ(pool, b->pPool);
    EXPECT_EQ(0, b->nRefCount);
    EXPECT_EQ(kPacketBufDataBytes, b->nCapacity);
    if (b->pNext == nullptr) {
      EXPECT_EQ(pool->pTail, b);
    }
  }
  EXPECT_EQ(200, listed);
}

// headerRoom starts at meta and ends MAX_HEADER_LEN bytes later at data, and meta must span at
// least 13 bytes.
TEST_F(Pool, HeaderRoomEndsWhereTheDataBegins) {
  Make(1);
  T_PacketBuffer* b = Take();
  ASSERT_NE(nullptr, b);
  held.push_back(b);
  EXPECT_EQ(b->headerRoom + MAX_HEADER_LEN, b->data);
  EXPECT_EQ(static_cast<void*>(b->headerRoom), static_cast<void*>(&b->meta));
  EXPECT_GE(reinterpret_cast<const uint8_t*>(&b->meta) + sizeof(T_PacketMeta),
            reinterpret_cast<const uint8_t*>(&b->meta) + 13);
  // Writable across the whole data area (ASan checks the allocation).
  std::memset(b->data, 0xAB, static_cast<size_t>(b->nCapacity) + kPacketBufSpareBytes);
}

// The sixth take on a pool of five returns null, and an empty list has both pHead and pTail null.
TEST_F(Pool, HandsOutExactlyItsBuffersWithOneReferenceAndEmptyLengths) {
  Make(5);
  for (int i = 0; i < 5; ++i) {
    T_PacketBuffer* b = Take();
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(1, b->nRefCount);
    EXPECT_EQ(0, b->nDataLen);
    EXPECT_EQ(0, b->nHeaderLen);
    held.push_back(b);
  }
  EXPECT_EQ(nullptr, Take());
  EXPECT_EQ(0, Free());
  EXPECT_EQ(5, Peak());
  EXPECT_EQ(nullptr, pool->pHead);
  EXPECT_EQ(nullptr, pool->pTail);
}

TEST_F(Pool, TakeClearsLengthsLeftByAnEarlierHolder) {
  Make(1);
  T_PacketBuffer* b = Take();
  b->nDataLen = 900;
  b->nHeaderLen = 20;
  b->Release(b);
  T_PacketBuffer* again = Take();
  ASSERT_EQ(b, again);
  held.push_back(again);
  EXPECT_EQ(0, again->nDataLen);
  EXPECT_EQ(0, again->nHeaderLen);
}

// Released buffers join the tail of the free list, so they come back in release order 2, 0, 3, 1.
TEST_F(Pool, ReturnedBuffersComeBackInTheOrderTheyWereReleased) {
  Make(4);
  Drain();
  ASSERT_EQ(4u, held.size());
  std::vector<T_PacketBuffer*> order = {held[2], held[0], held[3], held[1]};
  for (T_PacketBuffer* b : order) b->Release(b);
  held.clear();
  for (T_PacketBuffer* expected : order) {
    T_PacketBuffer* b = Take();
    EXPECT_EQ(expected, b);
    held.push_back(b);
  }
}

// With three buffers, the released one goes behind the two still free, so only the third take
// returns it.
TEST_F(Pool, AReleasedBufferWaitsBehindEveryBufferFreeBeforeIt) {
  Make(3);
  T_PacketBuffer* first = Take();
  first->Release(first);
  T_PacketBuffer* a = Take();
  T_PacketBuffer* b = Take();
  T_PacketBuffer* c = Take();
  EXPECT_NE(first, a);
  EXPECT_NE(first, b);
  EXPECT_EQ(first, c);
  held = {a, b, c};
}

// A take gives 1 reference and two AddRef calls give 3; the buffer rejoins the list only when the
// count reaches 0, at the tail.
TEST_F(Pool, ReferencesKeepABufferOutUntilTheLastRelease) {
  Make(2);
  T_PacketBuffer* b = Take();
  b->AddRef(b);
  b->AddRef(b);
  EXPECT_EQ(3, b->nRefCount);
  b->Release(b);
  b->Release(b);
  EXPECT_EQ(1, b->nRefCount);
  EXPECT_EQ(1, Free());
  b->Release(b);
  EXPECT_EQ(0, b->nRefCount);
  EXPECT_EQ(2, Free());
  EXPECT_EQ(pool->pTail, b);
}

// A release at count 0 changes nothing, so draining still yields two distinct buffers.
TEST_F(Pool, ReleasingTwiceDoesNotListABufferTwice) {
  Make(2);
  T_PacketBuffer* b = Take();
  b->Release(b);
  b->Release(b);
  EXPECT_EQ(2, Free());
  EXPECT_EQ(0, b->nRefCount);
  Drain();
  EXPECT_EQ(2u, held.size());
  EXPECT_NE(held[0], held[1]);
}

// AddRef on a listed buffer leaves its count at 0 and its place in the list.
TEST_F(Pool, AddingAReferenceToAFreeBufferLeavesItInTheList) {
  Make(2);
  T_PacketBuffer* freeOne = pool->pHead;
  freeOne->AddRef(freeOne);
  EXPECT_EQ(0, freeOne->nRefCount);
  EXPECT_EQ(2, Free());
  Drain();
  EXPECT_EQ(2u, held.size());
}

// Peak records the most buffers out at once, 7 here, and later takes of fewer do not lower it.
TEST_F(Pool, PeakIsTheMostBuffersOutAtOnce) {
  Make(10);
  std::vector<T_PacketBuffer*> out;
  for (int i = 0; i < 7; ++i) out.push_back(Take());
  for (T_PacketBuffer* b : out) b->Release(b);
  EXPECT_EQ(7, Peak());
  T_PacketBuffer* b = Take();
  EXPECT_EQ(7, Peak());
  b->Release(b);
}

// nExhausted counts consecutive failed takes, 2 here, and a successful take resets it to 0.
TEST_F(Pool, StaysUsableAfterExhaustion) {
  Make(1);
  T_PacketBuffer* b = Take();
  EXPECT_EQ(nullptr, Take());
  EXPECT_EQ(nullptr, Take());
  EXPECT_EQ(2, pool->nExhausted);
  b->Release(b);
  T_PacketBuffer* again = Take();
  EXPECT_EQ(b, again);
  EXPECT_EQ(0, pool->nExhausted);
  held.push_back(again);
}

// Init with a null pool gives -1, CreateNew with a count below 1 gives null, and freeing null is
// accepted.
TEST(PoolInit, RefusesANullPoolAndACountBelowOne) {
  EXPECT_EQ(-1, PacketBufMan_Init(nullptr, 10));
  EXPECT_EQ(nullptr, PacketBufMan_CreateNew(0));
  EXPECT_EQ(nullptr, PacketBufMan_CreateNew(-5));
  PacketBufMan_Free(nullptr);
}

TEST(PoolInit, ThePoolsTheChannelsUseCanBeBuilt) {
  for (int count : {200, 600, 1600}) {
    T_PacketBufMan* pool = PacketBufMan_CreateNew(count);
    ASSERT_NE(nullptr, pool);
    int32_t free = 0, peak = -1;
    PacketBufMan_GetStatistics(pool, &free, &peak);
    EXPECT_EQ(count, free);
    PacketBufMan_Free(pool);
  }
  EXPECT_EQ(-1, PacketBufMan_GetStatistics(nullptr, nullptr, nullptr));
}

// A loose buffer has no pool, so AddRef and Release leave its count at 0 and PacketBuf_Delete
// frees it.
TEST(LooseBuffer, HasNoPoolAndIgnoresReferences) {
  T_PacketBuffer* b = PacketBuf_New();
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(kPacketBufLooseDataBytes, b->nCapacity);
  EXPECT_EQ(nullptr, b->pPool);
  EXPECT_EQ(0, b->nRefCount);
  EXPECT_EQ(&PacketBuf_AddRef, b->AddRef);
  EXPECT_EQ(&PacketBuf_Release, b->Release);
  b->AddRef(b);
  b->Release(b);
  EXPECT_EQ(0, b->nRefCount);
  std::memset(b->data, 0x11, kPacketBufLooseDataBytes);
  PacketBuf_Delete(b);
  PacketBuf_Delete(nullptr);
}

TEST(LooseBuffer, InitSetsCapacityAndClearsTheRest) {
  // The raw bytes start as 0xFF so any field Init fails to clear would show.
  std::vector<unsigned char> raw(PacketBuf_AllocBytes(64), 0xFF);
  T_PacketBuffer* b = reinterpret_cast<T_PacketBuffer*>(raw.data());
  PacketBuf_Init(b, 64);
  EXPECT_EQ(64, b->nCapacity);
  EXPECT_EQ(nullptr, b->pPool);
  EXPECT_EQ(0, b->nRefCount);
  EXPECT_EQ(0, b->nDataLen);
  EXPECT_EQ(0, b->nHeaderLen);
  EXPECT_EQ(&PacketBuf_AddRef, b->AddRef);
  EXPECT_EQ(&PacketBuf_Release, b->Release);
}

// The exhaustion line is the behaviour here: it must appear at the first
// failed take after a success and then at every 300th consecutive failure
// (failures 1, 301, 601, ...), and a success starts the count again. Each
// line is one record queued to the logging facility.
class PoolExhaustionLog : public Pool {
 protected:
  // Starts the logging facility once per suite with console and file output off, so queued records
  // can be counted.
  static void SetUpTestSuite() {
    ILogManager* log = logManagerInstance();
    // Another suite of this binary may have started it already; starting a
    // running facility prints a notice.
    if (!log->willAccept(0, LOG_ERROR) && log->startLogging()) {
      log->setConsoleEcho(0, false);
      log->setWriteFile(0, false);
    }
  }

  // Runs `failures` failed takes and returns the 1-based numbers of those
  // that wrote a line.
  std::vector<int> FailAndWatch(int failures) {
    // A failed take counts as logged when the facility's queued total changed during it.
    std::vector<int> logged;
    ILogManager* log = logManagerInstance();
    for (int i = 1; i <= failures; ++i) {
      const uint64_t before = log->totalQueued();
      EXPECT_EQ(nullptr, Take());
      if (log->totalQueued() != before) logged.push_back(i);
    }
    return logged;
  }
};

// Three buffers drained, then 900 failures log at failures 1, 301 and 601, and nExhausted reaches
// 900.
TEST_F(PoolExhaustionLog, LogsAtTheFirstFailureAndEveryThreeHundredthAfterIt) {
  Make(3);
  Drain();
  EXPECT_EQ((std::vector<int>{1, 301, 601}), FailAndWatch(900));
  EXPECT_EQ(900, pool->nExhausted);
}

// 150 failures log once; a release and a successful take reset the count, so the next 301 failures
// log at 1 and 301 again.
TEST_F(PoolExhaustionLog, ASuccessfulTakeStartsTheCountAgain) {
  Make(1);
  Drain();
  EXPECT_EQ((std::vector<int>{1}), FailAndWatch(150));
  held[0]->Release(held[0]);
  held.clear();
  Drain();
  EXPECT_EQ((std::vector<int>{1, 301}), FailAndWatch(301));
}

// A pool that stays exhausted for billions of takes keeps the cadence: the
// count of failures never overflows, and lines stay 300 failures apart.
TEST_F(PoolExhaustionLog, KeepsTheCadencePastTheCountersRange) {
  Make(1);
  Drain();
  // Starting 100 below INT32_MAX, a line is due when the earlier failure count is a multiple of
  // kPacketBufExhaustLogEvery; at i = 154 that count is 2147483700, which is 300 times 7158279.
  const int64_t start = INT32_MAX - 100;
  pool->nExhausted = static_cast<int32_t>(start);
  std::vector<int> expected;
  for (int i = 1; i <= 500; ++i) {
    if ((start + i - 1) % kPacketBufExhaustLogEvery == 0) expected.push_back(i);
  }
  ASSERT_EQ((std::vector<int>{154, 454}), expected);
  EXPECT_EQ(expected, FailAndWatch(500));
  // nExhausted passes INT32_MAX after 101 failures here, yet must stay non-negative.
  EXPECT_GE(pool->nExhausted, 0);
}

// Occurrences of `text` in the files under `dir`, polled until `times` are
// there or the logger thread has had ten seconds to write them.
int WaitForLogText(const std::filesystem::path& dir, const std::string& text, int times) {
  // Rescans every file each pass, sleeping 10 ms between passes, until the count is reached or ten
  // seconds pass.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int count = 0;
    std::error_code ec;
    // The error_code constructor leaves an empty range rather than throwing when the directory
    // cannot be opened.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream all;
      all << in.rdbuf();
      const std::string body = all.str();
      // Searching again from at + 1 counts overlapping occurrences too.
      for (size_t at = body.find(text); at != std::string::npos; at = body.find(text, at + 1)) ++count;
    }
    if (count >= times || std::chrono::steady_clock::now() >= deadline) return count;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The line must give the pool's buffer count, 1600, and its name; "size 2048" must be absent,
// checked on the first pass since times is 0.
TEST_F(PoolExhaustionLog, TheLineNamesTheNumberOfBuffersAndThePoolName) {
  char pattern[] = "/tmp/zqpoollogXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern));
  const std::filesystem::path dir(pattern);
  ILogManager* log = logManagerInstance();
  log->setOutputDir(0, (dir.string() + "/").c_str());
  log->setWriteFile(0, true);
  Make(1600);
  Drain();
  EXPECT_EQ(nullptr, Take());
  EXPECT_EQ(1, WaitForLogText(dir, "Packetbuffer with size 1600 is exhausted for:CZQRTPBase", 1));
  EXPECT_EQ(0, WaitForLogText(dir, "size 2048", 0));
  log->setWriteFile(0, false);
  std::filesystem::remove_all(dir);
}

}  // namespace
