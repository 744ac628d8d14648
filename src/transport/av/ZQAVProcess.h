// The AV process: the per-connection transport object of the terminal.
//
// For one connection it owns the send queues (1000 video, 200 audio
// elements) and the send threads "VideoSendRtpThr" and "AudioSendRtpThr",
// the network watch thread, the receive queues and output threads of the
// receiving roles, the AV communication facade, three UDP sockets (audio on
// the peer's base port, video on base + 2, the request channel on base + 3)
// with one receive thread each ("AudioRecvThr", "VideoRecvThr",
// "VideoNackRecvThr"), and the peer's address.
//
// Sending: an access unit is cut into pieces of at most 900 bytes, each piece
// queued in one element; the video send thread puts the 36-byte media frame
// head in front of each piece and hands it to the facade, spreading the
// pieces of a large frame over the frame interval in 5-ms steps. Audio frames
// go the same way without pacing.
//
// Receiving: every datagram from the peer's current address and port goes
// to the facade, nothing else does; the peer's quality reports and requests
// arrive on the same three sockets in every role. In the
// receiving roles the media blocks the facade delivers go through the
// receiving half (CAVProcessRecv: queues, jitter buffers, reassembly) to the
// output threads "VideoOutputThr:0" and "AudioOutputThr:0", which call
// OnVideoPacketRecv and OnAudioPacketRecv. The send-only role drops them.
//
// Watching: while a send role's connection is open, the network watch
// thread moves the frame-drop level every 6 s (ZQNetWatch) from the
// facade's statistics and the failed video sends, asks SetFrameDropInterval
// for the level's interval and, when applied, raises the video redundancy.
//
// Where this departs from the obvious:
// - The peer's host is the one given at Create and never changes. Each
//   receive thread hands the facade only datagrams from the peer's current
//   port on its stream (T_AvPeerPort); it follows another port of that host
//   only after the current one went quiet and the new one sent checked
//   reports (on a socket the peer has not used yet, only while the peer is
//   quiet on the other sockets too). A datagram from another host, or one
//   that fails any check, never reaches the facade or redirects the
//   streams. A stream whose port is not known yet (base port 0) learns it
//   from the first datagram of the peer's host that proves itself (see
//   CZQAVCommn::Input*PacketChecked).
// - A remote address text that is not a dotted quad fails Create.
// - Close shuts the sockets down first (which wakes the receive threads),
//   joins every thread and only then closes the descriptors, so no thread can
//   touch a descriptor number the system has handed out again. A socket that
//   is not open reads as -1.
// - A receive error that persists costs the receive thread a 10-ms pause,
//   and its log line is thinned; a datagram longer than 2048 bytes is dropped
//   whole, never cut.
//
// Time: the decision logic (timestamps, pacing step, waits) reads one
// injectable millisecond tick (SetTickSource; the process tick by default,
// shared with the facade). ProcessVideoSend and ProcessAudioSend handle one
// queued element each; the send threads are thin loops around them, and
// tests drive them on a simulated clock with the threads left out
// (SetManualSend).
//
// Locks, outermost first: the create/close lock, the video send lock, the
// audio send lock, then the facade's locks. The send threads take none of
// them; the queues' own locks make producer and consumer safe.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/Queue.h"
#include "base/ZQThread.h"
#include "platform/PlatSocket.h"
#include "transport/av/ZQAVCommn.h"
#include "transport/av/ZQAVProcessRecv.h"
#include "transport/av/ZQNetWatch.h"
#include "transport/av/ZQStreamPack.h"
#include "transport/rtp/ZQQos.h"

constexpr int kAvSocketBufferBytes = 1048576;   // send and receive buffer asked for each socket
constexpr int kAvVideoSendPacks = 1000;
constexpr int kAvAudioSendPacks = 200;
constexpr uint32_t kAvIdleWaitMs = 100;         // an idle thread's wait: producers and Close wake it sooner
constexpr uint32_t kAvRecvErrorBackoffMs = 10;  // pause after a failed receive
constexpr uint32_t kAvRecvErrorLogEvery = 100;  // consecutive receive errors per log line
constexpr uint32_t kAvPaceSlotMs = 5;           // pieces are spread in slots this long
constexpr uint32_t kAvPaceMaxWaitMs = 4;        // longest single pacing wait
constexpr uint32_t kAvPaceMaxLag = 2;           // frames queued behind the sent one that still allow pacing
constexpr uint32_t kAvPaceWarnLag = 4;

