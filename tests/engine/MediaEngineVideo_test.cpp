// The media engine's video half: the desktop and camera picture inputs with
// the region canvas, the frame-drop rule and the video queue, and
// "VideoEncodeThr" from queued pictures to access units at a receiver on
// loopback and in the recording.
//
// Most tests stop "VideoEncodeThr" through its own stop callback once the
// engine is open, so that what the inputs queue stays in the queue, and play
// the encode thread's part themselves: they take the queued elements, look
// at the pictures and give the elements back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
}

#include "engine/video/HwEncoderSeam_test_helper.h"
#include "engine/LoopbackReceiver_test_helper.h"
#include "engine/MediaTools_test_helper.h"
#include "engine/record/TsReader_test_helper.h"
#include "engine/video/ZQH264Stream_test_helper.h"
#include "base/LogCapture_test_helper.h"
#include "base/ZQTestDir_test_helper.h"
#include "engine/MediaEngine.h"
#include "platform/PlatProc_test_helper.h"
#include "engine/video/ZQNvi264_Encoder.h"
#include "engine/video/ZQQsv264_Encoder.h"
#include "engine/video/ZQX264_Decoder.h"
#include "platform/PlatMemory.h"
#include "transport/av/ZQAVProcess_test_helper.h"

namespace {

using Pixels = std::vector<uint8_t>;

constexpr uint16_t kNowherePort = 5000;  // nothing listens there; UDP sends to it are fine
constexpr uint8_t kBlackLuma = 16;       // BT.601 limited range
constexpr uint8_t kWhiteLuma = 235;

bool NoHardware() { return false; }
bool HardwareThere() { return true; }

// Polls `done` every millisecond for at most ten seconds.
template <typename F>
bool WaitFor(F done) {
  return WaitUntil(done, 10, 1);
}

// A solid BGR24 picture.
Pixels SolidBgr(uint32_t w, uint32_t h, uint8_t b, uint8_t g, uint8_t r) {
  return SolidBgr24(static_cast<int>(w), static_cast<int>(h), b, g, r);
}

void PaintBgr(Pixels* p, uint32_t w, uint32_t x, uint32_t y, uint32_t rw, uint32_t rh, uint8_t grey) {
  for (uint32_t j = y; j < y + rh; ++j) std::memset(p->data() + (static_cast<size_t>(j) * w + x) * 3, grey, rw * 3);
}

// The luma BT.601 limited range gives a grey BGR level.
int LumaOfGrey(int grey) { return 16 + (219 * grey + 127) / 255; }

// One element taken from the video queue.
struct Queued {
  uint32_t type = 0;
  uint32_t length = 0;
  Pixels payload;  // the engine's I420 picture
};

// An engine of the given size at 25 fps, 1024 kbit/s, x264 preset row 0, on
// a machine without hardware encoders.
class VideoEngineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (engine) engine->Close();
  }
  void Make(int width, int height) {
    engine = std::make_unique<CTerminal>(width, height, 25, 1024, 0, 1);
    engine->SetHardwareProbes(&NoHardware, &NoHardware);
  }
  int Open(uint16_t port = kNowherePort) { return engine->Create("127.0.0.1", "127.0.0.1", port, 1, 0, 22, 0); }
  // Opens a `width` x `height` engine whose encode thread is stopped.
  void OpenHeld(int width, int height) {
    Make(width, height);
    ASSERT_EQ(1, Open());
    CMediaEngine::OnVideoEncodeThreadStop(engine.get());
    ASSERT_TRUE(WaitFor([&] { return engine->EncodeThreadStatus() == kZQThreadStopped; }));
  }

  // Takes every queued element in order, gives it back and returns copies.
  std::vector<Queued> TakeQueued() {
    std::vector<Queued> out;
    DualQueId q = engine->VideoQueue();
    const size_t payload = static_cast<size_t>(engine->GetWidth()) * engine->GetHeight() * 3 / 2;
    while (unsigned char* pack = PopFullPack(q)) {
      Queued e;
      std::memcpy(&e.type, pack, 4);
      std::memcpy(&e.length, pack + 4, 4);
      e.payload.assign(pack + kEngineVideoPackHeadBytes, pack + kEngineVideoPackHeadBytes + payload);
      out.push_back(std::move(e));
      PushFreePack(q, pack);
    }
    return out;
  }

  void SendDesktop(const Pixels& p, uint32_t w, uint32_t h, const GdiFrameDesc* desc) {
    engine->SendVideoData(desc, w, h, static_cast<uint32_t>(p.size()), p.data());
  }

  LogCapture log;
  std::unique_ptr<CTerminal> engine;
};

GdiFrameDesc Region(int32_t x, int32_t y, int32_t w, int32_t h) { return GdiFrameDesc{x, y, w, h, 25, 1, 0}; }

// ---- Desktop pictures on the canvas ------------------------------------------------------------------

struct CanvasCase {
  const char* name;
  uint32_t picW, picH;  // the desktop picture, grey 128 outside the region
  bool withRegion;      // false: no descriptor, the whole picture is the region
  int32_t rx, ry, rw, rh;
  int encW, encH;
  uint32_t canvasW, canvasH;  // what the canvas must be
  uint32_t offX, offY;        // where the region sits on it
  int margin;                 // output pixels next to an edge the scaler may blend
};

class DesktopCanvas : public VideoEngineTest, public ::testing::WithParamInterface<CanvasCase> {};

