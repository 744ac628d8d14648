/*
 * Runs one UDP audio and video connection to a single IPv4 peer. Create opens up to three sockets
 * (audio, video, video nack), each with a receive thread; in sending roles it adds send queues
 * with send threads, and in receiving roles output threads fed by m_recv. Outgoing frames are cut
 * into pieces on the caller's thread, queued, and sent by the send threads through m_Avcom, whose
 * datagram callbacks write to the sockets. Incoming datagrams pass a per-socket peer-port check
 * before m_Avcom, which hands whole data back through RecvVideoData and RecvAudioData. The AvPacer
 * functions spread a frame's pieces over the frame interval, and the AvPeerPort and AvPeerLife
 * functions decide when a new source port of the peer may replace the known one. m_bClosed is 1
 * except between the end of a successful Create and the start of Close, and while it is 1 the
 * send, receive and delivery paths discard data.
 */
#include "transport/av/ZQAVProcess.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/ZQSocketUtil.h"
#include "base/ZQTime.h"
#include "base/zqlog/ZQLog.h"
#include "transport/rtp/ZQRTPSliceCommn.h"

namespace {

// Value every run flag holds while its thread should go on; the loops end on any other value, and
// this file stores 0 to stop them.
constexpr uint32_t kRunning = 1;

// One process-wide line per buffer kind: every socket of every connection
// gets the same answer from the kernel, so repeating it says nothing new.
std::atomic<int> g_rcvBufShortLogged{0};
std::atomic<int> g_sndBufShortLogged{0};

bool IsMulticast(uint32_t ipHostOrder) { return (ipHostOrder >> 28) == 0xEu; }

}  // namespace

// ---- Pacing ------------------------------------------------------------------------------

void AvPacer_Reset(T_AvPacer* p) {
  // Back to no pacing and no carried overrun, with pacing allowed for the next frame.
  p->step = 0;
  p->frameStartMs = 0;
  p->overrunMs = 0;
  p->allowed = 1;
}

// Called before each video piece is sent. A whole frame goes unpaced when the interval fits in one
// slot or when the previous EndFrame found the sender lagging. Otherwise piece 0 fixes the frame's
// start tick and the step, the number of pieces sent per slot, and the frame's later pieces keep
// them.
void AvPacer_BeginPiece(T_AvPacer* p, uint32_t index, uint32_t count, uint32_t intervalMs, uint32_t nowMs) {
  if (intervalMs <= kAvPaceSlotMs || !p->allowed) {
    p->step = 0;
    return;
  }
  // A piece after the first leaves step and start as piece 0 set them; if piece 0 never came, the
  // previous frame's values stay.
  if (index != 0) return;
  p->frameStartMs = nowMs;
  // A budget below zero wraps to a huge divisor, and so to no pacing.
  p->step = SliceCommn_SmootherStep(count, intervalMs, p->overrunMs);
}

// Pause after a piece: only after every step-th piece, never after the last, and only while the
// frame runs ahead of one slot per step pieces. Example: step 4 and piece index 7 give sent 8 and
// a target of 2 slots after frameStartMs; if 1.5 slots have passed, the half slot left is
// returned, while a whole slot or more left returns kAvPaceMaxWaitMs instead.
uint32_t AvPacer_WaitAfterPiece(const T_AvPacer* p, uint32_t index, uint32_t count, uint32_t nowMs) {
  const uint32_t sent = index + 1;
  if (p->step == 0 || sent % p->step != 0 || sent == count) return 0;
  const uint32_t target = (sent / p->step) * kAvPaceSlotMs;
  const uint32_t elapsed = nowMs - p->frameStartMs;
  if (elapsed >= target) return 0;
  const uint32_t remaining = target - elapsed;
  return remaining >= kAvPaceSlotMs ? kAvPaceMaxWaitMs : remaining;
}

// Called after a frame's last piece with lag, the number of frames the encoder has numbered beyond
// this one. It keeps how far a paced frame ran past its interval, so the next frame's step can
// make up for it. It also turns pacing off for the next frame when lag exceeds kAvPaceMaxLag, and
// returns 1 for the caller to log when lag exceeds kAvPaceWarnLag.
int AvPacer_EndFrame(T_AvPacer* p, uint32_t intervalMs, uint32_t nowMs, uint32_t lag) {
  p->overrunMs = 0;
  const uint32_t elapsed = nowMs - p->frameStartMs;
  if (p->step != 0 && elapsed > intervalMs) p->overrunMs = elapsed - intervalMs;
  if (lag <= kAvPaceMaxLag) {
    p->allowed = 1;
  } else {
    p->allowed = 0;
  }
  return lag > kAvPaceWarnLag ? 1 : 0;
}

// The size getsockopt reports is halved before it is compared with the request: a socket that
// reports 2N counts as holding N bytes.
int AvSocketBuffer_Granted(int reported) { return reported / 2; }

// Clears both once-per-process flags, so the next socket that gets a short buffer logs it again.
void AvSocketBuffer_WarnAgain() {
  g_rcvBufShortLogged.store(0);
  g_sndBufShortLogged.store(0);
}

// ---- Whom a socket obeys ---------------------------------------------------------------

void AvPeerLife_Reset(T_AvPeerLife* life) {
  // 0 in either field means the peer was never heard; AvPeerLife_Heard never stores 0.
  life->heard.store(0);
  life->first.store(0);
}

// Shared by the receive threads of one connection and called for each packet taken on a settled
// port. Bit 32 is set beside the tick, so a tick of 0 still differs from the never-heard 0. The
// compare-exchange stores first only on the first hearing, while heard is overwritten each time.
void AvPeerLife_Heard(T_AvPeerLife* life, uint32_t nowMs) {
  const uint64_t heard = uint64_t{1} << 32 | nowMs;
  uint64_t none = 0;
  life->first.compare_exchange_strong(none, heard);
  life->heard.store(heard);
}

// 1 when the peer was never heard, or when sinceMs is at most ms after its first hearing. Example:
// first heard at tick 1000 with ms 3000 gives 1 for sinceMs 3500, 0 for 5000, and 1 for 900.
int AvPeerLife_BeganWithin(const T_AvPeerLife* life, uint32_t sinceMs, uint32_t ms) {
  const uint64_t first = life->first.load();
  if (first == 0) return 1;
  // Signed difference: a start before the first hearing counts as within.
  return static_cast<int32_t>(sinceMs - static_cast<uint32_t>(first)) <= static_cast<int32_t>(ms) ? 1 : 0;
}

// 1 when the peer was never heard, or when its last hearing, in the packed word's low 32 bits, is
// at least ms old.
int AvPeerLife_QuietFor(const T_AvPeerLife* life, uint32_t nowMs, uint32_t ms) {
  const uint64_t heard = life->heard.load();
  if (heard == 0) return 1;
  // Unsigned difference: right across the tick's wrap.
  return nowMs - static_cast<uint32_t>(heard) >= ms ? 1 : 0;
}

// Starts a socket's view of the peer at open. A configured port counts as settled and as last
// heard at nowMs, so a move away from it still waits out the quiet time. With port 0, the first
// validated packet teaches the port.
void AvPeerPort_Reset(T_AvPeerPort* p, uint32_t peerIp, uint16_t port, uint32_t nowMs) {
  p->peerIp = peerIp;
  p->port = port;
  p->heardMs = nowMs;
  p->candidate = 0;
  p->candidateReports = 0;
  p->candidateSinceMs = nowMs;
  p->heard = 0;
  p->sinceMs = nowMs;
  p->settled = port != 0 ? 1 : 0;
}

// Drop: no peer host, another host, or source port 0. Take: the known port, or any port of the
// peer's host while none is known. Check: the peer's host on another port, a possible move.
int AvPeerPort_Classify(const T_AvPeerPort* p, const plat::Ipv4Addr& from) {
  if (p->peerIp == 0 || from.ip != p->peerIp || from.port == 0) return kAvPeerDrop;
  if (p->port == 0 || from.port == p->port) return kAvPeerTake;
  return kAvPeerCheck;
}

