/*
 * Captures the screen on a timer. StartScreenCapture stores the target and region, stops any
 * running capture and, for a real target, RestartCaptureTimer arms kCaptureTimerId on a timer set
 * made on first use. That set routes its ticks into CaptureTimerProc. Each tick creates the mark
 * window if it is missing, matches its visibility to the wanted flag and picks the region: the
 * mark window's, or the whole screen. It then grabs the desktop, packs it into the reused buffer
 * through Capture_MakePicture, and hands the picture to the sink or else to g_pEngine. All state
 * is module-wide. The CNoteVideoTape constructor creates the lock that the other calls take.
 */
#include "app/capture/NoteVideoTape.h"

#include <QApplication>
#include <QWidget>
#include <cstdio>
#include <memory>
#include <new>

#include "app/capture/RecordingMarkDlg.h"
#include "app/ui/UiTimers.h"
#include "base/ZQThread.h"
#include "platform/PlatScreenGrab.h"

namespace {

// The module state; everything but the lock is guarded by g_pCaptureLock.
// All of it lives on the user-interface thread.
CaptureTarget g_hCaptureTarget = kCaptureNoTarget;
// 0 means no capture timer; CaptureTimerProc drops ticks while it is 0 or differs from the tick's
// id.
unsigned g_nCaptureTimerId = 0;
ZQSection* g_pCaptureLock = nullptr;
int32_t g_bCapturePaused = 0;
CRecordingMarkDlg* g_pMarkDlg = nullptr;
// 1 until a picture is packed; Capture_MakePicture copies it into desc.firstFrame and clears it,
// and RestartCaptureTimer sets it again.
int32_t g_bFirstCaptureFrame = 1;
uint8_t g_bMarkShown = 0;
// Set from outside; g_bMarkShown records what the window was last given, so setVisible is called
// only on a change.
uint8_t g_bMarkWanted = 0;
MarkRect g_rcCaptureRoi = {0, 0, 0, 0};
uint8_t g_byDescFlag = 1;
// Pushed into the mark window when the window is created and on each SetMarkLock.
uint8_t g_byMarkLock = 1;
int32_t g_nCaptureFps = 0;
// Counts ticks skipped while paused; read through CapturePausedTicks.
int32_t g_nPausedTicks = 0;

// The capture timer and the screen grab.
std::unique_ptr<ui::CUiTimerSet> g_pTimers;
std::unique_ptr<plat::CScreenGrab> g_pGrab;
std::vector<uint8_t> g_picture;  // reused: one 1080p buffer per tick is costly to fault in
// When set, receives the pictures in place of the engine.
CaptureSink g_sink;

void DeleteMarkWindow() {
  delete g_pMarkDlg;
  g_pMarkDlg = nullptr;
  g_bMarkShown = 0;
}

void KillCaptureTimer() {
  if (g_nCaptureTimerId != 0 && g_pTimers) {
    g_pTimers->KillTimer(static_cast<int>(g_nCaptureTimerId));
    // Every window repaints over what the mark left on screen.
    if (qApp != nullptr) {
      for (QWidget* w : QApplication::topLevelWidgets()) w->update();
    }
  }
  // Cleared, so that the next start does not kill a stale id.
  g_nCaptureTimerId = 0;
}

void StopCapture() {
  KillCaptureTimer();
  DeleteMarkWindow();
}

bool ScreenSize(uint32_t* w, uint32_t* h) {
  // Made and opened on first use; a failed Open leaves IsOpen false, so the next call tries again.
  if (!g_pGrab) g_pGrab = std::make_unique<plat::CScreenGrab>();
  if (!g_pGrab->IsOpen() && !g_pGrab->Open()) return false;
  *w = g_pGrab->Width();
  *h = g_pGrab->Height();
  return true;
}

}  // namespace

CNoteVideoTape::CNoteVideoTape() {
  g_hCaptureTarget = kCaptureNoTarget;
  g_nCaptureTimerId = 0;
  g_pCaptureLock = ZQ_CreateMutex();
  g_rcCaptureRoi = {0, 0, 0, 0};
  g_byDescFlag = 1;
  g_bCapturePaused = 0;
  g_nPausedTicks = 0;
  g_bMarkShown = 0;
  g_bMarkWanted = 0;
}

CNoteVideoTape::~CNoteVideoTape() {
  StopCapture();
  g_pTimers.reset();
  g_pGrab.reset();
  // Assigning an empty vector also releases the buffer's capacity, which clear() would keep.
  g_picture = std::vector<uint8_t>();
  ZQ_DestroyMutex(g_pCaptureLock);
  g_pCaptureLock = nullptr;
}

