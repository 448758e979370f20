// Opening and migrating tarn_state.db, and its queries.
#include "tarn/db/state_db.hpp"

#include <limits>
#include <system_error>

#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::db {
namespace {

constexpr const char* kMigrationV1 = R"sql(
CREATE TABLE IF NOT EXISTS state_kv (
  scope TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (scope, key)
);
CREATE TABLE IF NOT EXISTS kv_store (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS recent_files (
  path TEXT PRIMARY KEY,
  last_opened TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS recent_workspaces (
  path TEXT PRIMARY KEY,
  last_opened TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS window_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  x INTEGER NOT NULL,
  y INTEGER NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  is_maximized INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS session_data (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  payload TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS hot_exit (
  path TEXT PRIMARY KEY,
  content TEXT NOT NULL,
  cursor_line INTEGER NOT NULL DEFAULT 0,
  cursor_column INTEGER NOT NULL DEFAULT 0,
  is_untitled INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS telemetry_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_name TEXT NOT NULL,
  classification TEXT NOT NULL,
  payload TEXT NOT NULL,
  timestamp TEXT NOT NULL
);
)sql";

// IF NOT EXISTS matters in these batches: they run outside a transaction and the version is stored
// only at the very end, so a run that stops halfway starts again from the top and meets tables it
// has already made.
constexpr const char* kMigrationV2 = R"sql(
CREATE TABLE IF NOT EXISTS workspace_state (
  workspace TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (workspace, key)
);
CREATE TABLE IF NOT EXISTS global_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS extension_state (
  extension_id TEXT NOT NULL,
  scope TEXT NOT NULL DEFAULT 'global',
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (extension_id, scope, key)
);
CREATE TABLE IF NOT EXISTS search_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  query TEXT NOT NULL,
  is_regex INTEGER NOT NULL DEFAULT 0,
  is_case INTEGER NOT NULL DEFAULT 0,
  is_word INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS terminal_sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL DEFAULT '',
  shell_path TEXT NOT NULL DEFAULT '',
  cwd TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  closed_at TEXT
);
CREATE TABLE IF NOT EXISTS clipboard_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS breakpoints (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  file_path TEXT NOT NULL,
  line INTEGER NOT NULL,
  column INTEGER,
  condition TEXT,
  hit_count TEXT,
  log_message TEXT,
  is_enabled INTEGER NOT NULL DEFAULT 1,
  UNIQUE (file_path, line)
);
CREATE TABLE IF NOT EXISTS bookmarks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  file_path TEXT NOT NULL,
  line INTEGER NOT NULL,
  label TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (file_path, line)
);
)sql";

// The indexes at the end belong to tables from kMigrationV2, so this batch cannot run before that
// one.
constexpr const char* kMigrationV3 = R"sql(
CREATE TABLE IF NOT EXISTS snippets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  prefix TEXT NOT NULL,
  body TEXT NOT NULL,
  language TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT 'user',
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS tasks_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_name TEXT NOT NULL,
  task_type TEXT NOT NULL DEFAULT '',
  exit_code INTEGER,
  started_at TEXT NOT NULL DEFAULT (datetime('now')),
  finished_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_search_history_created ON search_history (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_clipboard_history_created ON clipboard_history (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_breakpoints_file ON breakpoints (file_path);
CREATE INDEX IF NOT EXISTS idx_extension_state_ext ON extension_state (extension_id);
)sql";

// Has the same columns and constraint as window_state in kMigrationV1. CHECK (id = 1) on the
// primary key limits the table to a single row.
constexpr const char* kCreateWindowStateV4 = R"sql(
CREATE TABLE IF NOT EXISTS window_state_v4 (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  x INTEGER NOT NULL,
  y INTEGER NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  is_maximized INTEGER NOT NULL DEFAULT 0
);
)sql";

// OR IGNORE skips a row whose id is already present, so a row left in the work table by an earlier
// run wins over the legacy one. The drop comes after the copy and frees the name for the rename.
constexpr const char* kCopyAndDropWindowState = R"sql(
INSERT OR IGNORE INTO window_state_v4 (id, x, y, width, height, is_maximized)
  SELECT id, x, y, width, height, is_maximized FROM window_state;
DROP TABLE window_state;
)sql";

