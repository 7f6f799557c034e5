// Copying messages between folders: each copy is a new file name for the
// same bytes, made so that it appears complete or not at all, and made
// durable before the caller answers for it.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>

#include "internal/base/files.h"
#include "internal/maildir/fsutil.h"
#include "internal/maildir/maildir.h"
#include "internal/maildir/names.h"

namespace maildir {
namespace {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;

// Writes a copy of the open source file under a hidden name beside `to`,
// with the source's modification time, synced, then renames it to `to`,
// which must not exist yet.
base::Result<void> copyInto(const File& source, const std::string& from, const std::string& to,
                            const struct stat& st) {
  const size_t slash = to.find_last_of('/');
  const std::string hidden = to.substr(0, slash + 1) + "." + to.substr(slash + 1) + ".part";
  auto dest = File::Open(hidden, O_WRONLY | O_CREAT | O_EXCL, kFileMode);
  if (!dest) return base::Fail(dest.error());
  const auto fail = [&](base::Error error) -> base::Result<void> {
    ::unlink(hidden.c_str());
    return base::Fail(std::move(error));
  };
  std::array<char, 16 * 1024> buffer;  // on a connection thread's small stack
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(source.fd(), buffer.data(), buffer.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("read", from, errno));
    }
    if (n == 0) break;
    if (auto written =
            writeAll(dest->fd(), std::string_view(buffer.data(), static_cast<size_t>(n)), hidden);
        !written) {
      return fail(written.error());
    }
    at += n;
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  if (::futimens(dest->fd(), times) != 0) return fail(osError("set time of", hidden, errno));
  if (auto synced = syncFd(dest->fd(), hidden); !synced) return fail(synced.error());
  if (auto closed = dest->Close(hidden); !closed) return fail(closed.error());
  // link, not rename: a name that exists is never written over.
  if (::link(hidden.c_str(), to.c_str()) != 0) return fail(osError("link", to, errno));
  ::unlink(hidden.c_str());
  return {};
}

}  // namespace

base::Result<std::vector<bool>> Maildir::CopyMessages(std::string_view domain,
                                                      std::string_view user,
                                                      std::string_view fromFolder,
                                                      std::string_view toFolder,
                                                      std::span<const CopyItem> items) const {
  auto mailbox = maildirPath(domain, user);
  if (!mailbox) return base::Fail(mailbox.error());
  std::vector<std::string> made;  // the copies, removed again on failure
  std::set<std::string> dirs;     // the directories that got copies
  std::vector<bool> copied(items.size(), false);
  int64_t added = 0;
  const auto undo = [&](base::Error error) -> base::Result<std::vector<bool>> {
    for (const std::string& path : made) ::unlink(path.c_str());
    return base::Fail(std::move(error));
  };
  // The directories are those of the target folder only.
  std::vector<std::string> touched;
  for (const char* probe : {"", ":2,"}) {
    if (auto dir = MessageDir(domain, user, toFolder, probe)) touched.push_back(*dir);
  }
  UsageBook::Change change(*usage_, *mailbox, touched);
  for (size_t i = 0; i < items.size(); ++i) {
    const CopyItem& item = items[i];
    if (auto ok = checkPathPart("message file name", item.to); !ok) return undo(ok.error());
    auto from = locate(domain, user, fromFolder, item.from);
    if (!from) return undo(from.error());
    auto dir = MessageDir(domain, user, toFolder, item.to);
    if (!dir) return undo(dir.error());
    if (!dirs.contains(*dir)) {
      const bool existed = ::access(dir->c_str(), F_OK) == 0;
      if (auto created = base::MakeDirs(*dir, kDirMode); !created) {
        return undo(base::Wrapped(created, "create folder"));
      }
      if (!existed) {
        if (auto synced = syncDir(joinPath({*dir, ".."})); !synced) return undo(synced.error());
      }
      dirs.insert(*dir);
    }
    const std::string to = joinPath({*dir, item.to});
    // Opened once, so the link and the fallback copy see the same file.
    auto source = File::Open(*from, O_RDONLY);
    if (!source) {
      if (source.error().Is(base::ErrorKind::kNotFound)) continue;  // expunged meanwhile
      return undo(source.error());
    }
    struct stat st {};
    if (::fstat(source->fd(), &st) != 0) return undo(osError("stat", *from, errno));
    if (::link(from->c_str(), to.c_str()) != 0) {
      const int err = errno;
      if (err == ENOENT && ::access(from->c_str(), F_OK) != 0) continue;  // gone since the open
      // Another file system, or one without hard links: a copy of our own.
      if (err != EXDEV && err != EPERM && err != EMLINK) return undo(osError("link", to, err));
      if (auto written = copyInto(*source, *from, to, st); !written) return undo(written.error());
    }
    made.push_back(to);
    copied[i] = true;
    added += static_cast<int64_t>(st.st_size);
  }
  // The copies survive a crash before the caller answers for them.
  for (const std::string& dir : dirs) {
    if (auto synced = syncDir(dir); !synced) return undo(synced.error());
  }
  change.Add(added);
  return copied;
}

}  // namespace maildir
