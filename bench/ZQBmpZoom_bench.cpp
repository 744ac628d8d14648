// The desktop form of the picture scaler: 1920x1080 BGR24 to I420 at
// 320x240, 1280x720 and 1920x1080 with Lanczos filtering, one picture per
// iteration. bench/h264_vs_ffmpeg.sh runs the same conversion through the
// ffmpeg command line.
//
// The camera form: x11grab's 1920x1080 bgr0 pictures to I420 at 1280x720 and
// 1920x1080 with the camera's fast bilinear filter, each iteration on the
// next of several pictures (a captured picture arrives cold, written by the
// X server):
// - BM_CameraToI420: the scaler as the engine uses it (the engine's BGRx
//   conversion at the source size, then the engine's bilinear plane scaler
//   on the I420 planes where the size changes);
// - BM_CameraToI420PlanesByLibswscale: the same conversion with libswscale's
//   fast bilinear scaling the planes, as the engine did before its own
//   plane scaler;
// - BM_CameraToI420Libswscale: libswscale alone, as the camera path was;
// - BM_CameraScaleBgrxThenConvert: the other order, libswscale scaling the
//   bgr0 picture and the engine converting the smaller one; the order
//   CZQBmpZoom takes is the faster of the two.
//
// The plane scaling alone, a converted 1920x1080 I420 picture's three planes
// to 1280x720: BM_CameraPlanesScale (the engine's scaler, AVX2 where the
// processor has it), BM_CameraPlanesScalePlain (its plain form) and
// BM_CameraPlanesScaleLibswscale (libswscale's fast bilinear).
//
// ZQ_BENCH_BGR names a raw 1920x1080 BGR24 file whose first picture is
// scaled (the script passes the one it gives ffmpeg); without it the picture
// is colour bars with noise. One picture, warm in the cache, as a picture is
// in the program right after the capture has written it, and as ffmpeg has it
// right after reading it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "engine/picture/BgrToI420.h"
#include "engine/picture/PlaneScale.h"
#include "engine/picture/ZQBmpZoom.h"