TEST_P(DesktopCanvas, PutsTheRegionOnABlackCanvasOfTheEncodersAspectRatio) {
  const CanvasCase& c = GetParam();
  OpenHeld(c.encW, c.encH);
  Pixels picture = SolidBgr(c.picW, c.picH, 128, 128, 128);
  PaintBgr(&picture, c.picW, c.rx, c.ry, c.rw, c.rh, 255);  // the region is white
  const GdiFrameDesc d = Region(c.rx, c.ry, c.rw, c.rh);
  SendDesktop(picture, c.picW, c.picH, c.withRegion ? &d : nullptr);

  const std::vector<Queued> queued = TakeQueued();
  ASSERT_EQ(1u, queued.size());
  EXPECT_EQ(kEnginePackPicture, queued[0].type);
  EXPECT_EQ(static_cast<uint32_t>(c.encW * c.encH * 3 / 2), queued[0].length);
  log.Settle();
  if (c.withRegion) {
    EXPECT_EQ(1,
              log.Count("[LOG_INFO] Cap ROI Width:" + std::to_string(c.rw) + " Height:" + std::to_string(c.rh) +
                        ", Extern Width:" + std::to_string(c.canvasW) + "  Height:" + std::to_string(c.canvasH) +
                        ", Trans Width:" + std::to_string(c.encW) + " Trans Height:" + std::to_string(c.encH) + "!"));
  } else {
    EXPECT_EQ(0, log.Count("Cap ROI"));
  }

  // Where the region lands after scaling the canvas to the encoder size.
  const double sx = static_cast<double>(c.encW) / c.canvasW;
  const double sy = static_cast<double>(c.encH) / c.canvasH;
  const double x0 = c.offX * sx, x1 = (c.offX + c.rw) * sx;
  const double y0 = c.offY * sy, y1 = (c.offY + c.rh) * sy;
  const uint8_t* luma = queued[0].payload.data();
  int border = 0;
  int inside = 0;
  int wrong = 0;
  for (int j = 0; j < c.encH; ++j) {
    for (int i = 0; i < c.encW; ++i) {
      const int m = c.margin;
      const bool in = i - m >= x0 && i + 1 + m <= x1 && j - m >= y0 && j + 1 + m <= y1;
      const bool out = i + 1 + m <= x0 || i - m >= x1 || j + 1 + m <= y0 || j - m >= y1;
      const int y = luma[static_cast<size_t>(j) * c.encW + i];
      if (in) {
        ++inside;
        if (std::abs(y - kWhiteLuma) > 2 && wrong++ < 5) ADD_FAILURE() << "region at " << i << "," << j << ": " << y;
      } else if (out) {
        ++border;
        if (std::abs(y - kBlackLuma) > 1 && wrong++ < 5) ADD_FAILURE() << "border at " << i << "," << j << ": " << y;
      }
    }
  }
  EXPECT_EQ(0, wrong);
  EXPECT_GT(inside, 0);
  const bool hasBorder = c.canvasW - c.rw > 0 && (c.canvasW - c.rw) * sx / 2 > c.margin + 1;
  const bool hasRows = c.canvasH - c.rh > 0 && (c.canvasH - c.rh) * sy / 2 > c.margin + 1;
  if (hasBorder || hasRows) {
    EXPECT_GT(border, 0);
  }
}

