// Text conversion between UTF-8, the ANSI code page and UTF-16, a UTF-8
// well-formedness test and small string jobs.
//
// On this system the ANSI code page is UTF-8 (kAnsiCharset). UTF-16 text is
// char16_t in native byte order. Narrow lengths count bytes, wide lengths
// UTF-16 units; a source length of -1 means "up to and including the
// terminating NUL". Buffer sizes given by callers include the terminator.
//
// Conversions never fail on bad input: undecodable bytes become U+FFFD and
// characters the target cannot hold become U+FFFD (or "?").
//
// Result ownership: "New" functions return a malloc'ed buffer the caller
// frees with free(). "Temp" functions return a buffer from a ring of 8 slots
// owned by that function: it stays valid until the same function has been
// called 8 more times, and the caller never frees it.
#pragma once

#include <string>

constexpr const char* kAnsiCharset = "UTF-8";

// Bounded converters into a caller buffer of n units. With n > 0 the first
// unit is set to 0 at once; n == 1 gives 0. Without an output buffer, with
// n <= 0 or with a source length of 0 they return the size a full conversion
// needs (0 for a source length of 0). Otherwise they return the units written
// without the terminator, which is always written; when the buffer is too
// small the text is cut on a whole character.
int WideToUtf8(int n, char* out, const char16_t* wide, int wideLen);
int Utf8ToWide(const char* utf8, int n, char16_t* out, int byteLen);
int AnsiToWide(const char* ansi, int n, char16_t* out, int byteLen);
int WideToAnsi(int n, char* out, const char16_t* wide, int wideLen);

// Allocating converters: null for a null source, or when the result would
// need 0x7FFFFFFF units or more.
char16_t* Utf8ToWideNew(const char* utf8, int byteLen);
char16_t* Utf8ToWideTemp(const char* utf8, int byteLen);
char* WideToUtf8New(const char16_t* wide, int wideLen);
char* WideToUtf8Temp(const char16_t* wide, int wideLen);
char16_t* AnsiToWideNew(const char* ansi, int byteLen);
char16_t* AnsiToWideTemp(const char* ansi, int byteLen);
char* WideToAnsiNew(const char16_t* wide, int wideLen);
char* WideToAnsiTemp(const char16_t* wide, int wideLen);
// Through UTF-16: ANSI -> UTF-16 -> UTF-8 and back.
char* AnsiToUtf8New(const char* ansi, int byteLen);
char* AnsiToUtf8Temp(const char* ansi, int byteLen);
char* Utf8ToAnsiNew(const char* utf8, int byteLen);
char* Utf8ToAnsiTemp(const char* utf8, int byteLen);
// A terminated copy of `len` units of `wide` (-1: up to its NUL).
char16_t* WideCopyTemp(const char16_t* wide, int len);

// Replace the target by the conversion of the whole source; true on success.
bool AnsiToWideString(std::u16string& wide, const std::string& narrow);
bool WideToAnsiString(std::string& narrow, const std::u16string& wide);

// 1 when the NUL-terminated text is well-formed by lead bytes: 0x01-0x7F
// alone, 0x80-0xDF start 2 bytes, up to 0xEF 3, up to 0xF7 4, up to 0xFB 5,
// up to 0xFD 6; 0xFE and 0xFF are invalid; following bytes lie in 0x80-0xBF.
// Overlong forms and surrogates pass. 0 otherwise, with the offset of the bad
// sequence's lead byte in *badPos when badPos is given.
int IsValidUtf8(const char* text, int* badPos);
// Cuts the text (writes a NUL) at the first bad sequence: 1 when cut, else 0.
int CutAtInvalidUtf8(char* text);
// Characters of the text that fit whole within `budget` bytes (-1: no limit;
// 0 for a budget of 0 or an empty text); -1 for a malformed sequence met
// within the budget.
int Utf8CharCount(const char* text, int budget);

// Tokeniser over one separator byte, like strtok_r: a non-null text restarts
// at it; separators are skipped, the token is cut with a NUL and the next
// call continues after it. Null when no token is left.
char* NextToken(char* text, char** save, char sep);
// Copies at most n - 1 bytes and terminates; the bytes copied (0 for n <= 0).
int CopyBounded(char* out, int n, const char* text);
// True when every byte is a decimal digit (also for ""); false for null.
bool IsAllDigits(const char* text);
// The value of a text of digits only (INT_MAX when it is larger); 0 for a
// null text or one with any other byte.
int DigitsToInt(const char* text);
int WideDigitsToInt(const char16_t* wide);
// Copies into out (n bytes) the ANSI form of text when it is well-formed
// UTF-8, else text unchanged, cut to n - 1 bytes. out, or null for a null
// argument or n <= 0.
char* CopyAsAnsi(char* out, int n, const char* text);

// The text after replacing the first occurrence of the pattern again and
// again, each search starting at the front, until none is left; when the
// replacement itself holds the pattern every occurrence is replaced once,
// left to right. A zero-filled malloc'ed buffer (caller frees), or null when
// the pattern is empty or absent, or memory is short; a result that would grow
// beyond 16 MiB or take more than 16 Mi replacements (a replacement that forms
// the pattern anew forever with its neighbours) counts as memory short.
char* ReplaceAll(const char* text, const char* pattern, const char* replacement);
// Appends to the terminated text in out (n bytes) the text with each
// occurrence of the pattern replaced, piece by piece (a byte or a whole
// replacement), while the next piece fits in n - 1 bytes. out, or null when
// an argument is null, the text or the pattern is empty, or n < 1.
char* ReplaceInto(const char* text, const char* pattern, const char* replacement, char* out, int n);
