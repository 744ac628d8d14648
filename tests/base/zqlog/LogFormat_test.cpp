// zqlog_vformat against the C library's vsnprintf: every case runs through
// both at buffer sizes 0, 1, short, one short of the output, exact and large,
// and compares the return value, errno and every byte of the buffer
// (including the bytes behind the NUL, which neither may touch).
#include "base/zqlog/LogFormat.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using VFormat = int (*)(char*, size_t, const char*, va_list);

// Builds a va_list from its own variadic arguments, so both formatters can be called through the
// same VFormat pointer; va_end runs after the call, so each list is used exactly once.
int callVFormat(VFormat f, char* buf, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = f(buf, size, format, args);
  va_end(args);
  return n;
}

// Adapts std::vsnprintf to the VFormat signature so it serves as the reference result.
int libcVFormat(char* buf, size_t size, const char* format, va_list args) {
  return std::vsnprintf(buf, size, format, args);
}

// Padding behind the buffer a formatter is given; any write past size shows up as a changed guard
// byte in Outcome::bytes.
constexpr size_t kGuardBytes = 16;
constexpr char kGuardByte = '\x5a';
// Set before every run, so both formatters see the same errno for %m and any change either makes
// to it shows in Outcome::err.
constexpr int kErrnoBefore = EACCES;  // what %m prints

struct Outcome {
  int ret;
  int err;
  std::string bytes;  // the whole buffer plus its guard bytes
};

using Invoke = std::function<int(VFormat, char*, size_t)>;

// Each run gets a fresh buffer of size plus kGuardBytes bytes, all kGuardByte, so the comparison
// covers what was written and what was left alone; size 4 gives a 20-byte string.
Outcome runOnce(const Invoke& invoke, VFormat f, size_t size) {
  std::string space(size + kGuardBytes, kGuardByte);
  errno = kErrnoBefore;
  // size 0 passes a null buffer, as callers asking only for the length do.
  const int ret = invoke(f, size == 0 ? nullptr : &space[0], size);
  // Read right after the call, before anything else can change errno.
  const int err = errno;
  return Outcome{ret, err, space};
}

// Compares both formatters at the interesting buffer sizes; `label` names
// the case in failure messages.
void expectSameAsLibc(const std::string& label, const Invoke& invoke) {
  // A null buffer and size 0 give the full output length from the C library; when that is negative
  // (a failed conversion) the sizes derived from it are skipped.
  const int full = invoke(&libcVFormat, nullptr, 0);
  std::vector<size_t> sizes = {0, 1, 4, 512};
  if (full > 0) {
    sizes.push_back(static_cast<size_t>(full));      // cut by one character
    sizes.push_back(static_cast<size_t>(full) + 1);  // exactly enough
    // Cuts in the middle of the output: a full length of 10 adds sizes 10, 11 and 6.
    sizes.push_back(static_cast<size_t>(full) / 2 + 1);
  }
  // For each size the C library runs first and zqlog_vformat second, each on its own buffer with
  // errno reset.
  for (const size_t size : sizes) {
    const Outcome want = runOnce(invoke, &libcVFormat, size);
    const Outcome got = runOnce(invoke, &zqlog_vformat, size);
    EXPECT_EQ(got.ret, want.ret) << label << " size " << size;
    EXPECT_EQ(got.err, want.err) << label << " size " << size;
    EXPECT_EQ(got.bytes, want.bytes) << label << " size " << size;
  }
}

// Runs one format with its arguments through expectSameAsLibc.
struct Check {
  const char* label;
  template <typename... A>
  void operator()(const char* format, A... args) const {
    expectSameAsLibc(std::string(label) + " \"" + format + "\"",
                     [&](VFormat f, char* buf, size_t size) {
                       return callVFormat(f, buf, size, format, args...);
                     });
  }
};

// One named table row; run gets a Check labelled with that name and makes the row's format calls
// through it.
struct FormatCase {
  const char* name;
  void (*run)(const Check& check);
};

int g_anObject;
// The third character is one the wide-to-multibyte conversion rejects, so %ls on this string fails
// partway.
const wchar_t kInvalidWide[] = {L'o', L'k', static_cast<wchar_t>(0x7FFFFFFF), 0};