// Process types: both directions, receive only, send only (what Create uses).
constexpr uint8_t kAvTypeBoth = 1;
constexpr uint8_t kAvTypeRecvOnly = 2;
constexpr uint8_t kAvTypeSendOnly = 3;

// The steps of Create that can fail, in their order; a fault hook names one
// to make it fail (tests use it to see that a failure leaves nothing behind).
enum AvCreateStep : int {
  kAvStepRecvBuffer = 0,
  kAvStepVideoRecvQueue,
  kAvStepAudioRecvQueue,
  kAvStepVideoOutputThread,
  kAvStepAudioOutputThread,
  kAvStepVideoSendQueue,
  kAvStepAudioSendQueue,
  kAvStepVideoSendThread,
  kAvStepAudioSendThread,
  kAvStepWatchThread,
  kAvStepFacade,
  kAvStepAudioSocket,  // fails after the socket exists, where bind would
  kAvStepAudioRecvThread,
  kAvStepVideoSocket,
  kAvStepVideoRecvThread,
  kAvStepNackSocket,
  kAvStepNackRecvThread,
  kAvStepCount
};
// Non-zero: the step fails.
typedef int (*AvCreateFaultFn)(void* pUser, int step);

// What ProcessVideoSend and ProcessAudioSend did.
constexpr int kAvSendEmpty = 0;  // nothing queued
constexpr int kAvSendDone = 1;   // one element handled
constexpr int kAvSendQuit = -1;  // the quit element, or the thread is asked to end

// The pacing of one video frame: how many pieces go out per 5-ms slot.
struct T_AvPacer {
  uint32_t step;          // pieces per slot, 0 = no pacing
  uint32_t frameStartMs;  // tick at the frame's first piece
  uint32_t overrunMs;     // how far the last paced frame ran past its interval
  uint32_t allowed;       // 1 while the send thread keeps up
};

// Back to the state of a new connection: no step, no overrun, allowed.
void AvPacer_Reset(T_AvPacer* p);
// Before piece `index` of a frame of `count` pieces: at the first piece the
// frame starts now and its step is chosen from the interval and the last
// overrun (0 for an interval of 5 ms or less, when not allowed, or for a
// step of 3 or less); later pieces keep it.
void AvPacer_BeginPiece(T_AvPacer* p, uint32_t index, uint32_t count, uint32_t intervalMs, uint32_t nowMs);
// After piece `index` was sent: ms to wait before the next piece (0 none; at
// most 4 ms, so a frame ahead of its schedule is slowed at each slot
// boundary; nothing after the last piece).
uint32_t AvPacer_WaitAfterPiece(const T_AvPacer* p, uint32_t index, uint32_t count, uint32_t nowMs);
// After the last piece of a frame: the overrun for the next frame and
// whether pacing stays allowed, from `lag`, the frames queued behind this
// one. Returns 1 when the lag is above 4 (the caller warns).
int AvPacer_EndFrame(T_AvPacer* p, uint32_t intervalMs, uint32_t nowMs, uint32_t lag);

// ---- Whom a socket obeys ------------------------------------------------------------
//
// Each receive thread keeps one of these for its socket and asks it about
// every datagram before the facade sees it: only the peer's current address
// and port reach the facade, so reports, requests and media from anyone else
// change nothing. A peer behind a NAT whose port changes is still followed:
// once the current port has been quiet (no datagram the facade accepted) for
// four report periods, a new port of the peer's host that has sent checked
// quality reports since the current one was last heard becomes the current
// one. While the peer keeps reporting, no other port can take its place.
// A socket the peer has not been heard on in this connection (its request
// channel while its NACK is off, or a socket a NAT gave another port from the
// start) is quiet for good; it follows a new port only while the peer is
// quiet on every socket too, or when that port began reporting no later than
// four report periods after the peer was first heard (T_AvPeerLife). So a
// port of the peer's host that turns up in the middle of a call cannot take
// over a socket the peer leaves unused.

constexpr uint32_t kAvPeerQuietMs = 4 * (kQosPeriodMs + kAvcomPassExtraMs);  // four report periods
constexpr uint32_t kAvPeerMoveReports = 2;  // checked reports a new port sends before it is followed

