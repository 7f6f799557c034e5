// Small text helpers shared by every package: the two value formats that
// log lines and messages use (a quoted string and a bracketed list), white
// space trimming and ASCII case folding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// One decoded UTF-8 code point and the number of bytes it took. Invalid input
// (a stray continuation byte, a truncated or overlong sequence, a surrogate,
// a value above U+10FFFF) gives kReplacementChar with length 1 and valid
// false, so a caller that steps by length always moves on.
struct Rune {
  char32_t value;
  size_t length;
  bool valid;
};

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point at the front of a non-empty text.
Rune DecodeRune(std::string_view text);

// Double-quotes text, escaping quotes, backslashes, control characters and
// bytes that are not UTF-8 ("a\"b\n" for a"b<newline>). Printable UTF-8 is
// kept as it is.
std::string Quote(std::string_view text);

// A list as "[a b c]": the items joined by single spaces inside brackets.
std::string ListText(const std::vector<std::string>& items);

// Removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view text);

// ASCII lower and upper case; other bytes are left as they are.
std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);

// Joins items with a separator.
std::string Join(const std::vector<std::string>& items, std::string_view separator);

// Splits at every separator; "" gives one empty item, as does every gap.
std::vector<std::string> Split(std::string_view text, char separator);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ToValidUTF8(std::string_view text);

// ASCII-case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace base
