// The capture thread and its pieces.
//
// CCoreAudioCaptureThread runs "AudioCaptureThread": it opens a capture client
// (CWSAPICaptureRender), wakes on a timer at half the device period, reads one
// packet per wake-up, collects the converted PCM in a 20,000-byte ring and
// hands the application one whole chunk per packet at most. Device errors
// cost a 300-ms pause and a fresh client on the current default device; a
// failure while setting a client up ends the thread.
//
// Modes (mic flag, render flag): (0, any) loopback of the default playback
// device, the one the program uses; (1, 0) the default recording device;
// (1, 1) both, mixed with MixPcm16.
//
// Stop also signals the stop event, so a thread waiting for its timer or
// pausing after a device error ends at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "base/ZQThread.h"
#include "engine/audio/CoreAudioCapture.h"
#include "platform/PlatSched.h"
#include "platform/PlatWaitable.h"

class CWSAPICaptureRender;

// A byte ring that overwrites its oldest bytes when it runs out of room.
class CQueueBuffer {
 public:
  static constexpr int kCapacity = 20000;

  CQueueBuffer();
  virtual ~CQueueBuffer();
  CQueueBuffer(const CQueueBuffer&) = delete;
  CQueueBuffer& operator=(const CQueueBuffer&) = delete;

  // Appends `length` bytes (at most the capacity), dropping the oldest
  // bytes when the free room is smaller.
  void Write(const uint8_t* data, int length);
  // Takes up to `length` bytes in order; returns how many were taken.
  int Read(uint8_t* out, int length);

  int GetDataLen() const;
  int GetFreeLen() const;
  int Capacity() const { return m_nCapacity; }

 private:
  // Moves `p` back by the capacity when it has run past the last byte.
  uint8_t* Wrap(uint8_t* p) const;

  uint8_t* m_pData;
  uint8_t* m_pLast;  // last byte of the storage
  int m_nCapacity;
  uint8_t* m_pRead;
  uint8_t* m_pWrite;
  uint8_t m_bEmpty;  // read == write means empty when set, full otherwise
};

// Mixes two buffers of 16-bit samples into the longer one (b on a tie):
// result[i] = (a[i] + b[i]) / 2, truncated toward zero, for the shorter
// count; the rest of the longer buffer stays. Returns the longer buffer.
int16_t* MixPcm16(int16_t* a, int countA, int countB, int16_t* b);

class CCoreAudioCaptureThread {
 public:
  // Copies `params`; the callback is CallBack_AudioCollect.
  CCoreAudioCaptureThread(const AudioCaptureParams* params, void* user, uint8_t micFlag, uint8_t renderFlag);
  // Signals and closes the stop event; the thread object then waits for a
  // thread that was started and never stopped.
  ~CCoreAudioCaptureThread();
  CCoreAudioCaptureThread(const CCoreAudioCaptureThread&) = delete;
  CCoreAudioCaptureThread& operator=(const CCoreAudioCaptureThread&) = delete;

  // Starts "AudioCaptureThread". False with a log line when it cannot start.
  bool Start();
  // Asks the thread to end, wakes it and waits for it.
  void Stop();

  static uint32_t ThreadProc(void* user);
  static int OnThreadStop(void* user);

  // Puts captured bytes into the ring and hands one whole chunk, if there is
  // one, to the callback. Runs on the capture thread. An exception from the
  // callback passes through; the chunk it was given is freed and lost.
  void Deliver(const uint8_t* data, int length);
  // One chunk from the ring on the heap (free with delete[]) and its length,
  // or null and 0 when the ring holds less than a chunk.
  uint8_t* PopChunk(int* outLength);

  // Signals the stop event, when it exists.
  void SignalStop();
  // Calls the callback with (data, length, user), when one is set.
  void InvokeCallback(uint8_t* data, uint32_t length);

  // The ring lives while the thread procedure runs; these make and drop it.
  void CreateRing();
  void DeleteRing();
  CQueueBuffer* Ring() { return m_pRing; }

  bool IsRunning() const { return m_bRunning.load() != 0; }

 private:
  // Single-client modes: type 1 loopback ("Render Mode"), type 0 ("Mic Mode").
  void RunSingle(int type, const char* mode);
  void RunMix();
  // Waits on the stop event for the pause after a device error.
  void PauseAfterError();
  // Arms `timer` at half the device period `period100ns`.
  static bool ArmTimer(plat::WaitTimer* timer, int64_t period100ns);
  bool EnterCaptureClass(const char* mode);
  void LeaveCaptureClass();

  uint8_t m_bMic;
  uint8_t m_bRender;
  std::atomic<uint8_t> m_bRunning;  // written by the owner thread, read by the capture thread
  AudioCollectCallback m_pCallback;
  void* m_pUser;
  AudioCaptureParams m_params;
  plat::WaitEvent m_stopEvent;  // manual reset
  CQueueBuffer* m_pRing;        // capture thread only
  uint32_t m_nTaskIndex;        // capture thread only
  plat::ThreadSchedState* m_hTask;  // capture thread only; null when not raised
  plat::ThreadSchedState m_taskState;
  CZQThread m_AudioCaptureThread;
};

// Lists the machine's audio endpoints. The program never calls it.
class CoreAudioCaptureDevice {
 public:
  CoreAudioCaptureDevice() = default;
  virtual ~CoreAudioCaptureDevice() = default;

  // Fills `devices` with id -> friendly name of the active endpoints: flow 0
  // recording devices, flow 1 playback devices. 0, or the negative error of
  // the listing.
  int EnumDevices(std::map<std::string, std::string>& devices, int flow);
  int EnumCaptureDevices(std::map<std::string, std::string>& devices) { return EnumDevices(devices, 0); }
  int EnumRenderDevices(std::map<std::string, std::string>& devices) { return EnumDevices(devices, 1); }

  std::string m_strId;
  std::string m_strName;
};
