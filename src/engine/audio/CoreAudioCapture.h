// Capture of the sound the machine plays, handed to the application in
// chunks of a fixed size.
//
// The application owns one CCoreAudioCapture between connect and hang-up:
// Create (44100 Hz, 16 bits, 2 channels, 4096-byte chunks, a user pointer),
// StartAudio, and at hang-up StopAudio and Close. The capture thread
// "AudioCaptureThread" calls the application's CallBack_AudioCollect once for
// every whole chunk. Every line is logged at LOG_INFO.
#pragma once

#include <cstdint>

#include "base/ZQThread.h"

class CCoreAudioCaptureThread;

// What the application asks for. Only 16 bits and 2 channels are accepted;
// the sound is converted to `nSampleRate` and `nChannels`.
struct AudioCaptureParams {
  int32_t nSampleRate;
  int32_t nBitsPerSample;
  int32_t nChannels;
  int32_t nChunkBytes;  // bytes of every buffer handed to the callback
};

// All fields zero.
inline AudioCaptureParams ZeroAudioCaptureParams() { return AudioCaptureParams{0, 0, 0, 0}; }

// The capture callback's type: (chunk bytes, byte length, user pointer); the
// result is ignored.
using AudioCollectCallback = int (*)(uint8_t* data, uint32_t length, void* user);

// Defined by the application; the capture thread calls it by this name.
// Runs on "AudioCaptureThread" with exactly one chunk of chunk-size bytes of
// interleaved signed 16-bit little-endian PCM at the record's rate and
// channel count. The block is freed when the call returns: the callee copies
// what it keeps. Chunks are consecutive within one run of the thread.
int CallBack_AudioCollect(uint8_t* data, uint32_t length, void* user);

// A locked facade over one capture thread. The four operations are called
// from one application thread, in the order Create, StartAudio, StopAudio,
// Close; each holds the object's section for its whole duration.
class CCoreAudioCapture {
 public:
  CCoreAudioCapture();
  // Waits for an operation still inside, then frees the section. Neither
  // stops nor deletes the capture thread: the owner stops and closes first.
  ~CCoreAudioCapture();
  CCoreAudioCapture(const CCoreAudioCapture&) = delete;
  CCoreAudioCapture& operator=(const CCoreAudioCapture&) = delete;

  // 1 when created (loopback of the default playback device), 0 when refused
  // (not closed, or not 16 bits stereo).
  int Create(const AudioCaptureParams* params, void* user);
  // Starts the capture thread once per Create.
  void StartAudio();
  // Stops the capture thread; a later StartAudio is refused until Close and
  // Create.
  void StopAudio();
  // Stops and deletes the capture thread; does nothing on a closed object.
  void Close();

  bool IsClosed() const { return m_bClosed != 0; }
  bool IsStarted() const { return m_bStarted != 0; }

 private:
  CCoreAudioCaptureThread* m_pCaptureThread;  // owned; guarded by m_pSection
  ZQSection* m_pSection;
  uint8_t m_bClosed;   // guarded by m_pSection
  uint8_t m_bStarted;  // guarded by m_pSection
};