// Called for each datagram the facade accepted; returns the port to use from now on. Only a
// validated datagram classified Take counts. While no port is known it teaches from.port, and a
// newly learnt port becomes settled with the first packet at least kAvPeerQuietMs after learning.
// Only settled ports update the shared AvPeerLife, so a port heard briefly does not make the peer
// look alive.
uint16_t AvPeerPort_OnTaken(T_AvPeerPort* p, const plat::Ipv4Addr& from, int validated, uint32_t nowMs,
                            T_AvPeerLife* life) {
  if (!validated || AvPeerPort_Classify(p, from) != kAvPeerTake) return p->port;
  // Reached only when p->port was 0: Take on a known port means the two ports are equal.
  if (p->port != from.port) {  // learnt now
    p->port = from.port;
    p->sinceMs = nowMs;
    p->settled = 0;
  }
  p->heardMs = nowMs;
  p->heard = 1;
  if (!p->settled && nowMs - p->sinceMs >= kAvPeerQuietMs) p->settled = 1;
  if (p->settled) AvPeerLife_Heard(life, nowMs);
  // Reports another port sent while the peer was still talking count for
  // nothing: only those after its last word may move the stream.
  p->candidate = 0;
  p->candidateReports = 0;
  return p->port;
}

// Handles a report from the peer's host on another port; returns 1 when the socket should follow
// it. The same candidate must report kAvPeerMoveReports times, and the current port must have been
// silent for kAvPeerQuietMs; a different candidate restarts the count. Example: current port last
// heard at tick 10000, with reports from another port from 10500 on: nothing moves before tick
// 10000 + kAvPeerQuietMs, and then only once enough reports came.
int AvPeerPort_OnReport(T_AvPeerPort* p, uint16_t fromPort, uint32_t nowMs, const T_AvPeerLife* life) {
  if (fromPort == 0 || fromPort == p->port) return 0;
  if (fromPort != p->candidate) {
    p->candidate = fromPort;
    p->candidateReports = 0;
    p->candidateSinceMs = nowMs;
  }
  ++p->candidateReports;
  // A socket the peer never used: while the peer talks on another one, a
  // port that turned up later than the peer's start is not the peer's.
  if (!p->heard && !AvPeerLife_QuietFor(life, nowMs, kAvPeerQuietMs) &&
      !AvPeerLife_BeganWithin(life, p->candidateSinceMs, kAvPeerQuietMs)) {
    return 0;
  }
  // Unsigned difference: right across the tick's wrap.
  if (nowMs - p->heardMs < kAvPeerQuietMs || p->candidateReports < kAvPeerMoveReports) return 0;
  // The move resets the quiet timer and unsettles the port, so a move back needs the full wait
  // again.
  p->port = fromPort;
  p->heardMs = nowMs;
  p->sinceMs = nowMs;
  p->settled = 0;
  p->candidate = 0;
  p->candidateReports = 0;
  return 1;
}

// ---- Construction ---------------------------------------------------------------------

CAVProcess::CAVProcess()
    : m_hVideoSock(plat::kInvalidSocket),
      m_hVideoNackSock(plat::kInvalidSocket),
      m_hAudioSock(plat::kInvalidSocket),
      m_bVideoSendRun(kRunning),
      m_bAudioSendRun(kRunning),
      m_bVideoOutputRun(kRunning),
      m_bAudioOutputRun(kRunning),
      m_bVideoRecvRun(kRunning),
      m_bVideoNackRecvRun(kRunning),
      m_bAudioRecvRun(kRunning),
      m_nPeerIp(0),
      m_nVideoPort(0),
      m_nVideoNackPort(0),
      m_nAudioPort(0),
      m_nOpenMs(0),
      m_szLocalIp{},
      m_nLocalVideoPort(0),
      m_nLocalVideoNackPort(0),
      m_nLocalAudioPort(0),
      m_pVideoSendQueue(nullptr),
      m_pAudioSendQueue(nullptr),
      m_nVideoFrameCount(0),
      m_nAudioFrameCount(0),
      m_nFirstVideoMs(0),
      m_bHaveFirstVideo(0),
      m_nFirstAudioMs(0),
      m_bHaveFirstAudio(0),
      m_nFrameIntervalMs(0),
      m_pacer{},
      m_nSendErrors(0),
      m_watch{},
      m_recvSink(this),
      m_nOutputIndex(0),
      m_pCreateLock(ZQ_CreateMutex()),
      m_pVideoSendLock(ZQ_CreateMutex()),
      m_pAudioSendLock(ZQ_CreateMutex()),
      m_bClosed(1),
      m_nProcessType(kAvTypeBoth),
      m_nRequestedType(kAvTypeSendOnly),
      m_bManualSend(0),
      m_bVideoSendStarted(false),
      m_bAudioSendStarted(false),
      m_bOutputStarted(false),
      m_pfnFault(nullptr),
      m_pFaultUser(nullptr),
      m_pfnTick(nullptr),
      m_pTickUser(nullptr) {
  // Pacer, watch state and the five events are set up once here and reused by every later Create
  // and Close.
  AvPacer_Reset(&m_pacer);
  NetWatch_Init(&m_watch);
  m_pacingEvent.Create();
  for (CZQEvent* e : {&m_videoSendWake, &m_audioSendWake, &m_videoOutputWake, &m_audioOutputWake}) e->Create();
}

CAVProcess::~CAVProcess() {
  // Mutexes and events are freed only here and not in Close, so a closed object can be created
  // again.
  ZQ_DestroyMutex(m_pCreateLock);
  ZQ_DestroyMutex(m_pVideoSendLock);
  ZQ_DestroyMutex(m_pAudioSendLock);
  m_pacingEvent.Close();
  for (CZQEvent* e : {&m_videoSendWake, &m_audioSendWake, &m_videoOutputWake, &m_audioOutputWake}) e->Close();
}

// Default bodies: received packets and remote IDR requests are ignored, and the frame-drop
// interval setter does nothing and returns 0.
void CAVProcess::OnVideoPacketRecv(int, const uint8_t*, int, int, int, int) {}
void CAVProcess::OnAudioPacketRecv(int, const uint8_t*, int, int) {}
int CAVProcess::SetFrameDropInterval(int) { return 0; }
void CAVProcess::OnRemoteIdrRequest() {}

// Installs one clock for this object's TickMs and for m_Avcom, so both read the same ticks.
void CAVProcess::SetTickSource(ZQChannelTickFn fn, void* pUser) {
  m_pfnTick = fn;
  m_pTickUser = pUser;
  m_Avcom.SetTickSource(fn, pUser);
}

// The installed tick source if there is one, else ZQ_GetTickMs; ticks are 32-bit, and the code
// here compares them through wrapping differences.
uint32_t CAVProcess::TickMs() const { return m_pfnTick != nullptr ? m_pfnTick(m_pTickUser) : ZQ_GetTickMs(); }

T_AvPacer CAVProcess::GetPacer() const { return m_pacer; }

// 0 for an invalid handle or when the socket's name cannot be read, else its bound local port.
uint16_t CAVProcess::LocalPortOf(plat::SockHandle s) {
  if (s < 0) return 0;
  plat::Ipv4Addr local;
  return plat::SockGetName(s, &local) == 0 ? local.port : 0;
}

// ---- Create and Close -------------------------------------------------------------------

void CAVProcess::ResetSendState() {
  // Frame counters and first-frame ticks restart, so after each open the timestamps count from 0
  // again and the send lag starts at 0.
  m_nVideoFrameCount.store(0);
  m_nAudioFrameCount.store(0);
  m_nFirstVideoMs = 0;
  m_bHaveFirstVideo = 0;
  m_nFirstAudioMs = 0;
  m_bHaveFirstAudio = 0;
}

