/*
 * Exercises Store and its DB handle against a real SQLite file: directory round trips and case
 * rules, member JSON encoding, authentication and DMARC report records, file modes, and concurrent
 * use from threads, handles and a forked process. StoreTest supplies st_, path_ and the Exec and
 * Count helpers that run raw SQL beside the store, so each test can plant rows the store would
 * never write and check the stored columns directly. Several tests shorten the pool wait with
 * SetPoolWaitForTest so a refused caller fails in milliseconds instead of waiting out
 * DB::kPoolWait.
 */
#include "internal/store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include "internal/base/log_for_test.h"
#include "internal/store/store_test_util.h"

namespace store {
namespace {

using namespace std::chrono;
using testing::ElementsAre;
using testing::IsEmpty;

// Builds a Time from calendar fields on the system clock, cast to its duration so it compares
// equal to times read back from the database; at(2026, 3, 1) is midnight at the start of that day.
Time at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return time_point_cast<system_clock::duration>(
      sys_days(year_month_day{year(y), month(static_cast<unsigned>(mo)),
                              day(static_cast<unsigned>(d))}) +
      hours(h) + minutes(mi) + seconds(s));
}

// The helpers use EXPECT, not ASSERT, so a failed insert is reported and the test goes on with the
// struct it meant to store.
class DirectoryTest : public StoreTest {
 protected:
  Domain AddDomain(const std::string& id, const std::string& name, Time created) {
    // Field order is ID, Name, Type, OwnerID, Status, MailHostname, CreatedAt; the empty OwnerID
    // is stored as NULL, as the count below checks.
    Domain d{id, name, "mail", "", "active", "", created};
    auto done = st_->CreateDomain(d);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return d;
  }
  EmailAccount AddAccount(const std::string& id, const std::string& domain_id,
                          const std::string& local) {
    EmailAccount a;
    a.ID = id;
    a.DomainID = domain_id;
    a.LocalPart = local;
    a.PasswordHash = "$2b$12$hash";
    // CreateEmailAccount takes the account by reference and fills in defaults, so the returned
    // copy carries the quota of 100 and the active status.
    auto done = st_->CreateEmailAccount(a);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return a;
  }
};

TEST_F(DirectoryTest, DomainsRoundTripAndPage) {
  AddDomain("d1", "one.test", at(2026, 1, 1));
  AddDomain("d2", "Two.test", at(2026, 1, 2));
  AddDomain("d3", "three.test", at(2026, 1, 3));

  auto d = st_->GetDomain("d2");
  ASSERT_TRUE(d.has_value() && d->has_value());
  EXPECT_EQ((*d)->Name, "Two.test");
  EXPECT_EQ((*d)->OwnerID, "");
  EXPECT_EQ((*d)->CreatedAt, at(2026, 1, 2));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM domains WHERE owner_id IS NULL"), 3);

  EXPECT_FALSE(st_->GetDomain("nope")->has_value());
  // GetDomainByName matches the stored spelling exactly, while GetDomainIDByName ignores case and
  // answers an unknown name with an empty ID, not an error.
  EXPECT_FALSE(st_->GetDomainByName("two.test")->has_value());  // exact case
  EXPECT_TRUE(st_->GetDomainByName("Two.test")->has_value());
  EXPECT_EQ(*st_->GetDomainIDByName("TWO.TEST"), "d2");
  EXPECT_EQ(*st_->GetDomainIDByName("four.test"), "");

  auto names = [](const std::vector<Domain>& list) {
    std::vector<std::string> out;
    for (const auto& x : list) out.push_back(x.ID);
    return out;
  };
  // The arguments are offset then limit, newest first: a limit of 0 returns all three even with an
  // offset of 5 past the end.
  EXPECT_THAT(names(*st_->ListDomainsPaged(5, 0)), ElementsAre("d3", "d2", "d1"));
  EXPECT_THAT(names(*st_->ListDomainsPaged(0, 2)), ElementsAre("d3", "d2"));
  // Offset 2, limit 2 over three rows leaves only the oldest, d1.
  EXPECT_THAT(names(*st_->ListDomainsPaged(2, 2)), ElementsAre("d1"));
}

TEST_F(DirectoryTest, UpdateDomainAllowsOnlyKnownColumns) {
  AddDomain("d1", "one.test", at(2026, 1, 1));

  // One disallowed key refuses the whole map: the allowed status change beside it is not applied
  // either, as the next check of "active" shows.
  auto refused = st_->UpdateDomain(
      "d1", {{"status", std::string("disabled")}, {"name\" = 'x' --", std::string("evil")}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "disallowed columns: name\" = 'x' --");
  EXPECT_EQ((*st_->GetDomain("d1"))->Status, "active");

  // An empty map succeeds without touching the row, and an unknown ID below is not an error.
  EXPECT_TRUE(st_->UpdateDomain("d1", {}).has_value());
  ASSERT_TRUE(st_->UpdateDomain(
      "d1", {{"mail_hostname", std::string("mx.one.test")}, {"status", std::string("disabled")}}));
  const auto d = **st_->GetDomain("d1");
  EXPECT_EQ(d.MailHostname, "mx.one.test");
  EXPECT_EQ(d.Status, "disabled");
  EXPECT_TRUE(st_->UpdateDomain("unknown", {{"status", std::string("x")}}).has_value());
  // The inner double quote is doubled and the whole name wrapped in quotes.
  EXPECT_EQ(quoteIdentifier("we\"ird"), "\"we\"\"ird\"");
}

TEST_F(DirectoryTest, AccountsLookUpIgnoringCaseWhereIntended) {
  AddDomain("d1", "Example.test", at(2026, 1, 1));
  EmailAccount a = AddAccount("a1", "d1", "alice");
  EXPECT_EQ(a.QuotaMB, 100);
  EXPECT_EQ(a.Status, "active");
  EXPECT_EQ(Count("SELECT quota_mb FROM email_accounts WHERE id = 'a1'"), 100);

  // The ID lookup folds case on both halves of the address.
  for (const char* address : {"alice@example.test", "ALICE@Example.Test", "aLiCe@EXAMPLE.TEST"}) {
    EXPECT_EQ(*st_->GetEmailAccountIDByEmail(address), "a1") << address;
  }
  EXPECT_EQ(*st_->QuotaFor("ALICE", "example.TEST"), 100);
  EXPECT_EQ(*st_->QuotaFor("bob", "example.test"), 0);
  // An address without "@" splits into an empty domain and so finds nothing.
  EXPECT_EQ(*st_->GetEmailAccountIDByEmail("alice"), "");

  // The full account lookup matches the local part exactly, so "Alice" is kNotFound where "alice"
  // succeeds; Email is rebuilt from the stored local part and domain name.
  auto exact = st_->GetEmailAccountByEmail("alice@Example.test");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->PasswordHash, "$2b$12$hash");
  EXPECT_EQ(exact->Email, "alice@Example.test");
  auto upper = st_->GetEmailAccountByEmail("Alice@Example.test");
  ASSERT_FALSE(upper.has_value());
  EXPECT_TRUE(upper.error().Is(base::ErrorKind::kNotFound));
  EXPECT_FALSE(st_->GetEmailAccountByEmail("alice").has_value());

  auto by_id = st_->GetEmailAccount("a1");
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(by_id->DomainName, "Example.test");
  EXPECT_TRUE(st_->GetEmailAccount("zz").error().Is(base::ErrorKind::kNotFound));

  // The unique index refuses a second account with the same address.
  EmailAccount again;
  // The comma operator chains the four assignments; the duplicate local part in d1 must fail.
  again.ID = "a2", again.DomainID = "d1", again.LocalPart = "alice", again.PasswordHash = "h";
  EXPECT_FALSE(st_->CreateEmailAccount(again).has_value());
  // A database error is an error, not "no quota".
  Exec("ALTER TABLE email_accounts RENAME TO email_accounts_gone");
  EXPECT_FALSE(st_->QuotaFor("alice", "example.test").has_value());
}

TEST_F(DirectoryTest, AccountListingCapsAndKeepsOrphans) {
  AddDomain("d1", "one.test", at(2026, 1, 1));
  AddDomain("d2", "two.test", at(2026, 1, 2));
  // Ids run a000 to a104 with local parts u0 to u104, so d1 holds 105 accounts and d2 one, 106 in
  // all.
  for (int i = 0; i < 105; ++i) AddAccount(fmt::format("a{:03}", i), "d1", fmt::format("u{}", i));
  AddAccount("b1", "d2", "orphan");

  // A limit of 500 is capped to 100 rows, a limit of 0 returns all 106, and listings leave
  // PasswordHash empty.
  EXPECT_EQ(st_->ListEmailAccountsPaged("", 0, 500)->size(), 100u);
  EXPECT_EQ(st_->ListEmailAccountsPaged("", 0, 0)->size(), 106u);
  EXPECT_EQ(st_->ListEmailAccountsPaged("d2", 0, 0)->size(), 1u);
  EXPECT_EQ(st_->ListEmailAccountsPaged("", 0, 0)->front().PasswordHash, "");

  // Remove the domain row behind the store's back, without the cascade.
  sqlite3* raw = nullptr;
  // foreign_keys is a per-connection setting in SQLite, so switching it off on this separate
  // connection affects only this delete.
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, "PRAGMA foreign_keys=OFF; DELETE FROM domains WHERE id='d2'", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  // The account whose domain row is gone is still listed by its domain ID, with DomainName and
  // Email left empty.
  auto orphans = st_->ListEmailAccountsPaged("d2", 0, 0);
  ASSERT_TRUE(orphans.has_value());
  ASSERT_EQ(orphans->size(), 1u);
  EXPECT_EQ((*orphans)[0].LocalPart, "orphan");
  EXPECT_EQ((*orphans)[0].DomainName, "");
  EXPECT_EQ((*orphans)[0].Email, "");
}

TEST_F(DirectoryTest, GroupsStoreMembersAsCompactJSON) {
  AddDomain("d1", "one.test", at(2026, 1, 1));
  EmailGroup g{"g1", "d1", "Team", {"a@one.test", "<x>&y@other.test"}, {}};
  // Field order is ID, DomainID, Name, Members, CreatedAt.
  ASSERT_TRUE(st_->CreateEmailGroup(g));

  std::string stored;
  ASSERT_TRUE(st_->Handle()->Query("SELECT members_json FROM email_groups", {},
                                   [&](const Row& row) -> base::Result<void> {
                                     stored = row.Text(0);
                                     return {};
                                   }));
  EXPECT_EQ(stored, R"(["a@one.test","\u003cx\u003e\u0026y@other.test"])");

  // Both the domain and the group name are matched without case.
  auto found = st_->GroupMembers("ONE.test", "team");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->Found);
  EXPECT_THAT(found->Members, ElementsAre("a@one.test", "<x>&y@other.test"));

