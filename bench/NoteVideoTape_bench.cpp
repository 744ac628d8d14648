// The desktop capture's work per picture: the copy of the screen with the
// cursor blended in (shared memory, and the plain copy for comparison) and
// the packing into the 8-aligned BGR24 picture handed to the engine.
// bench/capture_vs_x11grab.sh runs it on a 1920x1080 Xvfb beside FFmpeg's
// x11grab reading the same display. Without a display the benchmarks skip.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "app/capture/NoteVideoTape.h"
#include "platform/PlatDisplay.h"
#include "platform/PlatScreenGrab.h"

namespace {

void BM_CapturePicture(benchmark::State& state) {
  const bool shm = state.range(0) != 0;
  if (!plat::X11DisplayAnswers(std::getenv("DISPLAY"))) {
    state.SkipWithError("no X display");
    return;
  }
  plat::CScreenGrab grab;
  if (!grab.Open(nullptr, shm)) {
    state.SkipWithError("screen grab did not open");
    return;
  }
  std::vector<uint8_t> buf;
  int32_t first = 1;
  uint32_t w8 = 0, h8 = 0;
  for (auto _ : state) {
    plat::ScreenImage image;
    if (!grab.Grab(true, &image)) {
      state.SkipWithError("grab failed");
      return;
    }
    MarkRect roi{0, 0, static_cast<int32_t>(image.width), static_cast<int32_t>(image.height)};
    GdiFrameDesc desc{};
    Capture_MakePicture(image, &roi, 30, 1, &first, &buf, &desc, &w8, &h8);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetLabel(std::to_string(grab.Width()) + "x" + std::to_string(grab.Height()) +
                 (shm ? " shm" : " plain"));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()));
}
// The screen copy alone, without the cursor and the packing: what the rest
// of a picture costs is the difference to BM_CapturePicture.
void BM_ScreenCopy(benchmark::State& state) {
  if (!plat::X11DisplayAnswers(std::getenv("DISPLAY"))) {
    state.SkipWithError("no X display");
    return;
  }
  plat::CScreenGrab grab;
  if (!grab.Open()) {
    state.SkipWithError("screen grab did not open");
    return;
  }
  for (auto _ : state) {
    plat::ScreenImage image;
    if (!grab.Grab(false, &image)) {
      state.SkipWithError("grab failed");
      return;
    }
    benchmark::DoNotOptimize(image.data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScreenCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_CapturePicture)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
