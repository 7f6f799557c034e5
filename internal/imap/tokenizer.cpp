/*
 * Reads IMAP syntax elements off the front of the remaining input rest_. Each reader returns its
 * value on success and removes exactly the text it consumed. Quoted, Literal, Atom, Number and
 * DateTime change nothing until they succeed, while parenList and Date restore a saved view when
 * they fail. The free helpers beside the readers check the shapes of dates and sequence sets and
 * turn calendar dates into day counts.
 */
#include "internal/imap/tokenizer.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "internal/base/text.h"
#include "internal/imap/parse.h"

namespace imap {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isCTL(char c) {
  // Cast to unsigned so that bytes 0x80 and above, which are negative as char, are not taken for
  // controls and so count as atom characters.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// ATOM-CHAR: anything but the atom-specials ( ) { SP CTL % * " \ ].
bool isAtomChar(char c) {
  switch (c) {
    case '(':
    case ')':
    case '{':
    case ' ':
    case '%':
    case '*':
    case '"':
    case '\\':
    case ']':
      return false;
    default:
      return !isCTL(c);
  }
}

// False for empty text, which lets callers take the first character or dereference parseDecimal
// afterwards.
bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
}

}  // namespace

// True only for a real calendar day, so 29-Feb-2023 and day 0 are rejected.
bool isValidDay(int year, unsigned month, unsigned day) {
  return std::chrono::year_month_day{std::chrono::year(year), std::chrono::month(month),
                                     std::chrono::day(day)}
      .ok();
}

// Days since 1970-01-01, negative before it: 02-Jan-1970 gives 1.
int64_t daysFromCivil(int year, unsigned month, unsigned day) {
  using namespace std::chrono;
  return sys_days(year_month_day{std::chrono::year(year), std::chrono::month(month),
                                 std::chrono::day(day)})
      .time_since_epoch()
      .count();
}

// Month names are matched case-insensitively; 0 means unknown, and callers treat it as failure.
unsigned monthNumber(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (base::EqualFold(name, kMonths[i])) return static_cast<unsigned>(i + 1);
  }
  return 0;
}

// Accepts "d-Mon-yyyy" or "dd-Mon-yyyy": "1-Feb-1970" gives 31. A third dash falls into the year
// text and fails the digit check.
std::optional<int64_t> parseDate(std::string_view text) {
  const size_t dash1 = text.find('-');
  if (dash1 == std::string_view::npos) return std::nullopt;
  const size_t dash2 = text.find('-', dash1 + 1);
  if (dash2 == std::string_view::npos) return std::nullopt;
  const std::string_view dayText = text.substr(0, dash1);
  const std::string_view yearText = text.substr(dash2 + 1);
  if (dayText.size() > 2 || yearText.size() != 4 || !allDigits(dayText) || !allDigits(yearText)) {
    return std::nullopt;
  }
  // These dereferences are safe because the text is at most two or four digits.
  const unsigned day = *parseDecimal<unsigned>(dayText);
  const int year = *parseDecimal<int>(yearText);
  const unsigned month = monthNumber(text.substr(dash1 + 1, dash2 - dash1 - 1));
  if (month == 0 || !isValidDay(year, month, day)) return std::nullopt;
  return daysFromCivil(year, month, day);
}

// Checks only the shape of each comma-separated part: a number, "*", or two of them joined by a
// colon. Zero, a leading zero, an empty part, "1:2:3" and values beyond 32 bits all fail. The
// mailbox is not consulted.
bool isSequenceSet(std::string_view text) {
  if (text.empty()) return false;
  for (const std::string& part : base::Split(text, ',')) {
    const std::string_view p = part;
    const size_t colon = p.find(':');
    const std::string_view ends[2] = {p.substr(0, colon),
                                      colon == std::string_view::npos ? p : p.substr(colon + 1)};
    for (std::string_view end : ends) {
      if (end == "*") continue;
      if (!allDigits(end) || end.front() == '0' || !parseDecimal<uint32_t>(end)) return false;
    }
  }
  return true;
}

bool Tokenizer::Char(char c) {
  if (!Peek(c)) return false;
  rest_.remove_prefix(1);
  return true;
}

bool Tokenizer::Blanks() {
  // The min turns npos into the remaining length when only blanks are left.
  const size_t n = std::min(rest_.find_first_not_of(" \t"), rest_.size());
  rest_.remove_prefix(n);
  return n > 0;
}

bool Tokenizer::OnlyBlanksLeft() const {
  return rest_.find_first_not_of(" \t") == std::string_view::npos;
}

