/*
 * Tests CZQBmpZoom, which converts and scales pictures between pixel formats. The tests check that
 * solid colours come out as limited-range YUV and that reads never run past a source ending at an
 * inaccessible page. They check that equal size and format gives a plain byte copy, and that its
 * output matches one libswscale pass byte for byte. BGRx pictures bound for I420 take the engine's
 * own converter and plane scaler, checked against libswscale on real ffmpeg pictures. Every Zoom
 * or ZoomFrame needs a successful Create with matching sizes first, a second Create with a new key
 * replaces the context, and Close may be called more than once.
 */
#include "engine/picture/ZQBmpZoom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "engine/MediaTools_test_helper.h"
#include "engine/picture/BgrToI420.h"
#include "engine/picture/PlaneScale.h"
#include "engine/video/ZQH264Stream_test_helper.h"
#include "base/LogCapture_test_helper.h"
#include "base/ZQTestDir_test_helper.h"
#include "platform/PlatMemory.h"

namespace {

// A solid colour as its BGR bytes, and the Y, U and V levels its conversion is expected to give.
struct Colour {
  const char* name;
  uint8_t b, g, r;
  int y, u, v;  // BT.601 limited range
};

// White and black sit at the ends of the limited luma range (235 and 16), and the neutral colours
// keep both chroma planes at 128.
const Colour kColours[] = {
    {"White", 255, 255, 255, 235, 128, 128}, {"Black", 0, 0, 0, 16, 128, 128},
    {"Red", 0, 0, 255, 81, 90, 240},         {"Green", 0, 255, 0, 145, 54, 34},
    {"Blue", 255, 0, 0, 41, 240, 110},       {"Grey", 128, 128, 128, 126, 128, 128},
};

// One scaler shape: source and destination size, the quality flag passed to Create, and how many
// levels any sample may miss by.
struct Form {
  const char* name;
  int sw, sh, dw, dh;
  bool highQuality;
  int tolerance;  // levels
};

// libswscale's default rounding (no SWS_ACCURATE_RND, as the ffmpeg command
// line also scales) is within one level, and a Lanczos downscale within two.
const Form kForms[] = {
    {"SameSizeDesktop", 640, 480, 640, 480, true, 1},
    {"DownscaleDesktop", 1920, 1080, 320, 240, true, 2},
    {"UpscaleDesktop", 320, 240, 1280, 720, true, 1},
    {"DownscaleCamera", 1280, 720, 640, 360, false, 1},
};

// Every sample of an I420 picture is within `tolerance` of the expected value.
void ExpectSolidI420(const Bytes& pic, int w, int h, int y, int u, int v, int tolerance = 0) {
  // The planes are taken as Y, then U, then V, with no gaps between them, and this holds only for
  // even sizes: 320x240 gives 76800 luma bytes and 19200 for each chroma plane.
  const size_t luma = static_cast<size_t>(w) * h;
  const size_t chroma = luma / 4;
  int worst = 0;
  // A single worst difference over all three planes is compared with the tolerance, so one bad
  // plane fails the whole picture.
  for (size_t i = 0; i < luma; ++i) worst = std::max(worst, std::abs(pic[i] - y));
  for (size_t i = 0; i < chroma; ++i) worst = std::max(worst, std::abs(pic[luma + i] - u));
  for (size_t i = 0; i < chroma; ++i) worst = std::max(worst, std::abs(pic[luma + chroma + i] - v));
  // The first sample of each plane is printed so a failure shows which plane drifted and in which
  // direction.
  EXPECT_LE(worst, tolerance) << "expected " << y << "/" << u << "/" << v << ", first samples "
                              << int(pic[0]) << "/" << int(pic[luma]) << "/"
                              << int(pic[luma + chroma]);
}

// One Create serves all six colours of a form, so this test also checks that a scaler reused
// across pictures keeps converting correctly.
TEST(BmpZoom, SolidColoursConvertToTheirLimitedRangeYuvInEveryForm) {
  for (const Form& f : kForms) {
    CZQBmpZoom zoom;
    ASSERT_TRUE(
        zoom.Create(AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR24, f.sw, f.sh, f.dw, f.dh, f.highQuality));
    for (const Colour& c : kColours) {
      SCOPED_TRACE(std::string(f.name) + "/" + c.name);
      const Bytes src = SolidBgr24(f.sw, f.sh, c.b, c.g, c.r);
      // dw * dh * 3 / 2 is exactly one I420 picture because every form has even sizes.
      Bytes dst(static_cast<size_t>(f.dw) * f.dh * 3 / 2, 0);
      ASSERT_TRUE(zoom.Zoom(src.data(), dst.data(), f.sw, f.sh, f.dw, f.dh));
      ExpectSolidI420(dst, f.dw, f.dh, c.y, c.u, c.v, f.tolerance);
    }
    zoom.Close();
  }
}

// The source is exactly the picture's bytes with an inaccessible page right
// behind it: a read past its end by the scaler would fault.
TEST(BmpZoom, ReadsNothingPastTheEndOfThePictureItScales) {
  // srcFormat defaults to BGR24, so only the planar rows below give a fifth value.
  struct Case {
    int srcW, srcH, dstW, dstH;
    bool highQuality;
    AVPixelFormat srcFormat = AV_PIX_FMT_BGR24;
  };
  // Planar sources end with a chroma plane, which libswscale also reads past.
  for (const Case c : {Case{1280, 720, 640, 360, true}, Case{1366, 768, 1280, 720, true},
                       Case{1920, 1080, 1920, 1080, false}, Case{1024, 768, 320, 240, false},
                       // The desktop's same-size conversions, which read the caller's picture
                       // to its last byte (even sizes) or take their copy (odd ones).
                       Case{1280, 720, 1280, 720, true}, Case{1920, 1080, 1920, 1080, true},
                       Case{1366, 768, 1366, 768, true}, Case{1370, 770, 1370, 770, true},
                       Case{2, 2, 2, 2, true}, Case{10, 4, 10, 4, true}, Case{641, 480, 641, 480, true},
                       Case{640, 481, 640, 481, true}, Case{7, 3, 7, 3, true},
                       Case{176, 144, 320, 180, false, AV_PIX_FMT_YUV420P},
                       Case{320, 180, 640, 360, false, AV_PIX_FMT_YUV420P},
                       Case{400, 240, 320, 180, false, AV_PIX_FMT_NV12},
                       Case{1366, 768, 640, 360, true, AV_PIX_FMT_NV12}}) {
    SCOPED_TRACE(std::to_string(c.srcW) + "x" + std::to_string(c.srcH) + " format " + std::to_string(c.srcFormat));
    // Alignment 1 gives the tight size, so the guarded block ends at the last byte of the last
    // plane and any read past it faults.
    const size_t bytes = static_cast<size_t>(av_image_get_buffer_size(c.srcFormat, c.srcW, c.srcH, 1));
    auto* src = static_cast<uint8_t*>(plat::AllocGuardedBlock(bytes));
    ASSERT_NE(nullptr, src);
    // Multiplying the index gives varied samples rather than a flat picture, so filters run over
    // real changes.
    for (size_t i = 0; i < bytes; ++i) src[i] = static_cast<uint8_t>(i * 7);
    CZQBmpZoom zoom;
    ASSERT_TRUE(zoom.Create(AV_PIX_FMT_YUV420P, c.srcFormat, c.srcW, c.srcH, c.dstW, c.dstH, c.highQuality));
    // The destination gets 64 spare bytes: this test watches reads of the source, not writes.
    std::vector<uint8_t> dst(static_cast<size_t>(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, c.dstW, c.dstH, 1)) + 64);
    EXPECT_TRUE(zoom.Zoom(src, dst.data(), c.srcW, c.srcH, c.dstW, c.dstH));
    plat::FreeGuardedBlock(src, bytes);
  }
}

