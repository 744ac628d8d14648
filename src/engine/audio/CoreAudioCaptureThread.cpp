/*
 * Runs the capture thread behind CCoreAudioCapture. ThreadProc picks render, microphone or mixed
 * mode from the two flags and loops on a periodic timer, pulling each ready device packet,
 * averaging the two sources in mixed mode with MixPcm16, and writing the bytes into a CQueueBuffer
 * ring. Deliver then cuts fixed-size chunks from the ring for the application callback. The stop
 * event and m_bRunning are shared with the controlling thread: Stop clears the flag and sets the
 * event, which wakes the wait at once. EnumDevices lists capture or playback endpoints.
 */
#include "engine/audio/CoreAudioCaptureThread.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/ZQTime.h"
#include "base/zqlog/ZQLog.h"
#include "engine/audio/WSAPICaptureRender.h"
#include "platform/PlatAudioLoopback.h"

namespace {

// Pause after a device error before the client is made again.
constexpr uint32_t kErrorPauseMs = 300;

}  // namespace

// ---------------------------------------------------------------------------
// CQueueBuffer

CQueueBuffer::CQueueBuffer()
    : m_pData(new uint8_t[kCapacity]()),
      m_pLast(m_pData + kCapacity - 1),
      m_nCapacity(kCapacity),
      m_pRead(m_pData),
      m_pWrite(m_pData),
      m_bEmpty(1) {}

CQueueBuffer::~CQueueBuffer() { delete[] m_pData; }

// One subtraction of the capacity is enough only for pointers less than one capacity past the end,
// which holds because every length is clamped to the capacity first.
uint8_t* CQueueBuffer::Wrap(uint8_t* p) const { return p > m_pLast ? p - m_nCapacity : p; }

int CQueueBuffer::GetDataLen() const {
  // The two pointers alone cannot tell empty from full, so equal pointers mean full unless
  // m_bEmpty is set; with a capacity of 8, read at offset 6 and write at offset 2 give (2 - 6 + 8)
  // % 8 = 4 bytes held.
  const int used = static_cast<int>((m_pWrite - m_pRead + m_nCapacity) % m_nCapacity);
  return used == 0 && m_bEmpty == 0 ? m_nCapacity : used;
}

int CQueueBuffer::GetFreeLen() const {
  // The mirror of GetDataLen: equal pointers mean the whole capacity is free only when the ring is
  // empty.
  const int room = static_cast<int>((m_pRead - m_pWrite + m_nCapacity) % m_nCapacity);
  return room == 0 && m_bEmpty == 1 ? m_nCapacity : room;
}

void CQueueBuffer::Write(const uint8_t* data, int length) {
  // Nothing to add must not turn an empty ring into a full one.
  if (data == nullptr || length <= 0) return;
  // Input longer than the ring keeps only its last capacity bytes, since the earlier ones would be
  // overwritten anyway.
  if (length > m_nCapacity) {
    data += length - m_nCapacity;
    length = m_nCapacity;
  }
  const int room = GetFreeLen();
  // New bytes that do not fit drop the oldest by moving the read pointer past them: 3 bytes free
  // and 5 to write move it on by 2.
  if (room < length) m_pRead = Wrap(m_pRead + (length - room));
  // Copies up to the physical end of the storage, then the rest from its start.
  const int first = std::min(length, static_cast<int>(m_pLast - m_pWrite + 1));
  std::memcpy(m_pWrite, data, static_cast<size_t>(first));
  if (first < length) std::memcpy(m_pData, data + first, static_cast<size_t>(length - first));
  m_pWrite = Wrap(m_pWrite + length);
  m_bEmpty = 0;
}

int CQueueBuffer::Read(uint8_t* out, int length) {
  const int used = GetDataLen();
  if (used == 0 || length <= 0) return 0;
  const int n = std::min(length, used);
  const int first = std::min(n, static_cast<int>(m_pLast - m_pRead + 1));
  std::memcpy(out, m_pRead, static_cast<size_t>(first));
  if (first < n) std::memcpy(out + first, m_pData, static_cast<size_t>(n - first));
  m_pRead = Wrap(m_pRead + n);
  // Catching up with the write pointer means everything was read; the flag keeps GetDataLen from
  // taking equal pointers as full.
  if (m_pRead == m_pWrite) m_bEmpty = 1;
  return n;
}

