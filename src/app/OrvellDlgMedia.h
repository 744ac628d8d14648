// The controller's media port over the program's real parts: the one engine
// (a CTerminal, also the process-wide g_pEngine), the sound capture
// (CAudioCollect), the camera reader (CVirtualCameraCapture), the desktop
// capture module (CNoteVideoTape and its functions) and the silent SDL
// output.
//
// The engine's connection calls come from the connect thread as well; the
// controller makes sure that only one thread uses them at a time, and the
// engine's own locks order them against the user-interface thread. After
// DeleteEngine every engine call does nothing (and Create answers 0).
#pragma once

#include <memory>
#include <string>

#include "app/OrvellDlgPorts.h"
#include "app/capture/AudioCollect.h"
#include "app/capture/NoteVideoTape.h"
#include "app/capture/VirtualCameraCapture.h"
#include "engine/MediaEngine.h"

class COrvellDlgMedia : public IOrvellMedia {
 public:
  // Takes the engine and makes it g_pEngine; the sound capture and the
  // camera hand their media to it. `frameRate` paces the camera's
  // forwarding; `cameraDevice` is the X display the camera reads (null:
  // $DISPLAY). Creates the desktop capture module.
  COrvellDlgMedia(std::unique_ptr<CTerminal> engine, int frameRate, const char* cameraDevice = nullptr);
  // The same without an engine yet (every engine call does nothing until
  // SetEngine).
  explicit COrvellDlgMedia(const char* cameraDevice = nullptr);
  // Whatever the teardown left: the camera and the sound close, the engine
  // closes and goes.
  ~COrvellDlgMedia() override;
  COrvellDlgMedia(const COrvellDlgMedia&) = delete;
  COrvellDlgMedia& operator=(const COrvellDlgMedia&) = delete;

  // Takes the engine, made once the settings are known, and makes it
  // g_pEngine; the sound capture and the camera hand their media to it,
  // the camera forwarding at `frameRate`. Before any connection.
  void SetEngine(std::unique_ptr<CTerminal> engine, int frameRate);

  CMediaEngine* Engine() const { return m_engine.get(); }
  CAudioCollect& Audio() { return m_audio; }
  CVirtualCameraCapture& Camera() { return m_camera; }

  std::string GetExportIP(const std::string& remoteIp) override;
  int EngineCreate(const EngineConnectParams& params) override;
  void EngineClose() override;
  int EngineStartCapUpStream(const std::string& path) override;
  void EngineStopCapUpStream() override;
  void DeleteEngine() override;

  int OpenAudioCollect() override;
  void CloseAudioCollect() override;
  void SetAudioSending(bool sending) override;
  void SetAudioEnabled(bool enabled) override;

  int InitCamera() override;
  void CloseCamera() override;
  bool CameraGotPacket() override;
  void StartCameraForward() override;
  void StopCameraForward() override;

  bool HasCaptureModule() override;
  void ClearMarkWanted() override;
  void StartDesktopCapture(int frameRate) override;
  bool DesktopCaptureRunning() override;
  void StopDesktopCapture() override;
  void DeleteCaptureModule() override;

  void SdlPauseAudio() override;
  void SdlQuit() override;

 private:
  std::unique_ptr<CTerminal> m_engine;
  CAudioCollect m_audio;
  CVirtualCameraCapture m_camera;
  std::unique_ptr<CNoteVideoTape> m_captureModule;
};
