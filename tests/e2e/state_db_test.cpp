// The state-database commands and start-up's handling of tarn_state.db through the headless
// driver, with the sqlite3 shell as the outside view.
#include <gtest/gtest.h>

#include "state_support.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

using json::Value;
using state::app_dir;
using state::sqlite;

Value obj(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value(json::Object(members));
}

TEST(StateDbStart, FreshStartCreatesBothDatabases) {
  TempDir home;
  {
    // The inner scope ends the driver before the sqlite3 shell looks, while the home folder lives
    // on.
    Driver d(DriverOptions{home.path()});
    EXPECT_EQ(d.close(), 0);
  }
  const auto state_db = app_dir(home.path()) / "tarn_state.db";
  EXPECT_EQ(sqlite(state_db, "PRAGMA user_version"), "4");
  // SQLite keeps its own tables under names starting with sqlite_, so they are left out. A schema
  // change that adds a table must raise this count, and usually the version above.
  EXPECT_EQ(sqlite(state_db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT "
                             "LIKE 'sqlite_%'"),
            "18");
  // The prefix keeps out the automatic indexes SQLite makes for primary keys and unique columns.
  EXPECT_EQ(sqlite(state_db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name "
                             "LIKE 'idx_%'"),
            "4");
  // WAL mode is recorded in the database file, so a separate connection sees it too.
  EXPECT_EQ(sqlite(state_db, "PRAGMA journal_mode"), "wal");
  // SQLite keeps the text of the CREATE statement, so even a change of spacing inside the
  // parentheses fails here.
  EXPECT_EQ(sqlite(app_dir(home.path()) / "tarn_storage.db",
                   "SELECT sql FROM sqlite_master WHERE name = 'kv_store'"),
            "CREATE TABLE kv_store (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
}

TEST(StateDbCommands, WorkspaceStateRoundTrip) {
  Driver d;
  auto get = [&](const std::string& w, const std::string& k) {
    return d.call("db_get_workspace_state", obj({{"workspace", w}, {"key", k}}));
  };
  auto save = [&](const std::string& w, const std::string& k, const std::string& v) {
    return d.call("db_save_workspace_state", obj({{"workspace", w}, {"key", k}, {"value", v}}));
  };
  // A key that was not saved answers JSON null, not an error.
  EXPECT_EQ(get("w", "never").value(), Value());
  struct Case {
    std::string saved;
    std::string answered; // the compact JSON text of the stored JSON string
  };
  // What comes back is the JSON encoding of the saved string: abc returns with its quotes, five
  // characters for three. Text that looks like JSON is not parsed but escaped as a string. A
  // newline becomes a backslash and n, while é and the slash stay as they are.
  for (const Case& c : std::vector<Case>{{"abc", "\"abc\""},
                                         {R"({"a":1})", R"("{\"a\":1}")"},
                                         {"", "\"\""},
                                         {"é\n/", "\"é\\n/\""}}) {
    // The rows share one key, so from the second on each save must also replace the previous
    // value.
    ASSERT_EQ(save("w", "k", c.saved).value(), Value()) << c.saved;
    EXPECT_EQ(get("w", "k").value(), Value(c.answered)) << c.saved;
  }
  // The same key in another workspace must not disturb the first: workspace and key together name
  // a row.
  ASSERT_TRUE(save("other", "k", "x"));
  EXPECT_EQ(get("w", "k").value(), Value("\"é\\n/\""));
  EXPECT_EQ(d.close(), 0);
  // Without ORDER BY SQLite promises no row order, and the text compared holds both rows.
  EXPECT_EQ(sqlite(app_dir(d.home()) / "tarn_state.db",
                   "SELECT workspace, key, value FROM workspace_state ORDER BY workspace"),
            "other|k|\"x\"\nw|k|\"é\\n/\"");
}

TEST(StateDbCommands, RecentListsNewestFirst) {
  TempDir home;
  {
    // The first start makes the tables that the shell fills below, and shows that empty tables
    // answer empty lists.
    Driver d(DriverOptions{home.path()});
    EXPECT_EQ(d.call("db_get_recent_files", obj({{"limit", 10}})).value(), Value(json::Array{}));
    EXPECT_EQ(d.call("db_get_recent_workspaces", obj({{"limit", 10}})).value(),
              Value(json::Array{}));
    EXPECT_EQ(d.close(), 0);
  }
  // The rows go in as old, new, mid, so neither insertion order nor its reverse gives the expected
  // answer; it has to come from last_opened.
  sqlite(app_dir(home.path()) / "tarn_state.db",
         "INSERT INTO recent_files VALUES ('/old', '2023-01-01 00:00:00'), ('/new', '2024-06-01 "
         "12:00:00'), ('/mid', '2024-01-01 00:00:00');"
         "INSERT INTO recent_workspaces VALUES ('/ws', '2022-02-02 02:02:02');");
  Driver d(DriverOptions{home.path()});
  auto entry = [](const char* path, const char* when) {
    return obj({{"path", path}, {"last_opened", when}});
  };
  // Two of the three rows fit the limit: June 2024, then January 2024; the 2023 row is dropped.
  EXPECT_EQ(d.call("db_get_recent_files", obj({{"limit", 2}})).value(),
            Value(json::Array{entry("/new", "2024-06-01 12:00:00"),
                              entry("/mid", "2024-01-01 00:00:00")}));
  // Zero means no rows, not no limit.
  EXPECT_EQ(d.call("db_get_recent_files", obj({{"limit", 0}})).value(), Value(json::Array{}));
  // 4294967295 is the largest unsigned 32-bit number and is accepted; the loop below shows that
  // one more is refused, as are a negative, a fraction and a number given as text.
  EXPECT_EQ(d.call("db_get_recent_workspaces", obj({{"limit", 4294967295u}})).value(),
            Value(json::Array{entry("/ws", "2022-02-02 02:02:02")}));
  for (const Value& bad : {Value(-1), Value(1.5), Value(4294967296u), Value("3")}) {
    auto r = d.call("db_get_recent_files", obj({{"limit", bad}}));
    ASSERT_FALSE(r) << bad;
    // rfind from position 0 tests for a prefix, which leaves the wording of the reason open.
    EXPECT_EQ(r.error().rfind("invalid args `limit` for command `db_get_recent_files`: ", 0), 0u)
        << r.error();
  }
}

// A row another program wrote with a NULL path fails the whole list with the step's phrase.
TEST(StateDbCommands, ErrorsAnswerTheContextPhrase) {
  TempDir home;
  // A full start has to come first so that the table exists for the insert.
  state::start_once(home.path());
  // SQLite lets a primary key that is not an INTEGER hold NULL unless the column is NOT NULL,
  // which is how such a row can get in.
  sqlite(app_dir(home.path()) / "tarn_state.db",
         "INSERT INTO recent_files VALUES (NULL, '2024-01-01 00:00:00')");
  Driver d(DriverOptions{home.path()});
  EXPECT_EQ(state::error_of(d.call("db_get_recent_files", obj({{"limit", 5}}))), "read recent row");
}

// A newer schema is left alone: no table is made and the version stays.
TEST(StateDbStart, NewerVersionIsUntouched) {
  TempDir home;
  const auto state_db = app_dir(home.path()) / "tarn_state.db";
  // No start has made the folder yet, and the sqlite3 shell does not create missing folders.
  std::filesystem::create_directories(state_db.parent_path());
  sqlite(state_db, "PRAGMA user_version = 9");
  Driver d(DriverOptions{home.path()});
  // The commands still run and fail at their own first statement because the tables are missing.
  // Start-up itself succeeds, as the exit code 0 below shows.
  EXPECT_EQ(
      state::error_of(d.call("db_get_workspace_state", obj({{"workspace", "w"}, {"key", "k"}}))),
      "prepare get_workspace_state");
  EXPECT_EQ(state::error_of(d.call("db_save_workspace_state",
                                   obj({{"workspace", "w"}, {"key", "k"}, {"value", "v"}}))),
            "upsert workspace_state");
  EXPECT_EQ(state::error_of(d.call("db_get_recent_files", obj({{"limit", 1}}))),
            "prepare recent query");
  EXPECT_EQ(d.close(), 0);
  EXPECT_EQ(sqlite(state_db, "PRAGMA user_version"), "9");
  // sqlite_master lists every table and index, so 0 means that nothing was created.
  EXPECT_EQ(sqlite(state_db, "SELECT COUNT(*) FROM sqlite_master"), "0");
}

TEST(StateDbStart, OlderVersionMigratesAtStart) {
  TempDir home;
  const auto state_db = app_dir(home.path()) / "tarn_state.db";
  std::filesystem::create_directories(state_db.parent_path());
  // Version 3 interrupted in the window_state rebuild: only the work table is left.
  sqlite(state_db, "CREATE TABLE window_state_v4 (id INTEGER PRIMARY KEY CHECK (id = 1), x "
                   "INTEGER NOT NULL, y INTEGER NOT NULL, width INTEGER NOT NULL, height INTEGER "
                   "NOT NULL, is_maximized INTEGER NOT NULL DEFAULT 0);"
                   "INSERT INTO window_state_v4 VALUES (1, 1, 2, 3, 4, 1);"
                   "PRAGMA user_version = 3;");
  {
    // Starting and closing is enough; no command is needed to set off the migration.
    Driver d(DriverOptions{home.path()});
    EXPECT_EQ(d.close(), 0);
  }
  EXPECT_EQ(sqlite(state_db, "PRAGMA user_version"), "4");
  // The values 1 to 4 for x, y, width and height differ, so a swap among those columns would show.
  EXPECT_EQ(sqlite(state_db, "SELECT * FROM window_state"), "1|1|2|3|4|1");
  EXPECT_EQ(sqlite(state_db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'window_state_v4'"),
            "0");
}

// Start-up stops when either database cannot be opened, or no data folder can be found.
TEST(StateDbStart, FatalFailures) {
  {
    TempDir home;
    // A SQLite file starts with a fixed header that these bytes lack. The content matters: an
    // empty file would be taken as a new database.
    write_file(app_dir(home.path()) / "tarn_state.db", std::string(4096, 'Z'));
    Driver d(DriverOptions{home.path()});
    EXPECT_EQ(d.close(), 1);
    EXPECT_EQ(d.stderr_text(), "tarn: fatal: failed to initialize tarn-db state database: failed "
                               "to set pragmas\n\nCaused by:\n    file is not a database\n");
  }
  {
    TempDir home;
    // A plain file holds the folder's place, so no database can be created under it. The message
    // names the storage database, not the state database.
    write_file(app_dir(home.path()), "a file where the folder belongs");
    Driver d(DriverOptions{home.path()});
    EXPECT_EQ(d.close(), 1);
    EXPECT_EQ(d.stderr_text(), "tarn: fatal: failed to initialize storage database: Failed to "
                               "open database: unable to open database file\n");
  }
  {
    Driver d(DriverOptions{{}, {{"HOME", ""}, {"XDG_DATA_HOME", ""}}});
    EXPECT_EQ(d.close(), 1);
    EXPECT_EQ(d.stderr_text(), "tarn: fatal: failed to resolve app data dir: unknown path\n");
  }
}

} // namespace
} // namespace tarn::test
