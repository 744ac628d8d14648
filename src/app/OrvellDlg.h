// The main controller: the connection state machine of the program.
//
// COrvellDlg executes the panel's and the floating ball's action codes and
// drives one media engine through four states (CallState): idle,
// connecting, connected and sending. Connecting runs the engine's Create on
// a short-lived connect thread while ConnectProgressTimer (346, 100 ms)
// polls the connected flag; after 250 polls without success it gives up.
// Once connected, LinkWatchdogTimer (347, 3000 ms) watches the flag.
// Sending uses the virtual camera when it has delivered a packet, else the
// desktop capture. Hang-up and teardown undo these steps in a fixed order.
//
// Everything runs on the user-interface thread but the connect thread. The
// controller reaches the windows and the devices only through IOrvellView
// and IOrvellMedia (OrvellDlgPorts.h).
//
// Where it departs from the obvious:
// - The typed address must be a dotted-quad IPv4 address and a port 1 to
//   65532 (the engine uses the four ports from it), nothing else.
// - At most one connect thread works at a time: a new one waits for the one
//   before it. Each attempt carries a generation; a thread publishes its
//   result only while its generation is current, and one whose attempt was
//   given up (or hung up, or torn down) closes the engine it opened itself.
// - The teardown waits for the connect thread before it closes and deletes
//   the engine, and stops the desktop capture before the engine goes.
// - Recording files are named by the second and made unique within it
//   ("_1", "_2" before ".ts"); a path beyond the system's limit is refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "app/OrvellDlgPorts.h"
#include "app/panel/MainDuiAction.h"

// Timers of the main window (the panel's frame has the same numbers).
constexpr int kOrvellMicIconTimer = 345;
constexpr int kOrvellMicIconPeriodMs = 1000;
constexpr int kOrvellConnectProgressTimer = 346;
constexpr int kOrvellConnectProgressPeriodMs = 100;
constexpr int kOrvellLinkWatchdogTimer = 347;
constexpr int kOrvellLinkWatchdogPeriodMs = 3000;
constexpr int kOrvellLevelMeterTimer = 349;
constexpr int kOrvellLevelMeterPeriodMs = 200;
constexpr int kOrvellRepaintTimer = 350;
constexpr int kOrvellRepaintDelayMs = 80;
// Polls of ConnectProgressTimer after which an attempt is given up (about 25 s).
constexpr int kOrvellConnectGiveUpTicks = 250;

// The texts the user sees.
extern const char* const kOrvellBadAddressText;     // "请输入正确的 远端IP:端口"
extern const char* const kOrvellConnectFailedText;  // "连接远端失败, 原因见日志"
extern const char* const kOrvellSpeakerFailedText;  // "扬声器打开失败，将影响音频功能，请检查是否被占用"
extern const char* const kOrvellLinkLostText;       // "与服务器断开连接"
extern const char* const kOrvellSendFailedText;     // "发送辅流失败!"
extern const char* const kOrvellGdiCaptureText;     // "采集驱动注册失败，将使用低性能模式!"

class COrvellDlg : public IMainDuiCommand {
 public:
  // `clock` names the recording files (null: ZQ_GetNow); `launcher` runs
  // the connect thread (null: a std::thread of its own).
  COrvellDlg(IOrvellView& view, IOrvellMedia& media, const OrvellSettings& settings,
             OrvellClock clock = nullptr, OrvellThreadLauncher launcher = nullptr);
  // Waits for a connect thread still running.
  ~COrvellDlg() override;
  COrvellDlg(const COrvellDlg&) = delete;
  COrvellDlg& operator=(const COrvellDlg&) = delete;

  // The settings read at the window's initialisation, after the controller
  // was made; before the first action.
  void SetSettings(const OrvellSettings& settings) { m_cfg = settings; }

  // The controller's part of the window's initialisation: the idle panel
  // (start, stop and search hidden), MicIconTimer and LevelMeterTimer.
  void InitPanelAndTimers();

  // Executes one MainDuiAction; codes outside 0..11 are ignored.
  void OnMainDuiCommand(int action) override;

