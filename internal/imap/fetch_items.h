// The pieces FETCH builds its answers from: which items a request names,
// the header selection for BODY[HEADER.FIELDS ...], and the envelope. The
// message text is served as stored; there is no MIME parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace imap {

// A byte range of a literal, as "<offset.length>" asks for it.
struct Partial {
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct FetchItems {
  bool size = false;      // RFC822.SIZE
  bool flags = false;     // FLAGS
  bool uid = false;       // UID
  bool envelope = false;  // ENVELOPE
  enum class Literal { kNone, kHeader, kText, kFields, kWhole };
  Literal literal = Literal::kNone;
  std::string label;                // the literal's name in the answer
  std::vector<std::string> fields;  // for kFields, upper case
  bool exclude = false;             // HEADER.FIELDS.NOT
  std::optional<Partial> partial;   // for kText and kWhole

  bool Any() const { return size || flags || uid || envelope || literal != Literal::kNone; }
  bool NeedsHeader() const {
    return envelope || literal == Literal::kHeader || literal == Literal::kFields;
  }
};

// Recognises the items in the upper-cased item text.
FetchItems parseFetchItems(std::string_view upperItems);

// The text between "[" and "]" after the first BODY (or BODY.PEEK).
std::optional<std::string> parseBodySection(std::string_view upperItems);
// The names between the first "(" and the last ")" of the section.
std::optional<std::vector<std::string>> parseFieldList(std::string_view section);

// The header lines of the named fields (or of all others), each with CR LF.
std::string filterHeaderFields(std::string_view message, const std::vector<std::string>& fields,
                               bool exclude);

// The header block: the bytes up to and including the first CR LF CR LF,
// or all of them when there is none.
std::string_view headerBlock(std::string_view message);

std::string buildEnvelope(std::string_view message);
std::string formatAddrList(std::string_view value);
std::vector<std::string> splitAddrList(std::string_view value);
struct Address {
  std::string name;
  std::string mailbox;
  std::string host;
};
Address splitAddr(std::string_view address);
// NIL for a blank value, else the value in double quotes.
std::string imapNIL(std::string_view value);

}  // namespace imap