int CAVProcess::Create(const char* remoteIp, int jitterBufferMs, const char* localIp, uint16_t basePort,
                       int FecMethod, int FecRatio, int FecGroupSize) {
  // The create lock keeps Create, Close and GetRtt from overlapping.
  CZQMutex createLock(m_pCreateLock);
  if (!m_bClosed.load() || localIp == nullptr) {
    LOGF_ERROR("CAVProcess create failed, close flag:%d, local ip:%p!", m_bClosed.load(),
               static_cast<const void*>(localIp));
    // An open connection is left exactly as it is.
    return 0;
  }
  // The role requested beforehand is fixed for this open; Release and the send paths read
  // m_nProcessType.
  m_nProcessType = m_nRequestedType;
  m_nSendErrors.store(0);
  ResetSendState();
  m_bVideoSendStarted = false;
  m_bAudioSendStarted = false;
  m_bOutputStarted = false;

  AvPacer_Reset(&m_pacer);
  // Clears a post left by the last Release, so the first paced wait is not cut short.
  m_pacingEvent.Reset();

  // Only sending roles take remote IDR requests, which the trampoline passes to
  // OnRemoteIdrRequest.
  if (m_nProcessType != kAvTypeRecvOnly) m_Avcom.SetIdrRequestCallback(&CAVProcess::IdrRequestTrampoline, this);

  if (m_nProcessType == kAvTypeSendOnly) {
    // A send-only connection creates no receive side; only the jitter setting is stored.
    m_recv.SetTiming(jitterBufferMs);
  } else {
    // When a Faulted check is true, its step is handled as failed; for m_recv the chosen step is
    // passed into its Create instead.
    const int failStep = Faulted(kAvStepRecvBuffer)        ? kAvRecvStepBuffer
                         : Faulted(kAvStepVideoRecvQueue) ? kAvRecvStepVideoQueue
                         : Faulted(kAvStepAudioRecvQueue) ? kAvRecvStepAudioQueue
                                                          : kAvRecvStepNone;
    if (m_recv.Create(jitterBufferMs, &m_recvSink, failStep) != 1) {
      Release();
      return 0;
    }
    // Set before the threads start, so a later failure makes Release post the quit and join them.
    m_bOutputStarted = true;
    m_nOutputIndex = 0;
    m_bVideoOutputRun.store(kRunning);
    m_VideoOutputThread[0].SetName("VideoOutputThr:0");
    if (Faulted(kAvStepVideoOutputThread) ||
        m_VideoOutputThread[0].Create2(&CAVProcess::VideoOutputThreadProc, &CAVProcess::StopVideoOutput, this,
                                       &m_nOutputIndex) != 1) {
      LOGF_ERROR("m_VideoOutputThread:%d create failed!.", 0);
      Release();
      return 0;
    }
    m_bAudioOutputRun.store(kRunning);
    m_AudioOutputThread[0].SetName("AudioOutputThr:0");
    if (Faulted(kAvStepAudioOutputThread) ||
        m_AudioOutputThread[0].Create2(&CAVProcess::AudioOutputThreadProc, &CAVProcess::StopAudioOutput, this,
                                       &m_nOutputIndex) != 1) {
      LOGF_ERROR("m_AudioOutputThread:%d create failed!.", 0);
      Release();
      return 0;
    }
  }

  if (m_nProcessType != kAvTypeRecvOnly) {
    // Free elements of each dual queue are filled by the Send*StreamData callers and pushed to the
    // full side; the send thread pops them and gives them back.
    if (!Faulted(kAvStepVideoSendQueue)) m_pVideoSendQueue = CreateDualQueue(kAvVideoSendPacks, kStreamPackBytes);
    if (m_pVideoSendQueue == nullptr) {
      LOGF_ERROR("MsgQCreate for video send failed!");
      Release();
      return 0;
    }
    if (!Faulted(kAvStepAudioSendQueue)) m_pAudioSendQueue = CreateDualQueue(kAvAudioSendPacks, kStreamPackBytes);
    if (m_pAudioSendQueue == nullptr) {
      LOGF_ERROR("MsgQCreate for audio send failed!");
      Release();
      return 0;
    }
    m_bVideoSendRun.store(kRunning);
    m_VideoSendThread.SetName("VideoSendRtpThr");
    // With m_bManualSend set, no send thread is created, yet the step counts as started.
    if (Faulted(kAvStepVideoSendThread) ||
        (!m_bManualSend &&
         m_VideoSendThread.Create(&CAVProcess::VideoSendThreadProc, &CAVProcess::StopVideoSend, this) != 1)) {
      LOGF_ERROR("m_VideoSendThread create failed!.");
      Release();
      return 0;
    }
    m_bVideoSendStarted = true;
    m_bAudioSendRun.store(kRunning);
    m_AudioSendThread.SetName("AudioSendRtpThr");
    if (Faulted(kAvStepAudioSendThread) ||
        (!m_bManualSend &&
         m_AudioSendThread.Create(&CAVProcess::AudioSendThreadProc, &CAVProcess::StopAudioSend, this) != 1)) {
      LOGF_ERROR("m_AudioSendThread create failed!.");
      Release();
      return 0;
    }
    m_bAudioSendStarted = true;
    // Start resets the watch state: level, steps and calm count 0.
    if (Faulted(kAvStepWatchThread) || m_watchThread.Start(&m_watch, WatchHooks()) != 1) {
      LOGF_ERROR("NetworkWatchThread Create failed");
      Release();
      return 0;
    }
  }

  // The peer: its host is fixed here; the receive threads learn only ports.
  uint32_t peerIp = 0;
  // A null remoteIp leaves the peer ip at 0, so every datagram is dropped and nothing is sent
  // while it stays 0; a string that is not IPv4 fails Create.
  if (remoteIp != nullptr && !plat::ParseIpv4(remoteIp, &peerIp)) {
    LOGF_ERROR("CAVProcess create failed, remote ip:%s is not an IPv4 address!", remoteIp);
    Release();
    return 0;
  }
  // Peer, open tick and ports are stored before any receive thread starts, since each thread reads
  // them once when it begins.
  m_nPeerIp.store(peerIp);
  m_nOpenMs = TickMs();
  AvPeerLife_Reset(&m_peerLife);
  // Port layout from basePort: audio at basePort, video at +2, nack at +3; e.g. 5000 gives 5000,
  // 5002 and 5003. A basePort of 0 leaves all three at 0, to be learnt from the peer's validated
  // packets.
  m_nAudioPort.store(basePort);
  m_nVideoPort.store(basePort != 0 ? static_cast<uint16_t>(basePort + 2) : 0);
  m_nVideoNackPort.store(basePort != 0 ? static_cast<uint16_t>(basePort + 3) : 0);
  // The copy is cut to fit and always terminated.
  std::strncpy(m_szLocalIp, localIp, sizeof m_szLocalIp - 1);
  m_szLocalIp[sizeof m_szLocalIp - 1] = '\0';

  m_Avcom.DisableVideoFua();
  m_Avcom.EnableDynamicFecGroupSize();
  // m_Avcom gets the delivery callbacks for received data and the three datagram senders, all with
  // this object as owner.
  if (Faulted(kAvStepFacade) ||
      m_Avcom.Create(FecMethod, FecRatio, FecGroupSize, &CAVProcess::RecvVideoData, &CAVProcess::RecvAudioData, this,
                     &CAVProcess::SendVideoDatagram, &CAVProcess::SendAudioDatagram, this,
                     &CAVProcess::SendVideoNackDatagram, this) != 1) {
    LOGF_ERROR("m_Avcom create failed!");
    Release();
    return 0;
  }

  // Audio opens first, then video; either failing fails Create.
  if (OpenStream(kAudio) != 1 || OpenStream(kVideo) != 1) {
    Release();
    return 0;
  }
  OpenStream(kVideoNack);  // the connection works without the request channel

  if (remoteIp != nullptr) {
    LOGF_DEBUG("CAVProcess Create success with Local Ip:%s Local port:%d  Remote Ip:%s  Remote Port:%d", localIp, 0,
               remoteIp, basePort);
  } else {
    LOGF_DEBUG("CAVProcess Create success with Local Ip:%s Local port:%d  Remote Ip:null  Remote Port:%d", localIp,
               0, basePort);
  }
  // Cleared last: until here, SendDatagram, the receive loops and RecvVideoData/RecvAudioData
  // discard everything.
  m_bClosed.store(0);
  return 1;
}

