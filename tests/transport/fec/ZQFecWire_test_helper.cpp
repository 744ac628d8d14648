/*
 * Does the two wire steps a channel does around the FEC code. The write step turns a packet's
 * metadata into RTP header parameters, with the FEC fields as a one-word extension. The receive
 * step parses a datagram and places it in a pool buffer with the header just before the data. It
 * fills the metadata from the parsed header, mapping a retransmitted copy's type back to the
 * original.
 */
#include "transport/fec/ZQFecWire_test_helper.h"

#include <cstring>
#include <vector>

int FecWire_WriteHeader(uint8_t* out, const T_PacketBuffer* packet, T_RtpHandle* handle) {
  // The fourth byte is padding that completes the 32-bit extension word.
  uint8_t ext[4] = {packet->meta.group, packet->meta.kOrM, packet->meta.position, 0};
  tRtpPara para{};
  para.timestamp = packet->meta.timestamp;
  para.marker = packet->meta.marker;
  para.payloadType = packet->meta.payloadType;
  para.extId = kRtpFecExtId;
  para.extLen = kRtpFecExtWords;
  para.pExtData = ext;
  para.seq = packet->meta.seq;
  const int h = MDrtpHeaderSize(&para);
  MDrtpWriteHeader(out, &para, handle);
  return h;
}

T_PacketBuffer* FecWire_Receive(CZQRtp& rtp, T_PacketBufMan* pool, const uint8_t* datagram, size_t length) {
  // The reader may turn fields to host order in place: parse a copy.
  std::vector<uint8_t> copy(datagram, datagram + length);
  tRtpPara para{};
  if (rtp.MDrtpReadHeader(copy.data(), static_cast<int>(copy.size()), &para) != 0) return nullptr;
  T_PacketBuffer* b = pool->GetFree(pool);
  if (b == nullptr) return nullptr;
  const int h = para.headerLen;
  // Payload length is what remains after the parsed header length.
  const int payload = static_cast<int>(length) - h;
  if (payload > b->nCapacity) {
    // A payload too big for the buffer returns it to the pool before failing.
    b->Release(b);
    return nullptr;
  }
  // Copies the original datagram, not the parsed copy. This puts the header in the room before
  // data and the payload at data.
  std::memcpy(b->data - h, datagram, length);
  b->nHeaderLen = h;
  b->nDataLen = payload;
  b->meta.payloadLen = static_cast<uint16_t>(payload);
  b->meta.seq = para.seq;
  b->meta.timestamp = para.timestamp;
  b->meta.payloadType = static_cast<uint8_t>(
      para.payloadType > kRtpPtRetransOffset ? para.payloadType - kRtpPtRetransOffset : para.payloadType);
  b->meta.marker = static_cast<uint8_t>(para.marker);
  if (para.pExtData != nullptr && para.extLen >= 1) {
    b->meta.group = para.pExtData[0];
    b->meta.kOrM = para.pExtData[1];
    b->meta.position = para.pExtData[2];
  } else {
    // Without the extension, the fields read 0, as for unprotected packets.
    b->meta.group = b->meta.kOrM = b->meta.position = 0;
  }
  return b;
}
