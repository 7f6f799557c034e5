// The small helpers the commands share: decimal numbers, cutting off the
// first word, a list of astrings (through the Tokenizer), the INBOX rule,
// the quoted-string form, and the literal that ends a command line.
#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace imap {

// A whole decimal number that fits the type; nothing for anything else.
template <typename T>
std::optional<T> parseDecimal(std::string_view digits) {
  T value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

// Trims, then cuts at the first blank: the first word and the trimmed rest.
std::pair<std::string_view, std::string_view> splitFirst(std::string_view text);

// Every astring of the text, in order, separated by runs of blanks.
// Nothing when one is malformed.
std::optional<std::vector<std::string>> parseIMAPArgs(std::string_view text);

// "INBOX" for inbox in any case, else the name unchanged.
std::string normalizeMailbox(std::string name);

// The text as an IMAP quoted string. Bytes that a quoted string cannot hold
// (CR, LF, NUL) become "?", so a name can never break a response line.
std::string quoteString(std::string_view text);

// The literal that ends a command line: "{n}" (synchronising) or "{n+}".
struct LiteralMark {
  size_t size = 0;
  bool plus = false;  // non-synchronising: the bytes follow without a "+"
  size_t start = 0;   // where "{" stands in the line
};
std::optional<LiteralMark> trailingLiteral(std::string_view line);

}  // namespace imap
