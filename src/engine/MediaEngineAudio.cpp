// The audio half of the media engine, the control of its transport-stream
// recordings, and the receive operations of the owner interface.
//
// Departures from the obvious:
// - Recording timestamps are 64 bits wide (MediaEngine_RecordingTs90k): a
//   32-bit product of milliseconds and 90 would wrap after 13.25 hours and
//   send the recording's clock back to 0.
// - Recorded audio frames are at least one frame's duration apart (1024
//   samples at 44.1 kHz): the frames one PCM chunk gives share the tick they
//   are recorded at, and equal timestamps would make the recording's audio
//   overlap itself. The tick still leads whenever it is ahead.
// - A record of length 0 in the encoder's frame list (the encoder's first
//   call gives one) is passed over: there is no frame to record or send.
// - A stream index is taken as unsigned, so a negative one is refused like
//   any index above 5 and never indexes the per-stream arrays.
// - Decoded PCM of a length below 1 is refused with the re-blocking line, and
//   a closed engine (re-blocking capacity 0) refuses every block.
#include <cstring>

#include "base/zqlog/ZQLog.h"
#include "engine/MediaEngine.h"

namespace {

constexpr int kAacRecordHeadBytes = 2;  // the 16-bit length in front of each frame
constexpr int64_t kAacFrameTs90k = 1024 * 90000 / 44100;  // one AAC frame, rounded down

int GetLe16(const uint8_t* p) { return p[0] | (p[1] << 8); }

}  // namespace

uint64_t MediaEngine_RecordingTs90k(uint32_t nowMs, int64_t startMs) {
  const uint32_t elapsedMs = nowMs - static_cast<uint32_t>(startMs);
  return static_cast<uint64_t>(elapsedMs) * 90u;
}

int MediaEngine_WalkAacFrames(const uint8_t* list, int total, AacFrameFn fn, void* user) {
  int frames = 0;
  int offset = 0;
  while (offset < total) {
    const int left = total - offset;
    const int n = left >= kAacRecordHeadBytes ? GetLe16(list + offset) : left;
    if (left < kAacRecordHeadBytes || n > left - kAacRecordHeadBytes) {
      LOGF_ERROR("Audio send failed! data len:%d invalid!!", n);
      return -1;
    }
    if (n > 0) {
      fn(user, list + offset + kAacRecordHeadBytes, n);
      ++frames;
    }
    offset += n + kAacRecordHeadBytes;
  }
  return frames;
}

// ---- Sending ---------------------------------------------------------------------------------

// runs on "AudioCaptureThread"
void CMediaEngine::SendAudioData(const uint8_t* pcm, uint32_t len) {
  CZQMutex audio(m_pAudioLock);
  // Closed first: Create builds AAC object 0 under the main lock only, and
  // opens the engine once everything stands.
  if (m_bClosed.load() != 0 || m_pAac[0] == nullptr || m_bAacOpen[0] == 0) return;
  if (len < 1 || pcm == nullptr) {
    LOGF_ERROR("unLen:%d, buf:%d!\n", static_cast<int>(len),
               static_cast<int>(reinterpret_cast<uintptr_t>(pcm)));
    return;
  }
  EncodeAndSendAudio(len, pcm);
}

// runs on "AudioCaptureThread", under the audio lock
void CMediaEngine::EncodeAndSendAudio(uint32_t len, const uint8_t* pcm) {
  int total = 0;
  if (m_pAac[0]->Encode(pcm, len, m_pAudioStreamBuf, kEngineAudioStreamBufBytes, &total) <= 0 || total <= 0) return;
  MediaEngine_WalkAacFrames(
      m_pAudioStreamBuf, total,
      [](void* user, const uint8_t* frame, int n) { static_cast<CMediaEngine*>(user)->SendAudioFrame(frame, n); },
      this);
}

// One ADTS frame: recorded once the recording has its time base, and sent.
void CMediaEngine::SendAudioFrame(const uint8_t* frame, int len) {
  if (m_bUpRecording.load() == 1) {
    const uint32_t now = TickMs();
    const int64_t start = m_nRecordStartMs.load();
    if (start != 0) {
      int64_t ts = static_cast<int64_t>(MediaEngine_RecordingTs90k(now, start));
      if (m_nLastAudioTs90k >= 0 && ts < m_nLastAudioTs90k + kAacFrameTs90k) ts = m_nLastAudioTs90k + kAacFrameTs90k;
      m_nLastAudioTs90k = ts;
      m_UpRecorder.PutAudioEsPacket(static_cast<uint64_t>(ts), frame, len);
    }
  }
  // Under the terminal's audio lock: sent while online and not receive-only.
  if (m_pTerminal != nullptr) m_pTerminal->IFace_SendAudioData(frame, static_cast<uint32_t>(len));
}

// ---- Recording control -------------------------------------------------------------------------

int CMediaEngine::StartCapUpStream(const char* path) {
  m_bUpRecording.store(0);
  if (path == nullptr || path[0] == '\0') return 0;
  if (m_UpRecorder.Open(path) != 1) {
    LOGF_INFO("Create up TS MUX:%s failed\n", path);
    return 0;
  }
  LOGF_INFO("Create up TS MUX:%s success!\n", path);
  m_bUpRecording.store(1);
  return 1;
}

void CMediaEngine::StopCapUpStream() {
  m_bUpRecording.store(0);
  m_UpRecorder.Close();
}