const CanvasCase kCanvasCases[] = {
    // Wc = ceil16(768 x 640 / 360) = 1376 > 1366: 5 black columns on the left.
    {"WideScreenRegionOnASlightlyWiderCanvas", 1366, 768, true, 0, 0, 1366, 768, 640, 360, 1376, 768, 5, 0, 4},
    // The same canvas unscaled: the five columns are exact.
    {"WideScreenRegionUnscaledShowsItsFiveBlackColumns", 1366, 768, true, 0, 0, 1366, 768, 1376, 768, 1376, 768, 5, 0,
     0},
    // Wc = 1376 > 1024: 176 black columns on each side.
    {"FourByThreeRegionCentredBetweenBlackColumns", 1024, 768, true, 0, 0, 1024, 768, 1280, 720, 1376, 768, 176, 0, 4},
    // Wc = 1440 < 1920: the canvas is 1920 x 1440 with 180 black rows above and below.
    {"WideRegionForAFourByThreeEncoderBetweenBlackRows", 1920, 1080, true, 0, 0, 1920, 1080, 320, 240, 1920, 1440, 0,
     180, 4},
    // Only the region of a larger picture is taken.
    {"RegionInsideALargerPicture", 1920, 1080, true, 300, 200, 1024, 768, 1280, 720, 1376, 768, 176, 0, 4},
    // Wc = 640 = rw: the canvas is the region itself.
    {"RegionOfTheEncodersShapeFillsTheCanvas", 640, 360, true, 0, 0, 640, 360, 640, 360, 640, 360, 0, 0, 0},
    // The same canvas filled by a region of a larger picture: the region is
    // taken, not the picture's top-left corner.
    {"RegionOfTheEncodersShapeInsideALargerPictureFillsTheCanvas", 1366, 768, true, 100, 50, 640, 360, 640, 360, 640,
     360, 0, 0, 0},
    // The whole picture is the canvas, scaled down to the encoder size.
    {"WholePictureOfTheEncodersShapeIsScaledDown", 1280, 720, true, 0, 0, 1280, 720, 640, 360, 1280, 720, 0, 0, 0},
    {"NoDescriptorScalesTheWholePicture", 320, 180, false, 0, 0, 320, 180, 640, 360, 320, 180, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Regions, DesktopCanvas, ::testing::ValuesIn(kCanvasCases),
                         [](const ::testing::TestParamInfo<CanvasCase>& info) { return info.param.name; });

struct BadRegionCase {
  const char* name;
  int32_t rx, ry, rw, rh;
  int shortBy;       // bytes the buffer falls short of width x height x 3
  const char* line;  // the start of the line logged at ERROR
};

class DesktopBadRegion : public VideoEngineTest, public ::testing::WithParamInterface<BadRegionCase> {};

TEST_P(DesktopBadRegion, DropsThePictureWithALineAndReadsNothingOutsideTheBuffer) {
  const BadRegionCase& c = GetParam();
  OpenHeld(640, 360);
  constexpr uint32_t kW = 1024;
  constexpr uint32_t kH = 768;
  // The buffer holds exactly what it claims, so that any read past it or
  // before it is caught by AddressSanitizer.
  const Pixels full = SolidBgr(kW, kH, 255, 255, 255);
  std::unique_ptr<uint8_t[]> buf(new uint8_t[full.size() - c.shortBy]);
  std::memcpy(buf.get(), full.data(), full.size() - c.shortBy);
  const GdiFrameDesc d = Region(c.rx, c.ry, c.rw, c.rh);
  engine->SendVideoData(&d, kW, kH, static_cast<uint32_t>(full.size() - c.shortBy), buf.get());

  EXPECT_TRUE(TakeQueued().empty());
  log.Settle();
  EXPECT_EQ(1, log.Count(std::string("[LOG_ERROR] ") + c.line)) << c.line;
  EXPECT_EQ(0, log.Count("Cap ROI"));

  // A good picture afterwards goes through.
  const GdiFrameDesc good = Region(0, 0, kW, kH);
  SendDesktop(full, kW, kH, &good);
  EXPECT_EQ(1u, TakeQueued().size());
}

const BadRegionCase kBadRegions[] = {
    {"ZeroWidth", 0, 0, 0, 768, 0, "ROI width:0, height:768, X:0, Y:0! SRC width:1024, height:768"},
    {"ZeroHeight", 0, 0, 1024, 0, 0, "ROI width:1024, height:0, X:0, Y:0! SRC width:1024, height:768"},
    {"NegativeX", -8, 0, 512, 256, 0, "ROI width:512, height:256, X:-8, Y:0! SRC width:1024, height:768"},
    {"NegativeY", 0, -1, 512, 256, 0, "ROI width:512, height:256, X:0, Y:-1! SRC width:1024, height:768"},
    {"NegativeWidth", 64, 0, -16, 256, 0, "ROI width:-16, height:256, X:64, Y:0! SRC width:1024, height:768"},
    {"NegativeHeight", 0, 64, 256, -2, 0, "ROI width:256, height:-2, X:0, Y:64! SRC width:1024, height:768"},
    // The last byte of these lies inside the buffer, but their rows do not.
    {"PastTheRightEdge", 600, 0, 512, 256, 0, "ROI width:512, height:256, X:600, Y:0! SRC width:1024, height:768"},
    {"PastTheBottomEdge", 0, 600, 512, 256, 0, "ROI width:512, height:256, X:0, Y:600! SRC width:1024, height:768"},
    {"WiderThanThePicture", 0, 0, 1040, 768, 0, "ROI width:1040, height:768, X:0, Y:0! SRC width:1024, height:768"},
    // x + width wraps in 32 bits.
    {"OversizedWidthThatWrapsInThirtyTwoBits", 16, 0, INT32_MAX, 768, 0,
     "ROI width:2147483647, height:768, X:16, Y:0! SRC width:1024, height:768"},
    {"BufferShorterThanThePicture", 0, 0, 1024, 768, 1, "unLen:2359295, buf:"},
};

INSTANTIATE_TEST_SUITE_P(Regions, DesktopBadRegion, ::testing::ValuesIn(kBadRegions),
                         [](const ::testing::TestParamInfo<BadRegionCase>& info) { return info.param.name; });

struct BadDesktopInputCase {
  const char* name;
  uint32_t w, h;
  bool nullBuffer;
  uint32_t len;
  const char* line;  // a part of the line logged
};

// Refused pictures do not count toward the frame-drop rule: with one picture
// in three dropped, the first good picture after them is still dropped.
TEST_F(VideoEngineTest, AnEmptyOrMissingDesktopPictureIsRefusedWithItsLineBeforeTheDropRule) {
  OpenHeld(64, 36);
  ASSERT_EQ(1, engine->SetFrameDropInterval(3));
  const Pixels p = SolidBgr(64, 36, 1, 2, 3);
  const BadDesktopInputCase rows[] = {
      {"NoBytes", 64, 36, false, 0, "unLen:0, buf:"},
      {"NoBuffer", 64, 36, true, 6912, "unLen:6912, buf:0, unWidth:64, unHeight:36!"},
      {"NoWidth", 0, 36, false, 6912, ", unWidth:0, unHeight:36!"},
      {"NoHeight", 64, 0, false, 6912, ", unWidth:64, unHeight:0!"},
  };
  for (const BadDesktopInputCase& r : rows) {
    SCOPED_TRACE(r.name);
    const GdiFrameDesc d = Region(0, 0, 64, 36);
    engine->SendVideoData(&d, r.w, r.h, r.len, r.nullBuffer ? nullptr : p.data());
    EXPECT_EQ(0u, engine->GetFrameCounter());
    EXPECT_EQ(1, log.WaitFor(r.line));
  }
  SendDesktop(p, 64, 36, nullptr);  // picture 0 after Create: dropped
  EXPECT_TRUE(TakeQueued().empty());
  SendDesktop(p, 64, 36, nullptr);
  EXPECT_EQ(1u, TakeQueued().size());
  EXPECT_EQ(4, log.FinalCount("[LOG_ERROR] unLen:"));
}

TEST_F(VideoEngineTest, ARegionOfANewSizeGetsANewCanvasAndScaler) {
  OpenHeld(640, 360);
  Pixels picture = SolidBgr(1366, 768, 0, 0, 0);
  PaintBgr(&picture, 1366, 0, 0, 1366, 768, 255);
  const GdiFrameDesc wide = Region(0, 0, 1366, 768);
  const GdiFrameDesc square = Region(0, 0, 768, 768);
  SendDesktop(picture, 1366, 768, &wide);
  SendDesktop(picture, 1366, 768, &wide);
  SendDesktop(picture, 1366, 768, &square);
  SendDesktop(picture, 1366, 768, nullptr);  // no canvas: the whole white picture
  SendDesktop(picture, 1366, 768, &wide);
  const std::vector<Queued> queued = TakeQueued();
  ASSERT_EQ(5u, queued.size());
  for (const Queued& q : queued) EXPECT_EQ(kEnginePackPicture, q.type);
  // The square region: 1376 x 768 canvas, black columns well wide of it.
  EXPECT_EQ(kBlackLuma, queued[2].payload[180 * 640 + 20]);
  EXPECT_NEAR(kWhiteLuma, queued[2].payload[180 * 640 + 320], 2);
  EXPECT_NEAR(kWhiteLuma, queued[3].payload[180 * 640 + 0], 2);
  log.Settle();
  EXPECT_EQ(2, log.Count("Cap ROI Width:1366 Height:768, Extern Width:1376  Height:768"));
  EXPECT_EQ(1, log.Count("Cap ROI Width:768 Height:768, Extern Width:1376  Height:768"));
  EXPECT_EQ(0, log.Count("BmpZoom process failed!"));
}

// A desktop picture scaled where it lies (without a descriptor, or with a
// region that is the whole picture and fills the canvas) is read up to its
// last byte and no further: here an inaccessible page lies right behind it.
TEST_F(VideoEngineTest, ADesktopPictureScaledWhereItLiesIsReadNoFurtherThanItsEnd) {
  OpenHeld(640, 360);
  constexpr uint32_t kW = 1280;
  constexpr uint32_t kH = 720;
  constexpr size_t kBytes = static_cast<size_t>(kW) * kH * 3;
  auto* picture = static_cast<uint8_t*>(plat::AllocGuardedBlock(kBytes));
  ASSERT_NE(nullptr, picture);
  std::memset(picture, 255, kBytes);
  const GdiFrameDesc whole = Region(0, 0, kW, kH);
  engine->SendVideoData(&whole, kW, kH, static_cast<uint32_t>(kBytes), picture);
  engine->SendVideoData(nullptr, kW, kH, static_cast<uint32_t>(kBytes), picture);
  plat::FreeGuardedBlock(picture, kBytes);
  const std::vector<Queued> queued = TakeQueued();
  ASSERT_EQ(2u, queued.size());
  for (const Queued& q : queued) {
    EXPECT_EQ(kEnginePackPicture, q.type);
    EXPECT_NEAR(kWhiteLuma, q.payload[359 * 640 + 320], 2);  // the last row as well
  }
}

TEST(VideoCanvasCopy, RefusesARegionThatDoesNotFitTheCanvasOrThePicture) {
  LogCapture log;
  const Pixels picture = SolidBgr(64, 32, 255, 255, 255);
  Pixels canvas(80 * 40 * 3, 7);
  EXPECT_EQ(-1, CMediaEngine::CopyRoiToCanvas(picture.data(), 64, 32, 0, 0, 64, 41, canvas.data(), 80, 40));
  EXPECT_EQ(-1, CMediaEngine::CopyRoiToCanvas(picture.data(), 64, 32, -1, 0, 16, 16, canvas.data(), 80, 40));
  EXPECT_EQ(-1, CMediaEngine::CopyRoiToCanvas(picture.data(), 64, 32, 60, 0, 16, 16, canvas.data(), 80, 40));
  EXPECT_TRUE(std::all_of(canvas.begin(), canvas.end(), [](uint8_t b) { return b == 7; }));
  // Rows (40 - 16) / 2 = 12 on, columns (80 - 17) / 2 = 31 on.
  EXPECT_EQ(0, CMediaEngine::CopyRoiToCanvas(picture.data(), 64, 32, 47, 16, 17, 16, canvas.data(), 80, 40));
  for (int j = 0; j < 40; ++j) {
    for (int i = 0; i < 80; ++i) {
      const bool in = j >= 12 && j < 28 && i >= 31 && i < 48;
      ASSERT_EQ(in ? 255 : 7, canvas[(j * 80 + i) * 3]) << i << "," << j;
    }
  }
  log.Settle();
  EXPECT_EQ(1, log.Count("[LOG_ERROR] ROI width:64, height:41! DST width:80, height:40"));
  EXPECT_EQ(1, log.Count("[LOG_ERROR] ROI width:16, height:16, X:-1, Y:0! SRC width:64, height:32"));
  EXPECT_EQ(1, log.Count("[LOG_ERROR] ROI width:16, height:16, X:60, Y:0! SRC width:64, height:32"));
}

// ---- Frame dropping and the queue ---------------------------------------------------------------------

struct DropCase {
  const char* name;
  uint32_t interval;
  int earlierPictures;  // pictures given to an earlier connection of the same engine
};

class FrameDrop : public VideoEngineTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(FrameDrop, DropsOnePictureInNStartingWithTheFirstAfterCreate) {
  const uint32_t n = GetParam().interval;
  OpenHeld(64, 36);
  if (GetParam().earlierPictures > 0) {
    for (int i = 0; i < GetParam().earlierPictures; ++i) SendDesktop(SolidBgr(64, 36, 9, 9, 9), 64, 36, nullptr);
    engine->Close();
    ASSERT_EQ(1, Open());
    CMediaEngine::OnVideoEncodeThreadStop(engine.get());
    ASSERT_TRUE(WaitFor([&] { return engine->EncodeThreadStatus() == kZQThreadStopped; }));
  }
  ASSERT_EQ(1, engine->SetFrameDropInterval(static_cast<int>(n)));
  constexpr int kPictures = 30;
  std::vector<int> expected;  // the grey levels that must be queued, in order
  for (int i = 0; i < kPictures; ++i) {
    const int grey = 30 + 6 * i;
    SendDesktop(SolidBgr(64, 36, grey, grey, grey), 64, 36, nullptr);
    if (n == 0 || i % n != 0) expected.push_back(grey);
  }
  EXPECT_EQ(static_cast<uint32_t>(kPictures), engine->GetFrameCounter());
  const std::vector<Queued> queued = TakeQueued();
  ASSERT_EQ(expected.size(), queued.size());
  for (size_t k = 0; k < queued.size(); ++k) {
    EXPECT_NEAR(LumaOfGrey(expected[k]), queued[k].payload[18 * 64 + 32], 1) << "queued picture " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Intervals, FrameDrop,
                         ::testing::Values(DropCase{"None", 0, 0}, DropCase{"EveryOther", 2, 0},
                                           DropCase{"EveryThird", 3, 0}, DropCase{"EveryTenth", 10, 0},
                                           DropCase{"EveryThirdOnASecondConnection", 3, 4}),
                         [](const ::testing::TestParamInfo<DropCase>& info) { return info.param.name; });

TEST_F(VideoEngineTest, APictureFindingEveryElementInUseIsLostAndTheNextAfterAGiveBackIsQueued) {
  OpenHeld(64, 36);
  const GdiFrameDesc d = Region(0, 0, 64, 36);
  for (int i = 0; i < kEngineVideoPacks; ++i) SendDesktop(SolidBgr(64, 36, 40, 40, 40), 64, 36, &d);
  EXPECT_EQ(kEngineVideoPacks, FullQueueSize(engine->VideoQueue()));
  SendDesktop(SolidBgr(64, 36, 200, 200, 200), 64, 36, &d);  // the 61st
  EXPECT_EQ(kEngineVideoPacks, FullQueueSize(engine->VideoQueue()));
  EXPECT_EQ(1, log.WaitFor("[LOG_INFO] Empty pack is exhaust when call SendVideoData!"));

  // The encode thread's give-back.
  unsigned char* pack = PopFullPack(engine->VideoQueue());
  ASSERT_NE(nullptr, pack);
  ASSERT_EQ(0, PushFreePack(engine->VideoQueue(), pack));
  SendDesktop(SolidBgr(64, 36, 120, 120, 120), 64, 36, &d);
  const std::vector<Queued> queued = TakeQueued();
  ASSERT_EQ(static_cast<size_t>(kEngineVideoPacks), queued.size());
  EXPECT_NEAR(LumaOfGrey(40), queued.front().payload[18 * 64 + 32], 1);
  EXPECT_NEAR(LumaOfGrey(120), queued.back().payload[18 * 64 + 32], 1);  // not the lost 200
  EXPECT_EQ(1, log.FinalCount("Empty pack is exhaust when call SendVideoData!"));
}

TEST_F(VideoEngineTest, TheDesktopInputWorksOnTheEngineItIsCalledOn) {
  OpenHeld(64, 36);
  CTerminal other(64, 36, 25, 1024, 0, 1);  // closed: it would take nothing
  CMediaEngine* const saved = g_pEngine;
  g_pEngine = &other;
  SendDesktop(SolidBgr(64, 36, 1, 2, 3), 64, 36, nullptr);
  g_pEngine = saved;
  EXPECT_EQ(1u, TakeQueued().size());
  EXPECT_EQ(1u, engine->GetFrameCounter());
}

TEST_F(VideoEngineTest, AnEncoderSizeLargerThanAnElementDropsThePictureWithALine) {
  OpenHeld(1920, 1440);  // I420 of 4,147,200 bytes; an element holds 1920 x 1080
  SendDesktop(SolidBgr(64, 48, 1, 2, 3), 64, 48, nullptr);
  EXPECT_EQ(0, FullQueueSize(engine->VideoQueue()));
  EXPECT_EQ(1,
            log.WaitFor("[LOG_ERROR] Video pack of 3110440 bytes cannot hold a 1920x1440 picture of 4147200 bytes!"));
}

TEST_F(VideoEngineTest, PicturesReachingAClosedEngineAreIgnored) {
  Make(64, 36);
  const Pixels p = SolidBgr(64, 36, 9, 9, 9);
  SendDesktop(p, 64, 36, nullptr);
  engine->SendVideoData(AV_PIX_FMT_YUV420P, nullptr);
  EXPECT_EQ(0u, engine->GetFrameCounter());
  ASSERT_EQ(1, Open());
  engine->Close();
  SendDesktop(p, 64, 36, nullptr);
  EXPECT_EQ(0u, engine->GetFrameCounter());
  EXPECT_EQ(0, log.FinalCount("[LOG_ERROR]"));
}

// ---- Camera frames ---------------------------------------------------------------------------------

// A solid frame: luma `y` and chroma `u`, `v` for the YUV formats; the BGR
// pixel (y, u, v) as blue, green, red for bgr0.
FramePtr SolidFrame(AVPixelFormat format, int w, int h, uint8_t y, uint8_t u, uint8_t v) {
  FramePtr f(av_frame_alloc());
  f->format = format;
  f->width = w;
  f->height = h;
  if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
  for (int j = 0; j < h; ++j) {
    uint8_t* row = f->data[0] + static_cast<ptrdiff_t>(j) * f->linesize[0];
    if (format == AV_PIX_FMT_BGR0) {
      for (int i = 0; i < w; ++i) {
        row[i * 4] = y;
        row[i * 4 + 1] = u;
        row[i * 4 + 2] = v;
        row[i * 4 + 3] = 0;
      }
    } else {
      std::memset(row, y, w);
    }
  }
  for (int j = 0; j < (h + 1) / 2 && format != AV_PIX_FMT_BGR0; ++j) {
    if (format == AV_PIX_FMT_NV12) {
      uint8_t* row = f->data[1] + static_cast<ptrdiff_t>(j) * f->linesize[1];
      for (int i = 0; i < (w + 1) / 2; ++i) {
        row[i * 2] = u;
        row[i * 2 + 1] = v;
      }
    } else {
      std::memset(f->data[1] + static_cast<ptrdiff_t>(j) * f->linesize[1], u, (w + 1) / 2);
      std::memset(f->data[2] + static_cast<ptrdiff_t>(j) * f->linesize[2], v, (w + 1) / 2);
    }
  }
  return f;
}

struct CameraStep {
  const char* name;
  AVPixelFormat format;
  int w, h;
  uint8_t a, b, c;   // SolidFrame's values
  int luma, cb, cr;  // what the queued I420 picture holds
};

TEST_F(VideoEngineTest, CameraFramesOfEveryFormatAndSizeAreConvertedAsTheyChange) {
  OpenHeld(320, 180);
  const CameraStep steps[] = {
      {"Yuv420p320x240", AV_PIX_FMT_YUV420P, 320, 240, 100, 90, 200, 100, 90, 200},
      // Same size, another format: the scaler must follow the format too.
      {"Bgr0SameSize", AV_PIX_FMT_BGR0, 320, 240, 255, 255, 255, kWhiteLuma, 128, 128},
      {"Bgr0Blue", AV_PIX_FMT_BGR0, 320, 240, 255, 0, 0, 41, 240, 110},
      {"Nv12Larger", AV_PIX_FMT_NV12, 640, 480, 150, 60, 180, 150, 60, 180},
      {"Yuv420pSameSizeAsNv12", AV_PIX_FMT_YUV420P, 640, 480, 60, 128, 128, 60, 128, 128},
      {"Nv12Smaller", AV_PIX_FMT_NV12, 160, 120, 200, 100, 150, 200, 100, 150},
  };
  const size_t lumaBytes = 320 * 180;
  for (const CameraStep& s : steps) {
    SCOPED_TRACE(s.name);
    FramePtr f = SolidFrame(s.format, s.w, s.h, s.a, s.b, s.c);
    ASSERT_TRUE(f);
    engine->SendVideoData(s.format, f.get());
    const std::vector<Queued> queued = TakeQueued();
    ASSERT_EQ(1u, queued.size());
    EXPECT_EQ(kEnginePackPicture, queued[0].type);
    const Pixels& p = queued[0].payload;
    EXPECT_NEAR(s.luma, p[90 * 320 + 160], 2);
    EXPECT_NEAR(s.cb, p[lumaBytes + 45 * 160 + 80], 2);
    EXPECT_NEAR(s.cr, p[lumaBytes + lumaBytes / 4 + 45 * 160 + 80], 2);
  }
  EXPECT_EQ(0, log.FinalCount("BmpZoom process failed!"));
}

// Pictures sent one at a time, each encoded before the next comes, as a
// machine keeping up sends them: the picture queue reuses one element, so
// only that element's pages become resident, not one more per picture.
TEST_F(VideoEngineTest, CameraPicturesSentOneAtATimeKeepOnlyOneQueueElementResident) {
  constexpr int kW = 1280, kH = 720, kPictures = 12;
  Make(kW, kH);
  ASSERT_EQ(1, Open());
  DualQueId q = engine->VideoQueue();
  ASSERT_NE(nullptr, q);
  const size_t poolBytes = static_cast<size_t>(q->nCount) * static_cast<size_t>(q->nStride);
  const long long pictureBytes = kEngineVideoPackHeadBytes + static_cast<long long>(kW) * kH * 3 / 2;
  for (int i = 0; i < kPictures; ++i) {
    FramePtr f = SolidFrame(AV_PIX_FMT_BGR0, kW, kH, static_cast<uint8_t>(20 * i), 128, 64);
    ASSERT_TRUE(f);
    engine->SendVideoData(AV_PIX_FMT_BGR0, f.get());
    ASSERT_TRUE(WaitFor([&] { return q->nFreeCount.load() == q->nCount && FullQueueSize(q) == 0; }));
  }
  const long long resident = plat::ResidentBytes(q->pPool, poolBytes);
  ASSERT_GE(resident, 0);
  EXPECT_GE(resident, pictureBytes - 4096);
  EXPECT_LE(resident, pictureBytes + 2 * 4096);
}

TEST_F(VideoEngineTest, ACameraFrameTheScalerCannotTakeIsDroppedWithALine) {
  OpenHeld(320, 180);
  engine->SendVideoData(AV_PIX_FMT_YUV420P, nullptr);
  EXPECT_EQ(1u, engine->GetFrameCounter());  // the drop rule comes before the check
  FramePtr f = SolidFrame(AV_PIX_FMT_YUV420P, 64, 48, 100, 128, 128);
  engine->SendVideoData(AV_PIX_FMT_NONE, f.get());
  EXPECT_TRUE(TakeQueued().empty());
  // A frame of another format than announced is queued as a failed conversion.
  engine->SendVideoData(AV_PIX_FMT_NV12, f.get());
  std::vector<Queued> queued = TakeQueued();
  ASSERT_EQ(1u, queued.size());
  EXPECT_EQ(kEnginePackConvertFailed, queued[0].type);
  engine->SendVideoData(AV_PIX_FMT_YUV420P, f.get());
  queued = TakeQueued();
  ASSERT_EQ(1u, queued.size());
  EXPECT_EQ(kEnginePackPicture, queued[0].type);
  log.Settle();
  EXPECT_EQ(1, log.Count("[LOG_ERROR] Point is NULL!! 0"));
  EXPECT_EQ(1, log.Count("[LOG_ERROR] img_convert_ctx create failed! format:-1->0 is not supported"));
  EXPECT_EQ(1, log.Count("[LOG_ERROR] BmpZoom create failed with input:64x48 format:-1 output:320x180 yuv420p!"));
  EXPECT_EQ(1, log.Count("[LOG_ERROR] BmpZoom process failed!"));
}

// ---- "VideoEncodeThr" -------------------------------------------------------------------------------

// The free elements of `q`, counted by taking them all and giving them back
// (nothing else may take one meanwhile).
int FreeElements(DualQueId q) {
  std::vector<unsigned char*> taken;
  while (unsigned char* pack = PopFreePack(q)) taken.push_back(pack);
  for (unsigned char* pack : taken) PushFreePack(q, pack);
  return static_cast<int>(taken.size());
}

TEST_F(VideoEngineTest, TheEncodeThreadGivesBackPicturesThatCouldNotBeConvertedAndEncodesNoneOfThem) {
  Make(320, 180);
  ASSERT_EQ(1, Open());
  FramePtr f = SolidFrame(AV_PIX_FMT_YUV420P, 64, 48, 100, 128, 128);
  for (int i = 0; i < 3; ++i) engine->SendVideoData(AV_PIX_FMT_NV12, f.get());  // not what the frame is
  engine->SendVideoData(AV_PIX_FMT_YUV420P, f.get());
  // The elements are taken in order: once the good picture is sent, the
  // failed ones have been dealt with.
  ASSERT_TRUE(WaitFor([&] { return engine->Terminal()->GetVideoFrameCount() >= 1; }));
  EXPECT_EQ(0, FullQueueSize(engine->VideoQueue()));
  EXPECT_EQ(kEngineVideoPacks, FreeElements(engine->VideoQueue()));
  EXPECT_EQ(1u, engine->Terminal()->GetVideoFrameCount());
  EXPECT_EQ(3, log.FinalCount("[LOG_ERROR] BmpZoom process failed!"));
}

TEST(VideoEncodeThreadEntries, RefuseANullEngine) {
  LogCapture log;
  EXPECT_EQ(static_cast<uint32_t>(-1), CMediaEngine::VideoEncodeThreadProc(nullptr));
  EXPECT_EQ(0, CMediaEngine::OnVideoEncodeThreadStop(nullptr));
  EXPECT_EQ(1, log.FinalCount("[LOG_INFO] Point is NULL!"));
}

// Threads of this process named `name` (Linux lists them under /proc/self/task).
int ThreadsNamed(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string text;
    if (std::getline(comm, text) && text == name) ++n;
  }
  return n;
}

TEST_F(VideoEngineTest, TheEncodeThreadRunsAsVideoEncodeThrFromCreateToClose) {
  Make(64, 36);
  EXPECT_EQ(0, ThreadsNamed("VideoEncodeThr"));
  ASSERT_EQ(1, Open());
  EXPECT_TRUE(WaitFor([&] { return ThreadsNamed("VideoEncodeThr") == 1; }));
  engine->Close();
  EXPECT_TRUE(WaitFor([&] { return ThreadsNamed("VideoEncodeThr") == 0; }));
}

// NAL unit types of an Annex-B access unit, in order.
std::vector<int> NalTypes(const AvBytes& au) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      types.push_back(au[i + 3] & 0x1F);
      i += 2;
    }
  }
  return types;
}

