// The whole program as a user drives it: the real binary in a folder of its
// own, clicked and typed at through xdotool on the test's X display. It
// refuses a second start, calls our own receiving side, sends its quality
// reports, sends the screen as H.264 once sharing starts, records what it
// sends, and ends by itself with exit code 0 after the exit is confirmed,
// leaving the call in its history.
//
// Every wait is bounded; whatever fails, the program's process group is
// killed at the end. Screenshots of each state go to the UI tests' artefact
// folder.
//
// On an X server without shared memory (an Xvfb of the test's own) the
// program's camera source gets no picture: the program still answers after
// connecting, and sharing sends the desktop copy.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ProgramPeer_test_helper.h"
#include "app/UiTestApp_test_helper.h"
#include "app/dialogs/MsgDlgTable.h"
#include "app/ui/UiApp.h"
#include "base/ZQIniFile.h"
#include "base/ZQTestDir_test_helper.h"
#include "engine/MediaTools_test_helper.h"
#include "platform/NullSink_test_helper.h"
#include "platform/PlatProc_test_helper.h"
#include "platform/PrivateSoundServer_test_helper.h"
#include "platform/PrivateXvfb_test_helper.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Positions inside the main window (its skin: header 0..100, body below).
constexpr int kAddressComboX = 246, kAddressComboY = 180;
constexpr int kConnectX = 246, kConnectY = 267;
constexpr int kStartX = 269, kStartY = 48;
// The message box's buttons (centres, inside the box).
constexpr int kBoxSingleX = kMsgSingleX + kMsgButtonW / 2, kBoxOkX = kMsgOkX + kMsgButtonW / 2;
constexpr int kBoxButtonY = kMsgButtonY + kMsgButtonH / 2;

constexpr const char* kMainTitle = "^Orvell$";
constexpr const char* kBallTitle = "^悬浮球$";
constexpr const char* kBoxTitle = "^提示$";

// Generous bounds: the program may run under a sanitizer on a loaded machine.
constexpr int kStartSeconds = 30;
constexpr int kStepSeconds = 20;

int Shell(const std::string& command, std::string* out) { return RunMediaCommand(command, out); }

// The X display that xdotool drives: the test's own ($DISPLAY) unless a test
// runs the program on a display of its own.
std::string& DriveDisplay() {
  static std::string display;
  return display;
}

bool OnPath(const char* tool) {
  std::string out;
  return Shell(std::string("command -v ") + tool + " >/dev/null 2>&1", &out) == 0;
}