// Equal sizes and formats must copy the source byte for byte and write nothing past one picture.
TEST(BmpZoom, EqualSizeAndFormatIsAByteCopyOfExactlyOnePicture) {
  const struct {
    const char* name;
    int format;
    // Packed 24-bit 640x480 is 640 * 480 * 3 = 921600 bytes, and I420 is 640 * 480 * 3 / 2 =
    // 460800.
    size_t bytes;
  } rows[] = {{"Bgr24", AV_PIX_FMT_BGR24, 921600},
              {"Rgb24", AV_PIX_FMT_RGB24, 921600},
              {"I420", AV_PIX_FMT_YUV420P, 460800}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CZQBmpZoom zoom;
    ASSERT_TRUE(zoom.Create(row.format, row.format, 640, 480, 640, 480, true));
    Bytes src(row.bytes);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + i / 640);
    // The 64 bytes behind the picture hold a marker, and the loop below proves none of them
    // changed, so the copy was one picture long.
    Bytes dst(row.bytes + 64, 0xC5);
    ASSERT_TRUE(zoom.Zoom(src.data(), dst.data(), 640, 480, 640, 480));
    EXPECT_TRUE(std::equal(src.begin(), src.end(), dst.begin()));
    for (size_t i = row.bytes; i < dst.size(); ++i) ASSERT_EQ(0xC5, dst[i]) << i;
    zoom.Close();
  }
}

// A conversion for the slice test: source format and size, destination format and size, and the
// quality flag.
struct SliceCase {
  const char* name;
  AVPixelFormat srcFmt;
  int sw, sh;
  AVPixelFormat dstFmt;
  int dw, dh;
  bool highQuality;
};

