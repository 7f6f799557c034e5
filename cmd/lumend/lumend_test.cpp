// Runs the built executable as an operator would and checks its exit codes,
// output and the database it leaves behind.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/lumend/flags.h"
#include "internal/store/db.h"

extern char** environ;

namespace {

using testing::HasSubstr;
using testing::StartsWith;

// The executable is built beside this test.
std::string lumendBinary() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "lumend").string();
}

struct Outcome {
  int code = -1;
  std::string out, err;
};

class LumendTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumend-cmd-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    db_ = dir_ + "/state/mail.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs lumend with args; env entries are added to a minimal environment.
  Outcome Lumend(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    env.push_back("TOLVEN_MAIL_DB=" + db_);
    env.push_back("TOLVEN_MAIL_MAILDIR=" + dir_ + "/mail");
    env.push_back("PATH=/usr/bin:/bin");
    const std::string binary = lumendBinary();
    std::vector<std::string> argv_text = {binary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string out_path = dir_ + "/stdout", err_path = dir_ + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    Outcome run;
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = slurp(out_path);
    run.err = slurp(err_path);
    return run;
  }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  int64_t SchemaVersion() {
    auto db = store::DB::Open(db_);
    if (!db) return -1;
    int64_t version = -1;
    (void)(*db)->Query("SELECT MAX(version) FROM schema_version", {},
                       [&](const store::Row& row) -> base::Result<void> {
                         version = row.Int(0);
                         return {};
                       });
    return version;
  }

  std::string dir_, db_;
};

TEST_F(LumendTest, VersionTouchesNoDatabase) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-version"}, {"--version", "serve", "anything"}, {"-version=true"}}) {
    const Outcome run = Lumend(args);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "tolven-lumend 0.8.1 (commit none, built 2026-09-27T09:33:06Z)\n");
    EXPECT_EQ(run.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(db_));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/state"));
}

TEST_F(LumendTest, HelpAndBadFlags) {
  const Outcome help = Lumend({"-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.err, HasSubstr("-version"));
  EXPECT_THAT(help.err, HasSubstr("print version and exit"));

  const Outcome unknown = Lumend({"--verbose", "serve"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_THAT(unknown.err, StartsWith("flag provided but not defined: -verbose\n"));
  EXPECT_FALSE(std::filesystem::exists(db_));
}

TEST_F(LumendTest, UnknownCommandStillMigratesTheDatabase) {
  const Outcome run = Lumend({"Serve"});
  EXPECT_EQ(run.code, 2);
  EXPECT_THAT(run.err, HasSubstr("unknown command \"Serve\" (want "
                                 "serve|domain|account|dkim|queue|group|dmarc)\n"));
  EXPECT_THAT(run.err, HasSubstr("[store] applied 8 migration(s), current version: 8"));
  EXPECT_EQ(SchemaVersion(), 8);

  const Outcome again = Lumend({"\x01odd"});
  EXPECT_EQ(again.code, 2);
  EXPECT_THAT(again.err, HasSubstr("unknown command \"\\x01odd\""));
  EXPECT_THAT(again.err, HasSubstr("[store] database schema is up to date (version 8)"));
}

TEST_F(LumendTest, StoreFailureEndsWithExitOne) {
  { std::ofstream(dir_ + "/state") << "a file, not a directory"; }
  const Outcome run = Lumend({"queue"});
  EXPECT_EQ(run.code, 1);
  EXPECT_THAT(run.err, HasSubstr("open store: create db dir: "));
}

TEST(FlagsTest, ParsesLikeTheUsualFlagRules) {
  struct Case {
    std::vector<std::string> args;
    FlagOutcome outcome;
    bool version;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, FlagOutcome::kRun, false, {}},
      {{"serve", "-version"}, FlagOutcome::kRun, false, {"serve", "-version"}},
      {{"--", "-version"}, FlagOutcome::kRun, false, {"-version"}},
      {{"-", "x"}, FlagOutcome::kRun, false, {"-", "x"}},
      {{"-version=0", "queue"}, FlagOutcome::kRun, false, {"queue"}},
      {{"--version=T"}, FlagOutcome::kRun, true, {}},
      {{"-version=maybe"}, FlagOutcome::kBadUsage, false, {}},
      {{"---version"}, FlagOutcome::kBadUsage, false, {}},
      {{"-=x"}, FlagOutcome::kBadUsage, false, {}},
      {{"-help"}, FlagOutcome::kHelp, false, {}},
      {{"--h"}, FlagOutcome::kHelp, false, {}},
  };
  for (const auto& c : cases) {
    const FlagParse p = parseFlags(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << testing::PrintToString(c.args);
    if (p.outcome != FlagOutcome::kRun) continue;
    EXPECT_EQ(p.flags.version, c.version) << testing::PrintToString(c.args);
    EXPECT_EQ(p.flags.rest, c.rest) << testing::PrintToString(c.args);
  }
}

}  // namespace
