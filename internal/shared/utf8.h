// Decoding of UTF-8 text one code point at a time, for the rules that count
// or classify characters rather than bytes (passwords, folder names).
#pragma once

#include <cstddef>
#include <string_view>

namespace shared {

// One decoded code point and the number of bytes it took. Invalid input
// (a stray continuation byte, a truncated or overlong sequence, a surrogate,
// a value above U+10FFFF) gives kReplacement with length 1, so a caller that
// steps by `length` always moves on.
struct Rune {
  char32_t value;
  size_t length;
  bool valid;
};

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at the front of a non-empty text.
Rune DecodeRune(std::string_view text);

}  // namespace shared
