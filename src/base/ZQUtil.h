// Small helpers of the base library: its version number and IPv4 texts.
#pragma once

#include <cstdint>

constexpr int32_t kZQCommonVersion = 2018053001;

int32_t ZQ_GetCommonVersion();

// "a.b.c.d" of a host-order IPv4 address (a = bits 31..24). `text` has room
// for 16 bytes.
void ZQ_IpToString(uint32_t ip, char* text);

// Reads "a.b.c.d" and stores the bytes d, c, b, a into `out`: the host-order
// address as a little-endian word. Each number gives its low 8 bits; missing
// numbers count as 0.
void ZQ_StringToIp(const char* text, uint8_t out[4]);
