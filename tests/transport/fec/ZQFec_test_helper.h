// A sending channel and a receiving channel around the FEC encoder and
// decoder, for the FEC tests: the sender writes real RTP datagrams and keeps
// them; the receiver parses datagrams into pool buffers the way a channel
// does and records what the decoder passes on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transport/fec/ZQFecDecProcess.h"
#include "transport/fec/ZQFecEncProcess.h"
#include "transport/rtp/ZQRtp.h"

using Bytes = std::vector<uint8_t>;

struct SentDatagram {
  Bytes bytes;
  int flag;
};

// Writes each packet's RTP header (with the FEC extension from its
// metadata) and records the datagram.
class TestSender : public CZQFecEncProcess {
 public:
  explicit TestSender(uint32_t saveRingSize = 0);
  ~TestSender() override;

  int SendRtpPacket(T_PacketBuffer* pBuf, T_PacketBuffer* pCopy, int nFlag) override;
  int SendRawPacket(const uint8_t* pData, int nLen, int nFlag) override;
  void OnRemoteIdrRequest() override { ++idrCalls; }

  // Sends one packet of `payload` with the given type through
  // FecEncode_encode, numbering it with the channel's counter. Returns the
  // encoder's result.
  int Send(const Bytes& payload, int payloadType = kRtpPtVideo, uint32_t nPieces = 0,
           uint32_t nIndex = 0);

  std::vector<SentDatagram> sent;  // everything SendRtpPacket put on the wire
  std::vector<SentDatagram> raw;   // retransmitted copies
  int sendResult = 0;              // what SendRtpPacket reports
  int idrCalls = 0;
  uint16_t seq = 1000;             // the channel's sequence counter
  uint32_t timestamp = 5000;
  T_RtpHandle handle{1234};
};

// Fields of one datagram as the receiver sees them.
struct RtpView {
  int pt;
  uint16_t seq;
  uint8_t group, kOrM, position;
  Bytes payload;
};
RtpView ParseDatagram(const Bytes& d);

// Checks the parity packets of every group in `sent` (as the encoder sends
// them: media packets of the group, then its parity packets) against the
// parity that plain table products of freshly computed generator rows give
// for the group's media datagrams. Returns the first mismatch, or an empty
// string; *groups counts the groups checked.
std::string ParityMismatch(const std::vector<SentDatagram>& sent, int* groups);

// What the decoder passed on.
struct Passed {
  int pt;
  uint16_t seq;
  uint8_t position;
  Bytes payload;
};

class TestReceiver : public CZQFecDecProcess {
 public:
  explicit TestReceiver(int poolSize = 400);
  ~TestReceiver() override;

  void OnFecUnrecoverable() override { ++unrecoverable; }
  void OnFecDecoded(T_PacketBuffer* pBuf) override;
  T_PacketBuffer* GetFreePacketBuffer() override;

  // Copies the datagram into a pool buffer (header in the room, payload at
  // the data area), fills the metadata, hands it to the decoder and drops the
  // caller's reference, as the QoS engine does. False when the datagram was
  // refused before reaching the decoder.
  bool Receive(const Bytes& datagram);
  // A pool buffer with the given metadata and payload, handed to the decoder.
  void ReceiveMeta(int pt, uint16_t seq, uint8_t group, uint8_t kOrM, uint8_t pos,
                   const Bytes& payload);

  std::vector<uint16_t> MediaSeqs() const;  // media packets passed on, in order
  int FreeBuffers() const;

  T_PacketBufMan* pool;
  int poolSize;
  std::vector<Passed> passed;
  int unrecoverable = 0;
  bool noBuffers = false;  // GetFreePacketBuffer fails
  CZQRtp rtp{kRtpPtVideo};
};
