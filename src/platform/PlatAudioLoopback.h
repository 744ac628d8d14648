// The sound server as the capture side sees it: the counterpart of the Core
// Audio default endpoint, its audio client and its capture client, over a
// PulseAudio client (also served by PipeWire's PulseAudio server).
//
// - AudioDevice: a connection to the server bound to the default device of
//   one direction. For playback (loopback capture) that is the default sink,
//   read through its monitor source; for recording, the default source.
// - AudioClient: one record stream on that device, corked until Start. The
//   device period is fixed at 10 ms; the mix format is the device's own
//   sample format, rate and channels; the stream always delivers signed 16-bit
//   little-endian PCM at the device's rate, channel count and channel map.
// - Packets: GetNextPacketSize / GetBuffer / ReleaseBuffer hand out at most
//   one period per packet from a staging copy of what the server delivered;
//   a hole arrives as zeros with kAudioPacketSilent. A stream the server has
//   failed or killed (its device went away) fails every call.
//
// Error results are negative PulseAudio error numbers (kAudioErr* below for
// those the callers tell apart). Every object is used by one thread at a
// time. The connection has no event thread: each call handles what the
// server has sent so far (and waits, bounded, where it needs an answer), so
// a capture thread that polls on a timer is the only thread the capture
// wakes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/PlatAudioStaging.h"

namespace plat {

// Format tags, valued as Windows' WAVE_FORMAT_* codes.
constexpr uint16_t kWaveFormatPcm = 1;
constexpr uint16_t kWaveFormatIeeeFloat = 3;
constexpr uint16_t kWaveFormatALaw = 6;
constexpr uint16_t kWaveFormatMuLaw = 7;
constexpr uint16_t kWaveFormatExtensible = 0xFFFE;

// Sub-format of an extensible format.
enum class WaveSubFormat : uint8_t { kNone = 0, kPcm = 1, kIeeeFloat = 3 };

// The counterpart of WAVEFORMATEXTENSIBLE.
struct WaveFormat {
  uint16_t wFormatTag = 0;
  uint16_t nChannels = 0;
  uint32_t nSamplesPerSec = 0;
  uint32_t nAvgBytesPerSec = 0;
  uint16_t nBlockAlign = 0;
  uint16_t wBitsPerSample = 0;
  uint16_t cbSize = 0;               // 22 for an extensible format, else 0
  uint16_t wValidBitsPerSample = 0;  // extensible only
  uint32_t dwChannelMask = 0;        // speaker positions (SPEAKER_* bits)
  WaveSubFormat SubFormat = WaveSubFormat::kNone;
};

// Device directions, valued as Core Audio's data-flow codes.
constexpr int kAudioFlowCapture = 0;
constexpr int kAudioFlowRender = 1;

constexpr int kAudioErrNoServer = -6;    // PA_ERR_CONNECTIONREFUSED
constexpr int kAudioErrNoEntity = -5;    // PA_ERR_NOENTITY: no such device
constexpr int kAudioErrBadState = -15;   // PA_ERR_BADSTATE
constexpr int kAudioErrTimeout = -8;     // PA_ERR_TIMEOUT
constexpr int kAudioErrNotSupported = -19;  // PA_ERR_NOTSUPPORTED

// The device period every client reports, in 100-ns units (10 ms).
constexpr int64_t kAudioDevicePeriod100ns = 100000;

class AudioClient;
struct AudioServer;  // connection state, defined in the source

class AudioDevice {
 public:
  // Connects to the server and binds to the default device of `flow`. Null
  // with `*error` set when the server cannot be reached or has no such device.
  static AudioDevice* OpenDefault(int flow, int* error);
  ~AudioDevice();
  AudioDevice(const AudioDevice&) = delete;
  AudioDevice& operator=(const AudioDevice&) = delete;

  int Flow() const { return m_nFlow; }
  // The sink or source name, and the source a record stream reads.
  const std::string& Name() const { return m_strName; }
  const std::string& SourceName() const { return m_strSource; }
  const WaveFormat& MixFormat() const { return m_mixFormat; }

  // A new client on this device (no stream yet). The device outlives it.
  AudioClient* Activate();

 private:
  friend class AudioClient;
  AudioDevice() = default;

  AudioServer* m_pServer = nullptr;
  int m_nFlow = kAudioFlowRender;
  std::string m_strName;
  std::string m_strSource;
  WaveFormat m_mixFormat;
  std::vector<uint8_t> m_channelMap;  // server channel positions
};

class AudioClient {
 public:
  ~AudioClient();  // disconnects the stream
  AudioClient(const AudioClient&) = delete;
  AudioClient& operator=(const AudioClient&) = delete;

  // 0, and the period in 100-ns units.
  int GetDevicePeriod(int64_t* period100ns) const;
  // 0, and the device's mix format.
  int GetMixFormat(WaveFormat* format) const;

  // Creates the record stream (corked) in `format`, which must be 16-bit PCM
  // (plain or extensible) at the device's rate and channel count, and waits
  // until the server has it ready. `loopback` reads the playback device's
  // monitor and is only valid on a playback device. 0 or an error.
  int Initialize(bool loopback, const WaveFormat& format);
  // Starts or stops the flow of packets. 0 or an error.
  int Start();
  int Stop();

  // 0 and the frames of the next packet (0 when none is ready), or an error
  // when the stream has failed or was never made.
  int GetNextPacketSize(uint32_t* frames);
  // 0 and the next packet (frames may be 0), or an error. The bytes stay
  // valid until ReleaseBuffer.
  int GetBuffer(const uint8_t** data, uint32_t* frames, uint32_t* flags);
  // Drops `frames` frames of the packet just read (the rest, if any, comes
  // back as the next packet).
  int ReleaseBuffer(uint32_t frames);

 private:
  friend class AudioDevice;
  explicit AudioClient(AudioDevice* device);
  static void OnStreamState(void* stream, void* user);
  int CheckStream() const;
  void Fill();
  int Refill();

  AudioDevice* m_pDevice;
  void* m_pStream = nullptr;  // pa_stream
  bool m_bFailed = false;     // the server failed or ended the stream
  uint32_t m_nFrameBytes = 0;
  AudioStaging m_staging;
};

// One endpoint of a listing: the server's name and its description.
struct AudioEndpoint {
  std::string id;
  std::string name;
};

// Lists the devices of `flow`: sinks for playback, sources other than
// monitors for recording. 0 or an error.
int ListAudioEndpoints(int flow, std::vector<AudioEndpoint>* out);

// True when a sound server answers.
bool AudioServerReachable();

// Whether the sound server has a default playback device (sink): 1 it has
// one; 0 a server answers but names none (a server with no sink at all); a
// negative error when no server answers: kAudioErrTimeout when a server took
// the connection or the question and gave no answer within its bound (a
// stopped or hung server), kAudioErrNoServer or another error otherwise.
// Reads the server's own default, whatever the test override says.
int AudioDefaultSinkPresent();

// Tests only: the device name that counts as the default of `flow` instead of
// the server's own default (empty or null: the server's default again).
void SetAudioDefaultDeviceOverride(int flow, const char* name);

}  // namespace plat
