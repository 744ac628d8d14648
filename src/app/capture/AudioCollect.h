// The audio capture as the main dialog sees it: the CCoreAudioCapture object
// it opens when a connection comes up and closes at the disconnect, and the
// application's CallBack_AudioCollect, which the capture thread calls with
// every 4096-byte chunk and this object as user pointer. The callback
// measures the chunk's level for the meter (AudioLevel_OfChunk), marks that
// sound was seen and, while the screen is being sent, hands the chunk to
// CMediaEngine::SendAudioData on the capture thread.
//
// Threads: Open, Close and the switches on the user-interface thread; the
// callback on "AudioCaptureThread". The words they share are atomic; the
// engine takes its own audio lock.
#pragma once

#include <atomic>
#include <cstdint>

class CCoreAudioCapture;
class CMediaEngine;

class CAudioCollect {
 public:
  // `engine` receives the chunks while sending (null: none is handed over).
  explicit CAudioCollect(CMediaEngine* engine = nullptr);
  // Closes the capture.
  ~CAudioCollect();
  CAudioCollect(const CAudioCollect&) = delete;
  CAudioCollect& operator=(const CAudioCollect&) = delete;

  // Closes any capture, then creates and starts one (44100 Hz, 16 bits, 2
  // channels, 4096-byte chunks, this object as user pointer). 1 started;
  // otherwise the Create result (0), logged as "OpenAudioCollect
  // failed!!!!!!!!!!!!!", with the object kept until the next close.
  int OpenAudioCollect();
  // Stops, closes and destroys the capture; clears the seen flag and the
  // level. Harmless without a capture.
  void CloseAudioCollect();

  // Body of CallBack_AudioCollect for one chunk; runs on the capture thread.
  void OnAudioChunk(const uint8_t* data, uint32_t length);

  // The engine that receives the chunks from the next open on; call it
  // while no capture is open.
  void SetEngine(CMediaEngine* engine) { m_pEngine = engine; }
  void SetAudioEnabled(bool enabled) { m_bAudioEnabled.store(enabled ? 1 : 0); }
  bool AudioEnabled() const { return m_bAudioEnabled.load() != 0; }
  void SetSending(bool sending) { m_bSending.store(sending ? 1 : 0); }
  bool Sending() const { return m_bSending.load() != 0; }

  // Whether a chunk was seen since the last call; clears the flag.
  bool TestAndClearAudioSeen() { return m_bAudioSeen.exchange(0) == 1; }
  // The level of the last chunk seen, 0..100.
  int AudioLevel() const { return m_nAudioLevel.load(); }
  bool HasCapture() const { return m_pAudioCapture != nullptr; }
  // Chunks handed to the engine (or, without one, that would have been).
  int64_t ChunksSent() const { return m_nChunksSent.load(); }

  // Calls of CallBack_AudioCollect in this process.
  static int64_t CallbackCalls();

 private:
  std::atomic<uint8_t> m_bAudioSeen{0};
  std::atomic<int32_t> m_nAudioLevel{0};
  CCoreAudioCapture* m_pAudioCapture = nullptr;
  CMediaEngine* m_pEngine;
  std::atomic<int32_t> m_bAudioEnabled{1};
  std::atomic<uint8_t> m_bSending{0};
  std::atomic<int64_t> m_nChunksSent{0};
};

// Appends `len` bytes of captured PCM to the file "back.pcm" in the working
// directory, for listening afterwards to what the capture handed on. The
// file is created at the first call (emptied when it exists) and stays open
// for the calls after it. When it cannot be created the call writes nothing
// and logs "g_hBackPcmOutfile == INVALID_HANDLE_VALUE"; the next call tries
// again. Each call's bytes reach the file before it returns. Any thread. No
// operation of the program calls it.
void DumpBackPcm(const uint8_t* data, uint32_t len);
// Closes the dump file; the next DumpBackPcm creates `path` (null:
// "back.pcm") anew.
void ResetBackPcm(const char* path = nullptr);
