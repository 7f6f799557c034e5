/*
 * Defines the ordered schema migrations and brings a database up to the newest of them. Each
 * Migration pairs a version and name with an up function, built by upStep from a list of SQL
 * statements, and a down function that drops the tables the step created or does nothing. migrate
 * reads the highest version recorded in schema_version and hands each later migration to apply.
 * apply runs the migration's statements and records its version in one write transaction,
 * committing before the next migration starts. A failure therefore leaves every earlier migration
 * applied and the failing one rolled back as a whole.
 */
#include "internal/store/migrations.h"

#include <fmt/format.h>

#include "internal/base/log.h"

namespace store {
namespace {

using Statements = std::vector<std::string_view>;

// How an up step treats a failing statement.
enum class OnDuplicateColumn { kFail, kIgnore };

// Captures the statements and name by copy, since the returned std::function outlives this call;
// the string_views point into the static statement lists. The statements run in order in the
// caller's transaction, and the first failure ends the step.
std::function<base::Result<void>(Tx&)> upStep(int version, std::string name, Statements statements,
                                              OnDuplicateColumn duplicates) {
  return [=](Tx& tx) -> base::Result<void> {
    for (std::string_view sql : statements) {
      auto done = tx.Exec(sql);
      if (done) continue;
      // Columns the panel may have added first are tolerated in ALTER steps
      // (a unique index that cannot be built is not: that is a row conflict).
      if (duplicates == OnDuplicateColumn::kIgnore && sql.starts_with("ALTER TABLE") &&
          done.error().Is(base::ErrorKind::kAlreadyExists)) {
        // The column that already exists is left as it is; its type and default are not checked.
        continue;
      }
      // The error carries the version and name, and apply wraps it once more.
      return base::Fail(done.error().Wrap(fmt::format("migration {} ({})", version, name)));
    }
    return {};
  };
}

// Drops in list order, and IF EXISTS lets a table that was never made pass. Names are formatted
// into the SQL rather than bound, as SQLite accepts no identifiers as parameters. Each list names
// the tables that refer to others before the tables they refer to.
std::function<base::Result<void>(Tx&)> dropTables(Statements tables) {
  return [=](Tx& tx) -> base::Result<void> {
    for (std::string_view table : tables) {
      auto done = tx.Exec(fmt::format("DROP TABLE IF EXISTS {}", table));
      if (!done) return base::Fail(done.error());
    }
    return {};
  };
}

// The down step of migrations that only add columns or indexes and create no table.
std::function<base::Result<void>(Tx&)> nothing() {
  return [](Tx&) -> base::Result<void> { return {}; };
}

// Every CREATE uses IF NOT EXISTS, so running this over a file whose tables already exist
// succeeds. domains has no mail_hostname column here; migration 6 adds it. schema_version comes
// last, in the same transaction in which apply then records version 1.
const Statements kInitialSchema = {
    R"(CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  username TEXT UNIQUE NOT NULL,
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'user',
  email TEXT DEFAULT '',
  max_services INTEGER DEFAULT 0,
  max_disk_mb INTEGER DEFAULT 0,
  max_databases INTEGER DEFAULT 0,
  max_email_accounts INTEGER DEFAULT 0,
  active INTEGER DEFAULT 1,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))",
    R"(CREATE TABLE IF NOT EXISTS domains (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  owner_id TEXT REFERENCES users(id) ON DELETE CASCADE,
  status TEXT DEFAULT 'active',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))",
    "CREATE INDEX IF NOT EXISTS idx_domains_owner_id ON domains(owner_id)",
    R"(CREATE TABLE IF NOT EXISTS services (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  domain_id TEXT REFERENCES domains(id) ON DELETE CASCADE,
  type TEXT NOT NULL,
  command TEXT DEFAULT '',
  working_dir TEXT DEFAULT '',
  port INTEGER DEFAULT 0,
  env_json TEXT DEFAULT '{}',
  auto_restart INTEGER DEFAULT 1,
  max_restarts INTEGER DEFAULT 0,
  health_check TEXT DEFAULT '',
  health_port INTEGER DEFAULT 0,
  log_path TEXT DEFAULT '',
  cpu_limit REAL DEFAULT 0,
  memory_limit_mb INTEGER DEFAULT 0,
  status TEXT DEFAULT 'stopped',
  pid INTEGER DEFAULT 0,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))",
    "CREATE INDEX IF NOT EXISTS idx_services_domain_id ON services(domain_id)",
    R"(CREATE TABLE IF NOT EXISTS docker_services (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  domain_id TEXT REFERENCES domains(id) ON DELETE CASCADE,
  image TEXT NOT NULL,
  command TEXT DEFAULT '',
  env_json TEXT DEFAULT '{}',
  ports_json TEXT DEFAULT '[]',
  volumes_json TEXT DEFAULT '[]',
  networks_json TEXT DEFAULT '[]',
  memory_limit_mb INTEGER DEFAULT 0,
  cpu_limit REAL DEFAULT 0,
  restart TEXT DEFAULT 'unless-stopped',
  auto_start INTEGER DEFAULT 1,
  status TEXT DEFAULT 'stopped',
  container_id TEXT DEFAULT '',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))",
    "CREATE INDEX IF NOT EXISTS idx_docker_services_domain_id ON docker_services(domain_id)",
    R"(CREATE TABLE IF NOT EXISTS compose_stacks (
  id TEXT PRIMARY KEY,
  name TEXT UNIQUE NOT NULL,
  domain_id TEXT REFERENCES domains(id) ON DELETE CASCADE,
  yaml_path TEXT NOT NULL,
  project_dir TEXT NOT NULL,
  status TEXT DEFAULT 'stopped',
  services_json TEXT DEFAULT '[]',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))",
    "CREATE INDEX IF NOT EXISTS idx_compose_stacks_domain_id ON compose_stacks(domain_id)",
    R"(CREATE TABLE IF NOT EXISTS email_accounts (
  id TEXT PRIMARY KEY,
  domain_id TEXT REFERENCES domains(id) ON DELETE CASCADE,
  user_id TEXT REFERENCES users(id) ON DELETE CASCADE,
  local_part TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  quota_mb INTEGER DEFAULT 100,
  status TEXT DEFAULT 'active',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_email_unique ON email_accounts(domain_id, local_part)",
    "CREATE INDEX IF NOT EXISTS idx_email_accounts_user_id ON email_accounts(user_id)",
    "CREATE INDEX IF NOT EXISTS idx_email_accounts_domain_id ON email_accounts(domain_id)",
    "CREATE INDEX IF NOT EXISTS idx_email_accounts_created_at ON email_accounts(created_at)",
    R"(CREATE TABLE IF NOT EXISTS email_groups (
  id TEXT PRIMARY KEY,
  domain_id TEXT REFERENCES domains(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  members_json TEXT DEFAULT '[]',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))",
    "CREATE INDEX IF NOT EXISTS idx_email_groups_domain_id ON email_groups(domain_id)",
    R"(CREATE TABLE IF NOT EXISTS cron_jobs (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  command TEXT NOT NULL,
  minute TEXT DEFAULT '0',
  hour TEXT DEFAULT '*',
  day TEXT DEFAULT '*',
  month TEXT DEFAULT '*',
  weekday TEXT DEFAULT '*',
  active INTEGER DEFAULT 1,
  last_run_at DATETIME,
  last_exit INTEGER DEFAULT 0,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))",
    "CREATE INDEX IF NOT EXISTS idx_cron_jobs_created_at ON cron_jobs(created_at)",
    R"(CREATE TABLE IF NOT EXISTS ftp_users (
  user_id TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  home_dir TEXT NOT NULL,
  max_bandwidth INTEGER DEFAULT 0,
  max_disk_mb INTEGER DEFAULT 0,
  active INTEGER DEFAULT 1,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))",
    R"(CREATE TABLE IF NOT EXISTS databases (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  method TEXT DEFAULT 'docker',
  image TEXT DEFAULT '',
  port INTEGER DEFAULT 0,
  admin_ui TEXT DEFAULT '',
  username TEXT DEFAULT '',
  password_hash TEXT NOT NULL,
  data_dir TEXT DEFAULT '',
  owner_id TEXT REFERENCES users(id) ON DELETE CASCADE,
  status TEXT DEFAULT 'stopped',
  container_id TEXT DEFAULT '',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))",
    "CREATE INDEX IF NOT EXISTS idx_databases_owner_id ON databases(owner_id)",
    "CREATE INDEX IF NOT EXISTS idx_databases_created_at ON databases(created_at)",
    R"(CREATE TABLE IF NOT EXISTS sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  token_hash TEXT UNIQUE NOT NULL,
  user_id TEXT REFERENCES users(id) ON DELETE CASCADE,
  csrf_token_hash TEXT DEFAULT '',
  expires_at DATETIME NOT NULL
))",
    "CREATE INDEX IF NOT EXISTS idx_sessions_token ON sessions(token_hash)",
    "CREATE INDEX IF NOT EXISTS idx_sessions_user ON sessions(user_id)",
    R"(CREATE TABLE IF NOT EXISTS account_lockouts (
  username TEXT PRIMARY KEY,
  failure_count INTEGER DEFAULT 0,
  locked_until TEXT,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))",
    "CREATE INDEX IF NOT EXISTS idx_account_lockouts_expiry ON account_lockouts(locked_until)",
    R"(CREATE TABLE IF NOT EXISTS schema_version (
  version INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  applied_at DATETIME DEFAULT CURRENT_TIMESTAMP
))",
};

