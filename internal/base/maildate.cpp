/*
 * Formats a time point as an RFC 5322 header date in UTC, with gmtime_r for the calendar fields
 * and fixed tables for the names.
 */
#include "internal/base/maildate.h"

#include <fmt/format.h>
#include <time.h>

namespace base {

std::string MailDateUTC(std::chrono::system_clock::time_point t) {
  // Fixed English names: the header form does not follow the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t seconds = std::chrono::system_clock::to_time_t(t);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  // tm_wday counts from Sunday as 0 and tm_mon from January as 0, which matches the tables;
  // tm_year counts from 1900.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} +0000", kDays[utc.tm_wday],
                     utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                     utc.tm_sec);
}

}  // namespace base
