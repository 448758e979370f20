// Memory operations on a real database file: identity, reinforcement, pinning, forgetting, the
// listing order and the full-text query builder.
#include <gtest/gtest.h>

#include "support.hpp"
#include "tarn/memory/operations.hpp"

namespace tarn::memory {
namespace {

using testing::sqlite_cli;
using testing::TempDir;

// Runs each memory operation on a new database in a temporary folder and compares the result with
// what the sqlite3 shell reads from the same file. The shell also prepares states that the
// operations do not produce themselves, such as old timestamps, fixed sort keys or values of the
// wrong type. Calls to value() throw on an error result, so an unexpected failure ends the test at
// that call. The query builder is tested last, without a database.
class MemoryOps : public ::testing::Test {
protected:
  MemoryOps() : store_(std::move(migrate(db()).value())) {}
  std::filesystem::path db() const { return tmp_.path() / "tarn.db"; }
  std::vector<std::string> contents(const std::vector<MemoryRecord>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs)
      out.push_back(r.content);
    return out;
  }
  // Declared before store_ because opening the store needs the folder, and so that the store is
  // closed before the folder is deleted.
  TempDir tmp_;
  MemoryStore store_;
};

TEST_F(MemoryOps, RememberReinforcesAndCapsAtOne) {
  const auto id = remember(store_, "lesson", "check the tests", "task A", 0.9, 0.15).value();
  // Timestamps are whole seconds, so two calls in a row could store the same one. Moving them back
  // to 5 makes the renewal of updated_at visible without waiting.
  sqlite_cli(db(), "UPDATE memories SET created_at=5, updated_at=5");
  // 0.9 + 0.15 is 1.05, held at 1.0. The 0.2 and "task B" of this second call must leave no trace,
  // and created_at must stay at 5.
  EXPECT_EQ(remember(store_, "lesson", "check the tests", "task B", 0.2, 0.15).value(), id);
  EXPECT_EQ(sqlite_cli(db(), "SELECT count(*), importance, context, created_at, updated_at > 5 "
                             "FROM memories"),
            "1|1.0|task A|5|1");
  // A new item keeps its importance unchanged, whatever its value.
  remember(store_, "lesson", "other", std::nullopt, 7.5, 0.15).value();
  EXPECT_EQ(sqlite_cli(db(), "SELECT importance FROM memories WHERE content='other'"), "7.5");
}

// A repeat changes nothing but updated_at: the importance stays at 0.7 with no step added, and the
// context stays "first".
TEST_F(MemoryOps, RememberUniqueKeepsTheFirstValues) {
  const auto id = remember_unique(store_, "fact", "uses cmake", "first", 0.7).value();
  sqlite_cli(db(), "UPDATE memories SET updated_at=5");
  EXPECT_EQ(remember_unique(store_, "fact", "uses cmake", "second", 0.1).value(), id);
  EXPECT_EQ(sqlite_cli(db(), "SELECT count(*), importance, context, updated_at > 5 FROM memories"),
            "1|0.7|first|1");
}

// Five calls leave four rows. Namespace, letter case and a leading space each make a different
// item, and only the fifth call repeats an earlier one.
TEST_F(MemoryOps, IdentityIsTheExactNamespaceAndContent) {
  const struct {
    const char* ns;
    const char* content;
  } items[] = {{"fact", "X"}, {"lesson", "X"}, {"fact", "x"}, {"fact", " X"}, {"fact", "X"}};
  for (const auto& it : items)
    remember_unique(store_, it.ns, it.content, std::nullopt, 0.5).value();
  EXPECT_EQ(sqlite_cli(db(), "SELECT count(*) FROM memories"), "4");
}

TEST_F(MemoryOps, PinAndForget) {
  const auto id = remember_unique(store_, "fact", "a", std::nullopt, 0.5).value();
  // An unknown id gives a value of false, not an error.
  EXPECT_FALSE(set_pinned(store_, id + 100, true, std::nullopt).value());
  // 3.5 is stored as given, since pinning does not apply the 1.0 cap.
  EXPECT_TRUE(set_pinned(store_, id, true, 3.5).value());
  EXPECT_EQ(sqlite_cli(db(), "SELECT pinned, importance FROM memories"), "1|3.5");
  EXPECT_TRUE(forget(store_, id).value());
  EXPECT_FALSE(forget(store_, id).value());
  EXPECT_EQ(sqlite_cli(db(), "SELECT count(*) FROM memories"), "0");
}

// Pinning and remembering again both update the row, and neither may leave a second index entry
// for it.
TEST_F(MemoryOps, FullTextIndexFollowsEveryUpdate) {
  const auto id = remember_unique(store_, "fact", "zebra crossing", "ctx", 0.5).value();
  set_pinned(store_, id, true, std::nullopt).value();
  remember_unique(store_, "fact", "zebra crossing", std::nullopt, 0.5).value();
  EXPECT_EQ(sqlite_cli(db(), "SELECT count(*) FROM memories_fts WHERE memories_fts MATCH 'zebra'"),
            "1");
  EXPECT_EQ(contents(list(store_, "Zebra!", std::nullopt, 10).value()),
            std::vector<std::string>{"zebra crossing"});
  // This write comes from the shell and not from the operations, so the index can only follow it
  // if the database itself keeps the two in step.
  sqlite_cli(db(), "UPDATE memories SET content='lion' WHERE id=" + std::to_string(id));
  EXPECT_EQ(sqlite_cli(db(), "SELECT count(*) FROM memories_fts WHERE memories_fts MATCH 'zebra'"),
            "0");
}

TEST_F(MemoryOps, ListingOrder) {
  // pinned first, then importance, then recency, then the higher id.
  sqlite_cli(db(), "INSERT INTO memories(ns,content,importance,pinned,created_at,updated_at) VALUES"
                   "('fact','low pinned',0,1,1,1),('fact','high',1,0,1,1),"
                   "('fact','mid old',0.5,0,1,1),('fact','mid new',0.5,0,1,9),"
                   "('fact','mid old twin',0.5,0,1,1),('lesson','other ns',0.9,0,1,1)");
  // "mid new" leads its group with time 9. The two "mid old" rows tie on everything but the id, so
  // the one inserted later comes first.
  EXPECT_EQ(contents(list(store_, "", "fact", 100).value()),
            (std::vector<std::string>{"low pinned", "high", "mid new", "mid old twin", "mid old"}));
  // A query of punctuation alone has no tokens and acts as a plain listing, here cut to two rows.
  EXPECT_EQ(contents(list(store_, "!!!", std::nullopt, 2).value()),
            (std::vector<std::string>{"low pinned", "high"}));
  EXPECT_TRUE(list(store_, "", std::nullopt, 0).value().empty());
  // These words are real tokens, so the search runs and its empty result stands, with no fallback
  // to the listing.
  EXPECT_TRUE(list(store_, "nothing matches", std::nullopt, 10).value().empty());
  // Were the limit not clamped to the int64 range, it would reach SQLite as a negative number.
  EXPECT_EQ(contents(list(store_, "mid", "fact", UINT64_MAX).value()).size(), 3u);
  // Best match comes before importance among unpinned items.
  EXPECT_EQ(contents(list(store_, "old twin", "fact", 10).value()).front(), "mid old twin");
}

TEST_F(MemoryOps, RecordsConvertEveryColumn) {
  // The integer importance 2 must come back as 2.0, the 7 in pinned as true, and the NULL context
  // as an empty optional.
  sqlite_cli(db(), "INSERT INTO memories(ns,content,context,importance,pinned,created_at,"
                   "updated_at) VALUES('fact','a',NULL,2,7,3,4)");
  const auto rs = list(store_, "", std::nullopt, 10).value();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0], (MemoryRecord{1, "fact", "a", std::nullopt, 2.0, true, 3, 4}));
  // A value of another class where text should be fails every listing that returns it (a TEXT
  // column turns numbers into text, so only a blob gets through).
  sqlite_cli(db(), "UPDATE memories SET context=x'2a'");
  auto bad = list(store_, "", std::nullopt, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "db: Invalid column type Blob at index: 3, name: context");
  // The context has to be reset first: columns are read in order, so a blob left at index 3 would
  // hide the error at index 4.
  sqlite_cli(db(), "UPDATE memories SET context=NULL, importance='high'");
  bad = list(store_, "", std::nullopt, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "db: Invalid column type Text at index: 4, name: importance");
}