// Sends eight half-white pictures through an open 640 x 360 engine to `rx`
// and checks what arrives: an IDR picture first, pictures of the encoder
// size that look like what was sent.
void ExpectPicturesAtReceiver(CTerminal* engine, RecordingAvProcess& rx) {
  Pixels picture = SolidBgr(640, 360, 0, 0, 0);
  PaintBgr(&picture, 640, 0, 0, 320, 360, 255);  // white left half
  const GdiFrameDesc d = Region(0, 0, 640, 360);
  constexpr size_t kPictures = 8;
  for (size_t i = 0; i < kPictures; ++i) {
    engine->SendVideoData(&d, 640, 360, static_cast<uint32_t>(picture.size()), picture.data());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // loopback buffers, not pacing, set the pace
  }
  // The receiver completes an access unit when the next one begins.
  ASSERT_TRUE(WaitFor([&] { return rx.VideoCount() >= kPictures - 1; })) << rx.VideoCount();
  engine->Close();
  rx.Close();

  const auto units = rx.Video();
  const std::vector<int> first = NalTypes(units[0].data);
  EXPECT_NE(first.end(), std::find(first.begin(), first.end(), 7)) << "SPS";
  EXPECT_NE(first.end(), std::find(first.begin(), first.end(), 5)) << "IDR slice";
  CX264_Decoder dec;
  ASSERT_TRUE(dec.Open());
  std::vector<uint8_t> out(kX264DecoderOutBytes);
  int decoded = 0;
  for (const auto& u : units) {
    int w = 0;
    int h = 0;
    if (dec.DecodeSafe(u.data.data(), static_cast<int>(u.data.size()), out.data(), &w, &h) < 1) continue;
    ++decoded;
    EXPECT_EQ(640, w);
    EXPECT_EQ(360, h);
    EXPECT_NEAR(kWhiteLuma, out[180 * 640 + 100], 8);
    EXPECT_NEAR(kBlackLuma, out[180 * 640 + 540], 8);
  }
  EXPECT_GE(decoded, 1);
  dec.Close();
}