// Runs xdotool with `args`, bounded; its output through *out.
bool Xdo(const std::string& args, std::string* out = nullptr, int seconds = 10) {
  std::string ignored;
  const std::string display = DriveDisplay().empty() ? "" : "DISPLAY='" + DriveDisplay() + "' ";
  return Shell(display + "timeout " + std::to_string(seconds) + " xdotool " + args,
               out != nullptr ? out : &ignored) == 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Ids of the mapped windows whose name matches `regex` (all of them with
// ".*").
std::vector<std::string> VisibleWindows(const std::string& regex) {
  std::string out;
  Xdo("search --onlyvisible --name '" + regex + "'", &out);
  return Lines(out);
}

struct WindowRect {
  int x = 0, y = 0, width = 0, height = 0;
};

bool Geometry(const std::string& window, WindowRect* r) {
  std::string out;
  if (!Xdo("getwindowgeometry --shell " + window, &out)) return false;
  std::map<std::string, int> v;
  for (const std::string& line : Lines(out)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) v[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  }
  if (v.count("WIDTH") == 0) return false;
  *r = WindowRect{v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]};
  return true;
}


bool Click(const WindowRect& in, int x, int y, int button = 1) {
  return Xdo("mousemove --sync " + std::to_string(in.x + x) + " " + std::to_string(in.y + y) + " click " +
             std::to_string(button));
}

// A picture of the whole screen in the artefact folder (for a person to look
// at; a failure to take one does not fail the test).
void Screenshot(const char* name) {
  std::string size;
  Xdo("getdisplaygeometry", &size);
  std::istringstream in(size);
  int w = 0, h = 0;
  in >> w >> h;
  if (w <= 0 || h <= 0) return;
  const std::string path = ArtifactPath(QString::fromUtf8(name)).toStdString();
  std::string out;
  if (Shell("ffmpeg -v error -y -f x11grab -video_size " + std::to_string(w) + "x" + std::to_string(h) + " -i '" +
                std::getenv("DISPLAY") + "' -frames:v 1 '" + path + "'",
            &out) != 0) {
    ADD_FAILURE() << "screenshot " << name << ": " << out;
  }
}

// The program, started in a process group of its own; the group is killed
// when the object goes, however the test ended.
class ProgramProcess {
 public:
  ProgramProcess(const std::string& exe, const std::vector<std::string>& env, const std::string& outputPath) {
    std::vector<std::string> envStore(env);
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = exe;
    char* argv[] = {arg0.data(), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), &files, &attr, argv, envp.data()) == 0) m_pid = pid;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
  }
  // Once reaped the group's number may belong to someone else: it is left
  // alone then (the program starts no processes of its own).
  ~ProgramProcess() {
    if (m_pid <= 0 || m_reaped) return;
    kill(-m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  bool Started() const { return m_pid > 0; }
  bool Alive() {
    if (m_pid <= 0 || m_reaped) return false;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_reaped = true;
      m_status = status;
    }
    return !m_reaped;
  }
  // Waits at most `seconds` for the end; true with the wait status in
  // *status.
  bool WaitExit(int seconds, int* status) {
    if (!WaitUntil([&] { return !Alive(); }, seconds, 20) || !m_reaped) return false;
    *status = m_status;
    return true;
  }

 private:
  pid_t m_pid = 0;
  bool m_reaped = false;
  int m_status = 0;
};

// The one mapped window named by `regex`, waited for while `program` runs;
// empty when none came.
std::string WaitForWindow(const std::string& regex, int seconds, ProgramProcess* program) {
  std::string id;
  WaitUntil(
      [&] {
        const std::vector<std::string> w = VisibleWindows(regex);
        if (!w.empty()) id = w.front();
        return !w.empty() || !program->Alive();
      },
      seconds, 100);
  return id;
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

std::string ReadLogs(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) all += ZQTestDir::read(e.path().string());
  return all;
}

class OrvellProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ui::DisplayReachable()) GTEST_SKIP() << "no X display reachable; the program needs one";
    if (!OnPath("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/packages.txt lists it)";
#ifdef ZQ_ORVELL_EXE
    m_builtExe = ZQ_ORVELL_EXE;
#endif
    if (m_builtExe.empty() || access(m_builtExe.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "the program's binary is not built: '" << m_builtExe << "'";
    }
    if (!MediaToolAvailable("ffmpeg") || !MediaToolAvailable("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe missing";
    if (!SoundServerReachable()) GTEST_SKIP() << kNoSoundServerMessage;

    m_exe = m_dir.file("orvell");
    std::filesystem::copy_file(m_builtExe, m_exe);
    std::filesystem::permissions(m_exe, std::filesystem::perms::owner_all);
    ZQTestDir::write(m_dir.file("orvell.ini"),
                     "[Config]\nVideoTransWidth=320\nVideoTransHeight=240\nViceFrameRate=10\nCaptureUpStream=1\n");
    m_env = ChildEnvironment();
  }

  // The test's environment with a runtime folder of the program's own (its
  // single-instance lock lives there), still reaching the sound server.
  std::vector<std::string> ChildEnvironment() {
    const std::string runtime = m_dir.file("runtime");
    mkdir(runtime.c_str(), 0700);
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime};
    // Without PULSE_SERVER the sound server is found through the runtime
    // folder: name the socket the test's own clients reach.
    if (std::getenv("PULSE_SERVER") == nullptr) {
      std::string info;
      Shell("LC_ALL=C pactl info", &info);
      const std::string key = "Server String: ";
      for (const std::string& line : Lines(info)) {
        if (line.rfind(key, 0) == 0 && line.size() > key.size() && line[key.size()] == '/') {
          env.push_back("PULSE_SERVER=unix:" + line.substr(key.size()));
        }
      }
    }
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string var = *e;
      if (var.rfind("XDG_RUNTIME_DIR=", 0) != 0) env.push_back(var);
    }
    return env;
  }

  void TearDown() override { DriveDisplay().clear(); }

  // The program and xdotool use the X display `name` from here on.
  void UseDisplay(const std::string& name) {
    DriveDisplay() = name;
    m_env.erase(std::remove_if(m_env.begin(), m_env.end(),
                               [](const std::string& var) { return var.rfind("DISPLAY=", 0) == 0; }),
                m_env.end());
    m_env.push_back("DISPLAY=" + name);
  }

  // Chooses "退出" in the floating ball's menu (the last of its three items)
  // and OK in the box that asks; the program ends with exit code 0.
  void ExitThroughTheBall(const std::string& ball, ProgramProcess* program, bool screenshots) {
    WindowRect b;
    ASSERT_TRUE(Geometry(ball, &b));
    const std::vector<std::string> before = VisibleWindows(".*");
    ASSERT_TRUE(Click(b, b.width / 2, b.height / 2, 3));
    std::string menu;
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const std::string& id : VisibleWindows(".*")) {
            if (std::find(before.begin(), before.end(), id) == before.end()) menu = id;
          }
          return !menu.empty();
        },
        kStepSeconds, 50))
        << "the ball's menu does not open";
    WindowRect m;
    ASSERT_TRUE(Geometry(menu, &m));
    if (screenshots) Screenshot("program_ball_menu.png");
    ASSERT_TRUE(Click(m, m.width / 2, m.height * 5 / 6));
    const std::string exitBox = WaitForWindow(kBoxTitle, kStepSeconds, program);
    ASSERT_FALSE(exitBox.empty()) << "no exit confirmation" << Diagnostics();
    if (screenshots) Screenshot("program_exit_box.png");
    WindowRect e;
    ASSERT_TRUE(Geometry(exitBox, &e));
    ASSERT_TRUE(Click(e, kBoxOkX, kBoxButtonY));

    int status = -1;
    ASSERT_TRUE(program->WaitExit(kStepSeconds, &status)) << "the program does not end" << Diagnostics();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ExitText(status) << Diagnostics();
  }

  std::unique_ptr<ProgramProcess> Start(const char* outputName) {
    auto p = std::make_unique<ProgramProcess>(m_exe, m_env, m_dir.file(outputName));
    EXPECT_TRUE(p->Started());
    return p;
  }

  // What the first instance wrote and logged, for a failure's message.
  std::string Diagnostics() {
    return "\nprogram output:\n" + ZQTestDir::read(m_dir.file("first.out")) + "\nlog:\n" + ReadLogs(m_dir.file("log"));
  }

  // Waits for a line of the program's log.
  bool WaitForLogLine(const std::string& line) {
    return WaitUntil([&] { return ReadLogs(m_dir.file("log")).find(line) != std::string::npos; }, kStepSeconds, 50);
  }

  // Types `address` into the main window's address box, presses "连接" and
  // waits until the program logs that the call is up.
  void CallPeer(const std::string& main, const std::string& address) {
    WindowRect w;
    ASSERT_TRUE(Geometry(main, &w));
    ASSERT_TRUE(Click(w, kAddressComboX, kAddressComboY));
    ASSERT_TRUE(Xdo("key ctrl+a"));
    ASSERT_TRUE(Xdo("type --delay 20 '" + address + "'"));
    ASSERT_TRUE(Click(w, kConnectX, kConnectY));
    ASSERT_TRUE(WaitForLogLine("=================User Call Remote Success =============")) << Diagnostics();
  }

  // Presses "开始共享" in the main window.
  void ClickStartSharing(const std::string& main) {
    WindowRect w;
    ASSERT_TRUE(Geometry(main, &w));
    ASSERT_TRUE(Click(w, kStartX, kStartY));
  }

  // Waits until `done(boxAnswered)` holds, answering the box that announces
  // the fallback capture (when the camera had no picture yet) once it shows;
  // `screenshot` names a screen copy taken of the box (or is null).
  bool AnswerTheBoxUntil(const std::function<bool(bool boxAnswered)>& done, bool* boxAnswered,
                         const char* screenshot = nullptr) {
    *boxAnswered = false;
    return WaitUntil(
        [&] {
          if (!*boxAnswered) {
            const std::vector<std::string> boxes = VisibleWindows(kBoxTitle);
            WindowRect b;
            if (!boxes.empty() && Geometry(boxes.front(), &b)) {
              if (screenshot != nullptr) Screenshot(screenshot);
              *boxAnswered = Click(b, kBoxSingleX, kBoxButtonY);
            }
          }
          return done(*boxAnswered);
        },
        kStepSeconds, 100);
  }

  ZQTestDir m_dir;
  std::string m_builtExe;
  std::string m_exe;
  std::vector<std::string> m_env;
};

