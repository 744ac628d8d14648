// The AV communication facade: the AV process's one entry into the RTP
// channels of a connection.
//
// It owns four sliced channels ("Audio", "Video", the request channel
// "VideoNack", and "AudioNack", which is built but never created), the sinks
// and retransmission requesters that turn the channels' calls into calls of
// the facade, two delivery workers that hand received media blocks to the
// owner on threads of their own, and the "HandleForAvcom" thread, which sends
// the quality reports every 500 ms and keeps a weighted round-trip average.
// Through it the owner sends audio frames and video pieces, hands over the
// datagrams of its three sockets and reads the round-trip time and the
// request statistics.
//
// Requests travel on the request channel as 20-byte records, each sent three
// times with one counter value: retransmission requests from the Video
// channel's QoS engine and key-frame requests when the Video channel's FEC
// decoder gives up on a loss (at most one per second). Records from the peer
// are checked here and handed to the Video channel's FEC encoder, which
// queues the retransmission or reports the key-frame request.
//
// Time: one injectable millisecond tick (SetTickSource, the process tick by
// default), shared with the channels. The report thread is a thin shell
// around ProcessNow, which decides from the tick whether a pass is due, so
// tests drive the reports on a simulated clock.
//
// Locks, outermost first: video send, audio send, video input, audio input,
// AudioNack input, VideoNack input, video post, audio post, video deliver,
// audio deliver; then the pass lock (one report pass at a time), a message
// worker's lock, the channels' locks, the FEC encoder's locks and the pools.
// Every thread takes a subsequence of this order, Create and Destroy
// included. The report thread takes only the pass lock. No facade lock is
// held while the owner's key-frame callback runs; a delivery worker holds
// only its deliver lock while it calls the owner's receive callback.
//
// Stopping is 1 from construction and from Destroy on, 0 while created; every
// entry point looks at it first and again under its lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/ZQMessage.h"
#include "base/ZQThread.h"
#include "transport/rtp/ZQRTPCommIFace.h"
#include "transport/rtp/ZQRTPSliceCommn.h"

constexpr uint32_t kAvcomVersion = 2018052201u;
constexpr int32_t kAvcomAudioPoolCount = 200;
constexpr int32_t kAvcomVideoPoolCount = 1600;
constexpr int32_t kAvcomNackPoolCount = 200;
constexpr int kAvcomAudioRedundancyPercent = 50;
constexpr int kAvcomAudioGroupSize = 8;
constexpr uint32_t kAvcomPassExtraMs = 100;         // the report period is the QoS period plus this
constexpr uint32_t kAvcomIdrMinIntervalMs = 1000;   // key-frame requests at most this often
constexpr uint32_t kAvcomNackSilentWarnPasses = 300;  // "Remote maybe close video nack!!!" every 300th pass
constexpr int kAvcomRttRingSize = 5;
constexpr int kAvcomFecMethodFixed = 1;             // FecMethod 1: fixed redundancy, 0 % switches FEC off

// What the network watch reads: the averaged round-trip time and the
// requests the peer sent since the previous reading.
struct T_NetStatistics {
  uint32_t rttMs;
  uint32_t retransRequests;
  uint32_t idrRequests;
};

// The weighted round-trip average: five samples, the newest weighing 5/15,
// the oldest 1/15; slots never written count as 0.
struct T_AvcomRttRing {
  uint32_t samples[kAvcomRttRingSize];
  uint32_t index;  // the slot of the next sample
  float weights[kAvcomRttRingSize];
  int32_t averageMs;
};

// Clears the samples and the average and sets the weights 1/15 .. 5/15.
void AvcomRtt_Reset(T_AvcomRttRing* ring);
// Adds one sample and returns the new average, truncated to whole ms; an
// average beyond the signed range reads INT32_MAX.
int32_t AvcomRtt_Add(T_AvcomRttRing* ring, uint32_t sampleMs);

// A received media block for the owner: (length, block, owner).
typedef void (*ZQAvRecvFn)(int32_t nLen, const uint8_t* pData, void* pUser);

