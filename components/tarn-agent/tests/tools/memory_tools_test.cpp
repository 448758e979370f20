// The memory tools on a real tarn.db.
#include "tarn/agent/tools/memory_tools.hpp"

#include <gtest/gtest.h>

#include "../memory_support.hpp"
#include "tarn/agent/tools/dispatch.hpp"

namespace tarn::agent {
namespace {

namespace ms = memory;

// The letters c and a that follow a byte escape are written as \x63 and \x61, because a hex escape
// takes in as many hex digits as come after it: \xA5c would be read as one number too large for a
// char.
const std::string kNotReady =
    "b\xE1\xBB\x99 nh\xE1\xBB\x9B c\xE1\xBB\xA5\x63 b\xE1\xBB\x99 ch\xC6\xB0\x61 s\xE1\xBA\xB5n "
    "s\xC3\xA0ng";

// Brings memory(), store() and sql() into gtest's fixture. The tests expect fixed ids such as #1
// and #2, so each one relies on starting with an empty memories table.
class MemoryTools : public ::testing::Test, public testing::MemoryFixture {};

// A context built from an empty string has no memory behind it, and the tools report that as an
// ordinary answer rather than as an error, hence the plain dereferences.
TEST(MemoryToolsNoStore, AnswerNotReadyExceptBlankRetain) {
  ToolContext none("");
  EXPECT_EQ(*recap_tool(none, std::nullopt), kNotReady);
  EXPECT_EQ(*recall_tool(none, "q", 3), kNotReady);
  EXPECT_EQ(*retain_tool(none, "fact", "", std::nullopt), kNotReady);
  // An op that would otherwise be rejected still gets the not-ready answer, so the store is looked
  // for before the op is checked.
  EXPECT_EQ(*memory_control_tool(none, "bogus", std::nullopt, std::nullopt), kNotReady);
  // Blank content is refused before the store is asked for.
  EXPECT_EQ(*retain_tool(none, " \t\xE3\x80\x80", "", std::nullopt),
            "n\xE1\xBB\x99i dung r\xE1\xBB\x97ng \xE2\x80\x94 kh\xC3\xB4ng l\xC6\xB0u");
}

// An empty context and an absent one print alike, without a second separator. A line break inside
// the content is kept, so one record may take up more than one line of output.
TEST(FormatMemoryList, LinesWithAndWithoutContext) {
  ms::MemoryRecord a{.id = 7, .content = "a", .context = "b"};
  ms::MemoryRecord b{.id = 8, .content = "line\nbreak", .context = ""};
  ms::MemoryRecord c{.id = 9, .content = "c", .context = std::nullopt};
  EXPECT_EQ(format_memory_list({a, b, c}, "none"),
            "#7 \xC2\xB7 a \xC2\xB7 b\n#8 \xC2\xB7 line\nbreak\n#9 \xC2\xB7 c");
  EXPECT_EQ(format_memory_list({}, "none"), "none");
}

TEST_F(MemoryTools, RetainTwiceGivesTheSameIdAndOneRow) {
  // The context of two spaces counts as blank and is stored as NULL, which the query below
  // confirms.
  auto first = retain_tool(memory(), "uses cmake", "  ", std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("\xC4\x91\xC3\xA3 nh\xE1\xBB\x9B #")) << *first;
  // Same content, but a new context and importance: the answer repeats the first id and the row
  // keeps its first values, NULL and the default 0.5.
  EXPECT_EQ(*retain_tool(memory(), "uses cmake", "ctx", 0.9), *first);
  EXPECT_EQ(sql("SELECT count(*), ns, context IS NULL, importance FROM memories"), "1|fact|1|0.5");
  // Content is stored untrimmed; importance outside 0..1 as given.
  retain_tool(memory(), " spaced ", " keep ", 3.0).value();
  // The brackets make the outer spaces visible. A context that isn't blank keeps its spaces, just
  // as the content does.
  EXPECT_EQ(sql("SELECT '[' || content || ']', '[' || context || ']', importance FROM memories "
                "WHERE id=2"),
            "[ spaced ]|[ keep ]|3.0");
}

TEST_F(MemoryTools, ListShowsTwentyOfTwentyFive) {
  for (int i = 0; i < 25; ++i)
    retain_tool(memory(), "item " + std::to_string(i), "", std::nullopt).value();
  // The id 3 and importance 0.1 mean nothing to list; the call without them below must give the
  // same text.
  auto out = memory_control_tool(memory(), "list", 3, 0.1);
  ASSERT_TRUE(out);
  // Lines are joined without a final line break, so 20 items hold 19 of them.
  EXPECT_EQ(std::count(out->begin(), out->end(), '\n'), 19);
  EXPECT_EQ(*memory_control_tool(memory(), "list", std::nullopt, std::nullopt), *out);
}

TEST_F(MemoryTools, ControlOperations) {
  EXPECT_EQ(*memory_control_tool(memory(), "list", std::nullopt, std::nullopt),
            "b\xE1\xBB\x99 nh\xE1\xBB\x9B tr\xE1\xBB\x91ng");
  // The op is compared exactly, with no case folding or trimming, and is echoed unchanged in the
  // error.
  auto bad = memory_control_tool(memory(), "*LIST*", std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "op kh\xC3\xB4ng h\xE1\xBB\xA3p l\xE1\xBB\x87: *LIST* (forget|pin|list)");
  // With an empty op two spaces meet, one from the end of the head and one from the start of the
  // tail.
  EXPECT_EQ(memory_control_tool(memory(), "", std::nullopt, std::nullopt).error(),
            "op kh\xC3\xB4ng h\xE1\xBB\xA3p l\xE1\xBB\x87:  (forget|pin|list)");
  EXPECT_EQ(memory_control_tool(memory(), "pin", std::nullopt, 1.0).error(),
            "memory_control pin: thi\xE1\xBA\xBFu id");
  EXPECT_EQ(memory_control_tool(memory(), "forget", std::nullopt, std::nullopt).error(),
            "memory_control forget: thi\xE1\xBA\xBFu id");

  retain_tool(memory(), "a", "", 0.2).value();
  retain_tool(memory(), "b", "", 0.9).value();
  // Without an importance, pin sets the flag and leaves the stored 0.2 alone; the call with 0.05
  // further down overwrites it.
  EXPECT_EQ(*memory_control_tool(memory(), "pin", 1, std::nullopt), "\xC4\x91\xC3\xA3 ghim #1");
  EXPECT_EQ(sql("SELECT pinned, importance FROM memories WHERE id=1"), "1|0.2");
  EXPECT_EQ(*memory_control_tool(memory(), "pin", 1, 0.05), "\xC4\x91\xC3\xA3 ghim #1");
  EXPECT_EQ(sql("SELECT importance FROM memories WHERE id=1"), "0.05");
  // Pinned first, whatever its importance.
  EXPECT_EQ(*memory_control_tool(memory(), "list", std::nullopt, std::nullopt),
            "#1 \xC2\xB7 a\n#2 \xC2\xB7 b");
  // An unknown id is an ordinary answer, while a missing id above is an error.
  EXPECT_EQ(*memory_control_tool(memory(), "pin", 99, std::nullopt), "kh\xC3\xB4ng c\xC3\xB3 #99");
  EXPECT_EQ(*memory_control_tool(memory(), "forget", 2, std::nullopt),
            "\xC4\x91\xC3\xA3 qu\xC3\xAAn #2");
  EXPECT_EQ(*memory_control_tool(memory(), "forget", 2, std::nullopt), "kh\xC3\xB4ng c\xC3\xB3 #2");
}

TEST_F(MemoryTools, RecapListsSessionSummariesOnly) {
  const std::string empty =
      "ch\xC6\xB0\x61 c\xC3\xB3 t\xC3\xB3m t\xE1\xBA\xAFt phi\xC3\xAAn n\xC3\xA0o";
  EXPECT_EQ(*recap_tool(memory(), std::nullopt), empty);
  ms::remember_unique(store(), "session", "s1", std::string("t1"), 0.4).value();
  ms::remember_unique(store(), "session", "s2", std::string("t2"), 0.4).value();
  ms::remember_unique(store(), "session", "s3", std::string("t3"), 0.4).value();
  // The fact has the highest importance and the highest id, so it would show up at once if recap
  // did not filter by namespace.
  ms::remember_unique(store(), "fact", "f", std::nullopt, 0.9).value();
  // Gives the rows the distinct times 10, 20, 30 and 40, so the newest-first order doesn't depend
  // on how fast the inserts ran.
  sql("UPDATE memories SET updated_at = id * 10");
  EXPECT_EQ(*recap_tool(memory(), std::nullopt),
            "#3 \xC2\xB7 s3 \xC2\xB7 t3\n#2 \xC2\xB7 s2 \xC2\xB7 t2\n#1 \xC2\xB7 s1 \xC2\xB7 t1");
  EXPECT_EQ(*recap_tool(memory(), 0), empty);
  EXPECT_EQ(*recap_tool(memory(), 1), "#3 \xC2\xB7 s3 \xC2\xB7 t3");
}

TEST_F(MemoryTools, RecallSearchesEveryNamespace) {
  ms::remember_unique(store(), "fact", "the build uses cmake", std::nullopt, 0.5).value();
  ms::remember_unique(store(), "lesson", "run cmake tests first", std::nullopt, 0.5).value();
  ms::remember_unique(store(), "session", "unrelated", std::nullopt, 0.9).value();
  // The query differs in case from the stored text and still finds both the fact and the lesson:
  // two lines, one line break.
  auto hit = recall_tool(memory(), "CMake", std::nullopt);
  ASSERT_TRUE(hit);
  EXPECT_EQ(std::count(hit->begin(), hit->end(), '\n'), 1);
  EXPECT_EQ(hit->find("unrelated"), std::string::npos);
  EXPECT_EQ(*recall_tool(memory(), "zzz", std::nullopt),
            "kh\xC3\xB4ng c\xC3\xB3 k\xC3\xBD \xE1\xBB\xA9\x63 kh\xE1\xBB\x9Bp");
  // No letter or digit: the best items of all namespaces, no text filter.
  auto all = recall_tool(memory(), "  ?! ", std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->starts_with("#3 \xC2\xB7 unrelated")) << *all;
}

TEST_F(MemoryTools, DispatcherReadsTheArgumentsByTheCommonRules) {
  // Seven items are more than the default limit of 5, so a wrongly read limit shows in the line
  // count.
  for (int i = 0; i < 7; ++i)
    retain_tool(memory(), "item " + std::to_string(i), "", std::nullopt).value();
  // Adds one because the last line has no line break; a failed call gives -1, which matches none
  // of the expected counts.
  auto lines = [](const ToolAnswer& a) {
    return a ? std::count(a->begin(), a->end(), '\n') + 1 : -1;
  };
  // A limit of -1 or 2.5 is absent: the default 5.
  EXPECT_EQ(lines(execute_agent_tool("recall", R"({"limit":-1})", memory())), 5);
  EXPECT_EQ(lines(execute_agent_tool("recall", R"({"limit":2.5})", memory())), 5);
  EXPECT_EQ(lines(execute_agent_tool("recall", R"({"limit":2})", memory())), 2);
  // An id given as a string is no id; an integer importance counts as a float.
  EXPECT_EQ(execute_agent_tool("memory_control", R"({"op":"pin","id":"1"})", memory()).error(),
            "memory_control pin: thi\xE1\xBA\xBFu id");
  EXPECT_TRUE(
      execute_agent_tool("memory_control", R"({"op":"pin","id":1,"importance":1})", memory()));
  EXPECT_EQ(sql("SELECT pinned, importance FROM memories WHERE id=1"), "1|1.0");
  // An importance of the wrong type is treated as absent, so the item is still stored, with 0.5.
  // It gets id 8 after the seven items above.
  EXPECT_EQ(*execute_agent_tool("retain", R"({"content":"x","importance":"high"})", memory()),
            "\xC4\x91\xC3\xA3 nh\xE1\xBB\x9B #8");
  EXPECT_EQ(sql("SELECT importance FROM memories WHERE id=8"), "0.5");
}

TEST_F(MemoryTools, StoreErrorsAreFailures) {
  // The store stays open but its queries now fail, which separates a database error from the
  // not-ready answer.
  sql("DROP TABLE memories");
  auto r = recall_tool(memory(), "", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("db: ")) << r.error();
  EXPECT_FALSE(retain_tool(memory(), "x", "", std::nullopt));
}

} // namespace
} // namespace tarn::agent