  // A missing group is a successful lookup with Found false and no members, not an error.
  auto none = st_->GroupMembers("two.test", "team");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Found);
  EXPECT_THAT(none->Members, IsEmpty());

  ASSERT_TRUE(st_->UpdateEmailGroup("g1", {"b@one.test"}));
  EXPECT_THAT(st_->GroupMembers("one.test", "Team")->Members, ElementsAre("b@one.test"));
  // Updating an unknown group ID succeeds, whereas deleting one that is gone fails with a message.
  EXPECT_TRUE(st_->UpdateEmailGroup("missing", {"x@y.z"}).has_value());

  ASSERT_TRUE(st_->DeleteEmailGroup("g1"));
  auto gone = st_->DeleteEmailGroup("g1");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "email group not found");
}

TEST_F(DirectoryTest, UndecodableMembersFailLookupButNotListing) {
  AddDomain("d1", "one.test", at(2026, 1, 1));
  // Valid JSON but not an array of strings, so decoding must reject it.
  Exec("INSERT INTO email_groups (id, domain_id, name, members_json) VALUES ('g', 'd1', 'bad', ?)",
       {std::string("[1, 2]")});
  // The lookup fails with the decode error prefixed by "members: ", while the listing keeps the
  // group and leaves its Members empty.
  auto lookup = st_->GroupMembers("one.test", "bad");
  ASSERT_FALSE(lookup.has_value());
  EXPECT_THAT(lookup.error().Message(), testing::StartsWith("members: "));

  auto listed = st_->ListEmailGroups("d1");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_THAT((*listed)[0].Members, IsEmpty());
  // Written by the database itself, in the short form.
  EXPECT_GT((*listed)[0].CreatedAt, at(2020, 1, 1));
}