// Opens one socket and starts its receive thread: 1, or 0 (logged; for the
// request channel only a warning, with nothing of it left open).
int CAVProcess::OpenStream(Stream which) {
  // Each reference picks the stream's own socket, run flag, thread, fault step and local port, so
  // one body serves all three streams.
  std::atomic<plat::SockHandle>& sock =
      which == kVideo ? m_hVideoSock : which == kVideoNack ? m_hVideoNackSock : m_hAudioSock;
  std::atomic<uint32_t>& run =
      which == kVideo ? m_bVideoRecvRun : which == kVideoNack ? m_bVideoNackRecvRun : m_bAudioRecvRun;
  CZQThread& thread = which == kVideo ? m_VideoRecvThread : which == kVideoNack ? m_VideoNackRecvThread
                                                                                : m_AudioRecvThread;
  const int socketStep = which == kVideo ? kAvStepVideoSocket : which == kVideoNack ? kAvStepNackSocket
                                                                                    : kAvStepAudioSocket;
  const uint16_t localPort =
      which == kVideo ? m_nLocalVideoPort : which == kVideoNack ? m_nLocalVideoNackPort : m_nLocalAudioPort;

  plat::SockHandle s = plat::kInvalidSocket;
  // On failure UdpSocketInitFaulted has already closed the socket, so nothing is stored.
  if (UdpSocketInitFaulted(&s, m_szLocalIp, localPort, Faulted(socketStep)) != 0) {
    if (which == kAudio) {
      LOGF_ERROR("UdpSocketInit for audio media failed with port:%d!", localPort);
    } else if (which == kVideo) {
      LOGF_ERROR("UdpSocketInit for video media failed with port:%d!", localPort);
    } else {
      LOGF_WARN("UdpSocketInit for video nack failed with port:%d!", localPort);
    }
    return 0;
  }
  // Stored before the thread starts: the loop reads the handle each turn and ends once it is
  // invalid.
  sock.store(s);
  run.store(kRunning);
  ZQThreadProc1 proc = which == kVideo      ? &CAVProcess::VideoRecvThreadProc
                       : which == kVideoNack ? &CAVProcess::VideoNackRecvThreadProc
                                             : &CAVProcess::AudioRecvThreadProc;
  ZQStopProc1 stop = which == kVideo      ? &CAVProcess::StopVideoRecv
                     : which == kVideoNack ? &CAVProcess::StopVideoNackRecv
                                           : &CAVProcess::StopAudioRecv;
  thread.SetName(which == kVideo ? "VideoRecvThr" : which == kVideoNack ? "VideoNackRecvThr" : "AudioRecvThr");
  const int threadStep = which == kVideo      ? kAvStepVideoRecvThread
                         : which == kVideoNack ? kAvStepNackRecvThread
                                               : kAvStepAudioRecvThread;
  if (Faulted(threadStep) || thread.Create(proc, stop, this) != 1) {
    if (which == kAudio) {
      LOGF_ERROR("m_AudioRecvThread create failed!");
    } else if (which == kVideo) {
      LOGF_ERROR("m_VideoRecvThread create failed!");
    } else {
      // The socket stays: requests and reports still go out on it.
      LOGF_WARN("m_VideoNackRecvThread create failed!");
    }
    run.store(0);
    return 0;
  }
  return 1;
}

// Puts a quit element on the full side, so a send thread that pops it ends even while its queue
// holds nothing else; the send thread does not give it back to the free side.
void CAVProcess::QueueQuit(DualQueId queue) {
  if (queue == nullptr) return;
  unsigned char* e = PopFreePack(queue);
  if (e == nullptr) return;  // every element queued: the cleared run flag ends the thread
  StreamPack* p = StreamPackOf(e);
  p->type = kStreamPackQuit;
  p->length = 0;
  PushFullPack(queue, e);
}

// Undoes whatever part of Create succeeded; Create calls it on each failure and Close calls it
// too. Order: receive flags and socket shutdown, facade, watch, send threads, output threads, then
// joining the receive threads, and only after that closing the sockets and freeing the queues and
// m_recv the threads used.
void CAVProcess::Release() {
  // Stop the receive threads first: mark them, then wake their polls. The
  // descriptors stay open until the threads are gone.
  m_bVideoRecvRun.store(0);
  m_bVideoNackRecvRun.store(0);
  m_bAudioRecvRun.store(0);
  for (plat::SockHandle s : {m_hVideoSock.load(), m_hVideoNackSock.load(), m_hAudioSock.load()}) {
    if (s >= 0) plat::SockShutdownBoth(s);
  }

  m_Avcom.Destroy();

  m_watchThread.Stop();  // wakes it at once

  if (m_nProcessType != kAvTypeRecvOnly) {
    // Quit elements go first. The cleared flag then stops a thread that pops a media element
    // instead, and that element goes back to the free side.
    QueueQuit(m_pVideoSendQueue);
    QueueQuit(m_pAudioSendQueue);
    m_bVideoSendRun.store(0);
    // Posting all three events ends any pacing or idle wait, so the joins below do not wait out a
    // timeout.
    m_pacingEvent.Post();
    m_videoSendWake.Post();
    m_audioSendWake.Post();
    if (m_bVideoSendStarted) m_VideoSendThread.Close();
    m_bAudioSendRun.store(0);
    if (m_bAudioSendStarted) m_AudioSendThread.Close();
    m_bVideoSendStarted = false;
    m_bAudioSendStarted = false;
  }
  if (m_nProcessType != kAvTypeSendOnly && m_bOutputStarted) {
    // m_recv gets its quit before the flags clear and the wakes end the idle waits.
    m_recv.PostQuit();
    m_bVideoOutputRun.store(0);
    m_bAudioOutputRun.store(0);
    m_videoOutputWake.Post();
    m_audioOutputWake.Post();
    m_VideoOutputThread[0].Close();
    m_AudioOutputThread[0].Close();
    m_bOutputStarted = false;
  }

  m_VideoRecvThread.Close();
  m_VideoNackRecvThread.Close();
  m_AudioRecvThread.Close();

  for (std::atomic<plat::SockHandle>* sock : {&m_hVideoSock, &m_hVideoNackSock, &m_hAudioSock}) {
    // The exchange closes each socket once, and SendDatagram then sees the handle as invalid.
    const plat::SockHandle s = sock->exchange(plat::kInvalidSocket);
    if (s >= 0) plat::SockClose(s);
  }

  // Queues and m_recv go last, after every thread that used them has been joined.
  if (m_pVideoSendQueue != nullptr) DestroyDualQueue(&m_pVideoSendQueue);
  if (m_pAudioSendQueue != nullptr) DestroyDualQueue(&m_pAudioSendQueue);
  m_recv.Destroy();
}

// Takes the create lock and both send locks, in this order, so no Create, GetRtt or
// Send*StreamData call runs while the connection is torn down; a second Close finds m_bClosed set
// and returns.
void CAVProcess::Close() {
  CZQMutex createLock(m_pCreateLock);
  CZQMutex videoLock(m_pVideoSendLock);
  CZQMutex audioLock(m_pAudioSendLock);
  if (m_bClosed.load()) return;
  // Set before Release, so callbacks still running drop their data.
  m_bClosed.store(1);
  ResetSendState();
  // Peer and ports go back to 0, so SendDatagram sends nothing and the next Create starts from its
  // own values.
  m_nPeerIp.store(0);
  m_nVideoPort.store(0);
  m_nVideoNackPort.store(0);
  m_nAudioPort.store(0);
  m_szLocalIp[0] = '\0';
  m_nLocalVideoPort = 0;
  m_nLocalVideoNackPort = 0;
  m_nLocalAudioPort = 0;
  Release();
}

// ---- Sockets ------------------------------------------------------------------------------

int CAVProcess::UdpSocketInit(plat::SockHandle* pSock, const char* localIp, uint16_t localPort) {
  return UdpSocketInitFaulted(pSock, localIp, localPort, false);
}

// Creates a UDP socket, asks for kAvSocketBufferBytes in each direction, sets address reuse, binds
// and makes it non-blocking. Buffer sizes only draw warnings; a failure in any later step closes
// the socket and returns -1.
int CAVProcess::UdpSocketInitFaulted(plat::SockHandle* pSock, const char* localIp, uint16_t localPort,
                                     bool fault) {
  *pSock = plat::SockCreate(plat::SockType::kUdp);
  if (*pSock < 0) {
    LOGF_ERROR("create socket error, return %d", *pSock);
    *pSock = plat::kInvalidSocket;
    return -1;
  }
  const plat::SockHandle s = *pSock;
  auto fail = [pSock]() {
    UdpSocketClose(pSock);
    return -1;
  };

  // The line gives the size granted, which is what the socket can hold.
  int real = 0;
  // Each chain stops at the first failing call; a short grant is logged only by the first socket
  // in the process to get one, until AvSocketBuffer_WarnAgain.
  if (plat::SockSetRecvBuf(s, kAvSocketBufferBytes) != 0) {
    LOGF_WARN("setsockopt SO_RCVBUF set to:%d failed!!", kAvSocketBufferBytes);
  } else if (plat::SockGetRecvBuf(s, &real) != 0) {
    LOGF_WARN("getsockopt SO_RCVBUF(set:%d) failed!", kAvSocketBufferBytes);
  } else if (AvSocketBuffer_Granted(real) < kAvSocketBufferBytes && g_rcvBufShortLogged.exchange(1) == 0) {
    LOGF_WARN("Warining: Try to setsockopt SO_RCVBUF to:%d failed, real:%d!", kAvSocketBufferBytes,
              AvSocketBuffer_Granted(real));
  }
  if (plat::SockSetSendBuf(s, kAvSocketBufferBytes) != 0) {
    LOGF_WARN("setsockopt SO_SNDBUF set to:%d failed!", kAvSocketBufferBytes);
  } else if (plat::SockGetSendBuf(s, &real) != 0) {
    LOGF_WARN("getsockopt SO_SNDBUF(set:%d) failed!", kAvSocketBufferBytes);
  } else if (AvSocketBuffer_Granted(real) < kAvSocketBufferBytes && g_sndBufShortLogged.exchange(1) == 0) {
    LOGF_WARN("Warining: Try to setsockopt SO_SNDBUF to:%d failed, real:%d!", kAvSocketBufferBytes,
              AvSocketBuffer_Granted(real));
  }

  if (plat::SockSetReuseAddr(s, true) != 0) {
    LOGF_ERROR("setsockopt SO_REUSEADDR failed");
    return fail();
  }

  // Nothing like SIO_UDP_CONNRESET is needed: an unconnected UDP socket
  // here does not turn an ICMP port-unreachable into a receive error.

  plat::Ipv4Addr local;
  local.port = localPort;
  bool parsed = true;
  // A null or empty localIp skips parsing and keeps local.ip as constructed; a multicast address
  // is replaced by 0 before bind.
  if (localIp != nullptr && localIp[0] != '\0') {
    parsed = plat::ParseIpv4(localIp, &local.ip);
    if (parsed && IsMulticast(local.ip)) local.ip = 0;
  }
  // A forced failure and a parse failure both report EADDRNOTAVAIL, so the log reads the same as a
  // bind refused for an unusable address.
  if (fault) plat::SockSetLastError(EADDRNOTAVAIL);
  if (fault || !parsed || plat::SockBind(s, local) != 0) {
    if (!parsed) plat::SockSetLastError(EADDRNOTAVAIL);
    LOGF_ERROR("bind error = %d, with port:%d", plat::SockLastError(), localPort);
    return fail();
  }

  if (plat::SockSetNonBlocking(s, true) != 0) {
    LOGF_ERROR("Set socket to unblock failed!! errno=%d", plat::SockLastError());
    return fail();
  }
  return 0;
}

