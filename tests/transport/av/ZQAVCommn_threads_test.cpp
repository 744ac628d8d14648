#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "transport/av/ZQAVCommn.h"
#include "transport/av/ZQAVCommn_test_helper.h"

namespace {

constexpr auto kBound = std::chrono::seconds(20);

// Runs `fn` on a thread of its own and waits for it within a generous
// bound. A call that does not return is a hang that cannot be undone (the
// thread cannot be stopped), so the process ends with a failure line.
void ReturnsWithinBound(const char* what, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread t([fn, done] {
    fn();
    done->set_value();
  });
  if (ended.wait_for(kBound) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return: hung\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
  t.join();
}

// Spins (yielding) until `cond` holds or the bound passes.
bool Eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Holds the video delivery worker between its first look at the stopping
// flag and its deliver lock until Destroy has set the flag.
class GatedFacade : public CZQAVCommn {
 public:
  std::atomic<int> inWindow{0};

 protected:
  void BeforeDeliverLock(int video) override {
    if (!video) return;
    inWindow.fetch_add(1);
    Eventually([this] { return IsStopping() != 0; });
  }
};

TEST(FacadeDestroy, ReturnsWhileADeliveryWorkerIsAboutToTakeItsLock) {
  FacadeRig<GatedFacade> rig;
  ASSERT_EQ(1, rig.Create());
  AvPeer peer(kRtpPtVideo);
  Bytes d = peer.Frame(Pattern(80, 1));
  ASSERT_EQ(1, rig.f.InputVideoPacket(static_cast<int32_t>(d.size()), d.data()));
  ASSERT_TRUE(Eventually([&] { return rig.f.inWindow.load() == 1; }));
  ReturnsWithinBound("Destroy", [&] { rig.f.Destroy(); });
  // The block that was on its way is not handed over after the stop.
  EXPECT_EQ(0u, rig.owner.video.Size());
}

// An owner whose video callback blocks until released.
struct BusyOwner {
  std::atomic<int> entered{0};
  std::atomic<int> release{0};
  static void RecvVideo(int32_t, const uint8_t*, void* pUser) {
    BusyOwner* o = static_cast<BusyOwner*>(pUser);
    o->entered.fetch_add(1);
    Eventually([o] { return o->release.load() != 0; });
  }
};

TEST(FacadeDestroy, ReturnsOnceABusyReceiveCallbackIsDone) {
  SimClock clock;
  AvWires wires;
  BusyOwner owner;
  CZQAVCommn f;
  f.SetTickSource(&SimClock::Tick, &clock);
  f.DisableVideoFua();
  ASSERT_EQ(1, f.Create(2, 0, 28, &BusyOwner::RecvVideo, nullptr, &owner, &AvWires::SendVideo, &AvWires::SendAudio,
                        &wires, &AvWire::Send, &wires.nack));
  AvPeer peer(kRtpPtVideo);
  for (int i = 0; i < 30; ++i) {
    Bytes d = peer.Frame(Pattern(60, static_cast<uint8_t>(i)));
    ASSERT_EQ(1, f.InputVideoPacket(static_cast<int32_t>(d.size()), d.data()));
  }
  ASSERT_TRUE(Eventually([&] { return owner.entered.load() == 1; }));
  // Destroy waits for the callback that runs; the blocks queued behind it
  // must not hold it up once the callback is done.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread destroyer([&f, done] {
    f.Destroy();
    done->set_value();
  });
  owner.release.store(1);
  if (ended.wait_for(kBound) != std::future_status::ready) {
    std::fprintf(stderr, "Destroy did not return: hung\n");
    std::_Exit(1);
  }
  destroyer.join();
  const int delivered = owner.entered.load();
  EXPECT_GE(delivered, 1);
  EXPECT_LE(delivered, 30);
}

// An owner whose key-frame callback uses the facade from another thread
// and waits (bounded) for it: that thread gets through only when the
// callback holds no facade lock. The test joins it afterwards.
struct ReentrantOwner {
  CZQAVCommn* f = nullptr;
  Bytes report;
  std::atomic<int> calls{0};
  std::atomic<int> otherThreadDone{0};
  std::thread other;
  static void OnIdr(void* pUser) {
    ReentrantOwner* o = static_cast<ReentrantOwner*>(pUser);
    o->calls.fetch_add(1);
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    o->other = std::thread([o, done] {
      Bytes d = o->report;
      o->f->InputVideoNackPacket(static_cast<int32_t>(d.size()), d.data());
      const uint8_t block[10] = {};
      o->f->SendVideo(10, block, 1, 0);
      done->set_value();
    });
    if (ended.wait_for(std::chrono::seconds(5)) == std::future_status::ready) o->otherThreadDone.fetch_add(1);
  }
};

TEST(FacadeOwnerCallbacks, TheKeyFrameCallbackRunsWithoutAFacadeLock) {
  FacadeRig<> rig;
  ReentrantOwner owner;
  owner.f = &rig.f;
  AvPeer peer(kRtpPtNack);
  owner.report = peer.Report();
  rig.f.SetIdrRequestCallback(&ReentrantOwner::OnIdr, &owner);
  rig.f.SetVideoNack(1);
  ASSERT_EQ(1, rig.Create());
  Bytes d = peer.Frame(RequestRecord(3, kNackTypeKeyFrame, 0, 0));
  ASSERT_EQ(1, rig.f.InputVideoNackPacket(static_cast<int32_t>(d.size()), d.data()));
  if (owner.other.joinable()) owner.other.join();
  EXPECT_EQ(1, owner.calls.load());
  EXPECT_EQ(1, owner.otherThreadDone.load());
}

