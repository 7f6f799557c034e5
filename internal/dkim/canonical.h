// The byte strings DKIM hashes: a message split into header fields and body,
// the body in simple or relaxed form, and the hash input made of the signed
// header fields followed by the DKIM-Signature field itself. The signer and
// the verifier share these routines so that what we sign we also verify.
//
// The names are lower case because they are the package's own helpers; they
// sit in a header so both halves of the package and its tests can reach them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace dkim {

// One header field. `name` is trimmed with its case kept; `value` is the
// text after the first colon, unfolded (continuation lines appended without
// their line break) and untrimmed; `raw` is the field as it stood, its lines
// joined with CRLF, without the final line break.
struct headerField {
  std::string name;
  std::string value;
  std::string raw;
};

struct splitResult {
  std::vector<headerField> fields;  // in message order
  std::string body;                 // the bytes after the blank line, unchanged
};

// Splits at the first blank line (CRLF CRLF or LF LF, whichever comes
// first). Fails with
// "malformed message: no header/body separator" when there is none.
base::Result<splitResult> splitMessage(std::string_view message);

// Rewrites every line ending as CRLF. Data without any LF is returned as it
// is, bare CRs included.
std::string normalizeCRLF(std::string_view data);

std::string canonicalSimpleBody(std::string_view body);
std::string canonicalRelaxedBody(std::string_view body);
std::string canonicalBody(std::string_view body, bool relaxed);

// Base64 (standard, padded) of the SHA-256 of the relaxed body: the bh= of
// everything we sign.
std::string relaxedBodyHash(std::string_view body);

// One relaxed body line: runs of spaces and tabs become one space, trailing
// ones go.
std::string reduceWSP(std::string_view line);

// One relaxed header line: the name lower-cased, ":", the words of the
// value (split at runs of spaces and tabs) joined by single spaces, CRLF.
std::string canonicalHeaderLine(std::string_view name, std::string_view value);

// The header hash input: the fields named by signedNames (bottom-most first
// for a repeated name), then the DKIM-Signature field. Relaxed mode uses
// sigValue and ignores sigRaw; simple mode the reverse.
std::string canonicalHeaders(const std::vector<headerField>& fields,
                             const std::vector<std::string>& signedNames, std::string_view sigValue,
                             bool relaxed, std::string_view sigRaw);

// The c= tag read as (relaxed header, relaxed body).
struct canonAlgs {
  bool relaxedHeader = false;
  bool relaxedBody = false;
};
canonAlgs parseCanonAlgs(std::string_view c);

// Whether the header half (header set) or body half of c= names a known
// canonicalization.
bool validCanonAlg(std::string_view c, bool header);

// The DKIM-Signature value with the value of every tag `tag` emptied, for
// relaxed mode; the other elements keep their exact text.
std::string setTagEmpty(std::string_view tagList, std::string_view tag);

// The raw DKIM-Signature field with the b= value removed, for simple mode.
std::string emptyBRaw(std::string_view raw);

// Where the value of `tag` starts in a tag list (after "=" and the spaces or
// tabs following it), or -1.
std::ptrdiff_t indexTagValue(std::string_view text, std::string_view tag);

}  // namespace dkim
