// The FEC encoder and decoder per packet.
//
// FecEncode: one 972-byte datagram (952 payload bytes) per iteration through
// FecEncode_encode at group size 28 and 30 % redundancy: the copy, the save
// into the 900-entry ring and, every 28th packet, the group's 8 parity
// packets, all sent through a channel stand-in that writes the RTP header.
//
// FecEncodeGroupStream: the same packets sent as video frames through
// FecEncode_encode with the dynamic group size on: frames of 28 pieces
// (groups of the configured, precomputed size 28) against frames cycling over
// 29, 37, 45, 53 and 61 pieces (each frame one group of an unlisted size,
// 30 % parity either way), measured in turn in every iteration.
//
// FecDecode: one received datagram per iteration, 10 % of a stream of such
// groups lost, copied into a pool buffer the way a channel does and handed
// to FecDecode_decode, rebuilding where the parity allows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "transport/fec/ZQFecDecProcess.h"
#include "transport/fec/ZQFecEncProcess.h"
#include "transport/fec/ZQFecWire_test_helper.h"
#include "transport/rtp/ZQRtp.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kPayloadBytes = 952;  // 972-byte datagrams

class BenchSender : public CZQFecEncProcess {
 public:
  explicit BenchSender(uint32_t ring) : CZQFecEncProcess(ring) {}
  int SendRtpPacket(T_PacketBuffer* b, T_PacketBuffer* copy, int) override {
    uint8_t* out = copy != nullptr ? copy->data : header;
    FecWire_WriteHeader(out, b, &handle);
    if (copy != nullptr) {
      memcpy(copy->data + kRtpChannelHeaderBytes, b->data, static_cast<size_t>(b->nDataLen));
      copy->nDataLen = kRtpChannelHeaderBytes + b->nDataLen;
      if (keep) sent.emplace_back(copy->data, copy->data + copy->nDataLen);
    }
    return 0;
  }
  int SendRawPacket(const uint8_t*, int, int) override { return 0; }

  uint8_t header[kRtpChannelHeaderBytes];
  T_RtpHandle handle{1};
  bool keep = false;
  std::vector<Bytes> sent;
};

void Configure(BenchSender* tx) {
  FecEncode_Start(tx);
  uint8_t k = 28;
  uint8_t r = 30;
  FecEncode_SetParam(&k, tx, kFecParamGroupSize);
  FecEncode_SetParam(&r, tx, kFecParamRedundancy);
}

T_PacketBuffer* NewPacket() {
  T_PacketBuffer* b = static_cast<T_PacketBuffer*>(calloc(1, PacketBuf_AllocBytes(2048)));
  b->nCapacity = 2048;
  for (int i = 0; i < kPayloadBytes; ++i) b->data[i] = static_cast<uint8_t>(i * 31);
  b->nDataLen = kPayloadBytes;
  b->meta.payloadType = kRtpPtVideo;
  return b;
}

void BM_FecEncode(benchmark::State& state) {
  BenchSender tx(kFecVideoSaveRingEntries);
  Configure(&tx);
  T_PacketBuffer* b = NewPacket();
  uint16_t seq = 0;
  uint32_t ts = 0;
  for (auto _ : state) {
    b->meta.seq = seq++;
    b->meta.timestamp = ts++;
    benchmark::DoNotOptimize(FecEncode_encode(&tx, b, &seq, 0, 0, 0));
  }
  free(b);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (kPayloadBytes + kRtpChannelHeaderBytes));
}
BENCHMARK(BM_FecEncode);