// Ignores null and invalid handles; the handle becomes invalid on close, so a second call does
// nothing.
void CAVProcess::UdpSocketClose(plat::SockHandle* pSock) {
  if (pSock == nullptr || *pSock < 0) return;
  plat::SockClose(*pSock);
  *pSock = plat::kInvalidSocket;
}

// Interrupt test for UdpRecvFrom: the receive gives up once the connection is closed.
int CAVProcess::ClosedInterrupted(void* pOwner) { return static_cast<CAVProcess*>(pOwner)->IsClosed(); }

// Receives one datagram into buf, giving up when IsClosed turns nonzero, and returns the
// interruptible receive's count.
int CAVProcess::UdpRecvFrom(plat::SockHandle s, uint8_t* buf, plat::Ipv4Addr* pFrom) {
  plat::Ipv4Addr from;
  int fromLen = 16;
  const int n = single_RecvFromInterruptible(s, buf, &from, &fromLen, &CAVProcess::ClosedInterrupted, this);
  if (pFrom != nullptr) *pFrom = from;  // 0.0.0.0:0 when nothing was received
  return n;
}

// Returns 0 without sending for a null or empty buffer, -1 with *pErr at 1 when the send call
// fails, else the bytes sent.
int CAVProcess::UdpSendTo(uint32_t peerIp, uint16_t port, plat::SockHandle s, const uint8_t* pData, int nLen,
                          int* pErr) {
  if (pErr != nullptr) *pErr = 0;
  if (pData == nullptr || nLen <= 0) {
    LOGF_ERROR("Point is NULL! buffer:%p buflen:%d", static_cast<const void*>(pData), nLen);
    return 0;
  }
  plat::Ipv4Addr to;
  to.ip = peerIp;
  to.port = port;
  const int n = plat::SockSendTo(s, pData, nLen, to);
  if (n == -1) {
    if (pErr != nullptr) *pErr = 1;
    LOGF_DEBUG("rtp SOCKET send err, ErrNo=%d", plat::SockLastError());
    return -1;
  }
  return n;
}

// runs on whichever thread runs the facade's send path
int CAVProcess::SendDatagram(Stream which, int nLen, const uint8_t* pData) {
  // Socket, peer and port are read without locks: the receive threads may move the port at any
  // time, and each datagram goes to whichever port is current then. Returns 0 without sending
  // while closed or while the peer or its port is unknown. Only video send failures feed
  // m_nSendErrors, the count the network watch reads.
  const plat::SockHandle s =
      (which == kVideo ? m_hVideoSock : which == kVideoNack ? m_hVideoNackSock : m_hAudioSock).load();
  const uint32_t ip = m_nPeerIp.load(std::memory_order_relaxed);
  const uint16_t port =
      (which == kVideo ? m_nVideoPort : which == kVideoNack ? m_nVideoNackPort : m_nAudioPort).load(
          std::memory_order_relaxed);
  if (s < 0 || m_bClosed.load() || ip == 0 || port == 0) return 0;
  int err = 0;
  const int n = UdpSendTo(ip, port, s, pData, nLen, &err);
  if (which == kVideo && n < 0 && err == 1) m_nSendErrors.fetch_add(1, std::memory_order_relaxed);
  return n;
}

// Facade callbacks: pOwner is the this given to m_Avcom.Create, and a null owner sends nothing.
int CAVProcess::SendVideoDatagram(int nLen, const uint8_t* pData, void* pOwner, int) {
  return pOwner != nullptr ? static_cast<CAVProcess*>(pOwner)->SendDatagram(kVideo, nLen, pData) : 0;
}

int CAVProcess::SendVideoNackDatagram(int nLen, const uint8_t* pData, void* pOwner, int) {
  return pOwner != nullptr ? static_cast<CAVProcess*>(pOwner)->SendDatagram(kVideoNack, nLen, pData) : 0;
}

int CAVProcess::SendAudioDatagram(int nLen, const uint8_t* pData, void* pOwner, int) {
  return pOwner != nullptr ? static_cast<CAVProcess*>(pOwner)->SendDatagram(kAudio, nLen, pData) : 0;
}

// Lets m_Avcom reach OnRemoteIdrRequest through a plain function pointer.
void CAVProcess::IdrRequestTrampoline(void* pOwner) {
  if (pOwner != nullptr) static_cast<CAVProcess*>(pOwner)->OnRemoteIdrRequest();
}

// ---- Receive threads -------------------------------------------------------------------------

int CAVProcess::RecvInterrupted(void* pRunFlag) {
  // The user pointer is the loop's own run flag, so a Stop proc or Release ends just that receive.
  return static_cast<std::atomic<uint32_t>*>(pRunFlag)->load() != kRunning ? 1 : 0;
}

