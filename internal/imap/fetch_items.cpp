/*
 * Turns the text of a FETCH item list into FetchAtt values and builds the header-based answers for
 * those items. parseFetchAtts accepts a parenthesised list, a macro or a single item, and passes
 * each item to parseAtt. parseAtt uses parseSection and parsePartial for bracketed items, and
 * sectionLabel rebuilds the label that the answer echoes. SetsSeen decides which items mark a
 * message read. filterHeaderFields and buildEnvelope work on a header with no parse of the message
 * body. buildEnvelope sends each address list through splitAddrList, splitAddr and imapNIL.
 */
#include "internal/imap/fetch_items.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "internal/base/text.h"
#include "internal/imap/parse.h"
#include "internal/imap/tokenizer.h"
#include "internal/imap/writer.h"

namespace imap {
namespace {

using Kind = FetchAtt::Kind;
using Text = Section::Text;

// An empty piece is not digits, so a piece such as the one after "1." is never taken as a part
// number.
bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// The section's text as the answer names it: "1.2.HEADER.FIELDS (FROM)".
std::string sectionLabel(const Section& section) {
  // Part numbers come first, then the text keyword, all joined by dots: part {1,2} with kFields
  // and field FROM gives "1.2.HEADER.FIELDS (FROM)". Field names were upper-cased when parsed, so
  // the label shows them in upper case.
  std::vector<std::string> pieces;
  for (const uint32_t n : section.part) pieces.push_back(std::to_string(n));
  switch (section.text) {
    case Text::kNone:
      break;
    case Text::kHeader:
      pieces.emplace_back("HEADER");
      break;
    case Text::kFields:
    case Text::kFieldsNot: {
      std::vector<std::string> names;
      for (const std::string& name : section.fields) names.push_back(imapAString(name));
      pieces.push_back(fmt::format("HEADER.FIELDS{} ({})",
                                   section.text == Text::kFieldsNot ? ".NOT" : "",
                                   fmt::join(names, " ")));
      break;
    }
    case Text::kText:
      pieces.emplace_back("TEXT");
      break;
    case Text::kMime:
      pieces.emplace_back("MIME");
      break;
  }
  return base::Join(pieces, ".");
}

// After "[": section-spec "]", or for BINARY only part numbers.
base::Result<Section> parseSection(Tokenizer& in, bool binary) {
  Section section;
  // "[]" names the whole message: no part numbers and Text::kNone.
  if (in.Char(']')) return section;
  const auto spec = in.Word("()[]");
  if (!spec) return base::Fail("invalid section");
  // "1.2.header" becomes ["1","2","HEADER"]; the leading run of digit pieces becomes the part path
  // and the rest is matched as the text keyword.
  const std::vector<std::string> pieces = base::Split(base::ToUpper(*spec), '.');
  size_t i = 0;
  for (; i < pieces.size() && isDigits(pieces[i]); ++i) {
    const auto n = parseDecimal<uint32_t>(pieces[i]);
    // Zero, a leading zero ("01") and a value too large for uint32_t are all rejected.
    if (!n || *n == 0 || pieces[i].front() == '0') return base::Fail("invalid section part");
    section.part.push_back(*n);
  }
  std::vector<std::string> rest(pieces.begin() + static_cast<std::ptrdiff_t>(i), pieces.end());
  const std::string text = base::Join(rest, ".");
  // A trailing dot, as in "1.", leaves rest as [""], which joins to an empty text; this rejects it
  // instead of reading it as a bare part.
  if (text.empty() && !rest.empty()) return base::Fail("invalid section");
  if (text == "HEADER") {
    section.text = Text::kHeader;
  } else if (text == "HEADER.FIELDS") {
    section.text = Text::kFields;
  } else if (text == "HEADER.FIELDS.NOT") {
    section.text = Text::kFieldsNot;
  } else if (text == "TEXT") {
    section.text = Text::kText;
  } else if (text == "MIME" && !section.part.empty()) {
    section.text = Text::kMime;
  } else if (!text.empty()) {
    return base::Fail("invalid section " + text);
  }
  // BINARY and BINARY.SIZE take part numbers only, never a text keyword.
  if (binary && section.text != Text::kNone) return base::Fail("invalid binary section");
  // The word stops at "(", so the field list is read here. Names are upper-cased to match the
  // upper-cased names that filterHeaderFields compares against.
  if (section.text == Text::kFields || section.text == Text::kFieldsNot) {
    // SP "(" header-fld-name *(SP header-fld-name) ")"
    if (!in.SP() || !in.Char('(')) return base::Fail("invalid header list");
    do {
      auto name = in.AString();
      if (!name || name->empty()) return base::Fail("invalid header list");
      section.fields.push_back(base::ToUpper(*name));
    } while (in.SP());
    if (!in.Char(')')) return base::Fail("invalid header list");
  }
  if (!in.Char(']')) return base::Fail("invalid section");
  return section;
}

// "<" number "." nz-number ">", when it comes next.
base::Result<std::optional<Partial>> parsePartial(Tokenizer& in) {
  // A missing '<' is success with no partial. "<0.100>" gives offset 0 and length 100; the offset
  // may be zero but the length may not.
  if (!in.Char('<')) return std::optional<Partial>();
  const auto offset = in.Number();
  const bool dot = offset && in.Char('.');
  const auto length = dot ? in.NzNumber() : std::nullopt;
  if (!length || !in.Char('>')) return base::Fail("invalid partial range");
  return std::optional<Partial>(Partial{*offset, *length});
}

base::Result<FetchAtt> parseAtt(Tokenizer& in) {
  // The word stops at '[' and '<', so "BODY.PEEK[TEXT]<0.10>" yields "BODY.PEEK" and leaves the
  // rest for the section and partial parsers.
  const auto word = in.Word("()[]<>");
  if (!word) return base::Fail("missing item");
  const std::string name = base::ToUpper(*word);
  FetchAtt att;
  att.label = name;
  static constexpr std::pair<std::string_view, Kind> kSimple[] = {
      {"FLAGS", Kind::kFlags},
      {"UID", Kind::kUID},
      {"INTERNALDATE", Kind::kInternalDate},
      {"RFC822.SIZE", Kind::kSize},
      {"ENVELOPE", Kind::kEnvelope},
      {"BODYSTRUCTURE", Kind::kBodyStructure},
      {"RFC822", Kind::kRFC822},
      {"RFC822.HEADER", Kind::kRFC822Header},
      {"RFC822.TEXT", Kind::kRFC822Text},
  };
  // BODY is not in this table because it may be followed by a section.
  for (const auto& [simple, kind] : kSimple) {
    if (name == simple) {
      att.kind = kind;
      return att;
    }
  }
  std::string_view base;
  if (name == "BODY" || name == "BODY.PEEK") {
    att.kind = Kind::kSection;
    base = "BODY";
  } else if (name == "BINARY" || name == "BINARY.PEEK") {
    att.kind = Kind::kBinary;
    base = "BINARY";
  } else if (name == "BINARY.SIZE") {
    att.kind = Kind::kBinarySize;
    base = "BINARY.SIZE";
  } else {
    return base::Fail("unknown item " + name);
  }
  // The label is built from base, so a .PEEK item is answered without ".PEEK". Only a plain BODY
  // may lack a section; it then becomes the structure item.
  att.peek = name.ends_with(".PEEK");
  if (!in.Char('[')) {
    if (name != "BODY") return base::Fail(name + " needs a section");
    att.kind = Kind::kBody;
    return att;
  }
  // BINARY and BINARY.SIZE both parse in binary mode, so only part numbers are allowed.
  auto section = parseSection(in, att.kind != Kind::kSection);
  if (!section) return base::Fail(section.error());
  att.section = std::move(*section);
  att.label = fmt::format("{}[{}]", base, sectionLabel(att.section));
  // BINARY.SIZE takes no partial. Other items keep only the offset in their label, so
  // BODY[]<0.100> is answered as "BODY[]<0>".
  if (att.kind != Kind::kBinarySize) {
    auto partial = parsePartial(in);
    if (!partial) return base::Fail(partial.error());
    att.partial = *partial;
    if (att.partial) att.label += fmt::format("<{}>", att.partial->offset);
  }
  return att;
}

// Always returns at least one line. The piece after the last CRLF is kept, and it is empty when
// the text ends in CRLF.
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

// Strips every leading and trailing quote, not just one matched pair.
std::string_view trimQuotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// Unlike headerBlock, this stops before the blank line's CRLFs. A text with no blank line is
// returned whole.
std::string_view headerOnly(std::string_view message) {
  const size_t end = message.find("\r\n\r\n");
  return end == std::string_view::npos ? message : message.substr(0, end);
}

}  // namespace

// RFC822 and RFC822.TEXT always mark the message read, and BODY[...] and BINARY[...] do so unless
// they are .PEEK. Structure, header, size and flag items never do.
bool FetchAtt::SetsSeen() const {
  switch (kind) {
    case Kind::kRFC822:
    case Kind::kRFC822Text:
      return true;
    case Kind::kSection:
    case Kind::kBinary:
      return !peek;
    default:
      return false;
  }
}

base::Result<std::vector<FetchAtt>> parseFetchAtts(std::string_view text) {
  // In the list form, items are separated by single SPs. Otherwise the whole remaining text must
  // equal a macro, ignoring case, and the macro is expanded by parsing its list. Failing that, the
  // text is read as one item.
  Tokenizer in(base::TrimSpace(text));
  std::vector<FetchAtt> atts;
  if (in.Char('(')) {
    do {
      auto att = parseAtt(in);
      if (!att) return base::Fail(att.error());
      atts.push_back(std::move(*att));
    } while (in.SP());
    if (!in.Char(')')) return base::Fail("missing )");
  } else {
    static constexpr std::pair<std::string_view, std::string_view> kMacros[] = {
        {"ALL", "(FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)"},
        {"FAST", "(FLAGS INTERNALDATE RFC822.SIZE)"},
        {"FULL", "(FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODY)"},
    };
    for (const auto& [macro, items] : kMacros) {
      if (base::EqualFold(in.Rest(), macro)) return parseFetchAtts(items);
    }
    auto att = parseAtt(in);
    if (!att) return base::Fail(att.error());
    atts.push_back(std::move(*att));
  }
  // Anything left over is an error, quoted up to 20 characters.
  if (!in.AtEnd()) return base::Fail("unexpected " + std::string(in.Rest().substr(0, 20)));
  return atts;
}

std::string_view headerBlock(std::string_view message) {
  const size_t end = message.find("\r\n\r\n");
  return end == std::string_view::npos ? message : message.substr(0, end + 4);
}

// Lines are split on LF, lose a trailing CR and are emitted with CRLF. Continuation lines follow
// the keep decision of their field, and any that come before the first field are dropped. A line
// without a colon is named by its whole text. For example, with fields {FROM} and exclude false,
// "From: a" is kept and "To: b" is dropped; with exclude true, the result is the reverse.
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

// A blank or whitespace-only value becomes NIL; anything else is quoted untrimmed.
std::string imapNIL(std::string_view value) {
  if (base::TrimSpace(value).empty()) return "NIL";
  return imapString(value);
}

// Commas split addresses only outside quotes and angle brackets, so `"Doe, J" <j@host>, k@host`
// gives two entries. The depth never drops below zero, and blank entries are dropped.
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

// Uses the last '<' and the first '>' after it: "J Doe <j@host>" gives name "J Doe", mailbox "j"
// and host "host". A bare "j@host" gives no name, and text with no '@' becomes the name alone.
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

// Each address is written as (name NIL mailbox host), with the route always NIL. An empty list is
// NIL.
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

// Only the first occurrence of each lower-cased field name is kept. Lines with no colon or a
// leading colon are skipped. Folded lines are joined to their field with one space.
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
  // Sender and Reply-To fall back to From when they are blank. The ten parts follow the envelope
  // order: date, subject, from, sender, reply-to, to, cc, bcc, in-reply-to and message-id.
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
