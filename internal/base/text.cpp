/*
 * Decodes UTF-8 by hand in DecodeRune. Quote and ToValidUTF8 both step through text with it,
 * moving by the rune length, or by one byte for anything invalid. The other helpers work on ASCII
 * bytes only and leave every other byte as it is.
 */
#include "internal/base/text.h"

#include <fmt/format.h>

#include <cstdint>

namespace base {
namespace {

// Code points outside ASCII that are shown escaped: C1 controls, spaces other
// than the plain space, and invisible format characters.
bool IsInvisible(char32_t r) {
  // The 0x80 to 0xA0 range also takes in U+00A0, so a no-break space is escaped as well.
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 ||
         r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB);
}

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

Rune DecodeRune(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  // Every failure returns length 1, so a caller skips only the lead byte and resynchronises on the
  // byte after it.
  const Rune invalid{kReplacementChar, 1, false};
  const uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // The high bits of the lead byte choose the length. For example, 0xE2 matches 1110xxxx, which
  // gives length 3 and a starting value of 0x02.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return invalid;
  }
  // A sequence cut off by the end of the text is invalid and is never read past the end.
  if (text.size() < length) return invalid;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return invalid;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80. F4 90 80 80
  // decodes to 0x110000, which is above the limit.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return invalid;
  return {value, length, true};
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const Rune rune = DecodeRune(text);
    if (!rune.valid) {
      // An invalid byte is written as its raw hex value, so the quoted form keeps the exact bytes;
      // a lone 0xff becomes \xff.
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    const char32_t r = rune.value;
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Remaining C0 controls and DEL become two hex digits; 0x1b becomes \x1b.
        if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (IsInvisible(r)) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          // A printable rune is copied as its original bytes, not re-encoded.
          out.append(text.substr(0, rune.length));
        }
    }
    text.remove_prefix(rune.length);
  }
  out += '"';
  return out;
}

std::string ListText(const std::vector<std::string>& items) { return "[" + Join(items, " ") + "]"; }

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

// Separators at either end give empty parts: "a,,b," split at ',' gives "a", "", "b", "".
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string ToValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Rune rune = DecodeRune(text);
    if (!rune.valid) {
      // These bytes are the UTF-8 form of U+FFFD, written once per invalid byte. E2 82 at the end
      // of the text gives two of them.
      out += "\xef\xbf\xbd";
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, rune.length));
      text.remove_prefix(rune.length);
    }
  }
  return out;
}

// Texts of different lengths are unequal at once. Only A to Z fold, so bytes above 0x7F must match
// exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace base
