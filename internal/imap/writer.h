// The one writer of strings in responses: every name or text that goes out
// (LIST and STATUS names, ENVELOPE fields, ID values) takes the form its
// bytes allow: an atom, a quoted string, or a literal ("{n}" CR LF and the
// bytes) for text a quoted string cannot carry (CR, LF, NUL, 8-bit bytes).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace imap {

// A quoted string, or a literal when one is needed.
std::string imapString(std::string_view text);
// An atom when the text is one (and could not be read as NIL), else as
// imapString.
std::string imapAString(std::string_view text);
// NIL for no value, else as imapString.
std::string imapNString(std::optional<std::string_view> text);

}  // namespace imap
