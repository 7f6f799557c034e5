// The domain, account, group and queue commands, run as the built
// executable against a fresh database and mail tree: their usage texts and
// exit codes, what they print and what they leave in the database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/lumend/lumend_runner_for_test.h"
#include "internal/store/store.h"

namespace {

using lumendtest::Outcome;
using testing::HasSubstr;
using testing::MatchesRegex;

constexpr const char* kPass = "TOLVEN_MAIL_ACCOUNT_PASS=Correct-Horse-7";

class AdminCommands : public testing::Test {
 protected:
  Outcome Run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    return runner_.Run(args, std::move(env));
  }
  // Runs a command that must succeed and returns what it printed.
  std::string Ok(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    const Outcome run = Run(args, std::move(env));
    EXPECT_EQ(run.code, 0) << testing::PrintToString(args) << ": " << run.err;
    return run.out;
  }

  std::unique_ptr<store::Store> Open() { return runner_.OpenStore(); }
  int64_t Count(const std::string& table) { return runner_.Count("SELECT COUNT(*) FROM " + table); }

  lumendtest::LumendRunner runner_;
};

TEST_F(AdminCommands, UsageTextsExitTwo) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"domain"},
       "usage: lumend domain [add <name> [--hostname H]|list|onboard <name> [flags]|verify "
       "<name>]\n"},
      {{"domain", "remove", "x.test"}, "usage: lumend domain [add <name>|list]\n"},
      {{"domain", "add"}, "usage: lumend domain add <name> [--hostname mailhost]\n"},
      {{"domain", "add", "no_dots"}, "not a valid DNS domain name\n"},
      {{"domain", "add", "ok.test", "--hostname", "bad host"}, "not a valid mail hostname\n"},
      {{"account"}, "usage: lumend account [add <user@domain>|list [domain]]\n"},
      {{"account", "delete"}, "usage: lumend account [add <user@domain>|list [domain]]\n"},
      {{"account", "add"}, "usage: lumend account add <user@domain> [--quota-mb N]\n"},
      {{"group"},
       "usage: lumend group [add <group@domain> <m1,m2,...>|members <group@domain> "
       "<m1,m2,...>|list [domain]|remove <group@domain>]\n"},
      {{"group", "rename"}, "usage: lumend group [add|members|list|remove]\n"},
      {{"group", "add", "g@x.test"}, "usage: lumend group add <group@domain> <m1,m2,...>\n"},
      {{"group", "members"}, "usage: lumend group members <group@domain> <m1,m2,...>\n"},
      {{"group", "remove"}, "usage: lumend group remove <group@domain>\n"},
      {{"queue"}, "usage: lumend queue stats\n"},
      {{"queue", "flush"}, "usage: lumend queue stats\n"},
  };
  for (const auto& c : cases) {
    const Outcome run = Run(c.args);
    EXPECT_EQ(run.code, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(run.out, "") << testing::PrintToString(c.args);
    // The store's migration lines come first on a fresh database.
    EXPECT_TRUE(run.err.ends_with(c.err)) << testing::PrintToString(c.args) << "\n" << run.err;
  }
}

TEST_F(AdminCommands, DomainAddAndList) {
  const Outcome added = Run({"domain", "add", "  Example.TEST "});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_THAT(added.out, MatchesRegex("domain example\\.test registered \\(id [0-9a-f]{64}\\)\n"
                                      "DKIM TXT mail\\._domainkey\\.example\\.test:\n"
                                      "  v=DKIM1; k=rsa; p=[A-Za-z0-9+/=]{300,}\n"));

  for (const char* again : {"example.test", "EXAMPLE.test"}) {
    const Outcome dup = Run({"domain", "add", again, "--hostname", "mx.example.test"});
    EXPECT_EQ(dup.code, 1);
    EXPECT_TRUE(dup.err.ends_with("domain already registered\n")) << dup.err;
  }

  // The host name as the next argument or joined by "=", trimmed and lower-cased.
  Ok({"domain", "add", "two.test", "--hostname", " MX.Two.TEST"});
  Ok({"domain", "add", "three.test", "--hostname=mx.two.test", "--hostname=ignored.test"},
     {"TOLVEN_MAIL_DKIM_SELECTOR=s2026"});
  const std::string list = Ok({"domain", "list"});
  EXPECT_THAT(list, MatchesRegex("[0-9a-f]{64}\tthree\\.test\tactive\tmx=mx\\.two\\.test\n"
                                 "[0-9a-f]{64}\ttwo\\.test\tactive\tmx=mx\\.two\\.test\n"
                                 "[0-9a-f]{64}\texample\\.test\tactive\tmx=\\(primary\\)\n"));

  auto st = Open();
  auto three = st->GetDomainByName("three.test");
  ASSERT_TRUE(three && three->has_value());
  EXPECT_EQ((*three)->Type, "mail");
  EXPECT_EQ((*three)->OwnerID, "");
  EXPECT_EQ(Count("dkim_keys"), 3);
  const Outcome show = Run({"dkim", "show", "three.test"});
  EXPECT_THAT(show.out, testing::StartsWith("s2026._domainkey.three.test TXT:\n"));
}