// ---------------------------------------------------------------------------
// MixPcm16

int16_t* MixPcm16(int16_t* a, int countA, int countB, int16_t* b) {
  // The longer buffer receives the result (b on a tie), and only the shorter count of samples is
  // averaged; the tail of the longer buffer keeps its own samples.
  int16_t* result = b;
  const int16_t* other = a;
  int count = countA;
  if (countB < countA) {
    result = a;
    other = b;
    count = countB;
  }
  for (int i = 0; i < count; ++i) {
    // The sum is taken in int so two loud samples cannot overflow: 30000 and 30000 give 30000; the
    // division truncates toward zero, so -3 and 0 give -1.
    result[i] = static_cast<int16_t>((static_cast<int>(result[i]) + static_cast<int>(other[i])) / 2);
  }
  return result;
}

// ---------------------------------------------------------------------------
// CCoreAudioCaptureThread

CCoreAudioCaptureThread::CCoreAudioCaptureThread(const AudioCaptureParams* params, void* user, uint8_t micFlag,
                                                 uint8_t renderFlag)
    : m_bMic(micFlag),
      m_bRender(renderFlag),
      m_bRunning(1),
      m_pCallback(&CallBack_AudioCollect),
      m_pUser(user),
      m_params(*params),
      m_pRing(nullptr),
      m_nTaskIndex(0),
      m_hTask(nullptr) {
  m_stopEvent.Create();
}

CCoreAudioCaptureThread::~CCoreAudioCaptureThread() {
  // A thread still running (its owner never stopped it) is ended here, before
  // the event's descriptor goes away; without an event it ends at its next
  // timer signal.
  m_bRunning.store(0);
  SignalStop();
  m_AudioCaptureThread.Close();
  m_stopEvent.Close();
}

bool CCoreAudioCaptureThread::Start() {
  m_bRunning.store(1);
  // Clears a Set left by an earlier Stop or thread end, which would otherwise end the new run at
  // its first wait.
  m_stopEvent.Reset();
  m_AudioCaptureThread.SetName("AudioCaptureThread");
  if (m_AudioCaptureThread.Create(&CCoreAudioCaptureThread::ThreadProc, &CCoreAudioCaptureThread::OnThreadStop,
                                  this) == 0) {
    LOGF_INFO("m_AudioCaptureThread create failed!.");
    return false;
  }
  return true;
}

void CCoreAudioCaptureThread::Stop() {
  // The flag is cleared before the event is set, so a thread woken by the event, or checking
  // between waits, sees the stop.
  m_bRunning.store(0);
  // Wakes a thread that waits for its timer or pauses after an error.
  m_stopEvent.Set();
  m_AudioCaptureThread.Close();
}

int CCoreAudioCaptureThread::OnThreadStop(void* user) {
  if (user != nullptr) {
    auto* self = static_cast<CCoreAudioCaptureThread*>(user);
    // Handed to the thread object in Start with this object as user; it clears the flag and sets
    // the event just as Stop does.
    self->m_bRunning.store(0);
    self->m_stopEvent.Set();
  }
  return 0;
}

void CCoreAudioCaptureThread::SignalStop() {
  if (m_stopEvent.IsValid()) m_stopEvent.Set();
}

void CCoreAudioCaptureThread::InvokeCallback(uint8_t* data, uint32_t length) {
  if (m_pCallback != nullptr) m_pCallback(data, length, m_pUser);
}

void CCoreAudioCaptureThread::CreateRing() {
  if (m_pRing == nullptr) m_pRing = new CQueueBuffer();
}

void CCoreAudioCaptureThread::DeleteRing() {
  delete m_pRing;
  m_pRing = nullptr;
}

