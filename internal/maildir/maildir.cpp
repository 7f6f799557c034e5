#include "internal/maildir/maildir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/files.h"
#include "internal/maildir/fsutil.h"
#include "internal/maildir/names.h"

namespace maildir {
namespace {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;
// Exclusive: a name someone else holds is never written over.
constexpr int kCreateNew = O_WRONLY | O_CREAT | O_EXCL;
// Names are unique by construction; running out of tries means something
// keeps re-using them, which is reported rather than looped on.
constexpr int kNameTries = 8;
constexpr std::string_view kQuotaExceeded = "mailbox quota exceeded";

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The size the quota walk counts for the entry (0 when it is gone).
int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

// Removes a file we made and no longer want; a failure leaves nothing to do.
void discard(const std::string& path) { ::unlink(path.c_str()); }

// Writes the stream into the file just created at path; on any failure the
// file is removed. `kind` names the file in the errors ("sync temp file: ...").
base::Result<void> writeMessage(File file, const std::string& path, std::istream& message,
                                std::string_view kind, std::optional<std::time_t> mtime) {
  if (auto copied = copyStream(message, file.fd(), path); !copied) {
    file = File();
    discard(path);
    return base::Fail(base::Wrapped(copied, "write message"));
  }
  // The internal date is set before the sync, so it is as durable as the
  // data, and before the file appears, so nobody sees another date.
  if (mtime) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {*mtime, 0}};
    if (::futimens(file.fd(), times) != 0) {
      const int err = errno;
      file = File();
      discard(path);
      return base::Fail(osError("set time of", path, err));
    }
  }
  // The data reaches the disk before the file is renamed into place, so a
  // crash never leaves a visible message without its content.
  if (auto synced = syncFd(file.fd(), path); !synced) {
    file = File();
    discard(path);
    return base::Fail(base::Wrapped(synced, fmt::format("sync {}", kind)));
  }
  // A failed close may mean the data never reached the disk.
  if (auto closed = file.Close(path); !closed) {
    discard(path);
    return base::Fail(base::Wrapped(closed, fmt::format("close {}", kind)));
  }
  return {};
}

// Where a message is written before it is published, and where it goes.
struct Placement {
  std::string staging;
  std::string final;
};

// Writes the message under a fresh name: the staging file is created
// exclusively, and a name already taken at its final place is passed over,
// so neither a message being written nor one delivered is ever written over.
// Returns the name with the message written and synced at its staging path.
template <typename PlaceFn>
base::Result<std::string> writeUnderFreshName(std::istream& message, std::string_view kind,
                                              PlaceFn place,
                                              std::optional<std::time_t> mtime = std::nullopt) {
  for (int tries = 0; tries < kNameTries; ++tries) {
    std::string name = nextFilename();
    const Placement at = place(name);
    if (exists(at.final)) continue;
    auto file = File::Open(at.staging, kCreateNew, kFileMode);
    if (!file) {
      if (file.error().Is(base::ErrorKind::kAlreadyExists)) continue;
      return base::Fail(base::Wrapped(file, fmt::format("create {}", kind)));
    }
    if (auto written = writeMessage(std::move(*file), at.staging, message, kind, mtime);
        !written) {
      return base::Fail(written.error());
    }
    return name;
  }
  return base::Fail(fmt::format("create {}: no free file name in {} tries", kind, kNameTries));
}

// Moves a written message into place durably. On failure nothing is left
// under either name: the caller answers with a temporary failure and the
// sender tries again, so a copy that might not survive a crash must not stay
// visible.
base::Result<void> publish(const std::string& from, const std::string& to) {
  auto moved = moveFile(from, to, kFileMode);
  if (!moved) {
    discard(from);
    discard(to);
    // Whatever the move met, the mailbox was there when the file was
    // written: a store fault, never an unknown mailbox.
    return base::Fail(base::Error(base::Wrapped(moved, "deliver message").Message()));
  }
  return {};
}

}  // namespace

bool IsTemporary(const base::Error& error) {
  // A refused name and a full mailbox are refusals, and so is a message
  // file that cannot be created because the mailbox directory is missing:
  // that mailbox does not exist. Everything else is the store failing.
  return !error.Is(base::ErrorKind::kInvalidArgument) &&
         !error.Is(base::ErrorKind::kLimitExceeded) && !error.Is(base::ErrorKind::kNotFound);
}

