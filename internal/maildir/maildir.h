// Maildir: the mailbox store. Every account's mail lies in plain files below
// root/domain/user/Maildir: the inbox in new (not yet seen) and cur (seen),
// other folders as plain directories beside them, tmp for deliveries being
// written. The store keeps nothing in memory but the root and each mailbox's
// usage figure for quota checks (thread-safe, shared by copies), so one
// instance serves every service and thread.
//
// Every operation refuses a domain, local part or message file name that
// could lead out of its directory; a folder name that breaks the folder
// rules is used as INBOX.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <istream>
#include <optional>
#include <span>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/maildir/usage.h"

namespace maildir {

// How DeliverToFolder places a message beyond writing it.
struct DeliverOptions {
  // The letters of the info suffix (":2," and these) the new file name
  // carries; none for a name without a suffix. An inbox message with a
  // suffix goes into cur, like one a client has seen.
  std::optional<std::string> info;
  // The file's modification time, the message's internal date; the time of
  // writing when absent.
  std::optional<std::time_t> mtime;
};

// One message CopyMessages copies: its file in the source folder and the
// name its copy gets (with any info suffix).
struct CopyItem {
  std::string from;
  std::string to;
};

// The stored UID counter and validity of a folder examined read-only.
struct UIDState {
  uint32_t next = 0;
  uint32_t validity = 0;
};

class Maildir {
 public:
  explicit Maildir(std::string root) : root_(std::move(root)) {}

  // The root directory exactly as configured.
  const std::string& Root() const { return root_; }

  // Creates new, cur, tmp and the folders Sent, Drafts and Trash.
  base::Result<void> Init(std::string_view domain, std::string_view user) const;

  // Writes the message into tmp and moves it into new, so it appears there
  // only when complete. With quotaMB above 0 a mailbox already using that
  // many whole megabytes (by its usage figure) is refused. Returns the new
  // file name.
  base::Result<std::string> Deliver(std::string_view domain, std::string_view user,
                                    std::istream& message, int64_t quotaMB) const;

  // The quota check of Deliver alone: with quotaMB above 0, a mailbox
  // already using that many whole megabytes fails with kLimitExceeded; one
  // that cannot be measured passes.
  base::Result<void> CheckQuota(std::string_view domain, std::string_view user,
                                int64_t quotaMB) const;

  // Writes the message straight into the folder (creating it), without a
  // quota check. Returns the new file name.
  base::Result<std::string> DeliverToFolder(std::string_view domain, std::string_view user,
                                            std::string_view folder, std::istream& message) const;

  // The same with the message's flags and internal date set before the file
  // appears under its name. Returns the new file name with its suffix.
  base::Result<std::string> DeliverToFolder(std::string_view domain, std::string_view user,
                                            std::string_view folder, std::istream& message,
                                            const DeliverOptions& options) const;

  // Copies messages of one folder into another under the names given,
  // keeping each file's modification time: a hard link where both lie on
  // one file system, else a copy written under a hidden name, synced and
  // renamed. The target's directories are synced once at the end. All or
  // nothing: on failure every copy made is removed again. A message whose
  // file is gone meanwhile (expunged elsewhere) is left out; the result
  // tells, per item, whether it was copied.
  base::Result<std::vector<bool>> CopyMessages(std::string_view domain, std::string_view user,
                                               std::string_view fromFolder,
                                               std::string_view toFolder,
                                               std::span<const CopyItem> items) const;

  // The directory a message file of the folder lies in: the folder's own,
  // or for INBOX cur when the name has an info suffix and new when not.
  base::Result<std::string> MessageDir(std::string_view domain, std::string_view user,
                                       std::string_view folder, std::string_view name) const;

  // Message file names in ascending order (arrival order); for INBOX those of
  // new and cur together. A folder that does not exist is empty.
  base::Result<std::vector<std::string>> ListMessages(std::string_view domain,
                                                      std::string_view user,
                                                      std::string_view folder) const;

