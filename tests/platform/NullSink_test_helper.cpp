/*
 * Creates a throwaway null sink on the running sound server with pactl and feeds it sound from
 * background paplay and pacat child processes; it also writes 16-bit PCM WAV tone files and reads
 * stream latency and sink specs back out of pactl's text listings. NullSink loads the module in
 * its constructor. Only when that succeeds does it point this process's default render device at
 * the sink and its default capture device at the sink's monitor. The destructor stops both
 * children, unloads the module, removes the tone folder and clears both overrides. A process id or
 * module index of -1 marks "nothing running" or "not loaded", and every start, stop, load and
 * unload checks that mark first.
 */
#include "NullSink_test_helper.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/PlatAudioLoopback.h"

// Passed to posix_spawnp so each child runs with this process's environment.
extern char** environ;

namespace {

// One counter feeds both sink names and tone file names; fetch_add gives each caller a distinct
// number even across threads.
std::atomic<int> g_sinkCounter{0};

// Writes the low `bytes` bytes of `value`, least significant first, as WAV requires; e.g.
// 0x11223344 with bytes 2 writes 0x44 then 0x33.
void PutLe(std::ofstream& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Runs a command, returns its first output line (empty on failure).
std::string RunLine(const std::string& cmd) {
  // stderr is discarded so an error message never becomes the returned line; only the first line,
  // at most 255 characters, is read.
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return "";
  char line[256] = {0};
  std::string out;
  if (fgets(line, sizeof(line), p) != nullptr) out = line;
  const int rc = pclose(p);
  // A non-zero exit status discards even a line that was read, so a failed command always yields
  // an empty string.
  if (rc != 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

bool SoundServerReachable() { return plat::AudioServerReachable(); }

double OwnRecordStreamLatencyMs() {
  // LC_ALL=C keeps pactl's field labels untranslated so the "Source Output #" and "Buffer Latency:
  // " markers below match.
  FILE* p = popen("LC_ALL=C pactl list source-outputs 2>/dev/null", "r");
  if (p == nullptr) return -1;
  std::string all;
  char line[1024];
  while (fgets(line, sizeof(line), p) != nullptr) all += line;
  pclose(p);
  // One block per stream, each starting with "Source Output #"; the client
  // library names the process in the stream's properties.
  const std::string ours = "application.process.id = \"" + std::to_string(getpid()) + "\"";
  const std::string key = "Buffer Latency: ";
  double found = -1;
  size_t at = 0;
  while ((at = all.find("Source Output #", at)) != std::string::npos) {
    // Searching from at + 1 skips the marker at `at` itself; the block runs up to the next marker
    // or the end of the text.
    const size_t next = all.find("Source Output #", at + 1);
    const std::string block = all.substr(at, next == std::string::npos ? std::string::npos : next - at);
    at = next == std::string::npos ? all.size() : next;
    const size_t latency = block.find(key);
    if (block.find(ours) == std::string::npos || latency == std::string::npos) continue;
    // atof reads the number right after the key, which is divided by 1000 to give ms, e.g. 23000
    // becomes 23; the largest over this process's streams wins.
    found = std::max(found, std::atof(block.c_str() + latency + key.size()) / 1000.0);
  }
  return found;
}

std::string WriteToneWav(const std::string& dir, double hz, int rate, int channels, double seconds,
                         double amplitude, double rightHz) {
  const std::string path = dir + "/tone_" + std::to_string(getpid()) + "_" +
                           std::to_string(g_sinkCounter.fetch_add(1)) + ".wav";
  std::ofstream out(path, std::ios::binary);
  if (!out) return "";
  // Fractional frames are truncated: 0.5 s at 44100 Hz gives 22050 frames, and in stereo 22050 * 2
  // * 2 = 88200 data bytes.
  const uint32_t frames = static_cast<uint32_t>(seconds * rate);
  const uint32_t dataBytes = frames * static_cast<uint32_t>(channels) * 2;
  out.write("RIFF", 4);
  // The RIFF size counts everything after this field: 36 header bytes plus the data.
  PutLe(out, 36 + dataBytes, 4);
  out.write("WAVEfmt ", 8);
  PutLe(out, 16, 4);
  // Format code 1 is plain integer PCM; the fmt chunk body is 16 bytes.
  PutLe(out, 1, 2);
  PutLe(out, static_cast<uint32_t>(channels), 2);
  PutLe(out, static_cast<uint32_t>(rate), 4);
  PutLe(out, static_cast<uint32_t>(rate * channels * 2), 4);
  PutLe(out, static_cast<uint32_t>(channels * 2), 2);
  PutLe(out, 16, 2);
  out.write("data", 4);
  PutLe(out, dataBytes, 4);
  const double w = 2.0 * M_PI * hz / rate;
  // A rightHz of zero or less falls back to `hz`, so every channel gets the same tone.
  const double wRight = 2.0 * M_PI * (rightHz > 0 ? rightHz : hz) / rate;
  for (uint32_t n = 0; n < frames; ++n) {
    for (int c = 0; c < channels; ++c) {
      // Only channel index 1 uses wRight; channel 0 and any channel from 2 up use `hz`.
      const double phase = (c == 1 ? wRight : w) * n;
      // The cast through int16_t to uint16_t keeps the two's-complement bit pattern of negative
      // samples for PutLe.
      PutLe(out, static_cast<uint16_t>(static_cast<int16_t>(std::lround(amplitude * 32767.0 * std::sin(phase)))), 2);
    }
  }
  // The stream state after every write is checked once; any failed write returns empty and leaves
  // the partial file in place.
  return out ? path : "";
}

NullSink::NullSink(int rate, const char* format, int channels) {
  m_name = "zqtest_" + std::to_string(getpid()) + "_" + std::to_string(g_sinkCounter.fetch_add(1));
  m_args = "sink_name=" + m_name + " rate=" + std::to_string(rate) + " format=" + format +
           " channels=" + std::to_string(channels);
  // When the load fails, the process's default devices stay untouched and Loaded() reports false.
  if (Load()) {
    plat::SetAudioDefaultDeviceOverride(plat::kAudioFlowRender, m_name.c_str());
    plat::SetAudioDefaultDeviceOverride(plat::kAudioFlowCapture, (m_name + ".monitor").c_str());
  }
}

NullSink::~NullSink() {
  // Both children are stopped before the module is unloaded.
  StopPlaying();
  StopSilence();
  Unload();
  if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
  plat::SetAudioDefaultDeviceOverride(plat::kAudioFlowRender, nullptr);
  plat::SetAudioDefaultDeviceOverride(plat::kAudioFlowCapture, nullptr);
}

bool NullSink::ReportedSpec(std::string* format, int* channels, int* rate) const {
  // "index  name  driver  format  <n>ch  <rate>Hz  state", one sink a line.
  FILE* p = popen("pactl list short sinks 2>/dev/null", "r");
  if (p == nullptr) return false;
  char line[512];
  bool found = false;
  while (!found && fgets(line, sizeof(line), p) != nullptr) {
    char index[32], name[256], driver[64], fmt[64];
    int ch = 0;
    int hz = 0;
    // All six columns must parse and the name must match exactly; other lines are skipped, and the
    // loop stops at the first match.
    if (std::sscanf(line, "%31s %255s %63s %63s %dch %dHz", index, name, driver, fmt, &ch, &hz) == 6 &&
        m_name == name) {
      *format = fmt;
      *channels = ch;
      *rate = hz;
      found = true;
    }
  }
  pclose(p);
  return found;
}

bool NullSink::Load() {
  // Calling Load again while loaded does nothing, so a second module is never loaded under the
  // same name.
  if (m_module >= 0) return true;
  const std::string index = RunLine("pactl load-module module-null-sink " + m_args);
  if (index.empty()) return false;
  // pactl prints the new module's index as its only output line.
  m_module = std::atoi(index.c_str());
  return true;
}

bool NullSink::Unload() {
  if (m_module < 0) return true;
  const int rc = std::system(("pactl unload-module " + std::to_string(m_module) + " >/dev/null 2>&1").c_str());
  // The index is cleared even when the unload command fails, so a later Load always asks for a
  // fresh module.
  m_module = -1;
  return rc == 0;
}

namespace {

// Starts `args` in the background; its process id, or -1.
pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  // argv points into `args`, which this function owns by value, so the pointers stay valid through
  // the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void StopChild(pid_t* pid) {
  // A pid of 0 or less is never signalled, since kill treats 0 and -1 as process groups.
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  int status = 0;
  // Waiting reaps the child so it does not linger as a zombie before the pid is reset.
  waitpid(*pid, &status, 0);
  *pid = -1;
}

}  // namespace

bool NullSink::Play(const std::string& wavPath) {
  StopPlaying();
  m_player = Spawn({"paplay", "-d", m_name, wavPath});
  // True only means the child was spawned, not that the file plays.
  return m_player > 0;
}

bool NullSink::PlayLowLatencySilence(int latencyMs) {
  StopSilence();
  m_silence = Spawn({"pacat", "--playback", "--raw", "--latency-msec=" + std::to_string(latencyMs), "-d", m_name,
                     "/dev/zero"});
  if (m_silence <= 0) return false;
  // Only once its stream plays on the sink do the sink's blocks shrink: a
  // measurement started earlier would see the large blocks of a sink
  // without it, on a busy machine for a good part of a second.
  const std::string ours = "application.process.id = \"" + std::to_string(m_silence) + "\"";
  // 100 polls at 50 ms give the 5 s bound.
  for (int i = 0; i < 100; ++i) {
    FILE* p = popen("LC_ALL=C pactl list sink-inputs 2>/dev/null", "r");
    std::string all;
    if (p != nullptr) {
      char line[1024];
      while (fgets(line, sizeof(line), p) != nullptr) all += line;
      pclose(p);
    }
    if (all.find(ours) != std::string::npos) return true;
    // A child that has already exited, for instance because it could not connect, is reaped and
    // reported at once instead of polling on.
    if (waitpid(m_silence, nullptr, WNOHANG) == m_silence) {
      m_silence = -1;
      return false;
    }
    usleep(50 * 1000);
  }
  StopSilence();
  return false;
}

void NullSink::StopSilence() { StopChild(&m_silence); }

bool NullSink::PlayTone(double hz, int rate, double seconds, double amplitude, double rightHz) {
  // One temporary folder per sink, reused by later tones and removed in the destructor.
  if (m_dir.empty()) {
    char pattern[] = "/tmp/zqtoneXXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) return false;
    m_dir = dir;
  }
  // Tones are always stereo, so rightHz reaches channel 1.
  const std::string path = WriteToneWav(m_dir, hz, rate, 2, seconds, amplitude, rightHz);
  return !path.empty() && Play(path);
}

void NullSink::StopPlaying() { StopChild(&m_player); }
