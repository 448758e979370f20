// A thin RAII layer over the SQLite C API: a connection, its prepared statements and a small
// least-recently-used cache of statements keyed by their SQL text. Errors carry SQLite's code and
// message. A connection is used by one thread at a time; its owner supplies the lock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarn::db {

struct SqliteError {
  int code = SQLITE_ERROR;
  std::string text; // SQLite's message for the failure
  const std::string& message() const { return text; }
};

template <class T> using SqlResult = std::expected<T, SqliteError>;

// Read-write, create when missing, URI file names, no per-connection mutex (0x8046).
inline constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr std::size_t kStatementCacheSize = 16;

class Connection;

class Statement {
public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept {
    if (this != &o) {
      sqlite3_finalize(stmt_);
      stmt_ = std::exchange(o.stmt_, nullptr);
    }
    return *this;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  SqlResult<void> bind_text(int index, std::string_view text);
  SqlResult<void> bind_blob(int index, std::string_view bytes);
  SqlResult<void> bind_int64(int index, std::int64_t value);
  SqlResult<void> bind_null(int index);

  // true: a row is ready; false: done.
  SqlResult<bool> step();
  // Steps until done (for statements that return no rows of interest).
  SqlResult<void> run();

  int column_type(int col) const { return sqlite3_column_type(stmt_, col); }
  // The column as text; fails unless the stored value is TEXT (NULL, numbers and blobs are a
  // type mismatch) or is not valid UTF-8.
  SqlResult<std::string> column_text(int col) const;
  std::string column_bytes(int col) const; // raw bytes of a TEXT or BLOB value
  std::int64_t column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  sqlite3_stmt* raw() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

private:
  SqliteError error(int rc) const;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement borrowed from a connection's cache; it goes back (reset) when this is destroyed.
class CachedStatement {
public:
  CachedStatement(Connection& conn, std::string sql, Statement stmt)
      : conn_(&conn), sql_(std::move(sql)), stmt_(std::move(stmt)) {}
  ~CachedStatement();
  CachedStatement(CachedStatement&& o) noexcept
      : conn_(std::exchange(o.conn_, nullptr)), sql_(std::move(o.sql_)), stmt_(std::move(o.stmt_)) {
  }
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  CachedStatement& operator=(CachedStatement&&) = delete;

  Statement* operator->() { return &stmt_; }
  Statement& operator*() { return stmt_; }

private:
  Connection* conn_;
  std::string sql_;
  Statement stmt_;
};

class Connection {
public:
  // Opens `path` (UTF-8; a NUL byte is refused) with `flags` and the busy timeout.
  static SqlResult<Connection> open(const std::string& path, int flags = kOpenFlags);

  Connection() = default;
  ~Connection() { close(); }
  Connection(Connection&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}
  Connection& operator=(Connection&& o) noexcept {
    if (this != &o) {
      close();
      db_ = std::exchange(o.db_, nullptr);
      cache_ = std::move(o.cache_);
    }
    return *this;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a batch of statements; rows they return are ignored.
  SqlResult<void> exec(const std::string& sql);
  // Runs a batch whose lock SQLite takes without its busy handler, trying again while the file
  // is locked until the busy timeout has passed. Switching the journal to WAL is one: it takes
  // the file's exclusive lock from a shared one, which two openers doing so at once would wait
  // on each other for, so SQLite answers "database is locked" at once instead.
  SqlResult<void> exec_retrying_busy(const std::string& sql);
  // Compiles a statement afresh.
  SqlResult<Statement> prepare(std::string_view sql);
  // Takes the statement from the cache, compiling it on first use.
  SqlResult<CachedStatement> prepare_cached(std::string_view sql);

  std::size_t cached_statements() const { return cache_.size(); }
  sqlite3* raw() const { return db_; }
  SqliteError last_error(int rc) const;

private:
  friend class CachedStatement;
  void give_back(std::string sql, Statement stmt);
  void close();

  sqlite3* db_ = nullptr;
  // Most recently used first.
  std::list<std::pair<std::string, Statement>> cache_;
};

} // namespace tarn::db