TEST_F(DirectoryTest, UnreadableTimeFailsTheRead) {
  // A created_at text that is not a time makes the single read fail with the text quoted, and the
  // listing fails as a whole instead of skipping the row.
  Exec("INSERT INTO domains (id, name, type, created_at) VALUES ('d', 'x.test', 'mail', 'soon')");
  auto d = st_->GetDomain("d");
  ASSERT_FALSE(d.has_value());
  EXPECT_THAT(d.error().Message(), testing::HasSubstr("\"soon\""));
  EXPECT_FALSE(st_->ListDomainsPaged(0, 0).has_value());
}

TEST(MembersJSONTest, EncodesLikeTheSharedFormat) {
  EXPECT_EQ(encodeMembers({}), "[]");
  EXPECT_EQ(encodeMembers({"a\"b\\c\n", "\xe2\x80\xa8", "bad\xff"}),
            "[\"a\\\"b\\\\c\\n\",\"\\u2028\",\"bad\xef\xbf\xbd\"]");
  // Empty input, an object, an unterminated array, a bare string and a null element are all
  // refused.
  for (const char* bad : {"", "{}", "[\"a\",", "\"a\"", "[null]"}) {
    EXPECT_FALSE(decodeMembers(bad).has_value()) << bad;
  }
  EXPECT_THAT(*decodeMembers(" [ \"a\" , \"\\u00e9\" ] "), ElementsAre("a", "\xc3\xa9"));
}