TEST_F(AdminCommands, AccountAdd) {
  Ok({"domain", "add", "example.test"});

  const Outcome noPass =
      Run({"account", "add", "alice@example.test"}, {"TOLVEN_MAIL_ACCOUNT_PASS=  "});
  EXPECT_EQ(noPass.code, 2);
  EXPECT_TRUE(noPass.err.ends_with("set TOLVEN_MAIL_ACCOUNT_PASS to the new account password\n"));
  EXPECT_FALSE(std::filesystem::exists(runner_.MailDir()));
  const Outcome weak =
      Run({"account", "add", "alice@example.test"}, {"TOLVEN_MAIL_ACCOUNT_PASS=Short-1a"});
  EXPECT_EQ(weak.code, 1);
  EXPECT_TRUE(weak.err.ends_with("weak password: password must be at least 12 characters\n"))
      << weak.err;
  const Outcome noDigit =
      Run({"account", "add", "alice@example.test"}, {"TOLVEN_MAIL_ACCOUNT_PASS=No-Digits-Here"});
  EXPECT_TRUE(noDigit.err.ends_with("weak password: password must contain at least one digit\n"));
  const Outcome unknown = Run({"account", "add", "bob@other.test"}, {kPass});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_TRUE(unknown.err.ends_with("domain not registered (lumend domain add first)\n"));
  EXPECT_EQ(Count("email_accounts"), 0);

  const Outcome zero = Run({"account", "add", " Alice@Example.test", "--quota-mb", "0"}, {kPass});
  ASSERT_EQ(zero.code, 0) << zero.err;
  EXPECT_EQ(zero.out, "account alice@example.test created (quota 0MB)\n");
  // The password never shows, in output or error.
  EXPECT_THAT(zero.out + zero.err, testing::Not(HasSubstr("Correct-Horse")));
  for (const char* folder : {"new", "cur", "tmp", "Sent", "Drafts", "Trash"}) {
    EXPECT_TRUE(
        std::filesystem::is_directory(runner_.MailDir() + "/example.test/alice/Maildir/" + folder))
        << folder;
  }
  // The last readable --quota-mb counts; "=" joined and unreadable values do not.
  EXPECT_EQ(Ok({"account", "add", "bob@example.test", "--quota-mb", "50", "--quota-mb", "x",
                "--quota-mb=7", "--quota-mb", "-5"},
               {kPass}),
            "account bob@example.test created (quota 50MB)\n");

  const Outcome twice = Run({"account", "add", "alice@example.test"}, {kPass});
  EXPECT_EQ(twice.code, 1);
  EXPECT_THAT(twice.err, HasSubstr("create: "));

  EXPECT_EQ(Ok({"account", "list"}),
            "bob@example.test\tquota=50MB\tactive\nalice@example.test\tquota=100MB\tactive\n");
  EXPECT_EQ(Ok({"account", "list", "EXAMPLE.TEST"}), Ok({"account", "list"}));
  const Outcome listUnknown = Run({"account", "list", "other.test"});
  EXPECT_EQ(listUnknown.code, 1);
  EXPECT_TRUE(listUnknown.err.ends_with("unknown domain\n"));

  // The accounts belong to the system row, which can log in to nothing.
  auto st = Open();
  auto alice = st->GetEmailAccountByEmail("alice@example.test");
  ASSERT_TRUE(alice.has_value());
  EXPECT_EQ(alice->UserID, "system");
  EXPECT_TRUE(alice->PasswordHash.starts_with("$2b$12$"));
  int64_t owners = 0;
  ASSERT_TRUE(st->Handle()->Query(
      "SELECT COUNT(*) FROM users WHERE id = 'system' AND username = 'system' AND "
      "password_hash = '!' AND role = 'admin' AND active = 0",
      {}, [&](const store::Row& row) -> base::Result<void> {
        owners = row.Int(0);
        return {};
      }));
  EXPECT_EQ(owners, 1);
}

