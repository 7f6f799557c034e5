/*
 * Converts between Time and the text forms stored in the database. ParseTime trims a trailing "
 * m=..." part and a final "Z", then tries the long form and then the short forms. Each parser
 * walks a Cursor over the text, fills a Fields through readDate, readClock and readOffset, and
 * passes it to toTime, which checks the calendar and the range and shifts by the offset to UTC.
 * The formatters go the other way through gmtime_r or localtime_r, so the local long form depends
 * on the process's TZ setting.
 */
#include "internal/store/timefmt.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdint>
#include <optional>

#include "internal/base/text.h"

namespace store {
namespace {

using namespace std::chrono;

// Reads fixed-width fields from the front of a text.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool AtEnd() const { return text_.empty(); }
  std::string_view Rest() const { return text_; }

  // Consumes the character only when it matches, so a failed Literal leaves the text unchanged and
  // the caller can try another separator, as parseShort does with ' ' and then 'T'.
  bool Literal(char c) {
    if (text_.empty() || text_.front() != c) return false;
    text_.remove_prefix(1);
    return true;
  }
  // Consumes nothing unless all width characters are digits; callers here ask for at most four, so
  // value cannot overflow.
  std::optional<int> Digits(size_t width) {
    if (text_.size() < width) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < width; ++i) {
      const char c = text_[i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    text_.remove_prefix(width);
    return value;
  }
  // ".123456789": up to nine digits as nanoseconds; absent gives 0.
  std::optional<int64_t> Fraction() {
    if (!Literal('.')) return 0;
    int64_t nanos = 0;
    size_t count = 0;
    while (!text_.empty() && text_.front() >= '0' && text_.front() <= '9') {
      // A tenth digit is refused rather than cut off, so nanos stays below one second.
      if (count == 9) return std::nullopt;
      nanos = nanos * 10 + (text_.front() - '0');
      text_.remove_prefix(1);
      ++count;
    }
    if (count == 0) return std::nullopt;
    // Pads to nine places: ".25" is read as 25 over two digits and becomes 250000000 ns.
    for (; count < 9; ++count) nanos *= 10;
    return nanos;
  }

 private:
  std::string_view text_;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int offset_seconds = 0;  // east of UTC
};

bool readDate(Cursor& in, Fields& f) {
  auto y = in.Digits(4);
  if (!y || !in.Literal('-')) return false;
  auto m = in.Digits(2);
  if (!m || !in.Literal('-')) return false;
  auto d = in.Digits(2);
  if (!d) return false;
  f.year = *y, f.month = *m, f.day = *d;
  return true;
}

// "HH:MM", then ":SS" and a fraction when with_seconds allows them.
bool readClock(Cursor& in, Fields& f, bool& had_seconds) {
  auto h = in.Digits(2);
  if (!h || !in.Literal(':')) return false;
  auto mi = in.Digits(2);
  if (!mi) return false;
  f.hour = *h, f.minute = *mi;
  // The ':' after the minutes decides whether seconds follow; without it the clock ends at minutes
  // and second and nanos stay 0.
  had_seconds = in.Literal(':');
  if (!had_seconds) return true;
  auto s = in.Digits(2);
  if (!s) return false;
  auto frac = in.Fraction();
  if (!frac) return false;
  f.second = *s, f.nanos = *frac;
  return true;
}

// "+HH:MM" (colon form) or "+HHMM" (long form).
bool readOffset(Cursor& in, Fields& f, bool with_colon) {
  int sign = 0;
  if (in.Literal('+')) {
    sign = 1;
  } else if (in.Literal('-')) {
    sign = -1;
  } else {
    return false;
  }
  auto h = in.Digits(2);
  if (!h || (with_colon && !in.Literal(':'))) return false;
  auto m = in.Digits(2);
  if (!m || *h > 23 || *m > 59) return false;
  // The sign applies to the whole sum: "-0530" gives -(5*3600 + 30*60) = -19800.
  f.offset_seconds = sign * (*h * 3600 + *m * 60);
  return true;
}

std::optional<Time> toTime(const Fields& f) {
  const year_month_day date{year(f.year), month(static_cast<unsigned>(f.month)),
                            day(static_cast<unsigned>(f.day))};
  // year_month_day::ok refuses impossible dates such as 2026-02-30, and month 13 fails the same
  // check.
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  // Whole seconds first: the clock counts nanoseconds in 64 bits, so only
  // the years 1678 to 2261 fit, and a date outside them must be refused
  // before it is converted, not wrapped around.
  const sys_seconds whole = sys_days(date) + hours(f.hour) + minutes(f.minute) + seconds(f.second) -
                            seconds(f.offset_seconds);
  // The bounds sit one whole second inside the clock's range, so adding a fraction of under a
  // second on the return line cannot pass Time::max. The offset is already subtracted, so 14:05:09
  // at -0530 is checked as 19:35:09 UTC.
  constexpr sys_seconds kEarliest = ceil<seconds>(Time::min()) + seconds(1);
  constexpr sys_seconds kLatest = floor<seconds>(Time::max()) - seconds(1);
  if (whole < kEarliest || whole > kLatest) return std::nullopt;
  return time_point_cast<system_clock::duration>(whole) + nanoseconds(f.nanos);
}

// The long form: date, time with optional fraction, " +HHMM", then an
// optional zone abbreviation (which carries no information beyond the offset).
std::optional<Time> parseLong(std::string_view text) {
  Cursor in(text);
  Fields f;
  bool had_seconds = false;
  // This form requires seconds; a clock ending at minutes fails here and is tried by parseShort,
  // which allows nothing after minutes.
  if (!readDate(in, f) || !in.Literal(' ') || !readClock(in, f, had_seconds) || !had_seconds ||
      !in.Literal(' ') || !readOffset(in, f, false)) {
    return std::nullopt;
  }
  if (!in.AtEnd()) {
    if (!in.Literal(' ')) return std::nullopt;
    // The abbreviation is only checked for its characters and never read, so "X" and "NST" both
    // pass while "U;TC" is refused.
    for (char c : in.Rest()) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '-';
      if (!ok) return std::nullopt;
    }
  }
  return toTime(f);
}

// The short forms: a date alone, or a date, " " or "T", and a clock with
// optional seconds; with seconds an optional fraction and "+HH:MM" offset.
std::optional<Time> parseShort(std::string_view text) {
  Cursor in(text);
  Fields f;
  if (!readDate(in, f)) return std::nullopt;
  // A bare date gives midnight UTC.
  if (in.AtEnd()) return toTime(f);
  if (!in.Literal(' ') && !in.Literal('T')) return std::nullopt;
  bool had_seconds = false;
  if (!readClock(in, f, had_seconds)) return std::nullopt;
  // The offset follows the seconds with no space, as in "14:05:09-07:30"; after a clock without
  // seconds any leftover text fails the next check.
  if (had_seconds && !in.AtEnd() && !readOffset(in, f, true)) return std::nullopt;
  if (!in.AtEnd()) return std::nullopt;
  return toTime(f);
}

}  // namespace