void BM_FecEncodeGroupStream(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr uint32_t kListedPieces = 28;
  const uint32_t dynamicPieces[] = {29, 37, 45, 53, 61};
  constexpr int kCycles = static_cast<int>(kListedPieces);
  uint32_t sumPieces = 0;
  for (uint32_t n : dynamicPieces) sumPieces += n;

  BenchSender listed(kFecVideoSaveRingEntries), dynamic(kFecVideoSaveRingEntries);
  Configure(&listed);
  Configure(&dynamic);
  T_PacketBuffer* b = NewPacket();
  uint16_t seq = 0;
  uint32_t ts = 0;
  auto frame = [&](BenchSender* tx, uint32_t pieces) {
    ++ts;
    for (uint32_t i = 0; i < pieces; ++i) {
      b->meta.seq = seq++;
      b->meta.timestamp = ts;
      benchmark::DoNotOptimize(FecEncode_encode(tx, b, &seq, 0, pieces, i));
    }
  };
  double listedNs = 0, dynamicNs = 0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    for (uint32_t f = 0; f < sumPieces; ++f) frame(&listed, kListedPieces);
    const Clock::time_point t1 = Clock::now();
    for (int c = 0; c < kCycles; ++c)
      for (uint32_t n : dynamicPieces) frame(&dynamic, n);
    const Clock::time_point t2 = Clock::now();
    listedNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    dynamicNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  free(b);
  const double packets = static_cast<double>(state.iterations()) * kCycles * sumPieces;
  state.counters["listed_ns_per_packet"] = listedNs / packets;
  state.counters["dynamic_ns_per_packet"] = dynamicNs / packets;
  state.counters["dyn/listed"] = dynamicNs / listedNs;
  state.SetItemsProcessed(static_cast<int64_t>(2 * packets));
}
BENCHMARK(BM_FecEncodeGroupStream)->Unit(benchmark::kMillisecond);

class BenchReceiver : public CZQFecDecProcess {
 public:
  BenchReceiver() : pool(PacketBufMan_CreateNew(600)) { FecDecode_Start(this); }
  ~BenchReceiver() override {
    FecDecode_Stop(this);
    PacketBufMan_Free(pool);
  }
  void OnFecDecoded(T_PacketBuffer* b) override {
    if (b->meta.payloadType != kRtpPtFecParity) ++delivered;
  }
  T_PacketBuffer* GetFreePacketBuffer() override { return pool->GetFree(pool); }

  T_PacketBufMan* pool;
  uint64_t delivered = 0;
};

void BM_FecDecode10PercentLoss(benchmark::State& state) {
  // 255 groups, so that the stream repeats with the group number wrapping.
  BenchSender tx(0);
  Configure(&tx);
  tx.keep = true;
  T_PacketBuffer* b = NewPacket();
  uint16_t seq = 0;
  for (int i = 0; i < 28 * 255; ++i) {
    for (int n = 0; n < 8; ++n) b->data[n] = static_cast<uint8_t>(i >> (n % 2 * 8));
    b->meta.seq = seq++;
    b->meta.timestamp = static_cast<uint32_t>(i);
    FecEncode_encode(&tx, b, &seq, 0, 0, 0);
  }
  free(b);
  std::mt19937 rng(3);
  std::vector<const Bytes*> arriving;
  for (const Bytes& d : tx.sent)
    if (rng() % 10 != 0) arriving.push_back(&d);

  BenchReceiver rx;
  size_t at = 0;
  for (auto _ : state) {
    const Bytes& d = *arriving[at];
    if (++at == arriving.size()) at = 0;
    T_PacketBuffer* p = rx.pool->GetFree(rx.pool);
    memcpy(p->data - kRtpChannelHeaderBytes, d.data(), d.size());
    p->nHeaderLen = kRtpChannelHeaderBytes;
    p->nDataLen = static_cast<int32_t>(d.size()) - kRtpChannelHeaderBytes;
    p->meta.seq = static_cast<uint16_t>(d[2] << 8 | d[3]);
    p->meta.payloadType = d[1] & 0x7F;
    p->meta.group = d[16];
    p->meta.kOrM = d[17];
    p->meta.position = d[18];
    FecDecode_decode(&rx, p);
    p->Release(p);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["delivered_per_packet"] =
      static_cast<double>(rx.delivered) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FecDecode10PercentLoss);

}  // namespace
