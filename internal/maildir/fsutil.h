// The file-system calls the mailbox store is made of, over plain POSIX so
// that directory and file modes are exactly the ones asked for (still under
// the process umask) and every failure comes back as an error value naming
// the operation and the path.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace maildir {

// "open /x/y: No such file or directory"; ENOENT gives the kind kNotFound,
// EEXIST kAlreadyExists.
base::Error osError(std::string_view op, std::string_view path, int err);

// An open file descriptor, closed when it goes out of scope unless Close
// was called (whose result then counts).
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}

  // open(2) with O_CLOEXEC added.
  static base::Result<File> Open(const std::string& path, int flags, mode_t mode = 0);

  int fd() const { return fd_.Get(); }
  base::Result<void> Close(std::string_view path);

 private:
  base::Fd fd_;
};

// Lexical clean-up of a path: one separator between parts, no "." parts,
// ".." taking out the part before it; "" becomes ".".
std::string cleanPath(std::string_view path);
// The parts joined with "/" and cleaned; empty parts are left out.
std::string joinPath(std::initializer_list<std::string_view> parts);

struct DirEntry {
  std::string name;
  bool is_dir;  // a real directory, not a link to one
};
// The entries of a directory other than "." and "..", sorted by name.
base::Result<std::vector<DirEntry>> readDir(const std::string& path);

// At most `limit` leading bytes of a file.
base::Result<std::string> readFile(const std::string& path, size_t limit = SIZE_MAX);
// Creates or truncates the file with the mode and writes the data.
base::Result<void> writeFile(const std::string& path, std::string_view data, mode_t mode);
// Replaces the file with one holding the data so that a crash leaves either
// the old or the new content, never a mix: written to path + ".tmp", synced,
// renamed over the file, and the directory synced. Writers of one path must
// not overlap, as they share the temporary name.
base::Result<void> replaceFile(const std::string& path, std::string_view data, mode_t mode);

// Makes what was written through the descriptor durable (fsync).
base::Result<void> syncFd(int fd, std::string_view path);
// Makes the entries of the directory durable, so that a file created in or
// renamed into it before the call survives a crash. Concurrent callers for
// one directory share fsyncs.
base::Result<void> syncDir(const std::string& path);
// The system calls on which a message's durability rests: fsync(2) for
// syncFd and syncDir, rename(2) for moveFile and replaceFile, write(2) for
// writeAll. Tests swap in ones that fail to see that a failure is reported
// and leaves nothing visible; a null member means the real call. Each
// setter returns the calls it replaces.
using SyncCall = int (*)(int fd);
using RenameCall = int (*)(const char* from, const char* to);
using WriteCall = ssize_t (*)(int fd, const void* data, size_t size);
struct FileCalls {
  SyncCall sync = nullptr;
  RenameCall rename = nullptr;
  WriteCall write = nullptr;
};
FileCalls SetFileCalls(FileCalls calls);
SyncCall SetSyncCall(SyncCall call);

// Moves a complete file to `to` durably: renamed, or across file systems
// copied under a hidden name beside `to`, synced and renamed, the original
// then removed; and `to`'s directory synced. Nothing is left at `to` when
// the move itself fails; when only the directory sync fails the file is at
// `to` and the error says so, for the caller to decide.
base::Result<void> moveFile(const std::string& from, const std::string& to, mode_t mode);

base::Result<void> writeAll(int fd, std::string_view data, std::string_view path);
// Copies what the stream yields until its end into the file.
base::Result<void> copyStream(std::istream& in, int fd, std::string_view path);
// Copies the file at `from` to a new file at `to` with the mode; the copy
// is synced before this returns.
base::Result<void> copyFile(const std::string& from, const std::string& to, mode_t mode);

// When a directory last changed (its entries, not their contents).
struct DirStamp {
  timespec mtime{};
  timespec ctime{};
  ino_t inode = 0;
  bool operator==(const DirStamp& other) const;
};
// The stamp of the directory at path; nothing when it cannot be read.
std::optional<DirStamp> stampOf(const std::string& path);

// The summed sizes of every entry below the path that is not a directory,
// without following symbolic links. The first error stops the walk. With
// stamps, each directory's stamp is taken before it is read, so a change
// made after the walk passed it shows as a different stamp later.
base::Result<int64_t> dirSize(const std::string& path,
                              std::map<std::string, DirStamp>* stamps = nullptr);

}  // namespace maildir
