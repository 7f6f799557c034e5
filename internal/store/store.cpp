#include "internal/store/store.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/store/migrations.h"

namespace store {
namespace {

// Everything before the last "/" or "\"; "." when there is neither.
std::string dbDir(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return ".";
  return path.substr(0, cut);
}

// The file holds password hashes and DKIM private keys: only its owner
// may read it. SQLite gives the -wal and -shm files it creates the mode of
// the database file.
constexpr mode_t kDBMode = 0600;

// Creates the database file with kDBMode, or narrows an existing one (and
// its -wal and -shm files) to it, saying so.
base::Result<void> secureFiles(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kDBMode);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != EEXIST) return base::Fail(fmt::format("create {}: {}", path, std::strerror(errno)));
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const mode_t mode = st.st_mode & 07777;
    if ((mode & ~kDBMode) == 0) continue;
    if (::chmod(file.c_str(), kDBMode) != 0) {
      return base::Fail(fmt::format("chmod {}: {}", file, std::strerror(errno)));
    }
    base::Logf("[store] tightened permissions of {} from {:04o} to {:04o}", file, mode, kDBMode);
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Store>> NewStore(const std::string& path) {
  if (auto made = base::MakeDirs(dbDir(path), 0750); !made)
    return base::Fail(made.error().Wrap("create db dir"));
  if (auto secured = secureFiles(path); !secured) return base::Fail(secured.error());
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
