// The prompt memory blocks and the write-back of lessons and run summaries, on a real tarn.db.
#include "tarn/agent/prompt_memory.hpp"

#include <gtest/gtest.h>

#include "memory_support.hpp"
#include "tarn/agent/summary.hpp"

namespace tarn::agent {
namespace {

namespace ms = memory;

// Checks on a real database file how memory enters a prompt and how a run writes back to it.
// recall_facts and recall_lessons insert system blocks into a conversation, while
// remember_critic_note and remember_session_summary store rows. Where both recalls are used, facts
// come first, since the lessons block leaves out lessons that the system text already shows.
// Stored rows are read back with the sqlite3 shell, so the check does not go through the store
// that wrote them.
const std::string kFactsHeader = "[K\xC3\xBD \xE1\xBB\xA9\x63 li\xC3\xAAn quan:]\n";
// In both headers \x63 is just the letter c. Written plainly after a hex escape, it would be read
// as one more digit of that escape.
const std::string kLessonsHeader =
    "[B\xC3\xA0i h\xE1\xBB\x8D\x63 t\xC3\xAD\x63h lu\xE1\xBB\xB9 (\xC6\xB0u ti\xC3\xAAn cao "
    "\xE2\x80\x94 tr\xC3\xA1nh l\xE1\xBA\xB7p l\xE1\xBB\x97i c\xC5\xA9):]\n";

Message msg(Role role, std::string content) {
  Message m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// GoogleTest builds a new fixture for each test, and with it a fresh scratch database. Row counts
// and fixed ids such as id=1 depend on that.
class PromptMemory : public ::testing::Test, public testing::MemoryFixture {};

TEST(PromptMemoryNoStore, DoesNothing) {
  // No store is opened in this context, so the recalls must leave the conversation alone and the
  // two writes must return without effect.
  ToolContext none("");
  std::vector<Message> conv = {msg(Role::system, "sys")};
  recall_facts(none, "query", conv);
  recall_lessons(none, conv);
  remember_critic_note(none, "t", {"i"}, 0.5);
  remember_session_summary(none, "t", "r");
  EXPECT_EQ(conv.size(), 1u);
}

TEST_F(PromptMemory, LessonsBlockComesBeforeFactsBlockAndSkipsShownLessons) {
  ms::remember_unique(store(), "fact", "the build uses cmake", std::nullopt, 0.5).value();
  ms::remember_unique(store(), "lesson", "run cmake before ctest", std::nullopt, 0.5).value();
  ms::remember_unique(store(), "lesson", "never push on friday", std::nullopt, 0.7).value();
  // This row matches the query and has the highest importance, yet it must appear in neither
  // block, because its kind is session.
  ms::remember_unique(store(), "session", "cmake session", std::nullopt, 0.9).value();
  std::vector<Message> conv = {msg(Role::system, "You are an agent."), msg(Role::user, "task")};
  // The facts block takes in lessons too: both the fact and the lesson that mention cmake land in
  // it, while the friday lesson doesn't match.
  recall_facts(memory(), "fix the cmake build", conv);
  // The cmake lesson is already visible in the facts block, so only the friday lesson is left. Its
  // block goes in right after the leading system message and pushes the facts down to index 2.
  recall_lessons(memory(), conv);
  ASSERT_EQ(conv.size(), 4u);
  EXPECT_EQ(conv[0].content, "You are an agent.");
  EXPECT_EQ(conv[1].role, Role::system);
  EXPECT_EQ(conv[1].content, kLessonsHeader + "- never push on friday");
  EXPECT_EQ(conv[2].content, kFactsHeader + "- the build uses cmake\n- run cmake before ctest");
  EXPECT_FALSE(conv[2].tool_call_id);
  EXPECT_EQ(conv[3].content, "task");
}

TEST_F(PromptMemory, BlocksGoFirstWithoutALeadingSystemMessage) {
  ms::remember_unique(store(), "fact", "alpha fact", std::nullopt, 0.5).value();
  std::vector<Message> conv = {msg(Role::user, "alpha?")};
  recall_facts(memory(), "alpha", conv);
  ASSERT_EQ(conv.size(), 2u);
  EXPECT_EQ(conv[0].content, kFactsHeader + "- alpha fact");
  // A conversation without any messages must take the block as well.
  std::vector<Message> empty;
  recall_facts(memory(), "alpha", empty);
  ASSERT_EQ(empty.size(), 1u);
}

TEST_F(PromptMemory, NothingToShowLeavesTheConversation) {
  std::vector<Message> conv = {msg(Role::system, "already: keep tests green")};
  recall_facts(memory(), "anything", conv);
  recall_lessons(memory(), conv);
  ms::remember_unique(store(), "fact", "x", std::nullopt, 0.5).value();
  recall_facts(memory(), "", conv); // an empty query asks nothing
  ms::remember_unique(store(), "lesson", "keep tests green", std::nullopt, 0.5).value();
  // An empty string is found in every text, so this lesson counts as shown and doesn't produce a
  // bare dash.
  ms::remember_unique(store(), "lesson", "", std::nullopt, 0.5).value();
  recall_lessons(memory(), conv); // both lessons already occur in the system text
  EXPECT_EQ(conv.size(), 1u);
}

TEST_F(PromptMemory, AQueryOfSpacesListsTheBestItems) {
  ms::remember_unique(store(), "fact", "f1", std::nullopt, 0.5).value();
  std::vector<Message> conv;
  // Spaces hold no word to search for but, unlike the empty query, they still ask, so stored items
  // are listed without a match.
  recall_facts(memory(), "   ", conv);
  ASSERT_EQ(conv.size(), 1u);
  EXPECT_EQ(conv[0].content, kFactsHeader + "- f1");
}

TEST_F(PromptMemory, ReadErrorsAreDropped) {
  // With the table gone, the reads and writes below fail inside SQLite. Those errors must not
  // escape as exceptions or add a message.
  sql("DROP TABLE memories");
  std::vector<Message> conv = {msg(Role::user, "u")};
  recall_facts(memory(), "q", conv);
  recall_lessons(memory(), conv);
  remember_critic_note(memory(), "t", {"i"}, 0.5);
  remember_session_summary(memory(), "t", "r");
  EXPECT_EQ(conv.size(), 1u);
}

TEST_F(PromptMemory, CriticNotesBecomeLessons) {
  const std::string task(100, 'T');
  remember_critic_note(memory(), task, {"missing test", "  ", "", "bad name"}, 0.73);
  // Importance rises as the score falls: 0.5 + 0.4 * (1 - 0.73) = 0.608. The two blank issues
  // leave no row, and the 100-character task is cut to 72.
  EXPECT_EQ(sql("SELECT content, printf('%.3f', importance), context FROM memories ORDER BY id"),
            "missing test|0.608|critic \xC2\xB7 " + std::string(72, 'T') +
                "\nbad name|0.608|critic \xC2\xB7 " + std::string(72, 'T'));
  // Recurring: 0.15 more, the first context kept; the score is clamped.
  remember_critic_note(memory(), "other", {"missing test"}, 7.0);
  EXPECT_EQ(sql("SELECT printf('%.3f', importance), context FROM memories WHERE id=1"),
            "0.758|critic \xC2\xB7 " + std::string(72, 'T'));
  // The score is clamped to 0, which gives the highest starting importance, 0.5 + 0.4 = 0.9.
  remember_critic_note(memory(), "t", {"new one"}, -3.0);
  EXPECT_EQ(sql("SELECT printf('%.3f', importance) FROM memories WHERE content='new one'"),
            "0.900");
  // No issues, no row, even at the lowest score. The three rows are "missing test", "bad name" and
  // "new one".
  remember_critic_note(memory(), "t", {}, 0.0);
  EXPECT_EQ(sql("SELECT count(*) FROM memories"), "3");
}

TEST_F(PromptMemory, CriticContextCutsWholeCharacters) {
  // Each character takes three bytes, so a cut at 72 bytes would keep only 24 of them. The perfect
  // score of 1.0 also pins the lowest starting importance, 0.5.
  std::string task;
  for (int i = 0; i < 80; ++i)
    task += "\xE1\xBB\x87"; // ệ
  remember_critic_note(memory(), task, {"x"}, 1.0);
  std::string want = "critic \xC2\xB7 ";
  for (int i = 0; i < 72; ++i)
    want += "\xE1\xBB\x87";
  EXPECT_EQ(sql("SELECT context, importance FROM memories"), want + "|0.5");
}

TEST_F(PromptMemory, SessionSummaryOncePerSummary) {
  const std::string task = "Rename the parser module. " + std::string(90, 'x');
  const std::string reply = "Renamed it and updated the imports. All tests pass.";
  remember_session_summary(memory(), task, reply);
  // The expected text is computed by the same summarizer over task, newline and reply, so this
  // test fixes its input and limit, not its wording.
  const std::string summary = lsa_textrank_summary(task + "\n" + reply, 200);
  // The task has 26 + 90 = 116 characters, so the context really is cut at 80, not at the 72 used
  // for critic notes.
  EXPECT_EQ(sql("SELECT ns, importance, context FROM memories"),
            "session|0.4|" + task.substr(0, 80));
  EXPECT_EQ(sql("SELECT content FROM memories"), summary);
  // Ages the row, so that the second write's new time can be seen. Without this, both writes might
  // carry the same timestamp.
  sql("UPDATE memories SET updated_at = 1");
  remember_session_summary(memory(), task, reply);
  EXPECT_EQ(sql("SELECT count(*), updated_at > 1 FROM memories"), "1|1");
  // A reply of blanks stores nothing, whereas an empty task still stores a row. That makes two
  // rows, the second with an empty context rather than NULL.
  remember_session_summary(memory(), task, " \n ");
  remember_session_summary(memory(), "", "short reply");
  EXPECT_EQ(sql("SELECT count(*) FROM memories"), "2");
  EXPECT_EQ(sql("SELECT context IS NULL, length(context) FROM memories WHERE id=2"), "0|0");
}

} // namespace
} // namespace tarn::agent
