/*
 * Maps the controller's media port onto the engine, the sound capture, the camera reader, the
 * desktop capture module and the silent SDL output. The object owns the engine and keeps the
 * process-wide g_pEngine pointing at it. Each path that replaces or drops the engine first clears
 * g_pEngine if it still points at the old one. Engine calls do nothing or answer 0 when there is
 * no engine, which covers both the engine-less constructor and the time after DeleteEngine.
 */
#include "app/OrvellDlgMedia.h"

#include "app/capture/SdlSilentOutput.h"
#include "base/ZQSocketUtil.h"

// m_audio and m_camera read m_engine.get() after m_engine was moved in, because m_engine is
// declared before them; reordering the members would hand them null.
COrvellDlgMedia::COrvellDlgMedia(std::unique_ptr<CTerminal> engine, int frameRate, const char* cameraDevice)
    : m_engine(std::move(engine)),
      m_audio(m_engine.get()),
      m_camera(m_engine.get(), cameraDevice),
      m_captureModule(std::make_unique<CNoteVideoTape>()) {
  g_pEngine = m_engine.get();
  m_camera.SetFrameRate(frameRate);
}

COrvellDlgMedia::COrvellDlgMedia(const char* cameraDevice)
    : m_audio(nullptr), m_camera(nullptr, cameraDevice), m_captureModule(std::make_unique<CNoteVideoTape>()) {}

void COrvellDlgMedia::SetEngine(std::unique_ptr<CTerminal> engine, int frameRate) {
  // The assignment below deletes the old engine, so g_pEngine is cleared first and never points at
  // a destroyed object.
  if (g_pEngine == m_engine.get()) g_pEngine = nullptr;
  m_engine = std::move(engine);
  m_audio.SetEngine(m_engine.get());
  m_camera.SetEngine(m_engine.get());
  m_camera.SetFrameRate(frameRate);
  g_pEngine = m_engine.get();
}

// The camera and the sound stop before the engine goes, so neither hands media to a closed engine;
// the capture module's destructor stops the desktop capture before the engine closes.
COrvellDlgMedia::~COrvellDlgMedia() {
  m_camera.CloseVirtualCameraCapture();
  m_audio.CloseAudioCollect();
  m_captureModule.reset();
  if (m_engine) {
    m_engine->Close();
    // Clears g_pEngine as well, which a plain reset of m_engine would not.
    DeleteEngine();
  }
}

std::string COrvellDlgMedia::GetExportIP(const std::string& remoteIp) {
  // The text is the calling thread's own until its next call.
  const char* ip = single_GetExportIP(remoteIp.c_str());
  // The text is copied at once because the next call on this thread overwrites it; a null answer
  // becomes the empty string the port uses for "no address".
  return ip != nullptr ? std::string(ip) : std::string();
}

int COrvellDlgMedia::EngineCreate(const EngineConnectParams& p) {
  // Answers 0 without an engine, which the controller reads as "not open".
  if (!m_engine) return 0;
  return m_engine->Create(p.remoteIp.c_str(), p.localIp.c_str(), p.port, p.fecMethod, p.fecRatio, p.fecGroup,
                          p.nack);
}

void COrvellDlgMedia::EngineClose() {
  if (m_engine) m_engine->Close();
}

int COrvellDlgMedia::EngineStartCapUpStream(const std::string& path) {
  return m_engine ? m_engine->StartCapUpStream(path.c_str()) : 0;
}

void COrvellDlgMedia::EngineStopCapUpStream() {
  if (m_engine) m_engine->StopCapUpStream();
}

void COrvellDlgMedia::DeleteEngine() {
  // The capture timer and the camera reach the engine through g_pEngine:
  // the pointer goes before the object.
  if (g_pEngine == m_engine.get()) g_pEngine = nullptr;
  m_engine.reset();
}

int COrvellDlgMedia::OpenAudioCollect() { return m_audio.OpenAudioCollect(); }

void COrvellDlgMedia::CloseAudioCollect() { m_audio.CloseAudioCollect(); }

void COrvellDlgMedia::SetAudioSending(bool sending) { m_audio.SetSending(sending); }

void COrvellDlgMedia::SetAudioEnabled(bool enabled) { m_audio.SetAudioEnabled(enabled); }

int COrvellDlgMedia::InitCamera() { return m_camera.InitVirtualCameraCapture(); }

void COrvellDlgMedia::CloseCamera() { m_camera.CloseVirtualCameraCapture(); }

bool COrvellDlgMedia::CameraGotPacket() { return m_camera.CameraGotPacket() != 0; }

void COrvellDlgMedia::StartCameraForward() { m_camera.StartCameraForward(); }

void COrvellDlgMedia::StopCameraForward() { m_camera.StopCameraForward(); }

bool COrvellDlgMedia::HasCaptureModule() { return m_captureModule != nullptr; }

void COrvellDlgMedia::ClearMarkWanted() { SetMarkWanted(0); }

void COrvellDlgMedia::StartDesktopCapture(int frameRate) {
  if (m_captureModule) StartScreenCapture(kCaptureDesktop, nullptr, frameRate);
}

// Without a module this reports false and does not call IsCaptureRunning.
bool COrvellDlgMedia::DesktopCaptureRunning() { return m_captureModule != nullptr && IsCaptureRunning(); }

void COrvellDlgMedia::StopDesktopCapture() {
  if (m_captureModule) StopScreenCapture();
}

void COrvellDlgMedia::DeleteCaptureModule() { m_captureModule.reset(); }

void COrvellDlgMedia::SdlPauseAudio() { PauseSdlSilentOutput(); }

void COrvellDlgMedia::SdlQuit() { CloseSdlSilentOutput(); }
