/*
 * Parses pieces of IMAP command text: it splits off the first word, reads a run of astrings, folds
 * any case of INBOX to one spelling, writes text as a quoted string, and finds the literal
 * announced at the end of a line. Each astring is read by the Tokenizer, and each literal count by
 * parseDecimal. The functions share no state.
 */
#include "internal/imap/parse.h"

#include "internal/base/text.h"
#include "internal/imap/tokenizer.h"

namespace imap {

std::pair<std::string_view, std::string_view> splitFirst(std::string_view text) {
  text = base::TrimSpace(text);
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return {text, {}};
  return {text.substr(0, blank), base::TrimSpace(text.substr(blank + 1))};
}

std::optional<std::vector<std::string>> parseIMAPArgs(std::string_view text) {
  std::vector<std::string> args;
  Tokenizer tokens(text);
  for (tokens.SkipBlanks(); !tokens.AtEnd(); tokens.SkipBlanks()) {
    auto value = tokens.AString();
    // Each astring must be followed by a blank or the end. Text glued onto a token makes the whole
    // list fail rather than split in two.
    if (!value || !(tokens.AtEnd() || tokens.Peek(' ') || tokens.Peek('\t'))) return std::nullopt;
    args.push_back(std::move(*value));
  }
  return args;
}

std::string normalizeMailbox(std::string name) {
  return base::EqualFold(name, "INBOX") ? std::string("INBOX") : name;
}

std::string quoteString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c == '\r' || c == '\n' || c == '\0' ? '?' : c);
  }
  out.push_back('"');
  return out;
}

std::optional<LiteralMark> trailingLiteral(std::string_view line) {
  line = base::TrimSpace(line);
  if (!line.ends_with('}')) return std::nullopt;
  const size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  // This takes the bytes between the braces. For "x {3+}", open is 2 and the size is 6, so
  // substr(3, 2) gives "3+".
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  LiteralMark mark;
  mark.start = open;
  if (digits.ends_with('+')) {
    mark.plus = true;
    digits.remove_suffix(1);
  }
  // parseDecimal refuses an empty count, a sign, a non-digit, or a value too large for size_t. So
  // "{}", "{-1}" and "{x}" give no mark.
  const auto size = parseDecimal<size_t>(digits);
  if (!size) return std::nullopt;
  mark.size = *size;
  return mark;
}

}  // namespace imap
