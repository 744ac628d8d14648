// Where tests look for fixed UDP port numbers to bind.
//
// Below the kernel's ephemeral range (32768 and up on Linux), where the ports
// the system chooses come from: a socket that sets SO_REUSEADDR (every socket
// of the AV process does) may bind a port another such socket already holds
// and take its datagrams, so a fixed base drawn from the ephemeral range could
// land on a port the system just gave a socket of a test running beside it.
#pragma once

#include <cstdint>

constexpr uint16_t kTestPortBaseLow = 20000;
constexpr uint16_t kTestPortBaseSpan = 12700;  // bases up to 32699, so base + 3 stays below 32768