std::string DescribeFailure(const base::Error& error) {
  if (error.Is(base::ErrorKind::kLimitExceeded) || error.Is(base::ErrorKind::kInvalidArgument)) {
    return error.Message();
  }
  if (error.Is(base::ErrorKind::kNotFound)) return "mailbox does not exist";
  // Errors read "context: ...: op path: reason"; the reason is the last
  // part, and the only one that is safe to show.
  const std::string& message = error.Message();
  const size_t cut = message.rfind(": ");
  const std::string reason = cut == std::string::npos ? message : message.substr(cut + 2);
  // A word that begins with "/" is a path ("Input/output error" has none).
  if (reason.empty() || reason.starts_with('/') || reason.find(" /") != std::string::npos) {
    return "mailbox could not be written";
  }
  return fmt::format("mailbox could not be written ({})", reason);
}

base::Result<std::string> Maildir::maildirPath(std::string_view domain,
                                               std::string_view user) const {
  if (auto ok = checkPathPart("domain", domain); !ok) return base::Fail(ok.error());
  if (auto ok = checkPathPart("local part", user); !ok) return base::Fail(ok.error());
  return joinPath({root_, domain, user, "Maildir"});
}

base::Result<std::string> Maildir::folderPath(std::string_view domain, std::string_view user,
                                              std::string_view folder) const {
  auto mailbox = maildirPath(domain, user);
  if (!mailbox) return mailbox;
  const std::string_view name = folderOrInbox(folder);
  return joinPath({*mailbox, name == kInbox ? "new" : name});
}

base::Result<std::string> Maildir::locate(std::string_view domain, std::string_view user,
                                          std::string_view folder, std::string_view name) const {
  if (auto ok = checkPathPart("message file name", name); !ok) return base::Fail(ok.error());
  auto dir = folderPath(domain, user, folder);
  if (!dir) return dir;
  const std::string path = joinPath({*dir, name});
  if (folderOrInbox(folder) != kInbox || exists(path)) return path;
  // The IMAP service moves seen inbox messages into cur.
  auto cur = CurPath(domain, user);
  if (!cur) return cur;
  const std::string curPath = joinPath({*cur, name});
  return exists(curPath) ? curPath : path;
}

base::Result<std::string> Maildir::NewPath(std::string_view domain, std::string_view user) const {
  auto mailbox = maildirPath(domain, user);
  if (!mailbox) return mailbox;
  return joinPath({*mailbox, "new"});
}

base::Result<std::string> Maildir::CurPath(std::string_view domain, std::string_view user) const {
  auto mailbox = maildirPath(domain, user);
  if (!mailbox) return mailbox;
  return joinPath({*mailbox, "cur"});
}

base::Result<void> Maildir::Init(std::string_view domain, std::string_view user) const {
  auto mailbox = maildirPath(domain, user);
  if (!mailbox) return base::Fail(mailbox.error());
  // Every directory Init may make, parents first, and whether it was there.
  // The daemon runs Init for every account at every start: a mailbox that
  // is already complete costs no fsync.
  const std::string root = cleanPath(root_);
  std::vector<std::string> chain = {root, joinPath({root, domain}), joinPath({root, domain, user}),
                                    *mailbox};
  for (const char* dir : {"new", "cur", "tmp", "Sent", "Drafts", "Trash"}) {
    chain.push_back(joinPath({*mailbox, dir}));
  }
  std::vector<bool> existed;
  for (const std::string& dir : chain) existed.push_back(exists(dir));
  for (size_t i = 4; i < chain.size(); ++i) {
    if (auto made = base::MakeDirs(chain[i], kDirMode); !made) {
      return base::Fail(base::Wrapped(made, "create " + chain[i]));
    }
  }
  // A directory made here outlives a crash once its parent is synced;
  // deepest first, so that no parent names a directory not yet durable.
  std::string last_synced;
  for (size_t i = chain.size(); i-- > 0;) {
    if (existed[i]) continue;
    const std::string parent = i == 0 ? joinPath({root, ".."}) : i < 4 ? chain[i - 1] : *mailbox;
    if (parent == last_synced) continue;
    if (auto synced = syncDir(parent); !synced) return base::Fail(synced.error());
    last_synced = parent;
  }
  return {};
}

