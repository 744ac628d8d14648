// The QoS engine: the receiving side of an RTP channel in front of its FEC
// decoder.
//
// Every received packet is put into a ring of 1600 slots by its 16-bit RTP
// sequence number (MDPutPacketToQos); after every received datagram one
// processing pass (MDQosProcess) hands the packets on in sequence order
// through QosOutput. A gap is waited for up to a limit derived from the mean
// inter-arrival time of the packets; when the FEC decoder says it cannot close
// a gap, the engine asks the peer to retransmit the missing range (a NACK
// process), measures the round-trip time of those requests and stops asking
// when too few of them succeed. On output it keeps 400-ms loss and bit-rate
// statistics that other threads read.
//
// The engine has no thread and no timer: a waiting packet is looked at again
// only when the channel's next datagram arrives. Time comes from an injectable
// millisecond tick (SetTickSource), the process tick by default.
//
// The channel derives from CZQQos and fills in the hooks: QosOutput passes a
// packet to the FEC decoder, QosCheckPacket and QosCannotRecover ask it about
// gaps, NeedRemoteRetrans sends the retransmission request, GetRemoteRtt and
// IsNackUsable report what the channel knows of the peer.
//
// Threads: StartQos, MDPutPacketToQos, MDQosProcess, FlushAll and MDCloseQos
// run under the owning channel's input lock (or its create/destroy lock).
// GetLossRatio, GetBitrate, the statistics queries and SetNackEnable may be
// called from any thread.
//
// The same module holds the (seconds, microseconds) time functions that the
// engine and the quality-report code share.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/zqlog/ZQLogThin.h"
#include "transport/rtp/ZQPacketBufman.h"
#include "transport/rtp/ZQRtp.h"

constexpr int kQosSlotCount = 1600;                 // slots of the reorder ring
constexpr int kQosNameLen = 64;                     // name field, NUL included
constexpr int32_t kQosDefaultWaitFactor = 6;
constexpr uint16_t kQosPeriodMs = 400;              // statistics period
constexpr float kQosRttFactor = 0.6f;
constexpr int32_t kQosStartWaitLimitUs = 80000;     // wait limit until the first pass
constexpr int32_t kQosMaxWaitMs = 80;               // longest wait for a gap
constexpr int32_t kQosStartMeanIntervalMs = 30;     // mean inter-arrival until measured
constexpr uint32_t kQosIntervalMaxMs = 200;         // longer inter-arrivals are not averaged
constexpr uint32_t kQosIntervalCountMax = 6000;     // the average restarts after this many
constexpr uint32_t kQosStaleMs = 600;               // statistics without output read as stale
constexpr int kQosNackMaxPackets = 64;              // a gap this long or longer is not requested
constexpr uint32_t kQosNackCutoffRequested = 3840;  // requests before the success check applies
constexpr float kQosNackCutoffRatio = 0.15f;        // success ratio below which NACK stops
constexpr int kQosNackRangeSlackSeq = 1000;         // how far below a range still counts as in it
constexpr uint32_t kQosRttMinMs = 10;               // the NACK wait RTT is clamped to 10..200
constexpr uint32_t kQosRttMaxMs = 200;
constexpr uint32_t kQosRttSampleMinMs = 11;         // RTT samples outside 11..199 are ignored
constexpr uint32_t kQosRttSampleMaxMs = 199;
constexpr int kQosPacketOverheadBytes = 48;         // added to every packet's bytes for the bit rate
constexpr uint16_t kQosQueueFullMinSeq = 1501;      // a jump this far past the head flushes with output
constexpr uint16_t kQosQueueFullMaxSeq = 1699;

// Results of MDPutPacketToQos. With a non-zero result the caller keeps (and
// releases) the buffer.
constexpr int kQosPutKept = 0;
constexpr int kQosPutNoTable = -1;
constexpr int kQosPutTaken = -2;  // the packet's slot holds a packet already
constexpr int kQosPutOld = -3;    // the packet is too old to be placed

// One slot of the ring. A slot holds a packet while pBuf is set.
struct T_QosSlot {
  T_PacketBuffer* pBuf;
  int32_t nLen;        // the packet's data length at intake
  uint16_t seq;
  uint32_t arrivalMs;  // tick at intake
};