constexpr const char* kRenameWindowStateV4 = "ALTER TABLE window_state_v4 RENAME TO window_state;";

constexpr const char* kSelectWorkspaceState =
    "SELECT value FROM workspace_state WHERE workspace = ?1 AND key = ?2";
// The conflict branch sets updated_at itself, because a column default applies only to inserted
// rows. excluded.value is the value that the insert tried to write.
constexpr const char* kUpsertWorkspaceState =
    "INSERT INTO workspace_state (workspace, key, value, updated_at)\n"
    "VALUES (?1, ?2, ?3, datetime('now'))\n"
    "ON CONFLICT(workspace, key) DO UPDATE SET value = excluded.value, updated_at = "
    "datetime('now')";

// T cannot be deduced from the arguments, so callers name the result type, as in fail<void>(...).
template <class T> DbResult<T> fail(std::string context, SqliteError e) {
  return std::unexpected(DbError(std::move(context), std::move(e)));
}

} // namespace

// SQL cannot take a table name as a bound parameter, so recent joins this result into its query
// text. Returning fixed literals keeps caller-supplied text out of that SQL. The final return
// covers an enum value outside the two cases.
const char* table_name(RecentTable table) {
  switch (table) {
  case RecentTable::files:
    return "recent_files";
  case RecentTable::workspaces:
    return "recent_workspaces";
  }
  return "recent_files";
}

DbResult<StateDb> StateDb::open(const std::filesystem::path& path) {
  // A bare file name has an empty parent path, and then there is no directory to create.
  if (auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec || !std::filesystem::is_directory(parent, ec)) {
      // When the path is not a directory but no error code was set, one is filled in so that the
      // IoError has a reason to print.
      if (!ec)
        ec = std::make_error_code(std::errc::not_a_directory);
      return std::unexpected(
          DbError("failed to create directory " + parent.string(), IoError::from(ec)));
    }
  }
  auto conn = Connection::open(path.string());
  if (!conn)
    return fail<StateDb>("failed to open database at " + path.string(), conn.error());
  if (auto r = conn->exec_retrying_busy("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"); !r)
    return fail<StateDb>("failed to set pragmas", r.error());
  StateDb db(path, std::move(*conn));
  // A failed migration returns only the error, so no caller gets a StateDb whose schema is
  // incomplete.
  if (auto r = db.migrate(kStateSchemaVersion); !r)
    return std::unexpected(std::move(r.error()));
  return db;
}

DbResult<bool> StateDb::table_exists(const std::string& name) {
  auto stmt =
      conn_.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!stmt)
    return fail<bool>("query sqlite_master", stmt.error());
  if (auto r = stmt->bind_text(1, name); !r)
    return fail<bool>("query sqlite_master", r.error());
  auto row = stmt->step();
  if (!row)
    return fail<bool>("query sqlite_master", row.error());
  // COUNT(*) yields one row even when nothing matches, so a missing table shows up as 0, and
  // having no row at all is treated as an error.
  if (!*row)
    return fail<bool>("query sqlite_master", SqliteError{SQLITE_DONE, "Query returned no rows"});
  return stmt->column_int64(0) > 0;
}

