/*
 * Keeps small named files in one directory. Each name is checked by path() before it is used, so
 * only a plain name directly inside the directory is ever touched. Get reads the whole file, with
 * a size limit. Put writes a fresh temporary file, syncs it, renames it over the target, and then
 * syncs the directory so the rename survives.
 */
#include "internal/acme/cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "internal/base/text.h"

namespace acme {
namespace {

std::string errnoText(int error) { return std::strerror(error); }

// Loops because write may accept only part of the buffer, and retries when a signal interrupts it.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Rejects empty names, any leading dot (which covers "." , ".." and "../x"), any slash, and
// embedded NUL bytes, which would cut the C path short.
base::Result<std::string> DirCache::path(std::string_view name) const {
  // Names are host names and fixed file names; nothing may climb out.
  if (name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return base::Fail("cache: bad file name " + base::Quote(name));
  }
  return fmt::format("{}/{}", dir_, name);
}

base::Result<std::string> DirCache::Get(std::string_view name) const {
  auto file = path(name);
  if (!file) return base::Fail(file.error());
  int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
  // Only ENOENT maps to kNotFound; permission and other errors stay kOther, so callers do not
  // mistake them for an empty cache.
  if (fd < 0) {
    int error = errno;
    return base::Fail(fmt::format("cache: open {}: {}", *file, errnoText(error)),
                      error == ENOENT ? base::ErrorKind::kNotFound : base::ErrorKind::kOther);
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return base::Fail(fmt::format("cache: read {}: {}", *file, errnoText(error)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The check runs after each append, so reading stops once the data passes 1<<20 = 1048576
    // bytes; a file of exactly 1 MiB is still accepted.
    if (data.size() > (1 << 20)) {
      ::close(fd);
      return base::Fail(fmt::format("cache: {} is too large", *file));
    }
  }
  ::close(fd);
  return data;
}

base::Result<void> DirCache::Put(std::string_view name, std::string_view data) const {
  auto file = path(name);
  if (!file) return base::Fail(file.error());
  std::random_device random;
  // A random 32-bit hex suffix, together with O_EXCL below, means an existing file with that name
  // makes Put fail rather than being reused.
  std::string temp = fmt::format("{}.tmp-{:08x}", *file, random());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(fmt::format("cache: create {}: {}", temp, errnoText(errno)));
  bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
  // errno is saved before close, which could overwrite it.
  int error = errno;
  // A failed close also fails the write, because buffered data may not have reached the disk.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(temp.c_str(), file->c_str()) != 0) {
    // When writing succeeded, the failure was the rename, so its errno is the one reported.
    if (ok) error = errno;
    ::unlink(temp.c_str());
    return base::Fail(fmt::format("cache: write {}: {}", *file, errnoText(error)));
  }
  // Syncing the directory makes the rename durable; if this fails, Put still reports success
  // because the file is already in place.
  int dirfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0) {
    ::fsync(dirfd);
    ::close(dirfd);
  }
  return {};
}

}  // namespace acme
