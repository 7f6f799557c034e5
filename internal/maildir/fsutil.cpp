/*
 * Wrappers over POSIX calls for the mail store: opening and closing descriptors, lexical path
 * clean-up, sorted directory listings, bounded reads, full writes, and durable replace, move and
 * copy. The durable ones keep one order: write, fsync the file, close, rename into place, then
 * fsync the directory, removing the temporary file when a step up to the rename fails. fsync,
 * rename and write go through atomic function pointers that SetFileCalls swaps, so tests can make
 * them fail. Directory fsyncs of one path are shared among concurrent callers through one
 * process-wide DirSyncs, and failures become osError values naming operation and path.
 */
#include "internal/maildir/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace maildir {
namespace {

// Buffer size for readFile, copyStream and copyFile, each of which keeps one such buffer on the
// stack.
constexpr size_t kChunk = 64 * 1024;

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Atomic so a test can swap a call while other threads load it; each use loads the pointer once.
std::atomic<SyncCall> syncCall{&::fsync};
std::atomic<RenameCall> renameCall{&::rename};
std::atomic<WriteCall> writeCall{&::write};

// Every rename goes through the swappable pointer, so a fault on rename reaches replaceFile and
// moveFile alike.
int renameFile(const std::string& from, const std::string& to) {
  return renameCall.load()(from.c_str(), to.c_str());
}

// "/a/b/c" gives "/a/b", "/c" gives "/", and a bare "c" gives ".".
std::string dirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

SyncCall SetSyncCall(SyncCall call) { return syncCall.exchange(call == nullptr ? &::fsync : call); }

// Each pointer is exchanged on its own. A null asks for the real call, so the returned set never
// holds null, and passing it back restores exactly the calls that were in place.
FileCalls SetFileCalls(FileCalls calls) {
  FileCalls previous;
  previous.sync = SetSyncCall(calls.sync);
  previous.rename = renameCall.exchange(calls.rename == nullptr ? &::rename : calls.rename);
  previous.write = writeCall.exchange(calls.write == nullptr ? &::write : calls.write);
  return previous;
}

// The pointer is loaded once, so every retry after EINTR uses the same function; errno is read
// right after the failing call.
base::Result<void> syncFd(int fd, std::string_view path) {
  const SyncCall call = syncCall.load();
  int result;
  do {
    result = call(fd);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return base::Fail(osError("fsync", path, errno));
  return {};
}

namespace {

base::Result<void> syncDirNow(const std::string& path) {
  // Opened read-only only to get a descriptor to fsync; it is closed when dir goes out of scope.
  auto dir = File::Open(path, O_RDONLY | O_DIRECTORY);
  if (!dir) return base::Fail(dir.error());
  return syncFd(dir->fd(), path);
}

// Syncs of one directory are shared. An fsync of a directory makes durable
// every change to its entries made before the fsync began, so a caller that
// arrives while one is running waits for it, then joins the callers that
// the next one serves. Many sessions delivering into one folder thus pay
// one directory fsync per batch rather than one each.
class DirSyncs {
 public:
  base::Result<void> Sync(const std::string& path) {
    // Registering before the sync and releasing after keeps the map entry alive while any caller
    // is inside.
    std::shared_ptr<Dir> dir = acquire(path);
    base::Result<void> result = dir->Sync(path);
    release(path);
    return result;
  }

 private:
  // What one fsync reports to every caller it served; done turns true only after result is stored.
  struct Batch {
    bool done = false;
    base::Result<void> result;
  };

  struct Dir {
    std::mutex mu;
    std::condition_variable synced;
    bool running = false;
    // The callers the next fsync will serve; it starts after they all came.
    std::shared_ptr<Batch> next = std::make_shared<Batch>();
    int users = 0;  // guarded by DirSyncs::mu_

    // Example: A arrives with nothing running, takes batch 1, installs batch 2 and syncs. B and C
    // arrive meanwhile, take batch 2 and wait. When A finishes, B wakes, finds batch 2 not done
    // and nothing running, and syncs for itself and C. B never shares A's fsync, which may have
    // begun before B's change.
    base::Result<void> Sync(const std::string& path) {
      std::unique_lock lock(mu);
      const std::shared_ptr<Batch> mine = next;
      while (!mine->done) {
        if (running) {
          synced.wait(lock);
          continue;
        }
        // Nobody is syncing: this caller does it for its whole batch.
        running = true;
        // A fresh batch goes in before the lock is dropped, so callers arriving during this fsync
        // wait for the next one.
        next = std::make_shared<Batch>();
        lock.unlock();
        // The lock is released for the fsync so others can join the next batch meanwhile.
        base::Result<void> result = syncDirNow(path);
        lock.lock();
        mine->result = std::move(result);
        mine->done = true;
        running = false;
        synced.notify_all();
      }
      // Each caller returns its own copy of the shared result, read under the lock after done was
      // set.
      return mine->result;
    }
  };

  // Creates the entry on first use and counts the caller, both under mu_, which users relies on.
  std::shared_ptr<Dir> acquire(const std::string& path) {
    std::lock_guard lock(mu_);
    std::shared_ptr<Dir>& dir = dirs_[path];
    if (!dir) dir = std::make_shared<Dir>();
    ++dir->users;
    return dir;
  }

  // A directory nobody is syncing is forgotten, so the map stays small.
  void release(const std::string& path) {
    std::lock_guard lock(mu_);
    const auto found = dirs_.find(path);
    // A Dir is erased only when its last user leaves, so no caller can still be waiting on it.
    if (found != dirs_.end() && --found->second->users == 0) dirs_.erase(found);
  }

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Dir>> dirs_;
};

DirSyncs dirSyncs;

}  // namespace

base::Result<void> syncDir(const std::string& path) { return dirSyncs.Sync(path); }

base::Error osError(std::string_view op, std::string_view path, int err) {
  // Only ENOENT and EEXIST get their own kinds; every other errno is kOther, and the message
  // carries strerror's text.
  base::ErrorKind kind = base::ErrorKind::kOther;
  if (err == ENOENT) kind = base::ErrorKind::kNotFound;
  if (err == EEXIST) kind = base::ErrorKind::kAlreadyExists;
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)), kind);
}

