// The decisions behind the main dialog's media feeds, as plain functions:
// the level the meter shows for a captured PCM chunk, which decoded camera
// pictures are handed to the engine, and what the microphone button and the
// level bar show on their timers. The threads and devices around them
// (CameraCapture, AudioCollect) only call these.
#pragma once

#include <cstdint>

// The user-interface timers that show the audio state.
constexpr int kMicIconTimerId = 345;
constexpr int kMicIconTimerPeriodMs = 1000;
constexpr int kLevelMeterTimerId = 349;
constexpr int kLevelMeterTimerPeriodMs = 200;

// The level bar's range.
constexpr int kAudioLevelMax = 100;

// Level of a chunk of interleaved signed 16-bit little-endian samples, 0..100:
// 10 x log10 of the mean square of the whole samples starting at the byte
// offsets 0, 16, 32, ... (every eighth sample, always the left channel of
// stereo), truncated. A chunk without a whole sample (length 0 or 1) and
// silence give 0; full scale gives about 90. Null data with a length counts
// as empty.
int AudioLevel_OfChunk(const uint8_t* data, uint32_t length);

// Every how many decoded camera pictures one is forwarded so that a camera
// running at 30 pictures per second feeds the engine `frameRate` per second:
// 30 / frameRate, at least 1 (also for rates of 0 and below).
int Camera_ForwardEvery(int frameRate);

// Whether the `counter`-th decoded picture (counting from 1) is forwarded
// when every `every`-th one is.
bool Camera_IsForwarded(int64_t counter, int every);

// What the microphone button shows on its timer tick.
struct MicIconView {
  const char* image;    // "mic.png", "mic_dis.png" or "mic_disabled.png"
  const char* tooltip;
};
MicIconView MicIcon_View(bool audioEnabled, bool audioSeen);

// The value the level bar shows: the last level while audio is enabled, else 0.
int LevelMeter_Value(bool audioEnabled, int level);
