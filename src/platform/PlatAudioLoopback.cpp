#include "platform/PlatAudioLoopback.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <mutex>

namespace plat {

// One connection to the server. Its event loop has no thread of its own: the
// thread that uses the connection runs the loop inside each call, so the
// capture costs no second thread's wake-ups and needs no lock.
struct AudioServer {
  pa_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  // Results of the query in progress.
  bool queryDone = false;
  bool queryFound = false;
  std::string defaultSink;
  std::string defaultSource;
  std::string name;
  std::string monitor;
  pa_sample_spec spec{};
  pa_channel_map map{};
  std::vector<AudioEndpoint>* list = nullptr;
};

namespace {

// Longest wait for one answer of the server; a server that does not answer
// within it counts as gone.
constexpr uint32_t kServerAnswerMs = 3000;
constexpr uint32_t kPeriodUs = static_cast<uint32_t>(kAudioDevicePeriod100ns / 10);
// Bound on the passes of the event loop in one Refill. Reading a message
// over the socket takes two passes (its header, then its data), and the
// server's messages follow the sink's render blocks: beside a low-latency
// player they hold 2-3 ms of sound, so a period takes 8-10 passes. The
// bound only guards against a loop that never runs dry.
constexpr int kRefillRoundLimit = 256;
// The stream asks for the sound in fragments of two periods. Every fragment
// costs the reading thread two reads of the socket, each with a pass of the
// event loop and its wake-up pipe; a fragment of two periods halves that,
// while the packets handed out stay one period long (the second one is
// staged already at the next timer signal) and the sound arrives at most one
// period later. A sink that renders in smaller blocks (another client asked
// for a lower latency) makes the server send those blocks as they come.
constexpr uint32_t kFragmentUs = 2 * kPeriodUs;

#ifdef PA_PROP_CONTEXT_FORCE_DISABLE_SHM
constexpr const char* kDisableShmProperty = PA_PROP_CONTEXT_FORCE_DISABLE_SHM;
#else
// Older libraries ignore the property and keep shared memory.
constexpr const char* kDisableShmProperty = "context.force.disable.shm";
#endif

std::mutex g_overrideLock;
std::string g_override[2];  // guarded by g_overrideLock; by flow

// Runs the event loop until `done` holds or the server took too long.
template <class Done>
bool RunUntil(AudioServer* s, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerAnswerMs);
  while (!done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    if (pa_mainloop_prepare(s->loop, static_cast<int>(left)) < 0 || pa_mainloop_poll(s->loop) < 0 ||
        pa_mainloop_dispatch(s->loop) < 0) {
      break;
    }
  }
  return done();
}

// Handles what the server has sent so far, without waiting.
void RunPending(AudioServer* s) { pa_mainloop_iterate(s->loop, 0, nullptr); }

// Runs an operation to its end and drops it. 0 or an error.
int FinishOperation(AudioServer* s, pa_operation* op) {
  if (op == nullptr) return -pa_context_errno(s->ctx);
  const bool done = RunUntil(s, [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  return done ? 0 : kAudioErrTimeout;
}

void DestroyServer(AudioServer* s) {
  if (s == nullptr) return;
  if (s->ctx != nullptr) {
    pa_context_disconnect(s->ctx);
    pa_context_unref(s->ctx);
  }
  if (s->loop != nullptr) pa_mainloop_free(s->loop);
  delete s;
}

AudioServer* ConnectServer(int* error) {
  auto* s = new AudioServer;
  s->loop = pa_mainloop_new();
  if (s->loop == nullptr) {
    *error = -PA_ERR_INTERNAL;
    DestroyServer(s);
    return nullptr;
  }
  // Without shared memory the server writes the sound into the socket and
  // the connection sends nothing back per packet. With it, every block read
  // is handed back to the server with a message that wakes the server: one
  // more cross-process wake-up per period on the capture thread's account.
  pa_proplist* props = pa_proplist_new();
  if (props != nullptr) pa_proplist_sets(props, kDisableShmProperty, "yes");
  s->ctx = pa_context_new_with_proplist(pa_mainloop_get_api(s->loop), "Orvell audio capture", props);
  if (props != nullptr) pa_proplist_free(props);
  if (s->ctx == nullptr) {
    *error = -PA_ERR_INTERNAL;
    DestroyServer(s);
    return nullptr;
  }
  // Never start a server of our own: the capture uses the one that plays.
  if (pa_context_connect(s->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    *error = kAudioErrNoServer;
    DestroyServer(s);
    return nullptr;
  }
  RunUntil(s, [s] {
    const pa_context_state_t st = pa_context_get_state(s->ctx);
    return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
  });
  const pa_context_state_t state = pa_context_get_state(s->ctx);
  if (state != PA_CONTEXT_READY) {
    // Still on its way at the deadline: something accepted the connection
    // but does not answer (a stopped or hung server), unlike a refusal.
    *error = PA_CONTEXT_IS_GOOD(state) ? kAudioErrTimeout : kAudioErrNoServer;
    DestroyServer(s);
    return nullptr;
  }
  return s;
}

void OnServerInfo(pa_context*, const pa_server_info* info, void* user) {
  auto* s = static_cast<AudioServer*>(user);
  if (info != nullptr) {
    s->defaultSink = info->default_sink_name != nullptr ? info->default_sink_name : "";
    s->defaultSource = info->default_source_name != nullptr ? info->default_source_name : "";
  }
  s->queryDone = true;
}

void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* s = static_cast<AudioServer*>(user);
  if (eol != 0 || info == nullptr) {
    s->queryDone = true;
    return;
  }
  s->queryFound = true;
  s->name = info->name;
  s->monitor = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
  s->spec = info->sample_spec;
  s->map = info->channel_map;
}

void OnSourceInfo(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* s = static_cast<AudioServer*>(user);
  if (eol != 0 || info == nullptr) {
    s->queryDone = true;
    return;
  }
  s->queryFound = true;
  s->name = info->name;
  s->monitor = info->name;
  s->spec = info->sample_spec;
  s->map = info->channel_map;
}

void OnSinkListItem(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* s = static_cast<AudioServer*>(user);
  if (eol != 0 || info == nullptr) {
    s->queryDone = true;
    return;
  }
  s->list->push_back({info->name, info->description != nullptr ? info->description : ""});
}

void OnSourceListItem(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* s = static_cast<AudioServer*>(user);
  if (eol != 0 || info == nullptr) {
    s->queryDone = true;
    return;
  }
  // A sink's monitor is the loopback of a playback device, not a recording device.
  if (info->monitor_of_sink != PA_INVALID_INDEX) return;
  s->list->push_back({info->name, info->description != nullptr ? info->description : ""});
}

// Runs one query and waits for its last answer. 0 or an error. The caller
// clears the answer fields first (the query may answer at once).
int Query(AudioServer* s, pa_operation* op) {
  if (op == nullptr) return -pa_context_errno(s->ctx);
  const bool done = RunUntil(s, [s] { return s->queryDone; });
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  return done ? 0 : kAudioErrTimeout;
}

uint32_t SpeakerBit(pa_channel_position_t pos) {
  switch (pos) {
    case PA_CHANNEL_POSITION_MONO:
    case PA_CHANNEL_POSITION_FRONT_CENTER: return 0x4;
    case PA_CHANNEL_POSITION_FRONT_LEFT: return 0x1;
    case PA_CHANNEL_POSITION_FRONT_RIGHT: return 0x2;
    case PA_CHANNEL_POSITION_LFE: return 0x8;
    case PA_CHANNEL_POSITION_REAR_LEFT: return 0x10;
    case PA_CHANNEL_POSITION_REAR_RIGHT: return 0x20;
    case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER: return 0x40;
    case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER: return 0x80;
    case PA_CHANNEL_POSITION_REAR_CENTER: return 0x100;
    case PA_CHANNEL_POSITION_SIDE_LEFT: return 0x200;
    case PA_CHANNEL_POSITION_SIDE_RIGHT: return 0x400;
    case PA_CHANNEL_POSITION_TOP_CENTER: return 0x800;
    case PA_CHANNEL_POSITION_TOP_FRONT_LEFT: return 0x1000;
    case PA_CHANNEL_POSITION_TOP_FRONT_CENTER: return 0x2000;
    case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT: return 0x4000;
    case PA_CHANNEL_POSITION_TOP_REAR_LEFT: return 0x8000;
    case PA_CHANNEL_POSITION_TOP_REAR_CENTER: return 0x10000;
    case PA_CHANNEL_POSITION_TOP_REAR_RIGHT: return 0x20000;
    default: return 0;
  }
}

// The device's own sample format, rate and channels as a Windows mix format.
WaveFormat MixFormatOf(const pa_sample_spec& spec, const pa_channel_map& map) {
  WaveFormat f;
  f.nChannels = spec.channels;
  f.nSamplesPerSec = spec.rate;
  switch (spec.format) {
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      f.wFormatTag = kWaveFormatIeeeFloat;
      f.wBitsPerSample = 32;
      break;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      f.wFormatTag = kWaveFormatPcm;
      f.wBitsPerSample = 16;
      break;
    case PA_SAMPLE_U8:
      f.wFormatTag = kWaveFormatPcm;
      f.wBitsPerSample = 8;
      break;
    case PA_SAMPLE_ALAW:
      f.wFormatTag = kWaveFormatALaw;
      f.wBitsPerSample = 8;
      break;
    case PA_SAMPLE_ULAW:
      f.wFormatTag = kWaveFormatMuLaw;
      f.wBitsPerSample = 8;
      break;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
      f.wFormatTag = kWaveFormatExtensible;
      f.wBitsPerSample = 24;
      f.wValidBitsPerSample = 24;
      break;
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      f.wFormatTag = kWaveFormatExtensible;
      f.wBitsPerSample = 32;
      f.wValidBitsPerSample = 24;
      break;
    default:  // 32-bit integer
      f.wFormatTag = kWaveFormatExtensible;
      f.wBitsPerSample = 32;
      f.wValidBitsPerSample = 32;
      break;
  }
  if (f.wFormatTag == kWaveFormatExtensible) {
    f.cbSize = 22;
    f.SubFormat = WaveSubFormat::kPcm;
  }
  f.nBlockAlign = static_cast<uint16_t>(f.nChannels * f.wBitsPerSample / 8);
  f.nAvgBytesPerSec = f.nBlockAlign * f.nSamplesPerSec;
  for (int i = 0; i < map.channels; ++i) f.dwChannelMask |= SpeakerBit(map.map[i]);
  return f;
}

bool Is16BitPcm(const WaveFormat& f) {
  if (f.wBitsPerSample != 16) return false;
  if (f.wFormatTag == kWaveFormatPcm) return true;
  return f.wFormatTag == kWaveFormatExtensible && f.SubFormat == WaveSubFormat::kPcm &&
         (f.wValidBitsPerSample == 16 || f.wValidBitsPerSample == 0);
}

}  // namespace

void SetAudioDefaultDeviceOverride(int flow, const char* name) {
  std::lock_guard<std::mutex> lock(g_overrideLock);
  g_override[flow == kAudioFlowCapture ? 0 : 1] = name != nullptr ? name : "";
}

AudioDevice* AudioDevice::OpenDefault(int flow, int* error) {
  int dummy = 0;
  if (error == nullptr) error = &dummy;
  *error = 0;
  std::string wanted;
  {
    std::lock_guard<std::mutex> lock(g_overrideLock);
    wanted = g_override[flow == kAudioFlowCapture ? 0 : 1];
  }
  AudioServer* s = ConnectServer(error);
  if (s == nullptr) return nullptr;
  int rc = 0;
  if (wanted.empty()) {
    s->queryDone = false;
    rc = Query(s, pa_context_get_server_info(s->ctx, OnServerInfo, s));
    wanted = flow == kAudioFlowCapture ? s->defaultSource : s->defaultSink;
  }
  if (rc == 0 && wanted.empty()) rc = kAudioErrNoEntity;
  if (rc == 0) {
    s->queryDone = false;
    s->queryFound = false;
    pa_operation* op = flow == kAudioFlowCapture
                           ? pa_context_get_source_info_by_name(s->ctx, wanted.c_str(), OnSourceInfo, s)
                           : pa_context_get_sink_info_by_name(s->ctx, wanted.c_str(), OnSinkInfo, s);
    rc = Query(s, op);
    if (rc == 0 && (!s->queryFound || s->monitor.empty())) rc = kAudioErrNoEntity;
  }
  if (rc != 0) {
    *error = rc;
    DestroyServer(s);
    return nullptr;
  }
  auto* dev = new AudioDevice;
  dev->m_pServer = s;
  dev->m_nFlow = flow == kAudioFlowCapture ? kAudioFlowCapture : kAudioFlowRender;
  dev->m_strName = s->name;
  dev->m_strSource = s->monitor;
  dev->m_mixFormat = MixFormatOf(s->spec, s->map);
  for (int i = 0; i < s->map.channels; ++i) dev->m_channelMap.push_back(static_cast<uint8_t>(s->map.map[i]));
  return dev;
}

AudioDevice::~AudioDevice() { DestroyServer(m_pServer); }

AudioClient* AudioDevice::Activate() { return new AudioClient(this); }

AudioClient::AudioClient(AudioDevice* device) : m_pDevice(device) {}

void AudioClient::OnStreamState(void* stream, void* user) {
  auto* self = static_cast<AudioClient*>(user);
  const pa_stream_state_t st = pa_stream_get_state(static_cast<pa_stream*>(stream));
  if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) self->m_bFailed = true;
}

AudioClient::~AudioClient() {
  if (m_pStream == nullptr) return;
  auto* stream = static_cast<pa_stream*>(m_pStream);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  // Sends the disconnection before the device may close the connection.
  RunPending(m_pDevice->m_pServer);
}

int AudioClient::GetDevicePeriod(int64_t* period100ns) const {
  if (period100ns != nullptr) *period100ns = kAudioDevicePeriod100ns;
  return 0;
}

int AudioClient::GetMixFormat(WaveFormat* format) const {
  if (format != nullptr) *format = m_pDevice->m_mixFormat;
  return 0;
}

int AudioClient::Initialize(bool loopback, const WaveFormat& format) {
  if (m_pStream != nullptr) return kAudioErrBadState;
  const WaveFormat& mix = m_pDevice->m_mixFormat;
  if (!Is16BitPcm(format) || format.nChannels != mix.nChannels || format.nSamplesPerSec != mix.nSamplesPerSec ||
      loopback != (m_pDevice->m_nFlow == kAudioFlowRender)) {
    return kAudioErrNotSupported;
  }
  AudioServer* s = m_pDevice->m_pServer;
  pa_sample_spec spec;
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = format.nSamplesPerSec;
  spec.channels = static_cast<uint8_t>(format.nChannels);
  pa_channel_map map;
  pa_channel_map_init(&map);
  map.channels = static_cast<uint8_t>(m_pDevice->m_channelMap.size());
  for (size_t i = 0; i < m_pDevice->m_channelMap.size(); ++i) {
    map.map[i] = static_cast<pa_channel_position_t>(m_pDevice->m_channelMap[i]);
  }
  m_nFrameBytes = static_cast<uint32_t>(pa_frame_size(&spec));
  m_staging.Configure(m_nFrameBytes, static_cast<uint32_t>(static_cast<uint64_t>(spec.rate) * kPeriodUs / 1000000));

  pa_stream* stream = pa_stream_new(s->ctx, "Loopback capture", &spec, pa_channel_map_valid(&map) ? &map : nullptr);
  if (stream == nullptr) {
    const int err = -pa_context_errno(s->ctx);
    return err != 0 ? err : kAudioErrNotSupported;
  }
  pa_stream_set_state_callback(
      stream, [](pa_stream* st, void* user) { AudioClient::OnStreamState(st, user); }, this);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUs, &spec));
  // A stream bound to a device that goes away must fail, as a Core Audio
  // client does, rather than be moved silently to another device.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED |
                                                    PA_STREAM_DONT_MOVE);
  int rc = 0;
  if (pa_stream_connect_record(stream, m_pDevice->m_strSource.c_str(), &attr, flags) < 0) {
    rc = -pa_context_errno(s->ctx);
  } else {
    RunUntil(s, [stream] {
      const pa_stream_state_t st = pa_stream_get_state(stream);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (pa_stream_get_state(stream) != PA_STREAM_READY) {
      rc = -pa_context_errno(s->ctx);
      if (rc == 0) rc = kAudioErrTimeout;
    }
  }
  if (rc != 0) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  } else {
    m_pStream = stream;
  }
  return rc;
}