void StartScreenCapture(CaptureTarget target, const MarkRect* roi, int fps) {
  CZQMutex guard(g_pCaptureLock);
  g_hCaptureTarget = target;
  if (roi != nullptr) {
    g_rcCaptureRoi = *roi;
  } else {
    uint32_t w = 0, h = 0;
    // When the screen cannot be opened, the whole-screen region becomes 0,0,0,0.
    if (!ScreenSize(&w, &h)) w = h = 0;
    g_rcCaptureRoi = {0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)};
  }
  // Runs after the region is stored: it kills the old timer and deletes the mark window, so the
  // next tick rebuilds the window.
  StopCapture();
  g_nCaptureFps = fps;
  // With kCaptureNoTarget the target and region are stored, but no timer runs.
  if (target != kCaptureNoTarget) RestartCaptureTimer(fps);
}

void RestartCaptureTimer(int fps) {
  DeleteMarkWindow();
  KillCaptureTimer();
  g_bFirstCaptureFrame = 1;
  if (!g_pTimers) {
    g_pTimers = std::make_unique<ui::CUiTimerSet>(
        [](int id) { CaptureTimerProc(nullptr, 0, static_cast<uintptr_t>(id), 0); });
  }
  g_pTimers->SetTimer(kCaptureTimerId, Capture_TimerPeriodMs(fps), true);
  g_nCaptureTimerId = kCaptureTimerId;
}

bool Capture_MakePicture(const plat::ScreenImage& image, MarkRect* roi, int fps, uint8_t flag, int32_t* first,
                         std::vector<uint8_t>* buf, GdiFrameDesc* desc, uint32_t* width8, uint32_t* height8) {
  const uint32_t w8 = Capture_Align8(image.width);
  const uint32_t h8 = Capture_Align8(image.height);
  // A picture that aligns to no width or height is refused before anything is allocated.
  if (w8 == 0 || h8 == 0) return false;
  // The region must describe pixels of this picture; an empty one would
  // only be refused further down.
  if (!Capture_ClampRoi(roi, w8, h8)) return false;
  // Three bytes per pixel: for w8 1920 and h8 1080 that is 6,220,800 bytes.
  const size_t len = static_cast<size_t>(w8) * h8 * 3;
  try {
    buf->resize(len);
  } catch (const std::bad_alloc&) {
    // An allocation failure drops only this tick; nothing is sent.
    return false;
  }
  Capture_PackBgr24(image.data, image.stride, image.width, image.height, buf->data(), w8, h8);
  // The descriptor carries the region, while the buffer holds the whole aligned picture: region
  // {100,50,740,530} gives x 100, y 50, 640x480.
  desc->x = roi->left;
  desc->y = roi->top;
  desc->width = roi->right - roi->left;
  desc->height = roi->bottom - roi->top;
  // Only the low byte is kept: 30 stays 30, 300 becomes 44.
  desc->frameRate = static_cast<uint8_t>(fps & 0xFF);
  desc->flag = flag;
  desc->firstFrame = *first == 1 ? 1 : 0;
  // Cleared only once a picture is built, so a refused tick leaves the flag for the next one.
  if (*first == 1) *first = 0;
  *width8 = w8;
  *height8 = h8;
  return true;
}

void CaptureTimerProc(void*, unsigned, uintptr_t timerId, unsigned long) {
  // Checked before the lock, so ticks after a kill and foreign ids return without locking.
  if (g_nCaptureTimerId == 0 || timerId != g_nCaptureTimerId) return;
  CZQMutex guard(g_pCaptureLock);
  if (g_bCapturePaused == 1) {
    // A paused tick skips everything, including the mark window's updates.
    ++g_nPausedTicks;
    return;
  }
  uint32_t screenW = 0, screenH = 0;
  const bool haveScreen = ScreenSize(&screenW, &screenH);
  if (g_pMarkDlg == nullptr) {
    g_pMarkDlg = new CRecordingMarkDlg();
    // The mark window starts centred on the screen; when ScreenSize failed, both sizes are 0.
    g_pMarkDlg->SetRoi(Mark_CentreRect(static_cast<int>(screenW), static_cast<int>(screenH)));
    g_pMarkDlg->SetLock(g_byMarkLock);
    g_pMarkDlg->OnInitDialog();
    // Created hidden to match g_bMarkShown, which DeleteMarkWindow left at 0; the step below shows
    // it when wanted.
    g_pMarkDlg->hide();
  }
  if (g_bMarkWanted != g_bMarkShown) {
    g_pMarkDlg->setVisible(g_bMarkWanted != 0);
    g_bMarkShown = g_bMarkWanted;
  }
  if (g_bMarkWanted != 0) {
    // A region the user set on the mark window becomes the capture region on every tick.
    g_rcCaptureRoi = g_pMarkDlg->Roi();
  } else {
    g_rcCaptureRoi = {0, 0, static_cast<int32_t>(screenW), static_cast<int32_t>(screenH)};
  }
  // The mark window is kept up to date for any target, but only kCaptureDesktop with an open
  // screen is grabbed.
  if (g_hCaptureTarget != kCaptureDesktop || !haveScreen) return;

  plat::ScreenImage image;
  if (!g_pGrab->Grab(true, &image)) return;
  // The grab follows a change of the screen's size; the whole-screen region
  // follows the picture it got.
  if (g_bMarkWanted == 0)
    g_rcCaptureRoi = {0, 0, static_cast<int32_t>(image.width), static_cast<int32_t>(image.height)};
  GdiFrameDesc desc{};
  uint32_t w8 = 0, h8 = 0;
  if (!Capture_MakePicture(image, &g_rcCaptureRoi, g_nCaptureFps, g_byDescFlag, &g_bFirstCaptureFrame, &g_picture,
                           &desc, &w8, &h8)) {
    return;
  }
  const uint32_t len = static_cast<uint32_t>(g_picture.size());
  if (g_sink) {
    g_sink(desc, w8, h8, g_picture.data(), len);
  } else if (g_pEngine != nullptr) {
    g_pEngine->SendVideoData(&desc, w8, h8, len, g_picture.data());
  }
}