uint8_t* CCoreAudioCaptureThread::PopChunk(int* outLength) {
  *outLength = 0;
  const int chunk = m_params.nChunkBytes;
  // A chunk is cut only when a whole one is buffered: with 4096-byte chunks and 3000 bytes held,
  // nothing is handed on yet.
  if (m_pRing == nullptr || chunk <= 0 || m_pRing->GetDataLen() < chunk) return nullptr;
  // The caller frees the block with delete[]; Deliver holds it in a unique_ptr<uint8_t[]> for
  // that.
  auto* block = new uint8_t[static_cast<size_t>(chunk)];
  *outLength = m_pRing->Read(block, chunk);
  return block;
}

void CCoreAudioCaptureThread::Deliver(const uint8_t* data, int length) {
  if (m_pRing != nullptr && data != nullptr && length > 0) m_pRing->Write(data, length);
  // At most one chunk leaves per call, so when a packet is larger than a chunk, the rest waits in
  // the ring for the following calls.
  int chunkLength = 0;
  // Owned here so that a callback that throws does not leak the block.
  std::unique_ptr<uint8_t[]> chunk(PopChunk(&chunkLength));
  if (chunkLength > 0 && m_pCallback != nullptr) {
    m_pCallback(chunk.get(), static_cast<uint32_t>(chunkLength), m_pUser);
  }
}

bool CCoreAudioCaptureThread::ArmTimer(plat::WaitTimer* timer, int64_t period100ns) {
  // period100ns counts 100-ns units, 10000 per millisecond: a 10 ms device period of 100000 gives
  // a first due time of 50000 units and a repeat of 5 ms.
  const int64_t half = period100ns / 2;
  // Half a period in whole milliseconds; a device period under 2 ms would
  // give 0, which would make a one-shot timer and stall the capture.
  int64_t periodMs = half / 10000;
  if (periodMs < 1) periodMs = 1;
  return timer->Set(half, static_cast<uint32_t>(periodMs));
}

bool CCoreAudioCaptureThread::EnterCaptureClass(const char* mode) {
  const int rc = plat::RaiseThreadToRealtime(&m_taskState);
  if (rc != 0) {
    // Without the privilege the capture still works, only less protected
    // from other load.
    LOGF_INFO("Real-time scheduling refused (error %d), capture keeps its normal priority! %s", rc, mode);
  }
  // m_nTaskIndex is 1 only when real-time scheduling was granted; m_hTask is set either way, so
  // LeaveCaptureClass reverts whatever was applied.
  m_nTaskIndex = rc == 0 ? 1 : 0;
  m_hTask = &m_taskState;
  return true;
}

void CCoreAudioCaptureThread::LeaveCaptureClass() {
  if (m_hTask != nullptr) plat::RevertThreadScheduling(m_hTask);
  m_hTask = nullptr;
  m_nTaskIndex = 0;
}

void CCoreAudioCaptureThread::PauseAfterError() {
  plat::Waitable* stop[1] = {&m_stopEvent};
  // Waiting on the stop event instead of sleeping lets Stop end the pause at once; only when that
  // wait fails does the thread sleep the full 300 ms.
  if (plat::WaitForAny(stop, 1, kErrorPauseMs) == plat::kWaitFailed) ZQ_SleepMs(kErrorPauseMs);
}

uint32_t CCoreAudioCaptureThread::ThreadProc(void* user) {
  if (user == nullptr) {
    LOGF_INFO("Point is NULL!\n");
    return static_cast<uint32_t>(-1);
  }
  auto* self = static_cast<CCoreAudioCaptureThread*>(user);
  // The task fields are cleared before any mode runs, so LeaveCaptureClass finds nothing to revert
  // before EnterCaptureClass.
  self->m_nTaskIndex = 0;
  self->m_hTask = nullptr;
  // The ring lives only while the thread runs: it is made here and deleted after the mode returns,
  // so no chunk spans two runs.
  self->CreateRing();
  // Microphone flag 0 means render loopback (type 1) whatever the render flag says; the microphone
  // alone uses type 0, and both flags set mean mixed mode.
  if (self->m_bMic == 0) {
    self->RunSingle(1, "Render Mode");
  } else if (self->m_bRender == 0) {
    self->RunSingle(0, "Mic Mode");
  } else {
    self->RunMix();
  }
  self->DeleteRing();
  return 0;
}

