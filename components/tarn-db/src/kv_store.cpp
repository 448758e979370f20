// The key-value store.
#include "tarn/db/kv_store.hpp"

namespace tarn::db {
namespace {

// Keeps string keys and values in one SQLite table behind StorageDb. open creates the table before
// it hands out the object, so the other methods can rely on it. Those methods take mutex_ before
// they touch conn_, and report SQLite errors as plain strings. get, set, remove and list compile
// their statement on each call, while read and write borrow theirs from the connection's cache.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS kv_store (key TEXT PRIMARY KEY, value TEXT NOT NULL)";
constexpr const char* kSelect = "SELECT value FROM kv_store WHERE key = ?1";
// key is the primary key, so writing an existing key replaces its row instead of failing.
constexpr const char* kUpsert = "INSERT OR REPLACE INTO kv_store (key, value) VALUES (?1, ?2)";
constexpr const char* kDelete = "DELETE FROM kv_store WHERE key = ?1";
// The doubled backslash reaches SQLite as a single one, the same character that
// like_prefix_pattern puts before wildcards.
constexpr const char* kList =
    "SELECT key, value FROM kv_store WHERE key LIKE ?1 ESCAPE '\\' ORDER BY key";

// Reads the first row's value of a bound select: none when there is no row.
SqlResult<std::optional<std::string>> first_value(Statement& stmt) {
  auto row = stmt.step();
  if (!row)
    return std::unexpected(row.error());
  // No row is a normal result, kept apart from an error: it becomes a success holding an empty
  // optional.
  if (!*row)
    return std::optional<std::string>{};
  auto text = stmt.column_text(0);
  if (!text)
    return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

} // namespace

// Returns the error text for a key that is too long, or nullopt when it fits; exactly kMaxKeyBytes
// still passes. The size is in bytes, so a two-byte UTF-8 letter counts as two.
std::optional<std::string> check_key_length(std::string_view key) {
  if (key.size() <= kMaxKeyBytes)
    return std::nullopt;
  return "key length exceeds maximum of " + std::to_string(kMaxKeyBytes) + " bytes (got " +
         std::to_string(key.size()) + " bytes)";
}

std::optional<std::string> check_value_length(std::string_view value) {
  if (value.size() <= kMaxValueBytes)
    return std::nullopt;
  return "value length exceeds maximum of " + std::to_string(kMaxValueBytes) + " bytes (got " +
         std::to_string(value.size()) + " bytes)";
}

// Escapes the LIKE wildcards and the escape character itself so that they match literally, then
// appends the one live wildcard: a_b becomes a\_b%. An empty prefix gives a lone %, which matches
// every key.
std::string like_prefix_pattern(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 1);
  for (char c : prefix) {
    if (c == '%' || c == '_' || c == '\\')
      out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

std::expected<std::unique_ptr<StorageDb>, std::string>
StorageDb::open(const std::filesystem::path& path) {
  auto conn = Connection::open(path.string());
  if (!conn)
    return std::unexpected("Failed to open database: " + conn.error().message());
  if (auto r = conn->exec(kCreateTable); !r)
    return std::unexpected("Failed to create table: " + r.error().message());
  return std::unique_ptr<StorageDb>(new StorageDb(std::move(*conn)));
}

std::expected<std::optional<std::string>, std::string> StorageDb::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto stmt = conn_.prepare(kSelect);
  if (!stmt)
    return std::unexpected("Failed to prepare query: " + stmt.error().message());
  if (auto r = stmt->bind_text(1, key); !r)
    return std::unexpected(r.error().message());
  auto value = first_value(*stmt);
  if (!value)
    return std::unexpected(value.error().message());
  return std::move(*value);
}

std::expected<void, std::string> StorageDb::set(const std::string& key, const std::string& value) {
  // Both lengths are checked before locking, so an oversized entry neither waits for the mutex nor
  // reaches the database.
  if (auto e = check_key_length(key))
    return std::unexpected(std::move(*e));
  if (auto e = check_value_length(value))
    return std::unexpected(std::move(*e));
  std::lock_guard lock(mutex_);
  auto failed = [&](const SqliteError& e) {
    return std::unexpected("Failed to set key '" + key + "': " + e.message());
  };
  auto stmt = conn_.prepare(kUpsert);
  if (!stmt)
    return failed(stmt.error());
  if (auto r = stmt->bind_text(1, key); !r)
    return failed(r.error());
  if (auto r = stmt->bind_text(2, value); !r)
    return failed(r.error());
  if (auto r = stmt->run(); !r)
    return failed(r.error());
  return {};
}

// Removing a key that has no row also succeeds, because a DELETE that matches nothing is not an
// error in SQLite.
std::expected<void, std::string> StorageDb::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto failed = [&](const SqliteError& e) {
    return std::unexpected("Failed to delete key '" + key + "': " + e.message());
  };
  auto stmt = conn_.prepare(kDelete);
  if (!stmt)
    return failed(stmt.error());
  if (auto r = stmt->bind_text(1, key); !r)
    return failed(r.error());
  if (auto r = stmt->run(); !r)
    return failed(r.error());
  return {};
}

// Returns the matching pairs in key order. An error on any row drops the pairs gathered so far, so
// a caller never gets a partial list.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string>
StorageDb::list(const std::string& prefix) {
  std::string pattern = like_prefix_pattern(prefix);
  std::lock_guard lock(mutex_);
  auto stmt = conn_.prepare(kList);
  if (!stmt)
    return std::unexpected(stmt.error().message());
  if (auto r = stmt->bind_text(1, pattern); !r)
    return std::unexpected(r.error().message());
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto row = stmt->step();
    if (!row)
      return std::unexpected(row.error().message());
    if (!*row)
      break;
    auto k = stmt->column_text(0);
    if (!k)
      return std::unexpected(k.error().message());
    auto v = stmt->column_text(1);
    if (!v)
      return std::unexpected(v.error().message());
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::expected<std::optional<std::string>, std::string> StorageDb::read(const std::string& key) {
  // Declared before stmt so that it is destroyed after it: the CachedStatement's destructor puts
  // the statement back into conn_'s cache, and that must happen while the mutex is still held.
  std::lock_guard lock(mutex_);
  auto stmt = conn_.prepare_cached(kSelect);
  if (!stmt)
    return std::unexpected(stmt.error().message());
  if (auto r = (*stmt)->bind_text(1, key); !r)
    return std::unexpected(r.error().message());
  auto value = first_value(**stmt);
  if (!value)
    return std::unexpected(value.error().message());
  return std::move(*value);
}

// Runs the same upsert as set, but through a cached statement, and passes SQLite's message on
// without naming the key.
std::expected<void, std::string> StorageDb::write(const std::string& key,
                                                  const std::string& value) {
  if (auto e = check_value_length(value))
    return std::unexpected(std::move(*e));
  std::lock_guard lock(mutex_);
  auto stmt = conn_.prepare_cached(kUpsert);
  if (!stmt)
    return std::unexpected(stmt.error().message());
  if (auto r = (*stmt)->bind_text(1, key); !r)
    return std::unexpected(r.error().message());
  if (auto r = (*stmt)->bind_text(2, value); !r)
    return std::unexpected(r.error().message());
  if (auto r = (*stmt)->run(); !r)
    return std::unexpected(r.error().message());
  return {};
}

} // namespace tarn::db