TEST_F(VideoEngineTest, EncodedPicturesReachAReceiverAsAccessUnitsStartingWithAnIdrPicture) {
  LoopbackReceiver r;
  ASSERT_NE(0, r.base);
  Make(640, 360);
  ASSERT_EQ(1, Open(r.base));
  ExpectPicturesAtReceiver(engine.get(), r.rx);
}

// ---- The hardware path, on FFmpeg's libx264 in place of the hardware -------------------------------

struct HardwareCase {
  const char* name;
  bool quickSync;   // else NVENC
  int pixelFormat;  // the input format the stand-in encoder asks for
};

class HardwareVideo : public VideoEngineTest, public ::testing::WithParamInterface<HardwareCase> {
 protected:
  void MakeHardware() {
    const HardwareCase& c = GetParam();
    variant = OnSoftwareEncoder(c.quickSync ? QsvH264Variant() : NvencH264Variant(), c.pixelFormat);
    engine = std::make_unique<CTerminal>(640, 360, 25, 1024, 0, 1);
    engine->SetHardwareProbes(c.quickSync ? &HardwareThere : &NoHardware, c.quickSync ? &NoHardware : &HardwareThere);
    engine->SetHardwareVariants(&variant, &variant);
  }
  FFmpegH264Variant variant{};
};

