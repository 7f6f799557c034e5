// Test support: a fresh directory under the system's temporary directory,
// removed with everything in it when the owner goes away.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace base::testutil {

class TempDir {
 public:
  // The directory's name starts with the prefix, so a leftover one tells
  // which test made it; it is made in parent, the system's temporary
  // directory unless a test needs another file system. Throws when no
  // directory can be made: a test cannot go on without it, and the test
  // framework reports the exception.
  explicit TempDir(std::string_view prefix = "lumend",
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    path_ = std::move(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace base::testutil
