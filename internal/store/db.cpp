/*
 * Wraps SQLite as a pool of connections owned by DB. A Connection caches prepared statements keyed
 * by their SQL text and resets each after use through StatementUse, and a Row reads columns of the
 * current step. DB lends connections through acquire and takes them back through release, or
 * through discard, which closes a connection and frees its slot. The pool is capped at
 * kMaxConnections, and a caller waits at most pool_wait_ for a connection. Writers first take
 * write_turn_, a timed mutex, so DB::Exec, ExecUnsynced and Begin run one at a time. A Tx keeps
 * that turn and its connection until Commit, Rollback or its destructor hands both back; Query
 * takes no turn.
 */
#include "internal/store/db.h"

#include <fmt/format.h>
#include <sqlite3.h>

namespace store {

// Empty text is stored as SQL NULL, not as an empty string.
Value NullIfEmpty(std::string_view text) {
  if (text.empty()) return nullptr;
  return std::string(text);
}

// ---- Row ----

int Row::Columns() const { return sqlite3_column_count(stmt_); }

bool Row::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int64_t Row::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

double Row::Real(int column) const { return sqlite3_column_double(stmt_, column); }

// sqlite3_column_text is called before sqlite3_column_bytes, so the length counts the text form. A
// NULL column gives nullptr and so an empty string, the same as empty text; IsNull tells the two
// apart.
std::string Row::Text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

// SQLite returns nullptr for a zero-length blob as well as for NULL, and both give an empty Blob
// here.
Blob Row::Bytes(int column) const {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
  if (data == nullptr) return {};
  return Blob(data, data + sqlite3_column_bytes(stmt_, column));
}

// ---- Connection ----

base::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  // NOMUTEX: a connection is only ever used by the one thread that borrowed it.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  // SQLite can hand back a handle even when opening fails. The message is taken from that handle
  // if there is one, and the handle is then closed.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return base::Fail(message);
  }
  // Extended codes let lastError tell UNIQUE and PRIMARYKEY constraint failures from other errors.
  sqlite3_extended_result_codes(raw, 1);
  return std::make_unique<Connection>(Key(), raw);
}

Connection::~Connection() {
  // Every cached statement is finalized before the handle is closed.
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

base::Error Connection::lastError() const {
  const std::string_view message = sqlite3_errmsg(db_);
  const int code = sqlite3_extended_errcode(db_);
  base::ErrorKind kind = base::ErrorKind::kOther;
  // An extended code keeps its primary code in the low byte, so masking with 0xff matches any
  // variant of SQLITE_ERROR.
  if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY) {
    kind = base::ErrorKind::kAlreadyExists;
  } else if ((code & 0xff) == SQLITE_ERROR) {
    // SQLite has no codes of its own for these two schema cases; its text is
    // read here, once, so callers test the kind whatever wraps the error.
    if (message.starts_with("no such table")) kind = base::ErrorKind::kNotFound;
    if (message.starts_with("duplicate column name")) kind = base::ErrorKind::kAlreadyExists;
  }
  return base::Error(std::string(message), kind);
}

namespace {

int bindValue(sqlite3_stmt* stmt, int index, const Value& value) {
  struct Binder {
    sqlite3_stmt* stmt;
    int index;
    int operator()(std::nullptr_t) const { return sqlite3_bind_null(stmt, index); }
    int operator()(int64_t v) const { return sqlite3_bind_int64(stmt, index, v); }
    int operator()(double v) const { return sqlite3_bind_double(stmt, index, v); }
    int operator()(const std::string& v) const {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the bound Value need not outlive this
      // call.
      return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    int operator()(const Blob& v) const {
      // A zero-length blob must still be a blob, not NULL.
      if (v.empty()) return sqlite3_bind_zeroblob(stmt, index, 0);
      return sqlite3_bind_blob64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT);
    }
  };
  // SQLite parameters are numbered from 1, which is why prepare passes i + 1.
  return std::visit(Binder{stmt, index}, value);
}

// Puts a cached statement back in its initial state when the caller is done.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* stmt) : stmt_(stmt) {}
  // Runs on every return path of Exec and Query, errors included, so the cached statement is
  // unbound and ready for its next user.
  ~StatementUse() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

}  // namespace

