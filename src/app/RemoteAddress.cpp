#include "app/RemoteAddress.h"

namespace {

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }  // space, \t \n \v \f \r
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr long kFirstNonUnicastOctet = 224;  // 224.0.0.0 and above: multicast, then reserved

// Reads 1..`maxDigits` digits from text[*pos]; false when there are none or
// too many. The value goes to `value`.
bool ReadNumber(const std::string& text, size_t* pos, size_t maxDigits, long* value) {
  const size_t start = *pos;
  long v = 0;
  while (*pos < text.size() && IsDigit(text[*pos])) {
    if (*pos - start == maxDigits) return false;
    v = v * 10 + (text[*pos] - '0');
    ++*pos;
  }
  if (*pos == start) return false;
  *value = v;
  return true;
}

}  // namespace

bool ParseRemoteAddress(const std::string& text, std::string* ip, int* port) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  const std::string s = text.substr(begin, end - begin);

  size_t pos = 0;
  long first = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return false;
      ++pos;
    }
    const size_t partStart = pos;
    long value = 0;
    if (!ReadNumber(s, &pos, 3, &value) || value > 255) return false;
    // "010" could be read as octal by other tools: refuse the ambiguity.
    if (pos - partStart > 1 && s[partStart] == '0') return false;
    if (part == 0) first = value;
  }
  // Only a unicast host can be the peer. 0.0.0.0/8 names this host's own
  // network, not a destination; 224.0.0.0/4 is multicast; 240.0.0.0/4 is
  // reserved and holds the limited broadcast 255.255.255.255 (and the
  // netmasks a user may type by mistake): sending there reaches no terminal
  // or every host on the segment.
  if (first == 0 || first >= kFirstNonUnicastOctet) return false;
  const size_t ipEnd = pos;
  if (pos >= s.size() || s[pos] != ':') return false;
  ++pos;
  long value = 0;
  if (!ReadNumber(s, &pos, 5, &value)) return false;
  if (pos != s.size()) return false;
  if (value < kRemotePortMin || value > kRemotePortMax) return false;

  if (ip != nullptr) *ip = s.substr(0, ipEnd);
  if (port != nullptr) *port = static_cast<int>(value);
  return true;
}
