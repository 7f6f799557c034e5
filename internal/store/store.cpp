#include "internal/store/store.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "internal/base/files.h"
#include "internal/store/migrations.h"

namespace store {
namespace {

// Everything before the last "/" or "\"; "." when there is neither.
std::string dbDir(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return ".";
  return path.substr(0, cut);
}

}  // namespace

base::Result<std::unique_ptr<Store>> NewStore(const std::string& path) {
  if (auto made = base::MakeDirs(dbDir(path), 0750); !made)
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
