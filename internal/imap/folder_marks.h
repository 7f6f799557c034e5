// What a folder carries besides its messages, kept as small hidden files in
// its directory so that they move with it on RENAME and go with it on
// DELETE: the mark of a folder that was deleted while it still had folders
// below it (it stays as a name that cannot be selected, \Noselect, until the
// last of them goes), and the special-use attributes given at CREATE.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/maildir/maildir.h"

namespace imap {

enum class FolderState { kMissing, kSelectable, kNoselect };

// Where a folder of the account stands; INBOX is always selectable.
FolderState folderState(const maildir::Maildir& store, std::string_view domain,
                        std::string_view user, const std::string& folder);

// Marks the existing folder \Noselect, or makes it selectable again.
base::Result<void> markNoselect(const maildir::Maildir& store, std::string_view domain,
                                std::string_view user, const std::string& folder);
base::Result<void> clearNoselect(const maildir::Maildir& store, std::string_view domain,
                                 std::string_view user, const std::string& folder);

// Whether a folder lies below this one.
bool hasSubfolders(const maildir::Maildir& store, std::string_view domain, std::string_view user,
                   const std::string& folder);

// The special-use attributes a CREATE may give (RFC 6154) that this server
// keeps: the ones naming a kind of real folder. \All and \Flagged stand for
// views of other folders, which there are none of.
bool isStorableUse(std::string_view attribute);

// The folder's special-use attributes as LIST shows them: \Sent, \Drafts or
// \Trash for the standard folders, else those stored at CREATE.
std::vector<std::string> specialUses(const maildir::Maildir& store, std::string_view domain,
                                     std::string_view user, const std::string& folder);
base::Result<void> storeSpecialUses(const maildir::Maildir& store, std::string_view domain,
                                    std::string_view user, const std::string& folder,
                                    const std::vector<std::string>& uses);

}  // namespace imap
