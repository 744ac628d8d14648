// The main controller's steps. The order of the calls in each step is the
// order the user sees (boxes after the panel has changed) and the order the
// devices need (the sound capture and the camera close before the engine).
#include "app/OrvellDlg.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "app/RemoteAddress.h"
#include "base/ZQTime.h"
#include "base/zqlog/ZQLog.h"
#include "platform/PlatFs.h"

const char* const kOrvellBadAddressText = "请输入正确的 远端IP:端口";
const char* const kOrvellConnectFailedText = "连接远端失败, 原因见日志";
const char* const kOrvellSpeakerFailedText = "扬声器打开失败，将影响音频功能，请检查是否被占用";
const char* const kOrvellLinkLostText = "与服务器断开连接";
const char* const kOrvellSendFailedText = "发送辅流失败!";
const char* const kOrvellGdiCaptureText = "采集驱动注册失败，将使用低性能模式!";

namespace {

constexpr size_t kCallErrorBytes = 1024;  // the give-up box's text buffer

// Copies `text` into `dst` of `cap` bytes, cut to fit and terminated.
void CopyText(char* dst, size_t cap, const char* text) {
  const size_t n = std::min(std::strlen(text), cap - 1);
  std::memcpy(dst, text, n);
  dst[n] = '\0';
}

std::string Trimmed(const std::string& text) {
  const char* const space = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

int64_t NowSeconds() {
  int32_t seconds = 0;
  int32_t ms = 0;
  ZQ_GetNow(&seconds, &ms);
  // ZQ_GetNow keeps the low 32 bits; read them back as unsigned, which
  // holds until 2106.
  return static_cast<int64_t>(static_cast<uint32_t>(seconds));
}

std::thread StartThread(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace

COrvellDlg::COrvellDlg(IOrvellView& view, IOrvellMedia& media, const OrvellSettings& settings, OrvellClock clock,
                       OrvellThreadLauncher launcher)
    : m_view(view),
      m_media(media),
      m_cfg(settings),
      m_clock(clock ? std::move(clock) : OrvellClock(NowSeconds)),
      m_launcher(launcher ? std::move(launcher) : OrvellThreadLauncher(StartThread)) {}

COrvellDlg::~COrvellDlg() {
  AbandonAttempt();
  JoinConnectThread();
}

void COrvellDlg::InitPanelAndTimers() {
  m_view.ApplyPanel(kPanelInit);
  m_view.SetTimer(kOrvellMicIconTimer, kOrvellMicIconPeriodMs);
  m_view.SetTimer(kOrvellLevelMeterTimer, kOrvellLevelMeterPeriodMs);
}

void COrvellDlg::OnMainDuiCommand(int action) {
  switch (action) {
    case kActHideMain:
      m_view.HideMain();
      break;
    case kActMinimise:
      m_view.MinimiseMain();
      break;
    case kActAbout:
      m_view.RunAboutDialog();
      break;
    case kActSettings:
      m_view.RunSettingsDialog(&m_nCallState);
      break;
    case kActStartSending:
      if (OnSendViceVideo() == 1) {
        m_nCallState = kCallSending;
        m_view.ApplyPanel(kPanelSending);
        OnMainDuiCommand(kActHideMain);
        SetSending(true);
      } else {
        LOGF_INFO("== Send Vice Video Failed!!! =");
        m_view.ShowMsg(kOrvellSendFailedText);
      }
      break;
    case kActStopSending:
      try {
        LOGF_INFO("==Stop Send Vice Video==");
        SetSending(false);
        OnStopSendViceVideo();
        m_view.ApplyPanel(kPanelSendStop);
        m_nCallState = kCallConnected;
      } catch (...) {
        LOGF_ERROR("OnStopSendViceVideo failed");
      }
      break;
    case kActConnect:
      OnUserCallRemote();
      break;
    case kActDisconnect:
      if (m_bSending.load() == 1) {
        LOGF_INFO("==Stop Send Vice Video==");
        SetSending(false);
        OnStopSendViceVideo();
        m_view.ApplyPanel(kPanelSendStop);
      }
      OnUserHangupRemote();
      m_media.CloseAudioCollect();
      m_media.CloseCamera();
      OnMainDuiCommand(kActFullSize);
      break;
    case kActFullSize:
      m_view.SetCompact(false);
      break;
    case kActCompact:
      m_view.SetCompact(true);
      break;
    case kActExit:
      m_view.ConfirmExit();
      break;
    case kActToggleAudio: {
      const int32_t enabled = m_bAudioEnabled.load() != 0 ? 0 : 1;
      m_bAudioEnabled.store(enabled);
      m_media.SetAudioEnabled(enabled != 0);
      m_view.StoreIsSendAudio(enabled);
      break;
    }
    default:
      // 12 (btnSearch) and anything else: nothing to do.
      break;
  }
}

void COrvellDlg::OnUserCallRemote() {
  LOGF_INFO("=================User Call Remote Start=============");
  m_nCallErrorCode = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_szCallError[0] = '\0';
  }

  // Spaces around the address are a typing slip, not part of it.
  const std::string text = Trimmed(m_view.AddressText());
  if (text.empty()) {
    m_view.ShowMsg(kOrvellBadAddressText);
    return;
  }
  m_szRemoteIp.clear();
  m_nRemotePort = 0;
  std::string ip;
  int port = 0;
  const bool valid = ParseRemoteAddress(text, &ip, &port);
  if (valid) {
    m_szRemoteIp = ip;
    m_nRemotePort = port;
  }
  LOGF_INFO("Call Remote ip:%s port: %d!", m_szRemoteIp.c_str(), m_nRemotePort);
  if (!valid || m_nRemotePort == 0) {
    m_view.ShowMsg(kOrvellBadAddressText);
    return;
  }

  ConnectJob job;
  job.params.remoteIp = m_szRemoteIp;
  job.params.port = static_cast<uint16_t>(m_nRemotePort);
  job.params.fecMethod = m_cfg.fecMethod;
  job.params.fecRatio = m_cfg.fecRatio;
  job.params.fecGroup = m_cfg.fecGroup;
  job.params.nack = m_cfg.nack;
  job.captureUpStream = m_cfg.captureUpStream;
  job.recordDir = m_cfg.recordDir;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    job.generation = ++m_nGeneration;
  }
  // The new thread waits for the one before it, so that two attempts never
  // use the engine at once and the user-interface thread never waits.
  auto previous = std::make_shared<std::thread>(std::move(m_connectThread));
  try {
    m_connectThread = m_launcher([this, job, previous]() {
      if (previous->joinable()) previous->join();
      ConnectRemoteThreadProc(job);
    });
  } catch (const std::system_error& e) {
    // No thread to be had: the attempt fails now. A thread still running
    // from an attempt given up earlier stays ours to wait for; dropped while
    // joinable it would end the process.
    m_connectThread = std::move(*previous);
    AbandonAttempt();
    LOGF_ERROR("ConnectRemoteThreadProc start failed: %s", e.what());
    m_view.ShowMsg(kOrvellConnectFailedText);
    return;
  }

  m_nCallState = kCallConnecting;
  m_nConnectTicks = 0;
  m_view.ApplyPanel(kPanelConnecting);
  m_view.SetTimer(kOrvellConnectProgressTimer, kOrvellConnectProgressPeriodMs);
  m_view.SaveCallHistory();
}

bool COrvellDlg::IsCurrent(uint32_t generation) {
  std::lock_guard<std::mutex> guard(m_lock);
  return generation == m_nGeneration;
}

void COrvellDlg::AbandonAttempt() {
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_nGeneration;
}

// runs on the connect thread
void COrvellDlg::ConnectRemoteThreadProc(const ConnectJob& job) {
  if (m_bConnected.exchange(0) == 1) {
    // An earlier attempt's connection is still open.
    m_media.EngineClose();
  }

  EngineConnectParams params = job.params;
  params.localIp = m_media.GetExportIP(params.remoteIp);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (job.generation == m_nGeneration) m_szLocalIp = params.localIp;
  }