base::Result<sqlite3_stmt*> Connection::prepare(std::string_view sql, const Args& args) {
  sqlite3_stmt* stmt = nullptr;
  // The cache key is the exact SQL text, so two spellings of one query are prepared and cached
  // separately.
  const std::string key(sql);
  if (auto it = statements_.find(key); it != statements_.end()) {
    stmt = it->second;
  } else {
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt, &tail) != SQLITE_OK) {
      return base::Fail(lastError());
    }
    // SQL made only of whitespace or comments succeeds but yields no statement.
    if (stmt == nullptr) return base::Fail("empty statement");
    statements_.emplace(key, stmt);
  }
  const int want = sqlite3_bind_parameter_count(stmt);
  // The count is compared before binding, so a missing argument is an error and is never silently
  // NULL. For example, "?1, ?2" with one argument gives "statement wants 2 arguments, got 1".
  if (want != static_cast<int>(args.size())) {
    return base::Fail(fmt::format("statement wants {} arguments, got {}", want, args.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (bindValue(stmt, static_cast<int>(i) + 1, args[i]) != SQLITE_OK) {
      // Clearing undoes the arguments already bound, so a partly bound cached statement is not
      // left behind.
      sqlite3_clear_bindings(stmt);
      return base::Fail(lastError());
    }
  }
  return stmt;
}

base::Result<int64_t> Connection::Exec(std::string_view sql, const Args& args) {
  auto stmt = prepare(sql, args);
  if (!stmt) return base::Fail(stmt.error());
  StatementUse use(*stmt);
  int rc;
  // Any rows the statement produces are stepped past and dropped.
  while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return base::Fail(lastError());
  // The number of rows changed by the statement that just finished.
  return sqlite3_changes64(db_);
}

base::Result<void> Connection::Query(std::string_view sql, const Args& args, const RowFn& each) {
  auto stmt = prepare(sql, args);
  if (!stmt) return base::Fail(stmt.error());
  StatementUse use(*stmt);
  const Row row(*stmt);
  int rc;
  while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
    // An error from the callback stops the loop and is returned as it is; StatementUse still
    // resets the statement.
    if (auto r = each(row); !r) return r;
  }
  if (rc != SQLITE_DONE) return base::Fail(lastError());
  return {};
}

base::Result<void> Connection::ExecScript(std::string_view sql) {
  const std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return base::Fail(lastError());
  }
  return {};
}

// ---- Tx ----

Tx::Tx(Tx&& other) noexcept
    : db_(other.db_), conn_(std::move(other.conn_)), turn_(std::move(other.turn_)) {}

Tx::~Tx() {
  // A Tx dropped without Commit or Rollback is rolled back, which also returns its connection and
  // write turn.
  if (conn_) (void)Rollback();
}

base::Result<int64_t> Tx::Exec(std::string_view sql, const Args& args) {
  if (!conn_) return base::Fail("transaction has already been committed or rolled back");
  return conn_->Exec(sql, args);
}

base::Result<void> Tx::Query(std::string_view sql, const Args& args, const RowFn& each) {
  if (!conn_) return base::Fail("transaction has already been committed or rolled back");
  return conn_->Query(sql, args, each);
}

base::Result<void> Tx::Commit() {
  if (!conn_) return base::Fail("transaction has already been committed or rolled back");
  auto done = conn_->ExecScript("COMMIT");
  if (!done) {
    // A failed COMMIT may leave the transaction open; end it before the
    // connection goes back to the pool.
    (void)conn_->ExecScript("ROLLBACK");
  }
  end();
  return done;
}

void Tx::end() {
  // Moving conn_ out leaves it null, so any later call on this Tx reports that it has already
  // ended. The connection is returned before the turn is unlocked.
  db_->release(std::move(conn_));
  if (turn_.owns_lock()) turn_.unlock();
}

base::Result<void> Tx::Rollback() {
  if (!conn_) return base::Fail("transaction has already been committed or rolled back");
  auto done = conn_->ExecScript("ROLLBACK");
  end();
  return done;
}

// ---- DB ----

namespace {

// A new connection with every connection-scoped setting applied.
base::Result<std::unique_ptr<Connection>> openConfigured(const std::string& path) {
  auto conn = Connection::Open(path);
  if (!conn) return base::Fail(conn.error().Wrap("open sqlite"));
  // Applied to every connection acquire opens, because these settings live in the connection, not
  // in the file.
  for (std::string_view pragma : DB::kConnectionPragmas) {
    if (auto r = (*conn)->ExecScript(pragma); !r) return base::Fail(r.error().Wrap(pragma));
  }
  return conn;
}

}  // namespace

base::Result<std::shared_ptr<DB>> DB::Open(const std::string& path) {
  auto db = std::make_shared<DB>(Key(), path);
  auto conn = Connection::Open(path);
  if (!conn) return base::Fail(conn.error().Wrap("open sqlite"));
  // The journal mode is stored in the file; the other settings belong to the
  // connection and are applied again to every connection acquire() opens.
  constexpr std::string_view kJournal = "PRAGMA journal_mode=WAL";
  // Any failure here returns before the connection is counted or pooled.
  if (auto r = (*conn)->ExecScript(kJournal); !r) return base::Fail(r.error().Wrap(kJournal));
  for (std::string_view pragma : kConnectionPragmas) {
    if (auto r = (*conn)->ExecScript(pragma); !r) return base::Fail(r.error().Wrap(pragma));
  }
  {
    // The first connection is counted before release puts it on the idle list, so open_ matches
    // the connections in existence.
    std::lock_guard lock(db->mu_);
    ++db->open_;
  }
  db->release(std::move(*conn));
  return db;
}

DB::~DB() { Close(); }