int AudioClient::CheckStream() const {
  if (m_pStream == nullptr) return kAudioErrBadState;
  AudioServer* s = m_pDevice->m_pServer;
  if (pa_context_get_state(s->ctx) != PA_CONTEXT_READY) return kAudioErrNoServer;
  if (pa_stream_get_state(static_cast<pa_stream*>(m_pStream)) != PA_STREAM_READY) return kAudioErrBadState;
  return 0;
}

int AudioClient::Start() {
  AudioServer* s = m_pDevice->m_pServer;
  RunPending(s);
  int rc = CheckStream();
  if (rc == 0) rc = FinishOperation(s, pa_stream_cork(static_cast<pa_stream*>(m_pStream), 0, nullptr, nullptr));
  return rc;
}

int AudioClient::Stop() {
  AudioServer* s = m_pDevice->m_pServer;
  RunPending(s);
  int rc = CheckStream();
  if (rc == 0) rc = FinishOperation(s, pa_stream_cork(static_cast<pa_stream*>(m_pStream), 1, nullptr, nullptr));
  return rc;
}

void AudioClient::Fill() {
  // Copy fragments until one whole period is staged or the server has no
  // more; a fragment of the other kind (data after a hole or the reverse)
  // waits until the staged bytes have gone out.
  auto* stream = static_cast<pa_stream*>(m_pStream);
  while (m_staging.StagedFrames() < m_staging.PeriodFrames()) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    if (!m_staging.CanPut(data == nullptr)) return;
    m_staging.Put(data, bytes);
    pa_stream_drop(stream);
  }
}