void CCoreAudioCaptureThread::RunSingle(int type, const char* mode) {
  CWSAPICaptureRender client;
  const bool mic = type == 0;
  // Each pass of this outer loop builds the client anew: an error in the inner loop breaks out
  // after a pause and comes back here, while a setup failure returns and ends the thread.
  while (m_bRunning.load() != 0) {
    client.SetType(type);
    if (!client.CaptureCreate(&m_params)) {
      LOGF_INFO("CaptureCreate failed! %s", mode);
      client.Release();
      return;
    }
    if (!EnterCaptureClass(mode)) {
      LOGF_INFO("AvSetMmThreadCharacteristics failed! %s", mode);
      client.Release();
      return;
    }
    plat::WaitTimer timer;
    if (!timer.Create()) {
      LOGF_INFO("CreateWaitableTimer failed! %s", mode);
      client.Release();
      LeaveCaptureClass();
      return;
    }
    if (!ArmTimer(&timer, client.DevicePeriod())) {
      if (mic) LOGF_INFO("SetWaitableTimer failed! %s", mode);
      client.Release();
      LeaveCaptureClass();
      return;
    }

    plat::Waitable* handles[2] = {&m_stopEvent, &timer};
    while (m_bRunning.load() != 0) {
      // Index 0 is the stop event and 1 the timer; any other result is a failed wait.
      const int woke = plat::WaitForAny(handles, 2, plat::kWaitInfinite);
      if (woke == 0) break;
      if (woke != 1) {
        LOGF_INFO("WaitForMultipleObjects failed! %s, retry", mode);
        PauseAfterError();
        break;
      }
      uint32_t frames = 0;
      if (!client.GetNextPacketSize(&frames)) {
        LOGF_INFO("GetNextPacketSize failed! %s, retry", mode);
        PauseAfterError();
        break;
      }
      // No packet is pending at this tick; wait for the next one.
      if (frames == 0) continue;
      if (!client.GetBuffer()) {
        LOGF_INFO("GetBuffer failed! %s, retry", mode);
        PauseAfterError();
        break;
      }
      // Checked again after GetBuffer, so a stop that arrives during the device calls delivers
      // nothing more.
      if (m_bRunning.load() == 0) break;
      if (client.OutputLength() != 0) {
        // Catching here keeps the capture loop alive when the callback throws.
        try {
          Deliver(client.OutputBuffer(), client.OutputLength());
        } catch (...) {
          // A failing hand-over costs that chunk only.
        }
      }
    }

    // The client is released before the class is left and the timer cancelled; the next outer pass
    // makes a fresh timer.
    client.Release();
    LeaveCaptureClass();
    timer.Cancel();
    timer.Close();
  }
}