  if (m_media.EngineCreate(params) != 1) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (job.generation == m_nGeneration) {
      CopyText(m_szCallError, sizeof m_szCallError, kOrvellConnectFailedText);
    }
    return;
  }
  if (!IsCurrent(job.generation)) {
    LOGF_INFO("Connect to %s:%d ended after the attempt was given up; closing it", params.remoteIp.c_str(),
              static_cast<int>(params.port));
    m_media.EngineClose();
    return;
  }

  bool recording = false;
  if (job.captureUpStream != 0) {
    const std::string path = NextRecordingPath(job.recordDir, m_clock());
    if (!path.empty()) {
      m_media.EngineStartCapUpStream(path);  // a failed start only means no file
      recording = true;
    }
  }

  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (job.generation == m_nGeneration) {
      m_bConnected.store(1);
      return;
    }
  }
  LOGF_INFO("Connect to %s:%d ended after the attempt was given up; closing it", params.remoteIp.c_str(),
            static_cast<int>(params.port));
  if (recording) m_media.EngineStopCapUpStream();
  m_media.EngineClose();
}

std::string COrvellDlg::NextRecordingPath(const std::string& dir, int64_t seconds) {
  ZQSystemTime st{};
  ZQ_LocalSystemTimeOf(seconds, &st);
  char stem[64];
  std::snprintf(stem, sizeof stem, "%04d-%02d-%02d_%02d-%02d-%02d", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond);
  if (m_recordSecond != stem) {
    m_recordSecond = stem;
    m_nRecordNext = 0;
  }
  const size_t limit = plat::MaxPathBytes();
  for (int n = m_nRecordNext;; ++n) {
    std::string path = dir + stem;
    if (n > 0) path += "_" + std::to_string(n);
    path += ".ts";
    if (path.size() + 1 > limit) {
      LOGF_ERROR("Recording path of %d bytes is longer than the system allows (%d); not recording: %s",
                 static_cast<int>(path.size()), static_cast<int>(limit), dir.c_str());
      return std::string();
    }
    if (plat::PathExists(path.c_str())) continue;
    m_nRecordNext = n + 1;
    return path;
  }
}

