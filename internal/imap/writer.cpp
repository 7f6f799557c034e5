/*
 * Chooses the wire form for each response string: a literal when any byte cannot go inside quotes,
 * otherwise a quoted string. For an astring, a bare atom is used when every byte is an atom
 * character and the text is neither empty nor NIL in any case.
 */
#include "internal/imap/writer.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/imap/parse.h"

namespace imap {
namespace {

// Bytes a quoted string cannot hold.
bool needsLiteral(char c) {
  // The byte is compared as unsigned, because char may be signed and 8-bit bytes would then be
  // negative and slip past the >= 0x80 test.
  const auto u = static_cast<unsigned char>(c);
  return c == '\r' || c == '\n' || c == '\0' || u >= 0x80;
}

bool isAtomChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("(){%*\"\\]").find(c) == std::string_view::npos;
}

}  // namespace

std::string imapString(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), needsLiteral)) {
    return "{" + std::to_string(text.size()) + "}\r\n" + std::string(text);
  }
  return quoteString(text);
}

std::string imapAString(std::string_view text) {
  if (!text.empty() && !base::EqualFold(text, "NIL") &&
      std::all_of(text.begin(), text.end(), isAtomChar)) {
    return std::string(text);
  }
  return imapString(text);
}

std::string imapNString(std::optional<std::string_view> text) {
  return text ? imapString(*text) : "NIL";
}

}  // namespace imap