int CMediaEngine::StartCapDownStream(int index, const char* path) {
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(kEngineStreams)) {
    LOGF_INFO("StartCapDownStream failed invalid index:%d\n", index);
    return 0;
  }
  m_bDownRecording[index].store(0);
  if (path == nullptr || path[0] == '\0') return 0;
  if (m_DownRecorders[index].Open(path) != 1) {
    LOGF_INFO("Create down TS MUX:%s failed\n", path);
    return 0;
  }
  LOGF_INFO("Create down TS MUX:%s success!\n", path);
  m_bDownRecording[index].store(1);
  return 1;
}

void CMediaEngine::StopCapDownStream(int index) {
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(kEngineStreams)) {
    LOGF_INFO("StopCapDownStream failed invalid index:%d\n", index);
    return;
  }
  m_bDownRecording[index].store(0);
  m_DownRecorders[index].Close();
}

// ---- Receiving -------------------------------------------------------------------------------

// runs on the terminal's video output thread
void CMediaEngine::OnVideoPacketRecv(int streamIndex, const uint8_t* pData, int nLen, int ptsMs,
                                     VideoPacketInfo info) {
  const int i = streamIndex & 0xFF;
  if (i >= kEngineStreams) {
    LOGF_ERROR("invalid video:%d packet recv!\n", i);
    return;
  }
  if (m_bDownRecording[i].load() != 0 && pData != nullptr && nLen > 0) {
    m_DownRecorders[i].PutVideoEsPacket(pData, static_cast<uint32_t>(nLen),
                                        static_cast<uint64_t>(static_cast<uint32_t>(ptsMs)) * 90u);
  }
  if (m_pDecoders[i] == nullptr || m_bDecoderOpen[i] == 0) return;
  if (m_bGateEnable != 0) {
    if (info.needKeyFrame == 1) {
      m_nKeyFrameGate[i] = 0;
    } else if (info.keyFrame == 1) {
      m_nKeyFrameGate[i] = 1;
    }
    if (m_nKeyFrameGate[i] == 0) return;
  }
  int width = 0;
  int height = 0;
  if (m_pDecoders[i]->DecodeSafe(pData, nLen, m_pVideoDecOut[i], &width, &height) < 1) return;
  m_nDecodedWidth[i] = width;
  m_nDecodedHeight[i] = height;
  OnVideoFrameDecoded(i, m_pVideoDecOut[i], width, height, ptsMs, 0);
}

// runs on the terminal's audio output thread
void CMediaEngine::OnAudioPacketRecv(int streamIndex, const uint8_t* pData, int nLen, int timestampMs,
                                     AudioPacketInfo) {
  const int i = streamIndex & 0xFF;
  if (i >= kEngineStreams) {
    LOGF_ERROR("invalid audio:%d packet recv!\n", i);
    return;
  }
  if (m_bDownRecording[i].load() != 0 && pData != nullptr && nLen > 0) {
    m_DownRecorders[i].PutAudioEsPacket(static_cast<uint64_t>(static_cast<uint32_t>(timestampMs)) * 90u, pData,
                                        static_cast<uint32_t>(nLen));
  }
  m_nLastAudioTs[i] = timestampMs;
  if (m_pAac[i] != nullptr && m_bAacOpen[i] != 0) m_pAac[i]->DecodeToEngine(pData, nLen, &m_audioSink, i);
}

void CMediaEngine::AudioDecodedSink::OnAudioDecoded(int streamIndex, const uint8_t* pcm, int len) {
  m_pEngine->OnAudioDecoded(streamIndex, pcm, len);
}

// Re-blocks decoded PCM of any length into 4096-byte blocks per stream.
void CMediaEngine::OnAudioDecoded(int index, const uint8_t* pcm, int len) {
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(kEngineStreams)) return;
  if (len == kEnginePcmBlockBytes) {
    OnAudioFrameDecoded(index, pcm, kEnginePcmBlockBytes, m_nLastAudioTs[index]);
    return;
  }
  if (len < 1 || pcm == nullptr || m_pAudioDecOut[index] == nullptr ||
      m_nAudioDecOutFill[index] + len >= m_nAudioDecOutCapacity[index]) {
    LOGF_INFO("invalid audio:%d frame len: %d from dec!\n", index, len);
    return;
  }
  uint8_t* buf = m_pAudioDecOut[index];
  std::memcpy(buf + m_nAudioDecOutFill[index], pcm, static_cast<size_t>(len));
  m_nAudioDecOutFill[index] += len;
  if (m_nAudioDecOutFill[index] >= kEnginePcmBlockBytes) {
    OnAudioFrameDecoded(index, buf, kEnginePcmBlockBytes, m_nLastAudioTs[index]);
    m_nAudioDecOutFill[index] -= kEnginePcmBlockBytes;
    std::memmove(buf, buf + kEnginePcmBlockBytes, static_cast<size_t>(m_nAudioDecOutFill[index]));
  }
}

int CMediaEngine::GetDecodedVideoSize(int index, int* width, int* height) const {
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(kEngineStreams)) return 0;
  if (m_nDecodedWidth[index] == 0 || m_nDecodedHeight[index] == 0) return 0;
  if (width != nullptr) *width = m_nDecodedWidth[index];
  if (height != nullptr) *height = m_nDecodedHeight[index];
  return 1;
}
