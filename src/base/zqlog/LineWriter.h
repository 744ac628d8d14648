// Bounded writer for the log line's header and source suffix.
//
// It never formats through printf: digits come two at a time from a table of
// the pairs "00".."99". Its limits are deliberate: a single character needs
// two free bytes, a byte run is cut to what remains, and a number is written
// only when more than 64 bytes remain (otherwise it is left out while the
// characters around it are still written).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class LineWriter {
 public:
  LineWriter(char* begin, char* end) : m_pBegin(begin), m_pCur(begin), m_pEnd(end) {}

  void putChar(char c) {
    if (m_pEnd - m_pCur >= 2) *m_pCur++ = c;
  }

  void putBytes(const char* bytes, size_t n) {
    const size_t room = static_cast<size_t>(m_pEnd - m_pCur);
    if (n > room) n = room;
    std::memcpy(m_pCur, bytes, n);
    m_pCur += n;
  }

  void putNumber(uint64_t value, int minWidth) {
    if (m_pEnd - m_pCur <= 64) return;
    char digits[24];
    char* p = digits + sizeof digits;
    while (value >= 100) {
      const unsigned pair = static_cast<unsigned>(value % 100) * 2;
      value /= 100;
      *--p = kPairs[pair + 1];
      *--p = kPairs[pair];
    }
    const unsigned top = static_cast<unsigned>(value) * 2;
    *--p = kPairs[top + 1];
    if (value >= 10) *--p = kPairs[top];
    const int count = static_cast<int>(digits + sizeof digits - p);
    for (int i = count; i < minWidth && m_pEnd - m_pCur > 1; ++i) *m_pCur++ = '0';
    putBytes(p, static_cast<size_t>(count));
  }

  size_t written() const { return static_cast<size_t>(m_pCur - m_pBegin); }

 private:
  static constexpr const char kPairs[201] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";

  char* m_pBegin;
  char* m_pCur;
  char* m_pEnd;
};
