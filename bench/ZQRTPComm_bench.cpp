// RTP channel throughput on one core, without sockets: datagrams per second
// from a block handed to the channel to its send callback (FEC off, and at
// 30 % with groups of 28), and from a received datagram to its delivered
// block at 5 % loss (datagrams generated beforehand).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "transport/rtp/ZQRTPCommIFace.h"
#include "transport/rtp/ZQRTPSliceCommn.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The clock of every channel in this file, read through Tick. It is never reset, so later runs
// start at a later time.
uint32_t g_nowMs = 1000;
uint32_t Tick(void*) { return g_nowMs; }

// The channels' send callback target. It counts each datagram, copies it into keep when keep is
// set, and returns nLen as if every byte went out.
struct CountingWire {
  uint64_t count = 0;
  std::vector<Bytes>* keep = nullptr;
  static int Send(int nLen, const uint8_t* pData, void* pUser, int) {
    CountingWire* w = static_cast<CountingWire*>(pUser);
    ++w->count;
    if (w->keep != nullptr) w->keep->emplace_back(pData, pData + nLen);
    return nLen;
  }
};

// Receives the channel's delivered blocks and sums their count and lengths.
class CountingSink : public CZQCommReciveProcess {
 public:
  CountingSink() : CZQCommReciveProcess(nullptr, nullptr, nullptr) {}
  void OnPacketRecv(int nLen, const uint8_t*) override {
    ++count;
    bytes += static_cast<uint64_t>(nLen);
  }
  int32_t OnSecondaryNotify() override { return 0; }
  uint64_t count = 0;
  uint64_t bytes = 0;
};

constexpr int kBlockBytes = 936;  // media frame head + a 900-byte video piece

void BM_ChannelSend(benchmark::State& state) {
  // range(0) only switches FEC on or off. Group size and redundancy are set either way.
  const bool fec = state.range(0) != 0;
  CountingWire wire;
  CZQRTPSliceCommn ch(kFecVideoSaveRingEntries, kRtpPtVideo, "Video");
  ch.SetTickSource(&Tick, nullptr);
  ch.Create(0, nullptr, nullptr, &CountingWire::Send, &wire);
  ch.m_bFecOn = fec ? 1 : 0;
  ch.SetFecGroupSize(28);
  ch.SetFecRedundancy(30);
  Bytes block(kBlockBytes, 0x5A);
  for (auto _ : state) {
    ch.SendData(kBlockBytes, block.data(), 0, 0);
  }
  // Items are datagrams, not blocks. datagrams_per_block is wire.count divided by iterations, so
  // it shows what FEC adds per block.
  state.SetItemsProcessed(static_cast<int64_t>(wire.count));
  state.counters["datagrams_per_block"] =
      static_cast<double>(wire.count) / static_cast<double>(state.iterations());
  ch.Destroy();
}
BENCHMARK(BM_ChannelSend)->Arg(0)->Arg(30)->ArgNames({"fec_percent"});

// Datagrams of a video stream protected at 30 % in groups of 28, with every
// 20th datagram lost.
const std::vector<Bytes>& LossyStream() {
  // A static local, so the stream is built on the first call and reused by every later run.
  static const std::vector<Bytes> stream = [] {
    std::vector<Bytes> all;
    CountingWire wire;
    wire.keep = &all;
    CZQRTPSliceCommn tx(0, kRtpPtVideo, "Video");
    tx.SetTickSource(&Tick, nullptr);
    tx.Create(0, nullptr, nullptr, &CountingWire::Send, &wire);
    tx.SetFecGroupSize(28);
    tx.SetFecRedundancy(30);
    tx.SetNextSequence(1);
    Bytes block(kBlockBytes);
    for (int i = 0; i < 28 * 1000; ++i) {
      // Each byte is (i + j) mod 256, so no two neighbouring blocks are alike.
      for (int j = 0; j < kBlockBytes; ++j) block[static_cast<size_t>(j)] = static_cast<uint8_t>(i + j);
      tx.SendData(kBlockBytes, block.data(), 0, 0);
    }
    tx.Destroy();
    std::vector<Bytes> kept;
    for (size_t i = 0; i < all.size(); ++i) {
      // The first 36 datagrams are kept whole. After them, indices with i % 20 == 7 are dropped,
      // such as 47, 67 and 87.
      if (i >= 36 && i % 20 == 7) continue;
      kept.push_back(all[i]);
    }
    return kept;
  }();
  return stream;
}

void BM_ChannelReceiveWithLoss(benchmark::State& state) {
  const std::vector<Bytes>& stream = LossyStream();
  std::vector<Bytes> work = stream;
  CountingSink sink;
  CZQRTPSliceCommn rx(0, kRtpPtVideo, "VideoRx");
  rx.SetTickSource(&Tick, nullptr);
  rx.SetPacketBufferCount(1600);
  uint64_t fed = 0;
  for (auto _ : state) {
    // A new receiver per pass and work restored from stream, both outside the timing, so every
    // pass starts from the same datagrams.
    state.PauseTiming();
    rx.Create(0, &sink, nullptr, &CountingWire::Send, nullptr);
    for (size_t i = 0; i < stream.size(); ++i) work[i] = stream[i];
    state.ResumeTiming();
    for (Bytes& d : work) {
      // The clock moves 1 ms per datagram fed.
      g_nowMs += 1;
      rx.InputPacket(d.data(), static_cast<int>(d.size()));
    }
    fed += work.size();
    state.PauseTiming();
    rx.Destroy();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(fed));
  // The ratio is taken over the datagrams of all passes, with sink.count summed across them.
  state.counters["blocks_per_datagram"] = static_cast<double>(sink.count) / static_cast<double>(fed);
}
BENCHMARK(BM_ChannelReceiveWithLoss)->Unit(benchmark::kMillisecond);

}  // namespace
