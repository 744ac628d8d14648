// The desktop capture: on a timer of the user-interface thread it copies
// the screen with the mouse cursor drawn in and hands each picture, 8-aligned
// BGR24 with its GdiFrameDesc, to the media engine (g_pEngine). The module
// keeps its state in module-wide variables guarded by one critical section;
// CNoteVideoTape owns that state's life. It also holds the region mark
// window, created hidden on the first tick after a start.
//
// The copy is the X root window (shared memory, or a plain copy
// without it). A width that is not a multiple of 8 is padded black on the
// right, not stretched, so the region of interest keeps its pixels.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "app/capture/RecordingMarkGeom.h"
#include "engine/MediaEngine.h"

namespace plat {
struct ScreenImage;
}

class CRecordingMarkDlg;

// Capture targets; only the desktop yields pictures.
using CaptureTarget = uintptr_t;
constexpr CaptureTarget kCaptureNoTarget = 0;
constexpr CaptureTarget kCaptureDesktop = 1;

class CNoteVideoTape {
 public:
  // Resets the module state and creates its lock.
  CNoteVideoTape();
  // Stops the capture, deletes the mark window and destroys the lock.
  virtual ~CNoteVideoTape();
  CNoteVideoTape(const CNoteVideoTape&) = delete;
  CNoteVideoTape& operator=(const CNoteVideoTape&) = delete;
};

// Sets the target and the region (null: the whole screen), stops what runs
// and, for a target, starts the timer at `fps` pictures per second.
void StartScreenCapture(CaptureTarget target, const MarkRect* roi, int fps);
// Replaces the timer (period Capture_TimerPeriodMs(fps)); the next picture
// is marked first.
void RestartCaptureTimer(int fps);
// The timer callback; ticks of another timer id are ignored.
void CaptureTimerProc(void* window, unsigned message, uintptr_t timerId, unsigned long time);
// Kills the timer, repaints every window over what the mark left on
// screen, deletes the mark window.
void StopScreenCapture();
void SetCapturePaused(int paused);
void SetMarkRect(const MarkRect& roi);
// False when there is no mark window.
bool GetMarkRect(MarkRect* roi);
void SetMarkLock(uint8_t lock);
void PushMarkLock();
// Whether the region mark is wanted on screen; the next tick shows or hides
// it. The start of sending clears it.
void SetMarkWanted(uint8_t wanted);
uint8_t MarkWanted();
CRecordingMarkDlg* GetMarkWindow();
void ShowMarkWindow();

// What the module exposes for inspection: whether the timer runs, its
// period, the ticks counted while paused and the current region.
bool IsCaptureRunning();
int CapturePeriodMs();
int CapturePausedTicks();
MarkRect CaptureRoi();

// Where pictures go instead of g_pEngine; an empty function restores the
// engine. Called on the user-interface thread under the capture lock.
using CaptureSink = std::function<void(const GdiFrameDesc& desc, uint32_t width8, uint32_t height8,
                                       const uint8_t* buf, uint32_t len)>;
void SetCaptureSink(CaptureSink sink);

// Builds one picture from a grabbed screen: `buf` becomes width8 x height8
// BGR24 (padded black), `roi` is clamped to it, `desc` describes it and
// *first is cleared after it was handed to the descriptor. Returns false,
// leaving *first, when the screen is empty or nothing of the region is left.
bool Capture_MakePicture(const plat::ScreenImage& image, MarkRect* roi, int fps, uint8_t flag, int32_t* first,
                         std::vector<uint8_t>* buf, GdiFrameDesc* desc, uint32_t* width8, uint32_t* height8);

// Writes a top-down BMP of a width x height picture of `bits` bits per pixel
// to `path`. Returns false ("open file failed!\n" on standard output) when
// the file does not open.
bool WriteDebugBmpTo(const char* path, const uint8_t* pixels, int width, int height, int bits);
// The same to the fixed debugging path "e:/test.bmp".
bool WriteDebugBmp(const uint8_t* pixels, int width, int height, int bits);