namespace {

constexpr int kSrcW = 1920;
constexpr int kSrcH = 1080;
constexpr size_t kSrcBytes = static_cast<size_t>(kSrcW) * kSrcH * 3;

std::vector<uint8_t> LoadPicture() {
  std::vector<uint8_t> pic(kSrcBytes);
  if (const char* path = std::getenv("ZQ_BENCH_BGR")) {
    if (FILE* f = std::fopen(path, "rb")) {
      const bool ok = std::fread(pic.data(), 1, pic.size(), f) == pic.size();
      std::fclose(f);
      if (ok) return pic;
    }
  }
  std::mt19937 rng(3);
  for (size_t i = 0; i < pic.size(); ++i) {
    const size_t col = (i / 3) % kSrcW;
    pic[i] = static_cast<uint8_t>((col * 7 / kSrcW) * 36 + rng() % 16);
  }
  return pic;
}

void BM_ScaleDesktopToI420(benchmark::State& state) {
  const int dw = static_cast<int>(state.range(0));
  const int dh = static_cast<int>(state.range(1));
  static const std::vector<uint8_t> pic = LoadPicture();
  CZQBmpZoom zoom;
  if (!zoom.Create(AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR24, kSrcW, kSrcH, dw, dh, true)) {
    state.SkipWithError("scaler create failed");
    return;
  }
  std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * 3 / 2);
  for (auto _ : state) {
    const bool ok = zoom.Zoom(pic.data(), dst.data(), kSrcW, kSrcH, dw, dh);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSrcBytes));
  zoom.Close();
}
BENCHMARK(BM_ScaleDesktopToI420)
    ->Args({320, 240})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Several different 1920x1080 bgr0 frames (FFmpeg's own layout), so that
// each iteration reads a picture that is not in the cache.
constexpr int kCameraPictures = 6;

std::vector<AVFrame*> CameraFrames() {
  std::vector<AVFrame*> frames;
  std::mt19937 rng(5);
  for (int i = 0; i < kCameraPictures; ++i) {
    AVFrame* f = av_frame_alloc();
    f->width = kSrcW;
    f->height = kSrcH;
    f->format = AV_PIX_FMT_BGR0;
    if (av_frame_get_buffer(f, 0) < 0) {
      av_frame_free(&f);
      break;
    }
    for (int y = 0; y < kSrcH; ++y) {
      uint8_t* row = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
      for (int x = 0; x < kSrcW * 4; ++x) row[x] = static_cast<uint8_t>((x / 4 * 7 / kSrcW) * 36 + rng() % 16 + i);
    }
    frames.push_back(f);
  }
  return frames;
}

void FreeFrames(std::vector<AVFrame*>* frames) {
  for (AVFrame*& f : *frames) av_frame_free(&f);
}

void BM_CameraToI420(benchmark::State& state) {
  const int dw = static_cast<int>(state.range(0));
  const int dh = static_cast<int>(state.range(1));
  std::vector<AVFrame*> frames = CameraFrames();
  CZQBmpZoom zoom;
  if (frames.size() != kCameraPictures || !zoom.Create(AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR0, kSrcW, kSrcH, dw, dh, false)) {
    FreeFrames(&frames);
    state.SkipWithError("frames or scaler could not be made");
    return;
  }
  std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * 3 / 2);
  size_t n = 0;
  for (auto _ : state) {
    const bool ok = zoom.ZoomFrame(frames[n++ % frames.size()], dw, dh, dst.data());
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  zoom.Close();
  FreeFrames(&frames);
}
BENCHMARK(BM_CameraToI420)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_CameraToI420Libswscale(benchmark::State& state) {
  const int dw = static_cast<int>(state.range(0));
  const int dh = static_cast<int>(state.range(1));
  std::vector<AVFrame*> frames = CameraFrames();
  SwsContext* ctx = sws_getContext(kSrcW, kSrcH, AV_PIX_FMT_BGR0, dw, dh, AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR,
                                   nullptr, nullptr, nullptr);
  std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * 3 / 2);
  uint8_t* dd[4];
  int dl[4];
  av_image_fill_arrays(dd, dl, dst.data(), AV_PIX_FMT_YUV420P, dw, dh, 1);
  size_t n = 0;
  for (auto _ : state) {
    if (ctx == nullptr || frames.empty()) break;
    const AVFrame* f = frames[n++ % frames.size()];
    benchmark::DoNotOptimize(sws_scale(ctx, f->data, f->linesize, 0, kSrcH, dd, dl));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  sws_freeContext(ctx);
  FreeFrames(&frames);
}
BENCHMARK(BM_CameraToI420Libswscale)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_CameraToI420PlanesByLibswscale(benchmark::State& state) {
  const int dw = static_cast<int>(state.range(0));
  const int dh = static_cast<int>(state.range(1));
  std::vector<AVFrame*> frames = CameraFrames();
  SwsContext* ctx = sws_getContext(kSrcW, kSrcH, AV_PIX_FMT_YUV420P, dw, dh, AV_PIX_FMT_YUV420P,
                                   SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  // Room behind the picture: libswscale reads a little past its last plane.
  std::vector<uint8_t> i420(static_cast<size_t>(kSrcW) * kSrcH * 3 / 2 + 64);
  std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * 3 / 2);
  uint8_t* sd[4];
  int sl[4];
  uint8_t* dd[4];
  int dl[4];
  av_image_fill_arrays(sd, sl, i420.data(), AV_PIX_FMT_YUV420P, kSrcW, kSrcH, 1);
  av_image_fill_arrays(dd, dl, dst.data(), AV_PIX_FMT_YUV420P, dw, dh, 1);
  size_t n = 0;
  for (auto _ : state) {
    if (ctx == nullptr || frames.empty()) break;
    const AVFrame* f = frames[n++ % frames.size()];
    BgrxToI420_Convert(f->data[0], f->linesize[0], kSrcW, kSrcH, i420.data());
    benchmark::DoNotOptimize(sws_scale(ctx, sd, sl, 0, kSrcH, dd, dl));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  sws_freeContext(ctx);
  FreeFrames(&frames);
}
BENCHMARK(BM_CameraToI420PlanesByLibswscale)->Args({1280, 720})->Unit(benchmark::kMillisecond);

// A converted camera picture (I420 of the first camera frame) to scale.
std::vector<uint8_t> CameraI420() {
  std::vector<AVFrame*> frames = CameraFrames();
  std::vector<uint8_t> i420(static_cast<size_t>(kSrcW) * kSrcH * 3 / 2 + 64);
  if (!frames.empty()) BgrxToI420_Convert(frames[0]->data[0], frames[0]->linesize[0], kSrcW, kSrcH, i420.data());
  FreeFrames(&frames);
  return i420;
}

void ScalePlanes(benchmark::State& state, bool plain) {
  constexpr int kDw = 1280, kDh = 720;
  const std::vector<uint8_t> i420 = CameraI420();
  std::vector<uint8_t> dst(static_cast<size_t>(kDw) * kDh * 3 / 2);
  CZQPlaneScaler luma, chroma;
  if (!luma.Create(kSrcW, kSrcH, kDw, kDh) || !chroma.Create(kSrcW / 2, kSrcH / 2, kDw / 2, kDh / 2)) {
    state.SkipWithError("plane scaler create failed");
    return;
  }
  const size_t srcLuma = static_cast<size_t>(kSrcW) * kSrcH, dstLuma = static_cast<size_t>(kDw) * kDh;
  for (auto _ : state) {
    if (plain) {
      luma.ScalePlain(i420.data(), kSrcW, dst.data(), kDw);
      chroma.ScalePlain(i420.data() + srcLuma, kSrcW / 2, dst.data() + dstLuma, kDw / 2);
      chroma.ScalePlain(i420.data() + srcLuma * 5 / 4, kSrcW / 2, dst.data() + dstLuma * 5 / 4, kDw / 2);
    } else {
      luma.Scale(i420.data(), kSrcW, dst.data(), kDw);
      chroma.Scale(i420.data() + srcLuma, kSrcW / 2, dst.data() + dstLuma, kDw / 2);
      chroma.Scale(i420.data() + srcLuma * 5 / 4, kSrcW / 2, dst.data() + dstLuma * 5 / 4, kDw / 2);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CameraPlanesScale(benchmark::State& state) { ScalePlanes(state, false); }
BENCHMARK(BM_CameraPlanesScale)->Unit(benchmark::kMillisecond);

void BM_CameraPlanesScalePlain(benchmark::State& state) { ScalePlanes(state, true); }
BENCHMARK(BM_CameraPlanesScalePlain)->Unit(benchmark::kMillisecond);

void BM_CameraPlanesScaleLibswscale(benchmark::State& state) {
  constexpr int kDw = 1280, kDh = 720;
  std::vector<uint8_t> i420 = CameraI420();
  std::vector<uint8_t> dst(static_cast<size_t>(kDw) * kDh * 3 / 2);
  SwsContext* ctx = sws_getContext(kSrcW, kSrcH, AV_PIX_FMT_YUV420P, kDw, kDh, AV_PIX_FMT_YUV420P,
                                   SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  uint8_t* sd[4];
  int sl[4];
  uint8_t* dd[4];
  int dl[4];
  av_image_fill_arrays(sd, sl, i420.data(), AV_PIX_FMT_YUV420P, kSrcW, kSrcH, 1);
  av_image_fill_arrays(dd, dl, dst.data(), AV_PIX_FMT_YUV420P, kDw, kDh, 1);
  for (auto _ : state) {
    if (ctx == nullptr) break;
    benchmark::DoNotOptimize(sws_scale(ctx, sd, sl, 0, kSrcH, dd, dl));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  sws_freeContext(ctx);
}
BENCHMARK(BM_CameraPlanesScaleLibswscale)->Unit(benchmark::kMillisecond);

void BM_CameraScaleBgrxThenConvert(benchmark::State& state) {
  const int dw = static_cast<int>(state.range(0));
  const int dh = static_cast<int>(state.range(1));
  std::vector<AVFrame*> frames = CameraFrames();
  SwsContext* ctx = sws_getContext(kSrcW, kSrcH, AV_PIX_FMT_BGR0, dw, dh, AV_PIX_FMT_BGR0, SWS_FAST_BILINEAR,
                                   nullptr, nullptr, nullptr);
  std::vector<uint8_t> small(static_cast<size_t>(dw) * dh * 4 + 64);
  std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * 3 / 2);
  uint8_t* sd[4];
  int sl[4];
  av_image_fill_arrays(sd, sl, small.data(), AV_PIX_FMT_BGR0, dw, dh, 1);
  size_t n = 0;
  for (auto _ : state) {
    if (ctx == nullptr || frames.empty()) break;
    const AVFrame* f = frames[n++ % frames.size()];
    sws_scale(ctx, f->data, f->linesize, 0, kSrcH, sd, sl);
    BgrxToI420_Convert(small.data(), dw * 4, dw, dh, dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  sws_freeContext(ctx);
  FreeFrames(&frames);
}
BENCHMARK(BM_CameraScaleBgrxThenConvert)->Args({1280, 720})->Unit(benchmark::kMillisecond);

}  // namespace