void StopScreenCapture() { StopCapture(); }

// Taken without the lock; only the value 1 pauses, so 2 leaves capture running.
void SetCapturePaused(int paused) { g_bCapturePaused = paused; }

void SetMarkRect(const MarkRect& roi) {
  // Before the first tick creates the window this does nothing.
  if (g_pMarkDlg != nullptr) g_pMarkDlg->SetRoi(roi);
}

bool GetMarkRect(MarkRect* roi) {
  if (g_pMarkDlg == nullptr) return false;
  *roi = g_pMarkDlg->Roi();
  return true;
}

void SetMarkLock(uint8_t lock) {
  // Stored, so that a window created later gets it as well.
  g_byMarkLock = lock;
  PushMarkLock();
}

void PushMarkLock() {
  if (g_pMarkDlg != nullptr) g_pMarkDlg->SetLock(g_byMarkLock);
}

CRecordingMarkDlg* GetMarkWindow() { return g_pMarkDlg; }

void SetMarkWanted(uint8_t wanted) {
  CZQMutex guard(g_pCaptureLock);
  g_bMarkWanted = wanted != 0 ? 1 : 0;
}

uint8_t MarkWanted() { return g_bMarkWanted; }

void ShowMarkWindow() {
  // Shows the window regardless of the wanted flag; g_bMarkShown is not updated, so a later tick
  // changes visibility only when the wanted flag differs from it.
  if (g_pMarkDlg != nullptr) g_pMarkDlg->show();
}

// Needs both the module's own id and the timer set's running state.
bool IsCaptureRunning() { return g_nCaptureTimerId != 0 && g_pTimers && g_pTimers->IsRunning(kCaptureTimerId); }

// 0 until the first start creates the timer set.
int CapturePeriodMs() { return g_pTimers ? g_pTimers->PeriodOf(kCaptureTimerId) : 0; }

int CapturePausedTicks() { return g_nPausedTicks; }

MarkRect CaptureRoi() { return g_rcCaptureRoi; }

void SetCaptureSink(CaptureSink sink) { g_sink = std::move(sink); }

namespace {

void PutLe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// Low half first, little-endian: 54 is written as 36 00 00 00.
void PutLe32(uint8_t* p, uint32_t v) {
  PutLe16(p, v & 0xFFFF);
  PutLe16(p + 2, v >> 16);
}

}  // namespace

bool WriteDebugBmpTo(const char* path, const uint8_t* pixels, int width, int height, int bits) {
  // File header (14 bytes):  "BM" | size u32 | 0 u32 | pixel offset 54 u32
  // Info header (40 bytes):  40 | width | -height | planes 1 u16 | bits u16 |
  //                          0 | image size | 100 ppm x | 100 ppm y | 0 | 0
  const uint32_t dataBytes = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * bits / 8;
  // Rows round up to 4 bytes: width 3 at 24 bits gives 9 bytes, padded to 12; this value fills the
  // header's image-size field.
  const uint32_t rowPadded = (static_cast<uint32_t>(width) * bits / 8 + 3) / 4 * 4;
  uint8_t head[54] = {};
  head[0] = 'B';
  head[1] = 'M';
  PutLe32(head + 2, 54 + dataBytes);
  PutLe32(head + 10, 54);
  PutLe32(head + 14, 40);
  PutLe32(head + 18, static_cast<uint32_t>(width));
  // A negative height marks the rows as stored top to bottom.
  PutLe32(head + 22, static_cast<uint32_t>(-height));
  PutLe16(head + 26, 1);
  PutLe16(head + 28, static_cast<uint32_t>(bits));
  PutLe32(head + 34, rowPadded * static_cast<uint32_t>(height));
  PutLe32(head + 38, 100);
  PutLe32(head + 42, 100);
  FILE* f = std::fopen(path, "wb+");
  if (f == nullptr) {
    // This failure goes to stdout rather than the log.
    std::printf("open file failed!\n");
    return false;
  }
  std::fwrite(head, 1, sizeof(head), f);
  std::fwrite(pixels, 1, dataBytes, f);
  std::fclose(f);
  return true;
}

bool WriteDebugBmp(const uint8_t* pixels, int width, int height, int bits) {
  return WriteDebugBmpTo("e:/test.bmp", pixels, width, height, bits);
}