// What becomes of one datagram.
constexpr int kAvPeerDrop = 0;   // not from the peer: nobody sees it
constexpr int kAvPeerTake = 1;   // from the peer's current port (or its port is not known yet): to the facade
constexpr int kAvPeerCheck = 2;  // another port of the peer's host: counts only as a checked report

// When the peer was last heard on any of the three sockets at a settled
// port (one given at connect, or one followed at least kAvPeerQuietMs ago):
// shared by the three receive threads. Bit 32 set = heard at the tick in the
// low 32 bits; 0 = not heard in this connection.
struct T_AvPeerLife {
  std::atomic<uint64_t> heard{0};
  std::atomic<uint64_t> first{0};  // the same for the first time
};

// A new connection: the peer not heard yet.
void AvPeerLife_Reset(T_AvPeerLife* life);
// The peer was heard at a settled port at `nowMs`.
void AvPeerLife_Heard(T_AvPeerLife* life, uint32_t nowMs);
// 1 when the peer has not been heard at a settled port for `ms` before
// `nowMs` (or not at all); 0 otherwise.
int AvPeerLife_QuietFor(const T_AvPeerLife* life, uint32_t nowMs, uint32_t ms);
// 1 when something that began at `sinceMs` began no later than `ms` after
// the peer was first heard (or the peer has not been heard yet); 0 otherwise.
int AvPeerLife_BeganWithin(const T_AvPeerLife* life, uint32_t sinceMs, uint32_t ms);

struct T_AvPeerPort {
  uint32_t peerIp;            // host order; 0 = no peer, every datagram is dropped
  uint16_t port;              // the current port; 0 = not known yet
  uint32_t heardMs;           // tick of the last datagram from the current port the facade accepted
  uint16_t candidate;         // another port of the peer's host that sent checked reports
  uint32_t candidateReports;  // its checked reports since the current port was last heard
  uint32_t candidateSinceMs;  // tick of its first report
  uint32_t heard;             // 1 once the peer was heard on this socket in this connection
  uint32_t sinceMs;           // tick the current port was learnt or followed
  uint32_t settled;           // 1: the current port was given at connect or followed kAvPeerQuietMs ago
};

// A new connection: the peer at `peerIp`:`port` (settled when not 0), heard
// (as far as the quiet goes) at `nowMs`, no candidate.
void AvPeerPort_Reset(T_AvPeerPort* p, uint32_t peerIp, uint16_t port, uint32_t nowMs);
// Drop, take, or check a datagram from `from` (see the constants).
int AvPeerPort_Classify(const T_AvPeerPort* p, const plat::Ipv4Addr& from);
// After the facade took a datagram Classify let through: when it proved
// itself (`validated`) the current port was heard at `nowMs` (a port not
// known yet becomes the sender's), and, when that port is settled, so was
// the peer in `life`. Returns the current port.
uint16_t AvPeerPort_OnTaken(T_AvPeerPort* p, const plat::Ipv4Addr& from, int validated, uint32_t nowMs,
                            T_AvPeerLife* life);
// A checked quality report from `fromPort`, another port of the peer's
// host: counted for that port (a report from yet another port starts the
// count again). 1 when the current port has been quiet for kAvPeerQuietMs and
// this port has now sent kAvPeerMoveReports reports since the current one was
// last heard: it becomes the current port, heard now, and the caller hands
// the report to the facade. 0: the report is dropped. On a socket the peer
// has not been heard on, the port is followed only while `life` has been
// quiet for kAvPeerQuietMs as well, or when it began reporting no later than
// kAvPeerQuietMs after the peer was first heard.
int AvPeerPort_OnReport(T_AvPeerPort* p, uint16_t fromPort, uint32_t nowMs, const T_AvPeerLife* life);

// The size of a socket buffer as granted, from the size getsockopt reports
// for it: Linux reports twice what it granted (the other half covers its own
// bookkeeping), so a request capped at net.core.rmem_max or wmem_max reads
// back as twice the cap.
int AvSocketBuffer_Granted(int reported);
// A socket's set-up warns about a buffer granted below 1 MiB once per process
// for each kind (receive, send); after this call the next set-up warns again.
void AvSocketBuffer_WarnAgain();

class CAVProcess {
 public:
  // Builds the thread objects, the events, the facade and the locks; closed,
  // type 1, nothing running.
  CAVProcess();
  // Closes nothing (the owner closes first); frees the locks and events.
  virtual ~CAVProcess();
  CAVProcess(const CAVProcess&) = delete;
  CAVProcess& operator=(const CAVProcess&) = delete;

