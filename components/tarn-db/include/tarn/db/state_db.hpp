// The application state database "tarn_state.db": opening with its pragmas, the four schema
// migrations keyed by SQLite's user_version (current version 4), and the three queries the core
// runs on it (workspace state read and upsert, the two recent lists). The handle has no lock of
// its own: its connection runs without SQLite's mutex, so callers hold one lock per operation
// (LockedStateDb is the registered form).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarn/db/error.hpp"
#include "tarn/db/sqlite.hpp"
#include "tarn/json/value.hpp"

namespace tarn::db {

template <class T> using DbResult = std::expected<T, DbError>;

inline constexpr std::uint32_t kStateSchemaVersion = 4;

// The two recent lists. The table name comes from this closed set only.
enum class RecentTable { files, workspaces };
const char* table_name(RecentTable table);

struct RecentEntry {
  std::string path;
  std::string last_opened;
};

class StateDb {
public:
  // Creates the parent directory, opens (creating) the file, sets WAL and foreign keys, and
  // migrates to version 4.
  static DbResult<StateDb> open(const std::filesystem::path& path);

  // Brings the schema from the stored version up to `target`; a stored version at or above
  // `target` is left alone.
  DbResult<void> migrate(std::uint32_t target);

  DbResult<std::optional<json::Value>> get_workspace_state(const std::string& workspace,
                                                           const std::string& key);
  DbResult<void> set_workspace_state(const std::string& workspace, const std::string& key,
                                     const json::Value& value);
  DbResult<std::vector<RecentEntry>> recent(RecentTable table, std::uint32_t limit);

  // Probes used by the migrations (exposed for tests).
  DbResult<bool> table_exists(const std::string& name);
  DbResult<std::uint32_t> user_version();

  const std::filesystem::path& path() const { return path_; }
  Connection& connection() { return conn_; }

private:
  StateDb(std::filesystem::path path, Connection conn)
      : path_(std::move(path)), conn_(std::move(conn)) {}
  DbResult<void> migrate_v4();

  std::filesystem::path path_;
  Connection conn_;
};

// The state database behind the one lock every caller holds for a whole operation.
class LockedStateDb {
public:
  explicit LockedStateDb(StateDb db) : db_(std::move(db)) {}
  // Runs `fn(StateDb&)` under the lock.
  template <class F> auto with(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(db_);
  }

private:
  std::mutex mutex_;
  StateDb db_;
};

} // namespace tarn::db