TEST_F(OrvellProgram, RunsOnceConnectsSendsTheScreenRecordsItAndEndsAfterTheExitIsConfirmed) {
  // The first start shows the main window and the ball.
  std::unique_ptr<ProgramProcess> first = Start("first.out");
  const std::string main = WaitForWindow(kMainTitle, kStartSeconds, first.get());
  ASSERT_FALSE(main.empty()) << "no main window" << Diagnostics();
  const std::string ball = WaitForWindow(kBallTitle, kStepSeconds, first.get());
  ASSERT_FALSE(ball.empty()) << "no floating ball" << Diagnostics();
  Screenshot("program_idle.png");

  // A second start with the same environment ends by itself and leaves the
  // first alone.
  {
    std::unique_ptr<ProgramProcess> second = Start("second.out");
    int status = -1;
    ASSERT_TRUE(second->WaitExit(kStepSeconds, &status)) << "the second start does not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << ExitText(status) << "\n" << ZQTestDir::read(m_dir.file("second.out"));
  }
  ASSERT_TRUE(first->Alive()) << "the first instance ended" << Diagnostics();
  EXPECT_EQ(VisibleWindows(kMainTitle).size(), 1u);

  // Call our receiving side.
  ProgramPeer peer;
  ASSERT_TRUE(peer.Ok());
  const std::string address = "127.0.0.1:" + std::to_string(peer.Port());
  CallPeer(main, address);
  if (HasFatalFailure()) return;

  // Quality reports every 500 ms or so.
  ASSERT_TRUE(WaitUntil([&] { return peer.VideoReports().size() >= 7; }, kStepSeconds, 50))
      << peer.VideoReports().size() << " quality reports" << Diagnostics();
  const std::vector<Clock::time_point> reports = peer.VideoReports();
  const auto within3s = std::count_if(reports.begin(), reports.end(),
                                      [&](Clock::time_point t) { return t - reports.front() <= milliseconds(3000); });
  EXPECT_GE(within3s, 4);
  std::vector<long> gaps;
  for (size_t i = 1; i < reports.size(); ++i) {
    gaps.push_back(std::chrono::duration_cast<milliseconds>(reports[i] - reports[i - 1]).count());
  }
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<long>(gaps.size() / 2), gaps.end());
  const long medianGap = gaps[gaps.size() / 2];
  EXPECT_GE(medianGap, 300);
  EXPECT_LE(medianGap, 900);
  Screenshot("program_connected.png");

  // Start sharing; the box that announces the fallback capture (when the
  // camera had no picture yet) is answered.
  ClickStartSharing(main);
  if (HasFatalFailure()) return;
  const size_t videoBefore = peer.rx.VideoCount();
  bool boxAnswered = false;
  ASSERT_TRUE(AnswerTheBoxUntil([&](bool) { return peer.rx.VideoCount() >= videoBefore + 20; }, &boxAnswered,
                                "program_capture_box.png"))
      << peer.rx.VideoCount() << " pictures arrived" << Diagnostics();
  Screenshot("program_sending.png");
  EXPECT_TRUE(VisibleWindows(kMainTitle).empty()) << "the main window stays while sharing";

  const std::string received = m_dir.file("received.h264");
  WriteAccessUnits(peer.rx.Video(), received);
  EXPECT_EQ(ProbeVideoStream(received), "h264,320,240");
  ASSERT_TRUE(WaitUntil([&] { return peer.rx.AudioCount() >= 20; }, kStepSeconds, 50))
      << peer.rx.AudioCount() << " sound frames arrived";
  std::string decodeError;
  EXPECT_FALSE(DecodeAdts(peer.rx.Audio(), m_dir.path(), &decodeError).empty()) << decodeError;

  // Exit through the ball's menu.
  ExitThroughTheBall(ball, first.get(), true);
  if (HasFatalFailure()) return;

  // The recording holds both streams.
  std::vector<std::string> recordings;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(m_dir.file("ts"), ec)) {
    if (f.path().extension() == ".ts") recordings.push_back(f.path().string());
  }
  ASSERT_EQ(recordings.size(), 1u);
  std::string codecs;
  Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + recordings.front() + "'", &codecs);
  const std::vector<std::string> lines = Lines(codecs);
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), (std::set<std::string>{"aac", "h264"})) << codecs;

  // The call is in the history.
  CZQIniFile ini;
  ASSERT_EQ(ini.Load(m_dir.file("orvell.ini").c_str()), 0);
  EXPECT_EQ(ZQGetProfileInt(&ini, "History", "Count", 0), 1);
  char his1[256] = {0};
  ZQGetProfileString(&ini, "History", "His_1", his1, sizeof his1);
  EXPECT_EQ(std::string(his1), address);
}

