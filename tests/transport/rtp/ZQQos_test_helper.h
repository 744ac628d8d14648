// A simulated clock, a recording QoS engine and a packet builder for the QoS
// tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "transport/rtp/ZQPacketBufman.h"
#include "transport/rtp/ZQQos.h"

// A millisecond tick that moves only when a test moves it.
struct SimClock {
  std::atomic<uint32_t> nowMs{0};
  void Advance(uint32_t ms) { nowMs.fetch_add(ms); }
  static uint32_t Tick(void* pUser);
};

// What the engine handed on: the sequence number and the second byte of the
// RTP header in front of the data (marker and payload type).
struct QosOut {
  uint16_t seq;
  uint8_t typeByte;
};

// The engine with its hooks answered from fields and its output recorded.
class RecordingQos : public CZQQos {
 public:
  explicit RecordingQos(SimClock* clock);

  void QosOutput(T_PacketBuffer* pBuf) override;
  int QosCheckPacket(T_PacketBuffer*) override { return checkResult; }
  int QosCannotRecover(T_PacketBuffer*) override { return cannotRecover; }
  void NeedRemoteRetrans(uint16_t first, uint16_t last) override { requests.emplace_back(first, last); }
  uint32_t GetRemoteRtt() override { return remoteRtt; }
  int IsNackUsable() override { return nackUsable; }

  std::vector<uint16_t> OutSeqs() const;
  const T_QosTable* Table() const { return m_pQosT; }
  const char* Name() const { return m_szName; }
  uint16_t LateInPeriod() const { return m_nLateInPeriod.load(); }

  int checkResult = 1;
  int cannotRecover = 0;
  int nackUsable = 0;
  uint32_t remoteRtt = 0;
  std::vector<QosOut> out;
  std::vector<std::pair<uint16_t, uint16_t>> requests;
};

// Bytes of payload every test packet carries.
constexpr int kTestPayloadBytes = 100;

// A pool buffer carrying a received packet: a 20-byte RTP header with the FEC
// extension in front of the data, `payloadBytes` of data, and the metadata the
// channel fills in (a type above 100 is mapped back there, as the channel
// does; the header keeps it). Null when the pool is exhausted.
T_PacketBuffer* MakeQosPacket(T_PacketBufMan* pool, uint16_t seq, int type = kRtpPtVideo, int marker = 0,
                              int payloadBytes = kTestPayloadBytes);

// The free count of a pool.
int32_t PoolFree(T_PacketBufMan* pool);
