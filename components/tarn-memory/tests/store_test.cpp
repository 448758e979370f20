// The memory database file: location, folders, schema scripts and their migration, checked with
// the sqlite3 shell on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "at_once.hpp"
#include "support.hpp"
#include "tarn/memory/operations.hpp"
#include "tarn/memory/store.hpp"

namespace tarn::memory {
namespace {

using testing::EnvGuard;
using testing::sqlite_cli;
using testing::TempDir;

// Runs open() and migrate() on real files in scratch folders, then reads the result back through
// the sqlite3 shell, so a check does not lean on the library's own connection. Most tests first
// shape a starting state (environment variables, a version 1 file, a corrupt file), make the call,
// then compare user_version and the list of schema objects. The query below and the list after it
// belong together as question and answer. The last two tests put several threads on one database
// file and check that no call fails and no row is doubled.
constexpr const char* kAllObjects =
    "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE name NOT LIKE "
    "'sqlite_%' AND name NOT LIKE '%fts_%' ORDER BY name)";
// Sorted by name because the inner select orders it. In LIKE an underscore stands for exactly one
// character, so '%fts_%' drops a name such as memories_fts_data but keeps memories_fts, where
// nothing follows "fts". A new table, index or trigger in either script has to be added here at
// its sorted place.
constexpr const char* kExpectedObjects =
    "idx_memories_ns,idx_sag_chunks_doc,idx_sag_ee_entity,idx_sag_ee_event,idx_sag_events_chunk,"
    "memories,memories_ad,memories_ai,memories_au,memories_fts,sag_chunks,sag_docs,sag_entities,"
    "sag_entities_ad,sag_entities_ai,sag_entities_fts,sag_event_entities,sag_events,"
    "sag_events_ad,sag_events_ai,sag_events_fts";

TEST(MemorySchema, ScriptsAndPragmasHaveTheirExactSizes) {
  // The sizes count every byte, so even a changed space or comment in a script fails here. Files
  // already migrated keep the old text, so a schema change belongs in a further script.
  EXPECT_EQ(kPragmasFirst.size(), 138u);
  EXPECT_EQ(kPragmasSecond.size(), 52u);
  EXPECT_EQ(kSchemaV1.size(), 1041u);
  EXPECT_EQ(kSchemaV2.size(), 1911u);
  EXPECT_EQ(std::count(kSchemaV1.begin(), kSchemaV1.end(), '\n'), 23);
  EXPECT_EQ(std::count(kSchemaV2.begin(), kSchemaV2.end(), '\n'), 46);
  // Setting the version is the last statement of each script, so a file carries the new number
  // only after everything before it has run.
  EXPECT_TRUE(kSchemaV1.ends_with("PRAGMA user_version = 1;\n"));
  EXPECT_TRUE(kSchemaV2.ends_with("PRAGMA user_version = 2;\n"));
}

TEST(MemoryOpen, CreatesMissingDataDirPrivateAndMigratesToVersion2) {
  TempDir tmp;
  EnvGuard env;
  // Two missing levels, so that the mode check further down covers the parent folder as well as
  // the data folder itself.
  const auto dir = tmp.path() / "a" / "b";
  env.set("TARN_DATA_DIR", dir.string());
  auto store = open();
  ASSERT_TRUE(store) << store.error().message();
  const auto db = dir / "tarn.db";
  EXPECT_EQ(sqlite_cli(db, "PRAGMA user_version"), "2");
  EXPECT_EQ(sqlite_cli(db, kAllObjects), kExpectedObjects);
  // WAL mode is stored in the database file, so a separate shell process can see it. Foreign keys
  // and the busy timeout belong to one connection, which is why they are asked of the store's own
  // connection below.
  EXPECT_EQ(sqlite_cli(db, "PRAGMA journal_mode"), "wal");
  // The stored definitions are the scripts' own text.
  const auto between = [](std::string_view script, std::string_view from, std::string_view to) {
    // Cuts from the first `from` up to, but not including, the next `to`, so the line feed that
    // ends the statement stays in the piece. The comparisons add back what the shell's answer
    // lacks: a line feed, and for sqlite_master also the semicolon, which SQLite does not store.
    const auto a = script.find(from);
    return std::string(script.substr(a, script.find(to, a) - a));
  };
  EXPECT_EQ(sqlite_cli(db, ".schema sag_docs") + "\n",
            between(kSchemaV2, "CREATE TABLE sag_docs", "CREATE TABLE sag_chunks"));
  EXPECT_EQ(sqlite_cli(db, "SELECT sql FROM sqlite_master WHERE name='memories_au'") + ";\n",
            between(kSchemaV1, "CREATE TRIGGER memories_au", "PRAGMA"));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: all rights for the owner, none
  // for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The connection itself runs with foreign keys on and the busy timeout.
  auto& conn = store->connection();
  auto fk = conn.prepare("PRAGMA foreign_keys");
  // step() has to deliver a row before a column can be read, so both the prepare and the step are
  // asserted first.
  ASSERT_TRUE(fk && *fk->step());
  EXPECT_EQ(fk->column_int64(0), 1);
  auto busy = conn.prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(busy && *busy->step());
  EXPECT_EQ(busy->column_int64(0), 5000);
}

TEST(MemoryOpen, LocationFromTheEnvironment) {
  TempDir tmp;
  EnvGuard env;
  // Empty TARN_DATA_DIR: $HOME/.tarn.
  env.set("TARN_DATA_DIR", "");
  env.set("HOME", tmp.path().string());
  ASSERT_EQ(data_dir().value(), tmp.path() / ".tarn");
  ASSERT_TRUE(open());
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / ".tarn" / "tarn.db"));

