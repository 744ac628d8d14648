// The base library's clock, sleep and local-time functions.
//
// The millisecond tick is the platform's monotonic 32-bit clock; it wraps
// after about 49.7 days and callers compare ticks by unsigned difference.
// Calendar seconds are UTC seconds since 1970 obtained by converting a local
// wall-clock reading back through the C library, which decides whether
// daylight saving time is in force for that reading.
//
// Text outputs go to caller buffers without a size argument: the caller
// provides at least 32 bytes.
#pragma once

#include <cstdint>
#include <ctime>

// A local wall-clock reading, field by field. Month 1..12, day of week 0 =
// Sunday.
struct ZQSystemTime {
  uint16_t wYear;
  uint16_t wMonth;
  uint16_t wDayOfWeek;
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};

struct ZQTimeVal {
  int32_t tv_sec;
  int32_t tv_usec;
};

struct ZQTimeZone {
  int32_t tz_minuteswest;  // minutes west of UTC in standard time
  int32_t tz_dsttime;      // nonzero when the zone has daylight saving rules
};

// Milliseconds of the monotonic clock, modulo 2^32.
uint32_t ZQ_GetTickMs();

// Sleeps at least `ms` milliseconds.
void ZQ_SleepMs(uint32_t ms);

// Now as calendar seconds (low 32 bits) and the milliseconds of the second.
void ZQ_GetNow(int32_t* seconds, int32_t* milliseconds);

// The current local wall-clock reading.
void ZQ_GetLocalSystemTime(ZQSystemTime* st);

// The local wall-clock reading of calendar `seconds` (milliseconds 0).
// Safe on any thread, unlike ZQ_LocalTime.
void ZQ_LocalSystemTimeOf(int64_t seconds, ZQSystemTime* st);

// Calendar seconds of a local wall-clock reading (milliseconds ignored).
int64_t ZQ_SystemTimeToTime(const ZQSystemTime* st);

// Milliseconds from now until (seconds, milliseconds), 32-bit arithmetic.
int32_t ZQ_MsUntil(int32_t seconds, int32_t milliseconds);

// Broken-down local time of `*seconds`, in the C library's shared result
// area (overwritten by the next call from any thread).
std::tm* ZQ_LocalTime(const int64_t* seconds);

// Calendar seconds of a broken-down local time (the C library's mktime).
int64_t ZQ_MakeTime(std::tm* tm);

// "YYYY-MM-DD hh:mm:ss:ms" of now; the milliseconds take "%02d".
void ZQ_GetNowText(char* text);

// "YYYY-MM-DD" of today.
void ZQ_GetTodayText(char* text);

// "YYYY-MM-DD" of the local date of `seconds`.
void ZQ_DateText(uint32_t seconds, char* text);

// "YYYY-MM-DD hh:mm:ss:ms" of `seconds` and `milliseconds`.
void ZQ_DateTimeText(uint32_t seconds, int32_t milliseconds, char* text);

// Reads "%d-%d-%d %d:%d:%d:%d" (local date and time, milliseconds last).
// Fields missing from the text count as 0, except the milliseconds, which
// stay as the caller set them.
void ZQ_ParseTimeText(const char* text, int32_t* seconds, int32_t* milliseconds);

// Wall-clock time as seconds and microseconds since 1970 (UTC), and the
// local zone's standard offset and daylight flag. Either pointer may be
// null. Returns 0.
int ZQ_GetTimeOfDay(ZQTimeVal* tv, ZQTimeZone* tz);
