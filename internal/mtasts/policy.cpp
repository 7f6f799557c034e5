/*
 * Validates and reads MTA-STS text: the policy body into a Policy, the v=STSv1 TXT record into its
 * id, and MX host names against a policy's patterns. ParsePolicy walks the body line by line and
 * fails on the first bad line, giving its number. RecordID chooses the single v=STSv1 record among
 * the given strings and hands it to ParseRecord. MatchesMX and AllowsMX compare hosts
 * case-insensitively once a policy is parsed.
 */
#include "internal/mtasts/policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "internal/base/text.h"

namespace mtasts {
namespace {

// Checks ASCII ranges directly, with no locale, unlike std::isalnum.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isWSP(char c) { return c == ' ' || c == '\t'; }

// Field and extension names: a letter or digit, then at most 31 letters,
// digits, "_", "-" or ".".
bool isFieldName(std::string_view name) {
  if (name.empty() || name.size() > 32 || !isAlnum(name[0])) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return isAlnum(c) || c == '_' || c == '-' || c == '.'; });
}

}  // namespace

bool IsHostName(std::string_view name) {
  // Allows 253 bytes overall and 1 to 63 per label; labels hold only ASCII letters, digits and
  // inner hyphens, so "a-b.example" passes and "-a.example" fails.
  if (name.empty() || name.size() > 253) return false;
  for (std::string_view label : base::Split(name, '.')) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return isAlnum(c) || c == '-'; })) {
      return false;
    }
  }
  return true;
}

namespace {

// Visible characters (and UTF-8) with blanks between them.
bool isValue(std::string_view value) {
  // Bytes 0x80 and up pass unchecked, so UTF-8 is allowed without being validated; control bytes
  // and DEL fail, as does a trailing blank.
  if (value.empty() || isWSP(value.back())) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return isWSP(c) || (u >= 0x21 && u <= 0x7e) || u >= 0x80;
  });
}

std::optional<int64_t> parseMaxAge(std::string_view text) {
  // At most ten digits, so the value stays far below the int64_t limit and from_chars cannot fail
  // once the digit check has passed; leading zeros are allowed.
  if (text.empty() || text.size() > 10) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

std::string_view ModeName(Mode mode) {
  switch (mode) {
    case Mode::kEnforce:
      return "enforce";
    case Mode::kTesting:
      return "testing";
    case Mode::kNone:
      break;
  }
  // kNone, and any value outside the enum, are spelled as none.
  return "none";
}

base::Result<Mode> ParseMode(std::string_view text) {
  if (text == "enforce") return Mode::kEnforce;
  if (text == "testing") return Mode::kTesting;
  if (text == "none") return Mode::kNone;
  return base::Fail(fmt::format("unknown mode {}", base::Quote(text)));
}

base::Result<Policy> ParsePolicy(std::string_view text) {
  if (text.size() > kMaxPolicyBytes) return base::Fail("policy larger than 64 KiB");
  Policy policy;
  bool version = false, mode = false, max_age = false;
  size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    // Lines end at LF, and one CR just before it is dropped, so CRLF and LF policies parse alike.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Trailing blanks end a field; a lone CR or any other control is not text.
    while (!line.empty() && isWSP(line.back())) line.remove_suffix(1);
    auto bad = [&](std::string_view why) {
      return base::Fail(fmt::format("policy line {}: {}", line_no, why));
    };
    // Text ending in two line ends leaves an empty last line with nothing after it, which ends the
    // loop; the same empty line in mid-document fails.
    if (line.empty()) {
      // Only the end of the document may hold an empty line (a final line end).
      if (text.empty()) break;
      return bad("empty line");
    }
    // The first colon splits the line, so a value may itself hold colons.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return bad("no \":\"");
    const std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && isWSP(value.front())) value.remove_prefix(1);
    // Unknown fields are still checked for name and value, so a malformed extension fails the
    // whole policy.
    if (!isFieldName(key)) return bad("bad field name");
    if (!isValue(value)) return bad("bad value");
    if (key == "version") {
      if (version) return bad("second version");
      if (value != "STSv1") return bad("version is not STSv1");
      version = true;
    } else if (key == "mode") {
      if (mode) return bad("second mode");
      auto parsed = ParseMode(value);
      if (!parsed) return bad(parsed.error().Message());
      policy.mode = *parsed;
      mode = true;
    } else if (key == "max_age") {
      if (max_age) return bad("second max_age");
      auto parsed = parseMaxAge(value);
      if (!parsed || *parsed > kMaxMaxAge) return bad("bad max_age");
      policy.max_age = *parsed;
      max_age = true;
    } else if (key == "mx") {
      // Stored lowercased with any "*." kept, and only the rest is checked as a host name:
      // "*.Example.com" is stored as "*.example.com" once "example.com" passes.
      std::string pattern = base::ToLower(value);
      const std::string_view name = std::string_view(pattern).starts_with("*.")
                                        ? std::string_view(pattern).substr(2)
                                        : std::string_view(pattern);
      if (!IsHostName(name)) return bad("bad mx pattern");
      // mx may repeat, unlike version, mode and max_age.
      policy.mx.push_back(std::move(pattern));
    }
    // Other fields are extensions, skipped.
  }
  if (!version) return base::Fail("policy has no version");
  if (!mode) return base::Fail("policy has no mode");
  if (!max_age) return base::Fail("policy has no max_age");
  // A policy whose mode is none is the only kind that may come with no mx lines.
  if (policy.mode != Mode::kNone && policy.mx.empty()) return base::Fail("policy has no mx");
  return policy;
}