// ---- authentication and report records ----

TEST_F(StoreTest, InboundAuthRowsAndReportWindow) {
  // Fields in declaration order: message path, peer IP, TLS, HELO, envelope from and to, SPF
  // result and detail, DKIM result and domain, DMARC result and policy, header From.
  InboundAuth full{"1.a.host",   "192.0.2.1", "TLS1.3",     "mx.sender.test", "s@sender.test",
                   "u@one.test", "pass",      "ok",         "pass",           "sender.test",
                   "pass",       "none",      "sender.test"};
  InboundAuth no_from = full;
  no_from.HeaderFrom = "";
  no_from.SPFDetail = "";
  ASSERT_TRUE(st_->RecordInboundAuth(full));
  ASSERT_TRUE(st_->RecordInboundAuth(no_from));
  // Empty HeaderFrom and SPFDetail are stored as NULL; only the second record has both.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inbound_auth WHERE header_from IS NULL AND "
                  "spf_detail IS NULL"),
            1);
  // Each record gets a 32-character row ID.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inbound_auth WHERE length(id) = 32"), 2);

  // Move the stored rows to known times: the window's first second and the
  // next window's first second.
  Exec("UPDATE inbound_auth SET received_at = '2026-03-01 00:00:00'");
  InboundAuth later = full;
  later.PeerIP = "192.0.2.2";
  ASSERT_TRUE(st_->RecordInboundAuth(later));
  Exec("UPDATE inbound_auth SET received_at = '2026-03-02 00:00:00' WHERE peer_ip = '192.0.2.2'");

  // The window includes its begin and excludes its end: the row at 2026-03-01 00:00:00 is returned
  // and the one at 2026-03-02 00:00:00 is not.
  auto rows = st_->InboundAuthForReport(at(2026, 3, 1), at(2026, 3, 2));
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].PeerIP, "192.0.2.1");
  EXPECT_EQ((*rows)[0].HeaderFrom, "sender.test");
  EXPECT_EQ((*rows)[0].DKIMDomain, "sender.test");
  EXPECT_EQ((*rows)[0].ReceivedAt, at(2026, 3, 1));
}

TEST_F(StoreTest, ReceivedReportsAreKeptOnce) {
  auto first =
      st_->InsertDMARCReport("sender.test", "r-1", "<m@x>", "<feedback/>", "reject", "", 100, 3);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  // A second report with the same domain and report ID is not stored and returns false, not an
  // error, although its message ID and policy differ.
  auto second =
      st_->InsertDMARCReport("sender.test", "r-1", "<m@y>", "<feedback/>", "none", "", 100, 3);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dmarc_reports_in"), 1);

  // An empty report ID is refused as an error and leaves the table unchanged.
  auto refused = st_->InsertDMARCReport("sender.test", "", "", "<feedback/>", "", "", 0, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "refusing report without report_id");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dmarc_reports_in"), 1);
}

