#include "internal/imap/fetch_items.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/imap/parse.h"
#include "internal/imap/writer.h"

namespace imap {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Whether the bare item RFC822 (not RFC822.SIZE and the like) is named.
bool namesWholeRFC822(std::string_view text) {
  for (size_t at = text.find("RFC822"); at != std::string_view::npos;
       at = text.find("RFC822", at + 1)) {
    const size_t after = at + 6;
    if (after >= text.size() || text[after] != '.') return true;
  }
  return false;
}

// "<offset.length>" right after the section's "]".
std::optional<Partial> parsePartial(std::string_view upperItems) {
  const size_t body = upperItems.find("BODY");
  if (body == std::string_view::npos) return std::nullopt;
  const size_t close = upperItems.find(']', body);
  if (close == std::string_view::npos || close + 1 >= upperItems.size() ||
      upperItems[close + 1] != '<') {
    return std::nullopt;
  }
  const size_t end = upperItems.find('>', close);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view range = upperItems.substr(close + 2, end - close - 2);
  const size_t dot = range.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto offset = parseDecimal<uint64_t>(range.substr(0, dot));
  const auto length = parseDecimal<uint64_t>(range.substr(dot + 1));
  if (!offset || !length) return std::nullopt;
  return Partial{*offset, *length};
}

std::vector<std::string_view> splitCRLF(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const size_t end = text.find("\r\n");
    if (end == std::string_view::npos) {
      lines.push_back(text);
      return lines;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 2);
  }
}

std::string_view trimQuotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

std::string_view headerOnly(std::string_view message) {
  const size_t end = message.find("\r\n\r\n");
  return end == std::string_view::npos ? message : message.substr(0, end);
}

}  // namespace

std::optional<std::string> parseBodySection(std::string_view upperItems) {
  size_t at = upperItems.find("BODY");
  if (at == std::string_view::npos) return std::nullopt;
  at += 4;
  if (upperItems.substr(at).starts_with(".PEEK")) at += 5;
  while (at < upperItems.size() && (upperItems[at] == ' ' || upperItems[at] == '\t')) ++at;
  if (at >= upperItems.size() || upperItems[at] != '[') return std::nullopt;
  const size_t close = upperItems.find(']', at);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(upperItems.substr(at + 1, close - at - 1));
}

std::optional<std::vector<std::string>> parseFieldList(std::string_view section) {
  const size_t open = section.find('(');
  const size_t close = section.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  std::string_view inner = section.substr(open + 1, close - open - 1);
  while (!inner.empty()) {
    const size_t start = inner.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    inner.remove_prefix(start);
    const size_t end = std::min(inner.find_first_of(" \t\r\n"), inner.size());
    names.push_back(base::ToUpper(inner.substr(0, end)));
    inner.remove_prefix(end);
  }
  if (names.empty()) return std::nullopt;
  return names;
}

FetchItems parseFetchItems(std::string_view text) {
  FetchItems items;
  items.size = contains(text, "RFC822.SIZE");
  items.flags = contains(text, "FLAGS");
  items.uid = contains(text, "UID");
  items.envelope = contains(text, "ENVELOPE");
  const auto section = parseBodySection(text);
  using L = FetchItems::Literal;
  if (contains(text, "BODY[HEADER]") || (section && *section == "HEADER")) {
    items.literal = L::kHeader;
    items.label = "BODY[HEADER]";
  } else if (contains(text, "RFC822.HEADER")) {
    items.literal = L::kHeader;
    items.label = "RFC822.HEADER";
  } else if (contains(text, "BODY[TEXT]") || (section && *section == "TEXT")) {
    items.literal = L::kText;
    items.label = "BODY[TEXT]";
    items.partial = parsePartial(text);
  } else if (contains(text, "RFC822.TEXT")) {
    items.literal = L::kText;
    items.label = "RFC822.TEXT";
  } else if (section && section->starts_with("HEADER.FIELDS")) {
    if (auto fields = parseFieldList(*section)) {
      items.literal = L::kFields;
      items.exclude = section->starts_with("HEADER.FIELDS.NOT");
      items.fields = std::move(*fields);
      items.label = "BODY[" + std::string(base::TrimSpace(*section)) + "]";
    }
  }
  if (items.literal == L::kNone) {
    if (contains(text, "BODY.PEEK[]") || contains(text, "BODY[]")) {
      items.literal = L::kWhole;
      items.label = "BODY[]";
      items.partial = parsePartial(text);
    } else if (namesWholeRFC822(text)) {
      items.literal = L::kWhole;
      items.label = "RFC822";
    }
  }
  if (items.partial) items.label += "<" + std::to_string(items.partial->offset) + ">";
  return items;
}

