/*
 * Converts between a named byte charset and native-order UTF-16 through iconv, with one Converter
 * owning the descriptor for each call. Decoding converts in chunks and, on a bad or cut-off byte,
 * emits U+FFFD and skips that single byte. Encoding converts one character at a time through
 * EncodeOne, so an unencodable character is replaced on its own and its end offset can be
 * recorded.
 */
#include "platform/PlatCharset.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace plat {
namespace {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
// Native byte order lets iconv's output bytes be copied straight into char16_t storage.
constexpr const char* kNativeUtf16 = "UTF-16BE";
#else
constexpr const char* kNativeUtf16 = "UTF-16LE";
#endif

constexpr char16_t kReplacementChar = 0xFFFD;

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Owns one conversion descriptor.
class Converter {
 public:
  Converter(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
  ~Converter() {
    if (Ok()) iconv_close(m_cd);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool Ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
  iconv_t Get() const { return m_cd; }

 private:
  iconv_t m_cd;
};

// Converts one whole character (1 or 2 units) into `out`; false when the
// target cannot hold it.
bool EncodeOne(iconv_t cd, const char16_t* units, size_t count, std::string* out) {
  char in[4];
  std::memcpy(in, units, count * sizeof(char16_t));
  char buf[16];
  char* inp = in;
  size_t inLeft = count * sizeof(char16_t);
  char* outp = buf;
  size_t outLeft = sizeof buf;
  // Resetting the shift state makes each character convert on its own, independent of the one
  // before.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  // Leftover input means iconv stopped partway through the character, which counts as unencodable.
  if (iconv(cd, &inp, &inLeft, &outp, &outLeft) == static_cast<size_t>(-1) || inLeft != 0) return false;
  // Flushing writes any closing shift sequence a stateful target needs after the character.
  if (iconv(cd, nullptr, nullptr, &outp, &outLeft) == static_cast<size_t>(-1)) return false;
  out->append(buf, static_cast<size_t>(outp - buf));
  return true;
}

}  // namespace

bool DecodeToUtf16(const char* charset, const char* bytes, size_t len, std::u16string* out) {
  Converter conv(kNativeUtf16, charset);
  if (!conv.Ok()) return false;
  out->clear();
  // A fixed buffer is enough: when it fills, iconv stops with E2BIG, the output so far is copied,
  // and the loop goes round again.
  std::vector<char> buf(len * 2 + 16);
  char* inp = const_cast<char*>(bytes);
  size_t inLeft = len;
  while (inLeft > 0) {
    char* outp = buf.data();
    size_t outLeft = buf.size();
    const size_t r = iconv(conv.Get(), &inp, &inLeft, &outp, &outLeft);
    const int err = errno;
    // Only whole UTF-16 units are taken from the produced bytes.
    const size_t produced = static_cast<size_t>(outp - buf.data()) / sizeof(char16_t);
    const size_t start = out->size();
    out->resize(start + produced);
    std::memcpy(&(*out)[start], buf.data(), produced * sizeof(char16_t));
    if (r != static_cast<size_t>(-1)) break;
    if (err == EILSEQ || err == EINVAL) {
      // A byte that starts no valid sequence, or a sequence cut by the end.
      out->push_back(kReplacementChar);
      // Exactly one input byte is skipped, so decoding resumes at the byte after the bad one.
      ++inp;
      --inLeft;
      iconv(conv.Get(), nullptr, nullptr, nullptr, nullptr);
    } else if (err != E2BIG) {
      return false;
    }
  }
  return true;
}

bool EncodeFromUtf16(const char* charset, const char16_t* units, size_t count, std::string* out,
                     std::vector<size_t>* charEnds) {
  Converter conv(charset, kNativeUtf16);
  if (!conv.Ok()) return false;
  std::string replacement;
  // The replacement is encoded once up front; a target with no U+FFFD gets "?".
  if (!EncodeOne(conv.Get(), &kReplacementChar, 1, &replacement)) replacement = "?";
  out->clear();
  if (charEnds) charEnds->clear();
  size_t i = 0;
  while (i < count) {
    size_t take = 1;
    // A lone surrogate is unencodable; only a high surrogate followed by a low one forms a
    // two-unit character.
    bool encodable = !IsHighSurrogate(units[i]) && !IsLowSurrogate(units[i]);
    if (IsHighSurrogate(units[i]) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
      take = 2;
      encodable = true;
    }
    if (!encodable || !EncodeOne(conv.Get(), units + i, take, out)) out->append(replacement);
    // The offset is recorded after a replacement too, so charEnds gets one entry per character.
    if (charEnds) charEnds->push_back(out->size());
    i += take;
  }
  return true;
}

}  // namespace plat