  // For INBOX a name is looked for in new, then in cur.
  base::Result<std::string> GetMessage(std::string_view domain, std::string_view user,
                                       std::string_view folder, std::string_view name) const;
  base::Result<std::string> GetMessagePrefix(std::string_view domain, std::string_view user,
                                             std::string_view folder, std::string_view name,
                                             size_t limit) const;
  base::Result<void> DeleteMessage(std::string_view domain, std::string_view user,
                                   std::string_view folder, std::string_view name) const;

  // INBOX, Sent, Drafts, Trash, then every other folder directory by name,
  // each followed by the folders below it ("Work", "Work/Projects");
  // empty for an account without a mailbox directory.
  base::Result<std::vector<std::string>> ListFolders(std::string_view domain,
                                                     std::string_view user) const;

  // Bytes in all files below the mailbox directory, links not followed:
  // always a fresh walk.
  base::Result<int64_t> Quota(std::string_view domain, std::string_view user) const;
  // The same from the mailbox's usage figure, walked only when it is
  // missing, old or out of step with the directories (see usage.h).
  base::Result<int64_t> Usage(std::string_view domain, std::string_view user) const;
  const UsageBook& usageBook() const { return *usage_; }

  // The folder's directory (new for INBOX), for services that rename or
  // stream message files themselves.
  base::Result<std::string> FolderPath(std::string_view domain, std::string_view user,
                                       std::string_view folder) const {
    return folderPath(domain, user, folder);
  }
  // Where a message file lies, found as GetMessage finds it.
  base::Result<std::string> MessagePath(std::string_view domain, std::string_view user,
                                        std::string_view folder, std::string_view name) const {
    return locate(domain, user, folder, name);
  }

  // The inbox's new and cur directories.
  base::Result<std::string> NewPath(std::string_view domain, std::string_view user) const;
  base::Result<std::string> CurPath(std::string_view domain, std::string_view user) const;

  // The folder's .uidvalidity state. Nothing usable stored gives next UID 1
  // and the current time as validity; only a refused name is an error.
  base::Result<UIDState> ReadUIDState(std::string_view domain, std::string_view user,
                                      std::string_view folder) const;
  // Writes the state file in the folder directory, which must exist.
  base::Result<void> WriteUIDState(std::string_view domain, std::string_view user,
                                   std::string_view folder, uint32_t next, uint32_t validity) const;

 private:
  // root/domain/user/Maildir, once both names are checked.
  base::Result<std::string> maildirPath(std::string_view domain, std::string_view user) const;
  // The folder's directory; INBOX (and any rejected name) is new.
  base::Result<std::string> folderPath(std::string_view domain, std::string_view user,
                                       std::string_view folder) const;
  // The path of a message file; for INBOX in new, or in cur when only there.
  base::Result<std::string> locate(std::string_view domain, std::string_view user,
                                   std::string_view folder, std::string_view name) const;
  base::Result<std::vector<std::string>> listFolder(const std::string& dir) const;
  void appendSubfolders(const std::string& mailbox, const std::string& parent,
                        std::vector<std::string>* folders) const;

  std::string root_;
  std::shared_ptr<UsageBook> usage_ = std::make_shared<UsageBook>();
};

// Whether a failed Deliver or DeliverToFolder is the store's fault (a write,
// sync or rename that failed, a full disk) rather than the mailbox's (over
// quota, a refused name, a mailbox directory that does not exist). A store
// fault is temporary: the sender should try again rather than bounce the
// message.
bool IsTemporary(const base::Error& error);

// A failed Deliver or DeliverToFolder in words fit for a protocol reply:
// the error's own text for a full mailbox or a refused name, "mailbox does
// not exist", or "mailbox could not be written" with the system's reason.
// It names no path on the server; the full error is for the log.
std::string DescribeFailure(const base::Error& error);

// The validity value for a new list or state: Unix seconds cut to 32 bits.
uint32_t newValidity();

}  // namespace maildir
