// The log line formatter.
//
// One pass over the format: literal runs are copied with memcpy, integers are
// written two digits at a time from a table of the pairs "00".."99", and every
// byte past the buffer's end is only counted. Results match glibc byte for
// byte, including its own choices: "(null)" for a null %s unless a precision
// below 6 cuts it to nothing, "(nil)" for a null %p (padded with spaces, its
// precision ignored), and %p otherwise as %#lx that also takes the + and space
// flags.
//
// Directives we do not format ourselves take one of two ways out:
// - floating point, wide characters and %m: the directive is rebuilt with its
//   width and precision resolved and handed with its one argument to snprintf,
//   which writes straight into the rest of the buffer;
// - everything whose meaning spans the call (positional arguments, %n) or that
//   we do not know: the whole call starts again in vsnprintf from a copy of the
//   arguments taken at entry. The same restart handles every error, so the
//   buffer then holds exactly what the C library leaves in it.
#include "base/zqlog/LogFormat.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809"
    "10111213141516171819"
    "20212223242526272829"
    "30313233343536373839"
    "40414243444546474849"
    "50515253545556575859"
    "60616263646566676869"
    "70717273747576777879"
    "80818283848586878889"
    "90919293949596979899";
constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kNullString[] = "(null)";
constexpr size_t kNullStringLen = 6;
constexpr char kNullPointer[] = "(nil)";
constexpr size_t kNullPointerLen = 5;
constexpr int kDigitsCap = 24;  // 22 octal digits of a 64-bit value, rounded up

enum : unsigned {
  kFlagLeft = 1u,
  kFlagPlus = 2u,
  kFlagSpace = 4u,
  kFlagAlt = 8u,
  kFlagZero = 16u,
};

enum Length { kLenNone, kLenHH, kLenH, kLenL, kLenLL, kLenZ, kLenJ, kLenT, kLenBigL };

// Copies n bytes. Runs up to 32 bytes, which is most literal text and every
// number, take two overlapping fixed-size copies instead of a call.
inline void copyBytes(char* dst, const char* src, size_t n) {
  if (n >= 16) {
    if (n > 32) {
      std::memcpy(dst, src, n);
      return;
    }
    char head[16];
    char tail[16];
    std::memcpy(head, src, 16);
    std::memcpy(tail, src + n - 16, 16);
    std::memcpy(dst, head, 16);
    std::memcpy(dst + n - 16, tail, 16);
  } else if (n >= 8) {
    uint64_t head;
    uint64_t tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + n - 8, 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head;
    uint32_t tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + n - 4, 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
  } else if (n != 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}

// Writes the four digits of r < 10000 at `at`.
inline void fourDigits(char* at, unsigned r) {
  const unsigned hi = (r * 5243) >> 19;  // r / 100 for every r < 10000
  const unsigned lo = r - hi * 100;
  std::memcpy(at, kDigitPairs + hi * 2, 2);
  std::memcpy(at + 2, kDigitPairs + lo * 2, 2);
}

// Writes the decimal digits of v so that they end just before `end`. Four
// digits per division keeps the chain of dependent multiplications short.
template <typename U>
char* decimalDigits(char* end, U v) {
  while (v >= 10000) {
    const U q = v / 10000;
    end -= 4;
    fourDigits(end, static_cast<unsigned>(v - q * 10000));
    v = q;
  }
  unsigned r = static_cast<unsigned>(v);
  if (r >= 100) {
    const unsigned q = (r * 5243) >> 19;
    end -= 2;
    std::memcpy(end, kDigitPairs + (r - q * 100) * 2, 2);
    r = q;
  }
  if (r >= 10) {
    end -= 2;
    std::memcpy(end, kDigitPairs + r * 2, 2);
  } else {
    *--end = static_cast<char>('0' + r);
  }
  return end;
}

constexpr uint64_t kPowersOf10[20] = {1ull,
                                      10ull,
                                      100ull,
                                      1000ull,
                                      10000ull,
                                      100000ull,
                                      1000000ull,
                                      10000000ull,
                                      100000000ull,
                                      1000000000ull,
                                      10000000000ull,
                                      100000000000ull,
                                      1000000000000ull,
                                      10000000000000ull,
                                      100000000000000ull,
                                      1000000000000000ull,
                                      10000000000000000ull,
                                      100000000000000000ull,
                                      1000000000000000000ull,
                                      10000000000000000000ull};

// Number of decimal digits of v: the bit length times log10(2) (1233/4096)
// gives the count or one more, a table of powers of ten settles which.
inline unsigned decimalLength(uint64_t v) {
  const uint64_t w = v | 1;
  const unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(w));
  const unsigned t = (bits * 1233) >> 12;
  return t + (w >= kPowersOf10[t] ? 1 : 0);
}