// One or more ATOM-CHARs; ']' stops the atom, unlike in AString.
std::optional<std::string> Tokenizer::Atom() {
  size_t n = 0;
  while (n < rest_.size() && isAtomChar(rest_[n])) ++n;
  if (n == 0) return std::nullopt;
  std::string atom(rest_.substr(0, n));
  rest_.remove_prefix(n);
  return atom;
}

// A backslash takes the next byte as it is. CR, LF or NUL fail even when escaped, and so does a
// missing closing quote.
std::optional<std::string> Tokenizer::Quoted() {
  if (!Peek('"')) return std::nullopt;
  std::string value;
  for (size_t i = 1; i < rest_.size(); ++i) {
    char c = rest_[i];
    if (c == '"') {
      rest_.remove_prefix(i + 1);
      return value;
    }
    if (c == '\\') {
      if (++i >= rest_.size()) break;
      c = rest_[i];
    }
    if (c == '\r' || c == '\n' || c == '\0') break;
    value.push_back(c);
  }
  return std::nullopt;
}

// Accepts "{n}" or "{n+}" followed by CRLF and n bytes that must already be present: "{3}\r\nabc
// x" gives "abc" and leaves " x". The size check after starts_with cannot underflow, because that
// check guarantees at least two bytes.
std::optional<std::string> Tokenizer::Literal() {
  if (!Peek('{')) return std::nullopt;
  const size_t close = rest_.find('}');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view digits = rest_.substr(1, close - 1);
  if (digits.ends_with('+')) digits.remove_suffix(1);
  if (!allDigits(digits)) return std::nullopt;
  const auto size = parseDecimal<size_t>(digits);
  const std::string_view after = rest_.substr(close + 1);
  if (!size || !after.starts_with("\r\n") || after.size() - 2 < *size) return std::nullopt;
  std::string value(after.substr(2, *size));
  rest_ = after.substr(2 + *size);
  return value;
}

std::optional<std::string> Tokenizer::String() {
  if (Peek('"')) return Quoted();
  return Literal();
}

// Either a quoted or literal string, or a run of atom characters that may also contain ']'.
std::optional<std::string> Tokenizer::AString() {
  if (Peek('"') || Peek('{')) return String();
  size_t n = 0;
  while (n < rest_.size() && (isAtomChar(rest_[n]) || rest_[n] == ']')) ++n;
  if (n == 0) return std::nullopt;
  std::string value(rest_.substr(0, n));
  rest_.remove_prefix(n);
  return value;
}

// The outer nullopt means a parse failure; an empty inner value means NIL. NIL must be a whole
// word in any case, so "NILS" falls through to String and fails.
std::optional<std::optional<std::string>> Tokenizer::NString() {
  if (rest_.size() >= 3 && base::EqualFold(rest_.substr(0, 3), "NIL") &&
      (rest_.size() == 3 || !isAtomChar(rest_[3]))) {
    rest_.remove_prefix(3);
    return std::optional<std::string>();
  }
  auto value = String();
  if (!value) return std::nullopt;
  return std::optional<std::string>(std::move(*value));
}

std::optional<std::string> Tokenizer::Mailbox() {
  auto name = AString();
  if (!name) return std::nullopt;
  return normalizeMailbox(std::move(*name));
}

// Like AString, but the unquoted form may also contain the % and * wildcards.
std::optional<std::string> Tokenizer::ListMailbox() {
  if (Peek('"') || Peek('{')) return String();
  size_t n = 0;
  while (n < rest_.size() &&
         (isAtomChar(rest_[n]) || rest_[n] == '%' || rest_[n] == '*' || rest_[n] == ']')) {
    ++n;
  }
  if (n == 0) return std::nullopt;
  std::string value(rest_.substr(0, n));
  rest_.remove_prefix(n);
  return value;
}

std::optional<std::string> Tokenizer::Word(std::string_view stops) {
  size_t n = 0;
  // Stops at a blank or at any character in `stops`.
  while (n < rest_.size() && !isBlank(rest_[n]) && stops.find(rest_[n]) == std::string_view::npos) {
    ++n;
  }
  if (n == 0) return std::nullopt;
  std::string value(rest_.substr(0, n));
  rest_.remove_prefix(n);
  return value;
}

std::optional<uint32_t> Tokenizer::Number() {
  size_t n = 0;
  while (n < rest_.size() && isDigit(rest_[n])) ++n;
  // The leading digit run is consumed only when parseDecimal accepts it.
  auto value = parseDecimal<uint32_t>(rest_.substr(0, n));
  if (!value) return std::nullopt;
  rest_.remove_prefix(n);
  return value;
}

std::optional<uint32_t> Tokenizer::NzNumber() {
  // Any leading zero is refused, so both "0" and "012" fail.
  if (Peek('0')) return std::nullopt;
  return Number();
}