// projects.slug is unique. Deployments are numbered per project, unique on (project_id, version),
// and are deleted with their project.
const Statements kProjects = {
    R"(CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  slug TEXT UNIQUE NOT NULL,
  kind TEXT NOT NULL,
  runtime TEXT DEFAULT '',
  source_type TEXT DEFAULT '',
  source_ref TEXT DEFAULT '',
  stack_name TEXT DEFAULT '',
  domain TEXT DEFAULT '',
  port INTEGER DEFAULT 0,
  status TEXT DEFAULT 'draft',
  health_check TEXT DEFAULT '',
  notes TEXT DEFAULT '',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  last_deployed_at DATETIME
))",
    "CREATE INDEX IF NOT EXISTS idx_projects_status ON projects(status)",
    "CREATE INDEX IF NOT EXISTS idx_projects_kind ON projects(kind)",
    "CREATE INDEX IF NOT EXISTS idx_projects_created_at ON projects(created_at)",
    R"(CREATE TABLE IF NOT EXISTS project_deployments (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  status TEXT NOT NULL,
  source_type TEXT DEFAULT '',
  source_ref TEXT DEFAULT '',
  stack_name TEXT DEFAULT '',
  build_command TEXT DEFAULT '',
  start_command TEXT DEFAULT '',
  output_dir TEXT DEFAULT '',
  port INTEGER DEFAULT 0,
  health_check TEXT DEFAULT '',
  message TEXT DEFAULT '',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  completed_at DATETIME,
  UNIQUE (project_id, version)
))",
    "CREATE INDEX IF NOT EXISTS idx_project_deployments_project_id ON "
    "project_deployments(project_id)",
    "CREATE INDEX IF NOT EXISTS idx_project_deployments_created_at ON "
    "project_deployments(created_at)",
};