// Body of each receive thread. It receives into its own heap buffer and drops what is not from the
// peer. It follows a port move once the reports allow it, hands the rest to m_Avcom, and learns
// the peer's port from accepted packets. The shared port it updates is the one SendDatagram sends
// to on this stream.
uint32_t CAVProcess::RecvLoop(Stream which) {
  std::atomic<plat::SockHandle>& sock =
      which == kVideo ? m_hVideoSock : which == kVideoNack ? m_hVideoNackSock : m_hAudioSock;
  std::atomic<uint32_t>& run =
      which == kVideo ? m_bVideoRecvRun : which == kVideoNack ? m_bVideoNackRecvRun : m_bAudioRecvRun;
  std::atomic<uint16_t>& port = which == kVideo ? m_nVideoPort : which == kVideoNack ? m_nVideoNackPort : m_nAudioPort;

  uint8_t* buf = static_cast<uint8_t*>(std::malloc(kZqRecvBufferBytes));
  if (buf == nullptr) {
    LOGF_ERROR("Malloc mem for recv failed!");
    return 0;
  }
  uint32_t errors = 0;     // consecutive receive errors
  uint32_t oversized = 0;  // datagrams dropped for their length
  // Whom this socket obeys: Create stored the peer before it started the
  // thread; the current port counts as heard when the connection opened.
  T_AvPeerPort peer{};
  AvPeerPort_Reset(&peer, m_nPeerIp.load(std::memory_order_relaxed), port.load(std::memory_order_relaxed),
                   m_nOpenMs);
  ZQLogThin oversizedThin;  // the peer sends them: thinned on the tick
  // The receive waits for datagrams from the start, also while Create is
  // still running (what arrives then is dropped below): interrupted only
  // when the thread is asked to end, it never spins.
  while (run.load() == kRunning) {
    const plat::SockHandle s = sock.load();
    if (s < 0) break;
    plat::Ipv4Addr from;
    int fromLen = 16;
    const int n = single_RecvFromInterruptible(s, buf, &from, &fromLen, &CAVProcess::RecvInterrupted, &run);
    if (n < 0) {
      const int err = ZqNetErrno();
      // Errors while stopping or closed are not counted; the loop condition decides what happens
      // next.
      if (run.load() != kRunning || m_bClosed.load()) continue;
      if (err == -EMSGSIZE) {
        // Consumed and dropped whole; not a fault of the socket.
        ++oversized;
        ZQ_LOGF_THINNED(LOG_WARN, &oversizedThin, TickMs(), "Recv datagram longer than %d bytes dropped, count:%u!",
                        kZqRecvBufferBytes, oversized);
        continue;
      }
      // Logs the first error and then one in every kAvRecvErrorLogEvery, and backs off each time
      // so a failing socket does not spin; any successful receive resets the count.
      if (errors++ % kAvRecvErrorLogEvery == 0) {
        if (which == kVideo) {
          LOGF_ERROR("Video socket recv failed:%d!", n);
        } else if (which == kVideoNack) {
          LOGF_ERROR("Video nack socket recv failed:%d!", n);
        }
      }
      ZQ_SleepMs(kAvRecvErrorBackoffMs);
      continue;
    }
    errors = 0;
    // Empty datagrams, and those arriving before Create finishes or after Close, are dropped.
    if (n == 0 || m_bClosed.load()) continue;
    // Only the peer's current port reaches the facade; another port of its
    // host is looked at, not obeyed, until it may take over.
    const uint32_t now = TickMs();
    const int verdict = AvPeerPort_Classify(&peer, from);
    if (verdict == kAvPeerDrop) continue;
    // A datagram from another port of the peer's host reaches the facade only if it is a report
    // and OnReport moves the socket to that port; anything else is dropped.
    if (verdict == kAvPeerCheck) {
      const int report = which == kVideo       ? m_Avcom.IsVideoReport(n, buf)
                         : which == kVideoNack ? m_Avcom.IsVideoNackReport(n, buf)
                                               : m_Avcom.IsAudioReport(n, buf);
      if (!report || !AvPeerPort_OnReport(&peer, from.port, now, &m_peerLife)) continue;
      // Published so SendDatagram switches to the new port at once.
      port.store(peer.port, std::memory_order_relaxed);
      LOGF_INFO("Peer %s port moved to:%d after the old one fell quiet!",
                which == kVideo ? "video" : which == kVideoNack ? "video nack" : "audio", peer.port);
    }
    int validated = 0;
    int accepted = 0;
    if (which == kVideo) {
      accepted = m_Avcom.InputVideoPacketChecked(n, buf, &validated);
    } else if (which == kVideoNack) {
      accepted = m_Avcom.InputVideoNackPacketChecked(n, buf, &validated);
    } else {
      accepted = m_Avcom.InputAudioPacketChecked(n, buf, &validated);
    }
    // Only packets the facade accepted may teach or settle the port, and validated says whether
    // its check passed.
    if (accepted == 1) {
      const uint16_t current = port.load(std::memory_order_relaxed);
      const uint16_t next = AvPeerPort_OnTaken(&peer, from, validated, now, &m_peerLife);
      // Stored only on a change, i.e. when a port is first learnt.
      if (next != current) port.store(next, std::memory_order_relaxed);
    }
  }
  std::free(buf);
  return 0;
}

// Thread entry points: each runs RecvLoop for its stream, or returns 0 with no owner.
uint32_t CAVProcess::VideoRecvThreadProc(void* pOwner) {
  return pOwner != nullptr ? static_cast<CAVProcess*>(pOwner)->RecvLoop(kVideo) : 0;
}

uint32_t CAVProcess::VideoNackRecvThreadProc(void* pOwner) {
  return pOwner != nullptr ? static_cast<CAVProcess*>(pOwner)->RecvLoop(kVideoNack) : 0;
}

uint32_t CAVProcess::AudioRecvThreadProc(void* pOwner) {
  return pOwner != nullptr ? static_cast<CAVProcess*>(pOwner)->RecvLoop(kAudio) : 0;
}

// The receive threads' stop procs only clear the run flag; the interruptible receive notices it.
int CAVProcess::StopVideoRecv(void* pOwner) {
  static_cast<CAVProcess*>(pOwner)->m_bVideoRecvRun.store(0);
  return 0;
}

int CAVProcess::StopVideoNackRecv(void* pOwner) {
  static_cast<CAVProcess*>(pOwner)->m_bVideoNackRecvRun.store(0);
  return 0;
}

int CAVProcess::StopAudioRecv(void* pOwner) {
  static_cast<CAVProcess*>(pOwner)->m_bAudioRecvRun.store(0);
  return 0;
}

// ---- Network watch ------------------------------------------------------------------------------

T_NetWatchHooks CAVProcess::WatchHooks() {
  // Captureless lambdas convert to the hooks' plain function pointers, and each casts user back to
  // this object.
  T_NetWatchHooks h{};
  h.getNetStatistics = [](void* user, T_NetStatistics* out) {
    return static_cast<CAVProcess*>(user)->GetNetStatistics(out);
  };
  // Virtual: the terminal asks its owner.
  h.setFrameDropInterval = [](void* user, int interval) {
    return static_cast<CAVProcess*>(user)->SetFrameDropInterval(interval);
  };
  h.setRedundancyOffset = [](void* user, uint8_t percent) {
    static_cast<CAVProcess*>(user)->m_Avcom.SetVideoRedundancyOffset(percent);
  };
  h.getSendErrorCount = [](void* user) {
    return static_cast<CAVProcess*>(user)->m_nSendErrors.load(std::memory_order_relaxed);
  };
  h.user = this;
  return h;
}

// runs on the watch thread
void CAVProcess::AdjustFrameDropInterval(int sendErrorsChanged, uint32_t step) {
  // Builds fresh hooks for each call and lets NetWatch_Adjust change m_watch through them.
  const T_NetWatchHooks hooks = WatchHooks();
  NetWatch_Adjust(&m_watch, &hooks, sendErrorsChanged, step);
}

int CAVProcess::GetNetStatistics(T_NetStatistics* pStat) { return m_Avcom.GetNetStatistics(pStat); }

// Each non-null pointer receives its loss rate from m_Avcom; null ones are skipped.
void CAVProcess::GetLossRates(float* videoPeerLoss, float* videoLocalLoss, float* audioPeerLoss,
                              float* audioLocalLoss) {
  if (videoPeerLoss != nullptr) *videoPeerLoss = static_cast<float>(m_Avcom.GetVideoPeerLoss());
  if (videoLocalLoss != nullptr) *videoLocalLoss = static_cast<float>(m_Avcom.GetVideoLocalLoss());
  if (audioPeerLoss != nullptr) *audioPeerLoss = static_cast<float>(m_Avcom.GetAudioPeerLoss());
  if (audioLocalLoss != nullptr) *audioLocalLoss = static_cast<float>(m_Avcom.GetAudioLocalLoss());
}

// Under the create lock, so m_Avcom is not read while Create or Close runs; 0 while closed.
int CAVProcess::GetRtt() {
  CZQMutex createLock(m_pCreateLock);
  return m_bClosed.load() ? 0 : static_cast<int>(m_Avcom.GetRtt());
}

// Each non-null pointer receives its bitrate from m_Avcom; null ones are skipped.
void CAVProcess::GetBitrates(float* videoSend, float* videoRecv, float* audioSend, float* audioRecv) {
  if (videoSend != nullptr) *videoSend = m_Avcom.GetVideoSendBitrate();
  if (videoRecv != nullptr) *videoRecv = m_Avcom.GetVideoRecvBitrate();
  if (audioSend != nullptr) *audioSend = m_Avcom.GetAudioSendBitrate();
  if (audioRecv != nullptr) *audioRecv = m_Avcom.GetAudioRecvBitrate();
}

// ---- Receive half (receiving roles) --------------------------------------------------------------

// runs on the facade's video delivery worker
void CAVProcess::RecvVideoData(int32_t nLen, const uint8_t* pData, void* pOwner) {
  // Hands each whole video unit from m_Avcom to m_recv; the output thread is woken only when
  // EnterVideo reports kAvEnterQueued.
  CAVProcess* self = static_cast<CAVProcess*>(pOwner);
  if (self == nullptr || pData == nullptr || self->m_bClosed.load()) return;
  if (self->m_recv.EnterVideo(pData, nLen, self->m_nProcessType, self->TickMs()) == kAvEnterQueued) {
    self->m_videoOutputWake.Post();
  }
}

// runs on the facade's audio delivery worker
void CAVProcess::RecvAudioData(int32_t nLen, const uint8_t* pData, void* pOwner) {
  // Same for audio, waking the audio output thread.
  CAVProcess* self = static_cast<CAVProcess*>(pOwner);
  if (self == nullptr || pData == nullptr || self->m_bClosed.load()) return;
  if (self->m_recv.EnterAudio(pData, nLen, self->m_nProcessType, self->TickMs()) == kAvEnterQueued) {
    self->m_audioOutputWake.Post();
  }
}

