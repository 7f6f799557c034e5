// The folders an account subscribes to: one name per line in the file
// "subscriptions" of the account's Maildir directory. An account without
// the file subscribes to every folder it has (INBOX and the standard ones
// included), so LSUB shows what LIST shows until the client changes it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/maildir/maildir.h"

namespace imap {

base::Result<std::vector<std::string>> readSubscriptions(const maildir::Maildir& store,
                                                         std::string_view domain,
                                                         std::string_view user);

// Adds or removes the name, or renames `from` to `to` where it is listed
// (subscribing `to` when `from` was INBOX, which keeps its own entry),
// together with the names below `from` ("a/x" becomes "b/x"). The
// file is replaced whole, durably; changes from all sessions of the
// process are serialised.
base::Result<void> subscribe(const maildir::Maildir& store, std::string_view domain,
                             std::string_view user, const std::string& name);
base::Result<void> unsubscribe(const maildir::Maildir& store, std::string_view domain,
                               std::string_view user, const std::string& name);
base::Result<void> renameSubscription(const maildir::Maildir& store, std::string_view domain,
                                      std::string_view user, const std::string& from,
                                      const std::string& to);

}  // namespace imap
