// Canonicalization for DKIM: the message split, the two body forms and the
// header hash input, plus the small tag-list edits both modes need to hash
// the DKIM-Signature field with an empty b= value.
#include "internal/dkim/canonical.h"

#include <map>

#include "internal/base/text.h"
#include "internal/dkim/encoding.h"

namespace dkim {
namespace {

bool isWSP(char c) { return c == ' ' || c == '\t'; }

bool isFWS(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The trimmed text before the first "=" of a tag-list element (the whole
// trimmed element when it has none).
std::string_view tagName(std::string_view element) {
  std::string_view trimmed = base::TrimSpace(element);
  return base::TrimSpace(trimmed.substr(0, trimmed.find('=')));
}

// The two halves of a c= value, each trimmed and lower-cased; `hasBody`
// tells whether a "/" was there.
struct canonParts {
  std::string header;
  std::string body;
  bool hasBody = false;
};

canonParts splitCanon(std::string_view c) {
  canonParts parts;
  const size_t slash = c.find('/');
  parts.header = base::ToLower(base::TrimSpace(c.substr(0, slash)));
  if (slash != std::string_view::npos) {
    parts.body = base::ToLower(base::TrimSpace(c.substr(slash + 1)));
    parts.hasBody = true;
  }
  return parts;
}

}  // namespace

base::Result<splitResult> splitMessage(std::string_view message) {
  // The first blank line ends the header, whichever line ending it has: a
  // message with LF endings may carry a CRLF blank line further down in its
  // body, and splitting there would turn body lines into header fields.
  size_t separator = message.find("\r\n\r\n");
  size_t skip = 4;
  if (const size_t lf = message.find("\n\n"); lf < separator) {
    separator = lf;
    skip = 2;
  }
  if (separator == std::string_view::npos) {
    return base::Fail("malformed message: no header/body separator");
  }

  splitResult out;
  out.body = std::string(message.substr(separator + skip));
  const std::string_view block = message.substr(0, separator);
  size_t start = 0;
  while (start <= block.size()) {
    size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;

    if (isWSP(line.front()) && !out.fields.empty()) {
      headerField& last = out.fields.back();
      last.raw.append("\r\n").append(line);
      last.value.append(line);
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // not a field: dropped
    out.fields.push_back(headerField{
        .name = std::string(base::TrimSpace(line.substr(0, colon))),
        .value = std::string(line.substr(colon + 1)),
        .raw = std::string(line),
    });
  }
  return out;
}

// A bare CR ends a line even in data without any LF: the SMTP client sends
// it as CR LF, so a body hash that kept it as content would not match the
// message the peer receives.
std::string normalizeCRLF(std::string_view data) {
  if (data.find_first_of("\r\n") == std::string_view::npos) return std::string(data);
  std::string out;
  out.reserve(data.size() + data.size() / 32);
  for (size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '\r') {
      out.append("\r\n");
      if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out.append("\r\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string canonicalSimpleBody(std::string_view body) {
  std::string out = normalizeCRLF(body);
  while (out.size() >= 2 && out.ends_with("\r\n")) out.resize(out.size() - 2);
  out.append("\r\n");
  return out;
}

std::string canonicalRelaxedBody(std::string_view body) {
  size_t end = body.size();
  while (end > 0 && isFWS(body[end - 1])) --end;
  if (end == 0) return "";

  const std::string normalized = normalizeCRLF(body.substr(0, end));
  const std::string_view text = normalized;
  std::string out;
  out.reserve(text.size() + 2);
  size_t start = 0;
  while (true) {
    const size_t next = text.find("\r\n", start);
    out.append(
        reduceWSP(text.substr(start, next == std::string_view::npos ? text.npos : next - start)));
    out.append("\r\n");
    if (next == std::string_view::npos) break;
    start = next + 2;
  }
  return out;
}

std::string canonicalBody(std::string_view body, bool relaxed) {
  return relaxed ? canonicalRelaxedBody(body) : canonicalSimpleBody(body);
}

std::string relaxedBodyHash(std::string_view body) {
  return base::Base64Encode(sha256(canonicalRelaxedBody(body)));
}

std::string reduceWSP(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  bool inRun = false;
  for (const char c : line) {
    if (isWSP(c)) {
      if (!inRun) out.push_back(' ');
      inRun = true;
    } else {
      out.push_back(c);
      inRun = false;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string canonicalHeaderLine(std::string_view name, std::string_view value) {
  // Only spaces and tabs separate words. Other bytes, no-break spaces and
  // the like included, are content to every other DKIM implementation, so
  // folding them here would break signatures across implementations.
  std::string out = base::ToLower(base::TrimSpace(name));
  out.push_back(':');
  bool pendingSpace = false;  // a run of white space between two words
  bool wroteWord = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') {
      ++i;  // a fold's line break, for values handed in still folded
      continue;
    }
    if (isWSP(c)) {
      pendingSpace = wroteWord;
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.push_back(c);
    wroteWord = true;
  }
  out.append("\r\n");
  return out;
}

std::string canonicalHeaders(const std::vector<headerField>& fields,
                             const std::vector<std::string>& signedNames, std::string_view sigValue,
                             bool relaxed, std::string_view sigRaw) {
  // Per lower-cased name: the fields in message order and how many of them
  // the h= list has not used yet. Each use takes the bottom-most unused one.
  std::map<std::string, std::vector<const headerField*>, std::less<>> byName;
  for (const headerField& field : fields) byName[base::ToLower(field.name)].push_back(&field);
  std::map<std::string, size_t, std::less<>> remaining;
  for (const auto& [name, list] : byName) remaining[name] = list.size();

  std::string out;
  for (const std::string& entry : signedNames) {
    const std::string name = base::ToLower(base::TrimSpace(entry));
    if (name.empty() || name == "dkim-signature") continue;
    auto count = remaining.find(name);
    if (count == remaining.end() || count->second == 0) continue;
    --count->second;
    const headerField& field = *byName[name][count->second];
    if (relaxed) {
      out.append(canonicalHeaderLine(name, field.value));
    } else {
      out.append(field.raw).append("\r\n");
    }
  }

  if (relaxed) {
    std::string line = canonicalHeaderLine("DKIM-Signature", sigValue);
    line.resize(line.size() - 2);  // the field itself ends without CRLF
    out.append(line);
  } else {
    out.append(sigRaw);
  }
  return out;
}

canonAlgs parseCanonAlgs(std::string_view c) {
  c = base::TrimSpace(c);
  if (c.empty()) return {};
  const canonParts parts = splitCanon(c);
  return canonAlgs{
      .relaxedHeader = parts.header == "relaxed" || parts.header.empty(),
      .relaxedBody = parts.hasBody && parts.body == "relaxed",
  };
}

bool validCanonAlg(std::string_view c, bool header) {
  if (base::TrimSpace(c).empty()) return true;
  const canonParts parts = splitCanon(c);
  const std::string part = header ? parts.header : (parts.hasBody ? parts.body : "simple");
  return part.empty() || part == "simple" || part == "relaxed";
}

std::string setTagEmpty(std::string_view tagList, std::string_view tag) {
  std::vector<std::string> elements = base::Split(tagList, ';');
  for (std::string& element : elements) {
    if (tagName(element) == tag) element = " " + std::string(tag) + "=";
  }
  return base::Join(elements, ";");
}

std::string emptyBRaw(std::string_view raw) {
  const std::ptrdiff_t start = indexTagValue(raw, "b");
  if (start < 0) return std::string(raw);
  const size_t from = static_cast<size_t>(start);
  const size_t end = raw.find(';', from);
  std::string out(raw.substr(0, from));
  if (end != std::string_view::npos) out.append(raw.substr(end));
  return out;
}

std::ptrdiff_t indexTagValue(std::string_view text, std::string_view tag) {
  if (tag.empty()) return -1;
  for (size_t pos = text.find(tag); pos != std::string_view::npos; pos = text.find(tag, pos + 1)) {
    if (pos > 0 && text[pos - 1] != ';' && !isFWS(text[pos - 1])) continue;
    size_t i = pos + tag.size();
    while (i < text.size() && isFWS(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && isWSP(text[i])) ++i;
    return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

}  // namespace dkim