base::Result<void> Maildir::CheckQuota(std::string_view domain, std::string_view user,
                                       int64_t quotaMB) const {
  if (quotaMB <= 0) return {};
  auto mailbox = maildirPath(domain, user);
  if (!mailbox) return base::Fail(mailbox.error());
  // A mailbox whose size cannot be measured is not held back by its quota.
  auto used = usage_->Used(*mailbox);
  if (!used) return {};
  const int64_t usedMB = *used / 1048576;
  if (usedMB < quotaMB) return {};
  return base::Fail(fmt::format("{} ({} MB used of {} MB)", kQuotaExceeded, usedMB, quotaMB),
                    base::ErrorKind::kLimitExceeded);
}

base::Result<std::string> Maildir::Deliver(std::string_view domain, std::string_view user,
                                           std::istream& message, int64_t quotaMB) const {
  auto mailbox = maildirPath(domain, user);
  if (!mailbox) return mailbox;
  if (auto room = CheckQuota(domain, user, quotaMB); !room) return base::Fail(room.error());

  UsageBook::Change change(*usage_, *mailbox,
                           {joinPath({*mailbox, "tmp"}), joinPath({*mailbox, "new"})});
  const auto place = [&](const std::string& name) {
    return Placement{joinPath({*mailbox, "tmp", name}), joinPath({*mailbox, "new", name})};
  };
  auto name = writeUnderFreshName(message, "temp file", place);
  if (!name) return name;

  // new may be a link to another file system; moveFile copies then.
  const Placement at = place(*name);
  if (auto published = publish(at.staging, at.final); !published) {
    return base::Fail(published.error());
  }
  change.Add(fileSize(at.final));
  return name;
}

base::Result<std::string> Maildir::DeliverToFolder(std::string_view domain, std::string_view user,
                                                   std::string_view folder,
                                                   std::istream& message) const {
  return DeliverToFolder(domain, user, folder, message, DeliverOptions{});
}

base::Result<std::string> Maildir::DeliverToFolder(std::string_view domain, std::string_view user,
                                                   std::string_view folder, std::istream& message,
                                                   const DeliverOptions& options) const {
  auto mailbox = maildirPath(domain, user);
  if (!mailbox) return mailbox;
  const std::string suffix =
      options.info ? std::string(kInfoSuffix).append(*options.info) : std::string();
  auto dir = MessageDir(domain, user, folder, suffix);
  if (!dir) return dir;
  // The folder and the levels above it that do not exist yet, deepest
  // first; the directory each is made in changes too.
  std::vector<std::string> missing;
  for (std::string at = *dir; at != *mailbox && !exists(at); at = joinPath({at, ".."})) {
    missing.push_back(at);
  }
  std::vector<std::string> touched = {*dir};
  for (const std::string& made : missing) touched.push_back(joinPath({made, ".."}));
  UsageBook::Change change(*usage_, *mailbox, touched);
  if (auto made = base::MakeDirs(*dir, kDirMode); !made) {
    return base::Fail(base::Wrapped(made, "create folder"));
  }
  // A folder made here must outlive a crash along with the message in it:
  // each new level is synced into its parent, deepest first.
  for (const std::string& made : missing) {
    if (auto synced = syncDir(joinPath({made, ".."})); !synced) {
      return base::Fail(base::Wrapped(synced, "create folder"));
    }
  }
  // Written under a hidden name in the same directory, then renamed: readers
  // skip names that begin with ".", so a message is never seen half-written,
  // even when the process dies mid-write.
  const auto place = [&](const std::string& name) {
    return Placement{joinPath({*dir, "." + name + ".part"}), joinPath({*dir, name + suffix})};
  };
  auto name = writeUnderFreshName(message, "message file", place, options.mtime);
  if (!name) return name;
  const Placement at = place(*name);
  if (auto published = publish(at.staging, at.final); !published) {
    return base::Fail(published.error());
  }
  change.Add(fileSize(at.final));
  return *name + suffix;
}

base::Result<std::string> Maildir::MessageDir(std::string_view domain, std::string_view user,
                                              std::string_view folder,
                                              std::string_view name) const {
  if (folderOrInbox(folder) == kInbox && name.find(kInfoSuffix) != std::string_view::npos) {
    return CurPath(domain, user);
  }
  return folderPath(domain, user, folder);
}