base::Result<File> File::Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    // Retries an open interrupted by a signal; O_CLOEXEC is always added to the caller's flags.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(osError("open", path, errno));
  return File(fd);
}

base::Result<void> File::Close(std::string_view path) {
  // The descriptor is gone after close(2) whatever it returns; never retry.
  if (!fd_.Valid()) return {};
  // Release gives up ownership first, so the descriptor is not closed again on destruction; EINTR
  // counts as closed.
  if (::close(fd_.Release()) != 0 && errno != EINTR) {
    return base::Fail(osError("close", path, errno));
  }
  return {};
}

// Example: "a/./b/../c" gives "a/c", "/../x" gives "/x", "../../a" stays as it is, and "" gives
// ".".
std::string cleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Running while start is at most the size lets the part after the last slash be seen; a trailing
  // slash gives an empty part, which is skipped.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // ".." removes a real part before it. At the root it is dropped, and in a relative path with
    // nothing to remove it is kept.
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// Example: {"/m", "", "a/../b"} gives "/m/b". When every part is empty the result is "", not the
// "." that cleanPath would give.
std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (const std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined.empty() ? "" : cleanPath(joined);
}

base::Result<std::vector<DirEntry>> readDir(const std::string& path) {
  DirHandle dir(::opendir(path.c_str()));
  if (!dir) return base::Fail(osError("open", path, errno));
  std::vector<DirEntry> entries;
  for (;;) {
    // Reset because a null from readdir means both the end and an error.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return base::Fail(osError("readdirent", path, errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = entry->d_type == DT_DIR;
    // Some file systems give no type. fstatat without following links decides then, so a link to a
    // directory still counts as no directory.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), isDir});
  }
  // Sorted, so callers get one order whatever order the directory yields.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

base::Result<std::string> readFile(const std::string& path, size_t limit) {
  auto file = File::Open(path, O_RDONLY);
  if (!file) return base::Fail(file.error());
  std::string data;
  std::array<char, kChunk> buffer;
  while (data.size() < limit) {
    // Each read asks for no more than is left under the limit, so the result never exceeds it.
    const size_t want = std::min(buffer.size(), limit - data.size());
    const ssize_t n = ::read(file->fd(), buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(osError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buffer.data(), static_cast<size_t>(n));
  }
  return data;
}

base::Result<void> writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    // Loops over partial writes and signals, going through the swappable write so that a test
    // fault stops the whole message.
    const ssize_t n = writeCall.load()(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(osError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<void> writeFile(const std::string& path, std::string_view data, mode_t mode) {
  // No fsync here; a failing close is returned and counts as a failed write.
  auto file = File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!file) return base::Fail(file.error());
  if (auto written = writeAll(file->fd(), data, path); !written) return written;
  return file->Close(path);
}

base::Result<void> replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  const std::string temp = path + ".tmp";
  // One left by a crash keeps the mode it was made with; a new one gets
  // the mode asked for, and the rename hands it on to the file.
  ::unlink(temp.c_str());
  auto file = File::Open(temp, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!file) return base::Fail(file.error());
  auto written = writeAll(file->fd(), data, temp);
  // Each step runs only if the one before succeeded, so the first error is kept and the rename
  // happens only for complete, synced data.
  if (written) written = syncFd(file->fd(), temp);
  if (written) written = file->Close(temp);
  if (written && renameFile(temp, path) != 0) {
    written = base::Fail(osError("rename", temp, errno));
  }
  // On any failure the temporary file goes, and the file at path keeps its old content.
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // The rename is made durable by syncing the directory that holds path.
  return syncDir(dirOf(path));
}

base::Result<void> moveFile(const std::string& from, const std::string& to, mode_t mode) {
  if (renameFile(from, to) != 0) {
    const int err = errno;
    // Only a rename refused for crossing file systems falls back to a copy; any other error is
    // returned with nothing moved.
    if (err != EXDEV) return base::Fail(osError("rename", from, err));
    // Readers skip names that begin with ".", so the copy is never seen
    // half-written under its own name.
    const size_t slash = to.find_last_of('/');
    // Example: "/d/cur/m:2,S" becomes "/d/cur/.m:2,S.part".
    const std::string hidden = slash == std::string::npos
                                   ? "." + to + ".part"
                                   : to.substr(0, slash + 1) + "." + to.substr(slash + 1) + ".part";
    auto copied = copyFile(from, hidden, mode);
    if (copied && renameFile(hidden, to) != 0) {
      copied = base::Fail(osError("rename", hidden, errno));
    }
    // A failed copy or rename removes the hidden file and leaves the source in place; the source
    // is removed only once the copy has its final name.
    if (!copied) {
      ::unlink(hidden.c_str());
      return copied;
    }
    ::unlink(from.c_str());
  }
  // Only to's directory is synced, whether the file was renamed or copied.
  if (auto synced = syncDir(dirOf(to)); !synced) {
    return base::Fail(base::Wrapped(synced, fmt::format("{} is in place but not durable", to)));
  }
  return {};
}

base::Result<void> copyStream(std::istream& in, int fd, std::string_view path) {
  std::array<char, kChunk> buffer;
  for (;;) {
    try {
      // A read fills up to a chunk. A short one at the end sets eof and failbit, and gcount still
      // gives what arrived, which is written before the loop stops.
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    } catch (const std::exception&) {
      // Only a stream whose caller asked for exceptions throws; reaching its
      // end is still the normal way to finish.
      if (in.bad() || !in.eof()) return base::Fail("read message: the message stream failed");
    }
    if (in.bad()) return base::Fail("read message: the message stream failed");
    const std::streamsize got = in.gcount();
    if (got > 0) {
      if (auto written =
              writeAll(fd, std::string_view(buffer.data(), static_cast<size_t>(got)), path);
          !written) {
        return written;
      }
    }
    // Also stops when a read yields nothing, as after a failbit with no data.
    if (in.eof() || got == 0) return {};
  }
}

base::Result<void> copyFile(const std::string& from, const std::string& to, mode_t mode) {
  auto source = File::Open(from, O_RDONLY);
  if (!source) return base::Fail(source.error());
  // Created or truncated with the mode. A failure partway leaves what was written so far at to,
  // and the source closes on scope exit.
  auto dest = File::Open(to, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!dest) return base::Fail(dest.error());
  std::array<char, kChunk> buffer;
  for (;;) {
    const ssize_t n = ::read(source->fd(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(osError("read", from, errno));
    }
    if (n == 0) break;
    if (auto written =
            writeAll(dest->fd(), std::string_view(buffer.data(), static_cast<size_t>(n)), to);
        !written) {
      return written;
    }
  }
  if (auto synced = syncFd(dest->fd(), to); !synced) return synced;
  return dest->Close(to);
}

bool DirStamp::operator==(const DirStamp& other) const {
  // Times are compared to the nanosecond, and the inode tells a replaced directory from one with
  // merely equal times.
  return mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec &&
         ctime.tv_sec == other.ctime.tv_sec && ctime.tv_nsec == other.ctime.tv_nsec &&
         inode == other.inode;
}

namespace {
DirStamp stampFrom(const struct stat& st) { return DirStamp{st.st_mtim, st.st_ctim, st.st_ino}; }
}  // namespace

std::optional<DirStamp> stampOf(const std::string& path) {
  struct stat st {};
  // lstat, so a link to a directory gives nothing, as does anything that is not a directory.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return stampFrom(st);
}

// Example: files of 10 and 20 bytes plus a subdirectory holding one of 5 give 35. A symbolic link
// counts its own size, as lstat reports it.
base::Result<int64_t> dirSize(const std::string& path, std::map<std::string, DirStamp>* stamps) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(osError("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return static_cast<int64_t>(st.st_size);
  if (stamps != nullptr) (*stamps)[path] = stampFrom(st);
  auto entries = readDir(path);
  if (!entries) return base::Fail(entries.error());
  int64_t total = 0;
  for (const DirEntry& entry : *entries) {
    auto size = dirSize(path + "/" + entry.name, stamps);
    if (!size) {
      // A message expunged or moved to cur while we walk is not an error:
      // it no longer takes space here.
      if (size.error().Is(base::ErrorKind::kNotFound)) continue;
      return size;
    }
    total += *size;
  }
  return total;
}

}  // namespace maildir