TEST_F(OrvellProgram, WithoutSharedMemoryOnTheDisplayItAnswersAfterConnectingAndSendsTheDesktopCopy) {
  // FFmpeg's x11grab delivers no picture from an X server without the
  // shared-memory extension; the program opens its camera source on that
  // display right after the connection comes up.
  PrivateXvfb display(1024, 768, {"-extension", "MIT-SHM"});
  if (!display.Started()) GTEST_SKIP() << "Xvfb did not start";
  UseDisplay(display.Name());

  std::unique_ptr<ProgramProcess> first = Start("first.out");
  const std::string main = WaitForWindow(kMainTitle, kStartSeconds, first.get());
  ASSERT_FALSE(main.empty()) << "no main window" << Diagnostics();
  const std::string ball = WaitForWindow(kBallTitle, kStepSeconds, first.get());
  ASSERT_FALSE(ball.empty()) << "no floating ball" << Diagnostics();

  ProgramPeer peer;
  ASSERT_TRUE(peer.Ok());
  const std::string address = "127.0.0.1:" + std::to_string(peer.Port());
  CallPeer(main, address);
  if (HasFatalFailure()) return;

  // The user interface answers: "开始共享" brings the box that announces
  // the desktop copy (the camera had no picture), and its pictures arrive.
  ClickStartSharing(main);
  if (HasFatalFailure()) return;
  bool boxAnswered = false;
  ASSERT_TRUE(AnswerTheBoxUntil([&](bool answered) { return answered && peer.rx.VideoCount() >= 20; }, &boxAnswered))
      << "box answered: " << boxAnswered << ", " << peer.rx.VideoCount() << " pictures arrived" << Diagnostics();
  const std::string logs = ReadLogs(m_dir.file("log"));
  EXPECT_NE(logs.find("gave no picture within"), std::string::npos) << Diagnostics();
  EXPECT_NE(logs.find("Will use ourself gdi screen capture"), std::string::npos) << Diagnostics();

  // What arrived decodes as H.264 of the configured size.
  const std::string received = m_dir.file("received.h264");
  WriteAccessUnits(peer.rx.Video(), received);
  EXPECT_EQ(ProbeVideoStream(received), "h264,320,240");
  EXPECT_FALSE(LastPictureRgb(received, 320, 240).empty());

  // The ball's menu opens and the program can be left from it.
  ExitThroughTheBall(ball, first.get(), false);
}

