// A PulseAudio server of the test's own, for tests that need a server set up
// differently from the shared one (e.g. with no playback device at all). It
// listens on a socket in a fresh runtime folder, loads only the modules
// asked for and is stopped by its process id when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class PrivateSoundServer {
 public:
  // Starts "pulseaudio -n" with the native protocol on a socket of its own
  // and `modules` ("module-null-sink sink_name=x", ...) loaded beside it;
  // Started() tells whether it answers.
  explicit PrivateSoundServer(const std::vector<std::string>& modules = {});
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  bool Started() const { return m_bAnswers; }
  // "unix:<folder>/native", the value of PULSE_SERVER that reaches it.
  const std::string& Address() const { return m_address; }
  // Stops the server's process (SIGSTOP) or lets it go on (SIGCONT): a
  // stopped server still takes connections, as a hung one does, but never
  // answers. The destructor lets it go on before it ends it.
  void Pause(bool paused);

 private:
  pid_t m_pid = -1;
  std::string m_dir;
  std::string m_address;
  bool m_bAnswers = false;
};

// Points this process's sound clients at `address` (PULSE_SERVER) for the
// object's life, then puts the old value back.
class ScopedSoundServerAddress {
 public:
  explicit ScopedSoundServerAddress(const std::string& address);
  ~ScopedSoundServerAddress();
  ScopedSoundServerAddress(const ScopedSoundServerAddress&) = delete;
  ScopedSoundServerAddress& operator=(const ScopedSoundServerAddress&) = delete;

 private:
  bool m_bHad = false;
  std::string m_old;
};
