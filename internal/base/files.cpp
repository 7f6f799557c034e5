/*
 * Creates a directory by first recursing on the text before its last slash, so every parent exists
 * before mkdir runs; each failure becomes an error that names the path.
 */
#include "internal/base/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace base {
namespace {

// ENOENT, which means a parent is missing, becomes kNotFound; every other errno becomes kOther.
Error mkdirError(const std::string& path, int err) {
  return Error(fmt::format("mkdir {}: {}", path, std::strerror(err)),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther);
}

}  // namespace

Result<void> MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(mkdirError(path, ENOTDIR));
  }
  const size_t slash = path.find_last_of('/');
  // The check slash > 0 stops the recursion at the root of an absolute path: "/a" makes no call
  // for "".
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MakeDirs(path.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(mkdirError(path, err));
  }
  return {};
}

}  // namespace base
