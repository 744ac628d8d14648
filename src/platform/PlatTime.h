// Clocks and sleeping.
//
// TickMs() stands in for the Windows multimedia timer: a monotonic millisecond
// count that wraps like a 32-bit value. Tests can add an offset so that the
// tick crosses 2^31 and 2^32 without waiting weeks.
#pragma once

#include <cstdint>

namespace plat {

// Monotonic milliseconds (CLOCK_MONOTONIC) plus the test offset, modulo 2^32.
uint32_t TickMs();

// Adds `offsetMs` to every later TickMs() reading (modulo 2^32). Tests only.
void SetTickOffsetMs(uint32_t offsetMs);
uint32_t TickOffsetMs();

// Wall-clock time: milliseconds since 1970-01-01 00:00:00 UTC.
int64_t WallTimeMs();

// Sleeps at least `ms` milliseconds (0 yields the processor).
void SleepMs(uint32_t ms);

}  // namespace plat
