// The RTP channel the transport's facade creates: the channel core plus block
// framing, quality reports and redundancy adaptation.
//
// - Every outgoing block gets the 16-byte block head (CRC of a fresh nonce,
//   magic, size, nonce); every incoming one is checked before it is read.
// - Quality reports carry this side's loss and times; the round-trip time is
//   measured from the time pairs the two sides echo, each difference taken
//   within one clock, so the clocks need not agree.
// - The FEC redundancy follows the loss the peer reports (automatic) or a
//   fixed value, raised by an offset the network watch sets; it falls by at
//   most 10 points per report and rises at once.
// - Two callbacks: the peer asked for a key frame; FEC could not rebuild a
//   loss.
// - Sliced mode (unused by the program): a block is cut into slices of 1000
//   bytes with 28-byte heads, paced by a smoother worker over the frame
//   interval and reassembled on receipt.
//
// Threads: SendData runs on the sending threads, SendReport on the report
// thread, OnRecvData on the receive thread; the readings (RTT, loss,
// redundancy, report heard) are atomics read from any thread. The report
// body is guarded by its own short lock, never held while another is taken.
// Create and Destroy run while no other thread uses the channel's sliced
// parts (the smoother worker and the reassembly buffer): the owner's locks
// keep sends and receipt away from them.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/ZQMessage.h"
#include "base/ZQThread.h"
#include "transport/rtp/ZQRTPComm.h"

constexpr int kSliceFrameBufBytes = 2073600;  // largest frame sliced mode reassembles
constexpr int kSliceBytes = RECIVE_BLOCK_SIZE;  // data bytes of one slice
constexpr uint32_t kSmootherStepMs = 5;        // the smoother spreads slices in 5-ms steps
constexpr uint32_t kSmootherMaxWaitMs = 4;     // longest single wait between two steps
constexpr uint32_t kSmootherMinStep = 3;       // a step this small or smaller means no pacing
constexpr uint32_t kSmootherMaxLag = 2;        // frames the smoother may lag and still pace
constexpr uint32_t kSmootherWarnLag = 4;
constexpr uint8_t kSliceDefaultRedundancy = 30;
constexpr int32_t kSlicePeerLossUnknown = 100;

// A callback with its user pointer only.
typedef void (*ZQChannelNotifyFn)(void* pUser);

// Redundancy after one report: the choice for a peer loss `loss` (automatic:
// up to 15 % -> 30, up to 25 % -> 40, below 100 % -> 50, otherwise the current
// value; fixed: the fixed value) plus the offset, at most 100, and falling by
// at most 10 below a current value above 10.
uint8_t SliceCommn_NextRedundancy(uint32_t loss, int autoFec, uint8_t current, uint8_t fixed, uint8_t offset);

// The smoother's step: slices per 5-ms step for a frame of `count` slices,
// ceil(count * 5 / (interval - overrun - 5)) with the divisor taken as
// unsigned; 0 (no pacing) for an interval of 5 ms or less and for a step of
// 3 or less.
uint32_t SliceCommn_SmootherStep(uint32_t count, uint32_t intervalMs, uint32_t overrunMs);

// Round-trip time from the pairs of one report: (now - peerSend) - (send -
// peerRecv), where now and peerSend are ticks of this clock and send and
// peerRecv of the peer's. Each pair is turned back into its tick and every
// difference is taken in unsigned 32-bit arithmetic; a difference that reads
// negative as a signed value fails. 1 with `*pRttMs`, or 0.
int SliceCommn_RttFromPairs(T_TimePair now, T_TimePair peerSend, T_TimePair send, T_TimePair peerRecv,
                            uint32_t* pRttMs);

class CZQRTPSliceCommn : public CZQRTPBase {
 public:
  CZQRTPSliceCommn(uint32_t saveRingSize, int payloadType, const char* name);
  // Stops the smoother, releases the channel and closes the smoother event.
  ~CZQRTPSliceCommn() override;

  // Resets the report state and the offset, prepares sliced mode when asked,
  // then creates the channel core. 1, or 0.
  int Create(int sliced, CZQCommReciveProcess* pSink, CZQNeedRemoteRetransRequestBase* pRequester,
             RtpSendCallback pfnSend, void* pSendUser);
  // The core's Create reached through the base: a channel without slicing.
  int Create(CZQCommReciveProcess* pSink, CZQNeedRemoteRetransRequestBase* pRequester, RtpSendCallback pfnSend,
             void* pSendUser) override;
  void Destroy() override;

