// Test helper: a real temporary directory tree, removed with everything in
// it when the test ends, and ways to look at what is in it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "internal/base/tempdir_for_test.h"

namespace maildir::testing {

class TempTree {
 public:
  const std::string& path() const { return dir_.Path(); }

  // Every path below the tree with its type, to see that nothing changed.
  std::set<std::string> Snapshot() const {
    std::set<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path())) {
      entries.insert(entry.path().string() + (entry.is_directory() ? "/" : ""));
    }
    return entries;
  }

  static void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The file names in a directory (empty when it does not exist).
  static std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  // The permission bits a new file or directory asked for `mode` gets.
  static mode_t UnderUmask(mode_t mode) {
    // Read from /proc: setting the umask to learn it would race other threads.
    std::ifstream status("/proc/self/status");
    std::string line;
    mode_t mask = 022;
    while (std::getline(status, line)) {
      if (line.starts_with("Umask:"))
        mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    return mode & ~mask;
  }

 private:
  base::testutil::TempDir dir_{"lumend-maildir"};
};

}  // namespace maildir::testing