// No token at all gives nullopt, not an empty string, and list relies on that to choose the plain
// listing. Repeats count after lower-casing, so "x2 X2 x2" leaves one token, also for letters
// beyond ASCII.
TEST(BuildFtsQuery, Tokens) {
  const struct {
    const char* text;
    std::optional<std::string> expr;
  } cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"!!!", std::nullopt},
      {"\xE2\x80\x94", std::nullopt}, // em dash
      {"a_b", "\"a\" OR \"b\""},
      {"\xC4\x90\xC6\xB0\xE1\xBB\x9D\x6E\x67 \xC4\x90\xC6\xAF\xE1\xBB\x9C\x4E\x47",
       "\"\xC4\x91\xC6\xB0\xE1\xBB\x9D\x6E\x67\""}, // Đường ĐƯỜNG -> đường
      {"x2 X2 x2", "\"x2\""},
      {"Fix the Parser, fix tests", "\"fix\" OR \"the\" OR \"parser\" OR \"tests\""},
      {"\xC2\xBD-\xE2\x85\xA2", "\"\xC2\xBD\" OR \"\xE2\x85\xB2\""}, // No ½, Nl Ⅲ lower-cased
      {"quote\"inside", "\"quote\" OR \"inside\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_fts_query(c.text), c.expr) << c.text;
}

} // namespace
} // namespace tarn::memory
