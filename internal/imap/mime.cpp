/*
 * Parses a message into a tree of MIME entities that record byte ranges for each header and body,
 * and renders that tree as IMAP BODYSTRUCTURE text. ParseMime runs one Parser over the whole text.
 * Its entity method reads the Content-* fields, settles the type, and recurses into multipart
 * bodies through split and addPart, or into message/rfc822 bodies. A depth limit and one shared
 * part counter turn containers that are too deep or too many into application/octet-stream.
 * findPart and findMessage walk the tree by section numbers, decodeBody undoes base64 or
 * quoted-printable through GMime, and bodyStructure serialises the tree; every range indexes the
 * original text, so that same text must be passed back in.
 */
#include "internal/imap/mime.h"

#include <gmime/gmime.h>

#include <algorithm>

#include "internal/base/text.h"
#include "internal/imap/fetch_items.h"
#include "internal/imap/writer.h"

namespace imap {
namespace {

constexpr size_t npos = std::string_view::npos;

bool isWSP(char c) { return c == ' ' || c == '\t'; }

// Just past the LF of the line that starts at `at`, or the end of the text.
size_t lineEnd(std::string_view text, size_t at) {
  const size_t lf = text.find('\n', at);
  // With no LF the line runs to the end: in "ab\ncd", starting at 3 gives 5.
  return lf == npos ? text.size() : lf + 1;
}

// A line without its line end (LF or CR LF).
std::string_view lineText(std::string_view text, size_t begin, size_t end) {
  std::string_view line = text.substr(begin, end - begin);
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Skips white space and comments ("(...)", nested, with backslash escapes).
void skipCFWS(std::string_view v, size_t& i) {
  for (;;) {
    while (i < v.size() && (isWSP(v[i]) || v[i] == '\r' || v[i] == '\n')) ++i;
    if (i >= v.size() || v[i] != '(') return;
    // The opening "(" at i raises depth to 1, and the ")" that brings it back to zero ends the
    // comment; an unclosed comment runs to the end. The outer loop then skips any further blanks
    // and comments, so "(x) (y)b" stops at b.
    size_t depth = 0;
    for (; i < v.size(); ++i) {
      // Skipping the escaped character keeps "\)" or "\(" from changing the depth.
      if (v[i] == '\\') {
        ++i;
      } else if (v[i] == '(') {
        ++depth;
      } else if (v[i] == ')' && --depth == 0) {
        ++i;
        break;
      }
    }
    i = std::min(i, v.size());  // an escape at the very end
  }
}

// Used for parameter names and unquoted values; '/' and ':' do not end a token.
bool endsToken(char c) { return isWSP(c) || c == ';' || c == '=' || c == '(' || c == '"'; }

std::string readToken(std::string_view v, size_t& i) {
  const size_t start = i;
  while (i < v.size() && !endsToken(v[i])) ++i;
  return std::string(v.substr(start, i - start));
}

std::string readQuoted(std::string_view v, size_t& i) {
  std::string out;
  // Starts just past the opening quote; a backslash keeps the next character as it is, and a
  // missing closing quote reads to the end.
  for (++i; i < v.size() && v[i] != '"'; ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out.push_back(v[i]);
  }
  if (i < v.size()) ++i;  // the closing quote
  return out;
}

void skipPast(std::string_view v, size_t& i, char c) {
  const size_t at = v.find(c, i);
  // Leaves i on the ';' itself, not past it; parseParamValue's loop steps over it.
  i = at == npos ? v.size() : at;
}

// The unfolded, trimmed value of a field line and its continuation lines.
std::string unfold(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  // Line ends are dropped, not replaced; the blank that starts each continuation line keeps words
  // apart, so "text/plain;\r\n charset=x" becomes "text/plain; charset=x".
  return std::string(base::TrimSpace(out));
}

uint64_t countLines(std::string_view body) {
  // Counts LFs plus one for an unterminated last line: "a\nb" gives 2, "a\n" gives 1, "" gives 0.
  const auto lfs = static_cast<uint64_t>(std::count(body.begin(), body.end(), '\n'));
  return lfs + (!body.empty() && body.back() != '\n' ? 1 : 0);
}

// Also used for a multipart without a usable boundary, which then becomes a text leaf with its
// kind, type and params all replaced.
void setDefaultType(MimeEntity& e) {
  e.kind = MimeEntity::Kind::kLeaf;
  e.type = "TEXT";
  e.subtype = "PLAIN";
  e.params = {{"CHARSET", "US-ASCII"}};
}

// The first parameter whose name matches without regard to case.
std::optional<std::string> param(const std::vector<MimeParam>& params, std::string_view name) {
  for (const MimeParam& p : params) {
    if (base::EqualFold(p.name, name)) return p.value;
  }
  return std::nullopt;
}

// parts_ lives for the whole parse, so the part limit counts entities across the entire message,
// not per multipart.
class Parser {
 public:
  explicit Parser(std::string_view message) : m_(message) {}

  // The entity in the range; inDigest gives message/rfc822 as the default
  // type, as a multipart/digest's parts have it.
  MimeEntity entity(ByteRange range, int depth, bool inDigest) {
    MimeEntity e;
    const std::string_view text = range.of(m_);
    // With no blank line the whole range is header and the body is empty.
    const auto end = findHeaderEnd(text);
    e.header = {range.begin, end ? range.begin + *end : range.end};
    e.body = {e.header.end, range.end};
    const std::optional<std::string> contentType = readFields(e.header.of(m_), e);

    std::optional<ParamValue> type;
    if (contentType) type = parseParamValue(*contentType);
    // Both halves must be non-empty: "text/", "/plain" and "text" all fall back to the digest or
    // default type.
    const size_t slash = type ? type->main.find('/') : npos;
    if (slash != npos && slash > 0 && slash + 1 < type->main.size()) {
      e.type = type->main.substr(0, slash);
      e.subtype = type->main.substr(slash + 1);
      e.params = std::move(type->params);
    } else if (inDigest) {
      e.type = "MESSAGE";
      e.subtype = "RFC822";
    } else {
      setDefaultType(e);
    }

    const bool multipart = base::EqualFold(e.type, "MULTIPART");
    const bool message = base::EqualFold(e.type, "MESSAGE") && base::EqualFold(e.subtype, "RFC822");
    // The limits are checked before descending, so the container keeps its ranges but gets no
    // parts.
    if ((multipart || message) && (depth >= kMaxMimeDepth || parts_ >= kMaxMimeParts)) {
      // Not looked into: reported as opaque data.
      e.type = "APPLICATION";
      e.subtype = "OCTET-STREAM";
      e.params.clear();
    } else if (multipart) {
      const auto boundary = param(e.params, "BOUNDARY");
      e.kind = MimeEntity::Kind::kMultipart;
      // An empty BOUNDARY parameter, or a body with no delimiter line, gives the text/plain
      // default instead.
      if (!boundary || boundary->empty() ||
          !split(e, *boundary, depth, base::EqualFold(e.subtype, "DIGEST"))) {
        setDefaultType(e);
      }
    } else if (message) {
      e.kind = MimeEntity::Kind::kMessage;
      ++parts_;
      // The inner message is parsed with inDigest false; only a digest's direct parts default to
      // message/rfc822.
      e.parts.push_back(entity(e.body, depth + 1, false));
    }
    if (e.kind == MimeEntity::Kind::kMessage || base::EqualFold(e.type, "TEXT")) {
      e.lines = countLines(e.body.of(m_));
    }
    return e;
  }

 private:
  // Collects the Content-* fields (the first of each name) and returns the
  // Content-Type value.
  static std::optional<std::string> readFields(std::string_view header, MimeEntity& e) {
    std::optional<std::string> contentType;
    std::string name;
    std::string raw;
    bool collecting = false;
    // Handles the field collected so far: the first non-empty value of each name wins, and an
    // empty value leaves room for a later one.
    const auto finish = [&] {
      if (!collecting) return;
      collecting = false;
      std::string value = unfold(raw);
      if (value.empty()) return;
      if (name == "content-type") {
        if (!contentType) contentType = std::move(value);
      } else if (name == "content-transfer-encoding") {
        if (!e.encoding) e.encoding = parseParamValue(value).main;
      } else if (name == "content-id") {
        if (!e.id) e.id = std::move(value);
      } else if (name == "content-description") {
        if (!e.description) e.description = std::move(value);
      } else if (name == "content-disposition") {
        ParamValue disposition = parseParamValue(value);
        if (!e.disposition && !disposition.main.empty()) e.disposition = std::move(disposition);
      } else if (name == "content-language") {
        if (!e.languages.empty()) return;
        for (const std::string& tag : base::Split(value, ',')) {
          const std::string_view trimmed = base::TrimSpace(tag);
          if (!trimmed.empty()) e.languages.emplace_back(trimmed);
        }
      } else if (name == "content-location") {
        if (!e.location) e.location = std::move(value);
      }
    };
    for (size_t at = 0; at < header.size();) {
      const size_t next = lineEnd(header, at);
      const std::string_view line = lineText(header, at, next);
      at = next;
      if (line.empty()) break;
      // A continuation line is kept only for a Content-* field; one before any field is dropped.
      if (isWSP(line.front())) {
        if (collecting) raw.append(line);
        continue;
      }
      finish();
      const size_t colon = line.find(':');
      // A line without a colon ends the previous field and is otherwise ignored.
      if (colon == npos) continue;
      name = base::ToLower(base::TrimSpace(line.substr(0, colon)));
      collecting = name.starts_with("content-");
      if (collecting) raw.assign(line.substr(colon + 1));
    }
    finish();
    return contentType;
  }

  // Cuts a multipart's body at its delimiter lines into parts; false when
  // there is none. The line end before a delimiter belongs to the
  // delimiter; what follows the close delimiter is not a part.
  bool split(MimeEntity& e, std::string_view boundary, int depth, bool digest) {
    const std::string_view body = e.body.of(m_);
    const std::string delimiter = "--" + std::string(boundary);
    std::optional<size_t> start;
    for (size_t at = 0; at < body.size();) {
      const size_t next = lineEnd(body, at);
      std::string_view line = lineText(body, at, next);
      if (line.starts_with(delimiter)) {
        line.remove_prefix(delimiter.size());
        const bool close = line.starts_with("--");
        if (close) line.remove_prefix(2);
        // After the boundary only blanks may follow, so "--bX" is not a delimiter line for
        // boundary "b".
        if (line.find_first_not_of(" \t") == npos) {
          // A part refused at the part limit stops the split; whatever parts were added so far are
          // kept.
          if (start && !addPart(e, *start, at, true, depth, digest)) return !e.parts.empty();
          if (close) return !e.parts.empty();
          // The text before the first delimiter (the preamble) never becomes a part.
          start = next;
        }
      }
      at = next;
    }
    // No close delimiter: the last part runs to the end.
    if (start) addPart(e, *start, body.size(), false, depth, digest);
    return !e.parts.empty();
  }

  // Adds the part between start and end (offsets in the multipart's body),
  // without the line end before a delimiter at end; false once the part
  // limit is reached.
  bool addPart(MimeEntity& e, size_t start, size_t end, bool delimited, int depth, bool digest) {
    if (parts_ >= kMaxMimeParts) return false;
    const std::string_view body = e.body.of(m_);
    // Strips the CRLF or LF that belongs to the delimiter: a part "x\r\n" ahead of "--b" becomes
    // "x".
    if (delimited && end > start && body[end - 1] == '\n') {
      --end;
      if (end > start && body[end - 1] == '\r') --end;
    }
    ++parts_;
    // start and end are offsets in the body; adding its begin turns them into message offsets.
    const size_t base = e.body.begin;
    e.parts.push_back(entity({base + start, base + end}, depth + 1, digest));
    return true;
  }

  std::string_view m_;
  size_t parts_ = 0;
};

std::string params(const std::vector<MimeParam>& list) {
  if (list.empty()) return "NIL";
  std::string out = "(";
  for (const MimeParam& p : list) {
    if (out.size() > 1) out += " ";
    out += imapString(p.name) + " " + imapString(p.value);
  }
  return out + ")";
}

std::string nstring(const std::optional<std::string>& value) {
  return value ? imapString(*value) : "NIL";
}

// Disposition, language and location: the extension data both kinds of
// body end with.
std::string extensionTail(const MimeEntity& e) {
  std::string out = e.disposition
                        ? "(" + imapString(e.disposition->main) + " " +
                              params(e.disposition->params) + ")"
                        : "NIL";
  if (e.languages.empty()) {
    out += " NIL";
  } else if (e.languages.size() == 1) {
    out += " " + imapString(e.languages.front());
  } else {
    out += " (";
    for (size_t i = 0; i < e.languages.size(); ++i) {
      out += (i ? " " : "") + imapString(e.languages[i]);
    }
    out += ")";
  }
  return out + " " + nstring(e.location);
}

}  // namespace

ParamValue parseParamValue(std::string_view v) {
  ParamValue out;
  size_t i = 0;
  // The main value: everything up to the first ";" but blanks and comments.
  while (i < v.size() && v[i] != ';') {
    skipCFWS(v, i);
    while (i < v.size() && v[i] != ';' && v[i] != '(' && !isWSP(v[i])) out.main.push_back(v[i++]);
  }
  while (i < v.size()) {
    // On each pass i sits on a ';', left there by the first loop or by skipPast.
    ++i;  // ";"
    skipCFWS(v, i);
    std::string name = readToken(v, i);
    skipCFWS(v, i);
    // A segment without a name or an '=' is skipped whole, up to the next ';'.
    if (name.empty() || i >= v.size() || v[i] != '=') {
      skipPast(v, i, ';');
      continue;
    }
    ++i;
    skipCFWS(v, i);
    // Anything after the value and before the next ';' is discarded.
    std::string value = i < v.size() && v[i] == '"' ? readQuoted(v, i) : readToken(v, i);
    out.params.push_back({std::move(name), std::move(value)});
    skipPast(v, i, ';');
  }
  return out;
}

std::optional<size_t> findHeaderEnd(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t next = lineEnd(text, at);
    // The LF test keeps a final "\r" without LF from counting as the blank line; the offset
    // returned is where the body starts.
    if (text[next - 1] == '\n' && lineText(text, at, next).empty()) return next;
    at = next;
  }
  return std::nullopt;
}

MimeEntity ParseMime(std::string_view message) {
  return Parser(message).entity({0, message.size()}, 0, false);
}

const MimeEntity* findPart(const MimeEntity& root, const std::vector<uint32_t>& numbers) {
  const MimeEntity* at = &root;
  // Trace: for a multipart root and numbers {2,1}, the first step takes parts[1]; if that is a
  // message, the next step enters its inner message and takes its part 1.
  bool asMessage = true;  // a message's numbers name the parts of its body
  for (const uint32_t n : numbers) {
    if (!asMessage && at->kind == MimeEntity::Kind::kMessage) {
      if (at->parts.empty()) return nullptr;
      at = &at->parts.front();
      asMessage = true;
    }
    if (at->kind == MimeEntity::Kind::kMultipart) {
      if (n == 0 || n > at->parts.size()) return nullptr;
      at = &at->parts[n - 1];
    } else if (!asMessage || n != 1) {
      return nullptr;
    }
    asMessage = false;
  }
  return at;
}

const MimeEntity* findMessage(const MimeEntity& root, const std::vector<uint32_t>& numbers) {
  if (numbers.empty()) return &root;
  const MimeEntity* part = findPart(root, numbers);
  // Empty numbers name the top-level message; otherwise the part must be a message/rfc822 and its
  // inner entity is returned.
  if (part == nullptr || part->kind != MimeEntity::Kind::kMessage || part->parts.empty()) {
    return nullptr;
  }
  return &part->parts.front();
}

base::Result<std::string> decodeBody(const MimeEntity& entity, std::string_view message) {
  const std::string_view body = entity.body.of(message);
  // Multiparts, messages and unencoded leaves come back raw; encoding names are matched without
  // regard to case.
  if (entity.kind != MimeEntity::Kind::kLeaf || !entity.encoding) return std::string(body);
  const std::string name = base::ToLower(*entity.encoding);
  if (name == "7bit" || name == "8bit" || name == "binary") return std::string(body);
  GMimeContentEncoding encoding;
  if (name == "base64") {
    encoding = GMIME_CONTENT_ENCODING_BASE64;
  } else if (name == "quoted-printable") {
    encoding = GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
  } else {
    return base::Fail("unknown content transfer encoding " + *entity.encoding,
                      base::ErrorKind::kInvalidArgument);
  }
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, encoding);
  // Sized by GMime's bound for the input plus what a flush may add, then cut to the bytes actually
  // written.
  std::string out(g_mime_encoding_outlen(&state, body.size()) + g_mime_encoding_outlen(&state, 0),
                  '\0');
  size_t n = g_mime_encoding_step(&state, body.data(), body.size(), out.data());
  n += g_mime_encoding_flush(&state, "", 0, out.data() + n);
  out.resize(n);
  return out;
}

