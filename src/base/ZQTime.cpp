// Clock, sleep and local-time functions.
//
// Where it departs from the obvious: local readings are converted back to
// calendar seconds with the daylight-saving flag left to the C library (-1),
// so a summer reading converts to the true instant. ZQ_GetNow keeps the flag
// of the reading itself, which also settles the repeated hour in autumn.
#include "base/ZQTime.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/PlatTime.h"

namespace {

constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kUsPerSecond = 1000000;

// Converts with the re-entrant localtime_r into a local tm, so the result is not shared between
// callers the way the pointer returned by ZQ_LocalTime is.
std::tm localTm(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm lt{};
  localtime_r(&t, &lt);
  return lt;
}

// Takes a full year and a 1-based month and shifts them to the tm bases. mktime normalises fields
// out of range, so month 13 becomes January of the next year and day 0 the last day of the month
// before. It returns -1 when the time cannot be represented.
int64_t convertLocal(int year, int month, int day, int hour, int minute, int second, int isdst) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = isdst;
  return static_cast<int64_t>(std::mktime(&tm));
}

// One reading of the wall clock: calendar seconds, milliseconds and the
// broken-down local time of those seconds.
void fillSystemTime(const std::tm& lt, int32_t milliseconds, ZQSystemTime* st) {
  st->wYear = static_cast<uint16_t>(lt.tm_year + 1900);
  st->wMonth = static_cast<uint16_t>(lt.tm_mon + 1);
  st->wDayOfWeek = static_cast<uint16_t>(lt.tm_wday);
  st->wDay = static_cast<uint16_t>(lt.tm_mday);
  st->wHour = static_cast<uint16_t>(lt.tm_hour);
  st->wMinute = static_cast<uint16_t>(lt.tm_min);
  st->wSecond = static_cast<uint16_t>(lt.tm_sec);
  st->wMilliseconds = static_cast<uint16_t>(milliseconds);
}

// A single wall-clock reading feeds both parts, so seconds and milliseconds always agree;
// 1700000000123 ms splits into 1700000000 s and 123 ms.
void readNow(int64_t& seconds, int32_t& milliseconds, std::tm& lt) {
  const int64_t nowMs = plat::WallTimeMs();
  seconds = nowMs / kMsPerSecond;
  milliseconds = static_cast<int32_t>(nowMs % kMsPerSecond);
  lt = localTm(seconds);
}

// The milliseconds use %02d, so 5 prints as "05" and 123 as "123". With three digits the text
// takes 24 bytes including the NUL, and sprintf does not check the caller's buffer.
void printDateTime(const std::tm& lt, int32_t milliseconds, char* text) {
  std::sprintf(text, "%04d-%02d-%02d %02d:%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1,
               lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, milliseconds);
}

void printDate(const std::tm& lt, char* text) {
  std::sprintf(text, "%04d-%02d-%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
}

}  // namespace

uint32_t ZQ_GetTickMs() { return plat::TickMs(); }

void ZQ_SleepMs(uint32_t ms) { plat::SleepMs(ms); }

void ZQ_GetLocalSystemTime(ZQSystemTime* st) {
  if (st == nullptr) return;
  int64_t seconds = 0;
  int32_t ms = 0;
  std::tm lt{};
  readNow(seconds, ms, lt);
  fillSystemTime(lt, ms, st);
}

void ZQ_GetNow(int32_t* seconds, int32_t* milliseconds) {
  int64_t now = 0;
  int32_t ms = 0;
  std::tm lt{};
  readNow(now, ms, lt);
  const int64_t t = convertLocal(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
                                 lt.tm_min, lt.tm_sec, lt.tm_isdst);
  // Only the low 32 bits of the calendar seconds are kept, matching the 32-bit second counts used
  // throughout this file.
  if (seconds != nullptr) *seconds = static_cast<int32_t>(static_cast<uint32_t>(t));
  if (milliseconds != nullptr) *milliseconds = ms;
}

int64_t ZQ_SystemTimeToTime(const ZQSystemTime* st) {
  if (st == nullptr) return -1;
  return convertLocal(st->wYear, st->wMonth, st->wDay, st->wHour, st->wMinute, st->wSecond, -1);
}