// Output position and the part of the buffer we may write (cap = size - 1).
struct Sink {
  char* buf;
  size_t cap;
  size_t pos;

  void put(const char* s, size_t n) {
    if (pos <= cap && n <= cap - pos) {
      copyBytes(buf + pos, s, n);
    } else if (pos < cap) {
      std::memcpy(buf + pos, s, cap - pos);
    }
    pos += n;
  }
  void fill(char c, size_t n) {
    if (pos < cap) {
      const size_t room = cap - pos;
      std::memset(buf + pos, c, n < room ? n : room);
    }
    pos += n;
  }
  void putChar(char c) {
    if (pos < cap) buf[pos] = c;
    ++pos;
  }
  // Writes the digits straight into the buffer when they fit, so that they
  // are not stored twice.
  template <typename U>
  void putDecimal(U v) {
    const unsigned n = decimalLength(v);
    if (pos <= cap && n <= cap - pos) {
      decimalDigits(buf + pos + n, v);
      pos += n;
    } else {
      char digits[kDigitsCap];
      char* const end = digits + sizeof digits;
      put(decimalDigits(end, v), n);
    }
  }
};

char* hexDigits(char* end, uint64_t v, const char* alphabet) {
  do {
    *--end = alphabet[v & 15];
    v >>= 4;
  } while (v != 0);
  return end;
}

char* octalDigits(char* end, uint64_t v) {
  do {
    *--end = static_cast<char>('0' + (v & 7));
    v >>= 3;
  } while (v != 0);
  return end;
}

// Writes a text padded to `width` with spaces (strings never pad with zeros).
void emitPadded(Sink& out, const char* s, size_t len, unsigned flags, size_t width) {
  const size_t pad = width > len ? width - len : 0;
  if (pad != 0 && (flags & kFlagLeft) == 0) out.fill(' ', pad);
  out.put(s, len);
  if (pad != 0 && (flags & kFlagLeft) != 0) out.fill(' ', pad);
}

// Writes prefix, precision zeros and digits padded to `width`; precision < 0
// means none was given.
void emitNumber(Sink& out, const char* prefix, size_t prefixLen, const char* digits,
                size_t digitCount, size_t zeros, unsigned flags, size_t width, int precision) {
  size_t body = prefixLen + zeros + digitCount;
  if ((flags & (kFlagZero | kFlagLeft)) == kFlagZero && precision < 0 && width > body) {
    zeros += width - body;
    body = width;
  }
  const size_t pad = width > body ? width - body : 0;
  if (pad != 0 && (flags & kFlagLeft) == 0) out.fill(' ', pad);
  if (prefixLen != 0) out.put(prefix, prefixLen);
  if (zeros != 0) out.fill('0', zeros);
  out.put(digits, digitCount);
  if (pad != 0 && (flags & kFlagLeft) != 0) out.fill(' ', pad);
}

// Rebuilds one directive with width and precision as numbers, e.g. "%-12.3Lf".
void buildDirective(char* out, unsigned flags, size_t width, int precision, const char* length,
                    char conversion) {
  char* p = out;
  *p++ = '%';
  if (flags & kFlagLeft) *p++ = '-';
  if (flags & kFlagPlus) *p++ = '+';
  if (flags & kFlagSpace) *p++ = ' ';
  if (flags & kFlagAlt) *p++ = '#';
  if (flags & kFlagZero) *p++ = '0';
  char digits[kDigitsCap];
  char* const end = digits + sizeof digits;
  if (width != 0) {
    const char* d = decimalDigits(end, width);
    while (d != end) *p++ = *d++;
  }
  if (precision >= 0) {
    *p++ = '.';
    const char* d = decimalDigits(end, static_cast<unsigned>(precision));
    while (d != end) *p++ = *d++;
  }
  while (*length != '\0') *p++ = *length++;
  *p++ = conversion;
  *p = '\0';
}

// Where a rebuilt directive may write: the rest of the buffer, or nothing.
struct Window {
  char* at;
  size_t room;
};

