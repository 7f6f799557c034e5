/*
 * Decodes the UTF-8 code point at the front of a non-empty text. The lead byte sets the length and
 * its own payload bits, each continuation byte adds six more, and anything malformed gives the
 * one-byte replacement rune.
 */
#include "internal/shared/utf8.h"

#include <cstdint>

namespace shared {

Rune DecodeRune(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const Rune invalid{kReplacement, 1, false};
  const uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return invalid;
  }
  if (text.size() < length) return invalid;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return invalid;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms fail here: C0 80 decodes to 0, below the 0x80 minimum. Surrogates and values
  // past U+10FFFF fail too.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return invalid;
  return {value, length, true};
}

}  // namespace shared