void CCoreAudioCaptureThread::RunMix() {
  CWSAPICaptureRender wsapiMic;
  CWSAPICaptureRender wsapiRender;
  while (m_bRunning.load() != 0) {
    wsapiMic.SetType(0);
    if (!wsapiMic.CaptureCreate(&m_params)) {
      LOGF_INFO("wsapiMic.CaptureCreate failed! Mix Mode");
      wsapiMic.Release();
      return;
    }
    wsapiRender.SetType(1);
    if (!wsapiRender.CaptureCreate(&m_params)) {
      LOGF_INFO("wsapiRender.CaptureCreate failed! Mix Mode");
      wsapiMic.Release();
      wsapiRender.Release();
      return;
    }
    const auto releaseBoth = [&] {
      wsapiMic.Release();
      wsapiRender.Release();
    };
    if (!EnterCaptureClass("Mix Mode")) {
      LOGF_INFO("AvSetMmThreadCharacteristics failed! Mix Mode");
      releaseBoth();
      return;
    }
    plat::WaitTimer timer;
    if (!timer.Create()) {
      LOGF_INFO("CreateWaitableTimer failed! Mix Mode");
      releaseBoth();
      LeaveCaptureClass();
      return;
    }
    // One timer, paced by the microphone's device period, serves both clients.
    if (!ArmTimer(&timer, wsapiMic.DevicePeriod())) {
      LOGF_INFO("SetWaitableTimer failed! Mix Mode");
      releaseBoth();
      LeaveCaptureClass();
      return;
    }

    plat::Waitable* handles[2] = {&m_stopEvent, &timer};
    while (m_bRunning.load() != 0) {
      const int woke = plat::WaitForAny(handles, 2, plat::kWaitInfinite);
      if (woke == 0) break;
      if (woke != 1) {
        LOGF_INFO("WaitForMultipleObjects failed! Mix Mode, retry");
        PauseAfterError();
        break;
      }
      uint32_t micFrames = 0;
      uint32_t renderFrames = 0;
      if (!wsapiMic.GetNextPacketSize(&micFrames)) {
        LOGF_INFO("wsapiMic GetNextPacketSize failed! Mix Mode, retry");
        PauseAfterError();
        break;
      }
      if (!wsapiRender.GetNextPacketSize(&renderFrames)) {
        LOGF_INFO("wsapiRender GetNextPacketSize failed! Mix Mode, retry");
        PauseAfterError();
        break;
      }
      // Either side may be empty on a tick; the other is then delivered alone.
      if (micFrames == 0 && renderFrames == 0) continue;
      int micLength = 0;
      int renderLength = 0;
      if (micFrames != 0) {
        if (!wsapiMic.GetBuffer()) {
          LOGF_INFO("wsapiMic.GetBuffer failed! Mix Mode, retry");
          PauseAfterError();
          break;
        }
        micLength = wsapiMic.OutputLength();
      }
      if (renderFrames != 0) {
        if (!wsapiRender.GetBuffer()) {
          LOGF_INFO("wsapiRender.GetBuffer failed! Mix Mode, retry");
          PauseAfterError();
          break;
        }
        renderLength = wsapiRender.OutputLength();
      }
      if (m_bRunning.load() == 0) break;
      try {
        if (micLength != 0 && renderLength != 0) {
          // Render is passed as a and the microphone as b; the mix lands in the longer buffer, so
          // the larger byte length is the one delivered.
          int16_t* mixed = MixPcm16(reinterpret_cast<int16_t*>(wsapiRender.OutputBuffer()), renderLength / 2,
                                    micLength / 2, reinterpret_cast<int16_t*>(wsapiMic.OutputBuffer()));
          Deliver(reinterpret_cast<const uint8_t*>(mixed), std::max(micLength, renderLength));
        } else if (micLength != 0) {
          Deliver(wsapiMic.OutputBuffer(), micLength);
        } else if (renderLength != 0) {
          Deliver(wsapiRender.OutputBuffer(), renderLength);
        }
      } catch (...) {
        // A failing hand-over costs that chunk only.
      }
    }

    releaseBoth();
    LeaveCaptureClass();
    timer.Cancel();
    timer.Close();
  }
}

// ---------------------------------------------------------------------------
// CoreAudioCaptureDevice

int CoreAudioCaptureDevice::EnumDevices(std::map<std::string, std::string>& devices, int flow) {
  // Cleared first, so after a failed listing the map is empty and the platform's error code is
  // returned.
  devices.clear();
  std::vector<plat::AudioEndpoint> endpoints;
  const int rc = plat::ListAudioEndpoints(flow == 0 ? plat::kAudioFlowCapture : plat::kAudioFlowRender, &endpoints);
  if (rc != 0) return rc;
  for (const auto& e : endpoints) {
    // Endpoints without an id are skipped; a repeated id keeps the name listed last.
    if (!e.id.empty()) devices[e.id] = e.name;
  }
  return 0;
}
