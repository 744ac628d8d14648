// Text conversion and string helpers.
//
// Where this departs from the obvious:
// - A bounded conversion into a buffer that is too small cuts on a whole
//   character: narrow targets never end in part of a multi-byte character,
//   wide targets never end in the first half of a surrogate pair.
// - AnsiToWideString / WideToAnsiString size the target to the converted
//   length, so Chinese text converts instead of failing for want of room and
//   no stray NULs are left behind.
// - ReplaceAll stops when the replacement holds the pattern (searching again
//   from the front would find it forever): each occurrence is then replaced
//   once, left to right. Other replacements can also form the pattern anew
//   without end with the bytes around them; a result that grows beyond 16 MiB
//   or takes more than 16 Mi replacements is refused (null) like one that
//   does not fit in memory.
// - DigitsToInt saturates at INT_MAX instead of overflowing.
// - CopyAsAnsi takes the size of its output.
#include "base/ZQTextConv.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/PlatCharset.h"

namespace {

constexpr const char* kUtf8Charset = "UTF-8";
constexpr size_t kMaxResultUnits = 0x7FFFFFFF;
constexpr int kRingSlots = 8;
// ReplaceAll refuses a result that would grow beyond this, or need more
// replacements than this, as it refuses one that does not fit in memory.
constexpr size_t kReplaceAllMaxBytes = 16u * 1024u * 1024u;
constexpr size_t kReplaceAllMaxSteps = 16u * 1024u * 1024u;

// The results of one "Temp" function.
class ResultRing {
 public:
  // Frees what the next slot held, keeps `result` there and returns it.
  template <typename T>
  T* Keep(T* result) {
    std::lock_guard<std::mutex> lock(m_lock);
    const unsigned slot = m_counter++ % kRingSlots;
    std::free(m_slots[slot]);
    m_slots[slot] = result;
    return result;
  }