std::string FormatLongTime(Time t, Zone zone) {
  // floor, unlike a cast toward zero, keeps nanos non-negative for times before 1970.
  const auto secs = floor<seconds>(t);
  const int64_t nanos = duration_cast<nanoseconds>(t - secs).count();
  const time_t whole = system_clock::to_time_t(secs);
  tm parts{};
  if (zone == Zone::kUTC) {
    gmtime_r(&whole, &parts);
  } else {
    localtime_r(&whole, &parts);
  }
  std::string out =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  if (nanos != 0) {
    // Nine digits with the trailing zeros trimmed: 250000000 gives ".25"; a whole second gets no
    // fraction at all.
    std::string fraction = fmt::format("{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  // tm_gmtoff is seconds east of UTC; -12600 prints as "-0330".
  const long offset = zone == Zone::kUTC ? 0 : parts.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  out += fmt::format(" {}{:02}{:02}", offset < 0 ? '-' : '+', magnitude / 3600,
                     (magnitude % 3600) / 60);
  // A null or empty local abbreviation leaves the text ending at the offset, which parseLong still
  // accepts.
  const char* abbreviation = zone == Zone::kUTC ? "UTC" : parts.tm_zone;
  if (abbreviation != nullptr && *abbreviation != '\0') out += fmt::format(" {}", abbreviation);
  return out;
}

std::string FormatShortUTC(Time t) {
  // The fraction is dropped by flooring, so the short form never rounds up to the next second.
  const time_t whole = system_clock::to_time_t(floor<seconds>(t));
  tm parts{};
  gmtime_r(&whole, &parts);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

base::Result<Time> ParseTime(std::string_view text) {
  std::string_view value = text;
  // The error below quotes the text as given, not the trimmed value.
  if (const size_t monotonic = value.find(" m="); monotonic != std::string_view::npos) {
    value = value.substr(0, monotonic);
  }
  if (!value.empty() && value.back() == 'Z') value.remove_suffix(1);
  // Each parser starts its own Cursor, so a failed long parse leaves nothing consumed for the
  // short one.
  if (auto t = parseLong(value)) return *t;
  if (auto t = parseShort(value)) return *t;
  return base::Fail(fmt::format("unrecognised time value {}", base::Quote(text)));
}

}  // namespace store
