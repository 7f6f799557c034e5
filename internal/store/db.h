// A small RAII layer over the SQLite C API, safe for many threads at once.
//
// DB is a pool of connections to one database file. Each operation borrows a
// connection for its own duration, so concurrent callers never share one.
// Writers of this process take turns on a lock of the DB's own, which hands
// the database to the next one the moment the last commits; SQLite's busy
// timeout serialises them against writers in other processes. (Its busy
// handler polls with sleeps that grow to 100 ms: threads that met only
// there spent most of their time asleep while the database stood free.)
// The pool holds at most kMaxConnections; a caller beyond them waits for one
// to come back, for as long as the busy timeout, and then fails.
// Every connection the pool opens gets the same connection-scoped settings.
// Values are always bound to statement parameters, never spliced into SQL.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "internal/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace store {

using Blob = std::vector<uint8_t>;
// A value bound to a "?" parameter: NULL, integer, real, text or blob.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;
using Args = std::vector<Value>;

// Text, or NULL when empty (for optional columns stored as NULL).
Value NullIfEmpty(std::string_view text);

// The current result row of a query. Valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int Columns() const;
  bool IsNull(int column) const;
  int64_t Int(int column) const;
  double Real(int column) const;
  std::string Text(int column) const;  // NULL reads as ""
  Blob Bytes(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

using RowFn = std::function<base::Result<void>(const Row&)>;

// One open connection with its cache of prepared statements.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static base::Result<std::unique_ptr<Connection>> Open(const std::string& path);

  // Only Open makes connections; the key keeps the constructor usable by
  // std::make_unique without making it public to callers.
  struct Key {
   private:
    friend class Connection;
    Key() = default;
  };
  Connection(Key, sqlite3* db) : db_(db) {}

  // Runs one statement; returns the number of rows it changed.
  base::Result<int64_t> Exec(std::string_view sql, const Args& args = {});
  // Runs one query and calls each for every row; an error from each stops it.
  base::Result<void> Query(std::string_view sql, const Args& args, const RowFn& each);
  // Runs SQL text that may hold several statements and takes no arguments.
  base::Result<void> ExecScript(std::string_view sql);

 private:
  base::Result<sqlite3_stmt*> prepare(std::string_view sql, const Args& args);
  base::Error lastError() const;

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

class DB;

// A transaction on one borrowed connection. It rolls back when it goes out
// of scope without Commit.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  base::Result<int64_t> Exec(std::string_view sql, const Args& args = {});
  base::Result<void> Query(std::string_view sql, const Args& args, const RowFn& each);
  base::Result<void> Commit();
  base::Result<void> Rollback();

 private:
  friend class DB;
  Tx(DB* db, std::unique_ptr<Connection> conn, std::unique_lock<std::timed_mutex> turn)
      : db_(db), conn_(std::move(conn)), turn_(std::move(turn)) {}
  // Gives the connection back to the pool and the turn to the next writer.
  void end();
  DB* db_;
  std::unique_ptr<Connection> conn_;
  std::unique_lock<std::timed_mutex> turn_;
};

class DB {
 public:
  // The settings every new connection gets, in this order. synchronous=FULL
  // makes every commit reach the disk before it returns: a queued message or
  // a new account must survive a power loss once the caller was told so.
  static constexpr std::string_view kConnectionPragmas[] = {
      "PRAGMA busy_timeout=5000",
      "PRAGMA foreign_keys=ON",
      "PRAGMA synchronous=FULL",
      "PRAGMA wal_autocheckpoint=2000",
  };

  static constexpr size_t kMaxConnections = 16;
  // How long a caller waits for a free connection; the same as busy_timeout.
  static constexpr std::chrono::milliseconds kPoolWait{5000};

  // Opens the file (creating it) and switches it to WAL journal mode.
  // Errors read "open sqlite: ..." or "<statement>: <database error>".
  static base::Result<std::shared_ptr<DB>> Open(const std::string& path);

  struct Key {
   private:
    friend class DB;
    Key() = default;
  };
  DB(Key, std::string path) : path_(std::move(path)) {}
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs a statement that writes (it waits for this process's other
  // writers); reads go through Query, which waits for no writer.
  base::Result<int64_t> Exec(std::string_view sql, const Args& args = {});
  // The same for a write whose loss in a power failure does no harm (a
  // claim that would be given back anyway): its commit goes to the log
  // without waiting for the disk, and the next synchronous commit carries
  // it there. A crash of the process alone loses nothing.
  base::Result<int64_t> ExecUnsynced(std::string_view sql, const Args& args = {});
  base::Result<void> Query(std::string_view sql, const Args& args, const RowFn& each);
  // Begins a write transaction. It takes the write lock at once (waiting up
  // to the busy timeout), so it never fails midway when another writer holds it.
  base::Result<Tx> Begin();

  // Closes every idle connection; later calls open new ones.
  void Close();

  // Connections open now, idle or borrowed; never above kMaxConnections.
  size_t OpenConnections() const;
  // Tests only: a shorter wait for a free connection than kPoolWait.
  void SetPoolWaitForTest(std::chrono::milliseconds wait);

  const std::string& Path() const { return path_; }

 private:
  friend class Tx;
  base::Result<std::unique_ptr<Connection>> acquire();
  // The turn to write, waited for as long as a free connection is.
  base::Result<std::unique_lock<std::timed_mutex>> takeWriteTurn();
  void release(std::unique_ptr<Connection> conn);
  // Closes a borrowed connection instead of giving it back.
  void discard(std::unique_ptr<Connection> conn);
  base::Result<int64_t> exec(std::string_view sql, const Args& args, bool synced);

  std::string path_;
  mutable std::mutex mu_;
  std::condition_variable returned_;  // a connection went back or a slot freed
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;  // idle plus borrowed, and those being opened
  std::chrono::milliseconds pool_wait_ = kPoolWait;
  std::timed_mutex write_turn_;  // held by the writer of this process whose turn it is
};

}  // namespace store