// Each row may make several calls, and every call is compared at all buffer sizes, so a row checks
// many outcomes.
const FormatCase kCases[] = {
    {"LiteralTextOnly", [](const Check& c) { c("send video frame"); }},
    {"EmptyFormat", [](const Check& c) { c(""); }},
    {"TypicalLogLine",
     [](const Check& c) {
       // 3000000000u is above INT_MAX, so %u must print it as unsigned.
       c("send video frame %d size=%d to 192.168.1.20:5002 ssrc=%u", 1234, 56789, 3000000000u);
     }},
    {"PercentSigns", [](const Check& c) { c("100%% done %%%d%%", 7); }},
    {"IntExtremes",
     [](const Check& c) {
       c("%d %d %i %d", INT_MIN, INT_MAX, -1, 0);
       c("%u %u %x %X %o", 0u, UINT_MAX, UINT_MAX, 0xABCDEFu, UINT_MAX);
     }},
    {"LongLongExtremes",
     [](const Check& c) {
       c("%lld %lld %llu %llx %llo", LLONG_MIN, LLONG_MAX, ULLONG_MAX, ULLONG_MAX, ULLONG_MAX);
       c("%ld %lu %lx", LONG_MIN, ULONG_MAX, 0x1234567890abcdefUL);
     }},
    {"ZeroWithPrecisionZeroPrintsNoDigits",
     [](const Check& c) {
       // With precision 0 a zero value prints no digits: [%.0d] gives [] and [%5.0d] gives five
       // spaces, while + and space flags still print their sign character.
       c("[%.0d]", 0);
       c("[%5.0d]", 0);
       c("[%+.0d]", 0);
       c("[% .0i]", 0);
       c("[%.0u|%.0x|%.0o]", 0u, 0u, 0u);
       // A nonzero value still prints its digit with precision 0: [7].
       c("[%.0d]", 7);
     }},
    {"AlternateFormsOfZero",
     [](const Check& c) {
       // For zero the # flag keeps the single 0 for octal but adds no 0x prefix for hex.
       c("[%#o]", 0u);
       c("[%#x]", 0u);
       c("[%#X]", 0u);
       // # keeps one 0 for octal even with precision 0, while %#.0x of zero prints nothing.
       c("[%#.0o]", 0u);
       c("[%#.0x]", 0u);
       c("[%#5.0x]", 0u);
     }},
    {"AlternateForms",
     [](const Check& c) {
       // 8 is 10 in octal; # needs a leading zero, so %#.2o and %#.3o both give 010 and %#5o gives
       // two spaces then 010.
       c("[%#o|%#.3o|%#.2o|%#5o]", 8u, 8u, 8u, 8u);
       c("[%#x|%#X|%#08x|%#-8x|%#.6x]", 255u, 255u, 255u, 255u, 255u);
       c("[%0#8o|%#u]", 8u, 8u);
     }},
    {"SignFlags",
     [](const Check& c) {
       // When both + and space are given, + wins, so the first two print +5.
       c("[%+ d|% +d|% d|%+d|% d]", 5, 5, 5, 5, -5);
       c("[%+u|% u|%+x]", 5u, 5u, 5u);
     }},
    {"PaddingFlags",
     [](const Check& c) {
       // The - flag overrides 0, so the padding goes on the right as spaces.
       c("[%-08d]", 5);
       c("[%08d|%08d|%+08d|% 08d]", 5, -5, 5, 5);
       // For integers a precision makes the 0 flag ignored: %08.3d of 5 gives five spaces then
       // 005.
       c("[%08.3d|%-8.3d|%8.3d]", 5, -5, 5);
       // A width shorter than the output never cuts it.
       c("[%3d|%-3d]", 12345, 12345);
     }},
    {"StarWidthAndPrecision",
     [](const Check& c) {
       // A negative star width means left alignment with its absolute value; a negative star
       // precision counts as no precision, so %.*d with -4 prints 42 unpadded.
       c("[%*d|%*d]", 6, 42, -6, 42);
       c("[%.*d|%.*d]", 4, 42, -4, 42);
       c("[%*.*s]", -8, -1, "abcdef");
       c("[%*.*s]", 8, 3, "abcdef");
       c("[%-*.*s]", -8, 2, "abcdef");
       // Width, precision and value all zero: nothing between the brackets.
       c("[%*.*d]", 0, 0, 0);
     }},
    {"LengthModifiers",
     [](const Check& c) {
       // hh and h narrow the promoted int: 300 as %hhd gives 44, -1 as %hhu gives 255, 0x1FF as
       // %hhx gives ff.
       c("[%hhd|%hhu|%hhx]", 300, -1, 0x1FF);
       // 70000 as %hd gives 4464 and -1 as %hu gives 65535.
       c("[%hd|%hu|%ho]", 70000, -1, 0x12345);
       c("[%zu|%zd|%zx]", static_cast<size_t>(SIZE_MAX), static_cast<ptrdiff_t>(-3),
         static_cast<size_t>(4096));
       c("[%jd|%ju]", static_cast<intmax_t>(INTMAX_MIN), static_cast<uintmax_t>(UINTMAX_MAX));
       c("[%td|%tx]", static_cast<ptrdiff_t>(-12), static_cast<ptrdiff_t>(255));
     }},
    {"Characters",
     [](const Check& c) {
       c("[%c|%5c|%-5c|%05c]", 'a', 'b', 'c', 'd');
       // The buffer comparison covers the bytes after this NUL too, since Outcome keeps the whole
       // buffer.
       c("[%c]", 0);  // a NUL inside the output
       // %c converts its int to unsigned char, so 256 + 'z' prints z.
       c("[%c]", 256 + 'z');
     }},
    {"Strings",
     [](const Check& c) {
       c("[%s|%10s|%-10s|%.2s|%5.1s|%010s]", "abc", "abc", "abc", "abc", "abc", "abc");
       c("[%s]", "");
       c("[%.3s]", "ab");
     }},
    {"NullString",
     [](const Check& c) {
       // For a null %s zqlog_vformat must print exactly what the C library prints, across every
       // width and precision shown.
       const char* none = nullptr;
       c("[%s]", none);
       c("[%.3s|%.5s|%.6s|%.7s]", none, none, none, none);
       c("[%10s|%-10s|%010s|%8.2s]", none, none, none, none);
       c("[%.*s]", -1, none);
     }},
    {"Pointers",
     [](const Check& c) {
       void* none = nullptr;
       // An address that is never dereferenced; %p only prints it.
       void* some = reinterpret_cast<void*>(static_cast<uintptr_t>(0x1234));
       c("[%p|%p|%p]", none, some, static_cast<void*>(&g_anObject));
       c("[%10p|%-10p|%010p|%.8p|%+p]", none, none, none, none, none);
       c("[%+p|% p|%020p|%.8p|%#p|%-20p|%020.8p]", some, some, some, some, some, some, some);
       // The largest pointer value gives the widest hex output.
       c("[%p]", reinterpret_cast<void*>(UINTPTR_MAX));
     }},
    {"FloatingPointGoesThroughTheCLibrary",
     [](const Check& c) {
       // %#.0f keeps the decimal point, so 2.0 prints as 2. with a trailing point.
       c("[%f|%12.3f|%-12.3f|%+012.2f|%.0f|%#.0f]", 3.14159, -3.14159, 2.5, 2.5, 0.5, 2.0);
       c("[%g|%G|%#g|%.3g|%10g]", 1e-5, 1e20, 1.0, 1234567.0, 0.0001);
       c("[%e|%E|%.2e|%-12.1e]", 12345.678, -0.0, 1e-300, DBL_MAX);
       c("[%a|%A|%.2a]", 1.0, -0.5, 3.0);
       // NaN and infinities, negative NaN included, so the sign and spelling must match for f, F,
       // e and g.
       c("[%f|%F|%e|%g]", NAN, -INFINITY, INFINITY, -NAN);
       c("[%*.*f]", -10, 2, 1.5);
       // %Lf and %Le read a long double, so those arguments are long double literals; %lf reads a
       // double like %f.
       c("[%lf|%Lf|%10.3Le]", 1.5, 2.25L, -1e100L);
       // A double between integer and string arguments checks that each later value is still read
       // from the right place in the va_list.
       c("%d %f %s %g %u", -7, 0.1, "mid", 2e-3, 9u);
     }},
    {"LongLongFloatIsReadAsLongDouble", [](const Check& c) { c("[%llf]", 1.25L); }},
    {"ErrnoText",
     [](const Check& c) {
       // %m takes no argument and prints the text for errno, which runOnce set to kErrnoBefore.
       c("[%m]");
       c("[%-30m|%.4m]");
       c("err %d: %m (%s)", 5, "open");
     }},
    {"WideCharacters",
     [](const Check& c) {
       // Wide strings converted to multibyte text; %-5.1ls shows the precision limiting the
       // output.
       c("[%ls|%5ls|%-5.1ls]", L"ok", L"ok", L"ok");
       c("[%lc|%3lc|%C|%S]", static_cast<wint_t>(L'w'), static_cast<wint_t>(L'x'),
         static_cast<wint_t>(L'y'), L"zz");
     }},
    {"InvalidWideCharacterFails",
     [](const Check& c) {
       // The failure must match too: return value and errno are compared, and the buffer bytes
       // show what each wrote before failing.
       c("head %d %ls tail", 42, kInvalidWide);
       c("head %lc tail", static_cast<wint_t>(0x7FFFFFFF));
       c("%.2ls then %ls", kInvalidWide, kInvalidWide);  // the first stops before the bad one
     }},
    {"WholeCallDirectives",
     [](const Check& c) {
       // Directives outside the common set: positional arguments, width from a positional
       // argument, an unknown conversion, a trailing lone %, width on %%, the ' flag, the L and q
       // lengths on integers, length modifiers on c, s and p, and %b; each must match the C
       // library whatever it does.
       c("%2$s %1$d %2$s", 7, "pos");
       c("%1$*2$d|", 5, 8);
       c("[%y] %d", 3);
       c("tail %");
       c("[%5%|%-5%]");
       c("[%'d]", 1234567);
       c("[%Ld|%qd]", 5LL, 6LL);
       c("[%hhc|%hs|%hp]", 'a', "b", static_cast<void*>(nullptr));
       c("[%b]", 5u);
     }},
    {"WidthOverflowFails",
     [](const Check& c) {
       // A width or precision one above INT_MAX, which must fail exactly as the C library fails.
       c("[%2147483648d]", 1);
       c("[%.2147483648d]", 1);
     }},
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const FormatCase& row, std::ostream* os) { *os << row.name; }