// Media both ways, requests and reports from the peer, report passes and
// statistics, all at once, then Destroy while everything still runs.
TEST(FacadeThreads, SendReceiveReportsAndDestroyRunTogetherSafely) {
  AvPeer videoPeer(kRtpPtVideo);
  AvPeer audioPeer(kRtpPtAudio);
  AvPeer nackPeer(kRtpPtNack);
  std::vector<Bytes> videoIn;
  std::vector<Bytes> audioIn;
  std::vector<Bytes> nackIn;
  for (int i = 0; i < 200; ++i) {
    videoIn.push_back(videoPeer.Frame(Pattern(static_cast<size_t>(100 + i), static_cast<uint8_t>(i))));
    audioIn.push_back(audioPeer.Frame(Pattern(200, static_cast<uint8_t>(i))));
    const uint32_t type = i % 10 == 0 ? kNackTypeKeyFrame : kNackTypeRetransmit;
    const Bytes record = RequestRecord(static_cast<uint32_t>(i), type, static_cast<uint16_t>(i * 3),
                                       static_cast<uint16_t>(i * 3 + 2));
    for (int copy = 0; copy < kNackRequestRepeat; ++copy) nackIn.push_back(nackPeer.Frame(record));
    if (i % 20 == 0) {
      videoIn.push_back(videoPeer.Report());
      nackIn.push_back(nackPeer.Report());
    }
  }

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    FacadeRig<> rig;
    rig.f.SetVideoNack(1);
    ASSERT_EQ(1, rig.Create(2, 0, 16));
    std::atomic<bool> stop{false};
    std::atomic<int> progress[6] = {};
    constexpr int kMaxOps = 3000;
    auto loop = [&](int slot, const std::function<void(int)>& op) {
      return std::thread([&, slot, op] {
        for (int i = 0; i < kMaxOps && !stop.load(); ++i) {
          op(i);
          progress[slot].fetch_add(1);
        }
      });
    };
    auto feed = [&](std::vector<Bytes>& in, int (CZQAVCommn::*input)(int32_t, uint8_t*)) {
      return [&rig, &in, input](int i) {
        Bytes d = in[static_cast<size_t>(i) % in.size()];
        (rig.f.*input)(static_cast<int32_t>(d.size()), d.data());
      };
    };
    const Bytes media = Pattern(700, 3);
    std::vector<std::thread> threads;
    threads.push_back(loop(0, [&](int i) {
      rig.f.SendVideo(700, media.data(), 10, static_cast<uint32_t>(i % 10));
    }));
    threads.push_back(loop(1, [&](int) { rig.f.SendAudio(300, media.data()); }));
    threads.push_back(loop(2, feed(videoIn, &CZQAVCommn::InputVideoPacket)));
    threads.push_back(loop(3, feed(audioIn, &CZQAVCommn::InputAudioPacket)));
    threads.push_back(loop(4, feed(nackIn, &CZQAVCommn::InputVideoNackPacket)));
    threads.push_back(loop(5, [&](int) {
      rig.clock.Advance(100);
      rig.f.ProcessNow();
      T_NetStatistics st;
      rig.f.GetNetStatistics(&st);
      rig.f.GetRtt();
      rig.f.SetVideoRedundancyOffset(10);
    }));
    ASSERT_TRUE(Eventually([&] {
      for (const auto& p : progress)
        if (p.load() < 1000) return false;
      return true;
    }));
    ReturnsWithinBound("Destroy", [&] { rig.f.Destroy(); });
    const Bytes block = Pattern(10, 1);
    EXPECT_EQ(0, rig.f.SendVideo(10, block.data(), 1, 0));
    EXPECT_EQ(0, rig.f.SendAudio(10, block.data()));
    stop.store(true);
    for (std::thread& t : threads) t.join();
    EXPECT_GT(rig.wires.video.Count(kRtpPtVideo), 0u);
    EXPECT_GT(rig.wires.nack.Count(kRtpPtQosReport), 0u);
    EXPECT_GT(rig.owner.idrCalls.load(), 0);
  }
}

TEST(FacadeThreads, TheVideoGroupParametersAreReadWhileTheReceiveThreadChangesThem) {
  // Groups of 4 and of 6 media packets in turn, so the decoder's group size
  // changes at every group the receive thread takes.
  std::vector<Bytes> in;
  uint16_t seq = 1;
  for (int g = 1; g <= 200; ++g) {
    const uint8_t k = (g % 2 == 0) ? 4 : 6;
    for (uint8_t pos = 0; pos < k; ++pos) {
      in.push_back(ChannelDatagram(kRtpPtVideo, seq++, DataBlock(Pattern(40, pos)), static_cast<uint8_t>(g), k, pos));
    }
  }
  FacadeRig<> rig;
  ASSERT_EQ(1, rig.Create(2, 0, 16));
  std::atomic<bool> fed{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!fed.load()) {
      uint8_t k = 0, m = 0;
      if (rig.f.GetVideoFecParams(&k, &m) == 1) {
        EXPECT_TRUE(k == 4 || k == 6) << static_cast<int>(k);
      }
      reads.fetch_add(1);
    }
  });
  // The reader is reading before the first datagram goes in.
  const bool started = Eventually([&] { return reads.load() > 0; });
  for (Bytes& d : in) rig.f.InputVideoPacket(static_cast<int32_t>(d.size()), d.data());
  fed.store(true);
  reader.join();
  EXPECT_TRUE(started);
  uint8_t k = 0, m = 0;
  ASSERT_EQ(1, rig.f.GetVideoFecParams(&k, &m));
  EXPECT_EQ(4, k);
}

}  // namespace
