// The SQLite RAII layer.
#include "tarn/db/sqlite.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "tarn/db/utf8.hpp"

namespace tarn::db {

// Wraps SQLite's C handles and turns its result codes into SqliteError values. A Connection
// compiles SQL into a Statement, on which the caller binds parameters and then either steps
// through rows and reads columns or calls run. prepare_cached lends a statement out of the
// connection's cache, and the CachedStatement's destructor hands it back through give_back, so a
// borrowed statement has to be gone before its connection is.
SqliteError Statement::error(int rc) const {
  sqlite3* db = stmt_ ? sqlite3_db_handle(stmt_) : nullptr;
  return SqliteError{rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
}

SqlResult<void> Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the view need only stay valid during this
  // call. Parameter indexes start at 1.
  int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK)
    return std::unexpected(error(rc));
  return {};
}

SqlResult<void> Statement::bind_blob(int index, std::string_view bytes) {
  int rc = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK)
    return std::unexpected(error(rc));
  return {};
}

SqlResult<void> Statement::bind_int64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK)
    return std::unexpected(error(rc));
  return {};
}

SqlResult<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK)
    return std::unexpected(error(rc));
  return {};
}

SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW)
    return true;
  if (rc == SQLITE_DONE)
    return false;
  return std::unexpected(error(rc));
}

// Steps to the end and discards any rows, so a statement that also returns rows still runs to
// completion.
SqlResult<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more)
      return std::unexpected(more.error());
    if (!*more)
      return {};
  }
}

SqlResult<std::string> Statement::column_text(int col) const {
  // Indexed by SQLite's type codes, which run from 1 for integers to 5 for null; slot 0 only fills
  // the gap.
  static constexpr const char* kTypeNames[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
  int type = sqlite3_column_type(stmt_, col);
  // The type is checked before the value is read, because SQLite would otherwise convert it and an
  // integer 5 would pass as the text "5".
  if (type != SQLITE_TEXT) {
    const char* name = type >= 1 && type <= 5 ? kTypeNames[type] : "?";
    const char* column = sqlite3_column_name(stmt_, col);
    return std::unexpected(SqliteError{SQLITE_MISMATCH, "Invalid column type " + std::string(name) +
                                                            " at index: " + std::to_string(col) +
                                                            ", name: " + (column ? column : "")});
  }
  std::string text = column_bytes(col);
  if (!valid_utf8(text))
    return std::unexpected(
        SqliteError{SQLITE_MISMATCH, "invalid UTF-8 text at index: " + std::to_string(col)});
  return text;
}

std::string Statement::column_bytes(int col) const {
  // The pointer is fetched before the length: sqlite3_column_text may convert the value, and
  // sqlite3_column_bytes then gives the size of the converted text.
  const void* p = sqlite3_column_type(stmt_, col) == SQLITE_BLOB
                      ? sqlite3_column_blob(stmt_, col)
                      : static_cast<const void*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p || n <= 0)
    return {};
  return std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

CachedStatement::~CachedStatement() {
  if (conn_ && stmt_)
    conn_->give_back(std::move(sql_), std::move(stmt_));
}

SqlResult<Connection> Connection::open(const std::string& path, int flags) {
  // c_str() would end at the NUL, and SQLite would open a different, shorter path.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(SqliteError{SQLITE_MISUSE, "path contains a NUL byte: " + path});
  if (!valid_utf8(path))
    return std::unexpected(SqliteError{SQLITE_MISUSE, "path is not valid UTF-8"});
  Connection conn;
  int rc = sqlite3_open_v2(path.c_str(), &conn.db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle that carries the detailed message; without one,
    // only the general text for the code is available.
    SqliteError e{rc, conn.db_ ? sqlite3_errmsg(conn.db_) : sqlite3_errstr(rc)};
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(conn.db_, 1);
  sqlite3_busy_timeout(conn.db_, kBusyTimeoutMs);
  return conn;
}

SqliteError Connection::last_error(int rc) const {
  return SqliteError{rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)};
}

SqlResult<void> Connection::exec(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    SqliteError e{rc, msg ? msg : sqlite3_errstr(rc)};
    // msg was allocated by SQLite, so it is released with sqlite3_free, and only after e has been
    // built from it. Freeing null does nothing.
    sqlite3_free(msg);
    return std::unexpected(std::move(e));
  }
  return {};
}

// Repeats the whole text after a busy result, so every statement in it must bear being run twice.
// It tries at least once, and looks at the deadline only between attempts.
SqlResult<void> Connection::exec_retrying_busy(const std::string& sql) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    auto ok = exec(sql);
    // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xff is 5, which is SQLITE_BUSY.
    if (ok || (ok.error().code & 0xff) != SQLITE_BUSY || Clock::now() >= deadline)
      return ok;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled; the null last argument means that any text after
  // it is not reported.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error(rc));
  }
  if (!stmt) // empty or comment-only text
    return std::unexpected(SqliteError{SQLITE_MISUSE, "no SQL statement"});
  return Statement(stmt);
}

SqlResult<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  auto it = std::find_if(cache_.begin(), cache_.end(),
                         [&](const auto& entry) { return entry.first == sql; });
  if (it != cache_.end()) {
    // The statement leaves the cache while it is lent out. A second request for the same SQL in
    // the meantime compiles its own, so the two never share bindings or a row position.
    Statement stmt = std::move(it->second);
    cache_.erase(it);
    return CachedStatement(*this, std::string(sql), std::move(stmt));
  }
  auto stmt = prepare(sql);
  if (!stmt)
    return std::unexpected(stmt.error());
  return CachedStatement(*this, std::string(sql), std::move(*stmt));
}

void Connection::give_back(std::string sql, Statement stmt) {
  stmt.reset();
  // The newest goes to the front, so the statements returned longest ago are dropped first when
  // the cache is over its size.
  cache_.emplace_front(std::move(sql), std::move(stmt));
  while (cache_.size() > kStatementCacheSize)
    cache_.pop_back();
}

void Connection::close() {
  cache_.clear(); // finalise the cached statements before the connection
  if (db_) {
    sqlite3_close_v2(db_);
    // With db_ null, a second close does nothing.
    db_ = nullptr;
  }
}

} // namespace tarn::db