Window windowOf(const Sink& out) {
  if (out.pos < out.cap) return Window{out.buf + out.pos, out.cap + 1 - out.pos};
  return Window{nullptr, 0};
}

// Reads a run of decimal digits; false when it passes INT_MAX.
bool readCount(const char*& p, size_t& value) {
  size_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<size_t>(*p - '0');
    if (v > static_cast<size_t>(INT_MAX)) return false;
    ++p;
  }
  value = v;
  return true;
}

}  // namespace

int zqlog_vformat(char* buf, size_t size, const char* format, va_list args) {
  // errno as the caller left it, for %m and for a restart. Nothing before the
  // first call into the C library changes it, so it is read only then.
  int savedErrno = 0;
  bool errnoSaved = false;
  // The arguments are copied at the first directive rather than at entry: the
  // caller has usually just written its va_list, and reading it back at once
  // as one wide load stalls on the pending narrow stores.
  va_list ap;
  bool argsCopied = false;
  Sink out{buf, size != 0 ? size - 1 : 0, 0};
  const char* p = format;

  for (;;) {
    // Literal run up to the next directive.
    const char* const percent = strchrnul(p, '%');
    if (percent != p) out.put(p, static_cast<size_t>(percent - p));
    if (*percent == '\0') break;
    p = percent + 1;

    if (*p == '%') {
      out.putChar('%');
      ++p;
      continue;
    }
    if (!argsCopied) {
      va_copy(ap, args);
      argsCopied = true;
    }

    // Bare %d, %u and %s, most of what log lines hold, skip the parsing below.
    switch (*p) {
      case 'd':
      case 'i': {
        ++p;
        const int v = va_arg(ap, int);
        if (v < 0) out.putChar('-');
        out.putDecimal(v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v));
        continue;
      }
      case 'u':
        ++p;
        out.putDecimal(va_arg(ap, unsigned));
        continue;
      case 's': {
        ++p;
        const char* s = va_arg(ap, const char*);
        if (s == nullptr) s = kNullString;
        out.put(s, std::strlen(s));
        continue;
      }
      default:
        break;
    }

    unsigned flags = 0;
    for (;; ++p) {
      const char c = *p;
      if (c == '-') {
        flags |= kFlagLeft;
      } else if (c == '+') {
        flags |= kFlagPlus;
      } else if (c == ' ') {
        flags |= kFlagSpace;
      } else if (c == '#') {
        flags |= kFlagAlt;
      } else if (c == '0') {
        flags |= kFlagZero;
      } else {
        break;
      }
    }

    size_t width = 0;
    if (*p == '*') {
      ++p;
      if (*p >= '0' && *p <= '9') goto whole_call;  // "*N$"
      const int w = va_arg(ap, int);
      if (w < 0) {
        if (w == INT_MIN) goto whole_call;
        flags |= kFlagLeft;
        width = static_cast<size_t>(-static_cast<long>(w));
      } else {
        width = static_cast<size_t>(w);
      }
    } else if (!readCount(p, width)) {
      goto whole_call;
    }

    int precision = -1;
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        ++p;
        if (*p >= '0' && *p <= '9') goto whole_call;  // "*N$"
        const int v = va_arg(ap, int);
        precision = v < 0 ? -1 : v;
      } else {
        size_t v = 0;
        if (!readCount(p, v)) goto whole_call;
        precision = static_cast<int>(v);
      }
    }

    Length length = kLenNone;
    switch (*p) {
      case 'h':
        ++p;
        if (*p == 'h') {
          ++p;
          length = kLenHH;
        } else {
          length = kLenH;
        }
        break;
      case 'l':
        ++p;
        if (*p == 'l') {
          ++p;
          length = kLenLL;
        } else {
          length = kLenL;
        }
        break;
      case 'z':
        ++p;
        length = kLenZ;
        break;
      case 'j':
        ++p;
        length = kLenJ;
        break;
      case 't':
        ++p;
        length = kLenT;
        break;
      case 'L':
        ++p;
        length = kLenBigL;
        break;
      default:
        break;
    }

    const char conversion = *p++;
    switch (conversion) {
      case 'd':
      case 'i': {
        int64_t v;
        switch (length) {
          case kLenNone: v = va_arg(ap, int); break;
          case kLenHH: v = static_cast<signed char>(va_arg(ap, int)); break;
          case kLenH: v = static_cast<short>(va_arg(ap, int)); break;
          case kLenL: v = va_arg(ap, long); break;
          case kLenLL: v = va_arg(ap, long long); break;
          case kLenZ: v = va_arg(ap, ptrdiff_t); break;  // the signed size_t
          case kLenJ: v = va_arg(ap, intmax_t); break;
          case kLenT: v = va_arg(ap, ptrdiff_t); break;
          default: goto whole_call;
        }
        const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        if (width == 0 && precision < 0) {
          // The common "%d": sign and digits, nothing else to decide.
          if (v < 0) {
            out.putChar('-');
          } else if (flags & (kFlagPlus | kFlagSpace)) {
            out.putChar((flags & kFlagPlus) ? '+' : ' ');
          }
          if (magnitude <= UINT32_MAX) {
            out.putDecimal(static_cast<uint32_t>(magnitude));
          } else {
            out.putDecimal(magnitude);
          }
          break;
        }
        char digits[kDigitsCap];
        char* const end = digits + sizeof digits;
        const char* first = end;
        if (magnitude != 0 || precision != 0) {
          first = magnitude <= UINT32_MAX ? decimalDigits(end, static_cast<uint32_t>(magnitude))
                                          : decimalDigits(end, magnitude);
        }
        const size_t count = static_cast<size_t>(end - first);
        char sign;
        size_t signLen = 1;
        if (v < 0) {
          sign = '-';
        } else if (flags & kFlagPlus) {
          sign = '+';
        } else if (flags & kFlagSpace) {
          sign = ' ';
        } else {
          signLen = 0;
          sign = 0;
        }
        const size_t zeros =
            precision > 0 && static_cast<size_t>(precision) > count ? precision - count : 0;
        emitNumber(out, &sign, signLen, first, count, zeros, flags, width, precision);
        break;
      }

      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        uint64_t v;
        switch (length) {
          case kLenNone: v = va_arg(ap, unsigned); break;
          case kLenHH: v = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
          case kLenH: v = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
          case kLenL: v = va_arg(ap, unsigned long); break;
          case kLenLL: v = va_arg(ap, unsigned long long); break;
          case kLenZ: v = va_arg(ap, size_t); break;
          case kLenJ: v = va_arg(ap, uintmax_t); break;
          case kLenT: v = static_cast<uint64_t>(va_arg(ap, ptrdiff_t)); break;
          default: goto whole_call;
        }
        if (conversion == 'u' && width == 0 && precision < 0) {
          if (v <= UINT32_MAX) {
            out.putDecimal(static_cast<uint32_t>(v));
          } else {
            out.putDecimal(v);
          }
          break;
        }
        char digits[kDigitsCap];
        char* const end = digits + sizeof digits;
        const char* first = end;
        if (v != 0 || precision != 0) {
          if (conversion == 'u') {
            first = v <= UINT32_MAX ? decimalDigits(end, static_cast<uint32_t>(v))
                                    : decimalDigits(end, v);
          } else if (conversion == 'o') {
            first = octalDigits(end, v);
          } else {
            first = hexDigits(end, v, conversion == 'x' ? kHexLower : kHexUpper);
          }
        }
        const size_t count = static_cast<size_t>(end - first);
        size_t zeros =
            precision > 0 && static_cast<size_t>(precision) > count ? precision - count : 0;
        const char* prefix = nullptr;
        size_t prefixLen = 0;
        if (flags & kFlagAlt) {
          if (conversion == 'o') {
            // '#' makes the first digit a zero.
            if (zeros == 0 && (count == 0 || *first != '0')) zeros = 1;
          } else if (conversion != 'u' && v != 0) {
            prefix = conversion == 'x' ? "0x" : "0X";
            prefixLen = 2;
          }
        }
        if (width == 0 && precision < 0 && prefixLen == 0 && zeros == 0) {
          out.put(first, count);
          break;
        }
        emitNumber(out, prefix, prefixLen, first, count, zeros, flags, width, precision);
        break;
      }

      case 'c': {
        if (length == kLenL) goto wide_char;
        if (length != kLenNone) goto whole_call;
        const char c = static_cast<char>(va_arg(ap, int));
        emitPadded(out, &c, 1, flags, width);
        break;
      }

      case 's': {
        if (length == kLenL) goto wide_string;
        if (length != kLenNone) goto whole_call;
        const char* s = va_arg(ap, const char*);
        size_t len;
        if (s == nullptr) {
          // glibc prints "(null)" only when the precision leaves room for all of it.
          s = kNullString;
          len = precision < 0 || precision >= static_cast<int>(kNullStringLen) ? kNullStringLen : 0;
        } else {
          len = precision < 0 ? std::strlen(s) : strnlen(s, static_cast<size_t>(precision));
        }
        emitPadded(out, s, len, flags, width);
        break;
      }

      case 'p': {
        if (length != kLenNone) goto whole_call;
        const void* ptr = va_arg(ap, const void*);
        if (ptr == nullptr) {
          emitPadded(out, kNullPointer, kNullPointerLen, flags, width);
          break;
        }
        const uint64_t v = reinterpret_cast<uintptr_t>(ptr);
        char digits[kDigitsCap];
        char* const end = digits + sizeof digits;
        const char* const first = hexDigits(end, v, kHexLower);
        const size_t count = static_cast<size_t>(end - first);
        const size_t zeros =
            precision > 0 && static_cast<size_t>(precision) > count ? precision - count : 0;
        char prefix[3] = {0, '0', 'x'};
        const bool signed_ = (flags & (kFlagPlus | kFlagSpace)) != 0;
        if (signed_) prefix[0] = (flags & kFlagPlus) ? '+' : ' ';
        emitNumber(out, signed_ ? prefix : prefix + 1, signed_ ? 3 : 2, first, count, zeros, flags,
                   width, precision);
        break;
      }

      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        char directive[48];
        const Window w = windowOf(out);
        if (!errnoSaved) {
          savedErrno = errno;
          errnoSaved = true;
        }
        int n;
        if (length == kLenNone || length == kLenL) {
          const double v = va_arg(ap, double);
          buildDirective(directive, flags, width, precision, "", conversion);
          n = std::snprintf(w.at, w.room, directive, v);
        } else if (length == kLenBigL) {
          const long double v = va_arg(ap, long double);
          buildDirective(directive, flags, width, precision, "L", conversion);
          n = std::snprintf(w.at, w.room, directive, v);
        } else {
          goto whole_call;  // glibc reads "ll" as long double and the rest as double
        }
        if (n < 0) goto whole_call;
        out.pos += static_cast<size_t>(n);
        break;
      }

      case 'C':
        if (length != kLenNone) goto whole_call;
      wide_char: {
        const wint_t v = va_arg(ap, wint_t);
        char directive[48];
        buildDirective(directive, flags, width, precision, "l", 'c');
        const Window w = windowOf(out);
        if (!errnoSaved) {
          savedErrno = errno;
          errnoSaved = true;
        }
        const int n = std::snprintf(w.at, w.room, directive, v);
        if (n < 0) goto whole_call;  // invalid wide character
        out.pos += static_cast<size_t>(n);
        break;
      }

      case 'S':
        if (length != kLenNone) goto whole_call;
      wide_string: {
        const wchar_t* v = va_arg(ap, const wchar_t*);
        char directive[48];
        buildDirective(directive, flags, width, precision, "l", 's');
        const Window w = windowOf(out);
        if (!errnoSaved) {
          savedErrno = errno;
          errnoSaved = true;
        }
        const int n = std::snprintf(w.at, w.room, directive, v);
        if (n < 0) goto whole_call;  // invalid wide character
        out.pos += static_cast<size_t>(n);
        break;
      }

      case 'm': {
        if (length != kLenNone) goto whole_call;
        char directive[48];
        buildDirective(directive, flags, width, precision, "", 'm');
        const Window w = windowOf(out);
        if (!errnoSaved) {
          savedErrno = errno;
          errnoSaved = true;
        }
        errno = savedErrno;
        const int n = std::snprintf(w.at, w.room, directive, 0);
        if (n < 0) goto whole_call;
        out.pos += static_cast<size_t>(n);
        break;
      }

      default:
        // %n, unknown conversions, '%' with flags, a lone '%' at the end, ...
        goto whole_call;
    }
  }

  if (argsCopied) va_end(ap);
  if (out.pos > static_cast<size_t>(INT_MAX)) goto whole_call_ended;  // glibc fails: EOVERFLOW
  if (size != 0) buf[out.pos < out.cap ? out.pos : out.cap] = '\0';
  return static_cast<int>(out.pos);

whole_call:
  if (argsCopied) va_end(ap);
whole_call_ended:
  if (errnoSaved) errno = savedErrno;
  return std::vsnprintf(buf, size, format, args);
}