int AudioClient::Refill() {
  // Takes in what the server sent since the last call and copies it out,
  // until a whole period is staged or nothing more is pending. The caller
  // hands out one packet per timer signal: stopping earlier, with messages
  // still waiting, would take in less sound than the sink plays and leave
  // the rest to pile up at the server.
  for (int round = 0; round < kRefillRoundLimit; ++round) {
    const int handled = pa_mainloop_iterate(m_pDevice->m_pServer->loop, 0, nullptr);
    const int rc = CheckStream();
    if (rc != 0) return rc;
    Fill();
    if (handled <= 0 || m_staging.StagedFrames() >= m_staging.PeriodFrames()) break;
  }
  return 0;
}

int AudioClient::GetNextPacketSize(uint32_t* frames) {
  if (frames != nullptr) *frames = 0;
  if (m_pStream == nullptr) return kAudioErrBadState;
  // The state callback records a failed stream; a whole period staged
  // already is handed out without running the event loop.
  if (m_bFailed) return kAudioErrBadState;
  if (m_staging.StagedFrames() < m_staging.PeriodFrames()) {
    const int rc = Refill();
    if (rc != 0) return rc;
  }
  if (frames != nullptr) *frames = m_staging.NextPacketFrames();
  return 0;
}

int AudioClient::GetBuffer(const uint8_t** data, uint32_t* frames, uint32_t* flags) {
  int rc = m_pStream == nullptr || m_bFailed ? kAudioErrBadState : 0;
  if (rc == 0 && m_staging.NextPacketFrames() == 0) rc = Refill();
  if (data != nullptr) *data = rc == 0 ? m_staging.PacketData() : nullptr;
  if (frames != nullptr) *frames = rc == 0 ? m_staging.NextPacketFrames() : 0;
  if (flags != nullptr) *flags = rc == 0 ? m_staging.PacketFlags() : 0;
  return rc;
}

