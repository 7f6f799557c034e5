#include "internal/store/store.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "internal/store/migrations.h"

namespace store {
namespace {

// Everything before the last "/" or "\"; "." when there is neither.
std::string dbDir(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return ".";
  return path.substr(0, cut);
}

base::Result<void> makeDirs(const std::string& dir) {
  if (dir.empty() || dir == ".") return {};
  // Create each missing parent with mode 0750, as mkdir -p would.
  std::string prefix;
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    prefix = dir.substr(0, i);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0750) != 0 && errno != EEXIST) {
      return base::Fail(fmt::format("mkdir {}: {}", prefix, std::strerror(errno)));
    }
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return base::Fail(fmt::format("mkdir {}: not a directory", dir));
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Store>> NewStore(const std::string& path) {
  if (auto made = makeDirs(dbDir(path)); !made)
    return base::Fail(made.error().Wrap("create db dir"));
  auto db = DB::Open(path);
  if (!db) return base::Fail(db.error());
  if (auto migrated = migrate(**db); !migrated) {
    (*db)->Close();
    return base::Fail(migrated.error().Wrap("migrate"));
  }
  return std::make_unique<Store>(std::move(*db));
}

base::Result<void> Store::Close() {
  db_->Close();
  return {};
}

}  // namespace store