// Zoom scales the last rows of a picture from a copy of its own; the picture
// must come out byte for byte as one libswscale pass over the whole source
// gives it (the reference reads from a buffer with room behind it).
TEST(BmpZoom, APictureScaledInTwoSlicesEqualsOnePassOverTheWholeSource) {
  // The cases cover a downscale, odd heights, a same-size conversion, an NV12 destination, planar
  // sources and a picture only two rows high.
  const SliceCase cases[] = {
      {"DesktopCanvasDownscale", AV_PIX_FMT_BGR24, 1376, 768, AV_PIX_FMT_YUV420P, 640, 360, true},
      {"OddHeight", AV_PIX_FMT_BGR24, 320, 181, AV_PIX_FMT_YUV420P, 640, 360, true},
      {"SameSizeConversion", AV_PIX_FMT_BGR24, 640, 360, AV_PIX_FMT_YUV420P, 640, 360, true},
      {"ToNv12", AV_PIX_FMT_BGR24, 1280, 720, AV_PIX_FMT_NV12, 640, 360, true},
      {"I420Source", AV_PIX_FMT_YUV420P, 176, 144, AV_PIX_FMT_YUV420P, 320, 180, false},
      {"I420SourceOddHeight", AV_PIX_FMT_YUV420P, 176, 145, AV_PIX_FMT_YUV420P, 320, 180, false},
      {"Nv12Source", AV_PIX_FMT_NV12, 400, 240, AV_PIX_FMT_YUV420P, 320, 180, false},
      {"TwoRows", AV_PIX_FMT_BGR24, 64, 2, AV_PIX_FMT_YUV420P, 32, 2, true},
  };
  for (const SliceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int srcBytes = av_image_get_buffer_size(c.srcFmt, c.sw, c.sh, 1);
    const int dstBytes = av_image_get_buffer_size(c.dstFmt, c.dw, c.dh, 1);
    // 64 bytes behind the picture let the libswscale reference read past its end; Zoom is given
    // the same buffer.
    Bytes src(static_cast<size_t>(srcBytes) + 64);
    // A hash of the index gives a busy picture, so any misplaced row or slice boundary changes
    // bytes.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>((i * 2654435761u) >> 11);

    Bytes expected(static_cast<size_t>(dstBytes));
    // The reference chooses its filter from highQuality, and byte equality with Zoom holds only if
    // both use the same filter.
    SwsContext* ctx = sws_getContext(c.sw, c.sh, c.srcFmt, c.dw, c.dh, c.dstFmt,
                                     c.highQuality ? SWS_LANCZOS : SWS_FAST_BILINEAR, nullptr,
                                     nullptr, nullptr);
    ASSERT_NE(nullptr, ctx);
    uint8_t* sd[4];
    int sl[4];
    uint8_t* dd[4];
    int dl[4];
    // Alignment 1 makes the plane pointers and line sizes describe tightly packed buffers, which
    // is the layout Zoom receives.
    av_image_fill_arrays(sd, sl, src.data(), c.srcFmt, c.sw, c.sh, 1);
    av_image_fill_arrays(dd, dl, expected.data(), c.dstFmt, c.dw, c.dh, 1);
    EXPECT_GT(sws_scale(ctx, sd, sl, 0, c.sh, dd, dl), 0);
    sws_freeContext(ctx);

    CZQBmpZoom zoom;
    ASSERT_TRUE(zoom.Create(c.dstFmt, c.srcFmt, c.sw, c.sh, c.dw, c.dh, c.highQuality));
    Bytes got(static_cast<size_t>(dstBytes));
    ASSERT_TRUE(zoom.Zoom(src.data(), got.data(), c.sw, c.sh, c.dw, c.dh));
    EXPECT_TRUE(got == expected);
    // A second picture through the same scaler as well.
    std::fill(got.begin(), got.end(), 0);
    // Clearing got and converting again shows that nothing kept from the first picture changes the
    // second.
    ASSERT_TRUE(zoom.Zoom(src.data(), got.data(), c.sw, c.sh, c.dw, c.dh));
    EXPECT_TRUE(got == expected);
  }
}

// A Create repeating the current key must keep the working context, and a Create with another key
// must replace it.
TEST(BmpZoom, ARepeatedCreateKeepsTheContextAndAnotherKeyReplacesIt) {
  LogCapture log;
  CZQBmpZoom zoom;
  ASSERT_TRUE(zoom.Create(AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR24, 640, 480, 320, 240, true));
  ASSERT_TRUE(zoom.Create(AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR24, 640, 480, 320, 240, true));
  const Bytes small = SolidBgr24(640, 480, 255, 255, 255);
  Bytes dst(320 * 240 * 3 / 2);
  EXPECT_TRUE(zoom.Zoom(small.data(), dst.data(), 640, 480, 320, 240));

  // A new input size: the old sizes no longer match the context.
  ASSERT_TRUE(zoom.Create(AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR24, 800, 600, 320, 240, true));
  // After the context is rebuilt for 800x600, the old 640x480 sizes are refused, and the log line
  // names both the given and the created sizes.
  EXPECT_FALSE(zoom.Zoom(small.data(), dst.data(), 640, 480, 320, 240));
  EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] Zoom size 640x480->320x240 differs from created "
                           "800x600->320x240!"));
  const Bytes big = SolidBgr24(800, 600, 0, 0, 0);
  // With matching sizes, black comes out at 16/128/128 within two levels, the tolerance of a
  // Lanczos downscale.
  EXPECT_TRUE(zoom.Zoom(big.data(), dst.data(), 800, 600, 320, 240));
  ExpectSolidI420(dst, 320, 240, 16, 128, 128, 2);
  zoom.Close();
}