int AudioClient::ReleaseBuffer(uint32_t frames) {
  m_staging.Release(frames);
  return 0;
}

int ListAudioEndpoints(int flow, std::vector<AudioEndpoint>* out) {
  if (out == nullptr) return kAudioErrBadState;
  out->clear();
  int error = 0;
  AudioServer* s = ConnectServer(&error);
  if (s == nullptr) return error;
  s->list = out;
  s->queryDone = false;
  const int rc = Query(s, flow == kAudioFlowCapture ? pa_context_get_source_info_list(s->ctx, OnSourceListItem, s)
                                                    : pa_context_get_sink_info_list(s->ctx, OnSinkListItem, s));
  s->list = nullptr;
  DestroyServer(s);
  return rc;
}

bool AudioServerReachable() {
  int error = 0;
  AudioServer* s = ConnectServer(&error);
  DestroyServer(s);
  return s != nullptr;
}

int AudioDefaultSinkPresent() {
  int error = 0;
  AudioServer* s = ConnectServer(&error);
  if (s == nullptr) return error;
  s->queryDone = false;
  const int rc = Query(s, pa_context_get_server_info(s->ctx, OnServerInfo, s));
  const bool present = !s->defaultSink.empty();
  DestroyServer(s);
  if (rc != 0) return rc;
  return present ? 1 : 0;
}

}  // namespace plat