  // Frames and sends one block (sliced mode: its slices). 1, or 0 (above 1000
  // bytes without slicing, or the core refused it).
  int SendData(int nLen, const uint8_t* pData, uint32_t nPieces, uint32_t nIndex);
  // Sends a quality report (flag word 1, payload type 22). 1, or 0.
  virtual int SendReport();
  // Takes one block the core delivered: data blocks go to the sink, reports
  // are processed. 1, or 0 for a block that fails its head check (counted).
  int OnRecvData(int nLen, const uint8_t* pData) override;
  // 1 when the datagram is a quality report this channel would take (RTP
  // header, payload type 22, block head of the channel's mode with its CRC,
  // the report's magic and size); 0 otherwise. Looks only: nothing is
  // counted, logged or changed. Any thread.
  int IsReportDatagram(const uint8_t* pData, int nLen) const;

  void OnRemoteIdrRequest() override;
  void OnFecUnrecoverable() override;

  // 10..100: sets current and fixed redundancy and the encoder's. 1, or 0.
  int SetFecRedundancy(int percent);
  // 8..76 for the encoder. 1, or 0.
  int SetFecGroupSize(int size);
  void EnableAutoFec();
  int SetRedundancyOffset(uint8_t percent);
  uint8_t GetRedundancyOffset() const { return m_nRedundancyOffset.load(std::memory_order_relaxed); }
  // The round-trip time in ms (0 until measured).
  uint32_t GetRttMs() const;
  int32_t IsReportHeard() const { return m_bReportHeard.load(std::memory_order_relaxed); }
  // Frame interval of the smoother = 1000 / rate ms; 0 changes nothing.
  void SetFrameRateForSmoother(int rate);
  void SetIdrRequestCallback(ZQChannelNotifyFn fn, void* pUser);
  void SetUnrecoverableCallback(ZQChannelNotifyFn fn, void* pUser);

  // Readings for the owner and for tests.
  uint8_t GetRedundancy() const { return m_nRedundancy.load(std::memory_order_relaxed); }
  int32_t GetPeerLoss() const { return m_nPeerLoss.load(std::memory_order_relaxed); }
  uint32_t GetRejectedBlocks() const { return m_nRejectedBlocks.load(std::memory_order_relaxed); }
  T_QosReport GetReportBody();

  // The smoother worker's handler: sends one slice.
  static int SmootherSendProc(int32_t nLen, unsigned char* pData, void* pUser);

  // Fields, in the channel's order.
  CZQThreadProcessData2* m_pSmoother;  // only in sliced mode
  int32_t m_nDataPayloadType;
  char m_szSliceName[kRtpChannelNameLen];
  std::atomic<uint8_t> m_bAutoFec;
  std::atomic<uint8_t> m_nRedundancy;       // current
  std::atomic<uint8_t> m_nFixedRedundancy;
  std::atomic<uint8_t> m_nRedundancyOffset;  // written by the network watch
  std::atomic<int32_t> m_nPeerLoss;
  std::atomic<int32_t> m_bReportHeard;
  T_QosReport m_report;                      // guarded by m_pReportLock
  std::atomic<uint64_t> m_nRtt;              // seconds << 32 | microseconds
  std::atomic<int32_t> m_bSliced;          // read by the sending threads
  std::atomic<uint32_t> m_nFrameCount;       // frames sent in sliced mode
  // Reassembly (receive thread).
  int32_t m_bFirstSlice;
  uint32_t m_nLastFrame;
  uint32_t m_nLastCount;
  uint32_t m_nLastIndex;
  int32_t m_nCollected;
  int32_t m_bSliceLost;
  int32_t m_bFrameLost;
  int32_t m_bFrameComplete;
  int32_t m_bNewFrame;
  uint8_t* m_pFrameDecStreamBuf;
  // Smoother (worker thread; the interval from any thread).
  std::atomic<uint32_t> m_nFrameIntervalMs;
  uint32_t m_nPaceStep;
  uint32_t m_nFrameStartMs;
  int32_t m_bPaceAllowed;
  uint32_t m_nOverrunMs;
  CZQEvent m_smootherEvent;
  ZQChannelNotifyFn m_pfnIdrRequest;
  void* m_pIdrUser;
  ZQChannelNotifyFn m_pfnUnrecoverable;
  void* m_pUnrecoverableUser;

 protected:
  void ProcessReport(const T_QosReport& r);
  int RecvSliced(int nLen, const uint8_t* pData);
  // Delivers what the reassembly buffer holds and starts waiting for a frame.
  int DeliverFrame();
  void SmootherSend(const uint8_t* pData, int nLen);

  ZQSection* m_pReportLock;
  std::atomic<uint32_t> m_nRejectedBlocks;  // blocks refused by the head check or of an unknown kind
  // The lines a received block's head can cause, one gate per text, on the
  // channel's tick (the CRC line goes with the invalid-block line), and the
  // redundancy change a report can bring.
  struct LogThins {
    ZQLogThin invalidBlock, invalidType, invalidSlice, sliceLost, redundancy;
  } m_sliceThin;
};
