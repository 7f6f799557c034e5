#include "internal/imap/parse.h"

#include "internal/base/text.h"

namespace imap {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view skipBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  return text;
}

}  // namespace

std::pair<std::string_view, std::string_view> splitFirst(std::string_view text) {
  text = base::TrimSpace(text);
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return {text, {}};
  return {text.substr(0, blank), base::TrimSpace(text.substr(blank + 1))};
}

std::optional<std::string> nextString(std::string_view text, std::string_view* rest) {
  text = skipBlanks(text);
  if (text.empty()) return std::nullopt;
  std::string value;
  if (text.front() == '"') {
    size_t i = 1;
    for (; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      value.push_back(text[i]);
    }
    if (i >= text.size()) return std::nullopt;  // no closing quote
    *rest = text.substr(i + 1);
    return value;
  }
  if (text.front() == '{') {
    const size_t close = text.find('}');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view digits = text.substr(1, close - 1);
    if (digits.ends_with('+')) digits.remove_suffix(1);
    const auto size = parseDecimal<size_t>(digits);
    std::string_view after = text.substr(close + 1);
    if (!size || !after.starts_with("\r\n") || after.size() - 2 < *size) return std::nullopt;
    *rest = after.substr(2 + *size);
    return std::string(after.substr(2, *size));
  }
  size_t end = 0;
  while (end < text.size() && !isBlank(text[end])) ++end;
  *rest = text.substr(end);
  return std::string(text.substr(0, end));
}

std::optional<std::vector<std::string>> parseIMAPArgs(std::string_view text) {
  std::vector<std::string> args;
  for (text = skipBlanks(text); !text.empty(); text = skipBlanks(text)) {
    auto value = nextString(text, &text);
    if (!value) return std::nullopt;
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
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  LiteralMark mark;
  mark.start = open;
  if (digits.ends_with('+')) {
    mark.plus = true;
    digits.remove_suffix(1);
  }
  const auto size = parseDecimal<size_t>(digits);
  if (!size) return std::nullopt;
  mark.size = *size;
  return mark;
}

}  // namespace imap