  // Neither variable: no fallback anywhere.
  env.set("TARN_DATA_DIR", std::nullopt);
  // nullopt stands for a variable that is not set, a different case from the one set to "" that is
  // tried next.
  env.set("HOME", std::nullopt);
  auto none = open();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no home dir (set $HOME or $TARN_DATA_DIR)");

  // An empty HOME: ".tarn" relative to the working directory.
  env.set("HOME", "");
  const auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process. It is put back right after open() and
  // before the assertion, because a failing ASSERT leaves the test at once and later tests would
  // run in a folder that is about to be deleted.
  std::filesystem::current_path(tmp.path());
  auto rel = open();
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(sqlite_cli(tmp.path() / ".tarn" / "tarn.db", "PRAGMA user_version"), "2");

  // A data folder that cannot be created is an io error.
  std::ofstream(tmp.path() / "file") << "x";
  // "file" is a regular file, so making a folder below it fails with ENOTDIR, which is 20 on
  // Linux.
  env.set("TARN_DATA_DIR", (tmp.path() / "file" / "sub").string());
  auto blocked = open();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "io: Not a directory (os error 20)");
}

TEST(MemoryMigrate, Version1FileKeepsItsRowsAndGainsTheDocumentTables) {
  TempDir tmp;
  const auto db = tmp.path() / "tarn.db";
  sqlite_cli(db, std::string(kSchemaV1) + "INSERT INTO memories(ns,content,created_at,updated_at) "
                                          "VALUES('fact','kept row',1,1);");
  // Confirms the starting point: without it, a file that was never at version 1 could pass the
  // later checks.
  ASSERT_EQ(sqlite_cli(db, "PRAGMA user_version"), "1");
  ASSERT_TRUE(migrate(db));
  EXPECT_EQ(sqlite_cli(db, "PRAGMA user_version"), "2");
  EXPECT_EQ(sqlite_cli(db, "SELECT ns||'|'||content FROM memories"), "fact|kept row");
  EXPECT_EQ(sqlite_cli(db, "SELECT count(*) FROM sag_docs"), "0");
  EXPECT_EQ(sqlite_cli(db, kAllObjects), kExpectedObjects);
}

TEST(MemoryMigrate, VersionsAtOrAboveTwoAreLeftAloneAndNegativeRunsBothScripts) {
  TempDir tmp;
  const auto later = tmp.path() / "later.db";
  // 7 is above the newest script, so migrate() must succeed without touching the file.
  sqlite_cli(later, "CREATE TABLE other(x); PRAGMA user_version = 7;");
  ASSERT_TRUE(migrate(later));
  EXPECT_EQ(sqlite_cli(later, "PRAGMA user_version"), "7");
  // Unfiltered, unlike kAllObjects, so any object added by a script would show up beside "other".
  EXPECT_EQ(sqlite_cli(later, "SELECT group_concat(name) FROM sqlite_master"), "other");

  const auto negative = tmp.path() / "negative.db";
  // user_version is a signed number. -3 lies below 1, so both scripts run and the file ends at 2
  // like a new one.
  sqlite_cli(negative, "PRAGMA user_version = -3;");
  ASSERT_TRUE(migrate(negative));
  EXPECT_EQ(sqlite_cli(negative, "PRAGMA user_version"), "2");
  EXPECT_EQ(sqlite_cli(negative, kAllObjects), kExpectedObjects);
}

