/*
 * Checks the time helpers: a 32-bit millisecond tick that wraps, conversions between local
 * readings and epoch seconds across zones and daylight saving, the text forms of dates and times,
 * and parsing them back. Local results are fixed by pinning the zone with ZQScopedTimeZone for
 * each test. The tick is moved with plat::SetTickOffsetMs, and the old offset is restored before
 * any check so a failure leaves no shifted clock.
 */
#include "base/ZQTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "ZQTestDir_test_helper.h"
#include "platform/PlatTime.h"

namespace {

TEST(ZQTimeTest, TickWrapsPastTheTopOfThirtyTwoBitsAndSleepLastsAtLeastItsTime) {
  const uint32_t oldOffset = plat::TickOffsetMs();
  const uint32_t raw = plat::TickMs() - oldOffset;
  // Since the tick is raw plus offset, this offset makes the tick read 2^32 − 10 = 0xFFFFFFF6, and
  // the 30 ms sleep carries it past zero.
  plat::SetTickOffsetMs(0u - raw - 10u);  // about 10 ms before the wrap
  const uint32_t before = ZQ_GetTickMs();
  ZQ_SleepMs(30);
  const uint32_t after = ZQ_GetTickMs();
  plat::SetTickOffsetMs(oldOffset);
  EXPECT_GT(before, 0xFFFF0000u);
  EXPECT_LT(after, before);  // wrapped
  // Unsigned subtraction gives the true elapsed time across the wrap. For example, an after of 20
  // minus a before of 0xFFFFFFF6 is 30.
  EXPECT_GE(static_cast<uint32_t>(after - before), 30u);
}

struct SummerZoneCase {
  const char* name;
  const char* zone;
  int64_t summerNoon;  // 2024-07-01 12:00:00 local
  int64_t winterNoon;  // 2024-01-15 12:00:00 local
  // Minutes west of UTC outside daylight time, so a zone east of Greenwich is negative: Berlin is
  // −60 and New York 300.
  int minutesWest;
};

class ZQTimeZoneTest : public ::testing::TestWithParam<SummerZoneCase> {};

TEST_P(ZQTimeZoneTest, LocalReadingsConvertToTheTrueInstantInSummerAndWinter) {
  const SummerZoneCase& c = GetParam();
  ZQScopedTimeZone zone(c.zone);

  // The fourth field is the day of the month, 1 here and 15 for the winter reading.
  const ZQSystemTime summer{2024, 7, 1, 1, 12, 0, 0, 0};
  const ZQSystemTime winter{2024, 1, 1, 15, 12, 0, 0, 0};
  EXPECT_EQ(ZQ_SystemTimeToTime(&summer), c.summerNoon);
  EXPECT_EQ(ZQ_SystemTimeToTime(&winter), c.winterNoon);

  int32_t seconds = 0;
  int32_t ms = 0;
  // The last field of the text is milliseconds. ":7" yields 7, and formatting prints it back as
  // "07".
  ZQ_ParseTimeText("2024-07-01 12:00:00:7", &seconds, &ms);
  EXPECT_EQ(seconds, c.summerNoon);
  EXPECT_EQ(ms, 7);
  char text[64];
  ZQ_DateTimeText(static_cast<uint32_t>(seconds), ms, text);
  EXPECT_STREQ(text, "2024-07-01 12:00:00:07");
  ZQ_DateText(static_cast<uint32_t>(c.winterNoon), text);
  EXPECT_STREQ(text, "2024-01-15");

  ZQ_GetNow(&seconds, &ms);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Allows 2 s of drift between the two reads of the clock.
  EXPECT_LE(std::llabs(static_cast<int64_t>(seconds) - now), 2);
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 1000);

  ZQ_GetNowText(text);
  int32_t parsed = 0;
  ZQ_ParseTimeText(text, &parsed, &ms);
  EXPECT_LE(std::llabs(static_cast<int64_t>(parsed) - now), 2) << text;

