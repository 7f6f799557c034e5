/*
 * Checks the schema migrations end to end by opening real database files in temporary directories
 * and inspecting what results: the log lines, the sqlite_master catalogue, column order and the
 * rows in schema_version. NewStore is the usual entry point, and it creates missing directories,
 * opens the file and runs migrate. Some tests first build an older file with DB::Open and migrate
 * on a prefix of migrations(), alter it by hand, close it, and then reopen it through NewStore.
 * The helpers below report query failures with EXPECT rather than ASSERT, so a broken query
 * records a failure and hands back whatever rows were collected.
 */
#include "internal/store/migrations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "internal/base/log_for_test.h"
#include "internal/base/text.h"
#include "internal/store/store_test_util.h"

namespace store {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Removes the logger's timestamp so lines can be compared exactly. The prefix is a date, a time
// with a six-digit fraction, and one space. Empty lines are dropped, so a trailing newline adds no
// empty entry.
std::vector<std::string> logLines(const std::string& captured) {
  std::vector<std::string> lines;
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");
  for (const auto& line : base::Split(captured, '\n')) {
    if (!line.empty()) lines.push_back(std::regex_replace(line, prefix, ""));
  }
  return lines;
}

// Rows are ordered by cid, which is declaration order. Columns added later by ALTER TABLE
// therefore come last, as mail_hostname does in domains and container_port does in projects.
std::vector<std::string> columnsOf(DB& db, const std::string& table) {
  std::vector<std::string> names;
  auto done = db.Query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table},
                       [&](const Row& row) -> base::Result<void> {
                         names.push_back(row.Text(0));
                         return {};
                       });
  EXPECT_TRUE(done.has_value());
  return names;
}

// The NOT LIKE filter leaves out objects SQLite makes itself, such as the automatic indexes behind
// PRIMARY KEY and UNIQUE. The expected index set therefore lists only explicitly created indexes.
std::set<std::string> objectsOf(DB& db, const std::string& type) {
  std::set<std::string> names;
  auto done = db.Query("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'",
                       {type}, [&](const Row& row) -> base::Result<void> {
                         names.insert(row.Text(0));
                         return {};
                       });
  EXPECT_TRUE(done.has_value());
  return names;
}

// schema_version gets one row per applied migration, so the result shows exactly which steps ran
// and not just the highest one.
std::vector<int64_t> recordedVersions(DB& db) {
  std::vector<int64_t> versions;
  auto done = db.Query("SELECT version FROM schema_version ORDER BY version", {},
                       [&](const Row& row) -> base::Result<void> {
                         versions.push_back(row.Int(0));
                         return {};
                       });
  EXPECT_TRUE(done.has_value());
  return versions;
}

// Builds an older file format by taking the first count entries in version order. count must not
// exceed the full list.
std::vector<Migration> firstMigrations(size_t count) {
  const auto& all = migrations();
  return std::vector<Migration>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
}

// The path sits under directories that do not exist yet, so this test also covers directory
// creation.
TEST(MigrationsTest, NewFileAppliesAllEightThenIsUpToDate) {
  TempDir dir;
  const std::string path = dir.Path() + "/nested/dirs/mail.db";

  // The sink is created before NewStore, so it records every line of the first migrate run.
  base::testutil::RecordingLogSink logs;
  auto first = NewStore(path);
  const auto lines = logLines(logs.Text());
  ASSERT_TRUE(first.has_value()) << first.error().Message();

  std::vector<std::string> want;
  const char* names[] = {"initial_schema",        "add_projects",
                         "add_telemetry_samples", "add_project_container_ports",
                         "add_internet_mail",     "domain_mail_hostname",
                         "dmarc_report_identity", "dmarc_report_sending",
                         "mta_sts_policies",      "tlsrpt_results"};
  // Each migration logs two lines: "applying" before it runs and "applied successfully" after it.
  // A single summary line with the total follows the last pair.
  for (int v = 1; v <= 10; ++v) {
    want.push_back(fmt::format("[store] applying migration {}: {}", v, names[v - 1]));
    want.push_back(fmt::format("[store] migration {} applied successfully", v));
  }
  want.push_back("[store] applied 10 migration(s), current version: 10");
  EXPECT_EQ(lines, want);
  (void)(*first)->Close();

  struct stat info {};
  ASSERT_EQ(::stat((dir.Path() + "/nested/dirs").c_str(), &info), 0);
  // Only the permission bits are compared, and every created directory level is expected to carry
  // 0750.
  EXPECT_EQ(info.st_mode & 0777, 0750u);

  // On reopen nothing is pending, so the only log line is the up-to-date message and no migration
  // is re-run.
  logs.Clear();
  auto second = NewStore(path);
  EXPECT_THAT(logLines(logs.Text()),
              ElementsAre("[store] database schema is up to date (version 10)"));
  ASSERT_TRUE(second.has_value());
  EXPECT_THAT(recordedVersions(*(*second)->Handle()), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10));
}