class LogFormatTable : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LogFormatTable, MatchesTheCLibraryByteForByte) {
  const FormatCase& row = GetParam();
  row.run(Check{row.name});
}

// Names each instance after its row, so row names must be unique valid test names.
INSTANTIATE_TEST_SUITE_P(Cases, LogFormatTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                           return std::string(info.param.name);
                         });

// glibc pads to 2^31 characters before it gives up, seconds of work: one
// buffer size only.
TEST(LogFormat, FailsLikeTheCLibraryOnTheMostNegativeStarWidth) {
  // Both arrays are all Z, so bytes neither call touches compare equal; all 16 bytes are compared,
  // not a C string.
  char a[16];
  char b[16];
  std::memset(a, 'Z', sizeof a);
  std::memset(b, 'Z', sizeof b);
  // Cleared before each call so each errno read reflects only that call.
  errno = 0;
  // INT_MIN as a star width means left alignment with a width whose absolute value does not fit in
  // an int.
  const int got = callVFormat(&zqlog_vformat, a, sizeof a, "ab%*dcd", INT_MIN, 1);
  const int gotErr = errno;
  errno = 0;
  const int want = callVFormat(&libcVFormat, b, sizeof b, "ab%*dcd", INT_MIN, 1);
  EXPECT_EQ(got, want);
  EXPECT_EQ(gotErr, errno);
  EXPECT_EQ(std::string(a, sizeof a), std::string(b, sizeof b));
}

