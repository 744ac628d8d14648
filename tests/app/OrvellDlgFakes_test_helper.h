// Fakes of the main controller's two ports. Both write one line per call
// into a shared, locked call list, so a test reads the order in which the
// controller touched the windows and the devices. The engine calls may come
// from a connect thread; the fake counts how many are inside at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/OrvellDlg.h"

// Guarded by a mutex because engine calls may arrive from a connect thread while the test thread
// reads.
class CallList {
 public:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_calls.push_back(call);
  }
  // Swaps the list out, so each Take returns only the calls made since the previous one.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<std::string> out;
    out.swap(m_calls);
    return out;
  }
  // Counts exact matches without clearing the list.
  int Count(const std::string& call) {
    std::lock_guard<std::mutex> guard(m_lock);
    int n = 0;
    for (const std::string& c : m_calls) n += c == call ? 1 : 0;
    return n;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_calls;
};

// Returns "?" for a value outside the listed transitions.
inline const char* PanelName(PanelTransition t) {
  switch (t) {
    case kPanelInit: return "Init";
    case kPanelConnecting: return "Connecting";
    case kPanelConnected: return "Connected";
    case kPanelGiveUp: return "GiveUp";
    case kPanelSending: return "Sending";
    case kPanelSendStop: return "SendStop";
    case kPanelHangup: return "Hangup";
  }
  return "?";
}

// Records each view call as one line. AddressText returns the address field, which also appears in
// the SaveCallHistory line.
class FakeView : public IOrvellView {
 public:
  explicit FakeView(CallList& calls) : m_calls(calls) {}
  std::string address = "192.168.1.10:5000";
  // Holds the pointer passed to RunSettingsDialog, so a test can read the call state through it
  // later.
  const int* settingsCallState = nullptr;

  std::string AddressText() override { return address; }
  void ApplyPanel(PanelTransition t) override { m_calls.Add(std::string("Panel ") + PanelName(t)); }
  void ShowMsg(const std::string& text) override { m_calls.Add("Box " + text); }
  // The timers running now: only they tick.
  std::set<int> running;
  // Only timers set and not yet killed are running, so a test ticks just those.
  bool IsRunning(int id) const { return running.count(id) != 0; }

  void SetTimer(int id, int periodMs) override {
    running.insert(id);
    m_calls.Add("SetTimer " + std::to_string(id) + " " + std::to_string(periodMs));
  }
  void KillTimer(int id) override {
    running.erase(id);
    m_calls.Add("KillTimer " + std::to_string(id));
  }
  void HideMain() override { m_calls.Add("HideMain"); }
  void MinimiseMain() override { m_calls.Add("MinimiseMain"); }
  void SetCompact(bool compact) override { m_calls.Add(compact ? "Compact" : "FullSize"); }
  void Repaint() override { m_calls.Add("Repaint"); }
  void ShowAudioState(int timerId) override { m_calls.Add("AudioState " + std::to_string(timerId)); }
  void RunAboutDialog() override { m_calls.Add("About"); }
  void RunSettingsDialog(const int* callState) override {
    settingsCallState = callState;
    m_calls.Add("Settings");
  }
  void ConfirmExit() override { m_calls.Add("ConfirmExit"); }
  void SaveCallHistory() override { m_calls.Add("SaveCallHistory " + address); }
  void StoreIsSendAudio(int value) override { m_calls.Add("IsSendAudio " + std::to_string(value)); }
  void DeleteFloatBall() override { m_calls.Add("DeleteFloatBall"); }
  void RemoveTrayIcon() override { m_calls.Add("RemoveTrayIcon"); }

 private:
  CallList& m_calls;
};

class FakeMedia : public IOrvellMedia {
 public:
  explicit FakeMedia(CallList& calls) : m_calls(calls) {}

  // What the devices answer.
  int createResult = 1;
  // Replaces the answer of EngineCreate when set (called inside it).
  std::function<int(const EngineConnectParams&)> onCreate;
  // Called inside EngineStartCapUpStream when set.
  std::function<void()> onStartCap;
  // The throw flags make CloseAudioCollect or StopCameraForward throw after logging their call,
  // standing for a device that vanished.
  int audioOpenResult = 1;
  bool cameraGotPacket = false;
  bool hasCaptureModule = true;
  bool throwOnCloseAudio = false;
  bool throwOnStopCameraForward = false;
  std::string exportIp = "192.168.1.2";

  // Engine calls inside at the same time, at most.
  std::atomic<int> maxInsideEngine{0};
  // The engine was deleted while a connect thread was inside it.
  std::atomic<bool> deletedWhileInUse{false};
  // Recording paths handed to the engine.
  std::vector<std::string> recordPaths;  // connect thread, read after a join

