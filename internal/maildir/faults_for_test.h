// FileFault: makes one of the file layer's system calls fail, for tests that
// check what a failing disk does to a delivery (refused for now, nothing
// visible, nothing left behind). Only one may live at a time; the real calls
// come back when it goes out of scope.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "internal/maildir/fsutil.h"

namespace maildir::testing {

class FileFault {
 public:
  enum class Call {
    kSyncFile,  // fsync of a message or state file
    kSyncDir,   // fsync of the directory after a rename
    kRename,    // the rename into place
    kWrite,     // writing the message data
  };

  FileFault(Call call, int err) {
    call_ = call;
    err_ = err;
    previous_ = SetFileCalls({.sync = &sync, .rename = &rename, .write = &write});
  }
  ~FileFault() { SetFileCalls(previous_); }
  FileFault(const FileFault&) = delete;
  FileFault& operator=(const FileFault&) = delete;

  static std::string Name(Call call) {
    switch (call) {
      case Call::kSyncFile:
        return "sync of the file";
      case Call::kSyncDir:
        return "sync of the directory";
      case Call::kRename:
        return "rename";
      case Call::kWrite:
        return "write";
    }
    return "?";
  }

 private:
  static int fail() {
    errno = err_.load();
    return -1;
  }
  static int sync(int fd) {
    struct stat st {};
    const bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (call_.load() == (dir ? Call::kSyncDir : Call::kSyncFile)) return fail();
    return ::fsync(fd);
  }
  static int rename(const char* from, const char* to) {
    if (call_.load() == Call::kRename) return fail();
    return ::rename(from, to);
  }
  static ssize_t write(int fd, const void* data, size_t size) {
    if (call_.load() == Call::kWrite) return fail();
    return ::write(fd, data, size);
  }

  static inline std::atomic<Call> call_{Call::kSyncFile};
  static inline std::atomic<int> err_{EIO};
  FileCalls previous_;
};

}  // namespace maildir::testing