// Each index ends in timestamp, led by name, by nothing or by service, which suits time-range
// reads filtered in those ways.
const Statements kTelemetry = {
    R"(CREATE TABLE IF NOT EXISTS telemetry_samples (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp DATETIME NOT NULL,
  name TEXT NOT NULL,
  labels_json TEXT NOT NULL DEFAULT '{}',
  value REAL NOT NULL,
  count INTEGER NOT NULL DEFAULT 1,
  metric_type TEXT NOT NULL DEFAULT 'gauge',
  service TEXT NOT NULL DEFAULT 'webpanel',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))",
    "CREATE INDEX IF NOT EXISTS idx_telemetry_samples_name_time ON telemetry_samples(name, "
    "timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_telemetry_samples_time ON telemetry_samples(timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_telemetry_samples_service_time ON telemetry_samples(service, "
    "timestamp)",
};

// SQLite's ADD COLUMN has no IF NOT EXISTS form, so a column that is already there makes the
// statement fail; kIgnore in migration 4 lets that case pass.
const Statements kContainerPorts = {
    "ALTER TABLE projects ADD COLUMN container_port INTEGER DEFAULT 0",
    "ALTER TABLE project_deployments ADD COLUMN container_port INTEGER DEFAULT 0",
};

// The partial index on outbound_queue covers only rows whose status is queued or deferred. Queue
// rows survive the deletion of their sending account or domain (SET NULL), while DKIM keys and
// outgoing reports are deleted with their domain (CASCADE).
const Statements kInternetMail = {
    R"(CREATE TABLE IF NOT EXISTS dkim_keys (
  id TEXT PRIMARY KEY,
  domain_id TEXT NOT NULL REFERENCES domains(id) ON DELETE CASCADE,
  selector TEXT NOT NULL,
  algorithm TEXT NOT NULL DEFAULT 'rsa-sha256',
  private_pem TEXT NOT NULL,
  public_pem TEXT NOT NULL,
  active INTEGER NOT NULL DEFAULT 1,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  not_after DATETIME,
  UNIQUE (domain_id, selector)
))",
    "CREATE INDEX IF NOT EXISTS idx_dkim_keys_active ON dkim_keys(domain_id, active)",
    R"(CREATE TABLE IF NOT EXISTS outbound_queue (
  id TEXT PRIMARY KEY,
  env_from TEXT NOT NULL,
  env_to TEXT NOT NULL,
  message_id_hdr TEXT,
  raw_message BLOB NOT NULL,
  size_bytes INTEGER NOT NULL,
  from_account_id TEXT REFERENCES email_accounts(id) ON DELETE SET NULL,
  domain_id TEXT REFERENCES domains(id) ON DELETE SET NULL,
  status TEXT NOT NULL DEFAULT 'queued',
  next_attempt_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_attempt_at DATETIME,
  last_error TEXT,
  dsn_status TEXT,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
))",
    "CREATE INDEX IF NOT EXISTS idx_outbound_queue_ready ON outbound_queue(status, "
    "next_attempt_at) "
    "WHERE status IN ('queued', 'deferred')",
    "CREATE INDEX IF NOT EXISTS idx_outbound_queue_msgid ON outbound_queue(message_id_hdr)",
    "CREATE INDEX IF NOT EXISTS idx_outbound_queue_from_account ON outbound_queue(from_account_id)",
    R"(CREATE TABLE IF NOT EXISTS sender_reputation (
  key TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  score REAL NOT NULL DEFAULT 0,
  hits INTEGER NOT NULL DEFAULT 0,
  last_seen_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  first_seen_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
))",
    R"(CREATE TABLE IF NOT EXISTS greylist (
  ip TEXT NOT NULL,
  env_from TEXT NOT NULL,
  env_to TEXT NOT NULL,
  first_seen_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_seen_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  passed INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (ip, env_from, env_to)
))",
    R"(CREATE TABLE IF NOT EXISTS inbound_auth (
  id TEXT PRIMARY KEY,
  message_path TEXT NOT NULL,
  received_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  peer_ip TEXT NOT NULL,
  peer_tls TEXT,
  helo TEXT,
  env_from TEXT,
  env_to TEXT,
  spf_result TEXT,
  spf_detail TEXT,
  dkim_result TEXT,
  dkim_domain TEXT,
  dmarc_result TEXT,
  dmarc_policy TEXT
))",
    "CREATE INDEX IF NOT EXISTS idx_inbound_auth_received ON inbound_auth(received_at)",
    "CREATE INDEX IF NOT EXISTS idx_inbound_auth_envfrom ON inbound_auth(env_from)",
    R"(CREATE TABLE IF NOT EXISTS dmarc_reports_out (
  id TEXT PRIMARY KEY,
  domain_id TEXT REFERENCES domains(id) ON DELETE CASCADE,
  rua TEXT NOT NULL,
  period_begin DATETIME NOT NULL,
  period_end DATETIME NOT NULL,
  report_xml TEXT NOT NULL,
  sent_at DATETIME
))",
    R"(CREATE TABLE IF NOT EXISTS dmarc_reports_in (
  id TEXT PRIMARY KEY,
  from_domain TEXT NOT NULL,
  report_xml TEXT NOT NULL,
  received_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  policy_p TEXT,
  policy_sp TEXT,
  policy_pct INTEGER,
  raw_records INTEGER NOT NULL DEFAULT 0
))",
    R"(CREATE TABLE IF NOT EXISTS mx_rate_limits (
  peer_ip TEXT PRIMARY KEY,
  conn_count INTEGER NOT NULL DEFAULT 0,
  rcpt_count INTEGER NOT NULL DEFAULT 0,
  error_count INTEGER NOT NULL DEFAULT 0,
  window_started DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_seen_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  banned_until DATETIME
))",
};

