// Prompt memory blocks and the write-back of lessons and run summaries.
#include "tarn/agent/prompt_memory.hpp"

#include <algorithm>

#include "tarn/agent/summary.hpp"
#include "tarn/agent/tools/tool_texts.hpp"
#include "tarn/json/take_chars.hpp"
#include "tarn/memory/operations.hpp"
#include "tools/blank.hpp"

namespace tarn::agent {

namespace ms = memory;

// Pinned rows come first, then higher importance, then recent updates; id settles remaining ties
// so that LIMIT cuts at a repeatable point. ?1 is the namespace and ?2 the row count.
const std::string_view kLessonsByNs =
    "SELECT m.id,m.ns,m.content,m.context,m.importance,m.pinned,m.created_at,m.updated_at FROM "
    "memories m WHERE m.ns=?1 ORDER BY m.pinned DESC, m.importance DESC, m.updated_at DESC, m.id "
    "DESC LIMIT ?2";

namespace {

constexpr std::uint64_t kFactsPerBlock = 3;
constexpr std::int64_t kLessonsPerBlock = 5;
constexpr std::size_t kCriticTaskChars = 72;
constexpr std::size_t kSessionTaskChars = 80;

// After a leading system prompt, else first.
void insert_block(std::vector<Message>& conversation, std::string_view header,
                  const std::vector<ms::MemoryRecord>& items) {
  // No separator is added after the header. Items "a" and "b" give the header followed by "- a", a
  // newline and "- b", with no trailing newline.
  std::string text(header);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i)
      text += '\n';
    text += "- ";
    text += items[i].content;
  }
  // With a leading system prompt, a second block goes in ahead of the first. Without one, the
  // first block itself becomes the leading system message and the second follows it.
  const bool after_system = !conversation.empty() && conversation.front().role == Role::system;
  Message block;
  block.role = Role::system;
  block.content = std::move(text);
  conversation.insert(conversation.begin() + (after_system ? 1 : 0), std::move(block));
}

} // namespace

// Facts and lessons are fetched separately, with a limit of three each, and share one block with
// facts first. A failed lookup is skipped, and an empty query or no matches leaves the
// conversation untouched.
void recall_facts(ToolContext& context, std::string_view query,
                  std::vector<Message>& conversation) {
  if (query.empty() || !context.memory)
    return;
  std::vector<ms::MemoryRecord> items;
  {
    std::lock_guard guard(context.memory_mu);
    if (auto facts = ms::list(*context.memory, query, std::string("fact"), kFactsPerBlock))
      items = std::move(*facts);
    if (auto lessons = ms::list(*context.memory, query, std::string("lesson"), kFactsPerBlock))
      items.insert(items.end(), lessons->begin(), lessons->end());
  }
  if (items.empty())
    return;
  insert_block(conversation, texts::kRelatedFactsHeader, items);
}

void recall_lessons(ToolContext& context, std::vector<Message>& conversation) {
  if (!context.memory)
    return;
  std::vector<ms::MemoryRecord> lessons;
  {
    std::lock_guard guard(context.memory_mu);
    auto found = ms::query_memories(
        *context.memory, kLessonsByNs,
        {ms::SqlParam(std::string("lesson")), ms::SqlParam(std::int64_t{kLessonsPerBlock})});
    if (found)
      lessons = std::move(*found);
  }
  if (lessons.empty())
    return;
  // System messages are joined so that lessons already present, for instance in a block from
  // recall_facts, are not repeated. The match is a plain substring test, so a lesson with empty
  // content counts as present too.
  std::string system_text;
  bool first = true;
  for (const auto& m : conversation)
    if (m.role == Role::system) {
      if (!first)
        system_text += '\n';
      first = false;
      system_text += m.content;
    }
  std::erase_if(lessons, [&](const ms::MemoryRecord& r) {
    return system_text.find(r.content) != std::string::npos;
  });
  if (lessons.empty())
    return;
  insert_block(conversation, texts::kLessonsHeader, lessons);
}

void remember_critic_note(ToolContext& context, std::string_view task,
                          const std::vector<std::string>& issues, double score) {
  if (issues.empty() || !context.memory)
    return;
  // Held across the loop, so the notes from one critique are written without other holders of
  // memory_mu in between.
  std::lock_guard guard(context.memory_mu);
  const std::string note_context =
      std::string(texts::kCriticContext) + json::take_chars(task, kCriticTaskChars);
  // NaN counts as 0 (the clamp keeps what compares within range).
  const double s = score >= 0.0 ? std::min(score, 1.0) : 0.0;
  // Lower scores make weightier lessons: 1.0 gives 0.5, 0.25 gives 0.8 and 0 gives 0.9.
  const double importance = 0.5 + 0.4 * (1.0 - s);
  for (const auto& issue : issues) {
    if (is_blank(issue))
      continue;
    (void)ms::remember(*context.memory, "lesson", issue, note_context, importance,
                       kCriticReinforceStep);
  }
}

// Summarises task and reply together, while the context stored beside the summary is the task cut
// to 80 characters. The outcome of the write is ignored, so callers learn nothing of a failure.
void remember_session_summary(ToolContext& context, std::string_view task, std::string_view reply) {
  if (is_blank(reply) || !context.memory)
    return;
  std::string text(task);
  text += '\n';
  text += reply;
  // The sentence scoring runs before the lock is taken.
  const std::string summary = lsa_textrank_summary(text, kSessionSummaryChars);
  const std::string task_context = json::take_chars(task, kSessionTaskChars);
  std::lock_guard guard(context.memory_mu);
  (void)ms::remember_unique(*context.memory, "session", summary, task_context, kSessionImportance);
}

} // namespace tarn::agent
