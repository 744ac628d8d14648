// printf-style formatting for log lines, faster than the C library's for the
// directives log calls use.
#pragma once

#include <cstdarg>
#include <cstddef>

// Same contract and observable result as the C library's vsnprintf: writes at
// most size-1 characters and a terminating NUL (nothing when size is 0; buf may
// then be null), returns the length the whole output would have had without
// the NUL, or a negative value when the C library's would fail (an invalid
// wide character for %ls/%lc, a width past INT_MAX, output longer than
// INT_MAX). As with vsnprintf, `args` is indeterminate afterwards and the
// caller still ends it with va_end.
//
// Literal text, %% and %d %i %u %x %X %o %c %s %p with the flags - + space # 0,
// digit or * widths and precisions and the lengths hh h l ll z j t are
// formatted here; floating-point, wide-character and %m directives go one at
// a time through the C library, and anything else (positional arguments, %n,
// unknown directives) makes the whole call go through vsnprintf.
int zqlog_vformat(char* buf, size_t size, const char* format, va_list args);
