// The capture thread's connection to the sound server: opens the default
// playback device in loopback (type 1, the one the program uses) or the
// default recording device (type 0), has it deliver 16-bit PCM at its own
// mix rate and channel count, and converts every packet it reads to the
// capture record's rate and channel count (44100 Hz stereo).
//
// Departures from the obvious, for the sake of a capture that keeps going:
// - a device whose mix format is already 16-bit PCM is taken as it is;
// - a packet flagged silent converts as zeros, whatever its bytes hold;
// - a packet whose conversion would not fit the 4096-byte output buffer is
//   converted in slices: each GetBuffer converts as much as fits and leaves
//   the rest of the packet with the device for the next read.
//
// Lives on the capture thread and is used by it alone. Logs at LOG_INFO.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/audio/ConversionStreamFFmpeg.h"
#include "platform/PlatAudioLoopback.h"

struct AudioCaptureParams;

// The mix format record the device reports (WAVEFORMATEXTENSIBLE).
using WaveFormatEx = plat::WaveFormat;

// Result of the last device call: 0 for success, a negative error otherwise.
using CaptureResult = int32_t;

class CWSAPICaptureRender {
 public:
  // Bytes of the converted-output buffer.
  static constexpr int kOutputCapacity = 4096;

  CWSAPICaptureRender();
  ~CWSAPICaptureRender();
  CWSAPICaptureRender(const CWSAPICaptureRender&) = delete;
  CWSAPICaptureRender& operator=(const CWSAPICaptureRender&) = delete;

  // 0: default recording device; 1: default playback device in loopback.
  void SetType(int type) { m_bType = type; }
  int Type() const { return m_bType; }

  // Opens the default device of the type, opens the converter to the
  // record's rate and channel count and starts the stream. False with a log
  // line naming the failing step; what was acquired stays for Release.
  bool CaptureCreate(const AudioCaptureParams* params);

  // The default device of `type`, or null.
  plat::AudioDevice* GetDefaultDevice(int type);

  // Rewrites a float mix format in place to 16-bit PCM with the same rate,
  // channels and channel mask; accepts 16-bit PCM unchanged. False for any
  // other format (with a line, except for an extensible non-float format).
  bool AdjustFormatTo16Bits(WaveFormatEx* format);

  // Frames of the next packet; false when the call failed (or no stream).
  bool GetNextPacketSize(uint32_t* frames);

  // Reads one packet (or its first slice) into the output buffer. False when
  // the device call failed or there is no stream; a packet whose conversion
  // fails yields an output length of 0.
  bool GetBuffer();

  // Converts `frames` frames at `data` (flags as the device gives them) into
  // the output buffer and returns the frames taken: all of them, or the
  // first slice when the output would not fit. The output length is 0 when
  // the conversion failed.
  uint32_t ConvertPacket(const uint8_t* data, uint32_t frames, uint32_t flags);

  // Stops and releases what CaptureCreate acquired; CaptureCreate may run again.
  void Release();

  const uint8_t* OutputBuffer() const { return m_pOutBuf; }
  uint8_t* OutputBuffer() { return m_pOutBuf; }
  int OutputLength() const { return m_nOutLen; }
  int64_t DevicePeriod() const { return m_hnsDevicePeriod; }
  CaptureResult LastResult() const { return m_hrLast; }
  bool Started() const { return m_bStarted != 0; }
  CConversionStreamFFmpeg& Converter() { return m_ConversionStreamFFmpeg; }

 private:
  int m_bType;
  int64_t m_hnsDevicePeriod;  // 100-ns units
  int m_nOutLen;
  uint8_t* m_pOutBuf;  // kOutputCapacity bytes, owned
  int m_bStarted;
  plat::AudioDevice* m_pDevice;
  plat::AudioClient* m_pCaptureClient;  // the audio client's packet side
  WaveFormatEx* m_pMixFormat;
  CConversionStreamFFmpeg m_ConversionStreamFFmpeg;
  int m_nOutCapacity;
  uint32_t m_dwFlags;
  CaptureResult m_hrLast;
  plat::AudioClient* m_pAudioClient;
  const uint8_t* m_pData;
  uint32_t m_nFrames;
  std::vector<uint8_t> m_silence;  // zeros standing in for a silent packet
};
