// The virtual-camera reader of the main dialog: the display's picture read
// through FFmpeg's "x11grab" input device, decoded on "VideoCaptureThr", and
// every n-th decoded picture handed to CMediaEngine::SendVideoData while the
// controller forwards (n from the engine's frame rate, Camera_ForwardEvery).
//
// The controller opens it when a connection comes up and closes it at the
// disconnect and teardown; forwarding is switched on by a start of sending
// that chose the camera, and the choice of the camera is made from
// CameraGotPacket. The device is read all the time it is open.
//
// Threads: Init, Close and the forwarding switches on the user-interface
// thread; the flags are atomic words; Close clears them and joins the
// reader before it frees the FFmpeg objects. An interrupt callback on the
// input makes a blocked read return as soon as Close asks, and ends the
// open at its deadline: Init runs on the user-interface thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/ZQThread.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
class CMediaEngine;

// How long opening the camera may take, stream information included. A
// display that answers delivers its first pictures within a fraction of this.
constexpr uint32_t kCameraOpenDeadlineMs = 3000;

class CVirtualCameraCapture {
 public:
  // `engine` receives the forwarded pictures (null: none is handed over, only
  // counted). `device` is the X display to read; null or empty: $DISPLAY.
  // `inputFormat` names the FFmpeg input the device is opened with; null:
  // "x11grab" (another input reads files, as the tests do).
  explicit CVirtualCameraCapture(CMediaEngine* engine = nullptr, const char* device = nullptr,
                                 const char* inputFormat = nullptr);
  // Closes the reader.
  ~CVirtualCameraCapture();
  CVirtualCameraCapture(const CVirtualCameraCapture&) = delete;
  CVirtualCameraCapture& operator=(const CVirtualCameraCapture&) = delete;

  // Whether FFmpeg offers the "x11grab" input the camera is read through
  // (registers the input devices first). Logs "Cannot found dshow support!"
  // when it does not.
  static bool CameraDriverAvailable();

  // Opens the device, its first video stream's decoder and the frame, and
  // starts "VideoCaptureThr" (not forwarding). Every failure is logged at
  // ERROR and leaves the camera closed. Closes an open camera first. 1 in
  // every case: whether it opened is IsOpen(). Opening the device and
  // learning its stream gives up after kCameraOpenDeadlineMs (a device that
  // delivers no picture never tells its stream), so this returns within
  // about that time.
  int InitVirtualCameraCapture();
  // Whether the last open gave up at its deadline.
  bool LastOpenTimedOut() const { return m_bOpenTimedOut.load() != 0; }
  // Stops and joins the reader, frees the decoder, the input and the frame.
  // Harmless when nothing is open; may be called any number of times.
  void CloseVirtualCameraCapture();

  // Body of "VideoCaptureThr" (`dlg` is this object). 0.
  static uint32_t VideoCaptureThreadProc(void* dlg);
  // Stop callback of "VideoCaptureThr": clears running. 0.
  static int OnVideoCaptureThreadStop(void* dlg);

  // The engine that receives the forwarded pictures; call it while closed.
  void SetEngine(CMediaEngine* engine) { m_pEngine = engine; }
  // Forwarding on (1) and off.
  int StartCameraForward();
  void StopCameraForward();
  // 1 once any packet has been read from the device since it was opened.
  int CameraGotPacket() const { return m_bCameraGotPacket.load(); }

  // The engine's frame rate, read when the reader starts (30 by default).
  void SetFrameRate(int frameRate) { m_nFrameRate.store(frameRate); }

  bool IsOpen() const { return m_pFormatContext_In != nullptr; }
  // Whether the last close found the reader ended within the bounded wait.
  bool LastCloseWasPrompt() const { return m_bLastClosePrompt; }
  bool IsReaderRunning() const { return m_thVideoCapture.IsRunning(); }
  // Pictures decoded and pictures forwarded since the last open.
  int64_t DecodedPictures() const { return m_nDecoded.load(); }
  int64_t ForwardedPictures() const { return m_nForwarded.load(); }
  const std::string& Device() const { return m_device; }

 private:
  static int InterruptCallback(void* dlg);
  void ReadLoop();
  void DecodePacket(struct AVPacket* packet, int every, int64_t* counter);
  void FreeFFmpegObjects();

  CMediaEngine* m_pEngine;
  std::string m_device;
  std::string m_inputFormat;
  std::atomic<int> m_nFrameRate{30};

  AVFormatContext* m_pFormatContext_In = nullptr;
  AVCodecContext* m_pCodecContext_In = nullptr;
  int32_t m_nVideoStreamIndex = 0;
  AVFrame* m_pFrame_In = nullptr;
  CZQThread m_thVideoCapture;
  std::atomic<int32_t> m_bCameraRunning{0};
  std::atomic<int32_t> m_bCameraForward{0};
  std::atomic<int32_t> m_bCameraGotPacket{0};
  // Set by Close: the input's blocking calls return at once.
  std::atomic<int32_t> m_bCameraAbort{0};
  // While Init opens the device: its blocking calls return once
  // kCameraOpenDeadlineMs have passed since m_nOpenStartMs (the tick), and
  // m_bOpenTimedOut tells that they did.
  std::atomic<int32_t> m_bOpening{0};
  std::atomic<uint32_t> m_nOpenStartMs{0};
  std::atomic<int32_t> m_bOpenTimedOut{0};
  bool m_bLastClosePrompt = true;
  std::atomic<int64_t> m_nDecoded{0};
  std::atomic<int64_t> m_nForwarded{0};
};
