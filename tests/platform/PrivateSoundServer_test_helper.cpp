/*
 * Runs a pulseaudio server as a child process. Its runtime, config and state folders sit under a
 * fresh folder in /tmp, with its native socket inside. The constructor polls until a client can
 * talk to it. Pause stops or resumes the process, and the destructor ends it, reaps it and removes
 * the folder. ScopedSoundServerAddress overwrites PULSE_SERVER for its lifetime, then restores the
 * old value or unsets it.
 */
#include "PrivateSoundServer_test_helper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

PrivateSoundServer::PrivateSoundServer(const std::vector<std::string>& modules) {
  // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array. On failure the
  // object keeps no pid and Started() stays false.
  char pattern[] = "/tmp/zqpulseXXXXXX";
  const char* dir = mkdtemp(pattern);
  if (dir == nullptr) return;
  m_dir = dir;
  const std::string runtime = m_dir + "/runtime";
  const std::string socket = m_dir + "/native";
  mkdir(runtime.c_str(), 0700);
  m_address = "unix:" + socket;
  std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                   "--disallow-exit", "--disable-shm=yes", "--use-pid-file=no",
                                   "--system=false", "--load=module-native-protocol-unix socket=" + socket};
  for (const std::string& m : modules) args.push_back("--load=" + m);
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay alive and unchanged until execvpe.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Its state lives in the folder of its own; it is found through its
  // socket, not through the caller's server address.
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime, "XDG_CONFIG_HOME=" + m_dir + "/config",
                                  "XDG_STATE_HOME=" + m_dir + "/state"};
  // Copies the caller's environment but drops PULSE_SERVER and any variable that the three XDG
  // entries override. For example, the caller's XDG_RUNTIME_DIR is skipped so the child sees only
  // the private one.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    bool replaced = var.rfind("PULSE_SERVER=", 0) == 0;
    // substr up to find('=') + 1 keeps the name together with its '=', so a prefix match cannot
    // hit a longer variable name.
    for (size_t i = 0; i < 3 && !replaced; ++i) replaced = var.rfind(env[i].substr(0, env[i].find('=') + 1), 0) == 0;
    if (!replaced) env.push_back(var);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Everything the child needs is built before fork, so the child only calls prctl, open, dup2 and
  // exec.
  m_pid = fork();
  if (m_pid == 0) {
    // The server goes with the test process, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvpe("pulseaudio", argv.data(), envp.data());
    // 127 if exec fails. The parent then sees the child exit during its polling and gives up.
    _exit(127);
  }
  if (m_pid < 0) return;
  // It answers once its socket accepts clients.
  const std::string probe = "PULSE_SERVER=" + m_address + " timeout 5 pactl info >/dev/null 2>&1";
  // Up to 100 tries, 100 ms apart, plus the time each probe takes.
  for (int i = 0; i < 100 && !m_bAnswers; ++i) {
    // WNOHANG reaps a child that has already exited. Resetting m_pid keeps the destructor and
    // Pause from signalling a reaped pid.
    if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
      m_pid = -1;
      return;
    }
    // The socket check is cheap and comes first, so the shell and pactl run only once the socket
    // exists.
    m_bAnswers = access(socket.c_str(), F_OK) == 0 && std::system(probe.c_str()) == 0;
    if (!m_bAnswers) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void PrivateSoundServer::Pause(bool paused) {
  if (m_pid > 0) kill(m_pid, paused ? SIGSTOP : SIGCONT);
}

PrivateSoundServer::~PrivateSoundServer() {
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    // A paused (SIGSTOPped) server cannot act on SIGTERM until SIGCONT lets it run, and waitpid
    // would otherwise block forever.
    kill(m_pid, SIGCONT);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
  if (!m_dir.empty()) {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if the removal fails.
    std::filesystem::remove_all(m_dir, ec);
  }
}

ScopedSoundServerAddress::ScopedSoundServerAddress(const std::string& address) {
  // setenv may invalidate the pointer that getenv returned, so the old value is copied into m_old
  // first.
  const char* old = std::getenv("PULSE_SERVER");
  m_bHad = old != nullptr;
  if (m_bHad) m_old = old;
  setenv("PULSE_SERVER", address.c_str(), 1);
}

ScopedSoundServerAddress::~ScopedSoundServerAddress() {
  if (m_bHad) {
    setenv("PULSE_SERVER", m_old.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}
