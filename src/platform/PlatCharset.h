// Character set conversion through iconv, the counterpart of the Windows
// MultiByteToWideChar / WideCharToMultiByte pair. One side of every
// conversion is UTF-16 in native byte order (char16_t); the other side is a
// byte charset named as iconv names it ("UTF-8", "GBK").
//
// Like the Windows calls without flags, neither direction fails on bad
// input: an input byte that does not decode becomes U+FFFD, and a UTF-16
// character that the target cannot hold (a lone surrogate, or a character
// outside a legacy charset) becomes the target's U+FFFD or, where the
// target has none, "?".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace plat {

// Decodes `len` bytes of `charset` into `out` (replaced, not appended).
// False only when the system does not know the charset.
bool DecodeToUtf16(const char* charset, const char* bytes, size_t len, std::u16string* out);

// Encodes `count` UTF-16 units into `out` (replaced, not appended). When
// `charEnds` is given it receives, for every character in turn, the byte
// offset in `out` just after it, so that callers can cut on a whole
// character. False only when the system does not know the charset.
bool EncodeFromUtf16(const char* charset, const char16_t* units, size_t count, std::string* out,
                     std::vector<size_t>* charEnds);

}  // namespace plat