class CZQAVCommn {
 public:
  // Builds the four channels, the event, the locks and the holders; nothing
  // runs until Create.
  CZQAVCommn();
  // Destroys a facade that is still created (the owner normally has), then
  // frees the holders, the locks and the event.
  virtual ~CZQAVCommn();
  CZQAVCommn(const CZQAVCommn&) = delete;
  CZQAVCommn& operator=(const CZQAVCommn&) = delete;

  // Received blocks of a kind whose callback is null go here; they do
  // nothing. Called on the delivery workers under the deliver lock.
  virtual void OnDefaultAudioData(int32_t nLen, const uint8_t* pData);
  virtual void OnDefaultVideoData(int32_t nLen, const uint8_t* pData);

  // ---- Life cycle (the owner's create/close thread) -----------------------------

  // Creates Audio, Video and, with a request-channel sender, VideoNack;
  // starts the delivery workers and the report thread. FecMethod 1 uses
  // FecRatio as the video redundancy (0: FEC off on Audio and Video); any
  // other method follows the peer's reported loss. 1, or 0 with nothing left
  // running. Refused (0) while created.
  int Create(int FecMethod, int FecRatio, int FecGroupSize, ZQAvRecvFn RecvFuncV, ZQAvRecvFn RecvFuncA,
             void* RecvObj, RtpSendCallback SendFuncV, RtpSendCallback SendFuncA, void* SendObj,
             RtpSendCallback SendFuncNack, void* SendNackObj);
  // Stops every entry point, ends the report thread and the workers, then
  // destroys the channels. Safe on a facade that was never created.
  void Destroy();

  // ---- Sending (the owner's send threads) -------------------------------------------

  // One audio block (media frame head + AAC frame). The channel's result, 0
  // when stopping.
  int SendAudio(int32_t nLen, const uint8_t* pData);
  // One video block (media frame head + piece) with the piece count and
  // index as FEC grouping hints. The channel's result, 0 when stopping.
  int SendVideo(int32_t nLen, const uint8_t* pData, uint32_t nPieces, uint32_t nIndex);
  int SendVideo(int32_t nLen, const uint8_t* pData);

  // ---- Receiving (the owner's receive threads) --------------------------------------

  // One datagram from the matching socket: 1 when the channel accepted it,
  // 0 otherwise (stopping, channel not created, dropped). The datagram may be
  // changed in place.
  int InputAudioPacket(int32_t nLen, uint8_t* pData);
  int InputVideoPacket(int32_t nLen, uint8_t* pData);
  int InputAudioNackPacket(int32_t nLen, uint8_t* pData);
  int InputVideoNackPacket(int32_t nLen, uint8_t* pData);
  // The same, and `*pValidated` (may be null) = 1 when the datagram's own
  // block passed every check: RTP header, no duplicate, block-head CRC and
  // size, and a quality report the channel processed or a media block it
  // delivered (on the request channel: a well-formed request record). Only
  // such a datagram may teach the owner where the peer is.
  int InputAudioPacketChecked(int32_t nLen, uint8_t* pData, int* pValidated);
  int InputVideoPacketChecked(int32_t nLen, uint8_t* pData, int* pValidated);
  int InputVideoNackPacketChecked(int32_t nLen, uint8_t* pData, int* pValidated);
  // 1 when the datagram is a quality report the Audio, Video or request
  // channel would take (CZQRTPSliceCommn::IsReportDatagram); 0 otherwise
  // and while stopping. Only looks: the owner asks before it decides to
  // hand over a datagram from a sender it does not follow yet.
  int IsAudioReport(int32_t nLen, const uint8_t* pData) const;
  int IsVideoReport(int32_t nLen, const uint8_t* pData) const;
  int IsVideoNackReport(int32_t nLen, const uint8_t* pData) const;

  // ---- Report thread ------------------------------------------------------------------

  // Runs one report pass when one is due (the period has passed since the
  // last pass, or a request from the peer asked for one) and returns the ms
  // until the next is due. Does nothing while stopping. Any thread; passes
  // never overlap.
  uint32_t ProcessNow();

  // ---- Switches and settings -------------------------------------------------------------