  // Received media for the receiving roles; nothing here.
  virtual void OnVideoPacketRecv(int streamIndex, const uint8_t* pData, int nLen, int ptsMs, int noLoss,
                                 int frameGap);
  virtual void OnAudioPacketRecv(int streamIndex, const uint8_t* pData, int nLen, int timestampMs);
  // The network watch asks for one frame in `interval` to be dropped; non-zero
  // when applied. 0 here.
  virtual int SetFrameDropInterval(int interval);
  // The peer asked for a key frame. Nothing here.
  virtual void OnRemoteIdrRequest();

  // ---- Life cycle (the owner's thread) --------------------------------------------

  // Opens a connection toward `remoteIp` (dotted quad; null: no peer, nothing
  // is sent) at `basePort` (0: nothing is sent): queues, send threads, watch
  // thread, facade, then the audio, video and request sockets with their
  // receive threads, bound to `localIp` (empty or multicast: any address)
  // on ports the system chooses. A request socket or thread that cannot be
  // made costs only a warning. 1; or 0 with nothing left behind (also when
  // already open, which leaves the open connection alone).
  int Create(const char* remoteIp, int jitterBufferMs, const char* localIp, uint16_t basePort, int FecMethod,
             int FecRatio, int FecGroupSize);
  // Ends the connection: every thread joined, every queue and socket gone.
  // Nothing when closed. The object can be created again.
  void Close();
  int IsClosed() const { return m_bClosed.load() != 0 ? 1 : 0; }

  // ---- Sending (producers) ---------------------------------------------------------

  // Cuts one encoded access unit into pieces and queues them. Encode thread;
  // takes the video send lock.
  void SendVideoStreamData(const uint8_t* buf, uint32_t unLen);
  // Queues one encoded audio frame (below 900 bytes). Audio thread; takes the
  // audio send lock.
  void SendAudioStreamData(uint32_t unLen, const uint8_t* buf);
  // The pacing interval = 1000 / rate ms (0 is refused). Kept across
  // connections. Any thread.
  void SetVideoFrameRateForSmoother(uint32_t frameRate);
  uint32_t GetFrameIntervalMs() const { return m_nFrameIntervalMs.load(std::memory_order_relaxed); }

  // Build the head and hand head plus payload to the facade. Nothing while
  // closed. Send threads.
  void SendVideoPiece(const uint8_t* pPiece, uint32_t nLen, int64_t timestampMs, int64_t ptsMs,
                      uint32_t frameNumber, uint32_t pieceCount, uint32_t pieceIndex, uint8_t streamIndex);
  void SendAudioFrame(const uint8_t* pFrame, uint32_t nLen, int64_t timestampMs, uint8_t streamIndex);

  // One element of the video send queue: sends the piece (pacing state
  // updated) and returns kAvSendDone with `*pWaitMs` the pacing wait due
  // before the next piece; kAvSendEmpty when nothing is queued; kAvSendQuit
  // at the quit element or when the thread is asked to end. Runs on
  // "VideoSendRtpThr" (or the test's thread in manual mode).
  int ProcessVideoSend(uint32_t* pWaitMs);
  // The same for the audio send queue (no pacing).
  int ProcessAudioSend();

  // ---- Datagrams --------------------------------------------------------------------

  // Sends one datagram to `peerIp`:`port` (host order). The bytes sent; -1
  // when the send failed (`*pErr` 1); 0 for no data or a length below 1.
  static int UdpSendTo(uint32_t peerIp, uint16_t port, plat::SockHandle s, const uint8_t* pData, int nLen,
                       int* pErr);
  // Opens one UDP socket: 1 MiB buffers, address reuse, bound to `localIp`
  // (empty or multicast: any) at `localPort`, non-blocking. 0 with the
  // handle, or -1 with the handle -1 and nothing left open.
  static int UdpSocketInit(plat::SockHandle* pSock, const char* localIp, uint16_t localPort);
  // Closes `*pSock` when it is open and sets it to -1; nothing for a null
  // pointer or a socket that is not open. No thread may still use it.
  static void UdpSocketClose(plat::SockHandle* pSock);
  // Receives one datagram of at most 2048 bytes on `s` into `buf` (room for
  // 2048), waiting in 100-ms slices while this object is open: the byte
  // count (0 for an empty datagram); 0 at once while the object is closed,
  // and within a slice once it is closed during the wait; a negative code on
  // a socket error or for a longer datagram (consumed and dropped). `*pFrom`
  // (may be null) gets the sender, address and port in host order, or
  // 0.0.0.0:0 when nothing was received. Any thread.
  int UdpRecvFrom(plat::SockHandle s, uint8_t* buf, plat::Ipv4Addr* pFrom);

