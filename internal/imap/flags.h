// Message flags: the Maildir flag letters in a file name's info suffix and
// the IMAP flags they stand for, and the flag names a session keeps.
//
//   D Draft   F Flagged   P Passed   R Answered   S Seen   T Deleted
//   a..z      the folder's keywords (maildir/keywords.h)
//
// In a session a flag is its name without the backslash, spelled as the
// client sent it; only the exact names above have capital letters. Any
// other word is a keyword unless it is a system flag's name in another
// case (a client's "\seen") or Recent: that one is kept in the session
// only.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "internal/maildir/keywords.h"

namespace imap {

using FlagSet = std::set<std::string, std::less<>>;

// Whether a session's flag word is a keyword the folder can keep.
bool isKeywordFlag(std::string_view word);

// The flags held in the name's info suffix (letters after the first ":2,"):
// the system flags, and with the folder's keyword list its keywords.
FlagSet getMessageFlags(std::string_view name, const maildir::KeywordList* keywords = nullptr);

// The FLAGS list text of the union of both sets: \Seen \Answered \Flagged
// \Deleted \Draft \Passed as present, in that order, then the keywords;
// other names are left out.
std::string buildFlagList(const FlagSet& fileFlags, const FlagSet* sessionFlags);

// The file name that carries exactly these flags: the name without its
// suffix, ":2," and the letters in the order D F P R S T, then the
// keywords' letters in alphabetical order. Keywords the list has no letter
// for are left out; small letters the list does not know (all of them
// without a list) are kept from the old name, so that nothing set
// elsewhere is lost. A name without a suffix stays unchanged when it gets
// no letter.
std::string applyMaildirFlags(std::string_view name, const FlagSet& flags,
                              const maildir::KeywordList* keywords = nullptr);

// Whether the file name or the session set holds the flag.
bool hasFlag(std::string_view name, const FlagSet* sessionFlags, std::string_view flag);

}  // namespace imap
