#include "app/capture/MediaFeedRules.h"

#include <cmath>

namespace {
// Every eighth 16-bit sample is measured: enough for a meter at a fraction
// of the work.
constexpr uint32_t kLevelStrideBytes = 16;
constexpr int kCameraSourceRate = 30;
}  // namespace

int AudioLevel_OfChunk(const uint8_t* data, uint32_t length) {
  if (data == nullptr) return 0;
  uint64_t sum = 0;
  uint64_t count = 0;
  // Only whole samples are read: a chunk with an odd tail must not read the
  // byte past its end.
  for (uint64_t off = 0; off + 2 <= length; off += kLevelStrideBytes) {
    const int16_t v = static_cast<int16_t>(static_cast<uint16_t>(data[off] | (data[off + 1] << 8)));
    sum += static_cast<uint64_t>(static_cast<int64_t>(v) * v);
    ++count;
  }
  if (count == 0) return 0;
  const uint64_t mean = sum / count;
  if (mean == 0) return 0;  // log10(0) is minus infinity: silence
  const double x = 10.0 * std::log10(static_cast<double>(mean));
  if (x < 0) return 0;
  if (x > kAudioLevelMax) return kAudioLevelMax;
  return static_cast<int>(x);
}

int Camera_ForwardEvery(int frameRate) {
  // A rate of 0 or below would divide by zero or give a negative step.
  if (frameRate <= 0) return 1;
  const int n = kCameraSourceRate / frameRate;
  return n < 1 ? 1 : n;
}

bool Camera_IsForwarded(int64_t counter, int every) {
  if (every < 1) every = 1;
  return counter > 0 && counter % every == 0;
}

MicIconView MicIcon_View(bool audioEnabled, bool audioSeen) {
  if (!audioEnabled) return {"mic_disabled.png", "已禁用音频采集"};
  if (audioSeen) return {"mic.png", "音频采集正常"};
  return {"mic_dis.png", "音频未采集"};
}

int LevelMeter_Value(bool audioEnabled, int level) { return audioEnabled ? level : 0; }