// A failed Create must drop the context of the earlier successful one instead of leaving it
// usable.
TEST(BmpZoom, AFailedCreateLeavesNothingBehind) {
  LogCapture log;
  CZQBmpZoom zoom;
  ASSERT_TRUE(zoom.Create(AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR24, 640, 480, 320, 240, true));
  // A zero source width cannot build a context, so Create fails and logs.
  EXPECT_FALSE(zoom.Create(AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR24, 0, 480, 320, 240, true));
  EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] img_convert_ctx create failed!"));
  EXPECT_FALSE(zoom.IsCreated());
  const Bytes src = SolidBgr24(640, 480, 255, 255, 255);
  Bytes dst(320 * 240 * 3 / 2, 0);
  EXPECT_FALSE(zoom.Zoom(src.data(), dst.data(), 640, 480, 320, 240));
  // The earlier key is not remembered: the same Create builds a new context.
  ASSERT_TRUE(zoom.Create(AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR24, 640, 480, 320, 240, true));
  // White downscaled by Lanczos is checked within two levels, as for the downscale form above.
  EXPECT_TRUE(zoom.Zoom(src.data(), dst.data(), 640, 480, 320, 240));
  ExpectSolidI420(dst, 320, 240, 235, 128, 128, 2);
  zoom.Close();
  zoom.Close();  // closing twice is harmless
}

// Unknown formats, both none and values at or beyond the end of FFmpeg's format list, must fail
// Create with a line naming them.
TEST(BmpZoom, ACreateWithAFormatTheScalerDoesNotKnowFailsWithALine) {
  const struct {
    const char* name;
    int dst;
    int src;
  } rows[] = {
      {"NoSourceFormat", AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE},
      {"SourceBeyondTheList", AV_PIX_FMT_YUV420P, AV_PIX_FMT_NB},
      {"NoDestinationFormat", AV_PIX_FMT_NONE, AV_PIX_FMT_BGR24},
      {"DestinationBeyondTheList", AV_PIX_FMT_NB + 7, AV_PIX_FMT_BGR24},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    CZQBmpZoom zoom;
    EXPECT_FALSE(zoom.Create(row.dst, row.src, 64, 48, 32, 24, false));
    EXPECT_FALSE(zoom.IsCreated());
    // The line gives the source format number first and then the destination, the reverse of
    // Create's argument order.
    EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] img_convert_ctx create failed! format:" + std::to_string(row.src) + "->" +
                             std::to_string(row.dst) + " is not supported"));
    // The next good key works.
    EXPECT_TRUE(zoom.Create(AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR24, 64, 48, 32, 24, false));
  }
}

// A frame as the camera reader hands it over: padded line sizes.
AVFrame* SolidFrame(int w, int h, AVPixelFormat fmt, uint8_t b, uint8_t g, uint8_t r) {
  // Rows are copied one at a time through linesize, because the frame's line size may be larger
  // than w * 3 bytes.
  AVFrame* f = av_frame_alloc();
  f->width = w;
  f->height = h;
  f->format = fmt;
  av_frame_get_buffer(f, 64);
  const Bytes packed = SolidBgr24(w, h, b, g, r);
  for (int row = 0; row < h; ++row) {
    memcpy(f->data[0] + row * f->linesize[0], packed.data() + static_cast<size_t>(row) * w * 3,
           static_cast<size_t>(w) * 3);
  }
  return f;
}

// ZoomFrame must follow the frame's own line sizes; a red frame downscaled gives 81/90/240 within
// one level.
TEST(BmpZoom, ZoomFrameConvertsAFrameWithPaddedLines) {
  CZQBmpZoom zoom;
  ASSERT_TRUE(zoom.Create(AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR24, 1280, 720, 640, 360, false));
  AVFrame* f = SolidFrame(1280, 720, AV_PIX_FMT_BGR24, 0, 0, 255);
  Bytes dst(640 * 360 * 3 / 2, 0);
  ASSERT_TRUE(zoom.ZoomFrame(f, 640, 360, dst.data()));
  ExpectSolidI420(dst, 640, 360, 81, 90, 240, 1);
  av_frame_free(&f);
  zoom.Close();
}

// ---- The camera's pictures: BGRx converted by the engine, compared with libswscale ----

// A real picture: the first frame of an ffmpeg test source at 1920x1080,
// as bgr0 (the camera's x11grab format). Empty when ffmpeg is missing.
Bytes RealPicture(const ZQTestDir& dir, const std::string& source) {
  // The lavfi source and output path are quoted for the shell, and the frame is written as raw
  // bgr0 at four bytes per pixel.
  const std::string path = dir.file("pic.raw");
  std::string out;
  if (RunMediaCommand("ffmpeg -nostdin -v error -y -f lavfi -i '" + source +
                          "' -frames:v 1 -pix_fmt bgr0 -f rawvideo '" + path + "'",
                      &out) != 0) {
    // The failure does not stop the test; the empty result then fails the caller's size assertion.
    ADD_FAILURE() << out;
    return {};
  }
  const std::string raw = MediaReadFile(path);
  return Bytes(raw.begin(), raw.end());
}