// The reorder table: one zeroed heap block.
struct T_QosTable {
  int32_t started;           // 0 until the first packet and after a flush
  int32_t waitLimitSec;      // always 0
  int32_t waitLimitUsec;
  uint32_t lastArrivalMs;    // 0: none
  uint32_t intervalSumMs;
  uint32_t intervalCount;
  int32_t meanIntervalMs;
  T_QosSlot slots[kQosSlotCount];
  // The ring holds startSeq .. endSeq in the slots startPos .. endPos; empty
  // slots inside it are gaps.
  uint16_t startPos;  // the head slot
  uint16_t endPos;    // the tail slot
  uint16_t startSeq;  // sequence number expected at the head
  uint16_t endSeq;    // highest sequence number stored
  uint16_t lastSeq;   // last sequence number output
};

// The engine's millisecond tick: 32 bits, wrapping.
typedef uint32_t (*QosTickFn)(void* pUser);

class CZQQos {
 public:
  // Allocates the zeroed table (null when that fails); wait factor 6, period
  // 400 ms, RTT factor 0.6, everything else 0.
  CZQQos();
  // Returns every held packet (MDCloseQos) and frees the table.
  virtual ~CZQQos();
  CZQQos(const CZQQos&) = delete;
  CZQQos& operator=(const CZQQos&) = delete;

  // ---- Hooks the channel fills in ----------------------------------------

  // The in-order output. The engine releases its own reference afterwards; a
  // receiver that keeps the packet adds a reference.
  virtual void QosOutput(T_PacketBuffer* pBuf) = 0;
  // 0 when the missing packets in front of `pBuf` need not be waited for.
  // Default 1.
  virtual int QosCheckPacket(T_PacketBuffer* pBuf);
  // 1 when FEC cannot close the gap in front of `pBuf`. Default 0.
  virtual int QosCannotRecover(T_PacketBuffer* pBuf);
  // Asks the peer to retransmit first..last (which may cross the wrap).
  // Default: nothing.
  virtual void NeedRemoteRetrans(uint16_t first, uint16_t last);
  // The round-trip time the quality reports measured, ms. Default 0.
  virtual uint32_t GetRemoteRtt();
  // 1 when the peer can serve retransmission requests. Default 0.
  virtual int IsNackUsable();

  // ---- Operations ----------------------------------------------------------

  // Takes the engine's tick from `fn` (null: the process tick). Set it before
  // the engine is used; `fn` may be called from any thread that queries.
  void SetTickSource(QosTickFn fn, void* pUser);

  // Resets the ring and the engine for a new stream; the name (cut to 63
  // characters, "DefaultName" for null) appears in the log lines. NACK
  // enabled, the wait factor, the period and the loss ratio keep their
  // values. Packets still held are released. 0, or -1 without a table.
  int StartQos(const char* name);

  // Puts a received packet into the ring: kQosPutKept, or kQosPutNoTable,
  // kQosPutTaken, kQosPutOld (the caller keeps the buffer). A jump of the
  // sequence numbers flushes the ring (with output for a full ring, with
  // release for a new stream) and starts it at this packet.
  int MDPutPacketToQos(T_PacketBuffer* pBuf);

  // One processing pass: hands on every packet at the head that is in order
  // or has waited long enough, starts and ends NACK processes, and stops at
  // the first gap that is still waited for.
  void MDQosProcess();

  // Outputs the packet of one slot: statistics, the payload type of a
  // retransmitted copy restored, QosOutput, release. The caller empties the
  // slot.
  void MDQosPacketOut(T_QosSlot* pSlot);

  // Empties the ring: held packets are released (release != 0) or output in
  // ring order. Afterwards the ring waits for a first packet again.
  void FlushAll(int release);

  // Walks every slot from the head, releasing each held packet. 0, or -1
  // without a table.
  int MDCloseQos();

  // Loss ratio (0..1) of the last 400-ms period; 1.0 when nothing was output
  // for more than 600 ms since an earlier call saw output.
  float GetLossRatio();
  // Bit rate of the last period in kbit/s; 0 when stale as above.
  float GetBitrate();

  void SetNackEnable(int value);
  int GetNackEnable() const;
  // Retransmissions received / sequence numbers requested; 0 before any
  // request.
  float GetNackSuccessRatio() const;
  // Packets output, and output + skipped (1 when both are 0). Returns 1.
  int GetStatistics(uint64_t* pReceived, uint64_t* pTotal) const;
  // Lost in the current period, expected and late in the last one. Returns 1.
  int GetPeriodStatistics(uint16_t* pLost, uint16_t* pExpected, uint16_t* pLate) const;
  uint16_t GetQosPeriod() const;
  // Wait factor 0: gaps are no longer waited for.
  void ClearWaitFactor();
  // The RTT a NACK wait is based on: the measured estimate once a sample was
  // taken, else GetRemoteRtt; clamped to 10..200 ms.
  uint32_t GetNackWaitRtt();