void COrvellDlg::OnTimer(int id) {
  switch (id) {
    case kOrvellMicIconTimer:
    case kOrvellLevelMeterTimer:
      m_view.ShowAudioState(id);
      break;
    case kOrvellConnectProgressTimer:
      OnConnectProgressTimer();
      break;
    case kOrvellLinkWatchdogTimer:
      OnLinkWatchdogTimer();
      break;
    case kOrvellRepaintTimer:
      m_view.Repaint();
      m_view.KillTimer(kOrvellRepaintTimer);
      break;
    default:
      break;
  }
}

void COrvellDlg::OnConnectProgressTimer() {
  m_nConnectTicks += 1;
  bool connected = false;
  bool giveUp = false;
  {
    // Seeing the flag and giving up are one step against the connect
    // thread's publish: a success after this point finds its attempt stale.
    std::lock_guard<std::mutex> guard(m_lock);
    connected = m_bConnected.load() == 1;
    if (!connected && m_nConnectTicks > kOrvellConnectGiveUpTicks) {
      giveUp = true;
      ++m_nGeneration;
    }
  }
  if (connected) {
    LOGF_INFO("=================User Call Remote Success =============");
    m_view.KillTimer(kOrvellConnectProgressTimer);
    m_view.SetTimer(kOrvellLinkWatchdogTimer, kOrvellLinkWatchdogPeriodMs);
    m_nCallState = kCallConnected;
    m_view.ApplyPanel(kPanelConnected);
    if (m_media.OpenAudioCollect() == 0) m_view.ShowMsg(kOrvellSpeakerFailedText);
    m_media.InitCamera();
    return;
  }
  if (!giveUp) return;

  m_bConnected.store(0);
  m_nCallState = kCallIdle;
  m_view.ApplyPanel(kPanelGiveUp);
  m_view.KillTimer(kOrvellConnectProgressTimer);
  std::string text = CallError();
  if (text.empty()) {
    char buf[kCallErrorBytes];
    std::snprintf(buf, sizeof buf, "呼叫失败，错误码:%d", m_nCallErrorCode);
    text = buf;
  }
  m_view.ShowMsg(text);
}

