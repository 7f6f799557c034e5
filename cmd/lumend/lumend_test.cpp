// Runs the built executable as an operator would and checks its exit codes,
// output and the database it leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/lumend/flags.h"
#include "cmd/lumend/lumend_runner_for_test.h"
#include "internal/store/db.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

using lumendtest::Outcome;

// Each test gets its own runner, and with it its own temporary directory and database path.
class LumendTest : public testing::Test {
 protected:
  Outcome Lumend(const std::vector<std::string>& args) { return runner_.Run(args); }

  // Reads the highest applied migration through the bare DB handle rather than a store. It gives
  // -1 when the database cannot be opened, and also when the query fails, because the query's
  // result is discarded.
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

  lumendtest::LumendRunner runner_;
  // References into runner_. They are valid because runner_ is declared, and so constructed,
  // before them.
  const std::string& dir_ = runner_.Dir();
  const std::string& db_ = runner_.DBPath();
};

// --version is answered before any configuration or store work in every spelling, even with a
// command word after it; the missing state directory shows that nothing was created.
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

  // An unknown flag is rejected before the command word is read, and its name is echoed with a
  // single dash whatever was typed.
  const Outcome unknown = Lumend({"--verbose", "serve"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_THAT(unknown.err, StartsWith("flag provided but not defined: -verbose\n"));
  EXPECT_FALSE(std::filesystem::exists(db_));
}

// The store is opened and migrated before the command word is looked up, so a miscased command
// still migrates; the second run then finds nothing to apply.
TEST_F(LumendTest, UnknownCommandStillMigratesTheDatabase) {
  const Outcome run = Lumend({"Serve"});
  EXPECT_EQ(run.code, 2);
  EXPECT_THAT(run.err, HasSubstr("unknown command \"Serve\" (want "
                                 "serve|domain|account|dkim|queue|group|dmarc)\n"));
  EXPECT_THAT(run.err, HasSubstr("[store] applied 10 migration(s), current version: 10"));
  EXPECT_EQ(SchemaVersion(), 10);

  // A control byte in the word comes back escaped inside the quotes, not raw.
  const Outcome again = Lumend({"\x01odd"});
  EXPECT_EQ(again.code, 2);
  EXPECT_THAT(again.err, HasSubstr("unknown command \"\\x01odd\""));
  EXPECT_THAT(again.err, HasSubstr("[store] database schema is up to date (version 10)"));
}

TEST_F(LumendTest, StoreFailureEndsWithExitOne) {
  { std::ofstream(dir_ + "/state") << "a file, not a directory"; }
  const Outcome run = Lumend({"queue"});
  EXPECT_EQ(run.code, 1);
  EXPECT_THAT(run.err, HasSubstr("open store: create db dir: "));
}

// Parsing stops at the first non-flag ("serve", "-") or after "--", so a later -version is only an
// argument. The boolean accepts =0 and =T but not =maybe, and three dashes or an empty name are
// bad usage.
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
    // Flags and rest are compared only on kRun; for help and bad usage they are not checked.
    if (p.outcome != FlagOutcome::kRun) continue;
    EXPECT_EQ(p.flags.version, c.version) << testing::PrintToString(c.args);
    EXPECT_EQ(p.flags.rest, c.rest) << testing::PrintToString(c.args);
  }
}

}  // namespace
