// Stand-ins around an RTP channel for its tests, benchmark and fuzz target: a
// recording wire (the send callback), a recording sink and requester, a
// channel on a simulated clock, builders of datagrams and blocks, and a log
// capture that counts lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/LogCapture_test_helper.h"
#include "transport/rtp/ZQQos_test_helper.h"
#include "transport/rtp/ZQRTPCommIFace.h"
#include "transport/rtp/ZQRTPSliceCommn.h"

using Bytes = std::vector<uint8_t>;

// The send callback's target: keeps every datagram with its flag word.
struct WireRecorder {
  std::vector<Bytes> datagrams;
  std::vector<int> flags;
  bool keep = true;       // false: count only
  uint64_t count = 0;
  static int Send(int nLen, const uint8_t* pData, void* pUser, int nFlag);
};

// A sink that keeps every delivered block.
class RecordingSink : public CZQCommReciveProcess {
 public:
  RecordingSink() : CZQCommReciveProcess(nullptr, nullptr, nullptr) {}
  void OnPacketRecv(int nLen, const uint8_t* pData) override;
  int32_t OnSecondaryNotify() override { return 0; }
  std::vector<Bytes> blocks;
  bool keep = true;
  uint64_t count = 0;
};

class RecordingRequester : public CZQNeedRemoteRetransRequestBase {
 public:
  RecordingRequester() : CZQNeedRemoteRetransRequestBase(nullptr, nullptr, nullptr) {}
  void RequestRetrans(uint16_t first, uint16_t last) override { requests.emplace_back(first, last); }
  uint32_t GetRtt() override { return rtt; }
  std::vector<std::pair<uint16_t, uint16_t>> requests;
  uint32_t rtt = 0;
};

// A sliced channel on a simulated clock that also records the payload type
// of every packet its QoS engine hands on.
class ProbeChannel : public CZQRTPSliceCommn {
 public:
  ProbeChannel(int payloadType, uint32_t saveRing = 0, const char* name = "Probe");
  void QosOutput(T_PacketBuffer* pBuf) override;
  // Creates with the recording wire and sink; FEC stays as set.
  int CreateRecorded(int sliced = 0);
  // Free buffers once the QoS engine and the FEC decoder have returned what
  // they hold (the pool itself stays).
  int32_t PoolFreeAfterRelease();
  int32_t PoolCount() const { return m_pPool != nullptr ? m_pPool->nCount : 0; }
  // The QoS engine's reorder table, so a test can take it away for a while.
  T_QosTable*& QosTable() { return m_pQosT; }

  SimClock clock;
  WireRecorder wire;
  RecordingSink sink;
  RecordingRequester requester;
  std::vector<int> outTypes;  // payload types the QoS engine handed on
};

// A datagram: a fixed header with the given first byte (V, P, X, CC), type,
// sequence number and timestamp, then `extra` bytes (CSRCs, extension) and
// the payload.
Bytes RtpBytes(uint8_t first, uint8_t pt, uint16_t seq, const Bytes& extra, const Bytes& payload);
// The channel's own header shape: X set, extension 18 of one word {g, k, pos, 0}.
Bytes ChannelDatagram(uint8_t pt, uint16_t seq, const Bytes& payload, uint8_t group = 0, uint8_t k = 0,
                      uint8_t pos = 0);

// A data block: a valid 16-byte head and `data`.
Bytes DataBlock(const Bytes& data);
// A quality-report block with the given body.
Bytes ReportBlock(const T_QosReport& r);
// A block with the given head fields as they stand (CRC made to match unless
// `badCrc`), followed by `body`.
Bytes RawBlock(uint32_t magic, uint32_t size, const Bytes& body, bool badCrc = false);

// `n` bytes counting up from `seed`.
Bytes Pattern(size_t n, uint8_t seed);


// Records queued to the logging facility (starts it quietly if needed).
uint64_t LogRecordsQueued();  // lines queued so far; start a LogCapture first