TEST(MemoryMigrate, FailedScriptRollsBackAndRunsCleanlyOnceRepaired) {
  TempDir tmp;
  const auto db = tmp.path() / "tarn.db";
  // A version-1 file with a stray table in the way of the second script.
  sqlite_cli(db, std::string(kSchemaV1) + "CREATE TABLE sag_events(x);");
  auto failed = migrate(db);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "db: table sag_events already exists");
  // The version and the tables are undone together. If the number had moved to 2 without its
  // tables, the next call would skip the script for good.
  EXPECT_EQ(sqlite_cli(db, "PRAGMA user_version"), "1");
  // Nothing of the failed script stayed behind.
  EXPECT_EQ(sqlite_cli(db, "SELECT count(*) FROM sqlite_master WHERE name='sag_docs'"), "0");
  sqlite_cli(db, "DROP TABLE sag_events;");
  // The file still says 1, so this call starts the second script again from its beginning.
  ASSERT_TRUE(migrate(db));
  EXPECT_EQ(sqlite_cli(db, "PRAGMA user_version"), "2");
}

TEST(MemoryMigrate, CorruptFileIsADbError) {
  TempDir tmp;
  const auto db = tmp.path() / "tarn.db";
  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before migrate() opens it. The file must not be empty, since SQLite takes a zero-length file
  // for a new database.
  std::ofstream(db) << std::string(8192, 'Z');
  auto r = migrate(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "db: file is not a database");
}

// Openers that meet on a new file (or on one a script behind) each wait for the one migrating
// and then find the schema in place: none of them runs a script a second time.
TEST(MemoryConcurrency, OpenersMeetingOnAFileToMigrateAllSucceed) {
  constexpr int kRounds = 8, kOpeners = 6;
  for (const bool from_v1 : {false, true}) {
    for (int round = 0; round < kRounds; ++round) {
      // A fresh folder each round, because the race for the migration can happen only once per
      // file.
      TempDir tmp;
      const auto db = tmp.path() / "tarn.db";
      if (from_v1)
        sqlite_cli(db, std::string(kSchemaV1));
      // One slot per opener, sized before the threads start. Each thread writes just its own
      // element, so no lock is needed.
      std::vector<std::string> errors(kOpeners);
      test::run_at_once(kOpeners, [&](int i) {
        if (auto store = migrate(db); !store)
          errors[i] = store.error().message();
      });
      for (int i = 0; i < kOpeners; ++i)
        EXPECT_EQ(errors[i], "") << (from_v1 ? "from version 1" : "new file") << ", round " << round
                                 << ", opener " << i;
      EXPECT_EQ(sqlite_cli(db, "PRAGMA user_version"), "2");
      EXPECT_EQ(sqlite_cli(db, kAllObjects), kExpectedObjects);
    }
  }
}

TEST(MemoryConcurrency, TwoConnectionsStoringTheSameItemsLeaveOneRowEach) {
  TempDir tmp;
  EnvGuard env;
  env.set("TARN_DATA_DIR", tmp.path().string());
  // Creates and migrates the file up front, so the two writers compete over rows and not over the
  // schema.
  ASSERT_TRUE(open());
  constexpr int kItems = 200;
  std::atomic<int> failures{0};
  auto writer = [&] {
    // Opened inside the thread, which gives each writer a connection of its own.
    auto store = open();
    if (!store) {
      ++failures;
      return;
    }
    for (int i = 0; i < kItems; ++i) {
      // Both writers store the same 200 texts, so 400 calls have to leave 200 rows.
      if (!remember_unique(*store, "fact", "item " + std::to_string(i), std::nullopt, 0.5))
        ++failures;
      // i % 10 gives ten texts, each stored 20 times by each writer, 40 calls in all. The first
      // call inserts with 0.1 and the other 39 add 0.01 each: 0.1 + 0.39 = 0.49. One lost update
      // would leave a lesson at 0.48 and make the DISTINCT query below return a second value.
      if (!remember(*store, "lesson", "lesson " + std::to_string(i % 10), std::nullopt, 0.1, 0.01))
        ++failures;
    }
  };
  std::thread a(writer), b(writer);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  const auto db = tmp.path() / "tarn.db";
  EXPECT_EQ(sqlite_cli(db, "SELECT count(*) FROM memories WHERE ns='fact'"),
            std::to_string(kItems));
  EXPECT_EQ(sqlite_cli(db, "SELECT count(DISTINCT content)||'/'||count(*) FROM memories "
                           "WHERE ns='lesson'"),
            "10/10");
  // Every lesson was reinforced 2*20-1 times from 0.1 in steps of 0.01.
  EXPECT_EQ(sqlite_cli(db, "SELECT DISTINCT round(importance, 2) FROM memories WHERE ns='lesson'"),
            "0.49");
}

} // namespace
} // namespace tarn::memory
