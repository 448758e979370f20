// The agent's memory database "tarn.db": its location, the connection settings, the two schema
// versions and the store handle. Every agent run and every document ingest opens its own
// MemoryStore; the owner serialises its use with a lock of its own (the connection runs without
// SQLite's mutex). Several stores on one file meet only in SQLite, under WAL and a busy timeout.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tarn/db/sqlite.hpp"

namespace tarn::memory {

inline constexpr int kSchemaVersion = 2;

// The connection settings and schema scripts, exactly as run (see schema.cpp).
extern const std::string_view kPragmasFirst;  // 138 bytes
extern const std::string_view kPragmasSecond; // 52 bytes
extern const std::string_view kSchemaV1;      // 1,041 bytes, ends with "PRAGMA user_version = 1;\n"
extern const std::string_view kSchemaV2;      // 1,911 bytes, ends with "PRAGMA user_version = 2;\n"

struct MemoryError {
  enum class Kind { db, io, no_home };
  Kind kind = Kind::db;
  std::string detail; // SQLite's or the operating system's text

  static MemoryError db(std::string text) { return {Kind::db, std::move(text)}; }
  static MemoryError db(const db::SqliteError& e) { return {Kind::db, e.text}; }
  static MemoryError io(std::string text) { return {Kind::io, std::move(text)}; }
  static MemoryError no_home() { return {Kind::no_home, {}}; }
  // "db: …", "io: …" or "no home dir (set $HOME or $TARN_DATA_DIR)".
  std::string message() const;
};

template <class T> using MemoryResult = std::expected<T, MemoryError>;

// One open connection to the database with its statement cache. Not copied, not shared.
class MemoryStore {
public:
  explicit MemoryStore(db::Connection conn) : conn_(std::move(conn)) {}
  MemoryStore(MemoryStore&&) = default;
  MemoryStore& operator=(MemoryStore&&) = default;

  db::Connection& connection() { return conn_; }

private:
  db::Connection conn_;
};

// $TARN_DATA_DIR when set, valid UTF-8 and not empty; else $HOME/.tarn ($HOME set and valid UTF-8;
// an empty one gives the relative ".tarn"). No other source of a home folder.
MemoryResult<std::filesystem::path> data_dir();

// Opens data_dir()/tarn.db, creating the folders (mode 0700) and migrating it.
MemoryResult<MemoryStore> open();

// Opens the file at `path`, configures the connection and brings the schema to version 2. Each
// script runs in one transaction: a failed script leaves the file at its previous version.
// A file at a later version is opened unchanged.
MemoryResult<MemoryStore> migrate(const std::filesystem::path& path);

// Runs `fn` inside BEGIN IMMEDIATE … COMMIT; any failure rolls back.
template <class F> auto in_transaction(MemoryStore& store, F&& fn) -> decltype(fn()) {
  auto& conn = store.connection();
  if (auto ok = conn.exec("BEGIN IMMEDIATE"); !ok)
    return std::unexpected(MemoryError::db(ok.error()));
  auto result = fn();
  if (!result) {
    (void)conn.exec("ROLLBACK");
    return result;
  }
  if (auto ok = conn.exec("COMMIT"); !ok) {
    (void)conn.exec("ROLLBACK");
    return std::unexpected(MemoryError::db(ok.error()));
  }
  return result;
}

} // namespace tarn::memory