  // Each engine-facing call holds an Inside guard while it runs; the device calls do not, so only
  // engine overlap is measured.
  std::string GetExportIP(const std::string& remoteIp) override {
    Inside in(*this);
    m_calls.Add("GetExportIP " + remoteIp);
    return exportIp;
  }
  int EngineCreate(const EngineConnectParams& p) override {
    Inside in(*this);
    m_calls.Add("Create " + p.remoteIp + " " + p.localIp + " " + std::to_string(p.port) + " " +
                std::to_string(p.fecMethod) + " " + std::to_string(p.fecRatio) + " " + std::to_string(p.fecGroup) +
                " " + std::to_string(p.nack));
    // onCreate runs while the guard is held, so a test can block there, for example at a Gate, and
    // the engine then counts as in use.
    const int r = onCreate ? onCreate(p) : createResult;
    return r;
  }
  void EngineClose() override {
    Inside in(*this);
    m_calls.Add("Close");
  }
  int EngineStartCapUpStream(const std::string& path) override {
    Inside in(*this);
    // Pushed without a lock; the field's comment requires reading it only after the connect thread
    // is joined.
    recordPaths.push_back(path);
    if (onStartCap) onStartCap();
    m_calls.Add("StartCapUpStream");
    return 1;
  }
  void EngineStopCapUpStream() override {
    Inside in(*this);
    m_calls.Add("StopCapUpStream");
  }
  // Not itself counted as inside; it flags deletion when any guarded call is still running.
  void DeleteEngine() override {
    if (m_inside.load() != 0) deletedWhileInUse.store(true);
    m_calls.Add("DeleteEngine");
  }
  int OpenAudioCollect() override {
    m_calls.Add("OpenAudioCollect");
    return audioOpenResult;
  }
  void CloseAudioCollect() override {
    m_calls.Add("CloseAudioCollect");
    if (throwOnCloseAudio) throw std::runtime_error("sound device gone");
  }
  void SetAudioSending(bool sending) override { m_calls.Add(std::string("AudioSending ") + (sending ? "1" : "0")); }
  void SetAudioEnabled(bool enabled) override { m_calls.Add(std::string("AudioEnabled ") + (enabled ? "1" : "0")); }
  int InitCamera() override {
    m_calls.Add("InitCamera");
    return 1;
  }
  void CloseCamera() override { m_calls.Add("CloseCamera"); }
  bool CameraGotPacket() override { return cameraGotPacket; }
  void StartCameraForward() override { m_calls.Add("StartCameraForward"); }
  void StopCameraForward() override {
    m_calls.Add("StopCameraForward");
    if (throwOnStopCameraForward) throw std::runtime_error("camera gone");
  }
  bool HasCaptureModule() override { return hasCaptureModule; }
  void ClearMarkWanted() override { m_calls.Add("ClearMarkWanted"); }
  void StartDesktopCapture(int frameRate) override {
    m_desktopRunning = true;
    m_calls.Add("StartDesktopCapture " + std::to_string(frameRate));
  }
  bool DesktopCaptureRunning() override { return m_desktopRunning; }
  void StopDesktopCapture() override {
    m_desktopRunning = false;
    m_calls.Add("StopDesktopCapture");
  }
  void DeleteCaptureModule() override { m_calls.Add("DeleteCaptureModule"); }
  void SdlPauseAudio() override { m_calls.Add("SdlPauseAudio"); }
  void SdlQuit() override { m_calls.Add("SdlQuit"); }

 private:
  // Raises maxInsideEngine to the current count when higher. A failed compare_exchange_weak
  // reloads seen, so the loop ends once the stored maximum is at least now. For example, with max
  // 1 and a second call entering, now is 2 and the maximum becomes 2.
  struct Inside {
    explicit Inside(FakeMedia& m) : media(m) {
      const int now = ++media.m_inside;
      int seen = media.maxInsideEngine.load();
      while (now > seen && !media.maxInsideEngine.compare_exchange_weak(seen, now)) {
      }
    }
    ~Inside() { --media.m_inside; }
    FakeMedia& media;
  };

  CallList& m_calls;
  std::atomic<int> m_inside{0};
  bool m_desktopRunning = false;
};

// A gate a connect thread waits at until the test opens it.
class Gate {
 public:
  // Counts the waiter and notifies, so a thread checking Waiting learns a connect thread has
  // arrived. The predicate is rechecked, so the extra wake-ups are harmless.
  void Wait() {
    std::unique_lock<std::mutex> lock(m_lock);
    ++m_waiting;
    m_cv.notify_all();
    m_cv.wait(lock, [this] { return m_open; });
  }
  // The gate stays open, so any later Wait returns at once.
  void Open() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_open = true;
    m_cv.notify_all();
  }
  int Waiting() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_waiting;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_open = false;
  int m_waiting = 0;
};

// Fixed settings for the controller tests: frame rate 15, FEC method 1, ratio 30, group 28, and
// NACK on.
inline OrvellSettings TestSettings() {
  OrvellSettings s;
  s.frameRate = 15;
  s.fecMethod = 1;
  s.fecRatio = 30;
  s.fecGroup = 28;
  s.nack = 1;
  return s;
}
