// The terminal: the media transport's face toward the media engine.
//
// It is the AV process of one connection at a time, plus the connection's
// online state, three locks and the transport parameters, and it reports to
// its owner only through the owner interface. The engine creates one
// terminal for its whole life with itself as owner; at connect it sets the
// transport parameters, the pacing frame rate and goes online, then hands
// over one encoded access unit per IFace_SendVideoData and one AAC frame per
// audio send, and goes offline at close.
//
// Locks, outermost first: the online lock, the video lock, the audio lock,
// then the AV process's locks. Going offline holds all three while the AV
// process joins its threads, so no send can reach a closing transport. The
// overrides of the AV process's hooks run on transport threads and take no
// terminal lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/ZQThread.h"
#include "base/zqlog/ZQLogThin.h"
#include "transport/av/ZQAVProcess.h"
#include "transport/av/ZQTermCmdIFace.h"

constexpr uint32_t kTerminalLibVersion = 2018122801u;
constexpr uint8_t kTerminalType = 3;            // the type every connection of the program uses
constexpr uint8_t kTerminalTypeRecvOnly = 2;    // a type that never sends
constexpr uint32_t kMissingKeyFrameLogEvery = 400;  // frames before any SPS per log line

class CZQTerminal : public CAVProcess {
 public:
  // Offline, with the default transport parameters. `owner` is not owned and
  // may be null (nothing is reported then).
  explicit CZQTerminal(CZQTermCmdIFace* owner);
  // Goes offline (under the online lock) before anything is freed.
  ~CZQTerminal() override;
  CZQTerminal(const CZQTerminal&) = delete;
  CZQTerminal& operator=(const CZQTerminal&) = delete;

  // ---- Hooks of the AV process (transport threads, no terminal lock) ---------------

  // A received access unit: passed to the owner with the picture size once an
  // SPS of this connection has taught it; before that it is dropped and
  // every 400th such frame logs "Cannot recv idr frame for a long time!".
  void OnVideoPacketRecv(int streamIndex, const uint8_t* pData, int nLen, int ptsMs, int noLoss,
                         int frameGap) override;
  void OnAudioPacketRecv(int streamIndex, const uint8_t* pData, int nLen, int timestampMs) override;
  // The owner's answer; 0 without an owner. Network watch thread.
  int SetFrameDropInterval(int interval) override;
  // Logs "Remote IDR request!" and tells the owner.
  void OnRemoteIdrRequest() override;

  // ---- The engine's operations -----------------------------------------------------------

  // Stores the FEC settings for the next connection, forces the jitter buffer
  // to 0 and switches video NACK. No lock; call it before going online.
  void IFace_SetTransParams(int fecMethod, int redundancyPercent, int fecGroupSize, int nack);
  // Opens the send connection toward `remoteIp`:`basePort` from `localIp`
  // (a connection still open is closed first). 0 on success, -1 on failure.
  // Takes the online lock.
  int IFace_OnlineUser(const char* remoteIp, const char* localIp, uint16_t basePort);
  // Closes the connection when online. The caller holds the online lock.
  void IFace_OfflineUser();
  // One encoded access unit; dropped while offline. Takes the video lock.
  void IFace_SendVideoData(const uint8_t* pData, uint32_t nLen);
  // One encoded audio frame below 900 bytes; dropped while offline. Takes
  // the audio lock.
  void IFace_SendAudioData(const uint8_t* pData, uint32_t nLen);

  // Statistics under the online lock. Loss figures are percent (all 100
  // while offline); RTT in ms (0 while offline); bit rates in kbit/s (all 0
  // while offline).
  void IFace_GetLossRates(float* videoPeerLoss, float* videoLocalLoss, float* audioPeerLoss, float* audioLocalLoss);
  int IFace_GetRtt();
  void IFace_GetBitrate(float* videoSend, float* videoRecv, float* audioSend, float* audioRecv);

  static uint32_t GetLibVersion() { return kTerminalLibVersion; }

  // ---- What the engine reads --------------------------------------------------------------

  ZQSection* OnlineLock() const { return m_pOnlineLock; }
  ZQSection* VideoLock() const { return m_pVideoLock; }
  ZQSection* AudioLock() const { return m_pAudioLock; }
  int IsOnline() const { return m_bOnline.load(); }
  uint8_t GetTerminalType() const { return m_nTermType.load(); }
  TransParams GetTransParams() const { return m_params; }
  // The picture size learnt from the received stream (0 until an SPS).
  int GetLearntWidth() const { return m_nWidth; }
  int GetLearntHeight() const { return m_nHeight; }

 private:
  CZQTermCmdIFace* m_pOwner;
  std::atomic<uint8_t> m_nTermType;
  std::atomic<int> m_bOnline;  // written under m_pOnlineLock, read by the send calls under their lock
  ZQSection* m_pOnlineLock;
  ZQSection* m_pVideoLock;
  ZQSection* m_pAudioLock;
  TransParams m_params;  // written by IFace_SetTransParams before going online
  // Receive side: written by the video output thread; reset while offline.
  int m_nWidth;
  int m_nHeight;
  uint32_t m_nMissingKeyFrames;
  // The peer's key-frame requests: each reaches the owner, their line is
  // written once a second of the process tick.
  ZQLogThin m_thinIdrRequest;
};