  // The facade's send callbacks (owner = this object).
  static int SendVideoDatagram(int nLen, const uint8_t* pData, void* pOwner, int nFlag);
  static int SendVideoNackDatagram(int nLen, const uint8_t* pData, void* pOwner, int nFlag);
  static int SendAudioDatagram(int nLen, const uint8_t* pData, void* pOwner, int nFlag);
  // The facade's key-frame callback: the owner's OnRemoteIdrRequest.
  static void IdrRequestTrampoline(void* pOwner);
  // The facade's receive callbacks (receiving roles).
  static void RecvVideoData(int32_t nLen, const uint8_t* pData, void* pOwner);
  static void RecvAudioData(int32_t nLen, const uint8_t* pData, void* pOwner);

  // Thread bodies and their stop callbacks.
  static uint32_t VideoSendThreadProc(void* pOwner);
  static uint32_t AudioSendThreadProc(void* pOwner);
  static uint32_t VideoRecvThreadProc(void* pOwner);
  static uint32_t VideoNackRecvThreadProc(void* pOwner);
  static uint32_t AudioRecvThreadProc(void* pOwner);
  static uint32_t VideoOutputThreadProc(void* pOwner, void* pIndex);
  static uint32_t AudioOutputThreadProc(void* pOwner, void* pIndex);

  // ---- Readings ----------------------------------------------------------------------

  uint32_t GetSendErrorCount() const { return m_nSendErrors.load(std::memory_order_relaxed); }
  uint8_t GetProcessType() const { return m_nProcessType; }
  // The peer as the senders see it (host order, 0 = none).
  uint32_t GetPeerIp() const { return m_nPeerIp.load(std::memory_order_relaxed); }
  uint16_t GetVideoPeerPort() const { return m_nVideoPort.load(std::memory_order_relaxed); }
  uint16_t GetVideoNackPeerPort() const { return m_nVideoNackPort.load(std::memory_order_relaxed); }
  uint16_t GetAudioPeerPort() const { return m_nAudioPort.load(std::memory_order_relaxed); }
  // The local ports of the sockets (0 when not open).
  uint16_t GetVideoLocalPort() const { return LocalPortOf(m_hVideoSock.load()); }
  uint16_t GetVideoNackLocalPort() const { return LocalPortOf(m_hVideoNackSock.load()); }
  uint16_t GetAudioLocalPort() const { return LocalPortOf(m_hAudioSock.load()); }
  // Frames counted by the producers since Create.
  uint32_t GetVideoFrameCount() const { return m_nVideoFrameCount.load(std::memory_order_relaxed); }
  uint32_t GetAudioFrameCount() const { return m_nAudioFrameCount.load(std::memory_order_relaxed); }
  T_AvPacer GetPacer() const;

  // ---- Seams (the program never uses them) ---------------------------------------------

  // The tick of the decision logic and of the facade (null: the process
  // tick). Set it before Create.
  void SetTickSource(ZQChannelTickFn fn, void* pUser);
  // The process type the next Create uses (Create uses send-only otherwise);
  // tests receive with the receive-only role.
  void SetRole(uint8_t type) { m_nRequestedType = type; }
  // With `on`, Create starts no send threads: the caller drives
  // ProcessVideoSend and ProcessAudioSend. Set it before Create.
  void SetManualSend(int on) { m_bManualSend = on; }
  // The local ports the next Create binds (0: the system chooses, which is
  // what the program always does). Close sets them back to 0.
  void SetLocalPorts(uint16_t audio, uint16_t video, uint16_t videoNack) {
    m_nLocalAudioPort = audio;
    m_nLocalVideoPort = video;
    m_nLocalVideoNackPort = videoNack;
  }
  void SetCreateFaultHook(AvCreateFaultFn fn, void* pUser) {
    m_pfnFault = fn;
    m_pFaultUser = pUser;
  }
  // The queues, for tests that look at what was queued (manual mode).
  DualQueId VideoSendQueue() const { return m_pVideoSendQueue; }
  DualQueId AudioSendQueue() const { return m_pAudioSendQueue; }

