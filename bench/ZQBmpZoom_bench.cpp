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
//   conversion at the source size, then libswscale on the I420 planes
//   where the size changes);
// - BM_CameraToI420Libswscale: libswscale alone, as the camera path was;
// - BM_CameraScaleBgrxThenConvert: the other order, libswscale scaling the
//   bgr0 picture and the engine converting the smaller one; the order
//   CZQBmpZoom takes is the faster of the two.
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