// Domains that exist before this get '' as mail_hostname.
const Statements kDomainMailHostname = {
    "ALTER TABLE domains ADD COLUMN mail_hostname TEXT DEFAULT ''",
};

// The unique index on report_id is what InsertDMARCReport's INSERT OR IGNORE depends on to skip a
// report it has already stored.
const Statements kReportIdentity = {
    "ALTER TABLE dmarc_reports_in ADD COLUMN report_id TEXT DEFAULT ''",
    "ALTER TABLE dmarc_reports_in ADD COLUMN message_id TEXT DEFAULT ''",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_dmarc_reports_in_report_id ON "
    "dmarc_reports_in(report_id)",
};

// header_from is the column InboundAuthForReport filters on. The unique index on (report_domain,
// period_begin) makes a second outgoing report for the same domain and period fail.
const Statements kReportSending = {
    "ALTER TABLE inbound_auth ADD COLUMN header_from TEXT DEFAULT ''",
    "ALTER TABLE dmarc_reports_out ADD COLUMN report_domain TEXT DEFAULT ''",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_dmarc_reports_out_domain_period "
    "ON dmarc_reports_out(report_domain, period_begin)",
};

// The MTA-STS policies of recipient domains as outbound delivery last
// fetched them: the record id they came under, the mode, the mx patterns
// (one per line), max_age in seconds and the time of the fetch.
const Statements kMTASTSPolicies = {
    R"(CREATE TABLE IF NOT EXISTS mta_sts_policies (
  domain TEXT PRIMARY KEY,
  policy_id TEXT NOT NULL,
  mode TEXT NOT NULL,
  mx TEXT NOT NULL DEFAULT '',
  max_age INTEGER NOT NULL,
  fetched_at DATETIME NOT NULL
))",
};