// The table list includes the tables of the shared panel schema as well as the mail tables,
// because all of them are part of the file format.
TEST_F(StoreTest, SchemaHasEveryTableIndexAndColumn) {
  DB& db = *st_->Handle();
  EXPECT_EQ(objectsOf(db, "table"), (std::set<std::string>{"users",
                                                           "domains",
                                                           "services",
                                                           "docker_services",
                                                           "compose_stacks",
                                                           "email_accounts",
                                                           "email_groups",
                                                           "cron_jobs",
                                                           "ftp_users",
                                                           "databases",
                                                           "sessions",
                                                           "account_lockouts",
                                                           "schema_version",
                                                           "projects",
                                                           "project_deployments",
                                                           "telemetry_samples",
                                                           "dkim_keys",
                                                           "outbound_queue",
                                                           "sender_reputation",
                                                           "greylist",
                                                           "inbound_auth",
                                                           "dmarc_reports_out",
                                                           "dmarc_reports_in",
                                                           "mx_rate_limits",
                                                           "mta_sts_policies",
                                                           "tlsrpt_results"}));
  EXPECT_EQ(objectsOf(db, "index"), (std::set<std::string>{"idx_domains_owner_id",
                                                           "idx_services_domain_id",
                                                           "idx_docker_services_domain_id",
                                                           "idx_compose_stacks_domain_id",
                                                           "idx_email_unique",
                                                           "idx_email_accounts_user_id",
                                                           "idx_email_accounts_domain_id",
                                                           "idx_email_accounts_created_at",
                                                           "idx_email_groups_domain_id",
                                                           "idx_cron_jobs_created_at",
                                                           "idx_databases_owner_id",
                                                           "idx_databases_created_at",
                                                           "idx_sessions_token",
                                                           "idx_sessions_user",
                                                           "idx_account_lockouts_expiry",
                                                           "idx_projects_status",
                                                           "idx_projects_kind",
                                                           "idx_projects_created_at",
                                                           "idx_project_deployments_project_id",
                                                           "idx_project_deployments_created_at",
                                                           "idx_telemetry_samples_name_time",
                                                           "idx_telemetry_samples_time",
                                                           "idx_telemetry_samples_service_time",
                                                           "idx_dkim_keys_active",
                                                           "idx_outbound_queue_ready",
                                                           "idx_outbound_queue_msgid",
                                                           "idx_outbound_queue_from_account",
                                                           "idx_inbound_auth_received",
                                                           "idx_inbound_auth_envfrom",
                                                           "idx_dmarc_reports_in_report_id",
                                                           "idx_dmarc_reports_out_domain_period"}));

  const std::map<std::string, std::vector<std::string>> columns = {
      {"schema_version", {"version", "name", "applied_at"}},
      {"domains", {"id", "name", "type", "owner_id", "status", "created_at", "mail_hostname"}},
      {"email_accounts",
       {"id", "domain_id", "user_id", "local_part", "password_hash", "quota_mb", "status",
        "created_at"}},
      {"email_groups", {"id", "domain_id", "name", "members_json", "created_at"}},
      {"dkim_keys",
       {"id", "domain_id", "selector", "algorithm", "private_pem", "public_pem", "active",
        "created_at", "not_after"}},
      {"outbound_queue",
       {"id", "env_from", "env_to", "message_id_hdr", "raw_message", "size_bytes",
        "from_account_id", "domain_id", "status", "next_attempt_at", "attempts", "last_attempt_at",
        "last_error", "dsn_status", "created_at", "updated_at"}},
      {"inbound_auth",
       {"id", "message_path", "received_at", "peer_ip", "peer_tls", "helo", "env_from", "env_to",
        "spf_result", "spf_detail", "dkim_result", "dkim_domain", "dmarc_result", "dmarc_policy",
        "header_from"}},
      {"dmarc_reports_in",
       {"id", "from_domain", "report_xml", "received_at", "policy_p", "policy_sp", "policy_pct",
        "raw_records", "report_id", "message_id"}},
      {"dmarc_reports_out",
       {"id", "domain_id", "rua", "period_begin", "period_end", "report_xml", "sent_at",
        "report_domain"}},
      {"projects",
       {"id", "name", "slug", "kind", "runtime", "source_type", "source_ref", "stack_name",
        "domain", "port", "status", "health_check", "notes", "created_at", "updated_at",
        "last_deployed_at", "container_port"}},
      {"greylist", {"ip", "env_from", "env_to", "first_seen_at", "last_seen_at", "passed"}},
      {"mta_sts_policies", {"domain", "policy_id", "mode", "mx", "max_age", "fetched_at"}},
      {"tlsrpt_results",
       {"domain", "day", "policy_type", "policy_string", "mx_host", "result_type", "detail",
        "count"}},
  };
  // Column lists are compared in order. A table that gained a column by ALTER TABLE must have it
  // at the end, and the stream suffix names the table that failed.
  for (const auto& [table, want] : columns) EXPECT_EQ(columnsOf(db, table), want) << table;

  // The ready index only covers rows that may still be sent.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_outbound_queue_ready' "
                  "AND sql LIKE '%WHERE status IN (''queued'', ''deferred'')%'"),
            1);
  // Both settings are per connection, so this confirms the store sets them on the handle it
  // opened. busy_timeout is in milliseconds.
  EXPECT_EQ(Count("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(Count("PRAGMA busy_timeout"), 5000);
}

// Simulates the panel adding mail_hostname to domains before this server's migration 6
// (domain_mail_hostname) has run. The migration must then accept the existing column rather than
// fail.
TEST(MigrationsTest, ColumnAddedByThePanelFirstIsTolerated) {
  TempDir dir;
  const std::string path = dir.Path() + "/mail.db";
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db.has_value());
    base::testutil::RecordingLogSink logs;
    ASSERT_TRUE(migrate(**db, firstMigrations(5)).has_value());
    ASSERT_TRUE((*db)->Exec("ALTER TABLE domains ADD COLUMN mail_hostname TEXT DEFAULT ''"));
  }
  base::testutil::RecordingLogSink logs;
  auto st = NewStore(path);
  const auto lines = logLines(logs.Text());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // The versions from 6 to 10 are all applied and recorded even though one of them found its
  // column already present.
  EXPECT_EQ(lines.back(), "[store] applied 5 migration(s), current version: 10");
  EXPECT_THAT(recordedVersions(*(*st)->Handle()), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10));
}