base::Result<std::string> ParseRecord(std::string_view text) {
  std::string id;
  bool first = true;
  bool seen_id = false;
  size_t at = 0;
  while (at <= text.size()) {
    size_t semi = text.find(';', at);
    std::string_view field =
        text.substr(at, semi == std::string_view::npos ? std::string_view::npos : semi - at);
    // at goes one past the end after the last field, which is how the check below tells a trailing
    // ';' from an empty field in the middle.
    at = semi == std::string_view::npos ? text.size() + 1 : semi + 1;
    while (!field.empty() && isWSP(field.front())) field.remove_prefix(1);
    while (!field.empty() && isWSP(field.back())) field.remove_suffix(1);
    if (first) {
      if (field != "v=STSv1") return base::Fail("record does not start with v=STSv1");
      first = false;
      continue;
    }
    // For example, "v=STSv1; id=abc;" yields an empty last field with at past the end, so parsing
    // stops there, while "v=STSv1;;id=abc" fails.
    if (field.empty()) {
      // Only one separator may end the record.
      if (at > text.size()) break;
      return base::Fail("empty field in record");
    }
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos) return base::Fail("field without \"=\" in record");
    const std::string_view name = field.substr(0, eq);
    const std::string_view value = field.substr(eq + 1);
    if (!isFieldName(name)) return base::Fail("bad field name in record");
    if (name == "id") {
      if (seen_id) return base::Fail("second id in record");
      if (value.empty() || value.size() > 32 || !std::all_of(value.begin(), value.end(), isAlnum)) {
        return base::Fail("bad id in record");
      }
      id = std::string(value);
      seen_id = true;
    } else if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) {
                 const auto u = static_cast<unsigned char>(c);
                 return u >= 0x21 && u <= 0x7e && c != ';' && c != '=';
               })) {
      return base::Fail("bad extension value in record");
    }
  }
  if (!seen_id) return base::Fail("record has no id");
  return id;
}

base::Result<std::string> RecordID(const std::vector<std::string>& records) {
  std::vector<std::string_view> ours;
  for (const std::string& record : records) {
    std::string_view text = record;
    // The character after v=STSv1 must be the end, ';' or a blank, so a record starting with
    // v=STSv10 is not counted.
    if (text.starts_with("v=STSv1") && (text.size() == 7 || text[7] == ';' || isWSP(text[7]))) {
      ours.push_back(text);
    }
  }
  // No matching record reports kNotFound, while several report a plain failure, so the two cases
  // carry different error kinds.
  if (ours.empty()) return base::Fail("no v=STSv1 record", base::ErrorKind::kNotFound);
  if (ours.size() > 1) return base::Fail("more than one v=STSv1 record");
  return ParseRecord(ours.front());
}

bool MatchesMX(std::string_view pattern, std::string_view host) {
  // One trailing dot of a fully qualified host is dropped; a trailing dot in the pattern is not.
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::string name = base::ToLower(host);
  const std::string want = base::ToLower(pattern);
  if (!std::string_view(want).starts_with("*.")) return name == want;
  // A wildcard covers exactly one extra label: for *.example.com, mail.example.com matches, while
  // example.com and a.b.example.com do not.
  const std::string_view suffix = std::string_view(want).substr(1);  // ".example.com"
  if (!std::string_view(name).ends_with(suffix)) return false;
  const std::string_view label = std::string_view(name).substr(0, name.size() - suffix.size());
  return !label.empty() && label.find('.') == std::string_view::npos;
}

bool AllowsMX(const Policy& policy, std::string_view host) {
  // An empty mx list allows no host.
  return std::any_of(policy.mx.begin(), policy.mx.end(),
                     [&](const std::string& pattern) { return MatchesMX(pattern, host); });
}

}  // namespace mtasts