// Only idle connections are closed, when closing leaves scope. Borrowed ones stay counted and come
// back through release later. Waiters are woken because open_ has dropped and they may now open
// new connections.
void DB::Close() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mu_);
    closing.swap(idle_);
    open_ -= closing.size();
  }
  returned_.notify_all();
}

base::Result<std::unique_ptr<Connection>> DB::acquire() {
  {
    std::unique_lock lock(mu_);
    // The predicate is checked again after every wake-up; the wait ends after pool_wait_ even if
    // no connection came back.
    const bool available = returned_.wait_for(
        lock, pool_wait_, [&] { return !idle_.empty() || open_ < kMaxConnections; });
    if (!available) {
      return base::Fail(fmt::format("database busy: all {} connections stayed in use for {} ms",
                                    kMaxConnections, pool_wait_.count()),
                        base::ErrorKind::kTimeout);
    }
    // The most recently returned connection is reused first.
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
    // Taking the slot before unlocking keeps two waiters from both claiming the last free slot.
    ++open_;  // hold the slot while opening outside the lock
  }
  auto opened = openConfigured(path_);
  // If opening failed, the reserved slot is handed back and one waiter is woken to try again.
  if (!opened) {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    returned_.notify_one();
  }
  return opened;
}

void DB::release(std::unique_ptr<Connection> conn) {
  {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(conn));
  }
  returned_.notify_one();
}

void DB::discard(std::unique_ptr<Connection> conn) {
  // The connection is closed before its slot is freed, so open_ never undercounts the connections
  // in existence.
  conn.reset();
  {
    std::lock_guard lock(mu_);
    --open_;
  }
  returned_.notify_one();
}

size_t DB::OpenConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

void DB::SetPoolWaitForTest(std::chrono::milliseconds wait) {
  std::lock_guard lock(mu_);
  pool_wait_ = wait;
}

// pool_wait_ is read under mu_, but the wait for write_turn_ happens without mu_, so a waiting
// writer does not stall the pool.
base::Result<std::unique_lock<std::timed_mutex>> DB::takeWriteTurn() {
  std::chrono::milliseconds wait;
  {
    std::lock_guard lock(mu_);
    wait = pool_wait_;
  }
  std::unique_lock turn(write_turn_, std::defer_lock);
  if (!turn.try_lock_for(wait)) {
    return base::Fail(
        fmt::format("database busy: another writer kept the database for {} ms", wait.count()),
        base::ErrorKind::kTimeout);
  }
  return turn;
}

base::Result<int64_t> DB::Exec(std::string_view sql, const Args& args) {
  return exec(sql, args, true);
}

base::Result<int64_t> DB::ExecUnsynced(std::string_view sql, const Args& args) {
  return exec(sql, args, false);
}

base::Result<int64_t> DB::exec(std::string_view sql, const Args& args, bool synced) {
  constexpr std::string_view kRelaxed = "PRAGMA synchronous=NORMAL";
  constexpr std::string_view kFull = "PRAGMA synchronous=FULL";
  // The write turn is taken before the connection, in the same order as Begin. It is held until
  // this function returns, so the switch to NORMAL and back happens inside one turn.
  auto turn = takeWriteTurn();
  if (!turn) return base::Fail(turn.error());
  auto conn = acquire();
  if (!conn) return base::Fail(conn.error());
  if (synced) {
    auto result = (*conn)->Exec(sql, args);
    release(std::move(*conn));
    return result;
  }
  // Relaxed syncing applies only to this one statement; a failure to switch returns the connection
  // to the pool unchanged.
  if (auto r = (*conn)->ExecScript(kRelaxed); !r) {
    release(std::move(*conn));
    return base::Fail(r.error().Wrap(kRelaxed));
  }
  auto result = (*conn)->Exec(sql, args);
  // The statement's own result is returned whatever happens when FULL is restored.
  if (!(*conn)->ExecScript(kFull)) {
    // A connection that would not wait for the disk must serve no caller
    // that counts on it.
    discard(std::move(*conn));
    return result;
  }
  release(std::move(*conn));
  return result;
}

base::Result<void> DB::Query(std::string_view sql, const Args& args, const RowFn& each) {
  auto conn = acquire();
  if (!conn) return base::Fail(conn.error());
  auto result = (*conn)->Query(sql, args, each);
  release(std::move(*conn));
  return result;
}

base::Result<Tx> DB::Begin() {
  auto turn = takeWriteTurn();
  if (!turn) return base::Fail(turn.error());
  auto conn = acquire();
  if (!conn) return base::Fail(conn.error());
  // IMMEDIATE takes SQLite's write lock at BEGIN instead of at the first write. If BEGIN fails,
  // the connection goes back to the pool and the turn is released when turn leaves scope.
  if (auto r = (*conn)->ExecScript("BEGIN IMMEDIATE"); !r) {
    release(std::move(*conn));
    return base::Fail(r.error());
  }
  // From here the Tx owns both the connection and the write turn until it ends.
  return Tx(this, std::move(*conn), std::move(*turn));
}

}  // namespace store