 private:
  std::mutex m_lock;
  void* m_slots[kRingSlots] = {};  // guarded by m_lock
  unsigned m_counter = 0;          // guarded by m_lock
};

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

size_t NarrowSourceLen(const char* src, int len) {
  return len == -1 ? std::strlen(src) + 1 : static_cast<size_t>(len);
}

size_t WideSourceLen(const char16_t* src, int len) {
  if (len != -1) return static_cast<size_t>(len);
  size_t n = 0;
  while (src[n] != 0) ++n;
  return n + 1;
}

int ClampCount(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

int NarrowToWideBounded(const char* charset, const char* src, int srcLen, int n, char16_t* out) {
  if (n > 0 && out != nullptr) out[0] = 0;
  if (n == 1) return 0;
  if (src == nullptr || srcLen == 0 || srcLen < -1) return 0;
  std::u16string wide;
  if (!plat::DecodeToUtf16(charset, src, NarrowSourceLen(src, srcLen), &wide)) return 0;
  if (out == nullptr || n <= 0) return ClampCount(wide.size());
  const size_t room = static_cast<size_t>(n) - 1;
  if (wide.size() <= room) {
    std::memcpy(out, wide.data(), wide.size() * sizeof(char16_t));
    if (!wide.empty() && wide.back() == 0) return static_cast<int>(wide.size() - 1);
    out[wide.size()] = 0;
    return static_cast<int>(wide.size());
  }
  size_t k = room;
  if (k > 0 && IsHighSurrogate(wide[k - 1])) --k;  // keep the pair whole
  std::memcpy(out, wide.data(), k * sizeof(char16_t));
  out[k] = 0;
  return static_cast<int>(k);
}

int WideToNarrowBounded(const char* charset, int n, char* out, const char16_t* src, int srcLen) {
  if (n > 0 && out != nullptr) out[0] = 0;
  if (n == 1) return 0;
  if (src == nullptr || srcLen == 0 || srcLen < -1) return 0;
  std::string bytes;
  std::vector<size_t> ends;
  if (!plat::EncodeFromUtf16(charset, src, WideSourceLen(src, srcLen), &bytes, &ends)) return 0;
  if (out == nullptr || n <= 0) return ClampCount(bytes.size());
  const size_t room = static_cast<size_t>(n) - 1;
  if (bytes.size() <= room) {
    std::memcpy(out, bytes.data(), bytes.size());
    if (!bytes.empty() && bytes.back() == '\0') return static_cast<int>(bytes.size() - 1);
    out[bytes.size()] = '\0';
    return static_cast<int>(bytes.size());
  }
  size_t k = 0;  // the last whole character that fits
  for (size_t end : ends) {
    if (end > room) break;
    k = end;
  }
  std::memcpy(out, bytes.data(), k);
  out[k] = '\0';
  return static_cast<int>(strnlen(out, k));
}

using NarrowToWideFn = int (*)(const char*, int, char16_t*, int);
using WideToNarrowFn = int (*)(int, char*, const char16_t*, int);

char16_t* NewWide(NarrowToWideFn convert, const char* src, int srcLen) {
  if (src == nullptr) return nullptr;
  const int size = convert(src, 0, nullptr, srcLen);
  if (static_cast<size_t>(size) >= kMaxResultUnits || size < 0) return nullptr;
  auto* out = static_cast<char16_t*>(std::calloc(static_cast<size_t>(size) + 1, sizeof(char16_t)));
  if (out == nullptr) return nullptr;
  convert(src, size + 1, out, srcLen);
  return out;
}

char* NewNarrow(WideToNarrowFn convert, const char16_t* src, int srcLen) {
  if (src == nullptr) return nullptr;
  const int size = convert(0, nullptr, src, srcLen);
  if (static_cast<size_t>(size) >= kMaxResultUnits || size < 0) return nullptr;
  auto* out = static_cast<char*>(std::calloc(static_cast<size_t>(size) + 1, 1));
  if (out == nullptr) return nullptr;
  convert(size + 1, out, src, srcLen);
  return out;
}

// Narrow -> UTF-16 -> narrow; the intermediate text is converted whole.
char* NewNarrowThroughWide(NarrowToWideFn in, WideToNarrowFn outFn, const char* src, int srcLen) {
  char16_t* wide = NewWide(in, src, srcLen);
  if (wide == nullptr) return nullptr;
  char* result = NewNarrow(outFn, wide, -1);
  std::free(wide);
  return result;
}

// Bytes of the sequence that `lead` starts; 0 for an invalid lead byte.
int SequenceLength(unsigned char lead) {
  if (lead <= 0x7F) return 1;
  if (lead <= 0xDF) return 2;
  if (lead <= 0xEF) return 3;
  if (lead <= 0xF7) return 4;
  if (lead <= 0xFB) return 5;
  if (lead <= 0xFD) return 6;
  return 0;
}

// True when the `len - 1` bytes after p are continuation bytes. A NUL is not
// one, so the test never reads past the terminator.
bool ContinuationsOk(const unsigned char* p, int len) {
  for (int i = 1; i < len; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return false;
  }
  return true;
}

}  // namespace

int WideToUtf8(int n, char* out, const char16_t* wide, int wideLen) {
  return WideToNarrowBounded(kUtf8Charset, n, out, wide, wideLen);
}

int Utf8ToWide(const char* utf8, int n, char16_t* out, int byteLen) {
  return NarrowToWideBounded(kUtf8Charset, utf8, byteLen, n, out);
}

int AnsiToWide(const char* ansi, int n, char16_t* out, int byteLen) {
  return NarrowToWideBounded(kAnsiCharset, ansi, byteLen, n, out);
}

int WideToAnsi(int n, char* out, const char16_t* wide, int wideLen) {
  return WideToNarrowBounded(kAnsiCharset, n, out, wide, wideLen);
}

char16_t* Utf8ToWideNew(const char* utf8, int byteLen) { return NewWide(Utf8ToWide, utf8, byteLen); }

char16_t* Utf8ToWideTemp(const char* utf8, int byteLen) {
  static ResultRing s_ring;
  return s_ring.Keep(Utf8ToWideNew(utf8, byteLen));
}

char* WideToUtf8New(const char16_t* wide, int wideLen) { return NewNarrow(WideToUtf8, wide, wideLen); }

char* WideToUtf8Temp(const char16_t* wide, int wideLen) {
  static ResultRing s_ring;
  return s_ring.Keep(WideToUtf8New(wide, wideLen));
}

char16_t* AnsiToWideNew(const char* ansi, int byteLen) { return NewWide(AnsiToWide, ansi, byteLen); }

char16_t* AnsiToWideTemp(const char* ansi, int byteLen) {
  static ResultRing s_ring;
  return s_ring.Keep(AnsiToWideNew(ansi, byteLen));
}

char* WideToAnsiNew(const char16_t* wide, int wideLen) { return NewNarrow(WideToAnsi, wide, wideLen); }

char* WideToAnsiTemp(const char16_t* wide, int wideLen) {
  static ResultRing s_ring;
  return s_ring.Keep(WideToAnsiNew(wide, wideLen));
}

char* AnsiToUtf8New(const char* ansi, int byteLen) {
  return NewNarrowThroughWide(AnsiToWide, WideToUtf8, ansi, byteLen);
}

char* AnsiToUtf8Temp(const char* ansi, int byteLen) {
  static ResultRing s_ring;
  return s_ring.Keep(AnsiToUtf8New(ansi, byteLen));
}

char* Utf8ToAnsiNew(const char* utf8, int byteLen) {
  return NewNarrowThroughWide(Utf8ToWide, WideToAnsi, utf8, byteLen);
}

char* Utf8ToAnsiTemp(const char* utf8, int byteLen) {
  static ResultRing s_ring;
  return s_ring.Keep(Utf8ToAnsiNew(utf8, byteLen));
}

char16_t* WideCopyTemp(const char16_t* wide, int len) {
  static ResultRing s_ring;
  if (wide == nullptr || len < -1) return s_ring.Keep<char16_t>(nullptr);
  size_t n = 0;
  if (len == -1) {
    while (wide[n] != 0) ++n;
  } else {
    n = static_cast<size_t>(len);
  }
  auto* copy = static_cast<char16_t*>(std::calloc(n + 1, sizeof(char16_t)));
  if (copy != nullptr) std::memcpy(copy, wide, n * sizeof(char16_t));
  return s_ring.Keep(copy);
}

bool AnsiToWideString(std::u16string& wide, const std::string& narrow) {
  if (narrow.empty()) {
    wide.clear();
    return true;
  }
  if (narrow.size() > static_cast<size_t>(INT_MAX)) return false;
  return plat::DecodeToUtf16(kAnsiCharset, narrow.data(), narrow.size(), &wide);
}

bool WideToAnsiString(std::string& narrow, const std::u16string& wide) {
  if (wide.empty()) {
    narrow.clear();
    return true;
  }
  if (wide.size() > static_cast<size_t>(INT_MAX)) return false;
  return plat::EncodeFromUtf16(kAnsiCharset, wide.data(), wide.size(), &narrow, nullptr);
}

int IsValidUtf8(const char* text, int* badPos) {
  if (text == nullptr) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (p[i] != 0) {
    const int len = SequenceLength(p[i]);
    if (len == 0 || !ContinuationsOk(p + i, len)) {
      if (badPos != nullptr) *badPos = ClampCount(i);
      return 0;
    }
    i += static_cast<size_t>(len);
  }
  return 1;
}

int CutAtInvalidUtf8(char* text) {
  int bad = 0;
  if (text == nullptr || IsValidUtf8(text, &bad)) return 0;
  text[bad] = '\0';
  return 1;
}

int Utf8CharCount(const char* text, int budget) {
  if (text == nullptr || budget == 0 || budget < -1) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  int count = 0;
  size_t i = 0;
  while (p[i] != 0) {
    if (budget != -1 && i >= static_cast<size_t>(budget)) break;
    const int len = SequenceLength(p[i]);
    if (len == 0) return -1;
    if (budget != -1 && i + static_cast<size_t>(len) > static_cast<size_t>(budget)) break;
    if (!ContinuationsOk(p + i, len)) return -1;
    i += static_cast<size_t>(len);
    if (count == INT_MAX) break;
    ++count;
  }
  return count;
}

char* NextToken(char* text, char** save, char sep) {
  if (save == nullptr) return nullptr;
  char* p = text != nullptr ? text : *save;
  if (p == nullptr) return nullptr;
  while (*p == sep && *p != '\0') ++p;
  if (*p == '\0') {
    *save = p;
    return nullptr;
  }
  char* token = p;
  while (*p != '\0' && *p != sep) ++p;
  if (*p == sep) {
    *p = '\0';
    ++p;
  }
  *save = p;
  return token;
}

int CopyBounded(char* out, int n, const char* text) {
  if (n <= 0 || out == nullptr) return 0;
  int i = 0;
  if (text != nullptr) {
    for (; i < n - 1 && text[i] != '\0'; ++i) out[i] = text[i];
  }
  out[i] = '\0';
  return i;
}

bool IsAllDigits(const char* text) {
  if (text == nullptr) return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

int DigitsToInt(const char* text) {
  if (!IsAllDigits(text)) return 0;
  int64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(value);
}

int WideDigitsToInt(const char16_t* wide) {
  if (wide == nullptr) return 0;
  char* narrow = WideToAnsiNew(wide, -1);
  const int value = DigitsToInt(narrow);
  std::free(narrow);
  return value;
}

char* CopyAsAnsi(char* out, int n, const char* text) {
  if (out == nullptr || text == nullptr || n <= 0) return nullptr;
  if (IsValidUtf8(text, nullptr)) {
    char* ansi = Utf8ToAnsiNew(text, -1);
    if (ansi != nullptr) {
      CopyBounded(out, n, ansi);
      std::free(ansi);
      return out;
    }
  }
  CopyBounded(out, n, text);
  return out;
}

char* ReplaceAll(const char* text, const char* pattern, const char* replacement) {
  if (text == nullptr || pattern == nullptr || replacement == nullptr || pattern[0] == '\0') return nullptr;
  if (std::strstr(text, pattern) == nullptr) return nullptr;
  const size_t patLen = std::strlen(pattern);
  const size_t repLen = std::strlen(replacement);
  // A replacement that holds the pattern would be found again without end:
  // then the search goes on after each replacement instead.
  const bool onePass = std::strstr(replacement, pattern) != nullptr;
  // `done` holds the front of the result, in which no occurrence is left;
  // `pending` holds the rest in reverse, so that a replacement is pushed back
  // in front of it and scanned again. The first occurrence of the whole
  // result is the one that ends first, which is found as `done` grows byte
  // by byte; each replacement costs its own length, not the text's.
  std::string done;
  std::string pending(text);
  std::reverse(pending.begin(), pending.end());
  size_t floor = 0;  // one pass: no occurrence may start before this
  size_t replacements = 0;
  while (!pending.empty()) {
    done.push_back(pending.back());
    pending.pop_back();
    if (done.size() < patLen || done.size() - patLen < floor ||
        done.compare(done.size() - patLen, patLen, pattern, patLen) != 0) {
      continue;
    }
    done.resize(done.size() - patLen);
    if (onePass) {
      done.append(replacement, repLen);
      floor = done.size();
      continue;
    }
    // Some replacements that do not hold the pattern still form it again
    // forever with the bytes around them (ab -> bbaa in aab): the result then
    // has no end, and is refused like one that does not fit in memory.
    if (++replacements > kReplaceAllMaxSteps || done.size() + pending.size() + repLen > kReplaceAllMaxBytes) {
      return nullptr;
    }
    pending.append(replacement, repLen);
    std::reverse(pending.end() - static_cast<std::ptrdiff_t>(repLen), pending.end());
  }
  auto* out = static_cast<char*>(std::calloc(done.size() + 1, 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, done.data(), done.size());
  return out;
}

char* ReplaceInto(const char* text, const char* pattern, const char* replacement, char* out, int n) {
  if (text == nullptr || pattern == nullptr || replacement == nullptr || out == nullptr) return nullptr;
  if (text[0] == '\0' || pattern[0] == '\0' || n < 1) return nullptr;
  const size_t room = static_cast<size_t>(n) - 1;
  size_t used = strnlen(out, static_cast<size_t>(n));
  if (used > room) return out;  // out holds no terminated text: leave it
  const size_t patLen = std::strlen(pattern);
  const size_t repLen = std::strlen(replacement);
  const char* p = text;
  while (*p != '\0') {
    if (std::strncmp(p, pattern, patLen) == 0) {
      if (used + repLen > room) break;
      std::memcpy(out + used, replacement, repLen);
      used += repLen;
      p += patLen;
    } else {
      if (used + 1 > room) break;
      out[used++] = *p++;
    }
  }
  out[used] = '\0';
  return out;
}