// %n stores the count of characters the full output has reached so far, 9 for "12345 abc", even
// though the buffer holds only 4 bytes.
TEST(LogFormat, StoresTheCountForPercentNAsTheCLibraryDoes) {
  int got = -1;
  int want = -1;
  char a[32];
  char b[32];
  // Size 4 keeps "123" and the NUL, which EXPECT_STREQ then compares.
  const int n1 = callVFormat(&zqlog_vformat, a, 4, "%d abc%n %s", 12345, &got, "x");
  const int n2 = callVFormat(&libcVFormat, b, 4, "%d abc%n %s", 12345, &want, "x");
  EXPECT_EQ(n1, n2);
  EXPECT_EQ(got, want);
  EXPECT_STREQ(a, b);
}

// ---- randomized differential test -------------------------------------------

// What a directive reads after its star arguments.
enum class Kind { kInt, kLong, kLongLong, kPointer, kDouble };

// text is the directive as it appears in the format; kind says which field holds the value and
// with which C type it is passed.
struct Directive {
  std::string text;
  int stars = 0;  // star arguments before the value
  // Filled in the order the format reads them: star width first, then star precision.
  int starValues[2] = {0, 0};
  Kind kind = Kind::kInt;
  long long integer = 0;
  const void* pointer = nullptr;
  double real = 0;
};