  ZQTimeZone tz{};
  EXPECT_EQ(ZQ_GetTimeOfDay(nullptr, &tz), 0);
  EXPECT_EQ(tz.tz_minuteswest, c.minutesWest);
  // Both zones keep daylight saving, so the flag is set.
  EXPECT_NE(tz.tz_dsttime, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Zones, ZQTimeZoneTest,
    ::testing::Values(SummerZoneCase{"Berlin", "Europe/Berlin", 1719828000, 1705316400, -60},
                      SummerZoneCase{"NewYork", "America/New_York", 1719849600, 1705338000, 300}),
    [](const ::testing::TestParamInfo<SummerZoneCase>& info) { return std::string(info.param.name); });

TEST(ZQTimeTest, TextsPadFieldsAndPrintMillisecondsWithAtLeastTwoDigits) {
  ZQScopedTimeZone zone("UTC");
  struct Row {
    const char* name;
    uint32_t seconds;
    int32_t ms;
    const char* dateTime;
    const char* date;
  };
  const Row rows[] = {
      {"three ms", 1719828000u, 3, "2024-07-01 10:00:00:03", "2024-07-01"},
      {"three digits", 1719828000u, 123, "2024-07-01 10:00:00:123", "2024-07-01"},
      {"single digit fields", 1704164646u, 0, "2024-01-02 03:04:06:00", "2024-01-02"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    char text[64];
    ZQ_DateTimeText(row.seconds, row.ms, text);
    EXPECT_STREQ(text, row.dateTime);
    ZQ_DateText(row.seconds, text);
    EXPECT_STREQ(text, row.date);
  }
  char today[32];
  char now[64];
  ZQ_GetTodayText(today);
  ZQ_GetNowText(now);
  EXPECT_EQ(std::string(now).substr(0, 10), today);  // unless midnight passed in between
}

TEST(ZQTimeTest, ParseKeepsTheCallersMillisecondsWhenTheTextLacksThem) {
  ZQScopedTimeZone zone("UTC");
  int32_t seconds = 0;
  int32_t ms = 55;
  ZQ_ParseTimeText("2024-07-01 10:00:00", &seconds, &ms);
  EXPECT_EQ(seconds, 1719828000);
  EXPECT_EQ(ms, 55);
}

TEST(ZQTimeTest, LocalSystemTimeOfSecondsFollowsTheZone) {
  struct Row {
    const char* name;
    const char* zone;
    uint16_t day, hour;
  };
  // 10:00:59 UTC becomes 19:00:59 nine hours east and 00:00:59 ten hours west, all on the same
  // day. In POSIX TZ strings the offset counts west as positive.
  const Row rows[] = {{"utc", "UTC", 1, 10}, {"nine hours east", "JST-9", 1, 19}, {"ten hours west", "HST10", 1, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ZQScopedTimeZone zone(r.zone);
    ZQSystemTime st{};
    ZQ_LocalSystemTimeOf(1719828000 + 59, &st);  // 2024-07-01 10:00:59 UTC
    EXPECT_EQ(st.wYear, 2024);
    EXPECT_EQ(st.wMonth, 7);
    EXPECT_EQ(st.wDay, r.day);
    EXPECT_EQ(st.wHour, r.hour);
    EXPECT_EQ(st.wMinute, 0);
    EXPECT_EQ(st.wSecond, 59);
  }
}

TEST(ZQTimeTest, MsUntilCountsFromNowAndLocalTimeRoundTripsThroughMakeTime) {
  int32_t seconds = 0;
  int32_t ms = 0;
  ZQ_GetNow(&seconds, &ms);
  // The window is from 8000 to 10000 ms because some time passes before ZQ_MsUntil reads the
  // clock, so it returns a little under 10000.
  const int32_t until = ZQ_MsUntil(seconds + 10, ms);
  EXPECT_GT(until, 8000);
  EXPECT_LE(until, 10000);

  const int64_t t = 1719828000;
  std::tm* lt = ZQ_LocalTime(&t);
  ASSERT_NE(lt, nullptr);
  // ZQ_MakeTime undoes ZQ_LocalTime in whatever zone is current, so this round trip holds without
  // a pinned zone.
  EXPECT_EQ(ZQ_MakeTime(lt), t);

  ZQTimeVal tv{};
  EXPECT_EQ(ZQ_GetTimeOfDay(&tv, nullptr), 0);
  EXPECT_LE(std::llabs(static_cast<int64_t>(tv.tv_sec) - static_cast<int64_t>(std::time(nullptr))), 2);
  EXPECT_GE(tv.tv_usec, 0);
  EXPECT_LT(tv.tv_usec, 1000000);
}

}  // namespace