TEST_F(StoreTest, SentReportsAreFoundByDomainAndPeriod) {
  const Time begin = at(2026, 3, 1), end = at(2026, 3, 2);
  EXPECT_FALSE(*st_->FindDMARCReportOut("sender.test", begin));
  ASSERT_TRUE(st_->InsertDMARCReportOut("sender.test", "mailto:r@sender.test", begin, end, "<x/>"));
  EXPECT_TRUE(*st_->FindDMARCReportOut("sender.test", begin));
  // The domain is matched in exact case and the period by its exact begin, so the other spelling
  // and the end time both miss.
  EXPECT_FALSE(*st_->FindDMARCReportOut("SENDER.test", begin));
  EXPECT_FALSE(*st_->FindDMARCReportOut("sender.test", end));
  // The insert stores period_begin in the short text form, leaves domain_id NULL and sets sent_at.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dmarc_reports_out WHERE period_begin = "
                  "'2026-03-01 00:00:00' AND domain_id IS NULL AND sent_at IS NOT NULL"),
            1);
  // A second report for the same domain and period is refused.
  EXPECT_FALSE(st_->InsertDMARCReportOut("sender.test", "x", begin, end, "<y/>").has_value());

  // A row written without a sent_at value is not reported as found.
  Exec(
      "INSERT INTO dmarc_reports_out (id, rua, period_begin, period_end, report_xml, "
      "report_domain) VALUES ('n', 'x', '2026-04-01 00:00:00', '2026-04-02 00:00:00', '', "
      "'other.test')");
  EXPECT_FALSE(*st_->FindDMARCReportOut("other.test", at(2026, 4, 1)));
}

// ---- file permissions ----

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // A stat failure returns 07777, which no expected mode equals, so a missing file fails the
  // check.
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// The file holds password hashes and DKIM private keys.
TEST(StoreFiles, DatabaseIsOwnerOnlyNewOrTightened) {
  TempDir dir;
  // With umask 022 a file created without an explicit mode would be 0644, so the 0600 checks show
  // the mode comes from the store itself; the umask is restored before the reopened store is
  // checked.
  const mode_t umask_before = ::umask(022);
  const std::string fresh = dir.Path() + "/fresh.db";
  // Captures the [store] log lines; a fresh file is created with O_EXCL and 0600, so nothing is
  // logged as tightened.
  base::testutil::RecordingLogSink logs;
  {
    auto st = NewStore(fresh);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    // Writing a table makes SQLite create the -wal and -shm files beside the database.
    ASSERT_TRUE((*st)->Handle()->Exec("CREATE TABLE t (x)"));
    // The write-ahead log and its index exist while a connection is open.
    EXPECT_EQ(modeOf(fresh), 0600);
    EXPECT_EQ(modeOf(fresh + "-wal"), 0600);
    EXPECT_EQ(modeOf(fresh + "-shm"), 0600);
  }
  const std::string quiet = logs.Text();
  EXPECT_THAT(quiet, testing::Not(testing::HasSubstr("tightened")));

  // A file made before, readable by everyone, with its log left behind.
  const std::string old = dir.Path() + "/old.db";
  {
    logs.Clear();
    auto st = NewStore(old);
    ASSERT_TRUE(st.has_value());
  }
  // Widens the database and recreates a -wal file at 0664, as a file from an older setup might be;
  // no -shm is made, and secureFiles skips a file stat cannot find.
  ASSERT_EQ(::chmod(old.c_str(), 0644), 0);
  { std::ofstream(old + "-wal"); }
  ASSERT_EQ(::chmod((old + "-wal").c_str(), 0664), 0);
  logs.Clear();
  auto reopened = NewStore(old);
  const std::string log = logs.Text();
  ::umask(umask_before);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().Message();
  EXPECT_EQ(modeOf(old), 0600);
  EXPECT_EQ(modeOf(old + "-wal"), 0600);
  // The modes are printed as four octal digits, giving "from 0644 to 0600" and "from 0664 to
  // 0600".
  EXPECT_THAT(log, testing::HasSubstr("[store] tightened permissions of " + old +
                                      " from 0644 to 0600"));
  EXPECT_THAT(log, testing::HasSubstr("[store] tightened permissions of " + old +
                                      "-wal from 0664 to 0600"));
}