// expandDirectives is instantiated for every index up to this, so the number of template instances
// grows with it.
constexpr size_t kMaxDirectives = 2;

// Keeps the format string alive for every call made by expectSameAsLibc; the arguments are
// captured by reference.
template <typename... A>
void compareCall(const std::string& format, A... args) {
  const char* f = format.c_str();
  expectSameAsLibc("\"" + format + "\"", [&](VFormat fn, char* buf, size_t size) {
    return callVFormat(fn, buf, size, f, args...);
  });
}

// Declared first because expandDirectives and expandValue call each other.
template <size_t I, typename... A>
void expandDirectives(const std::string& format, const std::vector<Directive>& ds, A... args);

// Appends directive I's value with the C type its conversion reads: int for no length, hh, h and
// %c; long for l, z, j and t; long long for ll; a pointer for %s and %p; double for floating
// conversions.
template <size_t I, typename... A>
void expandValue(const std::string& format, const std::vector<Directive>& ds, A... args) {
  const Directive& d = ds[I];
  switch (d.kind) {
    case Kind::kInt:
      // Values outside the int range are narrowed here, so the value passed is what the int
      // conversion reads.
      expandDirectives<I + 1>(format, ds, args..., static_cast<int>(d.integer));
      break;
    case Kind::kLong:
      expandDirectives<I + 1>(format, ds, args..., static_cast<long>(d.integer));
      break;
    case Kind::kLongLong:
      expandDirectives<I + 1>(format, ds, args..., d.integer);
      break;
    case Kind::kPointer:
      expandDirectives<I + 1>(format, ds, args..., d.pointer);
      break;
    case Kind::kDouble:
      expandDirectives<I + 1>(format, ds, args..., d.real);
      break;
  }
}

// Passes each directive's arguments with their exact types.
template <size_t I, typename... A>
void expandDirectives(const std::string& format, const std::vector<Directive>& ds, A... args) {
  // The constexpr branch ends template instantiation at kMaxDirectives; the runtime check below
  // handles formats with fewer directives.
  if constexpr (I == kMaxDirectives) {
    compareCall(format, args...);
  } else {
    if (I == ds.size()) {
      compareCall(format, args...);
      return;
    }
    const Directive& d = ds[I];
    // Star arguments go before the value, width before precision, as the format consumes them.
    switch (d.stars) {
      case 0: expandValue<I>(format, ds, args...); break;
      case 1: expandValue<I>(format, ds, args..., d.starValues[0]); break;
      default: expandValue<I>(format, ds, args..., d.starValues[0], d.starValues[1]); break;
    }
  }
}

// Deterministic from its seed, so a failing format comes back on every run.
class FormatGenerator {
 public:
  explicit FormatGenerator(uint32_t seed) : m_rng(seed) {}

