// Test helper: runs the built lumend executable as an operator would, with
// a fresh database and mail tree in a temporary directory and nothing of
// the caller's environment but what the test hands in.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/log_for_test.h"
#include "internal/base/subprocess_for_test.h"
#include "internal/base/tempdir_for_test.h"
#include "internal/store/store.h"

namespace lumendtest {

struct Outcome {
  int code = -1;
  std::string out, err;
};

class LumendRunner {
 public:
  LumendRunner() : dir_(tmp_.Path()), db_(dir_ + "/state/mail.db") {}
  LumendRunner(const LumendRunner&) = delete;
  LumendRunner& operator=(const LumendRunner&) = delete;

  const std::string& Dir() const { return dir_; }
  const std::string& DBPath() const { return db_; }
  std::string MailDir() const { return dir_ + "/mail"; }

  // The executable is built beside the test binary.
  static std::string Binary() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "lumend").string();
  }

  // Runs lumend with the arguments; env entries ("NAME=value") join the
  // database and mail settings. A run that outlives the limit is killed and
  // reported with code -1.
  Outcome Run(const std::vector<std::string>& args, std::vector<std::string> env = {},
              std::chrono::seconds limit = std::chrono::seconds(120)) const {
    env.push_back("TOLVEN_MAIL_DB=" + db_);
    env.push_back("TOLVEN_MAIL_MAILDIR=" + MailDir());
    env.push_back("PATH=/usr/bin:/bin");
    std::vector<std::string> argv = {Binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = base::testutil::RunProgram(argv, "", limit, env);
    if (!ran) return Outcome{-1, "", ran.error().Message()};
    return Outcome{ran->exitCode, ran->out, ran->err};
  }

  // The database as the commands left it.
  std::unique_ptr<store::Store> OpenStore() const {
    base::testutil::RecordingLogSink logs;  // migration lines
    auto st = store::NewStore(db_);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return st ? std::move(*st) : nullptr;
  }
  // The one number a query like "SELECT COUNT(*) ..." gives; -1 on failure.
  int64_t Count(const std::string& sql) const {
    auto st = OpenStore();
    int64_t n = -1;
    if (!st) return n;
    auto done = st->Handle()->Query(sql, {}, [&](const store::Row& row) -> base::Result<void> {
      n = row.Int(0);
      return {};
    });
    EXPECT_TRUE(done.has_value()) << sql;
    return n;
  }

 private:
  base::testutil::TempDir tmp_{"lumend-cmd"};
  std::string dir_, db_;
};

}  // namespace lumendtest