// ---- concurrency ----

TEST_F(StoreTest, ConcurrentWritersFromManyThreads) {
  // Eight threads of 40 iterations each give 320 domains, and every one must end with status
  // 'seen'.
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Domain d{
            fmt::format("t{}-{}", t, i), fmt::format("d{}-{}.test", t, i), "mail", "", "active", "",
            system_clock::now()};
        if (!st_->CreateDomain(d)) ++failures;
        if (!st_->GetDomainIDByName(d.Name)) ++failures;
        // A transaction beside the plain statements.
        auto tx = st_->Handle()->Begin();
        if (!tx || !tx->Exec("UPDATE domains SET status = 'seen' WHERE id = ?", {d.ID}) ||
            !tx->Commit()) {
          ++failures;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM domains WHERE status = 'seen'"), kThreads * kEach);
}

// Several processes adding the same domain or group name at once: each
// opens the file through its own handle, whose writers only SQLite's lock
// keeps apart. Exactly one insert per name may succeed.
TEST_F(StoreTest, CreateIfAbsentInsertsEachNameOnceAcrossHandles) {
  constexpr int kHandles = 6, kNames = 10;
  std::vector<std::unique_ptr<Store>> handles;
  for (int h = 0; h < kHandles; ++h) {
    base::testutil::RecordingLogSink logs;
    // Each NewStore opens its own DB with its own pool on the same file, so only SQLite's file
    // lock orders their writes; migrating an already migrated file must succeed.
    auto opened = NewStore(path_);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    handles.push_back(std::move(*opened));
  }
  ASSERT_TRUE(st_->CreateDomain({"home", "home.test", "mail", "", "active", "", system_clock::now()}));
  std::atomic<int> created{0}, refused{0}, failed{0};
  // The latch releases all writers at once so their checks and inserts collide.
  std::latch start(kHandles);
  std::vector<std::thread> writers;
  for (int h = 0; h < kHandles; ++h) {
    writers.emplace_back([&, h] {
      start.arrive_and_wait();
      for (int i = 0; i < kNames; ++i) {
        // Spelled differently by each writer: names compare without case.
        std::string name = fmt::format("n{}.test", i);
        if (h % 2 == 1) name = fmt::format("N{}.Test", i);
        const Domain d{fmt::format("d{}-{}", h, i), name, "mail", "", "active", "",
                       system_clock::now()};
        // Every group goes into the "home" domain created below, with ten names shared by all
        // writers.
        const EmailGroup g{fmt::format("g{}-{}", h, i), "home", fmt::format("list{}", i),
                           {"a@home.test"}, {}};
        for (const base::Result<void>& done :
             {handles[h]->CreateDomainIfAbsent(d), handles[h]->CreateEmailGroupIfAbsent(g)}) {
          if (done) {
            ++created;
          } else if (done.error().Is(base::ErrorKind::kAlreadyExists)) {
            ++refused;
          } else {
            ++failed;
          }
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failed.load(), 0);
  // Six writers make 120 calls: one domain and one group per name succeed (20), the other five
  // writers are refused for each (100), and none fails otherwise.
  EXPECT_EQ(created.load(), 2 * kNames);
  EXPECT_EQ(refused.load(), 2 * kNames * (kHandles - 1));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM domains"), kNames + 1);
  // Eleven distinct lower-cased names confirm no case variant slipped in beside home and the ten
  // test names.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT LOWER(name)) FROM domains"), kNames + 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_groups"), kNames);

  // A group of the same name in another domain is another group.
  ASSERT_TRUE(st_->CreateDomain({"away", "away.test", "mail", "", "active", "", system_clock::now()}));
  EXPECT_TRUE(st_->CreateEmailGroupIfAbsent({"other", "away", "list0", {"a@away.test"}, {}}));
  const auto again = st_->CreateDomainIfAbsent(
      {"late", "HOME.test", "mail", "", "active", "", system_clock::now()});
  ASSERT_FALSE(again.has_value());
  // "HOME.test" collides with the existing "home.test" because the check ignores case.
  EXPECT_EQ(again.error().Message(), "domain already registered");
}

TEST_F(StoreTest, ManyConcurrentUsersNeverOpenMoreThanTheCap) {
  constexpr int kUsers = 200;
  DB& db = *st_->Handle();
  std::atomic<size_t> most_open{0};
  std::atomic<int> borrowed{0}, most_borrowed{0}, failures{0};
  // Raises the recorded maximum to now if larger; compare_exchange_weak reloads seen on failure,
  // so the loop retries until the maximum is at least now.
  auto note_max = [](auto& most, auto now) {
    auto seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  };
  std::vector<std::thread> users;
  for (int u = 0; u < kUsers; ++u) {
    users.emplace_back([&, u] {
      // Each user holds its connection while it reads, as a session does.
      auto read = db.Query("SELECT ?", {int64_t{u}}, [&](const Row&) -> base::Result<void> {
        note_max(most_borrowed, ++borrowed);
        note_max(most_open, db.OpenConnections());
        std::this_thread::yield();
        --borrowed;
        return {};
      });
      // Begin runs after the Query returned, with the read's connection back in the pool.
      auto tx = db.Begin();
      if (!read || !tx || !tx->Exec("UPDATE domains SET status = status") || !tx->Commit()) {
        ++failures;
      }
    });
  }
  for (auto& user : users) user.join();
  EXPECT_EQ(failures.load(), 0);
  // With 200 users at once, neither open nor borrowed connections may exceed the pool cap.
  EXPECT_LE(most_open.load(), DB::kMaxConnections);
  EXPECT_LE(most_borrowed.load(), static_cast<int>(DB::kMaxConnections));
  EXPECT_LE(db.OpenConnections(), DB::kMaxConnections);
}

TEST_F(StoreTest, CallerBeyondTheCapFailsClearlyAfterItsWait) {
  DB& db = *st_->Handle();
  // A 50 ms wait makes the refused caller fail quickly instead of after the full pool wait.
  db.SetPoolWaitForTest(std::chrono::milliseconds(50));
  std::latch all_holding(DB::kMaxConnections);
  std::latch let_go(1);
  std::vector<std::thread> holders;
  for (size_t i = 0; i < DB::kMaxConnections; ++i) {
    holders.emplace_back([&] {
      (void)db.Query("SELECT 1", {}, [&](const Row&) -> base::Result<void> {
        all_holding.count_down();
        let_go.wait();
        return {};
      });
    });
  }
  all_holding.wait();
  auto refused = db.Exec("UPDATE domains SET status = status");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(base::ErrorKind::kTimeout));
  // The message names 16 connections, so this expects kMaxConnections to be 16.
  EXPECT_THAT(refused.error().Message(), testing::HasSubstr("all 16 connections stayed in use"));
  EXPECT_FALSE(db.Begin().has_value());

  let_go.count_down();
  for (auto& holder : holders) holder.join();
  EXPECT_TRUE(db.Exec("UPDATE domains SET status = status").has_value());
  // After the holders finish, the cap of connections stays open in the pool instead of being
  // closed.
  EXPECT_EQ(db.OpenConnections(), DB::kMaxConnections);
}

// Writers of one process take turns: a statement behind an open write
// transaction waits for it, and gives up clearly once its wait is over.
TEST_F(StoreTest, WriterWaitsForTheTransactionBeforeItsTurn) {
  DB& db = *st_->Handle();
  // The open transaction holds the process's write turn until its Commit below.
  auto tx = db.Begin();
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  ASSERT_TRUE(
      tx->Exec("INSERT INTO domains (id, name, type) VALUES ('first', 'first.test', "
               "'mail')"));

  db.SetPoolWaitForTest(std::chrono::milliseconds(50));
  // Run on another thread; the 50 ms wait runs out while the transaction is open, giving kTimeout.
  auto refused = std::async(std::launch::async, [&] {
                   return db.Exec("UPDATE domains SET status = 'seen' WHERE id = 'first'");
                 }).get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(base::ErrorKind::kTimeout));
  EXPECT_THAT(refused.error().Message(), testing::HasSubstr("another writer kept the database"));
  EXPECT_FALSE(std::async(std::launch::async, [&] { return db.Begin().has_value(); }).get());

  // A writer already waiting goes on once the transaction commits.
  db.SetPoolWaitForTest(DB::kPoolWait);
  std::latch waiting(1);
  // The latch only shows the thread has started; this Exec still has the full kPoolWait to outlast
  // the commit, and it then changes exactly one row.
  auto updated = std::async(std::launch::async, [&] {
    waiting.count_down();
    return db.Exec("UPDATE domains SET status = 'seen' WHERE id = 'first'");
  });
  waiting.wait();
  ASSERT_TRUE(tx->Commit());
  auto changed = updated.get();
  ASSERT_TRUE(changed.has_value()) << changed.error().Message();
  EXPECT_EQ(*changed, 1);
  // A read never waits for a writer's turn.
  auto again = db.Begin();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM domains WHERE status = 'seen'"), 1);
}

TEST_F(StoreTest, WaitsForAnotherProcessHoldingTheWriteLock) {
  int ready[2], release_lock[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release_lock), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other process: take the write lock, report it, hold it until told,
    // then keep it a moment longer so the parent's insert has to wait.
    sqlite3* raw = nullptr;
    // Nonzero exit codes 2 to 6 name the step that failed in the child; _exit skips the test
    // framework's exit handlers in the forked process.
    if (sqlite3_open(path_.c_str(), &raw) != SQLITE_OK) ::_exit(2);
    // BEGIN IMMEDIATE takes the write lock at once, and the uncommitted insert keeps it.
    if (sqlite3_exec(raw,
                     "BEGIN IMMEDIATE; INSERT INTO domains (id, name, type) VALUES "
                     "('child', 'child.test', 'mail')",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      ::_exit(3);
    }
    char c = 'x';
    if (::write(ready[1], &c, 1) != 1) ::_exit(4);
    if (::read(release_lock[0], &c, 1) != 1) ::_exit(5);
    ::usleep(300 * 1000);
    const int rc = sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    ::_exit(rc == SQLITE_OK ? 0 : 6);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // Releasing the child right away lets the parent's insert start while the child still holds the
  // lock.
  ASSERT_EQ(::write(release_lock[1], &c, 1), 1);
  // The child still holds the lock; the busy timeout lets this insert wait.
  auto inserted =
      st_->CreateDomain({"parent", "parent.test", "mail", "", "active", "", system_clock::now()});
  EXPECT_TRUE(inserted.has_value()) << inserted.error().Message();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM domains WHERE id IN ('parent', 'child')"), 2);
  for (int fd : {ready[0], ready[1], release_lock[0], release_lock[1]}) ::close(fd);
}

// A commit must reach the disk before it returns, on the first connection and
// on every further one the pool opens while others are busy.
TEST(DBTest, EveryPooledConnectionSyncsFully) {
  TempDir dir;
  auto db = DB::Open(dir.Path() + "/mail.db");
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  auto synchronous = [](auto& on) {
    int64_t mode = -1;
    auto read = on.Query("PRAGMA synchronous", {}, [&](const Row& row) -> base::Result<void> {
      mode = row.Int(0);
      return {};
    });
    EXPECT_TRUE(read.has_value()) << read.error().Message();
    return mode;
  };
  // SQLite reports synchronous=FULL as 2.
  constexpr int64_t kFull = 2;
  auto first = (*db)->Begin();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(synchronous(*first), kFull);
  // The first connection is held by the transaction: this opens a second.
  EXPECT_EQ(synchronous(**db), kFull);
  ASSERT_TRUE(first->Commit().has_value());
  EXPECT_EQ(synchronous(**db), kFull);
  // A write that did not wait for the disk leaves its connection (the one
  // the pool hands out next) synchronous again.
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (n INTEGER)"));
  // ExecUnsynced changes one row, and the next read, which the pool serves from that connection,
  // must find it back at FULL.
  auto unsynced = (*db)->ExecUnsynced("INSERT INTO t (n) VALUES (?)", {int64_t{7}});
  ASSERT_TRUE(unsynced.has_value()) << unsynced.error().Message();
  EXPECT_EQ(*unsynced, 1);
  EXPECT_EQ(synchronous(**db), kFull);
  // Only the two connections opened while the transaction was open exist; later calls reuse them.
  EXPECT_EQ((*db)->OpenConnections(), 2u);
}

}  // namespace
}  // namespace store