  // Action 6: checks the typed address, starts the connect thread and
  // ConnectProgressTimer, stores the address in the call history. When no
  // thread can be started the attempt fails at once with
  // kOrvellConnectFailedText and the state stays as it was.
  void OnUserCallRemote();
  // Chooses the camera or the desktop capture. 1 when sending starts, 0
  // when not connected.
  uint8_t OnSendViceVideo();
  // Stops the desktop capture and the camera's forwarding. 1.
  int OnStopSendViceVideo();
  // Kills the watchdog (and the connect poll of an attempt still under way,
  // which the hang-up gives up), stops the recording when configured, closes
  // the engine; idle.
  void OnUserHangupRemote();
  // One tick of a main-window timer.
  void OnTimer(int id);
  // The window came back from being minimised: RepaintTimer.
  void OnSysRestore();
  // The synchronous "start the desktop capture" message of the start of
  // sending: the whole desktop at `frameRate`, when the capture module exists.
  void OnStartScreenCaptureMessage(int frameRate);
  // The window's end: timers, sound, camera, engine, capture module,
  // floating ball, silent output, tray icon, in this order.
  void OnDestroy();

  // Body of the connect thread for one attempt. Runs on the connect thread.
  struct ConnectJob {
    EngineConnectParams params;  // remote IP, port and FEC settings; local IP found here
    uint32_t generation = 0;
    int captureUpStream = 0;
    std::string recordDir;
  };
  void ConnectRemoteThreadProc(const ConnectJob& job);

  // The recording file for a start at calendar second `seconds`:
  // `dir` + "YYYY-MM-DD_hh-mm-ss.ts" in local time, with "_1", "_2", ...
  // before ".ts" when the name exists or was handed out already in that
  // second. Empty (logged) when the path is longer than the system allows.
  // Called on the connect thread, one attempt at a time.
  std::string NextRecordingPath(const std::string& dir, int64_t seconds);

  // ---- Readings ------------------------------------------------------------------------
  const int* CallStatePtr() const { return &m_nCallState; }
  int CallState() const { return m_nCallState; }
  int ConnectTicks() const { return m_nConnectTicks; }
  bool Connected() const { return m_bConnected.load() != 0; }
  bool Sending() const { return m_bSending.load() != 0; }
  bool AudioEnabled() const { return m_bAudioEnabled.load() != 0; }
  std::string CallError() const;
  std::string LocalIp() const;
  const std::string& RemoteIp() const { return m_szRemoteIp; }
  int RemotePort() const { return m_nRemotePort; }
  // Waits for the connect thread, if one was started (tests; the teardown).
  void JoinConnectThread();

 private:
  bool IsCurrent(uint32_t generation);
  // Abandons the running attempt: a connect thread still working closes
  // what it opens.
  void AbandonAttempt();
  void OnConnectProgressTimer();
  void OnLinkWatchdogTimer();
  void SetSending(bool sending);

  IOrvellView& m_view;
  IOrvellMedia& m_media;
  OrvellSettings m_cfg;
  OrvellClock m_clock;
  OrvellThreadLauncher m_launcher;

  // User-interface thread only.
  int m_nCallState = kCallIdle;
  int m_nConnectTicks = 0;
  int m_nCallErrorCode = 0;
  std::string m_szRemoteIp;
  int m_nRemotePort = 0;
  std::thread m_connectThread;  // the newest connect thread; it waits for the one before

  mutable std::mutex m_lock;
  char m_szCallError[1024] = {};  // guarded by m_lock
  std::string m_szLocalIp;      // guarded by m_lock
  uint32_t m_nGeneration = 0;   // guarded by m_lock; the current attempt

  // Written by the connect thread and the user-interface thread; a publish
  // of 1 happens under m_lock together with the generation check.
  std::atomic<uint8_t> m_bConnected{0};
  // Read by the sound capture's thread through the media port's flag.
  std::atomic<uint8_t> m_bSending{0};
  std::atomic<int32_t> m_bAudioEnabled{1};

  // Connect thread, one attempt at a time: the recording names handed out
  // in the second m_recordSecond.
  std::string m_recordSecond;
  int m_nRecordNext = 0;
};