  void SetVideoNack(int on);
  void EnableDynamicFecGroupSize();
  // Audio NACK is no longer supported: only logs.
  void SetAudioNack();
  void EnableFec(int on);
  int SetVideoLossSimulation(int mode, uint32_t param);
  uint32_t GetVersion() const { return kAvcomVersion; }
  void SetVideoFrameRate(int rate);
  // The Video channel is created unsliced (the program always does this).
  void DisableVideoFua();
  // The owner's key-frame callback, called on the request channel's receive
  // thread, after the facade's locks are left, once per datagram that held a
  // new key-frame request. It may still come while Destroy runs, until the
  // owner's receive threads have ended.
  void SetIdrRequestCallback(ZQChannelNotifyFn fn, void* pUser);
  void SetVideoRedundancyOffset(uint8_t percent);
  uint8_t GetVideoRedundancyOffset() const { return m_objVideoPros.GetRedundancyOffset(); }
  // The tick of the facade and its channels (null: the process tick). Set it
  // before Create.
  void SetTickSource(ZQChannelTickFn fn, void* pUser);

  // ---- Readings (any thread, no facade lock) ----------------------------------------------

  // The request channel's round-trip time while video NACK is on and the
  // peer answers there, else the Video channel's. ms.
  uint32_t GetRtt();
  // 0 without a record or when no video was sent in the last report period;
  // else 1 with the averaged RTT (GetRtt while the average is 0) and the
  // requests since the previous call.
  int GetNetStatistics(T_NetStatistics* pStat);
  int32_t GetRttAverage() const { return m_nRttAverage.load(std::memory_order_relaxed); }
  int32_t IsVideoFlowing() const { return m_bVideoFlowed.load(std::memory_order_relaxed); }
  int32_t IsStopping() const { return m_bStopping.load() != 0; }
  int32_t IsVideoNackCreated() const { return m_bVideoNackCreated.load(std::memory_order_relaxed); }
  uint32_t PeekRequestCounter() const { return m_nRequestCounter.load(std::memory_order_relaxed); }
  // Loss the QoS engines measured, as a whole percent; loss the peer reported.
  int32_t GetVideoLocalLoss();
  int32_t GetAudioLocalLoss();
  int32_t GetVideoPeerLoss() const { return m_objVideoPros.GetPeerLoss(); }
  int32_t GetAudioPeerLoss() const { return m_objAudioPros.GetPeerLoss(); }
  float GetVideoRecvBitrate() { return m_objVideoPros.GetBitrate(); }
  float GetAudioRecvBitrate() { return m_objAudioPros.GetBitrate(); }
  float GetVideoSendBitrate() const { return m_objVideoPros.GetSendRate(); }
  float GetAudioSendBitrate() const { return m_objAudioPros.GetSendRate(); }
  // The group size and parity count of the Video decoder's current group: 1,
  // or 0 when it has none. Any thread: takes the video input lock, under
  // which the receive thread changes them.
  int GetVideoFecParams(uint8_t* pK, uint8_t* pM);

  // ---- Callbacks of the holders, the channels, the workers and the thread --------------

  static void OnAudioRecive(void* pUser, int nLen, const uint8_t* pData);
  static void OnVideoRecive(void* pUser, int nLen, const uint8_t* pData);
  static void OnAudioNackRequest(void* pUser, int nLen, const uint8_t* pData);
  static void OnVideoNackRequest(void* pUser, int nLen, const uint8_t* pData);
  static void SendAudioRetransRequest(void* pUser, uint16_t first, uint16_t last);
  static void SendVideoRetransRequest(void* pUser, uint16_t first, uint16_t last);
  static uint32_t GetAudioNackRtt(void* pUser);
  static uint32_t GetVideoNackRtt(void* pUser);
  // The Video channel's unrecoverable-loss callback: a key-frame request.
  static void SendIdrRequest(void* pUser);
  static int DeliverAudio(int32_t nLen, unsigned char* pData, void* pUser);
  static int DeliverVideo(int32_t nLen, unsigned char* pData, void* pUser);
  static uint32_t HandleThreadProc(void* pUser);

  // The channels; the owner reaches the Video channel's settings directly.
  CZQThread m_thdCreateHandle;
  CZQRTPSliceCommn m_objAudioPros;
  CZQRTPSliceCommn m_objAudioNackPros;
  CZQRTPSliceCommn m_objVideoPros;
  CZQRTPSliceCommn m_objVideoNackPros;

 protected:
  // Called on a delivery worker between its first look at the stopping flag
  // and taking its deliver lock. Does nothing here.
  virtual void BeforeDeliverLock(int /*video*/) {}