DbResult<std::uint32_t> StateDb::user_version() {
  auto stmt = conn_.prepare("PRAGMA user_version");
  if (!stmt)
    return fail<std::uint32_t>("query user_version", stmt.error());
  auto row = stmt->step();
  if (!row)
    return fail<std::uint32_t>("query user_version", row.error());
  if (!*row)
    return fail<std::uint32_t>("query user_version",
                               SqliteError{SQLITE_DONE, "Query returned no rows"});
  std::int64_t v = stmt->column_int64(0);
  // SQLite stores user_version as a signed 32-bit number, so it can be negative. A plain cast
  // would turn -1 into 4294967295, and migrate would then take the database for an up-to-date one.
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
    return fail<std::uint32_t>(
        "query user_version",
        SqliteError{SQLITE_MISMATCH, "Integer " + std::to_string(v) + " out of range at index 0"});
  return static_cast<std::uint32_t>(v);
}

// Runs the steps after the stored version, up to target. With 2 stored and a target of 4, it runs
// kMigrationV3, then migrate_v4, then stores 4. A database at or above target is left as it is, so
// a newer schema is not downgraded.
DbResult<void> StateDb::migrate(std::uint32_t target) {
  auto stored = user_version();
  if (!stored)
    return std::unexpected(std::move(stored.error()));
  const std::uint32_t v = *stored;
  if (v >= target)
    return {};
  const char* batches[] = {kMigrationV1, kMigrationV2, kMigrationV3};
  // A new version needs its own step here and a higher bound than 4. If only the target rose to 5,
  // the loop would still end after step 4 and 5 would be stored all the same.
  for (std::uint32_t step = v + 1; step <= target && step <= 4; ++step) {
    if (step <= 3) {
      if (auto r = conn_.exec(batches[step - 1]); !r)
        return fail<void>("migration v" + std::to_string(step), r.error());
    } else if (auto r = migrate_v4(); !r) {
      return r;
    }
  }
  if (auto r = conn_.exec("PRAGMA user_version = " + std::to_string(target)); !r)
    return fail<void>("set user_version", r.error());
  return {};
}

// Rebuilds window_state through window_state_v4 in one transaction. A run that dropped the old
// table but stopped before the rename is finished by renaming the work table.
DbResult<void> StateDb::migrate_v4() {
  // The two flags choose the path. With only the work table, the rename is all that is left to do;
  // with a legacy table, its row is copied and the table dropped first; with neither, an empty
  // table is created and renamed.
  auto legacy = table_exists("window_state");
  if (!legacy)
    return std::unexpected(std::move(legacy.error()));
  auto work = table_exists("window_state_v4");
  if (!work)
    return std::unexpected(std::move(work.error()));
  // IMMEDIATE takes the write lock at once, so a conflict with another writer shows up here and
  // not in the middle of the rebuild.
  if (auto r = conn_.exec("BEGIN IMMEDIATE"); !r)
    return fail<void>("begin migration v4", r.error());

  // The work sits in a lambda so that each early return in it reaches the single ROLLBACK below.
  auto body = [&]() -> DbResult<void> {
    if (*work && !*legacy) {
      if (auto r = conn_.exec(kRenameWindowStateV4); !r)
        return fail<void>("rename window_state_v4 after interrupted drop", r.error());
      return {};
    }
    if (auto r = conn_.exec(kCreateWindowStateV4); !r)
      return fail<void>("create window_state_v4", r.error());
    if (*legacy) {
      if (auto r = conn_.exec(kCopyAndDropWindowState); !r)
        return fail<void>("copy and drop legacy window_state", r.error());
    }
    auto present = table_exists("window_state_v4");
    if (!present)
      return std::unexpected(std::move(present.error()));
    if (*present) {
      if (auto r = conn_.exec(kRenameWindowStateV4); !r)
        return fail<void>("rename window_state_v4", r.error());
    }
    return {};
  };

  // The result of ROLLBACK is ignored so that the error that stopped the work is the one reported.
  if (auto r = body(); !r) {
    (void)conn_.exec("ROLLBACK");
    // The failed step's DbError becomes the source of this one, so report prints "migration v4"
    // and lists beneath it the step's context as cause 0 and the SQLite message as cause 1.
    return std::unexpected(
        DbError("migration v4", std::make_shared<const DbError>(std::move(r.error()))));
  }
  if (auto r = conn_.exec("COMMIT"); !r)
    return fail<void>("commit migration v4", r.error());
  return {};
}

