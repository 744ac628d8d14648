/*
 * Runs the QoS engine on one thread while three others read its loss ratio, bitrate, counters and
 * NACK success ratio, and one of them flips NACK on and off. Each reader checks that no value
 * falls outside its possible range. All four threads share the engine and the simulated clock. The
 * receiver sets done when its packets run out, and the pool must be full again once the engine is
 * destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "transport/rtp/ZQQos_test_helper.h"
#include "transport/rtp/ZQQos.h"

namespace {

constexpr int kPoolBuffers = 400;
constexpr int kPackets = 20000;

// The receive thread runs the engine while the report thread, the network
// watch and the facade read its figures and switch NACK.
TEST(QosThreads, FiguresCanBeReadWhileTheReceiveThreadRunsTheEngine) {
  T_PacketBufMan* pool = PacketBufMan_CreateNew(kPoolBuffers);
  ASSERT_NE(nullptr, pool);
  SimClock clock;
  clock.nowMs = 5000;
  auto qos = std::make_unique<RecordingQos>(&clock);
  ASSERT_EQ(0, qos->StartQos("Video"));
  qos->nackUsable = 1;
  qos->cannotRecover = 1;

  std::atomic<bool> done{false};
  std::thread receiver([&] {
    for (int i = 0; i < kPackets; ++i) {
      clock.Advance(3);
      // Skipping one packet in every 50 gives the engine regular gaps in the numbering.
      if (i % 50 == 7) continue;  // lost
      T_PacketBuffer* p = MakeQosPacket(pool, static_cast<uint16_t>(i));
      if (p == nullptr) continue;
      // The engine keeps the buffer only when it returns 0; on any other result the buffer goes
      // back to the pool here.
      if (qos->MDPutPacketToQos(p) != 0) p->Release(p);
      qos->MDQosProcess();
      // The output is cleared on each pass so it does not keep growing over 20000 packets.
      qos->out.clear();
    }
    done = true;
  });

  std::vector<std::thread> readers;
  std::atomic<int> outOfRange{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!done) {
        const float loss = qos->GetLossRatio();
        const float rate = qos->GetBitrate();
        if (loss < 0.0f || loss > 1.0f || rate < 0.0f) ++outOfRange;
        uint64_t received = 0, total = 0;
        qos->GetStatistics(&received, &total);
        if (received > total) ++outOfRange;
        uint16_t lost = 0, expected = 0, late = 0;
        qos->GetPeriodStatistics(&lost, &expected, &late);
        const float success = qos->GetNackSuccessRatio();
        if (success < 0.0f) ++outOfRange;
        // Only reader 0 toggles NACK, so exactly one thread writes the switch.
        if (r == 0) qos->SetNackEnable(qos->GetNackEnable() == 0 ? 1 : 0);
        std::this_thread::yield();
      }
    });
  }
  receiver.join();
  for (std::thread& t : readers) t.join();

  EXPECT_EQ(0, outOfRange.load());
  uint64_t received = 0, total = 0;
  qos->GetStatistics(&received, &total);
  EXPECT_GT(received, 0u);
  qos.reset();
  // Destroying the engine has to return every buffer it held.
  EXPECT_EQ(kPoolBuffers, PoolFree(pool));
  PacketBufMan_Free(pool);
}

}  // namespace
