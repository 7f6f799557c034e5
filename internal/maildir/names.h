// The rules for the names that become path parts below the mail root: the
// domain and local part of an account, an IMAP folder name, a message file
// name. Together they keep every path inside the account's directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace maildir {

inline constexpr std::string_view kInbox = "INBOX";
// Between the levels of a folder name ("Work/Projects"); each level is a
// directory below the one before it.
inline constexpr char kFolderDelimiter = '/';

// Nothing when the folder name may be used as a directory path below the
// mailbox directory, else the first rule it breaks. A rejected name is used
// as INBOX by the store.
base::Result<void> validateFolderName(std::string_view folder);

// The levels of a folder name, split at the delimiter ("a/b" gives a, b).
std::vector<std::string_view> folderLevels(std::string_view folder);
// The folder one level up ("a/b" gives "a"); empty at the top.
std::string_view parentFolder(std::string_view folder);
// Whether folder lies somewhere below ancestor ("a/b/c" below "a").
bool isInside(std::string_view folder, std::string_view ancestor);

// The folder name itself, or INBOX when validateFolderName rejects it.
std::string_view folderOrInbox(std::string_view folder);

// The names cur, new and tmp of the inbox's own directories.
bool isSystemDir(std::string_view name);

// Nothing when the text can stand as one path part: not empty, not "." or
// "..", no "/" and no NUL. `what` names the text in the error ("domain",
// "local part", "message file name").
base::Result<void> checkPathPart(std::string_view what, std::string_view text);

// The Maildir info suffix that carries a message's flag letters.
inline constexpr std::string_view kInfoSuffix = ":2,";

// A message file name without its info suffix: what stays the same while
// the message's flags are renamed into its name.
std::string_view baseName(std::string_view name);

// A new unique message file name: the time in nanoseconds, 32 hex digits of
// randomness and the host name, joined by dots.
std::string makeFilename();

// The name source of the deliveries: makeFilename unless a test swapped in
// another (to force a collision); returns the one it replaces.
using FilenameCall = std::string (*)();
FilenameCall SetFilenameCall(FilenameCall call);
std::string nextFilename();

// The pieces of makeFilename apart, so each can be tested.
std::string formatFilename(int64_t unixNanos, const base::Result<std::string>& randomHex,
                           std::string_view hostname);
std::string hostnameOrLocalhost();

}  // namespace maildir