// What SMTP TLS reports are made from: per recipient domain and UTC day,
// each policy that applied and each result with its count.
const Statements kTLSResults = {
    R"(CREATE TABLE IF NOT EXISTS tlsrpt_results (
  domain TEXT NOT NULL,
  day TEXT NOT NULL,
  policy_type TEXT NOT NULL,
  policy_string TEXT NOT NULL DEFAULT '',
  mx_host TEXT NOT NULL DEFAULT '',
  result_type TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT '',
  count INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (domain, day, policy_type, policy_string, mx_host, result_type, detail)
))",
};

Migration make(int version, std::string name, Statements up, OnDuplicateColumn duplicates,
               std::function<base::Result<void>(Tx&)> down) {
  // upStep gets its copy of name before name is moved into the Migration; in the other order the
  // closure would report an empty name in its errors.
  auto step = upStep(version, name, std::move(up), duplicates);
  return Migration{version, std::move(name), std::move(step), std::move(down)};
}

}  // namespace

const std::vector<Migration>& migrations() {
  using enum OnDuplicateColumn;
  // Built once, on the first call, and shared after that. Versions run 1 to 10 with no gaps;
  // kIgnore marks the steps made only of ALTER TABLE and CREATE INDEX IF NOT EXISTS, and those
  // steps have nothing() as their down.
  static const std::vector<Migration> list = {
      make(1, "initial_schema", kInitialSchema, kFail,
           dropTables({"account_lockouts", "sessions", "databases", "ftp_users", "cron_jobs",
                       "email_groups", "email_accounts", "compose_stacks", "docker_services",
                       "services", "domains", "users", "schema_version"})),
      make(2, "add_projects", kProjects, kFail, dropTables({"project_deployments", "projects"})),
      make(3, "add_telemetry_samples", kTelemetry, kFail, dropTables({"telemetry_samples"})),
      make(4, "add_project_container_ports", kContainerPorts, kIgnore, nothing()),
      make(5, "add_internet_mail", kInternetMail, kFail,
           dropTables({"mx_rate_limits", "dmarc_reports_in", "dmarc_reports_out", "inbound_auth",
                       "greylist", "sender_reputation", "outbound_queue", "dkim_keys"})),
      make(6, "domain_mail_hostname", kDomainMailHostname, kIgnore, nothing()),
      make(7, "dmarc_report_identity", kReportIdentity, kIgnore, nothing()),
      make(8, "dmarc_report_sending", kReportSending, kIgnore, nothing()),
      make(9, "mta_sts_policies", kMTASTSPolicies, kFail, dropTables({"mta_sts_policies"})),
      make(10, "tlsrpt_results", kTLSResults, kFail, dropTables({"tlsrpt_results"})),
  };
  return list;
}