TEST_P(HardwareVideo, QueuesPicturesInTheEncodersInputFormat) {
  const HardwareCase& c = GetParam();
  MakeHardware();
  ASSERT_EQ(1, Open());
  ASSERT_TRUE(engine->IsHardwareInUse());
  CMediaEngine::OnVideoEncodeThreadStop(engine.get());
  ASSERT_TRUE(WaitFor([&] { return engine->EncodeThreadStatus() == kZQThreadStopped; }));
  const int frameBytes = av_image_get_buffer_size(static_cast<AVPixelFormat>(c.pixelFormat), 640, 360, 16);
  EXPECT_EQ(((frameBytes + kEngineHwPackExtraBytes + 8) & ~7), engine->VideoQueue()->nStride);

  Pixels picture = SolidBgr(640, 360, 0, 0, 0);
  PaintBgr(&picture, 640, 0, 0, 320, 360, 255);
  SendDesktop(picture, 640, 360, nullptr);
  FramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 320;
  frame->height = 240;
  ASSERT_EQ(0, av_frame_get_buffer(frame.get(), 0));
  std::memset(frame->data[0], 80, static_cast<size_t>(frame->linesize[0]) * 240);
  std::memset(frame->data[1], 60, static_cast<size_t>(frame->linesize[1]) * 120);
  std::memset(frame->data[2], 200, static_cast<size_t>(frame->linesize[2]) * 120);
  engine->SendVideoData(AV_PIX_FMT_YUV420P, frame.get());

  const std::vector<Queued> queued = TakeQueued();
  ASSERT_EQ(2u, queued.size());
  for (const Queued& q : queued) {
    EXPECT_EQ(kEnginePackPicture, q.type);
    EXPECT_EQ(static_cast<uint32_t>(frameBytes), q.length);
  }
  EXPECT_NEAR(kWhiteLuma, queued[0].payload[180 * 640 + 100], 2);
  EXPECT_NEAR(kBlackLuma, queued[0].payload[180 * 640 + 540], 2);
  // The chroma of the camera frame, laid out as the encoder wants it.
  const uint8_t* chroma = queued[1].payload.data() + 640 * 360;
  if (c.pixelFormat == AV_PIX_FMT_NV12) {
    EXPECT_NEAR(60, chroma[90 * 640 + 320], 2);
    EXPECT_NEAR(200, chroma[90 * 640 + 321], 2);
  } else {
    EXPECT_NEAR(60, chroma[90 * 320 + 160], 2);
    EXPECT_NEAR(200, chroma[320 * 180 + 90 * 320 + 160], 2);
  }
  EXPECT_EQ(0, log.FinalCount("BmpZoom process failed!"));
}

