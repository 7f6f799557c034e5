// The MIME structure of a stored message, as FETCH needs it: every part's
// header and body as byte ranges of the message file, so that a section is
// served as the exact bytes stored, and the Content-* fields that
// BODYSTRUCTURE reports. The parser is our own rather than a general MIME
// library's because FETCH must never see re-encoded or re-folded bytes.
//
// A hostile message cannot make it work without bound: nesting deeper than
// kMaxMimeDepth and parts beyond kMaxMimeParts are not looked into (see
// ParseMime), and the parse is linear in the message per level of nesting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace imap {

// Levels of multiparts and encapsulated messages looked into.
inline constexpr int kMaxMimeDepth = 32;
// Parts of one message (every part of every multipart and every
// encapsulated message counts once).
inline constexpr size_t kMaxMimeParts = 1000;

struct ByteRange {
  size_t begin = 0;
  size_t end = 0;  // exclusive
  size_t size() const { return end - begin; }
  std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }
};

struct MimeParam {
  std::string name;
  std::string value;
  bool operator==(const MimeParam&) const = default;
};

// A field value of the form "main; name=value; ...", as Content-Type and
// Content-Disposition have it: comments dropped, quoted values unquoted.
struct ParamValue {
  std::string main;
  std::vector<MimeParam> params;
};
ParamValue parseParamValue(std::string_view value);

struct MimeEntity {
  enum class Kind { kLeaf, kMultipart, kMessage };
  Kind kind = Kind::kLeaf;
  // The header fields with the empty line that ends them (through the end
  // of the entity when there is none), and what follows.
  ByteRange header;
  ByteRange body;
  // As the message writes them; TEXT/PLAIN with CHARSET US-ASCII when the
  // entity has no valid Content-Type.
  std::string type;
  std::string subtype;
  std::vector<MimeParam> params;
  std::optional<std::string> id;           // Content-ID
  std::optional<std::string> description;  // Content-Description
  std::optional<std::string> encoding;     // Content-Transfer-Encoding
  std::optional<ParamValue> disposition;   // Content-Disposition
  std::vector<std::string> languages;      // Content-Language
  std::optional<std::string> location;     // Content-Location
  // Lines of the body (text parts and encapsulated messages report them).
  uint64_t lines = 0;
  // A multipart's parts; for kMessage the one encapsulated message, whose
  // header is the encapsulated header.
  std::vector<MimeEntity> parts;
};

// The structure of a whole message. Line ends may be CR LF or LF. A
// multipart without a boundary parameter, or whose body holds no delimiter
// line, is taken as a text/plain part (as an invalid Content-Type is). A
// multipart or message/rfc822 entity at depth kMaxMimeDepth, or met once
// kMaxMimeParts parts are counted, becomes an application/octet-stream
// leaf; a multipart stops listing parts at the part limit.
MimeEntity ParseMime(std::string_view message);

// Where the header block ends: just past the first empty line (CR LF or
// LF), or nothing when no line is empty.
std::optional<size_t> findHeaderEnd(std::string_view text);

// What a section's part numbers name. Part numbers step into multiparts
// and encapsulated messages; part 1 of a message that is not a multipart is
// its body. Nothing when the numbers name no part.
const MimeEntity* findPart(const MimeEntity& root, const std::vector<uint32_t>& numbers);

// The encapsulated message that HEADER and TEXT after part numbers refer to:
// the root for no numbers, else the named part when it is a message/rfc822.
const MimeEntity* findMessage(const MimeEntity& root, const std::vector<uint32_t>& numbers);

// The body's bytes without their content transfer encoding: base64 and
// quoted-printable decoded, 7bit, 8bit and binary (or none) as they are;
// an error of kind kInvalidArgument for any other encoding. A multipart or
// message is never encoded and comes back as it is.
base::Result<std::string> decodeBody(const MimeEntity& entity, std::string_view message);

// BODYSTRUCTURE (extensions set) or BODY of an entity.
std::string bodyStructure(const MimeEntity& entity, std::string_view message, bool extensions);

}  // namespace imap