namespace {

base::Result<int64_t> currentVersion(DB& db) {
  int64_t version = 0;
  // COALESCE turns an empty schema_version into 0, and MAX always yields one row, so the callback
  // runs once.
  auto read = db.Query("SELECT COALESCE(MAX(version), 0) FROM schema_version", {},
                       [&](const Row& row) -> base::Result<void> {
                         version = row.Int(0);
                         return {};
                       });
  if (read) return version;
  // A new file has no schema_version table yet.
  if (read.error().Is(base::ErrorKind::kNotFound)) return 0;
  // Any other read error stops migration before anything is applied.
  return base::Fail(read.error().Wrap("get schema version"));
}

// Runs Up and the schema_version insert in one transaction, so a migration is recorded exactly
// when its changes commit. The explicit rollbacks end the transaction at once; leaving scope
// uncommitted would also roll it back.
base::Result<void> apply(DB& db, const Migration& m) {
  auto tx = db.Begin();
  if (!tx) {
    return base::Fail(
        tx.error().Wrap(fmt::format("begin transaction for migration {}", m.Version)));
  }
  if (auto up = m.Up(*tx); !up) {
    (void)tx->Rollback();
    return base::Fail(up.error().Wrap(fmt::format("migration {} ({}) failed", m.Version, m.Name)));
  }
  if (auto record = tx->Exec("INSERT INTO schema_version (version, name) VALUES (?, ?)",
                             {int64_t{m.Version}, m.Name});
      !record) {
    (void)tx->Rollback();
    return base::Fail(record.error().Wrap(fmt::format("record migration {}", m.Version)));
  }
  if (auto commit = tx->Commit(); !commit) {
    return base::Fail(commit.error().Wrap(fmt::format("commit migration {}", m.Version)));
  }
  return {};
}

}  // namespace

// Skips every migration at or below the recorded version and applies the rest in list order. The
// first failure returns at once: migrations before it stay committed, it is rolled back, and the
// next run starts again from it.
base::Result<void> migrate(DB& db, const std::vector<Migration>& list) {
  auto version = currentVersion(db);
  if (!version) return base::Fail(version.error());

  int applied = 0;
  for (const Migration& m : list) {
    if (m.Version <= *version) continue;
    base::Logf("[store] applying migration {}: {}", m.Version, m.Name);
    if (auto done = apply(db, m); !done) return done;
    base::Logf("[store] migration {} applied successfully", m.Version);
    ++applied;
  }
  if (applied == 0) {
    base::Logf("[store] database schema is up to date (version {})", *version);
  } else {
    // *version + applied is the new version only while versions are contiguous: starting from 7,
    // applying 8, 9 and 10 logs 10.
    base::Logf("[store] applied {} migration(s), current version: {}", applied, *version + applied);
  }
  return {};
}

}  // namespace store
