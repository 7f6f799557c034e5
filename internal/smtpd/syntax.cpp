/*
 * Takes SMTP command lines apart: a line is first split into an upper-case verb and a trimmed
 * argument, and that argument is then parsed as a MAIL/RCPT path with parameters or as BDAT size
 * and LAST flag. CleanReplyText works in the other direction, making text fit for a reply line.
 * The functions keep no state and report bad input through an error result or an empty optional.
 */
#include "internal/smtpd/syntax.h"

#include "internal/base/text.h"

namespace smtpd {
namespace {

bool StartsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && base::EqualFold(text.substr(0, prefix.size()), prefix);
}

bool IsControlOrSpace(char c) {
  auto u = static_cast<unsigned char>(c);
  // The unsigned cast keeps bytes of 0x80 and above, such as UTF-8, from counting as controls.
  return u <= 0x20 || u == 0x7f;
}

bool IsParamKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  return true;
}

}  // namespace

Command SplitCommand(std::string_view line) {
  // Without a space, substr(0, npos) takes the whole line and the argument stays empty; "mail
  // FROM:<a>" gives verb "MAIL" and argument "FROM:<a>".
  line = base::TrimSpace(line);
  size_t space = line.find(' ');
  Command command;
  command.verb = base::ToUpper(line.substr(0, space));
  if (space != std::string_view::npos) command.arg = base::TrimSpace(line.substr(space + 1));
  return command;
}

base::Result<PathArg> ParsePathArg(std::string_view arg, std::string_view keyword) {
  auto bad = [] { return base::Fail("syntax error in path"); };
  arg = base::TrimSpace(arg);
  // The prefix check runs first so the later substr cannot start past the end; the colon must
  // follow the keyword at once, so "FROM :<a>" is refused.
  if (!StartsWithFold(arg, keyword) || arg.substr(keyword.size()).substr(0, 1) != ":") return bad();
  std::string_view rest = arg.substr(keyword.size() + 1);
  while (rest.starts_with(' ')) rest.remove_prefix(1);

  PathArg out;
  std::string_view address;
  if (rest.starts_with('<')) {
    size_t close = rest.find('>');
    if (close == std::string_view::npos) return bad();
    // "<>" yields an empty address, which is accepted.
    address = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    // After the closing bracket only a space or the end may follow, so "<a@b>x" is refused.
    if (!rest.empty() && rest.front() != ' ') return bad();
  } else {
    size_t space = rest.find(' ');
    address = rest.substr(0, space);
    rest.remove_prefix(address.size());
    // Without brackets an empty address is refused, so an empty path needs "<>".
    if (address.empty()) return bad();
  }
  // A source route such as "@a,@b:user@c" keeps only "user@c"; a route with no colon is refused.
  if (address.starts_with('@')) {
    size_t colon = address.find(':');
    if (colon == std::string_view::npos) return bad();
    address.remove_prefix(colon + 1);
  }
  for (char c : address) {
    if (IsControlOrSpace(c)) return bad();
  }
  out.address = std::string(address);

  // Keys are upper-cased but values keep their case and everything after the first "=": "A=b=c"
  // gives key "A" and value "b=c", and a bare "BODY" has no value.
  for (const std::string& token : base::Split(rest, ' ')) {
    if (token.empty()) continue;
    size_t equals = token.find('=');
    std::string_view key = std::string_view(token).substr(0, equals);
    if (!IsParamKey(key)) return bad();
    Param param{base::ToUpper(key), std::nullopt};
    if (equals != std::string::npos) param.value = token.substr(equals + 1);
    out.params.push_back(std::move(param));
  }
  return out;
}

std::optional<uint64_t> ParseDecimal(std::string_view text) {
  // Eighteen digits stay below 10^18, far under the uint64_t limit, so the loop cannot overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

std::optional<BdatArg> ParseBdatArg(std::string_view arg) {
  std::vector<std::string> tokens;
  for (const std::string& token : base::Split(base::TrimSpace(arg), ' ')) {
    if (!token.empty()) tokens.push_back(token);
  }
  if (tokens.empty() || tokens.size() > 2) return std::nullopt;
  auto size = ParseDecimal(tokens[0]);
  if (!size) return std::nullopt;
  BdatArg out{*size, false};
  if (tokens.size() == 2) {
    if (!base::EqualFold(tokens[1], "LAST")) return std::nullopt;
    out.last = true;
  }
  return out;
}

std::string CleanReplyText(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    // Tabs, CR and LF become spaces; bytes of 0x80 and above are kept.
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

}  // namespace smtpd