  // ---- Statistics and switches (the program reads none of them) ----------------------

  // What the network watch reads: 1 filled, 0 for no output or while no
  // video was sent in the facade's last report period.
  int GetNetStatistics(T_NetStatistics* pStat);
  // 0 stops the network watch from changing anything (1 from construction).
  void SetFrameDropAdaptation(int on) { NetWatch_SetAdaptation(&m_watch, on); }
  uint32_t GetDropLevel() const { return m_watch.dropLevel.load(); }
  // Percent: what the peer last reported and what our QoS engines measured,
  // for video and audio (null outputs are skipped).
  void GetLossRates(float* videoPeerLoss, float* videoLocalLoss, float* audioPeerLoss, float* audioLocalLoss);
  // The round-trip time in ms; 0 while closed. Takes the create/close lock.
  int GetRtt();
  // kbit/s (null outputs are skipped).
  void GetBitrates(float* videoSend, float* videoRecv, float* audioSend, float* audioRecv);
  // The group size and parity count of the received video FEC group: 1, or
  // 0 when there is none.
  int GetRecvVideoFecParams(uint8_t* pK, uint8_t* pM) { return m_Avcom.GetVideoFecParams(pK, pM); }
  // Stores the video channel's loss simulation settings; 1.
  int SetVideoLossSimulation(int mode, uint32_t param) { return m_Avcom.SetVideoLossSimulation(mode, param); }
  void EnableFec(int on) { m_Avcom.EnableFec(on); }
  void SetVideoNack(int on) { m_Avcom.SetVideoNack(on); }

  // The period of the network watch the next Create uses (6000 ms by
  // default; 0 is refused). Tests shorten it.
  void SetWatchPeriodMs(uint32_t ms) { m_watchThread.SetPeriodMs(ms); }
  // The receiving half, for tests of the receiving roles.
  const CAVProcessRecv& RecvHalf() const { return m_recv; }

  // The embedded facade.
  CZQAVCommn m_Avcom;

 protected:
  // One step of the network watch (every 6 s on the watch thread): reads the
  // statistics, moves the level, applies it through SetFrameDropInterval.
  void AdjustFrameDropInterval(int sendErrorsChanged, uint32_t step);
  // The tick the process runs on (SetTickSource's, or the process tick).
  uint32_t TickMs() const;

 private:
  // Hands the receiving half's frames to the object's own hooks.
  class RecvSink : public IAvRecvSink {
   public:
    explicit RecvSink(CAVProcess* owner) : m_pOwner(owner) {}
    void OnVideoPacketRecv(int streamIndex, const uint8_t* data, int len, int ptsMs, int noLoss,
                           int frameGap) override {
      m_pOwner->OnVideoPacketRecv(streamIndex, data, len, ptsMs, noLoss, frameGap);
    }
    void OnAudioPacketRecv(int streamIndex, const uint8_t* data, int len, int timestampMs) override {
      m_pOwner->OnAudioPacketRecv(streamIndex, data, len, timestampMs);
    }

   private:
    CAVProcess* m_pOwner;
  };

  enum Stream { kVideo = 0, kVideoNack = 1, kAudio = 2 };

  bool Faulted(int step) const { return m_pfnFault != nullptr && m_pfnFault(m_pFaultUser, step) != 0; }
  static uint16_t LocalPortOf(plat::SockHandle s);
  static int UdpSocketInitFaulted(plat::SockHandle* pSock, const char* localIp, uint16_t localPort, bool fault);
  int OpenStream(Stream which);
  // Shuts the sockets down, ends every thread, closes the descriptors and
  // frees the queues; the shared tail of Close and of a failed Create.
  void Release();
  void QueueQuit(DualQueId queue);
  uint32_t RecvLoop(Stream which);
  int SendDatagram(Stream which, int nLen, const uint8_t* pData);
  void ResetSendState();
  static int StopVideoSend(void* pOwner);
  static int StopAudioSend(void* pOwner);
  static int StopVideoRecv(void* pOwner);
  static int StopVideoNackRecv(void* pOwner);
  static int StopAudioRecv(void* pOwner);
  static int StopVideoOutput(void* pOwner, void* pIndex);
  static int StopAudioOutput(void* pOwner, void* pIndex);
  static int RecvInterrupted(void* pRunFlag);
  static int ClosedInterrupted(void* pOwner);
  uint32_t OutputLoop(int audio);
  T_NetWatchHooks WatchHooks();