int32_t ZQ_MsUntil(int32_t seconds, int32_t milliseconds) {
  int32_t nowSeconds = 0;
  int32_t nowMs = 0;
  ZQ_GetNow(&nowSeconds, &nowMs);
  // Unsigned arithmetic wraps like the 32-bit words it models.
  const uint32_t d = (static_cast<uint32_t>(seconds) - static_cast<uint32_t>(nowSeconds)) * 1000u +
                     static_cast<uint32_t>(milliseconds) - static_cast<uint32_t>(nowMs);
  // The difference is taken as 32-bit words. A target 2 s ahead at 100 ms, with now at 900 ms,
  // gives 2*1000 + 100 - 900 = 1200. A target 1 s in the past with equal milliseconds wraps to
  // -1000. Gaps beyond about 24.8 days no longer fit.
  return static_cast<int32_t>(d);
}

std::tm* ZQ_LocalTime(const int64_t* seconds) {
  if (seconds == nullptr) return nullptr;
  const time_t t = static_cast<time_t>(*seconds);
  // std::localtime returns static storage that the next call may overwrite.
  return std::localtime(&t);
}

int64_t ZQ_MakeTime(std::tm* tm) {
  if (tm == nullptr) return -1;
  return static_cast<int64_t>(std::mktime(tm));
}

void ZQ_GetNowText(char* text) {
  int32_t seconds = 0;
  int32_t ms = 0;
  ZQ_GetNow(&seconds, &ms);
  // The cast through uint32_t turns a wrapped, negative 32-bit second count back into its unsigned
  // value before it is widened for localTm.
  printDateTime(localTm(static_cast<uint32_t>(seconds)), ms, text);
}

void ZQ_GetTodayText(char* text) {
  int32_t seconds = 0;
  int32_t ms = 0;
  ZQ_GetNow(&seconds, &ms);
  printDate(localTm(static_cast<uint32_t>(seconds)), text);
}

void ZQ_DateText(uint32_t seconds, char* text) { printDate(localTm(seconds), text); }

void ZQ_LocalSystemTimeOf(int64_t seconds, ZQSystemTime* st) {
  if (st == nullptr) return;
  fillSystemTime(localTm(seconds), 0, st);
}

void ZQ_DateTimeText(uint32_t seconds, int32_t milliseconds, char* text) {
  printDateTime(localTm(seconds), milliseconds, text);
}

void ZQ_ParseTimeText(const char* text, int32_t* seconds, int32_t* milliseconds) {
  if (text == nullptr) return;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // sscanf stops at the first field it cannot read. Fields it never reaches stay 0, and a text
  // without the millisecond field leaves *milliseconds as the caller passed it.
  int ms = milliseconds != nullptr ? *milliseconds : 0;
  std::sscanf(text, "%d-%d-%d %d:%d:%d:%d", &year, &month, &day, &hour, &minute, &second, &ms);
  if (milliseconds != nullptr) *milliseconds = ms;
  const int64_t t = convertLocal(year, month, day, hour, minute, second, -1);
  if (seconds != nullptr) *seconds = static_cast<int32_t>(static_cast<uint32_t>(t));
}

// Always returns 0. The microseconds come from the system clock rather than from plat::WallTimeMs.
int ZQ_GetTimeOfDay(ZQTimeVal* tv, ZQTimeZone* tz) {
  if (tv != nullptr) {
    const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    tv->tv_sec = static_cast<int32_t>(us / kUsPerSecond);
    tv->tv_usec = static_cast<int32_t>(us % kUsPerSecond);
  }
  if (tz != nullptr) {
    static std::once_flag s_zoneRead;
    // tzset fills the C library's timezone and daylight globals before they are read. call_once
    // runs it only for the first call, and concurrent first callers wait until it has finished.
    std::call_once(s_zoneRead, [] { tzset(); });
    // timezone holds seconds west of UTC, so dividing by 60 gives minutes west: -3600 becomes -60.
    tz->tz_minuteswest = static_cast<int32_t>(timezone / 60);
    tz->tz_dsttime = daylight;
  }
  return 0;
}
