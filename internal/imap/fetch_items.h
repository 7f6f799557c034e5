// The pieces FETCH builds its answers from: the items a request names, the
// header selection for BODY[HEADER.FIELDS ...], and the envelope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace imap {

// A byte range of an item's data, as "<offset.length>" asks for it.
struct Partial {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// What follows a section's part numbers (or stands alone).
struct Section {
  enum class Text { kNone, kHeader, kFields, kFieldsNot, kText, kMime };
  std::vector<uint32_t> part;
  Text text = Text::kNone;
  std::vector<std::string> fields;  // HEADER.FIELDS names, upper case
};

// One item of a FETCH request.
struct FetchAtt {
  enum class Kind {
    kFlags,
    kUID,
    kInternalDate,
    kSize,           // RFC822.SIZE
    kEnvelope,
    kBody,           // BODY without a section: the structure without extensions
    kBodyStructure,
    kRFC822,
    kRFC822Header,
    kRFC822Text,
    kSection,        // BODY[...] and BODY.PEEK[...]
    kBinary,         // BINARY[...] and BINARY.PEEK[...]
    kBinarySize,
  };
  Kind kind = Kind::kFlags;
  bool peek = false;
  Section section;
  std::optional<Partial> partial;
  // How the answer names the item: "RFC822.SIZE", "BODY[1.MIME]<0>".
  std::string label;

  // Whether fetching the item marks the message \Seen.
  bool SetsSeen() const;
};

// The items of a FETCH command: a macro (ALL, FAST, FULL), one item, or a
// parenthesised list, in the grammar's form. Names are taken in any case.
base::Result<std::vector<FetchAtt>> parseFetchAtts(std::string_view text);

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