// runs on "VideoOutputThr:0" or "AudioOutputThr:0"
uint32_t CAVProcess::OutputLoop(int audio) {
  // Runs output steps until the run flag clears or a step reports kAvOutputQuit; the flag is
  // passed into each step so it can stop early too.
  const std::atomic<uint32_t>* run = audio ? &m_bAudioOutputRun : &m_bVideoOutputRun;
  CZQEvent& wake = audio ? m_audioOutputWake : m_videoOutputWake;
  while (run->load() == kRunning) {
    const int r = audio ? m_recv.AudioOutputStep(TickMs(), run) : m_recv.VideoOutputStep(TickMs(), run);
    if (r == kAvOutputQuit) break;
    // A new block ends the wait at once; a block the jitter buffer holds is
    // looked at again after the short pause.
    if (r == kAvOutputIdle) {
      const DualQueId queue = audio ? m_recv.AudioQueue() : m_recv.VideoQueue();
      wake.WaitTime(queue != nullptr && FrontFullPack(queue) != nullptr ? kAvJitterIdleMs : kAvIdleWaitMs);
    }
  }
  return 0;
}

uint32_t CAVProcess::VideoOutputThreadProc(void* pOwner, void* pIndex) {
  CAVProcess* self = static_cast<CAVProcess*>(pOwner);
  // Create passes m_nOutputIndex set to 0, and only output thread 0 exists; any other index is
  // refused.
  if (self == nullptr || pIndex == nullptr || *static_cast<int32_t*>(pIndex) != 0) {
    LOGF_ERROR("Point is NULL!, Thread:%d", pIndex != nullptr ? *static_cast<int32_t*>(pIndex) : -1);
    return static_cast<uint32_t>(-1);
  }
  return self->OutputLoop(0);
}

uint32_t CAVProcess::AudioOutputThreadProc(void* pOwner, void* pIndex) {
  CAVProcess* self = static_cast<CAVProcess*>(pOwner);
  if (self == nullptr || pIndex == nullptr || *static_cast<int32_t*>(pIndex) != 0) {
    LOGF_ERROR("Point is NULL!, Thread:%d", pIndex != nullptr ? *static_cast<int32_t*>(pIndex) : -1);
    return static_cast<uint32_t>(-1);
  }
  return self->OutputLoop(1);
}

// Same index check as the thread proc; a refused call leaves the thread running.
int CAVProcess::StopVideoOutput(void* pOwner, void* pIndex) {
  if (pOwner == nullptr || pIndex == nullptr || *static_cast<int32_t*>(pIndex) != 0) {
    LOGF_ERROR("Point is NULL!, Thread:%d", pIndex != nullptr ? *static_cast<int32_t*>(pIndex) : -1);
    return -1;
  }
  CAVProcess* self = static_cast<CAVProcess*>(pOwner);
  self->m_bVideoOutputRun.store(0);
  self->m_videoOutputWake.Post();  // out of its idle wait at once
  return 0;
}

int CAVProcess::StopAudioOutput(void* pOwner, void* pIndex) {
  if (pOwner == nullptr || pIndex == nullptr || *static_cast<int32_t*>(pIndex) != 0) {
    LOGF_ERROR("Point is NULL!, Thread:%d", pIndex != nullptr ? *static_cast<int32_t*>(pIndex) : -1);
    return -1;
  }
  CAVProcess* self = static_cast<CAVProcess*>(pOwner);
  self->m_bAudioOutputRun.store(0);
  self->m_audioOutputWake.Post();  // out of its idle wait at once
  return 0;
}

// ---- Send path -----------------------------------------------------------------------------

// runs on the encode thread
void CAVProcess::SendVideoStreamData(const uint8_t* buf, uint32_t unLen) {
  // Cuts one encoded frame into pieces of kVideoPieceBytes, the last one shorter, and queues each
  // with the frame number, piece index and count. Example: were kVideoPieceBytes 1000, a 2500-byte
  // frame would give 3 pieces of 1000, 1000 and 500 bytes. The send lock keeps each frame's pieces
  // together in the queue and keeps Close from freeing the queue meanwhile.
  CZQMutex lock(m_pVideoSendLock);
  if (m_bClosed.load() || m_nProcessType == kAvTypeRecvOnly) return;
  if (unLen == 0 || buf == nullptr || m_pVideoSendQueue == nullptr) {
    LOGF_ERROR("SendVideoStreamData failed unLen:%d, buf:%p!", unLen, static_cast<const void*>(buf));
    return;
  }
  const uint32_t now = TickMs();
  // The first frame after open fixes time 0; timestamps are ms since then, taken through int32 so
  // they stay right across the tick wrap.
  if (!m_bHaveFirstVideo) {
    m_nFirstVideoMs = now;
    m_bHaveFirstVideo = 1;
  }
  const int64_t timestamp = static_cast<int32_t>(now - m_nFirstVideoMs);
  const uint32_t frame = m_nVideoFrameCount.load(std::memory_order_relaxed);
  const uint32_t count = (unLen + kVideoPieceBytes - 1) / kVideoPieceBytes;
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char* e = PopFreePack(m_pVideoSendQueue);
    // A piece without a free element is skipped while the frame still counts, so the frame goes
    // out without that piece.
    if (e == nullptr) {
      LOGF_WARN("Empty pack is exhaust when call mfSendVideo!");
      continue;
    }
    const uint32_t len = i + 1 < count ? kVideoPieceBytes : unLen - kVideoPieceBytes * i;
    StreamPack* p = StreamPackOf(e);
    p->type = kStreamPackVideo;
    p->length = len;
    p->reserved = 0;
    p->arrivalSec = 0;
    p->arrivalUsec = 0;
    p->pieceCount = count;
    p->frameNumber = frame;
    p->pieceIndex = i;
    p->streamIndex = 0;
    p->timestampMs = timestamp;
    p->ptsMs = timestamp;
    std::memcpy(p->payload, buf + static_cast<size_t>(kVideoPieceBytes) * i, len);
    PushFullPack(m_pVideoSendQueue, e);
    // The send thread starts on the first piece while the rest are copied;
    // the last one wakes it again in case it emptied the queue meanwhile.
    if (i == 0 || i + 1 == count) m_videoSendWake.Post();
  }
  // Advanced once all pieces are queued; the send thread subtracts a frame's number from this to
  // get its lag.
  m_nVideoFrameCount.store(frame + 1, std::memory_order_relaxed);
}

// runs on the audio capture thread
void CAVProcess::SendAudioStreamData(uint32_t unLen, const uint8_t* buf) {
  // One capture frame fills one queue element; frames of kAudioFrameLimitBytes or more are
  // refused, as is every frame while closed or receive-only.
  CZQMutex lock(m_pAudioSendLock);
  if (m_bClosed.load() || m_nProcessType == kAvTypeRecvOnly) return;
  if (unLen == 0 || buf == nullptr || m_pAudioSendQueue == nullptr) {
    LOGF_ERROR("SendAudioStreamData failed unLen:%d, buf:%p!", unLen, static_cast<const void*>(buf));
    return;
  }
  if (unLen >= kAudioFrameLimitBytes) {
    LOGF_ERROR("SendAudioStreamData failed unLen:%d is too big!", unLen);
    return;
  }
  const uint32_t now = TickMs();
  if (!m_bHaveFirstAudio) {
    m_nFirstAudioMs = now;
    m_bHaveFirstAudio = 1;
  }
  const int64_t timestamp = static_cast<int32_t>(now - m_nFirstAudioMs);
  const uint32_t frame = m_nAudioFrameCount.load(std::memory_order_relaxed);
  unsigned char* e = PopFreePack(m_pAudioSendQueue);
  if (e == nullptr) {
    LOGF_WARN("Empty pack is exhaust when call SendAudioStreamData!");
  } else {
    StreamPack* p = StreamPackOf(e);
    p->type = kStreamPackAudio;
    p->length = unLen;
    p->reserved = 0;
    p->arrivalSec = 0;
    p->arrivalUsec = 0;
    p->pieceCount = 1;
    p->frameNumber = frame;
    p->pieceIndex = 0;
    p->streamIndex = 0;
    p->timestampMs = timestamp;
    p->ptsMs = timestamp;
    std::memcpy(p->payload, buf, unLen);
    PushFullPack(m_pAudioSendQueue, e);
    m_audioSendWake.Post();
  }
  // The number advances even when no element was free, so a gap in frame numbers marks a dropped
  // frame.
  m_nAudioFrameCount.store(frame + 1, std::memory_order_relaxed);
}