std::string bodyStructure(const MimeEntity& e, std::string_view message, bool extensions) {
  std::string out = "(";
  if (e.kind == MimeEntity::Kind::kMultipart) {
    // The parts are joined with no separator, then the subtype follows.
    for (const MimeEntity& part : e.parts) out += bodyStructure(part, message, extensions);
    out += " " + imapString(e.subtype);
    if (extensions) out += " " + params(e.params) + " " + extensionTail(e);
    return out + ")";
  }
  out += imapString(e.type) + " " + imapString(e.subtype) + " " + params(e.params) + " " +
         nstring(e.id) + " " + nstring(e.description) + " " +
         imapString(e.encoding.value_or("7BIT")) + " " + std::to_string(e.body.size());
  if (e.kind == MimeEntity::Kind::kMessage) {
    // A message kind always holds exactly one part, pushed when entity set that kind.
    const MimeEntity& inner = e.parts.front();
    out += " " + buildEnvelope(inner.header.of(message)) + " " +
           bodyStructure(inner, message, extensions) + " " + std::to_string(e.lines);
  } else if (base::EqualFold(e.type, "TEXT")) {
    out += " " + std::to_string(e.lines);
  }
  // The body MD5 is never computed.
  if (extensions) out += " NIL " + extensionTail(e);
  return out + ")";
}

}  // namespace imap