void COrvellDlg::OnLinkWatchdogTimer() {
  // Nothing in the program clears the flag while this timer runs; the
  // steps below are kept for a connection lost underneath.
  if (m_bConnected.load() != 0) return;
  LOGF_INFO("==被动下会==");
  if (m_bSending.load() == 1) {
    LOGF_INFO("==Stop Send Vice Video==");
    OnStopSendViceVideo();
    m_view.ApplyPanel(kPanelSendStop);
    SetSending(false);
  }
  OnUserHangupRemote();
  m_media.CloseAudioCollect();
  m_media.CloseCamera();
  std::string text = CallError();
  if (text.empty()) text = kOrvellLinkLostText;
  m_view.ShowMsg(text);
}

uint8_t COrvellDlg::OnSendViceVideo() {
  if (m_bConnected.load() == 0) {
    LOGF_INFO("connect remote status is failed when calling send vice video\n");
    return 0;
  }
  m_media.ClearMarkWanted();
  if (!m_media.CameraGotPacket()) {
    LOGF_INFO("VIDEO: Will use ourself gdi screen capture!!!!\n");
    OnStartScreenCaptureMessage(m_cfg.frameRate);
    m_view.ShowMsg(kOrvellGdiCaptureText);
    return 1;
  }
  LOGF_INFO("VIDEO: Will use thirdpart direct screen capture!!!!\n");
  m_media.StartCameraForward();
  return 1;
}

void COrvellDlg::OnStartScreenCaptureMessage(int frameRate) {
  if (m_media.HasCaptureModule()) m_media.StartDesktopCapture(frameRate);
}

int COrvellDlg::OnStopSendViceVideo() {
  if (m_media.HasCaptureModule() && m_media.DesktopCaptureRunning()) m_media.StopDesktopCapture();
  m_media.StopCameraForward();
  return 1;
}

void COrvellDlg::OnUserHangupRemote() {
  LOGF_INFO("-------------------User Hangup Remote---------------");
  m_view.KillTimer(kOrvellLinkWatchdogTimer);
  // A connect thread still at work closes what it opens; its attempt is over,
  // so nothing polls for it any more.
  AbandonAttempt();
  if (m_nCallState == kCallConnecting) m_view.KillTimer(kOrvellConnectProgressTimer);
  if (m_cfg.captureUpStream != 0) m_media.EngineStopCapUpStream();
  m_media.EngineClose();
  m_bConnected.store(0);
  m_nCallState = kCallIdle;
  m_view.ApplyPanel(kPanelHangup);
}

void COrvellDlg::OnSysRestore() { m_view.SetTimer(kOrvellRepaintTimer, kOrvellRepaintDelayMs); }

void COrvellDlg::OnDestroy() {
  m_view.KillTimer(kOrvellMicIconTimer);
  m_view.KillTimer(kOrvellLevelMeterTimer);
  try {
    m_media.CloseAudioCollect();
  } catch (...) {
    LOGF_ERROR("CloseAudioCollect failed");
  }
  m_media.CloseCamera();

  // No connect thread may use the engine from here on: one still working
  // finds its attempt stale, closes what it opened and ends.
  AbandonAttempt();
  JoinConnectThread();
  if (m_bConnected.exchange(0) == 1) {
    if (m_cfg.captureUpStream != 0) m_media.EngineStopCapUpStream();
    m_media.EngineClose();
  }
  // The capture timer hands pictures to the engine: it stops first.
  if (m_media.HasCaptureModule() && m_media.DesktopCaptureRunning()) m_media.StopDesktopCapture();
  m_media.DeleteEngine();

  m_media.DeleteCaptureModule();
  m_view.DeleteFloatBall();
  m_media.SdlPauseAudio();
  m_media.SdlQuit();
  m_view.RemoveTrayIcon();
}

void COrvellDlg::JoinConnectThread() {
  if (m_connectThread.joinable()) m_connectThread.join();
}

void COrvellDlg::SetSending(bool sending) {
  m_bSending.store(sending ? 1 : 0);
  m_media.SetAudioSending(sending);
}

std::string COrvellDlg::CallError() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return std::string(m_szCallError);
}

std::string COrvellDlg::LocalIp() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_szLocalIp;
}
