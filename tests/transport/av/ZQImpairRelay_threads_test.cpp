// The impairing relay between plain UDP endpoints on loopback: what it
// forwards, loses, delays, reorders and duplicates, how its ports change, and
// what a third party's datagram looks like.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlatTime.h"
#include "transport/av/ZQAVProcess_test_helper.h"
#include "transport/av/ZQImpairRelay_test_helper.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr RelayStream kStreams[] = {RelayStream::kAudio, RelayStream::kVideo, RelayStream::kNack};
constexpr uint32_t kBatch = 50;          // datagrams sent before the relay has to take them in
constexpr int kWaitMs = 5000;            // bound on every wait for the relay or an endpoint
constexpr uint16_t kThirdPartyIpLast = 2;  // 127.0.0.2

const char* StreamName(RelayStream s) {
  switch (s) {
    case RelayStream::kAudio: return "audio";
    case RelayStream::kVideo: return "video";
    case RelayStream::kNack: return "requests";
  }
  return "?";
}

int Index(RelayStream s) { return static_cast<int>(s); }

size_t DefaultSize(uint32_t n) { return 8 + (n * 37) % 1400; }

// Datagram `n` of `size` (at least 8) bytes: an RTP-looking head (version 2,
// type 14, sequence n mod 2^16), n in four big-endian bytes, then a pattern
// that depends on n.
AvBytes Numbered(uint32_t n, size_t size) {
  AvBytes d(size);
  d[0] = 0x80;
  d[1] = 14;
  d[2] = static_cast<uint8_t>(n >> 8);
  d[3] = static_cast<uint8_t>(n);
  d[4] = static_cast<uint8_t>(n >> 24);
  d[5] = static_cast<uint8_t>(n >> 16);
  d[6] = static_cast<uint8_t>(n >> 8);
  d[7] = static_cast<uint8_t>(n);
  for (size_t i = 8; i < size; ++i) d[i] = static_cast<uint8_t>((i * 7 + n) % 251);
  return d;
}

uint32_t NumberOf(const AvBytes& d) {
  if (d.size() < 8) return UINT32_MAX;
  return static_cast<uint32_t>(d[4]) << 24 | static_cast<uint32_t>(d[5]) << 16 | static_cast<uint32_t>(d[6]) << 8 |
         d[7];
}

// Waits (bounded) until `done` holds.
template <typename Pred>
bool WaitFor(Pred done) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    plat::SleepMs(1);
  }
  return true;
}

struct Arrival {
  uint32_t n;
  AvBytes bytes;
  plat::Ipv4Addr from;
  Clock::time_point at;  // taken as it was read
};

// Reads one endpoint socket on a thread of its own, so every datagram is
// stamped when it arrives and not when the test gets round to it.
class Collector {
 public:
  explicit Collector(const LoopSocket& s) : m_sock(s), m_thread([this] { Loop(); }) {}
  ~Collector() { Stop(); }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  size_t Count() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_got.size();
  }
  std::vector<Arrival> Take() {
    Stop();
    return std::move(m_got);
  }

 private:
  void Loop() {
    while (!m_stop) {
      Arrival a;
      if (!m_sock.Recv(&a.bytes, &a.from, 20)) continue;
      a.at = Clock::now();
      a.n = NumberOf(a.bytes);
      std::lock_guard<std::mutex> g(m_lock);
      m_got.push_back(std::move(a));
    }
  }

  const LoopSocket& m_sock;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_lock;
  std::vector<Arrival> m_got;  // guarded by m_lock
  std::thread m_thread;
};

// What one run of numbered datagrams through one direction of a stream gave.
struct Outcome {
  uint32_t count = 0;
  std::vector<Clock::time_point> sentAt;  // by number
  std::vector<Arrival> arrivals;          // in arrival order
  RelayCounters counters;                 // of the direction and stream
  size_t (*sizeOf)(uint32_t) = DefaultSize;
};