std::string_view headerBlock(std::string_view message) {
  const size_t end = message.find("\r\n\r\n");
  return end == std::string_view::npos ? message : message.substr(0, end + 4);
}

std::string filterHeaderFields(std::string_view message, const std::vector<std::string>& fields,
                               bool exclude) {
  std::string out;
  bool keep = false;
  bool inField = false;
  for (std::string_view line : base::Split(headerOnly(message), '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') {
      if (inField && keep) out.append(line).append("\r\n");
      continue;
    }
    inField = true;
    const std::string name =
        base::ToUpper(base::TrimSpace(line.substr(0, std::min(line.find(':'), line.size()))));
    const bool listed = std::find(fields.begin(), fields.end(), name) != fields.end();
    keep = listed != exclude;
    if (keep) out.append(line).append("\r\n");
  }
  return out;
}

std::string imapNIL(std::string_view value) {
  if (base::TrimSpace(value).empty()) return "NIL";
  return imapString(value);
}

std::vector<std::string> splitAddrList(std::string_view value) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  int depth = 0;
  const auto finish = [&] {
    const std::string_view trimmed = base::TrimSpace(current);
    if (!trimmed.empty()) out.emplace_back(trimmed);
    current.clear();
  };
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '<') {
      ++depth;
    } else if (!quoted && c == '>') {
      depth = std::max(0, depth - 1);
    } else if (!quoted && depth == 0 && c == ',') {
      finish();
      continue;
    }
    current.push_back(c);
  }
  finish();
  return out;
}

Address splitAddr(std::string_view address) {
  address = base::TrimSpace(address);
  Address out;
  const size_t lt = address.rfind('<');
  const size_t gt = lt == std::string_view::npos ? std::string_view::npos : address.find('>', lt);
  if (gt != std::string_view::npos) {
    out.name = std::string(trimQuotes(base::TrimSpace(address.substr(0, lt))));
    const std::string_view addr = base::TrimSpace(address.substr(lt + 1, gt - lt - 1));
    const size_t at = addr.rfind('@');
    if (at == std::string_view::npos) {
      out.mailbox = std::string(addr);
    } else {
      out.mailbox = std::string(addr.substr(0, at));
      out.host = std::string(addr.substr(at + 1));
    }
    return out;
  }
  const size_t at = address.rfind('@');
  if (at != std::string_view::npos) {
    out.mailbox = std::string(trimQuotes(address.substr(0, at)));
    out.host = std::string(address.substr(at + 1));
    return out;
  }
  out.name = std::string(trimQuotes(address));
  return out;
}

std::string formatAddrList(std::string_view value) {
  const auto addresses = splitAddrList(value);
  if (addresses.empty()) return "NIL";
  std::string out = "(";
  for (const std::string& one : addresses) {
    const Address a = splitAddr(one);
    out += "(" + imapNIL(a.name) + " NIL " + imapNIL(a.mailbox) + " " + imapNIL(a.host) + ")";
  }
  out += ")";
  return out;
}

std::string buildEnvelope(std::string_view message) {
  std::vector<std::pair<std::string, std::string>> fields;  // first occurrence of each name
  size_t last = SIZE_MAX;
  for (std::string_view line : splitCRLF(headerOnly(message))) {
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') {
      if (last != SIZE_MAX) {
        fields[last].second += " ";
        fields[last].second += base::TrimSpace(line);
      }
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string name = base::ToLower(base::TrimSpace(line.substr(0, colon)));
    const auto it =
        std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
    if (it != fields.end()) {
      last = static_cast<size_t>(it - fields.begin());
      continue;
    }
    last = fields.size();
    fields.emplace_back(name, std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  const auto get = [&](std::string_view name) -> std::string {
    for (const auto& f : fields) {
      if (f.first == name) return f.second;
    }
    return {};
  };
  const auto firstOf = [](const std::string& a, const std::string& b) {
    return base::TrimSpace(a).empty() ? b : a;
  };
  const std::string from = get("from");
  const std::vector<std::string> parts = {
      imapNIL(get("date")),
      imapNIL(get("subject")),
      formatAddrList(from),
      formatAddrList(firstOf(get("sender"), from)),
      formatAddrList(firstOf(get("reply-to"), from)),
      formatAddrList(get("to")),
      formatAddrList(get("cc")),
      formatAddrList(get("bcc")),
      imapNIL(get("in-reply-to")),
      imapNIL(get("message-id")),
  };
  return "(" + base::Join(parts, " ") + ")";
}

}  // namespace imap
