// Comparison of 16-bit RTP sequence numbers with wrap-around.
//
// Sequence numbers count modulo 65536, so 0xFFFF comes before 0x0000. Two
// numbers are ordered by their signed 16-bit distance: b is after a when
// b - a, taken modulo 65536, lies in 1..32767. Every buffer, request and FEC
// module compares sequence numbers through these helpers.
#pragma once

#include <cstdint>

// Signed distance from a to b: positive when b comes after a, in -32768..32767.
inline int ZQSeq_Distance(uint16_t a, uint16_t b) {
  const uint16_t d = static_cast<uint16_t>(b - a);
  return d < 0x8000u ? static_cast<int>(d) : static_cast<int>(d) - 0x10000;
}

// True when a comes before b.
inline bool ZQSeq_Before(uint16_t a, uint16_t b) { return ZQSeq_Distance(a, b) > 0; }

// True when a comes after b.
inline bool ZQSeq_After(uint16_t a, uint16_t b) { return ZQSeq_Distance(b, a) > 0; }