// Sets the pacing interval to 1000 / frameRate in whole ms: 25 fps gives 40 and 30 gives 33. Rates
// above 1000 give 0, which turns pacing off; 0 is refused and keeps the old interval.
void CAVProcess::SetVideoFrameRateForSmoother(uint32_t frameRate) {
  if (frameRate == 0) {
    LOGF_ERROR("SetVideoFrameRateForSmoother with invalid framerate:%d!", 0);
    return;
  }
  m_nFrameIntervalMs.store(1000u / frameRate, std::memory_order_relaxed);
  LOGF_INFO("SetVideoFrameRateForSmoother with framerate:%d!", frameRate);
}

// Builds header and payload in a stack block and gives it to m_Avcom.SendVideo, which sends
// through SendVideoDatagram. Pieces over kStreamPackPayloadBytes, and any piece while closed, are
// dropped. Timestamps keep their low 32 bits, and piece count and index their low 16.
void CAVProcess::SendVideoPiece(const uint8_t* pPiece, uint32_t nLen, int64_t timestampMs, int64_t ptsMs,
                                uint32_t frameNumber, uint32_t pieceCount, uint32_t pieceIndex,
                                uint8_t streamIndex) {
  if (m_bClosed.load() || nLen > kStreamPackPayloadBytes) return;
  uint8_t block[kStreamPackHeaderBytes + kStreamPackPayloadBytes];
  StreamPackHeader h{};
  h.payloadLen = nLen;
  h.timestamp = static_cast<uint32_t>(timestampMs);
  h.pts = static_cast<uint32_t>(ptsMs);
  h.frameNumber = frameNumber;
  h.pieceCount = static_cast<uint16_t>(pieceCount);
  h.pieceIndex = static_cast<uint16_t>(pieceIndex);
  h.kind = kStreamKindMedia;
  h.streamIndex = streamIndex;
  h.media = kStreamMediaVideo;
  StreamPackHeader_Write(block, &h);
  std::memcpy(block + kStreamPackHeaderBytes, pPiece, nLen);
  m_Avcom.SendVideo(static_cast<int32_t>(nLen) + kStreamPackHeaderBytes, block, pieceCount, pieceIndex);
}

// Same framing for audio: a single piece, with pts equal to the timestamp.
void CAVProcess::SendAudioFrame(const uint8_t* pFrame, uint32_t nLen, int64_t timestampMs, uint8_t streamIndex) {
  if (m_bClosed.load() || nLen > kStreamPackPayloadBytes) return;
  uint8_t block[kStreamPackHeaderBytes + kStreamPackPayloadBytes];
  StreamPackHeader h{};
  h.payloadLen = nLen;
  h.timestamp = static_cast<uint32_t>(timestampMs);
  h.pts = static_cast<uint32_t>(timestampMs);
  h.kind = kStreamKindMedia;
  h.streamIndex = streamIndex;
  h.media = kStreamMediaAudio;
  StreamPackHeader_Write(block, &h);
  std::memcpy(block + kStreamPackHeaderBytes, pFrame, nLen);
  m_Avcom.SendAudio(static_cast<int32_t>(nLen) + kStreamPackHeaderBytes, block);
}

// runs on "VideoSendRtpThr"
int CAVProcess::ProcessVideoSend(uint32_t* pWaitMs) {
  // One send step: pops an element, sends it if it is a video piece, and gives the element back.
  // kAvSendQuit ends the thread, kAvSendEmpty means wait for work, and kAvSendDone means go on
  // after *pWaitMs when that is not 0. The pacer runs BeginPiece before each piece, WaitAfterPiece
  // after the others and EndFrame after the last.
  if (pWaitMs != nullptr) *pWaitMs = 0;
  DualQueId queue = m_pVideoSendQueue;
  if (queue == nullptr || m_bVideoSendRun.load() != kRunning) return kAvSendQuit;
  unsigned char* e = PopFullPack(queue);
  if (e == nullptr) return kAvSendEmpty;
  StreamPack* p = StreamPackOf(e);
  if (p->type == kStreamPackQuit) return kAvSendQuit;  // the quit element is not returned
  // The flag may clear after the pop, so the element goes back to the free side before quitting.
  if (m_bVideoSendRun.load() != kRunning) {
    PushFreePack(queue, e);
    return kAvSendQuit;
  }
  if (p->type != kStreamPackVideo) {
    PushFreePack(queue, e);
    return kAvSendDone;
  }
  const uint32_t interval = m_nFrameIntervalMs.load(std::memory_order_relaxed);
  const uint32_t index = p->pieceIndex;
  const uint32_t count = p->pieceCount;
  AvPacer_BeginPiece(&m_pacer, index, count, interval, TickMs());
  SendVideoPiece(p->payload, p->length, p->timestampMs, p->ptsMs, p->frameNumber, count, index, p->streamIndex);
  const uint32_t now = TickMs();
  if (index + 1 == count) {
    // Example: the counter stands at 12 once frame 11 is queued, so finishing frame 9 gives lag 3.
    const uint32_t lag = m_nVideoFrameCount.load(std::memory_order_relaxed) - p->frameNumber;
    if (AvPacer_EndFrame(&m_pacer, interval, now, lag)) {
      LOGF_WARN("Send speed is lower than request! speed up(%d)!", lag);
    }
  } else if (pWaitMs != nullptr) {
    *pWaitMs = AvPacer_WaitAfterPiece(&m_pacer, index, count, now);
  }
  PushFreePack(queue, e);
  return kAvSendDone;
}

// runs on "AudioSendRtpThr"
int CAVProcess::ProcessAudioSend() {
  // Audio step: no pacing, and elements that are not audio are given back unsent.
  DualQueId queue = m_pAudioSendQueue;
  if (queue == nullptr || m_bAudioSendRun.load() != kRunning) return kAvSendQuit;
  unsigned char* e = PopFullPack(queue);
  if (e == nullptr) return kAvSendEmpty;
  StreamPack* p = StreamPackOf(e);
  if (p->type == kStreamPackQuit) return kAvSendQuit;
  if (m_bAudioSendRun.load() != kRunning) {
    PushFreePack(queue, e);
    return kAvSendQuit;
  }
  if (p->type == kStreamPackAudio) SendAudioFrame(p->payload, p->length, p->timestampMs, p->streamIndex);
  PushFreePack(queue, e);
  return kAvSendDone;
}

// Loops send steps. An empty queue waits on the wake that queueing posts, and a paced piece waits
// on m_pacingEvent; only Release posts that event, so the pacing wait otherwise runs its full
// length.
uint32_t CAVProcess::VideoSendThreadProc(void* pOwner) {
  CAVProcess* self = static_cast<CAVProcess*>(pOwner);
  if (self == nullptr) {
    LOGF_ERROR("Point is NULL!");
    return static_cast<uint32_t>(-1);
  }
  for (;;) {
    uint32_t waitMs = 0;
    const int r = self->ProcessVideoSend(&waitMs);
    if (r == kAvSendQuit) break;
    if (r == kAvSendEmpty) {
      self->m_videoSendWake.WaitTime(kAvIdleWaitMs);
    } else if (waitMs != 0) {
      // Close posts the event, so a wait ends at once.
      self->m_pacingEvent.WaitTime(waitMs);
    }
  }
  return 0;
}

// Same loop for audio, with no pacing wait.
uint32_t CAVProcess::AudioSendThreadProc(void* pOwner) {
  CAVProcess* self = static_cast<CAVProcess*>(pOwner);
  if (self == nullptr) {
    LOGF_ERROR("Point is NULL!");
    return static_cast<uint32_t>(-1);
  }
  for (;;) {
    const int r = self->ProcessAudioSend();
    if (r == kAvSendQuit) break;
    if (r == kAvSendEmpty) self->m_audioSendWake.WaitTime(kAvIdleWaitMs);
  }
  return 0;
}

// Send stop procs clear the run flag, so the next step returns kAvSendQuit.
int CAVProcess::StopVideoSend(void* pOwner) {
  CAVProcess* self = static_cast<CAVProcess*>(pOwner);
  self->m_bVideoSendRun.store(0);
  self->m_videoSendWake.Post();  // out of its idle wait at once
  return 0;
}

int CAVProcess::StopAudioSend(void* pOwner) {
  CAVProcess* self = static_cast<CAVProcess*>(pOwner);
  self->m_bAudioSendRun.store(0);
  self->m_audioSendWake.Post();  // out of its idle wait at once
  return 0;
}