  // Threads.
  CZQThread m_VideoSendThread;
  CZQThread m_AudioSendThread;
  CZQThread m_VideoOutputThread[1];
  CZQThread m_AudioOutputThread[1];
  CZQNetWatchThread m_watchThread;  // keeps the default thread name
  CZQThread m_VideoRecvThread;
  CZQThread m_VideoNackRecvThread;
  CZQThread m_AudioRecvThread;
  CZQEvent m_pacingEvent;
  // Posted by the producers when they queue something, so an idle thread
  // starts at once instead of at the end of its poll.
  CZQEvent m_videoSendWake;
  CZQEvent m_audioSendWake;
  CZQEvent m_videoOutputWake;
  CZQEvent m_audioOutputWake;

  // Sockets: -1 when not open. Written by the create/close thread, read by
  // the receive threads and the senders.
  std::atomic<plat::SockHandle> m_hVideoSock;
  std::atomic<plat::SockHandle> m_hVideoNackSock;
  std::atomic<plat::SockHandle> m_hAudioSock;

  // Run flags: 1 while the thread should run.
  std::atomic<uint32_t> m_bVideoSendRun;
  std::atomic<uint32_t> m_bAudioSendRun;
  std::atomic<uint32_t> m_bVideoOutputRun;
  std::atomic<uint32_t> m_bAudioOutputRun;
  std::atomic<uint32_t> m_bVideoRecvRun;
  std::atomic<uint32_t> m_bVideoNackRecvRun;
  std::atomic<uint32_t> m_bAudioRecvRun;

  // The peer (host order). The host is set by Create only; the ports also
  // by the receive threads.
  std::atomic<uint32_t> m_nPeerIp;
  std::atomic<uint16_t> m_nVideoPort;
  std::atomic<uint16_t> m_nVideoNackPort;
  std::atomic<uint16_t> m_nAudioPort;
  uint32_t m_nOpenMs;  // tick at Create, before the receive threads start; they only read it
  T_AvPeerLife m_peerLife;  // reset at Create; the receive threads share it
  char m_szLocalIp[64];
  uint16_t m_nLocalVideoPort;
  uint16_t m_nLocalVideoNackPort;
  uint16_t m_nLocalAudioPort;

  // Send side.
  DualQueId m_pVideoSendQueue;  // made and freed by the create/close thread
  DualQueId m_pAudioSendQueue;
  std::atomic<uint32_t> m_nVideoFrameCount;  // written under m_pVideoSendLock
  std::atomic<uint32_t> m_nAudioFrameCount;  // written under m_pAudioSendLock
  uint32_t m_nFirstVideoMs;                  // guarded by m_pVideoSendLock
  uint32_t m_bHaveFirstVideo;
  uint32_t m_nFirstAudioMs;                  // guarded by m_pAudioSendLock
  uint32_t m_bHaveFirstAudio;
  std::atomic<uint32_t> m_nFrameIntervalMs;  // the pacing interval, kept across connections
  T_AvPacer m_pacer;                         // the video send thread's own

  // Watch side.
  std::atomic<uint32_t> m_nSendErrors;  // counted by the video send callback
  T_NetWatchState m_watch;              // the watch thread's own, but for the switch

  // Receive side (receiving roles; the timing in every role).
  CAVProcessRecv m_recv;
  RecvSink m_recvSink;
  int32_t m_nOutputIndex;  // the index handed to the output threads (0)

  ZQSection* m_pCreateLock;
  ZQSection* m_pVideoSendLock;
  ZQSection* m_pAudioSendLock;

  std::atomic<uint8_t> m_bClosed;
  uint8_t m_nProcessType;
  uint8_t m_nRequestedType;
  int32_t m_bManualSend;
  bool m_bVideoSendStarted;
  bool m_bAudioSendStarted;
  bool m_bOutputStarted;

  AvCreateFaultFn m_pfnFault;
  void* m_pFaultUser;
  ZQChannelTickFn m_pfnTick;  // null: the process tick
  void* m_pTickUser;
};