// A frame of FFmpeg's own layout (aligned, padded lines) holding `pic`.
AVFrame* BgrxFrame(const Bytes& pic, int w, int h, int format) {
  // Alignment 0 lets FFmpeg choose the alignment and line padding itself, and each row of w * 4
  // bytes is copied into its own line.
  AVFrame* f = av_frame_alloc();
  f->width = w;
  f->height = h;
  f->format = format;
  // If allocation fails, the frame is freed and nullptr is returned, which the caller asserts
  // against.
  if (av_frame_get_buffer(f, 0) < 0) {
    av_frame_free(&f);
    return nullptr;
  }
  for (int y = 0; y < h; ++y) std::copy_n(&pic[static_cast<size_t>(y) * w * 4], w * 4, f->data[0] + y * f->linesize[0]);
  return f;
}

// The difference between two planes: PSNR in dB, mean absolute difference and largest absolute
// difference.
struct PlaneDiff {
  double psnr;
  double meanAbs;
  int maxAbs;
};

// PSNR is 10 * log10(255^2 / mse), so an mse of 1 gives about 48.1 dB; identical planes have mse 0
// and are given 99 dB instead of infinity.
PlaneDiff Compare(const uint8_t* a, const uint8_t* b, size_t n) {
  double sq = 0, sum = 0;
  int worst = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = std::abs(a[i] - b[i]);
    sq += d * d;
    sum += d;
    worst = std::max(worst, d);
  }
  const double mse = sq / static_cast<double>(n);
  return {mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse), sum / static_cast<double>(n), worst};
}

// A real-picture case: an ffmpeg lavfi graph producing 1920x1080 frames, and the destination size.
struct CameraRow {
  const char* name;
  const char* source;  // an ffmpeg lavfi graph of 1920x1080 pictures
  int dw, dh;
};

// Each source is converted both scaled to 720p and unscaled at 1080p; testsrc2 is trimmed to start
// at frame 45.
const CameraRow kCameraRows[] = {
    {"TestPatternTo720p", "testsrc2=size=1920x1080:rate=30,trim=start_frame=45", 1280, 720},
    {"TestPatternTo1080p", "testsrc2=size=1920x1080:rate=30,trim=start_frame=45", 1920, 1080},
    {"ColourBarsTo720p", "smptebars=size=1920x1080", 1280, 720},
    {"ColourBarsTo1080p", "smptebars=size=1920x1080", 1920, 1080},
    {"FractalTo720p", "mandelbrot=size=1920x1080", 1280, 720},
    {"FractalTo1080p", "mandelbrot=size=1920x1080", 1920, 1080},
};

class CameraColours : public ::testing::TestWithParam<CameraRow> {};

