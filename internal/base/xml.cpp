/*
 * Escapes in one pass, byte by byte: each special character becomes its reference, and every other
 * byte, multi-byte UTF-8 included, is copied as it is.
 */
#include "internal/base/xml.h"

namespace base {

std::string XMLEscape(std::string_view text) {
  std::string out;
  // Sized for the plain case; each escape grows the output past it.
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace base