  // One format of literal text and up to kMaxDirectives directives.
  std::string next(std::vector<Directive>& ds) {
    // Literal text surrounds every directive; count is 0, 1 or 2.
    ds.clear();
    std::string format = literal();
    const size_t count = pick(kMaxDirectives + 1);
    for (size_t i = 0; i < count; ++i) {
      ds.push_back(directive());
      format += ds.back().text;
      format += literal();
    }
    return format;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(m_rng); }
  int range(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
  bool chance(int percent) { return range(0, 99) < percent; }

  std::string literal() {
    // Includes a tab and bytes above 0x7F; sizeof kChars - 1 leaves out the terminating NUL, so no
    // NUL enters a format.
    static const char kChars[] = "abc XYZ:=.,/-+#0123456789\t\xe4\xb8\xad";
    std::string s;
    const size_t n = pick(12);
    for (size_t i = 0; i < n; ++i) {
      if (chance(5)) {
        // %% is added as a pair so literal text never starts a directive.
        s += "%%";
      } else {
        s += kChars[pick(sizeof kChars - 1)];
      }
    }
    return s;
  }

  long long integer() {
    static const long long kEdges[] = {0,        1,         -1,        9,         10,
                                       99,       100,       255,       256,       300,
                                       -128,     INT_MAX,   INT_MIN,   UINT_MAX,  LLONG_MAX,
                                       LLONG_MIN, 0x7FFF,   -0x8000,   1000000007};
    // 40% of values come from the edge list; the rest get a random bit length from 1 to 64, so
    // small and large magnitudes both appear.
    if (chance(40)) return kEdges[pick(sizeof kEdges / sizeof kEdges[0])];
    const int bits = range(1, 64);
    // bits is at least 1, so the shift is at most 63 and keeps exactly bits random bits.
    const uint64_t v = std::uniform_int_distribution<uint64_t>()(m_rng) >> (64 - bits);
    return static_cast<long long>(v) * (chance(30) ? -1 : 1);
  }

  Directive directive() {
    static const char* const kStrings[] = {nullptr, "", "a", "abcdef", "log line text",
                                           "\xe4\xb8\xad\xe6\x96\x87",
                                           "a somewhat longer string of forty chars!"};
    static int s_object;
    static const void* const kPointers[] = {nullptr, &s_object,
                                            reinterpret_cast<const void*>(uintptr_t{0x1234}),
                                            reinterpret_cast<const void*>(UINTPTR_MAX)};
    static const double kReals[] = {0.0, -0.0, 1.5, -2.25e-7, 1e300, 123456.789, 0.1};
    // Empty appears three times in five, so plain int conversions are picked more often than hh or
    // h.
    static const char* const kIntLengths[] = {"", "", "", "hh", "h"};
    static const char* const kLongLengths[] = {"l", "z", "j", "t"};
    static const char kIntConversions[] = "diuxXo";
    Directive d;
    std::string& t = d.text;
    t = "%";
    static const char kFlags[] = "-+ #0";
    while (chance(35)) t += kFlags[pick(5)];
    if (chance(20)) {
      t += '*';
      // Negative star widths are included, which mean left alignment.
      d.starValues[d.stars++] = range(-30, 30);
    } else if (chance(40)) {
      t += std::to_string(range(1, 30));
    }
    if (chance(45)) {
      t += '.';
      if (chance(25)) {
        t += '*';
        // Negative star precisions are included, which mean no precision.
        d.starValues[d.stars++] = range(-5, 30);
      } else if (chance(85)) {
        t += std::to_string(range(0, 30));
      }
    }
    // Three of eight picks give int-sized integers and one each long, long long, %c, %s or %p, and
    // a floating conversion.
    switch (pick(8)) {
      case 0:
      case 1:
      case 2:  // int-sized integers
        t += kIntLengths[pick(5)];
        t += kIntConversions[pick(6)];
        d.kind = Kind::kInt;
        d.integer = integer();
        break;
      case 3:  // long-sized integers
        t += kLongLengths[pick(4)];
        t += kIntConversions[pick(6)];
        d.kind = Kind::kLong;
        d.integer = integer();
        break;
      case 4:
        t += "ll";
        t += kIntConversions[pick(6)];
        d.kind = Kind::kLongLong;
        d.integer = integer();
        break;
      case 5:
        t += 'c';
        d.kind = Kind::kInt;
        // Kept between 1 and 255, so no NUL appears in the output here.
        d.integer = range(1, 255);
        break;
      case 6:
        if (chance(50)) {
          t += 's';
          // kStrings holds nullptr, so %s with a null pointer is generated as well.
          d.pointer = kStrings[pick(sizeof kStrings / sizeof kStrings[0])];
        } else {
          t += 'p';
          d.pointer = kPointers[pick(sizeof kPointers / sizeof kPointers[0])];
        }
        d.kind = Kind::kPointer;
        break;
      default:
        // Floating conversions get no length modifier here, so the value is passed as a double.
        t += "feEgGaA"[pick(7)];
        d.kind = Kind::kDouble;
        d.real = kReals[pick(sizeof kReals / sizeof kReals[0])];
        break;
    }
    return d;
  }

  std::mt19937 m_rng;
};

TEST(LogFormat, MatchesTheCLibraryOnRandomFormats) {
  // A fixed seed keeps the 20000 formats identical on every run.
  constexpr uint32_t kSeed = 20240611;
  constexpr int kFormats = 20000;
  FormatGenerator gen(kSeed);
  std::vector<Directive> ds;
  // Stops at the first failure so one fault does not produce thousands of messages.
  for (int i = 0; i < kFormats && !HasFailure(); ++i) {
    const std::string format = gen.next(ds);
    expandDirectives<0>(format, ds);
  }
}

}  // namespace