// The one recording in the program's "ts" folder; empty when there is not
// exactly one.
std::string OnlyRecording(const std::string& dir) {
  std::vector<std::string> recordings;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
    if (f.path().extension() == ".ts") recordings.push_back(f.path().string());
  }
  return recordings.size() == 1 ? recordings.front() : std::string();
}

// Without sound the program starts, calls and sends the screen, and the
// recording of what it sends (a still screen, no sound at all) is on disk
// and plays while the share goes on, before anything closes it.
class OrvellProgramWithoutSound : public OrvellProgram {
 protected:
  // `server`: the PULSE_SERVER the program gets; `line`: a line its log
  // must hold (or null).
  void StartShareAndCheckTheRecording(const std::string& server, const char* line) {
    m_env.erase(std::remove_if(m_env.begin(), m_env.end(),
                               [](const std::string& e) { return e.rfind("PULSE_SERVER=", 0) == 0; }),
                m_env.end());
    m_env.push_back("PULSE_SERVER=" + server);
    std::unique_ptr<ProgramProcess> program = Start("first.out");
    const std::string main = WaitForWindow(kMainTitle, kStartSeconds, program.get());
    ASSERT_FALSE(main.empty()) << "no main window" << Diagnostics();
    if (line != nullptr) {
      EXPECT_TRUE(WaitForLogLine(line)) << Diagnostics();
    }

    ProgramPeer peer;
    ASSERT_TRUE(peer.Ok());
    CallPeer(main, "127.0.0.1:" + std::to_string(peer.Port()));
    if (HasFatalFailure()) return;

    // Start sharing, answering the box of the fallback capture if it comes.
    ClickStartSharing(main);
    if (HasFatalFailure()) return;
    bool boxAnswered = false;
    ASSERT_TRUE(AnswerTheBoxUntil([&](bool) { return peer.rx.VideoCount() >= 10 || !program->Alive(); },
                                  &boxAnswered));
    ASSERT_TRUE(program->Alive()) << "the program ended" << Diagnostics();
    ASSERT_GE(peer.rx.VideoCount(), 10u) << Diagnostics();
    const std::string received = m_dir.file("received.h264");
    WriteAccessUnits(peer.rx.Video(), received);
    EXPECT_EQ(ProbeVideoStream(received), "h264,320,240");
    EXPECT_EQ(peer.rx.AudioCount(), 0u);

    const std::string recording = OnlyRecording(m_dir.file("ts"));
    ASSERT_FALSE(recording.empty()) << Diagnostics();
    std::string probed;
    EXPECT_TRUE(WaitUntil(
        [&] {
          // ffprobe names the stream once in its program and once alone.
          probed = ProbeVideoStream(recording);
          return probed.rfind("h264,320,240\n", 0) == 0;
        },
        kStepSeconds, 500))
        << "the recording holds " << ZQTestDir::read(recording).size() << " bytes: " << probed;
    EXPECT_FALSE(LastPictureRgb(recording, 320, 240).empty());
    EXPECT_TRUE(program->Alive()) << "the program ended" << Diagnostics();
  }
};

// A sound server without any playback device: the program starts without
// its silent output (it says so in its log).
TEST_F(OrvellProgramWithoutSound, StartsSendsAndRecordsTheScreenWhereTheSoundServerHasNoPlaybackDevice) {
  if (!OnPath("pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
  PrivateSoundServer bare;
  ASSERT_TRUE(bare.Started());
  StartShareAndCheckTheRecording(bare.Address(),
                                 "The sound server has no playback device, the silent SDL output is not opened");
}

// No sound server at all: the address names a socket nobody listens on.
TEST_F(OrvellProgramWithoutSound, StartsSendsAndRecordsTheScreenWhereThereIsNoSoundServer) {
  StartShareAndCheckTheRecording("unix:" + m_dir.file("no-sound-server"), nullptr);
}

}  // namespace