// Plain endpoints on both sides of a relay: a "sender" socket per stream
// that sends to the relay's sender-side ports, and a "receiver" socket per
// stream whose ports the relay forwards to.
class RelayRig : public ::testing::Test {
 public:
  void Begin(uint64_t seed, bool routeToReceiver = true) {
    relay = std::make_unique<ImpairRelay>(seed);
    ASSERT_TRUE(relay->Start());
    for (RelayStream s : kStreams) {
      ASSERT_TRUE(sender[Index(s)].ok());
      ASSERT_TRUE(receiver[Index(s)].ok());
    }
    if (routeToReceiver) RouteToReceiver();
  }
  void RouteToReceiver() {
    relay->SetReceiverPorts(receiver[0].port, receiver[1].port, receiver[2].port);
  }
  uint16_t RelayPort(RelayStream s) const {
    return static_cast<uint16_t>(relay->SenderSideBase() + kRelayStreamPortOffset[Index(s)]);
  }
  // One datagram from the sender's socket of a stream, received at the
  // receiver, so that the relay knows where the sender is.
  void Hello(RelayStream s) {
    sender[Index(s)].SendTo(RelayPort(s), Numbered(UINT32_MAX - 1, 8));
    AvBytes d;
    ASSERT_TRUE(receiver[Index(s)].Recv(&d));
  }

  // Sends datagrams 0..count-1 through one direction of a stream, in batches
  // the relay has taken in before the next goes, and collects what leaves it.
  Outcome Pass(RelayDir dir, RelayStream s, uint32_t count, size_t (*sizeOf)(uint32_t) = DefaultSize) {
    Outcome out;
    out.count = count;
    out.sizeOf = sizeOf;
    const bool forward = dir == RelayDir::kToReceiver;
    if (!forward) Hello(s);
    const LoopSocket& from = forward ? sender[Index(s)] : receiver[Index(s)];
    const LoopSocket& to = forward ? receiver[Index(s)] : sender[Index(s)];
    const uint16_t port = forward ? RelayPort(s) : relay->ReceiverSidePort(s);
    const RelayCounters before = relay->Counters(dir, s);

    Collector collect(to);
    out.sentAt.resize(count);
    for (uint32_t n = 0; n < count; ++n) {
      out.sentAt[n] = Clock::now();
      from.SendTo(port, Numbered(n, sizeOf(n)));
      if ((n + 1) % kBatch == 0 || n + 1 == count) {
        EXPECT_TRUE(WaitFor([&] { return relay->Counters(dir, s).received - before.received >= n + 1; }));
      }
    }
    EXPECT_TRUE(relay->WaitIdle(20, kWaitMs));
    const RelayCounters after = relay->Counters(dir, s);
    const uint64_t expected = after.forwarded - before.forwarded;
    EXPECT_TRUE(WaitFor([&] { return collect.Count() >= expected; }));
    out.arrivals = collect.Take();
    // Anything missing must be the relay's doing, not the kernel's.
    EXPECT_EQ(relay->KernelDrops(), 0);
    EXPECT_EQ(plat::SockKernelDrops(to.handle), 0);
    out.counters = after;
    return out;
  }

  std::unique_ptr<ImpairRelay> relay;
  LoopSocket sender[kRelayStreams];
  LoopSocket receiver[kRelayStreams];
};

// ---- Checks on an outcome ------------------------------------------------------------

std::vector<uint32_t> Numbers(const Outcome& o) {
  std::vector<uint32_t> n;
  for (const Arrival& a : o.arrivals) n.push_back(a.n);
  return n;
}

void ExpectBytesIntact(const Outcome& o) {
  for (const Arrival& a : o.arrivals) {
    ASSERT_LT(a.n, o.count);
    ASSERT_EQ(a.bytes, Numbered(a.n, o.sizeOf(a.n))) << "datagram " << a.n;
  }
}

void ExpectInOrderWithoutRepeats(const Outcome& o) {
  const std::vector<uint32_t> n = Numbers(o);
  for (size_t i = 1; i < n.size(); ++i) ASSERT_LT(n[i - 1], n[i]) << "at arrival " << i;
}

// Arrivals that come after one with a higher number.
size_t LateArrivals(const Outcome& o) {
  size_t late = 0;
  uint32_t highest = 0;
  bool any = false;
  for (const Arrival& a : o.arrivals) {
    if (any && a.n < highest) ++late;
    highest = any ? std::max(highest, a.n) : a.n;
    any = true;
  }
  return late;
}

