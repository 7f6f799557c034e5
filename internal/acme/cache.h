// The certificate cache: a directory (mode 0700) of small files, each
// written to a temporary name, synced and renamed into place, so a crash
// leaves the old file or the new one, never half a key.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace acme {

class DirCache {
 public:
  explicit DirCache(std::string dir) : dir_(std::move(dir)) {}

  // The file's contents; kNotFound when it does not exist.
  base::Result<std::string> Get(std::string_view name) const;
  // Replaces the file atomically with mode 0600.
  base::Result<void> Put(std::string_view name, std::string_view data) const;

  const std::string& Dir() const { return dir_; }

 private:
  base::Result<std::string> path(std::string_view name) const;
  std::string dir_;
};

}  // namespace acme
