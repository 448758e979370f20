// The state database against real SQLite files: fresh files, files left at each older schema
// version, interrupted and failing window_state rebuilds, locked and corrupt files, and the
// queries' JSON round trips.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "at_once.hpp"
#include "tarn/db/state_db.hpp"
#include "tarn/json/read.hpp"
#include "test_support.hpp"

namespace tarn::db {
namespace {

using testing::one;
using testing::rows;
using testing::sql;
using testing::TempDir;

// Checks how StateDb::open brings a file to schema version 4 and how the queries read and write it
// afterwards. An open test prepares a file with raw SQL or bytes, opens it, then inspects tables,
// indexes, rows and user_version over separate connections, so it sees what really reached the
// disk. The StateQueries fixture starts from a freshly opened database and mixes calls on it with
// rows written behind its back. The last tests cover the error report's layout and the
// connection's statement cache, without a StateDb.
const std::vector<std::string> kAllTables = {
    "bookmarks",         "breakpoints",    "clipboard_history", "extension_state",
    "global_state",      "hot_exit",       "kv_store",          "recent_files",
    "recent_workspaces", "search_history", "session_data",      "snippets",
    "state_kv",          "tasks_history",  "telemetry_events",  "terminal_sessions",
    "window_state",      "workspace_state"};
// Like the table list, this must stay sorted by name, since the tests compare it position by
// position with an ordered query.
const std::vector<std::string> kAllIndexes = {
    "idx_breakpoints_file", "idx_clipboard_history_created", "idx_extension_state_ext",
    "idx_search_history_created"};

// The name filter drops SQLite's internal tables, such as sqlite_sequence, which are no part of
// the schema.
std::vector<std::string> tables(const std::filesystem::path& db) {
  return rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                  "'sqlite_%' ORDER BY name");
}
// The filter drops the sqlite_autoindex_ entries that SQLite creates by itself for primary keys
// and unique constraints.
std::vector<std::string> indexes(const std::filesystem::path& db) {
  return rows(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
                  "'sqlite_%' ORDER BY name");
}
// SQLite keeps user_version in the file header and reports 0 for a file where nobody has set it.
std::string version(const std::filesystem::path& db) {
  return one(db, "PRAGMA user_version");
}

// For files that need window_state but none of the other version-1 tables. The CHECK limits the
// table to a single row with id 1.
const char* kV1WindowState =
    "CREATE TABLE window_state (id INTEGER PRIMARY KEY CHECK (id = 1), x INTEGER NOT NULL, "
    "y INTEGER NOT NULL, width INTEGER NOT NULL, height INTEGER NOT NULL, is_maximized INTEGER "
    "NOT NULL DEFAULT 0);";

TEST(StateDbOpen, FreshFileGetsTheWholeSchema) {
  TempDir dir;
  // Neither parent folder exists yet, so open has to create both levels.
  const auto path = dir / "nested/deeper/tarn_state.db";
  auto db = StateDb::open(path);
  ASSERT_TRUE(db) << db.error().report();
  EXPECT_EQ(db->path(), path);
  EXPECT_EQ(tables(path), kAllTables);
  EXPECT_EQ(indexes(path), kAllIndexes);
  EXPECT_EQ(version(path), "4");
  // WAL mode is stored in the file, which is why a separate connection can see that open switched
  // it on.
  EXPECT_EQ(one(path, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(rows(path, "SELECT name FROM pragma_table_info('window_state') ORDER BY cid"),
            (std::vector<std::string>{"id", "x", "y", "width", "height", "is_maximized"}));
  // window_state_v4 is the work table of the version-4 rebuild; it has to be gone once it is
  // renamed to window_state.
  EXPECT_EQ(one(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'window_state_v4'"), "0");
}

// Newer files are accepted as they are: version 1000 opens, gains no table and is not lowered to
// 4.
TEST(StateDbOpen, CurrentOrNewerVersionRunsNoSchemaStatement) {
  // Files without any table: a migration would create some.
  for (int v : {4, 5, 1000}) {
    TempDir dir;
    const auto path = dir / "tarn_state.db";
    sql(path, "PRAGMA user_version = " + std::to_string(v));
    auto db = StateDb::open(path);
    ASSERT_TRUE(db) << db.error().report();
    EXPECT_TRUE(tables(path).empty()) << v;
    EXPECT_EQ(version(path), std::to_string(v));
  }
}

TEST(StateDbOpen, NegativeVersionFails) {
  TempDir dir;
  const auto path = dir / "tarn_state.db";
  // user_version is a signed number, so SQLite stores -3 without complaint; the refusal comes from
  // open, before it creates a table.
  sql(path, "PRAGMA user_version = -3");
  auto db = StateDb::open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "query user_version");
  EXPECT_TRUE(tables(path).empty());
}

// The objects each migration creates, by version.
const std::vector<std::vector<std::string>> kObjectsByVersion = {
    {"state_kv", "kv_store", "recent_files", "recent_workspaces", "window_state", "session_data",
     "hot_exit", "telemetry_events"},
    {"workspace_state", "global_state", "extension_state", "search_history", "terminal_sessions",
     "clipboard_history", "breakpoints", "bookmarks"},
    {"snippets", "tasks_history", "idx_search_history_created", "idx_clipboard_history_created",
     "idx_breakpoints_file", "idx_extension_state_ext"},
};

// A file as a build at `version` left it: the CREATE statements of migrations 1..version, taken
// from a fresh file, plus rows that must survive.
void make_old_file(const std::filesystem::path& path, int version) {
  TempDir fresh_dir;
  const auto fresh = fresh_dir / "fresh.db";
  ASSERT_TRUE(StateDb::open(fresh));
  // sqlite_master keeps the CREATE text of each object, so replaying it rebuilds the schema
  // without a second copy here. For version 2 the loop takes the first two lists, 16 tables in
  // all. The lists must keep tables ahead of the indexes built on them.
  std::string batch;
  for (int v = 1; v <= version; ++v)
    for (const auto& name : kObjectsByVersion[static_cast<std::size_t>(v - 1)])
      batch += one(fresh, "SELECT sql FROM sqlite_master WHERE name = '" + name + "'") + ";\n";
  batch += "INSERT INTO window_state VALUES (1, 10, 20, 800, 600, 1);"
           "INSERT INTO recent_files VALUES ('/a', '2024-01-01 00:00:00');";
  // workspace_state exists only from version 2 and snippets only from version 3; inserting earlier
  // would fail the whole batch.
  if (version >= 2)
    batch += "INSERT INTO workspace_state VALUES ('w', 'k', '[1]', 'then');";
  if (version >= 3)
    batch += "INSERT INTO snippets (name, prefix, body) VALUES ('n', 'p', 'b');";
  batch += "PRAGMA user_version = " + std::to_string(version) + ";";
  sql(path, batch);
}

TEST(StateDbOpen, EachOlderVersionMigrates) {
  for (int v : {1, 2, 3}) {
    TempDir dir;
    const auto path = dir / "tarn_state.db";
    make_old_file(path, v);
    // Confirms the starting point, so that the later check for version 4 proves a migration took
    // place.
    EXPECT_EQ(version(path), std::to_string(v));
    auto db = StateDb::open(path);
    ASSERT_TRUE(db) << v << ": " << db.error().report();
    EXPECT_EQ(version(path), "4");
    EXPECT_EQ(tables(path), kAllTables) << v;
    EXPECT_EQ(indexes(path), kAllIndexes) << v;
    // The row has to survive the version-4 rebuild, which replaces the table that held it.
    EXPECT_EQ(one(path, "SELECT * FROM window_state"), "1|10|20|800|600|1") << v;
    EXPECT_EQ(one(path, "SELECT * FROM recent_files"), "/a|2024-01-01 00:00:00");
    // The stored time is the word "then", not a date, so finding it again shows that the migration
    // neither rewrote nor refreshed the column.
    if (v >= 2) {
      EXPECT_EQ(one(path, "SELECT value, updated_at FROM workspace_state"), "[1]|then");
    }
    if (v >= 3) {
      EXPECT_EQ(one(path, "SELECT name, prefix FROM snippets"), "n|p");
    }
  }
}

// A file at version 1 that lacks some version-1 tables does not get them: v1 does not run again.
TEST(StateDbOpen, OnlyLaterMigrationsRun) {
  TempDir dir;
  const auto path = dir / "tarn_state.db";
  sql(path, std::string(kV1WindowState) + "PRAGMA user_version = 1;");
  auto db = StateDb::open(path);
  ASSERT_TRUE(db) << db.error().report();
  // state_kv belongs to version 1 and stays absent; bookmarks belongs to version 2 and is created.
  EXPECT_EQ(one(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'state_kv'"), "0");
  EXPECT_EQ(one(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'bookmarks'"), "1");
}

TEST(StateDbOpen, VersionZeroKeepsExistingTablesUnchanged) {
  TempDir dir;
  const auto path = dir / "tarn_state.db";
  // No version is set, so the file counts as version 0 and every migration runs. Version 2 meets a
  // workspace_state of another shape and must skip it, keeping its single column and its row.
  sql(path, "CREATE TABLE workspace_state (odd TEXT); INSERT INTO workspace_state VALUES ('x');");
  auto db = StateDb::open(path);
  ASSERT_TRUE(db) << db.error().report();
  EXPECT_EQ(rows(path, "SELECT name FROM pragma_table_info('workspace_state')"),
            std::vector<std::string>{"odd"});
  EXPECT_EQ(one(path, "SELECT * FROM workspace_state"), "x");
  EXPECT_EQ(tables(path), kAllTables);
  EXPECT_EQ(version(path), "4");
}

TEST(StateDbMigrationV4, InterruptedDropOnlyRenames) {
  TempDir dir;
  const auto path = dir / "tarn_state.db";
  // The earlier run dropped window_state and stopped before renaming its work table.
  sql(path, "CREATE TABLE window_state_v4 (id INTEGER PRIMARY KEY CHECK (id = 1), x INTEGER NOT "
            "NULL, y INTEGER NOT NULL, width INTEGER NOT NULL, height INTEGER NOT NULL, "
            "is_maximized INTEGER NOT NULL DEFAULT 0);"
            "INSERT INTO window_state_v4 VALUES (1, 5, 6, 7, 8, 0);"
            "PRAGMA user_version = 3;");
  auto db = StateDb::open(path);
  ASSERT_TRUE(db) << db.error().report();
  // These values exist only in the work table. A rebuild that began by dropping or recreating that
  // table would lose the user's only copy.
  EXPECT_EQ(one(path, "SELECT * FROM window_state"), "1|5|6|7|8|0");
  EXPECT_EQ(one(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'window_state_v4'"), "0");
  EXPECT_EQ(version(path), "4");
}

TEST(StateDbMigrationV4, BothTablesKeepTheWorkTablesRows) {
  TempDir dir;
  const auto path = dir / "tarn_state.db";
  // The legacy table may hold ids other than 1 when its CHECK was different.
  sql(path, "CREATE TABLE window_state (id INTEGER PRIMARY KEY, x INTEGER NOT NULL, y INTEGER NOT "
            "NULL, width INTEGER NOT NULL, height INTEGER NOT NULL, is_maximized INTEGER NOT NULL "
            "DEFAULT 0);"
            "INSERT INTO window_state VALUES (1, 100, 100, 100, 100, 1);"
            "CREATE TABLE window_state_v4 (id INTEGER PRIMARY KEY CHECK (id = 1), x INTEGER NOT "
            "NULL, y INTEGER NOT NULL, width INTEGER NOT NULL, height INTEGER NOT NULL, "
            "is_maximized INTEGER NOT NULL DEFAULT 0);"
            "INSERT INTO window_state_v4 VALUES (1, 5, 6, 7, 8, 0);"
            "PRAGMA user_version = 3;");
  auto db = StateDb::open(path);
  ASSERT_TRUE(db) << db.error().report();
  // Both tables hold a row with id 1, and the result is the work table's 5, 6, 7, 8 rather than
  // the legacy row of 100s. Copying the legacy row over it would undo what the earlier run had
  // saved.
  EXPECT_EQ(rows(path, "SELECT * FROM window_state"), std::vector<std::string>{"1|5|6|7|8|0"});
  EXPECT_EQ(one(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'window_state_v4'"), "0");
}

TEST(StateDbMigrationV4, NeitherTableLeavesAnEmptyRebuiltTable) {
  TempDir dir;
  const auto path = dir / "tarn_state.db";
  // With version 3 recorded but no table present, only the version-4 step runs, and it must cope
  // without a source to copy from.
  sql(path, "PRAGMA user_version = 3;");
  auto db = StateDb::open(path);
  ASSERT_TRUE(db) << db.error().report();
  EXPECT_EQ(one(path, "SELECT COUNT(*) FROM window_state"), "0");
  EXPECT_EQ(rows(path, "SELECT name FROM pragma_table_info('window_state') ORDER BY cid").size(),
            6u);
}

TEST(StateDbMigrationV4, FailureRollsBackAndReportsTheStep) {
  TempDir dir;
  const auto path = dir / "tarn_state.db";
  // An index holding the work table's name makes the rebuild fail inside its transaction.
  sql(path, std::string(kV1WindowState) + "INSERT INTO window_state VALUES (1, 1, 2, 3, 4, 0);"
                                          "CREATE INDEX window_state_v4 ON window_state (x);"
                                          "PRAGMA user_version = 3;");
  auto db = StateDb::open(path);
  ASSERT_FALSE(db);
  // The reference points into db, so db has to outlive it.
  const DbError& e = db.error();
  EXPECT_EQ(e.message(), "migration v4");
  // Fatal on purpose: the next check dereferences the pointer.
  ASSERT_NE(e.inner(), nullptr);
  EXPECT_EQ(e.inner()->message(), "create window_state_v4");
  EXPECT_EQ(e.report(), "migration v4\n\nCaused by:\n    0: create window_state_v4\n"
                        "    1: there is already an index named window_state_v4");
  // The old row and version 3 are both still there, so a later open finds the same starting point
  // and can try the rebuild again.
  EXPECT_EQ(one(path, "SELECT * FROM window_state"), "1|1|2|3|4|0");
  EXPECT_EQ(version(path), "3");
}

TEST(StateDbOpen, FailedBatchKeepsEarlierTablesAndRetries) {
  TempDir dir;
  const auto path = dir / "tarn_state.db";
  // The index takes the name of a version-2 table, so version 1 succeeds and version 2 fails.
  sql(path, "CREATE TABLE z (a); CREATE INDEX global_state ON z (a);");
  auto db = StateDb::open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().report(),
            "migration v2\n\nCaused by:\n    there is already an index named global_state");
  // The version-1 tables stay although the recorded version is still 0. The next open therefore
  // starts from version 1 again, which works only as long as its statements tolerate tables that
  // already exist.
  EXPECT_EQ(one(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'state_kv'"), "1");
  EXPECT_EQ(version(path), "0");
  // Once the obstacle is gone, the next open runs v1 again without effect and goes on.
  sql(path, "DROP INDEX global_state;");
  auto again = StateDb::open(path);
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_EQ(version(path), "4");
}

TEST(StateDbOpen, ParentThatIsAFileFails) {
  TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  auto db = StateDb::open(dir / "file" / "tarn_state.db");
  ASSERT_FALSE(db);
  // The message names the parent folder that could not be created, not the database path passed to
  // open.
  EXPECT_EQ(db.error().message(), "failed to create directory " + (dir / "file").string());
  // The number after "os error" depends on the platform, so only the fixed part of the text is
  // looked for.
  EXPECT_NE(db.error().report().find("(os error "), std::string::npos) << db.error().report();
}

TEST(StateDbOpen, PathWithNulOrDirectoryFails) {
  TempDir dir;
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone, it would
  // end after "a".
  auto bad = StateDb::open(dir.path() / std::string("a\0b", 3));
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(bad.error().message().rfind("failed to open database at ", 0), 0u);
  auto a_dir = StateDb::open(dir.path()); // a directory cannot be opened as a database
  ASSERT_FALSE(a_dir);
  EXPECT_EQ(a_dir.error().message(), "failed to open database at " + dir.path().string());
}

TEST(StateDbOpen, CorruptFileFails) {
  TempDir dir;
  const auto path = dir / "tarn_state.db";
  { std::ofstream(path) << std::string(4096, 'Z'); }
  auto db = StateDb::open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().report(), "failed to set pragmas\n\nCaused by:\n    file is not a database");
}

// Cores starting at once on a new profile all open its state: the one that switches the file to
// WAL first makes the others try again, never fail.
TEST(StateDbOpen, OpenersMeetingOnANewFileAllOpenIt) {
  constexpr int kOpeners = 6;
  // The switch to WAL happens once per file, so each round needs a new folder to bring the race
  // about again.
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    const auto path = dir / "tarn_state.db";
    std::vector<std::string> errors(kOpeners);
    // Each opener writes only its own element of a vector sized beforehand, so no lock is needed;
    // the results are checked after the call returns.
    test::run_at_once(kOpeners, [&](int i) {
      if (auto db = StateDb::open(path); !db)
        errors[i] = db.error().report();
    });
    for (int i = 0; i < kOpeners; ++i)
      EXPECT_EQ(errors[i], "") << "round " << round << ", opener " << i;
    EXPECT_EQ(version(path), "4");
    EXPECT_EQ(one(path, "PRAGMA journal_mode"), "wal");
  }
}

TEST(StateDbOpen, WriterOnAnotherConnectionBlocksTheRebuild) {
  TempDir dir;
  const auto path = dir / "tarn_state.db";
  // With WAL already on and version 3 recorded, the rebuild is the only work left for open, so the
  // lock is met there and not earlier.
  sql(path, "PRAGMA journal_mode=WAL; PRAGMA user_version = 3;");
  auto other = Connection::open(path.string());
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes the write lock while WAL still lets others read. Open can thus read the
  // version and fails only when it begins its own transaction.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE; CREATE TABLE held (a);"));
  auto db = StateDb::open(path); // waits out the busy timeout
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "begin migration v4");
  EXPECT_EQ(db.error().causes(), std::vector<std::string>{"database is locked"});
  ASSERT_TRUE(other->exec("COMMIT"));
  EXPECT_EQ(version(path), "3");
  // Once the lock is released, the same file opens, so the failed attempt left nothing in the way.
  auto later = StateDb::open(path);
  ASSERT_TRUE(later) << later.error().report();
}

class StateQueries : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = StateDb::open(path);
    ASSERT_TRUE(opened) << opened.error().report();
    // The database can be opened only once the path is known, so it is held in an optional and
    // moved in here.
    db.emplace(std::move(*opened));
  }
  // Reads the raw column text over another connection, bypassing the JSON decoding in get. The
  // arguments are pasted into the SQL, so they must not contain a single quote.
  std::string stored(const std::string& w, const std::string& k) {
    return one(path, "SELECT value FROM workspace_state WHERE workspace = '" + w + "' AND key = '" +
                         k + "'");
  }
  // Returns nullopt both for a missing row and for a failed read, but a failed read also fails the
  // test.
  std::optional<json::Value> get(const std::string& w, const std::string& k) {
    auto r = db->get_workspace_state(w, k);
    EXPECT_TRUE(r) << r.error().report();
    return r ? *r : std::nullopt;
  }
  // Must stay the first member: path is built from it, and db has to close before the folder is
  // deleted.
  TempDir dir;
  std::filesystem::path path = dir / "tarn_state.db";
  std::optional<StateDb> db;
};

TEST_F(StateQueries, NeverStoredIsNone) {
  EXPECT_EQ(get("w", "k"), std::nullopt);
}

TEST_F(StateQueries, StoredTextIsCompactJson) {
  struct Case {
    json::Value value;
    std::string text;
  };
  // Object keys come out sorted, so b before a is stored as a before b. Control characters are
  // escaped, while the slash and é are stored as they are.
  const std::vector<Case> cases = {
      {json::Value("abc"), "\"abc\""},
      {*json::parse(R"({"b":1,"a":[true,null,-2,1.5]})"), R"({"a":[true,null,-2,1.5],"b":1})"},
      {json::Value(std::string("\n\t\"\x01/é")), "\"\\n\\t\\\"\\u0001/é\""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db->set_workspace_state("w", "k", c.value));
    EXPECT_EQ(stored("w", "k"), c.text);
    EXPECT_EQ(get("w", "k"), c.value);
  }
}

TEST_F(StateQueries, ForeignTextReadsAsJsonStringWhenNotJson) {
  struct Case {
    std::string text;
    json::Value expected;
  };
  // Whitespace around a JSON value is accepted, so "42 " reads as the number 42. Trailing letters
  // or an empty text make it invalid JSON, and the text itself comes back as a string.
  const std::vector<Case> cases = {
      {"abc", json::Value("abc")}, {"42 ", json::Value(42)}, {"\t[1]\r\n", json::Value::array({1})},
      {"42x", json::Value("42x")}, {"", json::Value("")},
  };
  for (const auto& c : cases) {
    auto conn = Connection::open(path.string());
    // Binding the text stores it exactly, tabs and line ends included, with no quoting. OR REPLACE
    // lets each case reuse the same key.
    auto stmt = conn->prepare("INSERT OR REPLACE INTO workspace_state (workspace, key, value) "
                              "VALUES ('w', 'k', ?1)");
    ASSERT_TRUE(stmt->bind_text(1, c.text));
    ASSERT_TRUE(stmt->run());
    EXPECT_EQ(get("w", "k"), c.expected) << c.text;
  }
}

TEST_F(StateQueries, NestingLimitOnRead) {
  // nested(2) gives [[]], so depth counts the arrays inside one another.
  auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  sql(path, "INSERT INTO workspace_state (workspace, key, value) VALUES ('w', '127', '" +
                nested(127) + "'), ('w', '128', '" + nested(128) + "')");
  // At 128 levels the parser gives up, and the read falls back to the raw text as a string instead
  // of failing; 127 levels still parse as an array.
  auto deep = get("w", "128");
  ASSERT_TRUE(deep);
  EXPECT_EQ(*deep, json::Value(nested(128)));
  auto ok = get("w", "127");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->is_array());
}

TEST_F(StateQueries, StoringTwiceKeepsOneRowWithANewTime) {
  ASSERT_TRUE(db->set_workspace_state("w", "k", json::Value(1)));
  // Backdating the row makes the new time visible at once; two writes within the same second could
  // otherwise carry equal times.
  sql(path, "UPDATE workspace_state SET updated_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(db->set_workspace_state("w", "k", json::Value(2)));
  auto r = rows(path, "SELECT value, updated_at FROM workspace_state");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].substr(0, 2), "2|");
  EXPECT_NE(r[0], "2|2000-01-01 00:00:00");
}

TEST_F(StateQueries, NonTextValueFailsTheRead) {
  // A blob is an error, unlike text that is not JSON, which is returned as a string.
  sql(path, "INSERT INTO workspace_state (workspace, key, value) VALUES ('w', 'k', x'00ff')");
  auto r = db->get_workspace_state("w", "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "query get_workspace_state");
}

TEST_F(StateQueries, ReadReusesItsCachedStatement) {
  // Opening and migrating leave nothing in the cache, so the single entry counted below comes from
  // the two reads sharing one statement.
  EXPECT_EQ(db->connection().cached_statements(), 0u);
  (void)db->get_workspace_state("w", "k");
  (void)db->get_workspace_state("w", "k");
  EXPECT_EQ(db->connection().cached_statements(), 1u);
}

TEST_F(StateQueries, RecentListsNewestFirst) {
  EXPECT_TRUE(db->recent(RecentTable::files, 10)->empty());
  EXPECT_TRUE(db->recent(RecentTable::workspaces, 10)->empty());
  // The rows go in out of order, so the result depends on sorting by time; the limit of 2 then
  // cuts off the oldest, /old.
  sql(path, "INSERT INTO recent_files VALUES ('/old', '2023-01-01 00:00:00'), "
            "('/new', '2024-06-01 12:00:00'), ('/mid', '2024-01-01 00:00:00');"
            "INSERT INTO recent_workspaces VALUES ('/w', '2020-01-01 00:00:00');");
  auto files = db->recent(RecentTable::files, 2);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].path, "/new");
  EXPECT_EQ((*files)[0].last_opened, "2024-06-01 12:00:00");
  EXPECT_EQ((*files)[1].path, "/mid");
  EXPECT_TRUE(db->recent(RecentTable::files, 0)->empty());
  // The largest 32-bit limit must act as a plain count and return the one row there is.
  auto ws = db->recent(RecentTable::workspaces, 4294967295u);
  ASSERT_EQ(ws->size(), 1u);
  EXPECT_EQ((*ws)[0].path, "/w");
}

TEST_F(StateQueries, RecentRowWithNullPathFailsTheWholeList) {
  // The NULL row is the older one and sorts last, so the list fails even though a good row comes
  // before it.
  sql(path, "INSERT INTO recent_files VALUES ('/a', '2024-01-01 00:00:00'), "
            "(NULL, '2023-01-01 00:00:00')");
  auto r = db->recent(RecentTable::files, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read recent row");
}

TEST(DbErrorReport, Forms) {
  EXPECT_EQ(DbError("alone").report(), "alone");
  DbError multi("outer", SqliteError{1, "first line\nsecond line"});
  EXPECT_EQ(multi.report(), "outer\n\nCaused by:\n    first line\n    second line");
  DbError chained(
      "top", std::make_shared<const DbError>(DbError("middle", SqliteError{1, "bottom\nnext"})));
  // Two or more causes are numbered from 0. A further line of a cause is indented seven spaces,
  // the width of "    1: ", so it lines up under the text.
  EXPECT_EQ(chained.report(), "top\n\nCaused by:\n    0: middle\n    1: bottom\n       next");
}

TEST(StatementCache, KeepsSixteenMostRecent) {
  TempDir dir;
  auto conn = Connection::open((dir / "c.db").string());
  ASSERT_TRUE(conn);
  // Remembers the compiled statement's address; getting the same one back after the first handle's
  // scope has ended proves reuse.
  sqlite3_stmt* first = nullptr;
  {
    auto s = conn->prepare_cached("SELECT 0");
    ASSERT_TRUE(s);
    first = (*s)->raw();
  }
  {
    auto again = conn->prepare_cached("SELECT 0");
    EXPECT_EQ((*again)->raw(), first); // reused, not compiled again
  }
  // With "SELECT 0" these make 17 different texts, one more than the cache holds.
  for (int i = 1; i <= 16; ++i)
    (void)conn->prepare_cached("SELECT " + std::to_string(i));
  EXPECT_EQ(conn->cached_statements(), 16u); // "SELECT 0" was the least recently used
  // The statement has to be prepared anew after its eviction, and first may now point to a
  // finalized one. Stepping it shows that it works, and the count stays at 16.
  auto s = conn->prepare_cached("SELECT 0");
  EXPECT_EQ(conn->cached_statements(), 16u);
  ASSERT_TRUE((*s)->step());
  EXPECT_EQ((*s)->column_int64(0), 0);
}

} // namespace
} // namespace tarn::db