std::optional<std::string> Tokenizer::SequenceSet() {
  size_t n = 0;
  // Takes the longest run of set characters and then validates it: from "1:3,5 FLAGS" it takes
  // "1:3,5".
  while (n < rest_.size() &&
         (isDigit(rest_[n]) || rest_[n] == ',' || rest_[n] == ':' || rest_[n] == '*')) {
    ++n;
  }
  const std::string_view text = rest_.substr(0, n);
  if (!isSequenceSet(text)) return std::nullopt;
  rest_.remove_prefix(n);
  return std::string(text);
}

// Reads "(" item *(SP item) ")" and restores the input on any failure. "()" is accepted as an
// empty list.
template <typename Read>
std::optional<std::vector<std::string>> Tokenizer::parenList(Read read) {
  const std::string_view saved = rest_;
  std::vector<std::string> items;
  if (!Char('(')) return std::nullopt;
  while (!Char(')')) {
    auto item = items.empty() || SP() ? read() : std::nullopt;
    if (!item) {
      rest_ = saved;
      return std::nullopt;
    }
    items.push_back(std::move(*item));
  }
  return items;
}

std::optional<std::vector<std::string>> Tokenizer::AtomList() {
  return parenList([this] { return Atom(); });
}

std::optional<std::vector<std::string>> Tokenizer::FlagList() {
  return parenList([this]() -> std::optional<std::string> {
    const bool system = Char('\\');
    auto atom = Atom();
    if (!atom) return std::nullopt;
    // System flags keep their backslash, so "\Seen" and the keyword "Seen" stay distinct.
    return system ? "\\" + *atom : std::move(*atom);
  });
}

std::optional<int64_t> Tokenizer::Date() {
  const std::string_view saved = rest_;
  // The date may be quoted; if so, the closing quote is required after it.
  const bool quoted = Char('"');
  size_t n = 0;
  while (n < rest_.size() &&
         (isDigit(rest_[n]) || rest_[n] == '-' || (rest_[n] >= 'A' && rest_[n] <= 'Z') ||
          (rest_[n] >= 'a' && rest_[n] <= 'z'))) {
    ++n;
  }
  auto day = parseDate(rest_.substr(0, n));
  rest_.remove_prefix(n);
  if (!day || (quoted && !Char('"'))) {
    rest_ = saved;
    return std::nullopt;
  }
  return day;
}

std::optional<std::time_t> Tokenizer::DateTime() {
  // DQUOTE date-day-fixed "-" date-month "-" date-year SP time SP zone
  // DQUOTE: 28 bytes with the quotes, each at its place.
  constexpr size_t kLength = 28;
  // The quotes must sit at both ends of exactly 28 bytes; shorter input fails at once.
  if (rest_.size() < kLength || rest_[0] != '"' || rest_[kLength - 1] != '"') return std::nullopt;
  const std::string_view t = rest_.substr(1, kLength - 2);
  // "dd-Mon-yyyy hh:mm:ss +zzzz", the day's first digit may be a blank.
  const std::string_view day = t[0] == ' ' ? t.substr(1, 1) : t.substr(0, 2);
  if (t[2] != '-' || t[6] != '-' || t[11] != ' ' || t[14] != ':' || t[17] != ':' || t[20] != ' ' ||
      (t[21] != '+' && t[21] != '-')) {
    return std::nullopt;
  }
  const std::string_view year = t.substr(7, 4), hour = t.substr(12, 2), minute = t.substr(15, 2),
                         second = t.substr(18, 2), zone = t.substr(22, 4);
  for (std::string_view digits : {day, year, hour, minute, second, zone}) {
    if (!allDigits(digits)) return std::nullopt;
  }
  const unsigned d = *parseDecimal<unsigned>(day);
  const unsigned month = monthNumber(t.substr(3, 3));
  const int y = *parseDecimal<int>(year);
  const int h = *parseDecimal<int>(hour), m = *parseDecimal<int>(minute),
            s = *parseDecimal<int>(second), z = *parseDecimal<int>(zone);
  // A second of 60 is allowed for leap seconds; the zone's minutes must be at most 59.
  if (month == 0 || !isValidDay(y, month, d) || h > 23 || m > 59 || s > 60 || z % 100 > 59) {
    return std::nullopt;
  }
  // "-0130" gives z = 130, so the offset is (3600 + 1800) × -1 = -5400.
  const int64_t offset = (z / 100 * 3600 + z % 100 * 60) * (t[21] == '-' ? -1 : 1);
  rest_.remove_prefix(kLength);
  // The offset is subtracted to get UTC: "01-Jan-1970 00:00:00 +0100" gives -3600.
  return static_cast<std::time_t>(daysFromCivil(y, month, d) * 86400 + h * 3600 + m * 60 + s -
                                  offset);
}

}  // namespace imap
