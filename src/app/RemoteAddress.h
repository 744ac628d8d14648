// The remote address the user types: an IPv4 address in dotted-quad form, a
// colon and the base port, e.g. "10.0.0.1:5000".
//
// The media goes to the base port and the two ports above it (video at +2,
// the request channel at +3), so the highest base port is 65532. Blanks
// around the text are ignored; nothing else may stand before or after it.
// Host names are not accepted: the transport sends to a numeric address.
// Addresses that cannot name one unicast peer are refused: 0.0.0.0/8,
// multicast 224.0.0.0/4 and the reserved 240.0.0.0/4 with the broadcast
// 255.255.255.255.
#pragma once

#include <string>

constexpr int kRemotePortMin = 1;
constexpr int kRemotePortMax = 65532;  // base + 3 must still be a port

// True when `text` is a valid remote address; then `ip` (when given) holds
// the dotted quad as typed (without the blanks) and `port` (when given) the
// base port. On false both are left untouched.
bool ParseRemoteAddress(const std::string& text, std::string* ip, int* port);