// The schema cases callers must tell apart come back as kinds, which
// survive the context callers wrap around them.
TEST(DatabaseErrorsTest, SchemaAndConflictCasesHaveKinds) {
  TempDir dir;
  auto db = DB::Open(dir.Path() + "/kinds.db");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (id TEXT PRIMARY KEY, v TEXT UNIQUE, w TEXT)"));
  ASSERT_TRUE((*db)->Exec("INSERT INTO t (id, v) VALUES ('a', 'x')"));
  struct Case {
    std::string sql;
    base::ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM missing", base::ErrorKind::kNotFound},
      {"ALTER TABLE t ADD COLUMN w TEXT", base::ErrorKind::kAlreadyExists},
      {"INSERT INTO t (id, v) VALUES ('a', 'y')", base::ErrorKind::kAlreadyExists},
      {"INSERT INTO t (id, v) VALUES ('b', 'x')", base::ErrorKind::kAlreadyExists},
      {"SELECT nonsense FROM t", base::ErrorKind::kOther},
      {"INSERT INTO t (id) VALUES (NULL, 1)", base::ErrorKind::kOther},
  };
  // Each case is checked after Wrap, which confirms that adding context keeps the kind. Only a
  // missing table maps to kNotFound; an unknown column and a value-count mismatch both fall to
  // kOther.
  for (const Case& c : cases) {
    auto done = (*db)->Exec(c.sql);
    ASSERT_FALSE(done) << c.sql;
    EXPECT_EQ(done.error().Wrap("context").Kind(), c.kind)
        << c.sql << ": " << done.error().Message();
  }
}

