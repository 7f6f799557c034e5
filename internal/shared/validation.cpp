#include "internal/shared/validation.h"

#include <algorithm>
#include <span>

#include "internal/base/text.h"
#include "internal/shared/unicode_tables.h"

namespace shared {
namespace {

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (!isAsciiAlnum(label.front()) || !isAsciiAlnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return isAsciiAlnum(c) || c == '-'; });
}

bool in(std::span<const unicode::Run> table, char32_t c) {
  // The first run that ends at or after c is the only one that can hold it.
  const auto run = std::lower_bound(table.begin(), table.end(), c,
                                    [](const unicode::Run& r, char32_t v) { return r.hi < v; });
  return run != table.end() && run->lo <= c && (c - run->lo) % run->stride == 0;
}

// The White_Space property; it has been this fixed set for many Unicode
// versions.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool IsValidDomainName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  const auto labels = base::Split(name, '.');
  if (labels.size() < 2) return false;
  return std::all_of(labels.begin(), labels.end(), validLabel);
}

base::Result<void> ValidatePassword(std::string_view password) {
  size_t characters = 0;
  bool upper = false, lower = false, digit = false, special = false;
  for (std::string_view rest = password; !rest.empty();) {
    // Bytes that are not UTF-8 count as one character each, classified as
    // U+FFFD: a symbol, so special.
    const base::Rune rune = base::DecodeRune(rest);
    rest.remove_prefix(rune.length);
    ++characters;
    const char32_t c = rune.value;
    upper = upper || in(unicode::kUpper, c);
    lower = lower || in(unicode::kLower, c);
    const bool isDigit = in(unicode::kDigit, c);
    digit = digit || isDigit;
    special = special || !(in(unicode::kLetter, c) || isDigit || isWhiteSpace(c));
  }
  if (characters < 12) return base::Fail("password must be at least 12 characters");
  if (!upper) return base::Fail("password must contain at least one uppercase letter");
  if (!lower) return base::Fail("password must contain at least one lowercase letter");
  if (!digit) return base::Fail("password must contain at least one digit");
  if (!special) return base::Fail("password must contain at least one special character");
  return {};
}

}  // namespace shared
