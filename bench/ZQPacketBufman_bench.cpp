// Take and release of pool buffers, and the RTP header write and parse that
// every datagram goes through.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "transport/rtp/ZQPacketBufman.h"
#include "transport/rtp/ZQRtp.h"

namespace {

// Each pass takes one buffer and hands it straight back, so the pool never runs short.
// DoNotOptimize keeps the take from being dropped, and the pool is freed only after every buffer
// has been returned.
void BM_PoolTakeRelease(benchmark::State& state) {
  T_PacketBufMan* pool = PacketBufMan_CreateNew(1600);
  for (auto _ : state) {
    T_PacketBuffer* b = pool->GetFree(pool);
    benchmark::DoNotOptimize(b);
    b->Release(b);
  }
  state.SetItemsProcessed(state.iterations());
  PacketBufMan_Free(pool);
}
BENCHMARK(BM_PoolTakeRelease);

// The send callback: it reports all nLen bytes as sent and keeps nothing.
int Discard(int nLen, const uint8_t*, void*, int) { return nLen; }

void BM_RtpSendAndParse(benchmark::State& state) {
  CZQRtp sender(kRtpPtVideo);
  sender.MDrtpOpen(&Discard, nullptr);
  CZQRtp receiver(kRtpPtVideo);
  // The sender reads the staged buffer and writes into copy, which holds a 20-byte header plus the
  // 952 payload bytes; the receiver then parses copy.
  std::vector<uint8_t> staged(MAX_HEADER_LEN + 952, 0x5A);
  std::vector<uint8_t> copy(20 + 952);
  uint8_t ext[4] = {1, 10, 3, 0};
  tRtpPara para{};
  para.payloadType = kRtpPtVideo;
  para.extId = kRtpFecExtId;
  para.extLen = kRtpFecExtWords;
  para.pExtData = ext;
  for (auto _ : state) {
    // para is value-initialised, so seq starts at 0 and the first datagram carries 1.
    ++para.seq;
    sender.MDrtpSend(&para, staged.data(), copy.data(), static_cast<int>(staged.size()), 0);
    // A fresh parsed on each pass, so no field is left over from the previous parse.
    tRtpPara parsed{};
    benchmark::DoNotOptimize(receiver.MDrtpParse(copy.data(), static_cast<int>(copy.size()), &parsed));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(copy.size()));
}
BENCHMARK(BM_RtpSendAndParse);

}  // namespace