std::set<uint32_t> Missing(const Outcome& o) {
  std::set<uint32_t> missing;
  for (uint32_t n = 0; n < o.count; ++n) missing.insert(n);
  for (const Arrival& a : o.arrivals) missing.erase(a.n);
  return missing;
}

// Lengths of the runs of consecutive missing numbers.
std::vector<uint32_t> LossRuns(const Outcome& o) {
  const std::set<uint32_t> missing = Missing(o);
  std::vector<uint32_t> runs;
  uint32_t run = 0;
  for (uint32_t n = 0; n <= o.count; ++n) {
    if (n < o.count && missing.count(n) != 0) {
      ++run;
    } else if (run > 0) {
      runs.push_back(run);
      run = 0;
    }
  }
  return runs;
}

void ExpectEveryNumberArrives(const Outcome& o) { EXPECT_TRUE(Missing(o).empty()) << Missing(o).size() << " missing"; }

// ---- One direction of one stream under each impairment ---------------------------------

struct ImpairCase {
  const char* name;
  Impairment im;
  uint32_t count;
  RelayFilter (*filter)();  // null: none
  void (*check)(const Outcome&);
  bool filterEditsBytes = false;
};

void PrintTo(const ImpairCase& c, std::ostream* os) { *os << c.name; }

Impairment With(void (*set)(Impairment*)) {
  Impairment im;
  set(&im);
  return im;
}

class RelayImpairs : public RelayRig, public ::testing::WithParamInterface<ImpairCase> {};

TEST_P(RelayImpairs, TheVideoStreamTowardTheReceiver) {
  const ImpairCase& c = GetParam();
  Begin(20240611);
  relay->SetImpairment(RelayDir::kToReceiver, RelayStream::kVideo, c.im);
  if (c.filter != nullptr) relay->SetFilter(c.filter());
  const Outcome o = Pass(RelayDir::kToReceiver, RelayStream::kVideo, c.count);
  EXPECT_EQ(o.counters.received, c.count);
  EXPECT_EQ(o.counters.sendFailed, 0u);
  EXPECT_EQ(o.counters.forwarded, c.count - o.counters.dropped + o.counters.duplicated);
  EXPECT_EQ(o.arrivals.size(), o.counters.forwarded);
  if (!c.filterEditsBytes) ExpectBytesIntact(o);
  c.check(o);
}

