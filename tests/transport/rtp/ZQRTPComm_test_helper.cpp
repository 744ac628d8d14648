#include "transport/rtp/ZQRTPComm_test_helper.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/ZQByteOrder.h"
#include "base/zqlog/ZQLog.h"

int WireRecorder::Send(int nLen, const uint8_t* pData, void* pUser, int nFlag) {
  // pUser must be the WireRecorder given to Create. The count rises even when keep is false, and
  // returning nLen reports the whole datagram as sent.
  WireRecorder* w = static_cast<WireRecorder*>(pUser);
  ++w->count;
  if (w->keep) {
    w->datagrams.emplace_back(pData, pData + nLen);
    w->flags.push_back(nFlag);
  }
  return nLen;
}

void RecordingSink::OnPacketRecv(int nLen, const uint8_t* pData) {
  ++count;
  if (keep) blocks.emplace_back(pData, pData + nLen);
}

ProbeChannel::ProbeChannel(int payloadType, uint32_t saveRing, const char* name)
    : CZQRTPSliceCommn(saveRing, payloadType, name) {
  // Set in the constructor, so the channel reads simulated time from its first call.
  SetTickSource(&SimClock::Tick, &clock);
}

void ProbeChannel::QosOutput(T_PacketBuffer* pBuf) {
  if (pBuf != nullptr) outTypes.push_back(pBuf->meta.payloadType);
  // The type is noted before handing on, so the base output behaves as usual.
  CZQRTPSliceCommn::QosOutput(pBuf);
}

int ProbeChannel::CreateRecorded(int sliced) {
  return Create(sliced, &sink, &requester, &WireRecorder::Send, &wire);
}

int32_t ProbeChannel::PoolFreeAfterRelease() {
  if (m_pPool == nullptr) return -1;
  // Closing the QoS engine and restarting the FEC decoder returns their held buffers before
  // counting. The result is -1 when no pool exists yet.
  MDCloseQos();
  FecDecode_Stop(this);
  FecDecode_Start(this);
  return PoolFree(m_pPool);
}

Bytes RtpBytes(uint8_t first, uint8_t pt, uint16_t seq, const Bytes& extra, const Bytes& payload) {
  Bytes d(12);
  d[0] = first;
  d[1] = pt;
  zqwire::PutBe16(&d[2], seq);
  // The timestamp comes from the sequence number, so seq 5 gives 1005. The SSRC is fixed at 77,
  // and all fields are big-endian.
  zqwire::PutBe32(&d[4], 1000u + seq);
  zqwire::PutBe32(&d[8], 77);
  d.insert(d.end(), extra.begin(), extra.end());
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

Bytes ChannelDatagram(uint8_t pt, uint16_t seq, const Bytes& payload, uint8_t group, uint8_t k, uint8_t pos) {
  // 0x90 sets version 2 and the X bit. The extension is profile 18 with a length of one word, so
  // the payload starts at byte 12 + 8 = 20.
  return RtpBytes(0x90, pt, seq, Bytes{0, 18, 0, 1, group, k, pos, 0}, payload);
}

Bytes RawBlock(uint32_t magic, uint32_t size, const Bytes& body, bool badCrc) {
  Bytes b(kNetBlockHeadBytes);
  const T_NetBlockHead h{0, magic, size, 4321};
  NetBlockHead_Write(b.data(), &h);
  // Packing after the write makes the CRC cover the head fields. Flipping the low bit of byte 0
  // afterwards makes it fail.
  ZQRC_Pack_Netblock_CRC(b.data());
  if (badCrc) b[0] ^= 0x01;
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes DataBlock(const Bytes& data) {
  return RawBlock(kNetBlockMagicData, static_cast<uint32_t>(data.size()), data);
}

Bytes ReportBlock(const T_QosReport& r) {
  Bytes body(kQosReportBytes);
  QosReport_Write(body.data(), &r);
  return RawBlock(kNetBlockMagicQos, kQosReportBytes, body);
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // Seed 3 gives 3, 10, 17, and so on, wrapping modulo 256.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

uint64_t LogRecordsQueued() { return logManagerInstance()->totalQueued(); }