TEST_P(HardwareVideo, EncodesToAccessUnitsThatReachAReceiver) {
  LoopbackReceiver r;
  ASSERT_NE(0, r.base);
  MakeHardware();
  ASSERT_EQ(1, Open(r.base));
  ASSERT_TRUE(engine->IsHardwareInUse());
  ExpectPicturesAtReceiver(engine.get(), r.rx);
  EXPECT_EQ(0, log.FinalCount("av_image_fill_arrays failed"));
}

// The peer's key-frame request makes the hardware encoder's next picture an
// IDR picture (x264, open beside it, is not the one asked).
TEST_P(HardwareVideo, AKeyFrameRequestReachesTheEncoderInUse) {
  LoopbackReceiver r;
  ASSERT_NE(0, r.base);
  MakeHardware();
  ASSERT_EQ(1, Open(r.base));
  ASSERT_TRUE(engine->IsHardwareInUse());
  constexpr uint32_t kPictures = 6;
  constexpr uint32_t kRequestBefore = 3;
  for (uint32_t i = 0; i < kPictures; ++i) {
    if (i == kRequestBefore) engine->OnRemoteIdrRequest();
    Pixels picture = SolidBgr(640, 360, 0, 0, 0);
    PaintBgr(&picture, 640, 64 * i, 0, 64, 360, 255);
    SendDesktop(picture, 640, 360, nullptr);
    ASSERT_TRUE(WaitFor([&] { return engine->Terminal()->GetVideoFrameCount() >= i + 1; })) << "picture " << i;
  }
  // The receiver completes an access unit when the next one begins.
  ASSERT_TRUE(WaitFor([&] { return r.rx.VideoCount() >= kPictures - 1; })) << r.rx.VideoCount();
  engine->Close();
  r.rx.Close();
  const auto units = r.rx.Video();
  for (size_t i = 0; i < units.size(); ++i) {
    const std::vector<int> types = NalTypes(units[i].data);
    const bool idr = std::find(types.begin(), types.end(), 5) != types.end();
    EXPECT_EQ(i == 0 || i == kRequestBefore, idr) << "access unit " << i;
  }
}