base::Result<std::vector<std::string>> Maildir::listFolder(const std::string& dir) const {
  auto entries = readDir(dir);
  if (!entries) {
    if (entries.error().Is(base::ErrorKind::kNotFound)) return std::vector<std::string>{};
    return base::Fail(base::Wrapped(entries, "read folder"));
  }
  std::vector<std::string> names;
  for (const DirEntry& entry : *entries) {
    if (!entry.is_dir && !entry.name.starts_with('.')) names.push_back(entry.name);
  }
  return names;
}

base::Result<std::vector<std::string>> Maildir::ListMessages(std::string_view domain,
                                                             std::string_view user,
                                                             std::string_view folder) const {
  auto dir = folderPath(domain, user, folder);
  if (!dir) return base::Fail(dir.error());
  if (folder != kInbox) return listFolder(*dir);
  auto fresh = listFolder(*dir);
  if (!fresh) return fresh;
  auto cur = CurPath(domain, user);
  if (!cur) return base::Fail(cur.error());
  auto seen = listFolder(*cur);
  if (!seen) return seen;
  std::vector<std::string> names = std::move(*fresh);
  names.insert(names.end(), seen->begin(), seen->end());
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<std::string> Maildir::GetMessage(std::string_view domain, std::string_view user,
                                              std::string_view folder,
                                              std::string_view name) const {
  auto path = locate(domain, user, folder, name);
  if (!path) return path;
  return readFile(*path);
}

base::Result<std::string> Maildir::GetMessagePrefix(std::string_view domain, std::string_view user,
                                                    std::string_view folder, std::string_view name,
                                                    size_t limit) const {
  auto path = locate(domain, user, folder, name);
  if (!path) return path;
  return readFile(*path, limit);
}

base::Result<void> Maildir::DeleteMessage(std::string_view domain, std::string_view user,
                                          std::string_view folder, std::string_view name) const {
  auto path = locate(domain, user, folder, name);
  if (!path) return base::Fail(path.error());
  auto mailbox = maildirPath(domain, user);
  if (!mailbox) return base::Fail(mailbox.error());
  UsageBook::Change change(*usage_, *mailbox, {joinPath({*path, ".."})});
  const int64_t size = fileSize(*path);
  if (::unlink(path->c_str()) != 0) return base::Fail(osError("remove", *path, errno));
  change.Add(-size);
  return {};
}

base::Result<std::vector<std::string>> Maildir::ListFolders(std::string_view domain,
                                                            std::string_view user) const {
  auto mailbox = maildirPath(domain, user);
  if (!mailbox) return base::Fail(mailbox.error());
  auto entries = readDir(*mailbox);
  if (!entries) {
    if (entries.error().Is(base::ErrorKind::kNotFound)) return std::vector<std::string>{};
    return base::Fail(entries.error());
  }
  std::vector<std::string> folders = {"INBOX", "Sent", "Drafts", "Trash"};
  for (const DirEntry& entry : *entries) {
    const std::string& name = entry.name;
    if (!entry.is_dir || isSystemDir(name)) continue;
    if (name != "Sent" && name != "Trash" && name != "Drafts") folders.push_back(name);
    appendSubfolders(*mailbox, name, &folders);
  }
  return folders;
}

// Below the top level only names the folder rules accept are folders: a
// directory the rules refuse could be neither selected nor deleted. Links
// are not followed, so the walk stays inside the mailbox directory; a level
// that cannot be read is left out rather than failing the whole list.
void Maildir::appendSubfolders(const std::string& mailbox, const std::string& parent,
                               std::vector<std::string>* folders) const {
  auto entries = readDir(joinPath({mailbox, parent}));
  if (!entries) return;
  for (const DirEntry& entry : *entries) {
    if (!entry.is_dir) continue;
    std::string name = parent + kFolderDelimiter + entry.name;
    // Every level adds at least two bytes and a name is at most 255 long,
    // which bounds the depth of the walk.
    if (!validateFolderName(name)) continue;
    folders->push_back(name);
    appendSubfolders(mailbox, folders->back(), folders);
  }
}

base::Result<int64_t> Maildir::Quota(std::string_view domain, std::string_view user) const {
  auto mailbox = maildirPath(domain, user);
  if (!mailbox) return base::Fail(mailbox.error());
  return dirSize(*mailbox);
}

base::Result<int64_t> Maildir::Usage(std::string_view domain, std::string_view user) const {
  auto mailbox = maildirPath(domain, user);
  if (!mailbox) return base::Fail(mailbox.error());
  return usage_->Used(*mailbox);
}

}  // namespace maildir
