// Message flags: the Maildir flag letters in a file name's info suffix and
// the IMAP flags they stand for, and the flag names a session keeps.
//
//   D Draft   F Flagged   P Passed   R Answered   S Seen   T Deleted
//
// In a session a flag is its name without the backslash, spelled as the
// client sent it; only the exact names above have letters.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace imap {

using FlagSet = std::set<std::string, std::less<>>;

// The flags held in the name's info suffix (letters after the first ":2,").
FlagSet getMessageFlags(std::string_view name);

// The FLAGS list text of the union of both sets: \Seen \Answered \Flagged
// \Deleted \Draft \Passed as present, in that order; other names are left out.
std::string buildFlagList(const FlagSet& fileFlags, const FlagSet* sessionFlags);

// The file name that carries exactly these flags: the name without its
// suffix, ":2," and the letters in the order D F P R S T. A name without a
// suffix stays unchanged when the set holds none of the six names.
std::string applyMaildirFlags(std::string_view name, const FlagSet& flags);

// Whether the file name or the session set holds the flag.
bool hasFlag(std::string_view name, const FlagSet* sessionFlags, std::string_view flag);

}  // namespace imap
