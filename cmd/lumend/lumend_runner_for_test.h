// Test helper: runs the built lumend executable as an operator would, with
// a fresh database and mail tree in a temporary directory and nothing of
// the caller's environment but what the test hands in.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/subprocess_for_test.h"

namespace lumendtest {

struct Outcome {
  int code = -1;
  std::string out, err;
};

class LumendRunner {
 public:
  LumendRunner() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumend-cmd-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    db_ = dir_ + "/state/mail.db";
  }
  ~LumendRunner() { std::filesystem::remove_all(dir_); }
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

 private:
  std::string dir_, db_;
};

}  // namespace lumendtest