const ImpairCase kImpairCases[] = {
    {"NothingSetPassesEveryDatagramInOrder", Impairment(), 300, nullptr,
     [](const Outcome& o) {
       EXPECT_EQ(o.arrivals.size(), o.count);
       ExpectInOrderWithoutRepeats(o);
       ExpectEveryNumberArrives(o);
     }},
    {"RandomLossOfTenPercentLosesAboutATenthAndKeepsOrder", With([](Impairment* im) { im->lossProb = 0.10; }), 2000,
     nullptr,
     [](const Outcome& o) {
       // 200 expected; the band is some seven standard deviations wide.
       EXPECT_GE(o.counters.dropped, 110u);
       EXPECT_LE(o.counters.dropped, 290u);
       EXPECT_EQ(Missing(o).size(), o.counters.dropped);
       ExpectInOrderWithoutRepeats(o);
     }},
    {"BurstLossLosesInRuns",
     With([](Impairment* im) {
       im->goodToBad = 0.02;
       im->badToGood = 0.25;
       im->lossInBad = 1.0;
     }),
     2000, nullptr,
     [](const Outcome& o) {
       // Runs last four datagrams on average; independent loss at the same
       // rate (about 7 %) would give runs of barely more than one.
       const std::vector<uint32_t> runs = LossRuns(o);
       ASSERT_GE(runs.size(), 10u);
       uint32_t lost = 0;
       for (uint32_t r : runs) lost += r;
       EXPECT_EQ(lost, o.counters.dropped);
       EXPECT_GE(static_cast<double>(lost) / static_cast<double>(runs.size()), 2.5);
       EXPECT_GE(*std::max_element(runs.begin(), runs.end()), 6u);
     }},
    {"FixedDelayHoldsEveryDatagramAtLeastThatLong", With([](Impairment* im) { im->delayMs = 50; }), 200, nullptr,
     [](const Outcome& o) {
       ExpectEveryNumberArrives(o);
       ExpectInOrderWithoutRepeats(o);
       for (const Arrival& a : o.arrivals) {
         ASSERT_GE(a.at - o.sentAt[a.n], std::chrono::milliseconds(50)) << "datagram " << a.n;
       }
     }},
    {"ReorderingHoldsSomeDatagramsBackBehindLaterOnes",
     With([](Impairment* im) {
       im->reorderProb = 0.10;
       im->reorderExtraMs = 30;
     }),
     300, nullptr,
     [](const Outcome& o) {
       ExpectEveryNumberArrives(o);
       EXPECT_GE(o.counters.reordered, 10u);
       EXPECT_LE(o.counters.reordered, 60u);
       EXPECT_GT(LateArrivals(o), 0u);
     }},
    {"JitterKeepingOrderDelaysWithoutReordering",
     With([](Impairment* im) {
       im->delayMs = 5;
       im->jitterMs = 20;
       im->jitterKeepsOrder = true;
     }),
     300, nullptr,
     [](const Outcome& o) {
       ExpectEveryNumberArrives(o);
       ExpectInOrderWithoutRepeats(o);
       for (const Arrival& a : o.arrivals) ASSERT_GE(a.at - o.sentAt[a.n], std::chrono::milliseconds(5));
     }},
    {"JitterAloneLetsDatagramsOvertakeEachOther",
     With([](Impairment* im) { im->jitterMs = 20; }), 300, nullptr,
     [](const Outcome& o) {
       ExpectEveryNumberArrives(o);
       EXPECT_GT(LateArrivals(o), 0u);
       EXPECT_EQ(o.counters.reordered, 0u);
     }},
    {"DuplicationSendsASecondIdenticalCopyRightBehindTheFirst",
     With([](Impairment* im) { im->duplicateProb = 0.20; }), 500, nullptr,
     [](const Outcome& o) {
       ExpectEveryNumberArrives(o);
       EXPECT_GE(o.counters.duplicated, 60u);
       EXPECT_LE(o.counters.duplicated, 140u);
       EXPECT_EQ(o.arrivals.size(), o.count + o.counters.duplicated);
       std::map<uint32_t, int> seen;
       for (size_t i = 0; i < o.arrivals.size(); ++i) {
         const uint32_t n = o.arrivals[i].n;
         if (++seen[n] == 2) {
           ASSERT_EQ(o.arrivals[i - 1].n, n) << "the copy of " << n << " is not next to it";
         }
         ASSERT_LE(seen[n], 2) << "datagram " << n;
       }
     }},
    {"LossThatSparesRetransmissionsDropsOnlyFirstCopies",
     With([](Impairment* im) {
       im->lossProb = 0.5;
       im->lossSparesRetransmissions = true;
     }),
     400,
     [] {
       // Every even datagram is made a retransmitted copy (type 14 + 100).
       return RelayFilter([](const RelayDatagram& d) {
         if (d.index % 2 == 0) (*d.bytes)[1] = 114;
         return RelayVerdict::kForward;
       });
     },
     [](const Outcome& o) {
       for (uint32_t n : Missing(o)) EXPECT_EQ(1u, n % 2) << "retransmitted copy " << n << " lost";
       EXPECT_GE(o.counters.dropped, 60u);  // about 100 of the 200 first copies
     },
     true},
    {"FilterDropsExactlyTheDatagramWithTheChosenRtpSequence", Impairment(), 300,
     [] {
       return RelayFilter([](const RelayDatagram& d) {
         uint16_t seq = 0;
         return RelayRtpFields(*d.bytes, nullptr, &seq) && seq == 77 ? RelayVerdict::kDrop : RelayVerdict::kForward;
       });
     },
     [](const Outcome& o) {
       EXPECT_EQ(Missing(o), std::set<uint32_t>{77});
       EXPECT_EQ(o.counters.filtered, 1u);
       EXPECT_EQ(o.counters.dropped, 1u);
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, RelayImpairs, ::testing::ValuesIn(kImpairCases),
                         [](const ::testing::TestParamInfo<ImpairCase>& info) { return std::string(info.param.name); });

// ---- Whole relay ------------------------------------------------------------------------

// Sizes from a few bytes to nearly the largest datagram.
size_t MixedSize(uint32_t n) {
  static const size_t kSizes[] = {8, 9, 100, 900, 1400, 1500, 2048, 9000, 65000};
  return kSizes[n % (sizeof kSizes / sizeof kSizes[0])];
}

TEST_F(RelayRig, WithoutImpairmentPassesBothWaysOnEveryStreamByteExactInOrder) {
  Begin(1);
  for (RelayStream s : kStreams) {
    for (RelayDir dir : {RelayDir::kToReceiver, RelayDir::kToSender}) {
      SCOPED_TRACE(std::string(StreamName(s)) + (dir == RelayDir::kToReceiver ? " forward" : " back"));
      const Outcome o = Pass(dir, s, 60, MixedSize);
      ASSERT_EQ(o.arrivals.size(), o.count);
      ExpectBytesIntact(o);
      ExpectInOrderWithoutRepeats(o);
      // Forward traffic leaves from the receiver-side socket of the stream,
      // the reverse traffic from the sender-side port the sender sent to.
      const uint16_t source = dir == RelayDir::kToReceiver ? relay->ReceiverSidePort(s) : RelayPort(s);
      for (const Arrival& a : o.arrivals) ASSERT_EQ(a.from.port, source);
    }
  }
}

TEST_F(RelayRig, ImpairsOnlyTheDirectionAndStreamItIsSetFor) {
  Begin(3);
  Impairment lose;
  lose.lossProb = 1.0;
  relay->SetImpairment(RelayDir::kToReceiver, RelayStream::kVideo, lose);
  for (RelayStream s : kStreams) {
    for (RelayDir dir : {RelayDir::kToReceiver, RelayDir::kToSender}) {
      SCOPED_TRACE(std::string(StreamName(s)) + (dir == RelayDir::kToReceiver ? " forward" : " back"));
      if (dir == RelayDir::kToSender && s == RelayStream::kVideo) {
        // The hello of the reverse pass would be lost; the relay learns the
        // sender's address all the same.
        relay->SetImpairment(RelayDir::kToReceiver, RelayStream::kVideo, Impairment());
      }
      const Outcome o = Pass(dir, s, 40);
      const bool lost = dir == RelayDir::kToReceiver && s == RelayStream::kVideo;
      EXPECT_EQ(o.arrivals.size(), lost ? 0u : 40u);
    }
  }
}

TEST_F(RelayRig, TheObserverSeesEveryDatagramOnceWithWhetherItWasDropped) {
  Begin(9);
  Impairment im;
  im.lossProb = 0.3;
  relay->SetImpairment(RelayDir::kToReceiver, RelayStream::kVideo, im);
  relay->SetFilter([](const RelayDatagram& d) { return NumberOf(*d.bytes) == 5 ? RelayVerdict::kDrop : RelayVerdict::kForward; });
  std::mutex lock;
  std::map<uint32_t, int> seen;  // number -> times observed
  std::set<uint32_t> dropped;
  relay->SetObserver([&](const RelayDatagram& d, bool wasDropped) {
    if (d.dir != RelayDir::kToReceiver || d.stream != RelayStream::kVideo) return;
    std::lock_guard<std::mutex> g(lock);
    ++seen[NumberOf(*d.bytes)];
    if (wasDropped) dropped.insert(NumberOf(*d.bytes));
  });
  const Outcome o = Pass(RelayDir::kToReceiver, RelayStream::kVideo, 200);
  relay->Stop();  // the observer runs no more
  ASSERT_EQ(200u, seen.size());
  for (const auto& [n, times] : seen) EXPECT_EQ(1, times) << "datagram " << n;
  EXPECT_EQ(Missing(o), dropped);
  EXPECT_EQ(1u, dropped.count(5));
  EXPECT_EQ(o.counters.dropped, dropped.size());
}

// The losses of a run, by number, with audio traffic interleaved or not.
std::set<uint32_t> LossesOf(uint64_t seed, bool withAudio) {
  struct Rig : RelayRig {
    void TestBody() override {}
  } rig;
  rig.Begin(seed);
  Impairment im;
  im.lossProb = 0.10;
  rig.relay->SetImpairment(RelayDir::kToReceiver, im);
  if (withAudio) {
    // Audio datagrams through the same relay thread first, under the same loss.
    for (uint32_t n = 0; n < 100; ++n) rig.sender[0].SendTo(rig.RelayPort(RelayStream::kAudio), Numbered(n, 20));
  }
  return Missing(rig.Pass(RelayDir::kToReceiver, RelayStream::kVideo, 1000));
}

TEST(ImpairRelaySeed, SameSeedLosesTheSameDatagramsWhateverElsePassesAndAnotherSeedOthers) {
  const std::set<uint32_t> first = LossesOf(42, false);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(LossesOf(42, true), first);
  EXPECT_NE(LossesOf(43, false), first);
}

TEST_F(RelayRig, ReceiverSidePortChangeShowsAsANewSourceAndRepliesMustFollowIt) {
  Begin(5);
  const RelayStream s = RelayStream::kVideo;
  LoopSocket& rx = receiver[Index(s)];
  LoopSocket& tx = sender[Index(s)];
  const uint16_t oldPort = relay->ReceiverSidePort(s);
  Hello(s);

  ASSERT_TRUE(relay->ChangeReceiverSidePort(s));
  const uint16_t newPort = relay->ReceiverSidePort(s);
  EXPECT_NE(newPort, oldPort);
  EXPECT_NE(newPort, 0);
  tx.SendTo(RelayPort(s), Numbered(1, 40));
  AvBytes d;
  plat::Ipv4Addr from;
  ASSERT_TRUE(rx.Recv(&d, &from));
  EXPECT_EQ(from.port, newPort);
  EXPECT_EQ(NumberOf(d), 1u);

  // A reply to the new port reaches the sender; one to the old port is lost.
  rx.SendTo(oldPort, Numbered(2, 40));
  rx.SendTo(newPort, Numbered(3, 40));
  ASSERT_TRUE(tx.Recv(&d, &from));
  EXPECT_EQ(NumberOf(d), 3u);
  EXPECT_EQ(from.port, RelayPort(s));
  EXPECT_TRUE(relay->WaitIdle(20, kWaitMs));
  EXPECT_EQ(relay->Counters(RelayDir::kToSender, s).received, 1u);
  EXPECT_FALSE(tx.Recv(&d, &from, 0));
  // The other streams keep their ports.
  EXPECT_NE(relay->ReceiverSidePort(RelayStream::kAudio), newPort);
}

TEST_F(RelayRig, SenderSidePortChangeShowsAsANewSourceAndTheOldPortStillReceives) {
  Begin(6);
  const RelayStream s = RelayStream::kNack;
  LoopSocket& rx = receiver[Index(s)];
  LoopSocket& tx = sender[Index(s)];
  Hello(s);
  EXPECT_EQ(relay->SenderSidePort(s), RelayPort(s));

  ASSERT_TRUE(relay->ChangeSenderSidePort(s));
  const uint16_t newPort = relay->SenderSidePort(s);
  EXPECT_NE(newPort, RelayPort(s));
  EXPECT_NE(newPort, 0);
  rx.SendTo(relay->ReceiverSidePort(s), Numbered(1, 40));
  AvBytes d;
  plat::Ipv4Addr from;
  ASSERT_TRUE(tx.Recv(&d, &from));
  EXPECT_EQ(from.port, newPort);

  // The sender may keep sending to the old port (counted) or follow.
  tx.SendTo(RelayPort(s), Numbered(2, 40));
  ASSERT_TRUE(rx.Recv(&d));
  EXPECT_EQ(NumberOf(d), 2u);
  EXPECT_EQ(relay->Counters(RelayDir::kToReceiver, s).viaRetiredPort, 1u);
  tx.SendTo(newPort, Numbered(3, 40));
  ASSERT_TRUE(rx.Recv(&d));
  EXPECT_EQ(NumberOf(d), 3u);
  EXPECT_EQ(relay->Counters(RelayDir::kToReceiver, s).viaRetiredPort, 1u);
  // The other streams still answer from their own ports.
  EXPECT_EQ(relay->SenderSidePort(RelayStream::kVideo), RelayPort(RelayStream::kVideo));
}

struct ThirdPartyCase {
  const char* name;
  bool toReceiver;
  bool fromRelayPortNumber;  // the forger takes the relay's sender-side base port number
};

void PrintTo(const ThirdPartyCase& c, std::ostream* os) { *os << c.name; }

class RelayThirdParty : public RelayRig, public ::testing::WithParamInterface<ThirdPartyCase> {};

TEST_P(RelayThirdParty, DatagramComesFromAnotherLoopbackAddress) {
  const ThirdPartyCase& c = GetParam();
  Begin(7);
  const RelayStream s = RelayStream::kAudio;
  Hello(s);
  const uint16_t fromPort = c.fromRelayPortNumber ? relay->SenderSideBase() : 0;
  const AvBytes forged = Numbered(9, 64);
  ASSERT_TRUE(relay->InjectFromThirdParty(s, forged, c.toReceiver, fromPort));
  const LoopSocket& to = c.toReceiver ? receiver[Index(s)] : sender[Index(s)];
  AvBytes d;
  plat::Ipv4Addr from;
  ASSERT_TRUE(to.Recv(&d, &from));
  EXPECT_EQ(d, forged);
  EXPECT_EQ(from.ip, (127u << 24) | kThirdPartyIpLast);
  if (fromPort != 0) {
    EXPECT_EQ(from.port, fromPort);
  }
  // It never passed the relay.
  EXPECT_EQ(relay->Counters(RelayDir::kToReceiver, s).received, 1u);
  EXPECT_EQ(relay->Counters(RelayDir::kToSender, s).received, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayThirdParty,
                         ::testing::Values(ThirdPartyCase{"ToTheReceiver", true, false},
                                           ThirdPartyCase{"ToTheSender", false, false},
                                           ThirdPartyCase{"ToTheReceiverFromTheRelaysOwnPortNumber", true, true}),
                         [](const ::testing::TestParamInfo<ThirdPartyCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(RelayRig, CountsDatagramsUnroutedUntilTheReceiverPortsAreKnown) {
  Begin(8, false);
  const RelayStream s = RelayStream::kVideo;
  sender[Index(s)].SendTo(RelayPort(s), Numbered(1, 20));
  ASSERT_TRUE(WaitFor([&] { return relay->Counters(RelayDir::kToReceiver, s).unrouted == 1; }));
  // The reverse direction has no sender address before its first datagram.
  receiver[Index(RelayStream::kAudio)].SendTo(relay->ReceiverSidePort(RelayStream::kAudio), Numbered(2, 20));
  ASSERT_TRUE(WaitFor([&] { return relay->Counters(RelayDir::kToSender, RelayStream::kAudio).unrouted == 1; }));
  EXPECT_FALSE(relay->InjectFromThirdParty(s, Numbered(3, 20), true));

  RouteToReceiver();
  const Outcome o = Pass(RelayDir::kToReceiver, s, 10);
  EXPECT_EQ(o.arrivals.size(), 10u);
  EXPECT_EQ(o.counters.unrouted, 1u);
}

TEST_F(RelayRig, StopDropsWhatIsHeldAndTheRelayStartsAgainOnFreshPorts) {
  Begin(9);
  Impairment slow;
  slow.delayMs = 60000;
  relay->SetImpairment(RelayDir::kToReceiver, slow);
  const RelayStream s = RelayStream::kAudio;
  sender[Index(s)].SendTo(RelayPort(s), Numbered(1, 20));
  ASSERT_TRUE(WaitFor([&] { return relay->Pending() == 1; }));
  relay->Stop();
  EXPECT_EQ(relay->Pending(), 0u);
  EXPECT_EQ(relay->SenderSideBase(), 0);
  EXPECT_EQ(relay->Counters(RelayDir::kToReceiver, s).received, 1u);
  EXPECT_EQ(relay->KernelDrops(), 0);

  relay->SetImpairment(RelayDir::kToReceiver, Impairment());
  ASSERT_TRUE(relay->Start());
  EXPECT_EQ(relay->Counters(RelayDir::kToReceiver, s).received, 0u);
  const Outcome o = Pass(RelayDir::kToReceiver, s, 10);
  EXPECT_EQ(o.arrivals.size(), 10u);
}

}  // namespace