 protected:
  uint32_t NowMs() const;
  int FreeSlots() const;
  int RawPayloadType(const T_PacketBuffer* pBuf) const;
  void StartRing(T_PacketBuffer* pBuf, uint32_t nowMs);
  void CountLate();
  // Outputs the head slot; `last` when it is the tail as well.
  void OutputHead(bool last);
  // 1 when a NACK process started for the gap in front of `e`.
  int StartNack(const T_QosSlot* e, int32_t plusMs, uint32_t nowMs);
  void SampleRtt(uint32_t nowMs);
  bool NackConditionsHold(const T_QosSlot* e);
  bool PastNackRange(uint16_t seq) const;

  // Fields below are guarded by the owning channel's input lock unless they
  // are atomic.
  T_QosTable* m_pQosT;  // null when its allocation failed
  int32_t m_nWaitFactor;

  // Statistics of the output stream.
  uint16_t m_nPrevOutSeq;
  uint16_t m_nCurOutSeq;
  uint16_t m_nPeriodStartSeq;
  bool m_bOutputSeen;  // a packet was output since the start
  uint16_t m_nPeriodMs;
  std::atomic<uint16_t> m_nExpectedLastPeriod;
  std::atomic<uint16_t> m_nLostInPeriod;
  uint32_t m_nBytesInPeriod;
  std::atomic<float> m_fBitrateKbps;
  std::atomic<float> m_fLossRatio;
  uint32_t m_nPeriodStartMs;  // 0: none
  std::atomic<uint16_t> m_nLateLastPeriod;
  std::atomic<uint16_t> m_nLateInPeriod;

  char m_szName[kQosNameLen];

  std::atomic<uint64_t> m_nRecvTotal;  // packets output
  std::atomic<uint64_t> m_nLostTotal;  // sequence numbers skipped on output

  // What one statistics query saw last: the packet total and when it changed
  // (written by the querying threads).
  struct SeenMark {
    std::atomic<uint64_t> total{0};
    std::atomic<uint32_t> changedMs{0};
    void reset() {
      total.store(0, std::memory_order_relaxed);
      changedMs.store(0, std::memory_order_relaxed);
    }
  };
  // True when no packet arrived for longer than the stale limit since the
  // query behind `mark` last saw the total change.
  bool IsStale(SeenMark& mark);
  SeenMark m_bitrateSeen;
  SeenMark m_lossSeen;

  std::atomic<int32_t> m_nNackEnabled;
  int32_t m_nNackInProgress;
  uint16_t m_nNackFirst;
  uint16_t m_nNackLast;
  float m_fRttFactor;
  int32_t m_nPlusTimeMs;  // added to the NACK wait
  std::atomic<uint32_t> m_nRetransRecv;
  std::atomic<uint32_t> m_nRetransRequested;
  int32_t m_nWaitLineFlag;  // 1: log the next NACK wait
  uint32_t m_nNackStartMs;
  uint32_t m_nRttEstimateMs;
  uint32_t m_nRttSamples;
  uint32_t m_nRttMaxMs;
  int32_t m_nRttSampled;  // an RTT sample was taken for this NACK process

  QosTickFn m_pfnTick;  // null: the process tick
  void* m_pTickUser;
  // The lines a received packet's sequence number can cause, one gate per
  // text, on the engine's tick.
  struct LogThins {
    ZQLogThin errorA, errorB, errorC, errorD, errorE, oldRetrans, queueFull, newStream;
    ZQLogThin nackTooMany, nackStart, nackRecv, nackEnd, nackWait;
  } m_qosThin;
};

// ---- (seconds, microseconds) time pairs ------------------------------------

// The process tick as (t / 1000, (t mod 1000) * 1000), t taken as signed.
T_TimePair GetTimevalNow();
// 1 when both values are 0.
int TimevalIsZero(const T_TimePair* tv);
// A pair stands for sec * 1000000 + usec microseconds, whatever the range of
// either word (a peer's report may carry any values).
//
// 1 when `a` is not later than `b`.
int TimevalCompare(const T_TimePair* a, const T_TimePair* b);
// When `a` is later than `b`, or b - a has more seconds than 32 bits hold: 0,
// `b` unchanged (no sample). Otherwise b = b - a with the microseconds in
// 0..999999, and 1.
int TimevalSubtract(const T_TimePair* a, T_TimePair* b);