TEST_F(AdminCommands, UnsafeLocalPartsAreRefusedBeforeAnyWrite) {
  Ok({"domain", "add", "example.test"});
  const std::vector<std::string> unsafe = {
      "../evil", "a/b", "a\\b", ".hidden", "tab\there", "bell\x07", std::string(65, 'a'), ""};
  for (const std::string& local : unsafe) {
    const std::string address = local + "@example.test";
    const Outcome account = Run({"account", "add", address}, {kPass});
    EXPECT_EQ(account.code, 2) << address;
    EXPECT_TRUE(account.err.ends_with("not a valid email address\n")) << address;
    const Outcome group = Run({"group", "add", address, "a@example.test"});
    EXPECT_EQ(group.code, 2) << address;
    EXPECT_TRUE(group.err.ends_with("not a valid group address\n")) << address;
  }
  EXPECT_EQ(Count("email_accounts"), 0);
  EXPECT_EQ(Count("email_groups"), 0);
  EXPECT_FALSE(std::filesystem::exists(runner_.MailDir()));
  // 64 bytes is still a local part.
  Ok({"account", "add", std::string(64, 'a') + "@example.test"}, {kPass});
}

TEST_F(AdminCommands, Groups) {
  Ok({"domain", "add", "example.test"});
  Ok({"account", "add", "alice@example.test"}, {kPass});

  // An account address cannot become a group, and nothing is written.
  const Outcome overAccount = Run({"group", "add", "alice@example.test", "bob@remote.test"});
  EXPECT_EQ(overAccount.code, 1);
  EXPECT_TRUE(overAccount.err.ends_with("refusing: alice@example.test is already an account\n"));
  EXPECT_EQ(Count("email_groups"), 0);

  const Outcome noMembers = Run({"group", "add", "team@example.test", " , nodomain"});
  EXPECT_EQ(noMembers.code, 2);
  EXPECT_TRUE(noMembers.err.ends_with("skipping invalid member \"nodomain\"\nno valid members\n"));
  const Outcome unregistered = Run({"group", "add", "team@other.test", "a@b.test"});
  EXPECT_EQ(unregistered.code, 1);
  EXPECT_TRUE(unregistered.err.ends_with("domain not registered (lumend domain add first)\n"));

  const Outcome added =
      Run({"group", "add", "Team@Example.test", "alice@example.test,ghost@example.test"});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, "group team@example.test created with 2 member(s)\n");
  EXPECT_TRUE(added.err.ends_with(
      "warning: local member ghost@example.test matches no account or group (mail will drop)\n"));
  const Outcome again = Run({"group", "add", "team@example.test", "alice@example.test"});
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(again.err.ends_with("group already exists (use members to replace)\n"));

  // Two valid members, a blank piece skipped silently, one invalid piece warned about once.
  const Outcome members = Run(
      {"group", "members", "team@example.test", " Bob@Remote.test, ,nodomain,team@example.test"});
  ASSERT_EQ(members.code, 0) << members.err;
  EXPECT_EQ(members.out, "group team@example.test now has 2 member(s)\n");
  // bob@remote.test is outside the hosted domains, and no SRS secret is set.
  EXPECT_TRUE(members.err.ends_with(
      "skipping invalid member \"nodomain\"\n"
      "warning: no SRS secret is set (TOLVEN_MAIL_SRS_SECRET): mail to the outside member(s) "
      "bob@remote.test of team@example.test will be dropped\n"))
      << members.err;
  EXPECT_THAT(members.err, testing::Not(HasSubstr("warning: local member")));
  const Outcome unknownGroup = Run({"group", "members", "none@example.test", "a@b.test"});
  EXPECT_EQ(unknownGroup.code, 1);
  EXPECT_TRUE(unknownGroup.err.ends_with("unknown group\n"));

  Ok({"domain", "add", "second.test"});
  Ok({"group", "add", "info@second.test", "alice@example.test"});
  EXPECT_EQ(Ok({"group", "list"}),
            "info@second.test\tmembers=alice@example.test\n"
            "team@example.test\tmembers=bob@remote.test,team@example.test\n");
  EXPECT_EQ(Ok({"group", "list", "Second.TEST"}), "info@second.test\tmembers=alice@example.test\n");
  EXPECT_EQ(Run({"group", "list", "none.test"}).code, 1);

  EXPECT_EQ(Ok({"group", "remove", " TEAM@example.test"}), "group  TEAM@example.test removed\n");
  const Outcome gone = Run({"group", "remove", "team@example.test"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_TRUE(gone.err.ends_with("unknown group\n"));
  EXPECT_EQ(Count("email_groups"), 1);
}

// A group member outside the hosted domains gets mail only through SRS
// forwarding; without a secret the operator is told which members lose it.
TEST_F(AdminCommands, GroupAddWarnsOfOutsideMembersWithoutSRS) {
  Ok({"domain", "add", "example.test"});
  Ok({"domain", "add", "second.test"});
  Ok({"account", "add", "alice@example.test"}, {kPass});

  const Outcome plain =
      Run({"group", "add", "team@example.test",
           "alice@example.test,bob@remote.test,info@second.test,Carol@Far.Example"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_TRUE(plain.err.ends_with(
      "warning: no SRS secret is set (TOLVEN_MAIL_SRS_SECRET): mail to the outside member(s) "
      "bob@remote.test, carol@far.example of team@example.test will be dropped\n"))
      << plain.err;

  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
  } silent[] = {
      // Only hosted members.
      {{"group", "add", "local@example.test", "alice@example.test,x@second.test"}, {}},
      // A secret is set: outside members are forwarded.
      {{"group", "add", "fwd@example.test", "bob@remote.test"}, {"TOLVEN_MAIL_SRS_SECRET=s3cret"}},
  };
  for (const auto& c : silent) {
    const Outcome run = Run(c.args, c.env);
    EXPECT_EQ(run.code, 0) << testing::PrintToString(c.args) << run.err;
    EXPECT_THAT(run.err, testing::Not(HasSubstr("SRS"))) << testing::PrintToString(c.args);
  }
}

// Run as root while the daemon runs as its own user, the commands leave
// every directory they make under the mail root to the root's owner.
TEST_F(AdminCommands, MailboxesTakeTheOwnerOfTheMailRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand directories to another user";
  constexpr uid_t kDaemonUser = 4321;
  constexpr gid_t kDaemonGroup = 4322;
  Ok({"domain", "add", "example.test"});
  std::filesystem::create_directories(runner_.MailDir());
  ASSERT_EQ(::chown(runner_.MailDir().c_str(), kDaemonUser, kDaemonGroup), 0);

  Ok({"account", "add", "alice@example.test"}, {kPass});
  std::vector<std::string> made = {runner_.MailDir() + "/example.test",
                                   runner_.MailDir() + "/example.test/alice"};
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(runner_.MailDir() + "/example.test/alice")) {
    made.push_back(entry.path().string());
  }
  ASSERT_GE(made.size(), 9u);
  for (const std::string& path : made) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, kDaemonUser) << path;
    EXPECT_EQ(st.st_gid, kDaemonGroup) << path;
  }
}

TEST_F(AdminCommands, QueueStats) {
  const char* empty =
      "queued     0\nin_flight  0\ndeferred   0\ndelivered  0\nfailed     0\nbounced    0\n";
  EXPECT_EQ(Ok({"queue", "stats"}), empty);

  auto st = Open();
  for (const char* status : {"queued", "deferred", "deferred", "failed"}) {
    ASSERT_TRUE(st->Handle()->Exec(
        "INSERT INTO outbound_queue (id, env_from, env_to, raw_message, size_bytes, status, "
        "next_attempt_at) VALUES (lower(hex(randomblob(16))), 'a@x.test', 'b@y.test', 'm', 1, ?, "
        "'2026-01-01 00:00:00')",
        {std::string(status)}));
  }
  (void)st->Close();
  EXPECT_EQ(Ok({"queue", "stats"}),
            "queued     1\nin_flight  0\ndeferred   2\ndelivered  0\nfailed     1\nbounced    0\n");
}

}  // namespace
