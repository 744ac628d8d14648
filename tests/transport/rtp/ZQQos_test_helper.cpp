/*
 * Test support for the QoS tests. SimClock::Tick adapts a SimClock to the engine's tick callback.
 * RecordingQos records each packet the engine hands on. MakeQosPacket builds a pool buffer shaped
 * like one the channel received: an RTP header written directly before the data, and the parsed
 * fields in meta. PoolFree reads a pool's free count, which the tests compare against the pool
 * size to find buffers not returned.
 */
#include "transport/rtp/ZQQos_test_helper.h"

#include <cstring>

#include "transport/rtp/ZQRtp.h"

uint32_t SimClock::Tick(void* pUser) { return static_cast<SimClock*>(pUser)->nowMs.load(); }

RecordingQos::RecordingQos(SimClock* clock) { SetTickSource(&SimClock::Tick, clock); }

void RecordingQos::QosOutput(T_PacketBuffer* pBuf) {
  // The header starts at headerRoom + MAX_HEADER_LEN - nHeaderLen, where MakeQosPacket writes it;
  // byte 1 holds the marker bit and the payload type.
  const uint8_t typeByte = pBuf->headerRoom[MAX_HEADER_LEN - pBuf->nHeaderLen + 1];
  out.push_back(QosOut{pBuf->meta.seq, typeByte});
}

std::vector<uint16_t> RecordingQos::OutSeqs() const {
  std::vector<uint16_t> seqs;
  for (const QosOut& o : out) seqs.push_back(o.seq);
  return seqs;
}

T_PacketBuffer* MakeQosPacket(T_PacketBufMan* pool, uint16_t seq, int type, int marker, int payloadBytes) {
  T_PacketBuffer* p = pool->GetFree(pool);
  if (p == nullptr) return nullptr;
  // The FEC extension bytes that are copied into group, kOrM and position below.
  uint8_t ext[4] = {1, 4, 0, 0};
  T_RtpHandle handle{1234};
  tRtpPara para{};
  // The timestamp follows the sequence number, so each packet differs.
  para.timestamp = 1000u + seq;
  para.marker = marker;
  para.payloadType = static_cast<uint8_t>(type);
  para.extId = kRtpFecExtId;
  para.extLen = kRtpFecExtWords;
  para.pExtData = ext;
  para.seq = seq;
  const int h = MDrtpHeaderSize(&para);
  // The header ends at the end of headerRoom, just before the data.
  MDrtpWriteHeader(p->headerRoom + MAX_HEADER_LEN - h, &para, &handle);
  p->nHeaderLen = h;
  p->nDataLen = payloadBytes;
  // The data is filled with the low byte of the sequence number.
  std::memset(p->data, seq & 0xFF, static_cast<size_t>(payloadBytes));
  p->meta.payloadLen = static_cast<uint16_t>(payloadBytes);
  p->meta.seq = seq;
  p->meta.timestamp = para.timestamp;
  // A retransmitted type such as kRtpPtVideo + kRtpPtRetransOffset goes into meta as kRtpPtVideo,
  // while the written header keeps the original type.
  p->meta.payloadType = static_cast<uint8_t>(type > kRtpPtRetransOffset ? type - kRtpPtRetransOffset : type);
  p->meta.marker = static_cast<uint8_t>(marker);
  p->meta.group = ext[0];
  p->meta.kOrM = ext[1];
  p->meta.position = ext[2];
  return p;
}

int32_t PoolFree(T_PacketBufMan* pool) {
  int32_t free = -1, peak = -1;
  PacketBufMan_GetStatistics(pool, &free, &peak);
  return free;
}