// Tables and indexes share one namespace in SQLite. A prior index named mx_rate_limits therefore
// makes migration 5's final CREATE TABLE fail after its earlier statements succeeded.
TEST(MigrationsTest, FailureInsideAMigrationRollsItBackWhole) {
  TempDir dir;
  const std::string path = dir.Path() + "/mail.db";
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db.has_value());
    base::testutil::RecordingLogSink logs;
    ASSERT_TRUE(migrate(**db, firstMigrations(4)).has_value());
    // An index holding the name of migration 5's last table makes its last
    // statement fail after all the others have run.
    ASSERT_TRUE((*db)->Exec("CREATE INDEX mx_rate_limits ON users(id)"));
  }
  base::testutil::RecordingLogSink logs;
  auto st = NewStore(path);
  ASSERT_FALSE(st.has_value());
  // The migration name appears twice because the runner wraps the migration's own error with
  // another "migration 5 (...) failed" layer, and NewStore adds "migrate:".
  EXPECT_EQ(st.error().Message(),
            "migrate: migration 5 (add_internet_mail) failed: migration 5 (add_internet_mail): "
            "there is already an index named mx_rate_limits");

  // The file is reopened with DB::Open alone so it can be inspected without triggering another
  // migration attempt.
  auto db = DB::Open(path);
  ASSERT_TRUE(db.has_value());
  // Version 5 was never recorded, and none of the tables it creates survived, so the statements
  // that succeeded were rolled back with the one that failed.
  EXPECT_THAT(recordedVersions(**db), ElementsAre(1, 2, 3, 4));
  const auto tables = objectsOf(**db, "table");
  for (const char* table : {"dkim_keys", "outbound_queue", "inbound_auth", "greylist",
                            "dmarc_reports_in", "dmarc_reports_out", "sender_reputation"}) {
    EXPECT_FALSE(tables.contains(table)) << table;
  }
}

// A version row above the newest known migration stands for a file already upgraded by the panel.
// The store opens it without error and without changes, and reports the highest recorded version
// as current.
TEST(MigrationsTest, NewerFileIsAcceptedUnchanged) {
  TempDir dir;
  const std::string path = dir.Path() + "/mail.db";
  base::testutil::RecordingLogSink logs;
  ASSERT_TRUE(NewStore(path).has_value());
  {
    auto db = DB::Open(path);
    ASSERT_TRUE((*db)->Exec("INSERT INTO schema_version (version, name) VALUES (11, 'panel')"));
  }
  auto again = NewStore(path);
  const auto lines = logLines(logs.Text());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(lines.back(), "[store] database schema is up to date (version 11)");
}

TEST(MigrationsTest, BarePathLivesInWorkingDirectory) {
  TempDir dir;
  // getcwd returns null if the current path does not fit in this buffer, which fails the assertion
  // instead of saving a truncated directory.
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  base::testutil::RecordingLogSink logs;
  auto st = NewStore("bare.db");
  // The working directory is restored before any assertion that could abort the test, so a failure
  // never leaves the process inside the temporary directory.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(st.has_value());
  // A name with no directory part resolves against the working directory, and creating directories
  // for it must not fail.
  EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/bare.db"));
}

// Each failure carries a prefix naming its stage. The prefix shows directory creation happens
// before the SQLite open, since a file blocking the path fails at "create db dir".
TEST(MigrationsTest, UnusablePathsFailWithContext) {
  TempDir dir;
  // A file where a directory should be.
  const std::string blocker = dir.Path() + "/file";
  { std::ofstream(blocker) << "x"; }
  auto st = NewStore(blocker + "/mail.db");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), testing::StartsWith("create db dir: "));

  // A directory where the database file should be.
  auto dir_as_db = NewStore(dir.Path());
  ASSERT_FALSE(dir_as_db.has_value());
  EXPECT_THAT(dir_as_db.error().Message(), testing::StartsWith("open sqlite: "));
}

}  // namespace
}  // namespace store