 private:
  class AllLocks;

  uint32_t TickMs() const;
  void RunPass();
  void UpdateRttAverage();
  // Builds one request record with the next counter and sends it three
  // times on `channel` when `send`.
  void SendRequest(CZQRTPSliceCommn* channel, bool send, uint32_t type, uint16_t first, uint16_t last);
  void OnNackRequest(int video, int nLen, const uint8_t* pData);
  void Deliver(int video, int32_t nLen, const uint8_t* pData);
  void Post(int video, int nLen, const uint8_t* pData);
  static void OnVideoIdrFromPeer(void* pUser);
  static int32_t NotifyNothing(void* pUser);
  static int StopNothing(void* pUser);

  std::atomic<int32_t> m_bAudioNackCreated;
  std::atomic<int32_t> m_bVideoNackCreated;

  CZQAudioReciveProcess* m_pAudioSink;
  CZQAudioReciveProcess* m_pAudioNackSink;
  CZQNeedRemoteRetransRequest* m_pAudioRequester;
  CZQVideoReciveProcess* m_pVideoSink;
  CZQVideoReciveProcess* m_pVideoNackSink;
  CZQNeedRemoteRetransRequest* m_pVideoRequester;

  ZQSection* m_pAudioSendLock;
  ZQSection* m_pVideoSendLock;
  ZQSection* m_pAudioPostLock;
  ZQSection* m_pVideoPostLock;
  ZQSection* m_pAudioInputLock;
  ZQSection* m_pVideoInputLock;
  ZQSection* m_pAudioDeliverLock;
  ZQSection* m_pVideoDeliverLock;
  ZQSection* m_pAudioNackInputLock;
  ZQSection* m_pVideoNackInputLock;
  ZQSection* m_pPassLock;

  CZQEvent m_event;  // posted by Destroy and by requests from the peer
  std::atomic<uint8_t> m_bStopping;  // written under all ten locks
  int32_t m_bCreated;                // the create/close thread's own

  ZQAvRecvFn RecvFuncA;  // guarded by m_pAudioDeliverLock
  ZQAvRecvFn RecvFuncV;  // guarded by m_pVideoDeliverLock
  void* RecvObj;

  int32_t m_bNackRecordValid;  // guarded by m_pVideoNackInputLock
  std::atomic<int32_t> m_bVideoNack;
  std::atomic<int32_t> m_bAudioNack;  // always 0
  int32_t m_bVideoSliced;             // read by Create
  int32_t m_bAudioSliced;

  T_AvcomRttRing m_rtt;                 // guarded by m_pPassLock
  std::atomic<int32_t> m_nRttAverage;   // the ring's average for other threads
  std::atomic<uint32_t> m_nVideoSent;   // blocks handed to Video since Create
  uint32_t m_nVideoSentSeen;            // guarded by m_pPassLock
  std::atomic<int32_t> m_bVideoFlowed;
  std::atomic<uint32_t> m_nLastRetransRequests;
  std::atomic<uint32_t> m_nLastIdrRequests;
  std::atomic<uint32_t> m_nRequestCounter;
  std::atomic<uint32_t> m_nLastIdrMs;
  std::atomic<int32_t> m_bIdrSent;      // 0 until the first key-frame request of a connection

  CZQThreadProcessData2* m_pAudioWorker;  // guarded by m_pAudioPostLock
  CZQThreadProcessData2* m_pVideoWorker;  // guarded by m_pVideoPostLock

  // Report pass schedule; guarded by m_pPassLock.
  uint32_t m_nPassIntervalMs;
  uint32_t m_nNextPassMs;
  uint32_t m_nNackPasses;
  std::atomic<int32_t> m_bPassAsked;  // a request from the peer wants a pass now

  // The owner's key-frame callback and the requests waiting for it.
  ZQChannelNotifyFn m_pfnIdrOwner;
  void* m_pIdrOwnerUser;
  std::atomic<int32_t> m_nIdrPending;

  ZQChannelTickFn m_pfnTick;  // null: the process tick
  void* m_pTickUser;

  // The lines a malformed request of the peer can cause, video then audio.
  ZQLogThin m_thinNackLength[2];
  ZQLogThin m_thinNackCrc[2];
};