// The camera form (fast bilinear) of the engine's conversion of x11grab's
// bgr0 pictures against libswscale converting the same frame the same way,
// plane by plane: PSNR, mean and largest per-sample difference.
TEST_P(CameraColours, ARealPictureComesOutAsLibswscaleConvertsIt) {
  // Without ffmpeg on the machine there is no real picture, so the test is skipped instead of
  // failing.
  if (!MediaToolAvailable("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  const CameraRow& row = GetParam();
  constexpr int kW = 1920, kH = 1080;
  ZQTestDir dir;
  const Bytes pic = RealPicture(dir, row.source);
  // A bgr0 frame is 1920 * 1080 * 4 bytes; anything else means ffmpeg failed or wrote another
  // format.
  ASSERT_EQ(pic.size(), static_cast<size_t>(kW) * kH * 4);
  AVFrame* frame = BgrxFrame(pic, kW, kH, AV_PIX_FMT_BGR0);
  ASSERT_NE(frame, nullptr);

  const size_t bytes = static_cast<size_t>(row.dw) * row.dh * 3 / 2;
  Bytes ours(bytes), theirs(bytes);
  CZQBmpZoom zoom;
  ASSERT_TRUE(zoom.Create(AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR0, kW, kH, row.dw, row.dh, false));
  // BGR0 to YUV420P is a pair the engine converts itself, so this test measures the engine's
  // converter and not libswscale.
  EXPECT_TRUE(zoom.ConvertsBgrxItself());
  ASSERT_TRUE(zoom.ZoomFrame(frame, row.dw, row.dh, ours.data()));

  // Scaled: libswscale with the camera form's filter (fast bilinear), as
  // the program converted these pictures before. Unscaled: libswscale's
  // exact per-pixel conversion (any filter but the fast one, whose 1:1
  // horizontal pass misplaces a column here and there: at a bar edge one
  // pixel comes out half-way, 81 levels off).
  const bool scaled = row.dw != kW || row.dh != kH;
  SwsContext* ctx = sws_getContext(kW, kH, AV_PIX_FMT_BGR0, row.dw, row.dh, AV_PIX_FMT_YUV420P,
                                   scaled ? SWS_FAST_BILINEAR : SWS_BILINEAR, nullptr, nullptr, nullptr);
  ASSERT_NE(ctx, nullptr);
  uint8_t* dd[4];
  int dl[4];
  // The reference output is packed with alignment 1, the same layout as ours.
  av_image_fill_arrays(dd, dl, theirs.data(), AV_PIX_FMT_YUV420P, row.dw, row.dh, 1);
  // libswscale reads the frame through its own padded line sizes, exactly as ZoomFrame is given
  // it.
  ASSERT_GT(sws_scale(ctx, frame->data, frame->linesize, 0, kH, dd, dl), 0);
  sws_freeContext(ctx);
  av_frame_free(&frame);

  const size_t luma = static_cast<size_t>(row.dw) * row.dh;
  const size_t chroma = luma / 4;
  const PlaneDiff planes[3] = {Compare(ours.data(), theirs.data(), luma),
                               Compare(ours.data() + luma, theirs.data() + luma, chroma),
                               Compare(ours.data() + luma + chroma, theirs.data() + luma + chroma, chroma)};
  const char* names[3] = {"Y", "U", "V"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    // The numbers are printed for reading by eye and recorded as test properties in the report.
    std::printf("%s %s: PSNR %.1f dB, mean |d| %.3f, max |d| %d\n", row.name, names[i], planes[i].psnr,
                planes[i].meanAbs, planes[i].maxAbs);
    RecordProperty(std::string(names[i]) + "_psnr_db", std::to_string(planes[i].psnr));
    // Luma: the same coefficients and rounding, the same filter over the
    // same samples: within a level everywhere. Chroma: the engine averages
    // each 2 x 2 block before any scaling, libswscale filters the rows and
    // columns its own way; they part only at sharp colour edges.
    if (i == 0) {
      // 50 dB means an mse of at most about 0.65, and together with a maximum of 1 this keeps luma
      // at a level or less everywhere.
      EXPECT_GE(planes[i].psnr, 50.0);
      EXPECT_LE(planes[i].meanAbs, 0.3);
      EXPECT_LE(planes[i].maxAbs, 1);
    } else {
      // 36 dB allows an mse up to about 16; chroma has no maximum bound because the two ways of
      // filtering can part widely at sharp colour edges.
      EXPECT_GE(planes[i].psnr, 36.0);
      EXPECT_LE(planes[i].meanAbs, 1.0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RealPictures, CameraColours, ::testing::ValuesIn(kCameraRows),
                         [](const ::testing::TestParamInfo<CameraRow>& info) { return info.param.name; });

// Odd sizes, BGRA and an upscale through the engine's own BGRx path, with both source and
// destination ending at inaccessible pages.
TEST(BmpZoom, ABgrxPictureOfAnyFormTheEngineConvertsItselfStaysInsideItsBuffers) {
  struct Row {
    const char* name;
    int format, sw, sh, dw, dh;
  };
  const Row rows[] = {{"Bgr0SameSize", AV_PIX_FMT_BGR0, 641, 361, 641, 361},
                      {"BgraDownscale", AV_PIX_FMT_BGRA, 1921, 1079, 1280, 720},
                      {"Bgr0Upscale", AV_PIX_FMT_BGR0, 333, 187, 640, 360}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The source is packed with rows w * 4 bytes apart, and the guarded block ends with the last
    // pixel.
    const size_t srcBytes = static_cast<size_t>(row.sw) * row.sh * 4;
    auto* src = static_cast<uint8_t*>(plat::AllocGuardedBlock(srcBytes));
    ASSERT_NE(src, nullptr);
    for (size_t i = 0; i < srcBytes; ++i) src[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    // Odd sizes round the chroma planes up: 641x361 gives 231401 luma bytes plus two planes of 321
    // * 181 = 58101 each, 347603 in all.
    const size_t dstBytes = static_cast<size_t>(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, row.dw, row.dh, 1));
    auto* dst = static_cast<uint8_t*>(plat::AllocGuardedBlock(dstBytes));
    ASSERT_NE(dst, nullptr);
    CZQBmpZoom zoom;
    ASSERT_TRUE(zoom.Create(AV_PIX_FMT_YUV420P, row.format, row.sw, row.sh, row.dw, row.dh, false));
    EXPECT_TRUE(zoom.ConvertsBgrxItself());
    EXPECT_TRUE(zoom.Zoom(src, dst, row.sw, row.sh, row.dw, row.dh));
    zoom.Close();
    plat::FreeGuardedBlock(dst, dstBytes);
    plat::FreeGuardedBlock(src, srcBytes);
  }
}

// The camera form scales the converted planes with the engine's own plane
// scaler (where the processor has AVX2), not libswscale: its picture is the
// converter's at the source size, each plane then scaled by CZQPlaneScaler.
TEST(BmpZoom, TheCameraFormScalesTheConvertedPlanesWithTheEnginesPlaneScaler) {
  // Without AVX2, the planes are scaled by libswscale, so the byte-for-byte expectation below does
  // not apply.
  if (!PictureCpuHasAvx2()) GTEST_SKIP() << "no AVX2: libswscale scales the planes";
  const struct {
    const char* name;
    int sw, sh, dw, dh;
  } rows[] = {{"CameraTo720p", 1920, 1080, 1280, 720}, {"OddDown", 1921, 1079, 853, 481}, {"Up", 333, 187, 640, 360}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes src(static_cast<size_t>(row.sw) * row.sh * 4);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    // Chroma sizes round up: 1921x1079 gives 961x540 chroma planes.
    const size_t cw = (static_cast<size_t>(row.sw) + 1) / 2, ch = (static_cast<size_t>(row.sh) + 1) / 2;
    const size_t dcw = (static_cast<size_t>(row.dw) + 1) / 2, dch = (static_cast<size_t>(row.dh) + 1) / 2;
    const size_t luma = static_cast<size_t>(row.sw) * row.sh, dLuma = static_cast<size_t>(row.dw) * row.dh;
    Bytes i420(luma + 2 * cw * ch);
    // The source is packed, so its stride is sw * 4.
    BgrxToI420_Convert(src.data(), row.sw * 4, row.sw, row.sh, i420.data());
    Bytes expected(dLuma + 2 * dcw * dch);
    CZQPlaneScaler lumaScaler, chromaScaler;
    ASSERT_TRUE(lumaScaler.Create(row.sw, row.sh, row.dw, row.dh));
    ASSERT_TRUE(chromaScaler.Create(static_cast<int>(cw), static_cast<int>(ch), static_cast<int>(dcw),
                                    static_cast<int>(dch)));
    // The expected picture is built from the plain scaler forms: luma, then U after it, then V one
    // chroma plane further on, in both source and destination.
    lumaScaler.ScalePlain(i420.data(), row.sw, expected.data(), row.dw);
    chromaScaler.ScalePlain(i420.data() + luma, static_cast<ptrdiff_t>(cw), expected.data() + dLuma,
                            static_cast<ptrdiff_t>(dcw));
    chromaScaler.ScalePlain(i420.data() + luma + cw * ch, static_cast<ptrdiff_t>(cw),
                            expected.data() + dLuma + dcw * dch, static_cast<ptrdiff_t>(dcw));

    CZQBmpZoom zoom;
    ASSERT_TRUE(zoom.Create(AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR0, row.sw, row.sh, row.dw, row.dh, false));
    Bytes got(expected.size(), 0);
    ASSERT_TRUE(zoom.Zoom(src.data(), got.data(), row.sw, row.sh, row.dw, row.dh));
    // Byte equality holds only if Zoom uses this same converter and these same scalers.
    EXPECT_TRUE(got == expected);
  }
}

// A frame with a negative line size must be read from the row data[0] points at, upwards in
// memory.
TEST(BmpZoom, ABottomUpBgrxFrameConvertsAsItLooks) {
  for (const int dw : {64, 32}) {
    SCOPED_TRACE(dw);
    const int dh = dw / 2;
    AVFrame* f = av_frame_alloc();
    f->width = 64;
    f->height = 32;
    f->format = AV_PIX_FMT_BGR0;
    ASSERT_EQ(0, av_frame_get_buffer(f, 64));
    // The top half in memory blue, the bottom half red: seen bottom-up,
    // red is on top.
    for (int y = 0; y < 32; ++y) {
      uint8_t* row = f->data[0] + y * f->linesize[0];
      for (int x = 0; x < 64; ++x) {
        row[4 * x] = y < 16 ? 255 : 0;
        row[4 * x + 1] = 0;
        row[4 * x + 2] = y < 16 ? 0 : 255;
        row[4 * x + 3] = 0;
      }
    }
    // data[0] now points at memory row 31 (red) and the line size is negated, so the frame's first
    // row is red and its last is blue.
    f->data[0] += 31 * f->linesize[0];
    f->linesize[0] = -f->linesize[0];
    CZQBmpZoom zoom;
    ASSERT_TRUE(zoom.Create(AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR0, 64, 32, dw, dh, false));
    Bytes dst(static_cast<size_t>(dw) * dh * 3 / 2, 0);
    ASSERT_TRUE(zoom.ZoomFrame(f, dw, dh, dst.data()));
    // 81 and 41 are the Y levels of red and blue from kColours, checked at the first sample of the
    // top row and of the bottom row.
    EXPECT_NEAR(81, dst[0], 1);                                 // red on top
    EXPECT_NEAR(41, dst[static_cast<size_t>(dh - 1) * dw], 1);  // blue below
    // The pointers are restored, line size first and then data[0], so that av_frame_free releases
    // the buffer as it was allocated.
    f->linesize[0] = -f->linesize[0];
    f->data[0] -= 31 * f->linesize[0];
    av_frame_free(&f);
  }
}

// Only BGRx sources bound for YUV420P take the engine's path: RGB0 sources and NV12 destinations
// stay with libswscale, and Close clears the flag.
TEST(BmpZoom, OtherFormatsAndAHardwareEncodersFormatStayWithLibswscale) {
  CZQBmpZoom zoom;
  ASSERT_TRUE(zoom.Create(AV_PIX_FMT_YUV420P, AV_PIX_FMT_RGB0, 640, 360, 640, 360, false));
  EXPECT_FALSE(zoom.ConvertsBgrxItself());
  ASSERT_TRUE(zoom.Create(AV_PIX_FMT_NV12, AV_PIX_FMT_BGR0, 640, 360, 640, 360, false));
  EXPECT_FALSE(zoom.ConvertsBgrxItself());
  ASSERT_TRUE(zoom.Create(AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR0, 640, 360, 640, 360, false));
  EXPECT_TRUE(zoom.ConvertsBgrxItself());
  zoom.Close();
  EXPECT_FALSE(zoom.ConvertsBgrxItself());
}

// A null frame, a call before Create and a frame whose size differs from the created one must each
// fail, log one line and leave the destination untouched.
TEST(BmpZoom, ZoomFrameRefusesMissingOrMismatchedInputWithALine) {
  LogCapture log;
  CZQBmpZoom zoom;
  Bytes dst(640 * 360 * 3 / 2, 0x11);
  AVFrame* f = SolidFrame(1280, 720, AV_PIX_FMT_BGR24, 0, 0, 0);
  EXPECT_FALSE(zoom.ZoomFrame(nullptr, 640, 360, dst.data()));
  EXPECT_FALSE(zoom.ZoomFrame(f, 640, 360, dst.data()));
  ASSERT_TRUE(zoom.Create(AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR24, 640, 480, 640, 360, false));
  EXPECT_FALSE(zoom.ZoomFrame(f, 640, 360, dst.data()));
  // Every destination byte still holds 0x11, so none of the refused calls wrote anything.
  for (uint8_t b : dst) ASSERT_EQ(0x11, b);
  EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] pAVFrameSrc is null!"));
  EXPECT_EQ(
      1, log.WaitFor("[LOG_ERROR] m_ptAVFrameDes:0 m_ptImgConvertCtx:0 m_bCreated:0 is invalid!"));
  EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] ZoomFrame 1280x720 format:3->640x360 differs from "
                           "created 640x480 format:3->640x360!"));
  av_frame_free(&f);
  zoom.Close();
}

// Deleting a scaler that was never closed must release its context and frame.
TEST(BmpZoom, AScalerDestroyedWithoutCloseReleasesItsContext) {
  // The leak checker of the address-sanitizer build sees a context or frame
  // left behind.
  auto* zoom = new CZQBmpZoom();
  ASSERT_TRUE(zoom->Create(AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR24, 640, 480, 320, 240, true));
  const Bytes src = SolidBgr24(640, 480, 0, 0, 0);
  Bytes dst(320 * 240 * 3 / 2);
  EXPECT_TRUE(zoom->Zoom(src.data(), dst.data(), 640, 480, 320, 240));
  delete zoom;
}

// Zoom before any Create returns false.
TEST(BmpZoom, ZoomBeforeCreateFailsSilently) {
  CZQBmpZoom zoom;
  Bytes src(12), dst(12);
  EXPECT_FALSE(zoom.Zoom(src.data(), dst.data(), 2, 2, 2, 2));
}

// Decodes a JPEG file with FFmpeg's mjpeg decoder.
bool DecodeJpeg(const std::string& path, AVFrame* frame) {
  // The file is decoded by FFmpeg's MJPEG decoder in one send and one receive, which returns the
  // single frame of a JPEG.
  const std::string bytes = ZQTestDir::read(path);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  bool ok = avcodec_open2(ctx, codec, nullptr) >= 0;
  AVPacket* pkt = av_packet_alloc();
  std::vector<uint8_t> data(bytes.begin(), bytes.end());
  // FFmpeg needs AV_INPUT_BUFFER_PADDING_SIZE zero bytes behind a packet's data, while the
  // packet's size stays the file's real size.
  data.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  pkt->data = data.data();
  pkt->size = static_cast<int>(bytes.size());
  ok = ok && avcodec_send_packet(ctx, pkt) >= 0 && avcodec_receive_frame(ctx, frame) >= 0;
  // The packet borrows the vector's bytes, so its data and size are cleared before the packet is
  // freed.
  pkt->data = nullptr;
  pkt->size = 0;
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return ok;
}

// SaveJpeg writes an I420 picture; decoding it must give the same size and nearly the same luma.
TEST(BmpZoom, SaveJpegWritesAPictureThatDecodesToTheSameImage) {
  ZQTestDir dir;
  const int w = 320, h = 240;
  const Bytes pic = ColourBarsI420(w, h, 0);
  const std::string path = dir.file("snap.jpg");
  CZQBmpZoom zoom;
  ASSERT_TRUE(zoom.SaveJpeg(pic.data(), w, h, path.c_str()));
  AVFrame* frame = av_frame_alloc();
  ASSERT_TRUE(DecodeJpeg(path, frame));
  EXPECT_EQ(w, frame->width);
  EXPECT_EQ(h, frame->height);
  // Same samples (the JPEG carries them unchanged, marked full range).
  for (int bar = 0; bar < 7; ++bar) {
    // One sample from the middle of each of the seven bars: x = (2 * bar + 1) * w / 14, so 22 for
    // the first bar and 297 for the last, at a quarter of the height.
    const int x = (2 * bar + 1) * w / 14;
    const int y = h / 4;
    // JPEG is lossy, so four levels of drift are allowed.
    EXPECT_NEAR(pic[static_cast<size_t>(y) * w + x], frame->data[0][y * frame->linesize[0] + x], 4)
        << "bar " << bar;
  }
  av_frame_free(&frame);
}

// An output path in a directory that does not exist must fail, with the system's reason given in
// the log line.
TEST(BmpZoom, SaveJpegReportsAPathThatCannotBeOpened) {
  LogCapture log;
  CZQBmpZoom zoom;
  const Bytes pic = ColourBarsI420(64, 48, 0);
  EXPECT_FALSE(zoom.SaveJpeg(pic.data(), 64, 48, "/nonexistent-dir/x.jpg"));
  EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] Couldn't open output jpeg file: /nonexistent-dir/x.jpg "
                           "because:No such file or directory!"));
}

}  // namespace