const HardwareCase kHardwareCases[] = {
    {"QuickSyncWithNv12", true, AV_PIX_FMT_NV12},
    {"NvencWithYuv420p", false, AV_PIX_FMT_YUV420P},
};

INSTANTIATE_TEST_SUITE_P(Encoders, HardwareVideo, ::testing::ValuesIn(kHardwareCases),
                         [](const ::testing::TestParamInfo<HardwareCase>& info) { return info.param.name; });

// A millisecond tick that gives the listed values, one a call (the last
// one again when they run out).
struct ScriptedTick {
  std::vector<uint32_t> values;
  std::atomic<size_t> next{0};
  static uint32_t Tick(void* user) {
    auto* s = static_cast<ScriptedTick*>(user);
    const size_t i = s->next.fetch_add(1);
    return s->values[std::min(i, s->values.size() - 1)];
  }
};

struct RecordingCase {
  const char* name;
  std::vector<uint32_t> ticks;     // the tick at each recorded access unit
  std::vector<uint64_t> expected;  // the video PTS written for each
};

class VideoRecording : public VideoEngineTest, public ::testing::WithParamInterface<RecordingCase> {};

TEST_P(VideoRecording, StampsTheFirstRecordedAccessUnitZeroAndTheRestStrictlyLater) {
  const RecordingCase& c = GetParam();
  ZQTestDir dir;
  ScriptedTick tick;
  tick.values = c.ticks;
  Make(320, 180);
  engine->SetTickSource(&ScriptedTick::Tick, &tick);
  ASSERT_EQ(1, Open());
  const std::string path = dir.file("up.ts");
  ASSERT_EQ(1, engine->StartCapUpStream(path.c_str()));
  const Pixels picture = SolidBgr(320, 180, 50, 100, 150);
  for (size_t i = 0; i < c.ticks.size(); ++i) SendDesktop(picture, 320, 180, nullptr);
  // Each access unit is recorded before it is handed to the terminal.
  ASSERT_TRUE(WaitFor([&] { return engine->Terminal()->GetVideoFrameCount() >= c.ticks.size(); }));
  engine->Close();

  const TsParse ts = TsParseBytes(MediaReadFile(path));
  EXPECT_TRUE(ts.errors.empty()) << ts.errors.front();
  const auto video = ts.PesOf(kTsPidVideo);
  ASSERT_EQ(c.expected.size(), video.size());
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(c.expected[i], video[i]->pts) << "access unit " << i;
    if (i > 0) {
      EXPECT_GT(video[i]->pts, video[i - 1]->pts);
    }
  }
}

const RecordingCase kRecordingCases[] = {
    {"MillisecondsTimesNinety", {5000, 5040, 5080, 5200}, {0, 3600, 7200, 18000}},
    {"TwoInOneMillisecondStillIncrease", {1000, 1000, 1040, 1040, 1041, 1100}, {0, 1, 3600, 3601, 3690, 9000}},
    {"ThreeInOneMillisecond", {700, 700, 700, 701}, {0, 1, 2, 90}},
    {"StartAtTickZero", {0, 0, 5, 5}, {0, 1, 450, 451}},
    {"StartJustBeforeTheTickWraps", {0xFFFFFFF0u, 0xFFFFFFFFu, 16}, {0, 1350, 2880}},
};

INSTANTIATE_TEST_SUITE_P(Ticks, VideoRecording, ::testing::ValuesIn(kRecordingCases),
                         [](const ::testing::TestParamInfo<RecordingCase>& info) { return info.param.name; });

// Audio frames recorded at one and the same tick (the frames of one PCM
// chunk, or chunks that came in a burst) still follow each other by a
// frame's duration, so the recording's sound never overlaps itself.
TEST_F(VideoEngineTest, AudioFramesRecordedAtOneTickAreAFrameApart) {
  ZQTestDir dir;
  ScriptedTick tick;
  tick.values = {5000};
  Make(320, 180);
  engine->SetTickSource(&ScriptedTick::Tick, &tick);
  ASSERT_EQ(1, Open());
  const std::string path = dir.file("up.ts");
  ASSERT_EQ(1, engine->StartCapUpStream(path.c_str()));
  SendDesktop(SolidBgr(320, 180, 50, 100, 150), 320, 180, nullptr);
  ASSERT_TRUE(WaitFor([&] { return engine->GetRecordingStart() != 0; }));
  const std::vector<int16_t> pcm = StereoSine(1000.0, 44100, 1024 * 6, 0.5);
  for (int chunk = 0; chunk < 6; ++chunk) {
    engine->SendAudioData(reinterpret_cast<const uint8_t*>(pcm.data() + chunk * 2048), kEnginePcmBlockBytes);
  }
  const uint32_t sent = engine->Terminal()->GetAudioFrameCount();
  engine->Close();

  const TsParse ts = TsParseBytes(MediaReadFile(path));
  const auto audio = ts.PesOf(kTsPidAudio);
  ASSERT_GE(audio.size(), 4u);
  EXPECT_EQ(sent, audio.size());  // every frame sent is recorded once
  EXPECT_EQ(0u, audio[0]->pts);
  for (size_t i = 1; i < audio.size(); ++i) EXPECT_EQ(audio[i - 1]->pts + 1024 * 90000 / 44100, audio[i]->pts) << i;
}

}  // namespace
