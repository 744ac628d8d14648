/*
 * Reports the library version and converts IPv4 addresses between host-order words and dotted
 * text.
 */
#include "base/ZQUtil.h"

#include <cstdio>

int32_t ZQ_GetCommonVersion() { return kZQCommonVersion; }

void ZQ_IpToString(uint32_t ip, char* text) {
  std::sprintf(text, "%d.%d.%d.%d", static_cast<int>((ip >> 24) & 0xFF),
               static_cast<int>((ip >> 16) & 0xFF), static_cast<int>((ip >> 8) & 0xFF),
               static_cast<int>(ip & 0xFF));
}

void ZQ_StringToIp(const char* text, uint8_t out[4]) {
  // Starting at zero makes a null text, or numbers sscanf never reaches, come out as 0.
  int a = 0, b = 0, c = 0, d = 0;
  if (text != nullptr) std::sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d);
  out[0] = static_cast<uint8_t>(d);
  out[1] = static_cast<uint8_t>(c);
  out[2] = static_cast<uint8_t>(b);
  out[3] = static_cast<uint8_t>(a);
}
