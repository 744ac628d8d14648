// 16-bit RTP sequence numbers with wrap-around.
//
// Every transport module that orders, waits for or counts sequence numbers
// compares them here, so that 0xFFFF comes before 0x0000. A number is newer
// than another when it lies less than half the number space ahead of it; for
// the two numbers exactly half the space apart, the larger one counts as
// newer, so that of two different numbers exactly one is newer.
#pragma once

#include <cstdint>

// a - b modulo 65536.
inline uint16_t ZQSeq_Sub(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a - b); }

// a + n modulo 65536.
inline uint16_t ZQSeq_Add(uint16_t a, int n) { return static_cast<uint16_t>(a + n); }

// a - b as a signed distance in -32768 .. 32767.
inline int ZQSeq_Diff(uint16_t a, uint16_t b) { return static_cast<int16_t>(ZQSeq_Sub(a, b)); }

// True when `a` comes after `b`.
inline bool ZQSeq_IsNewer(uint16_t a, uint16_t b) {
  const uint16_t d = ZQSeq_Sub(a, b);
  if (d == 0x8000u) return a > b;
  return d != 0 && d < 0x8000u;
}

// True when `a` comes before `b`.
inline bool ZQSeq_IsOlder(uint16_t a, uint16_t b) { return ZQSeq_IsNewer(b, a); }
