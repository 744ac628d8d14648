// What the main controller (COrvellDlg) needs from the world around it, as
// two small interfaces: the view (the main window, its panel, the address
// combo, the message box, the user-interface timers, the dialogs and the
// stored settings) and the media (the engine, the sound capture, the camera
// reader, the desktop capture and the silent sound output). The program
// plugs in adapters over the real windows and devices; the tests plug in
// fakes that record the calls in order.
//
// Every call of both ports is made on the user-interface thread, except the
// engine's connection calls (GetExportIP, EngineCreate, EngineStartCapUpStream,
// EngineStopCapUpStream, EngineClose), which the connect thread also makes.
// The controller never lets two threads use the engine at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

// The panel's layouts, one per transition of the connection state. Each
// shows, hides, enables or selects the controls it names and leaves the
// others as they are:
//
//   transition      btnStart btnStop btnSearch optExpand  btnConnect     btnDisConnect combo, editPass
//   kPanelInit      hidden   hidden  hidden
//   kPanelConnecting                                      disabled                     disabled
//   kPanelConnected shown    hidden  hidden    selected   hidden         shown
//   kPanelGiveUp    hidden   hidden  hidden    unselected enabled, shown hidden        enabled
//   kPanelSending   hidden   shown   shown
//   kPanelSendStop  shown    hidden  hidden
//   kPanelHangup    hidden   hidden  hidden               enabled, shown hidden        enabled
enum PanelTransition {
  kPanelInit = 0,
  kPanelConnecting,
  kPanelConnected,
  kPanelGiveUp,
  kPanelSending,
  kPanelSendStop,
  kPanelHangup,
};

class IOrvellView {
 public:
  virtual ~IOrvellView() = default;

  // The edit text of the remote-address combo, as typed.
  virtual std::string AddressText() = 0;
  // Applies one row of the table above.
  virtual void ApplyPanel(PanelTransition transition) = 0;
  // A modal message box with `text`, the title "提示" and one button.
  virtual void ShowMsg(const std::string& text) = 0;
  // User-interface timers of the main window by id; a tick comes back as
  // COrvellDlg::OnTimer(id). Setting a running timer restarts it.
  virtual void SetTimer(int id, int periodMs) = 0;
  virtual void KillTimer(int id) = 0;

  virtual void HideMain() = 0;
  virtual void MinimiseMain() = 0;
  // 490 x 100 (true) or 490 x 315 (false) with the rounded region, and
  // optExpand selected or unselected to match.
  virtual void SetCompact(bool compact) = 0;
  // Invalidates the whole main window, erasing its background.
  virtual void Repaint() = 0;
  // The microphone picture (timer 345) or the level bar (timer 349).
  virtual void ShowAudioState(int timerId) = 0;

  virtual void RunAboutDialog() = 0;
  // The settings dialog reads the connection state through `callState`.
  virtual void RunSettingsDialog(const int* callState) = 0;
  // Asks "是否退出软件？" and ends the program when confirmed.
  virtual void ConfirmExit() = 0;

  // The typed address goes to the head of the call history.
  virtual void SaveCallHistory() = 0;
  // [Config] IsSendAudio = `value` in the executable-named ini file.
  virtual void StoreIsSendAudio(int value) = 0;

  // The last steps of the teardown: the floating ball goes, then the tray
  // icon.
  virtual void DeleteFloatBall() = 0;
  virtual void RemoveTrayIcon() = 0;
};

// What the connect thread hands to the engine.
struct EngineConnectParams {
  std::string remoteIp;
  std::string localIp;
  uint16_t port = 0;
  int fecMethod = 0;
  int fecRatio = 0;
  int fecGroup = 0;
  int nack = 0;
};

class IOrvellMedia {
 public:
  virtual ~IOrvellMedia() = default;

  // ---- The engine (CMediaEngine) --------------------------------------------------------

  // The local IPv4 address toward `remoteIp`; empty when there is none.
  virtual std::string GetExportIP(const std::string& remoteIp) = 0;
  // CMediaEngine::Create; 1 when the engine is open.
  virtual int EngineCreate(const EngineConnectParams& params) = 0;
  virtual void EngineClose() = 0;
  virtual int EngineStartCapUpStream(const std::string& path) = 0;
  virtual void EngineStopCapUpStream() = 0;
  // Clears the process-wide engine pointer, then deletes the engine.
  virtual void DeleteEngine() = 0;

  // ---- The sound capture (CAudioCollect) ------------------------------------------------

  // 1 when the capture started.
  virtual int OpenAudioCollect() = 0;
  // May throw; the teardown carries on.
  virtual void CloseAudioCollect() = 0;
  // The flags the capture thread's callback reads.
  virtual void SetAudioSending(bool sending) = 0;
  virtual void SetAudioEnabled(bool enabled) = 0;

  // ---- The camera reader (CVirtualCameraCapture) ----------------------------------------

  virtual int InitCamera() = 0;
  virtual void CloseCamera() = 0;
  virtual bool CameraGotPacket() = 0;
  virtual void StartCameraForward() = 0;
  virtual void StopCameraForward() = 0;

  // ---- The desktop capture (CNoteVideoTape) ---------------------------------------------

  virtual bool HasCaptureModule() = 0;
  virtual void ClearMarkWanted() = 0;
  // The whole desktop at `frameRate` pictures per second.
  virtual void StartDesktopCapture(int frameRate) = 0;
  virtual bool DesktopCaptureRunning() = 0;
  // Kills the capture timer, repaints every window of the desktop over what
  // the mark left, deletes the mark window.
  virtual void StopDesktopCapture() = 0;
  // Deletes the module (its destructor stops the capture).
  virtual void DeleteCaptureModule() = 0;

  // ---- The silent sound output ----------------------------------------------------------

  virtual void SdlPauseAudio() = 0;
  virtual void SdlQuit() = 0;
};

// What the controller reads of [Config].
struct OrvellSettings {
  int frameRate = 30;
  int fecMethod = 1;
  int fecRatio = 30;
  int fecGroup = 28;
  int nack = 0;
  int captureUpStream = 0;  // 1: the sent streams are recorded
  std::string recordDir;    // with its trailing '/'
};

// Calendar seconds of now (UTC seconds since 1970), as ZQ_GetNow gives them.
using OrvellClock = std::function<int64_t()>;

// Starts `body` on a thread of its own and returns that thread; or runs it
// to the end and returns an empty thread object.
using OrvellThreadLauncher = std::function<std::thread(std::function<void()> body)>;
