// The key-value store on real SQLite files: limits, replace, prefix listing with LIKE escapes,
// read failures, a file locked by another connection and a corrupt file.
#include <gtest/gtest.h>

#include <fstream>

#include "tarn/db/kv_store.hpp"
#include "test_support.hpp"

namespace tarn::db {
namespace {

using testing::one;
using testing::sql;
using testing::TempDir;

// Runs StorageDb, the key-value store, against a real SQLite file in a temporary folder. The
// fixture opens a store before the test body, which then calls it and checks the outcome through
// the store itself or through SQL on a second connection. Failures come back as values with a
// message, and the tests compare that text whole, so rewording a message breaks them. The pattern
// test and the open-failure test need no opened store and run without the fixture.
class KvStore : public ::testing::Test {
protected:
  // If the open fails, store stays null; the fatal assertion keeps GoogleTest from running the
  // test body, which would dereference it.
  void SetUp() override {
    auto opened = StorageDb::open(path);
    ASSERT_TRUE(opened) << opened.error();
    store = std::move(*opened);
  }
  std::vector<std::string> keys(const std::string& prefix) {
    std::vector<std::string> out;
    auto r = store->list(prefix);
    EXPECT_TRUE(r) << r.error();
    if (r)
      for (auto& [k, v] : *r)
        out.push_back(k);
    return out;
  }
  // The declaration order matters: path is built from dir, and destruction in reverse order closes
  // store before TempDir deletes the folder.
  TempDir dir;
  std::filesystem::path path = dir / "tarn_storage.db";
  std::unique_ptr<StorageDb> store;
};

TEST_F(KvStore, LimitsCountBytesAndKeyComesFirst) {
  EXPECT_TRUE(store->set(std::string(256, 'k'), std::string(1048576, 'v')));
  EXPECT_EQ(store->set(std::string(257, 'k'), "v").error(),
            "key length exceeds maximum of 256 bytes (got 257 bytes)");
  EXPECT_EQ(store->set("k", std::string(1048577, 'v')).error(),
            "value length exceeds maximum of 1048576 bytes (got 1048577 bytes)");
  EXPECT_EQ(store->set(std::string(300, 'k'), std::string(1048577, 'v')).error(),
            "key length exceeds maximum of 256 bytes (got 300 bytes)");
  // 129 characters would pass a limit counted in characters; at two UTF-8 bytes each they make 258
  // bytes and are refused.
  std::string e_acute_key;
  for (int i = 0; i < 129; ++i)
    e_acute_key += "é"; // 258 bytes
  EXPECT_EQ(store->set(e_acute_key, "v").error(),
            "key length exceeds maximum of 256 bytes (got 258 bytes)");
  // Only the first set left a row, so a refused set writes nothing.
  EXPECT_EQ(one(path, "SELECT COUNT(*) FROM kv_store"), "1");
  // The window-state write applies only the value limit.
  EXPECT_TRUE(store->write(std::string(300, 'w'), "v"));
  EXPECT_EQ(store->write("w", std::string(1048577, 'v')).error(),
            "value length exceeds maximum of 1048576 bytes (got 1048577 bytes)");
}

TEST_F(KvStore, SetReplacesGetAndDelete) {
  // A missing key is a success holding nullopt, not an error.
  EXPECT_EQ(store->get("a").value(), std::nullopt);
  ASSERT_TRUE(store->set("a", "1"));
  ASSERT_TRUE(store->set("a", "2"));
  EXPECT_EQ(store->get("a").value(), std::optional<std::string>("2"));
  EXPECT_EQ(one(path, "SELECT COUNT(*) FROM kv_store"), "1");
  EXPECT_TRUE(store->remove("a"));
  EXPECT_TRUE(store->remove("a"));
  EXPECT_EQ(store->get("a").value(), std::nullopt);
  // An empty key and an empty value are both accepted, and a stored empty string stays distinct
  // from nullopt.
  ASSERT_TRUE(store->set("", ""));
  EXPECT_EQ(store->get("").value(), std::optional<std::string>(""));
  EXPECT_EQ(store->read("").value(), std::optional<std::string>(""));
}

TEST(KvPattern, EscapesLikeCharacters) {
  // The last % is the wildcard added by the function; the _ and % that come from the prefix each
  // get a backslash.
  EXPECT_EQ(like_prefix_pattern("a_b%"), "a\\_b\\%%");
  EXPECT_EQ(like_prefix_pattern(""), "%");
  EXPECT_EQ(like_prefix_pattern("x\\"), "x\\\\%");
}

TEST_F(KvStore, ListMatchesPrefixLiterally) {
  for (const char* k : {"a_1", "ab", "AB.x", "50%off", "500", "x\\y", "x", "xy", "tarn.windowState",
                        "tarn.other", "B", "a"})
    ASSERT_TRUE(store->set(k, std::string("v-") + k));
  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
  };
  // The lists are compared in order, which is byte order: % (0x25) sorts before 0 (0x30), and
  // capitals before small letters. Without escaping, "a_" would also match "ab", and "50%" would
  // also match "500".
  const std::vector<Case> cases = {
      {"",
       {"50%off", "500", "AB.x", "B", "a", "a_1", "ab", "tarn.other", "tarn.windowState", "x",
        "x\\y", "xy"}},
      {"a_", {"a_1"}},
      {"50%", {"50%off"}},
      {"x\\", {"x\\y"}},
      {"ab", {"AB.x", "ab"}}, // ASCII letters match without regard to case
      {"tarn.", {"tarn.other", "tarn.windowState"}},
      {"zzz", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keys(c.prefix), c.keys) << c.prefix;
  auto pairs = store->list("a_");
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->at(0), std::make_pair(std::string("a_1"), std::string("v-a_1")));
}

// A value another program stored as a blob cannot be read as text: the read reports it.
TEST_F(KvStore, UnreadableValueIsAnErrorNotNull) {
  sql(path, "INSERT INTO kv_store VALUES ('bin', x'00ff')");
  auto r = store->get("bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid column type Blob at index: 0, name: value");
  // One unreadable row fails the whole listing. The index differs from the one above because list
  // reads the value as its second column.
  auto list = store->list("");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "Invalid column type Blob at index: 1, name: value");
}

// The failing get depends on the journal mode: an exclusive transaction shuts out readers under a
// rollback journal, but not under WAL.
TEST_F(KvStore, LockedBySecondConnection) {
  ASSERT_TRUE(store->set("k", "old"));
  auto other = Connection::open(path.string());
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("BEGIN EXCLUSIVE"));
  // Each waits out the busy timeout, then fails; the connection stays usable.
  EXPECT_EQ(store->set("k", "new").error(), "Failed to set key 'k': database is locked");
  EXPECT_EQ(store->remove("k").error(), "Failed to delete key 'k': database is locked");
  EXPECT_EQ(store->get("k").error(), "database is locked");
  ASSERT_TRUE(other->exec("COMMIT"));
  EXPECT_EQ(store->get("k").value(), std::optional<std::string>("old"));
  EXPECT_TRUE(store->set("k", "new"));
}

TEST(KvStoreOpen, CorruptFileAndMissingFolder) {
  TempDir dir;
  const auto path = dir / "tarn_storage.db";
  { std::ofstream(path) << std::string(4096, 'Z'); }
  // SQLite reads the file header only when it first needs it, so a corrupt file passes the open
  // call and fails at the first statement, the table creation.
  auto corrupt = StorageDb::open(path);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error(), "Failed to create table: file is not a database");
  auto missing = StorageDb::open(dir / "no/such/dir/tarn_storage.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open database: unable to open database file");
}

} // namespace
} // namespace tarn::db
