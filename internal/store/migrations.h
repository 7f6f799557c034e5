// The ordered schema migrations of the database file and the runner that
// applies the missing ones on every open. The schema is shared with a larger
// hosting panel that uses the same file, so some tables here are never read
// by the mail server; they are part of the file format all the same.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/db.h"

namespace store {

struct Migration {
  int Version;
  std::string Name;
  std::function<base::Result<void>(Tx&)> Up;
  std::function<base::Result<void>(Tx&)> Down;
};

// The fixed list, in order of Version.
const std::vector<Migration>& migrations();

// Applies every migration newer than the recorded version, each in its own
// transaction, logging each step.
base::Result<void> migrate(DB& db, const std::vector<Migration>& list = migrations());

}  // namespace store
