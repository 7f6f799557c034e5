/*
 * Checks ParseTime against each accepted form and a set of refused texts, and that FormatLongTime
 * output, in UTC and in a zone with a half-hour offset, parses back to the same instant.
 */
#include "internal/store/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace store {
namespace {

using namespace std::chrono;

// Builds the expected instant from UTC fields; cases with an offset give the wall clock already
// shifted, as +0100 turns 14:05:09 into 13:05:09.
Time utc(int y, int mo, int d, int h, int mi, int s, int64_t nanos = 0) {
  return time_point_cast<system_clock::duration>(
      sys_days(year_month_day{year(y), month(static_cast<unsigned>(mo)),
                              day(static_cast<unsigned>(d))}) +
      hours(h) + minutes(mi) + seconds(s) + nanoseconds(nanos));
}

TEST(TimeFormTest, ParsesEveryStoredForm) {
  struct Case {
    std::string text;
    Time want;
  } cases[] = {
      {"2026-03-01 14:05:09.25 +0000 UTC", utc(2026, 3, 1, 14, 5, 9, 250000000)},
      {"2026-03-01 14:05:09 +0100 CET", utc(2026, 3, 1, 13, 5, 9)},
      {"2026-03-01 14:05:09.123456789 -0530 X", utc(2026, 3, 1, 19, 35, 9, 123456789)},
      {"2026-03-01 14:05:09.5 +0000 UTC m=+0.001234", utc(2026, 3, 1, 14, 5, 9, 500000000)},
      {"2026-03-01 14:05:09 +0000", utc(2026, 3, 1, 14, 5, 9)},
      {"2026-03-01 14:05:09", utc(2026, 3, 1, 14, 5, 9)},
      {"2026-03-01T14:05:09", utc(2026, 3, 1, 14, 5, 9)},
      {"2026-03-01T14:05:09Z", utc(2026, 3, 1, 14, 5, 9)},
      {"2026-03-01 14:05:09.75", utc(2026, 3, 1, 14, 5, 9, 750000000)},
      {"2026-03-01T14:05:09.1+02:00", utc(2026, 3, 1, 12, 5, 9, 100000000)},
      {"2026-03-01 14:05:09-07:30", utc(2026, 3, 1, 21, 35, 9)},
      {"2026-03-01 14:05", utc(2026, 3, 1, 14, 5, 0)},
      {"2026-03-01T14:05", utc(2026, 3, 1, 14, 5, 0)},
      {"2026-03-01", utc(2026, 3, 1, 0, 0, 0)},
  };
  // ASSERT stops at the first text that fails to parse, so got is never dereferenced without a
  // value.
  for (const auto& c : cases) {
    auto got = ParseTime(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(TimeFormTest, RefusesTextInNoForm) {
  // Each text breaks one rule: month 13, February 30, hour 25, a dot with no digits, ten fraction
  // digits, a two-digit offset, a zone name without offset, a bare number, slashes, or a ';' in
  // the abbreviation.
  for (const char* text :
       {"", "yesterday", "2026-13-01", "2026-02-30 10:00:00", "2026-03-01 25:00",
        "2026-03-01 14:05:09.", "2026-03-01 14:05:09.1234567890", "2026-03-01 14:05:09 +01",
        "2026-03-01 14:05:09 UTC", "1700000000", "2026/03/01", "2026-03-01 14:05:09 +0000 U;TC"}) {
    auto got = ParseTime(text);
    EXPECT_FALSE(got.has_value()) << text;
  }
}

TEST(TimeFormTest, LongFormRoundTripsInBothZones) {
  const Time t = utc(2026, 3, 1, 14, 5, 9, 250000000);
  EXPECT_EQ(FormatLongTime(t, Zone::kUTC), "2026-03-01 14:05:09.25 +0000 UTC");
  EXPECT_EQ(FormatLongTime(utc(2026, 3, 1, 14, 5, 9), Zone::kUTC), "2026-03-01 14:05:09 +0000 UTC");
  EXPECT_EQ(FormatShortUTC(t), "2026-03-01 14:05:09");

  // TZ is saved, changed and restored with tzset after each change, because localtime_r reads the
  // zone from the process environment; the restore comes before any EXPECT so a failure cannot
  // leave the zone changed for later tests.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "America/St_Johns", 1);  // a half-hour offset
  ::tzset();
  const std::string local = FormatLongTime(t, Zone::kLocal);
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // St. John's is at -0330 on this date: 14:05:09 UTC less 3h30 gives 10:35:09.
  EXPECT_EQ(local, "2026-03-01 10:35:09.25 -0330 NST");
  auto back = ParseTime(local);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
}

}  // namespace
}  // namespace store
