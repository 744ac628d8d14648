// Intake plus one processing pass per packet through the QoS engine: a stream
// in order, and one with 1 % loss and 1 % of neighbours swapped. The pool take
// that hands each datagram its buffer is part of the figure, as on the receive
// path; the release after output is part of the engine.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "transport/rtp/ZQPacketBufman.h"
#include "transport/rtp/ZQQos.h"

namespace {

constexpr int kRtpHeaderBytes = 20;
constexpr int kPayloadBytes = 900;

// An engine whose output goes nowhere, on a clock that moves 1 ms per packet.
class SinkQos : public CZQQos {
 public:
  SinkQos() { SetTickSource(&SinkQos::Tick, this); }
  void QosOutput(T_PacketBuffer* pBuf) override { benchmark::DoNotOptimize(pBuf); }
  static uint32_t Tick(void* pUser) { return static_cast<SinkQos*>(pUser)->nowMs; }
  uint32_t nowMs = 1;
};

T_PacketBuffer* Packet(T_PacketBufMan* pool, uint16_t seq) {
  T_PacketBuffer* p = pool->GetFree(pool);
  p->nHeaderLen = kRtpHeaderBytes;
  p->headerRoom[MAX_HEADER_LEN - kRtpHeaderBytes] = 0x90;
  p->headerRoom[MAX_HEADER_LEN - kRtpHeaderBytes + 1] = kRtpPtVideo;
  p->nDataLen = kPayloadBytes;
  p->meta.seq = seq;
  p->meta.payloadType = kRtpPtVideo;
  return p;
}

// The arrival order of one cycle of `n` sequence numbers: with `disturbed`,
// every 100th is lost and every 100th (offset by 50) swaps with its successor.
std::vector<uint16_t> ArrivalOrder(int n, bool disturbed) {
  std::vector<uint16_t> order;
  for (int i = 0; i < n; ++i) {
    if (disturbed && i % 100 == 0) continue;
    if (disturbed && i % 100 == 50 && i + 1 < n) {
      order.push_back(static_cast<uint16_t>(i + 1));
      order.push_back(static_cast<uint16_t>(i));
      ++i;
      continue;
    }
    order.push_back(static_cast<uint16_t>(i));
  }
  return order;
}

void RunStream(benchmark::State& state, bool disturbed) {
  T_PacketBufMan* pool = PacketBufMan_CreateNew(1600);
  SinkQos* qos = new SinkQos();
  qos->StartQos("Video");
  // 65536 is a whole number of cycles, so the numbers run on across the wrap.
  const std::vector<uint16_t> order = ArrivalOrder(65536, disturbed);
  size_t at = 0;
  for (auto _ : state) {
    qos->nowMs += 1;
    T_PacketBuffer* p = Packet(pool, order[at]);
    if (qos->MDPutPacketToQos(p) != 0) p->Release(p);
    qos->MDQosProcess();
    if (++at == order.size()) at = 0;
  }
  state.SetItemsProcessed(state.iterations());
  uint64_t received = 0, total = 0;
  qos->GetStatistics(&received, &total);
  state.counters["out_per_in"] = static_cast<double>(received) / static_cast<double>(state.iterations());
  delete qos;
  PacketBufMan_Free(pool);
}

void BM_QosInOrder(benchmark::State& state) { RunStream(state, false); }
BENCHMARK(BM_QosInOrder);

void BM_QosLossAndReorder(benchmark::State& state) { RunStream(state, true); }
BENCHMARK(BM_QosLossAndReorder);

}  // namespace
