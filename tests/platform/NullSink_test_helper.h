// A private null sink on the running sound server for tests that play sound
// and capture it: loaded with its own name, made the default device of this
// process's capture clients (its monitor for recording), unloaded at the end.
#pragma once

#include <string>
#include <sys/types.h>

// True when a sound server answers; tests that need one skip otherwise.
bool SoundServerReachable();
constexpr const char* kNoSoundServerMessage =
    "no PulseAudio server reachable (scripts/test.sh starts one with a null sink)";

// Writes a WAV file of a sine tone (16-bit; `rightHz` for the second channel
// when non-zero, else every channel the same) and returns its path, empty on
// failure.
std::string WriteToneWav(const std::string& dir, double hz, int rate, int channels, double seconds,
                         double amplitude, double rightHz = 0);

// The buffer latency at the server, in ms, of this process's record streams
// (the largest when there are several): the sound the server holds for them
// and has not handed over yet ("pactl list source-outputs"). -1 when none
// is listed.
double OwnRecordStreamLatencyMs();

class NullSink {
 public:
  // `format` as the server names it ("float32le", "s16le").
  NullSink(int rate, const char* format, int channels);
  ~NullSink();
  NullSink(const NullSink&) = delete;
  NullSink& operator=(const NullSink&) = delete;

  bool Loaded() const { return m_module >= 0; }
  const std::string& Name() const { return m_name; }

  // The sample format, channel count and rate the server gave the sink
  // (a server may not honour what was asked for). False when not found.
  bool ReportedSpec(std::string* format, int* channels, int* rate) const;

  // Unloads the sink (streams bound to it fail) / loads it again, same name.
  bool Unload();
  bool Load();

  // Plays a WAV file into the sink (paplay in the background).
  bool Play(const std::string& wavPath);
  // Plays a 16-bit stereo sine tone of `seconds` at `rate` into the sink
  // (`rightHz` on the right channel when non-zero).
  bool PlayTone(double hz, int rate, double seconds, double amplitude = 0.5, double rightHz = 0);
  void StopPlaying();

  // Plays silence into the sink through a second stream that asks for
  // `latencyMs` of latency (pacat from /dev/zero in the background), as a
  // low-latency player beside the one above does: the sink then renders,
  // and its monitor delivers, in small blocks. Returns once the stream plays
  // on the sink (false when it does not within 5 s). Stopped with the sink.
  bool PlayLowLatencySilence(int latencyMs);
  void StopSilence();

 private:
  std::string m_dir;  // temporary folder of the tone files

  std::string m_name;
  std::string m_args;
  int m_module = -1;
  pid_t m_player = -1;
  pid_t m_silence = -1;
};
