// The far end of the engine's tests on loopback: a receive-only AV process
// that keeps every access unit and audio frame it delivers, closed however
// the test ends (its threads call into it until then).
#pragma once

#include <cstdint>

#include "transport/av/ZQAVProcess_test_helper.h"

struct LoopbackReceiver {
  LoopbackReceiver() { base = OpenReceiver(&rx); }
  ~LoopbackReceiver() { rx.Close(); }
  LoopbackReceiver(const LoopbackReceiver&) = delete;
  LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

  RecordingAvProcess rx;
  uint16_t base = 0;  // the base port the engine sends to; 0 when none could be opened
};