// An empty optional means that no row exists for this workspace and key. The pair is the table's
// primary key, so one step is enough to read the answer.
DbResult<std::optional<json::Value>> StateDb::get_workspace_state(const std::string& workspace,
                                                                  const std::string& key) {
  using Out = std::optional<json::Value>;
  auto stmt = conn_.prepare_cached(kSelectWorkspaceState);
  if (!stmt)
    return fail<Out>("prepare get_workspace_state", stmt.error());
  const char* ctx = "query get_workspace_state";
  if (auto r = (*stmt)->bind_text(1, workspace); !r)
    return fail<Out>(ctx, r.error());
  if (auto r = (*stmt)->bind_text(2, key); !r)
    return fail<Out>(ctx, r.error());
  auto row = (*stmt)->step();
  if (!row)
    return fail<Out>(ctx, row.error());
  if (!*row)
    return Out{};
  auto text = (*stmt)->column_text(0);
  if (!text)
    return fail<Out>(ctx, text.error());
  // Text that is not JSON (written by another program) comes back as a JSON string.
  if (auto parsed = json::parse(*text))
    return Out(std::move(*parsed));
  return Out(json::Value(std::move(*text)));
}

DbResult<void> StateDb::set_workspace_state(const std::string& workspace, const std::string& key,
                                            const json::Value& value) {
  std::string text;
  // Serializing comes before any SQL, so a value that cannot be written leaves the stored one
  // untouched. The exception is turned into a DbError because callers expect failures as return
  // values.
  try {
    text = json::to_string(value);
  } catch (const std::exception& e) {
    return std::unexpected(DbError("serialize workspace state", JsonError{e.what()}));
  }
  const char* ctx = "upsert workspace_state";
  auto stmt = conn_.prepare(kUpsertWorkspaceState);
  if (!stmt)
    return fail<void>(ctx, stmt.error());
  if (auto r = stmt->bind_text(1, workspace); !r)
    return fail<void>(ctx, r.error());
  if (auto r = stmt->bind_text(2, key); !r)
    return fail<void>(ctx, r.error());
  if (auto r = stmt->bind_text(3, text); !r)
    return fail<void>(ctx, r.error());
  if (auto r = stmt->run(); !r)
    return fail<void>(ctx, r.error());
  return {};
}

// Returns the latest entries first. last_opened is text, but the format of datetime('now') runs
// from year down to second with fixed widths, so text order is also time order. An error on any
// row drops the whole list.
DbResult<std::vector<RecentEntry>> StateDb::recent(RecentTable table, std::uint32_t limit) {
  using Out = std::vector<RecentEntry>;
  std::string sql = std::string("SELECT path, last_opened FROM ") + table_name(table) +
                    " ORDER BY last_opened DESC LIMIT ?1";
  auto stmt = conn_.prepare(sql);
  if (!stmt)
    return fail<Out>("prepare recent query", stmt.error());
  // SQLite reads a negative LIMIT as no limit. A uint32_t widened to 64 bits is never negative,
  // and 0 gives an empty list.
  if (auto r = stmt->bind_int64(1, limit); !r)
    return fail<Out>("query recent", r.error());
  Out out;
  for (;;) {
    auto row = stmt->step();
    if (!row)
      return fail<Out>("read recent row", row.error());
    if (!*row)
      break;
    auto path = stmt->column_text(0);
    if (!path)
      return fail<Out>("read recent row", path.error());
    auto when = stmt->column_text(1);
    if (!when)
      return fail<Out>("read recent row", when.error());
    out.push_back(RecentEntry{std::move(*path), std::move(*when)});
  }
  return out;
}

} // namespace tarn::db
