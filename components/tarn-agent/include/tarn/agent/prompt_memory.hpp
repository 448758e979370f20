// The memory's part in a run's conversation: the related-facts and lessons blocks inserted as
// system messages while the conversation is assembled, and the critic lessons and run summary
// written back at the end, all on the context's memory store under its lock. Without a store each
// does nothing; store errors are dropped.
#pragma once

#include <string_view>
#include <vector>

#include "tarn/agent/records.hpp"
#include "tarn/agent/tool_context.hpp"

namespace tarn::agent {

inline constexpr double kCriticReinforceStep = 0.15;
inline constexpr double kSessionImportance = 0.4;
inline constexpr std::size_t kSessionSummaryChars = 200;

// The statement of the lessons block.
extern const std::string_view kLessonsByNs;

// Inserts "[Ký ức liên quan:]" with up to 3 facts and 3 lessons matching `query`.
void recall_facts(ToolContext& context, std::string_view query, std::vector<Message>& conversation);
// Inserts the lessons block with up to 5 lessons not already present in the system messages.
void recall_lessons(ToolContext& context, std::vector<Message>& conversation);
// Stores each non-blank issue as a lesson, more important the lower the score.
void remember_critic_note(ToolContext& context, std::string_view task,
                          const std::vector<std::string>& issues, double score);
// Stores a 200-character extractive summary of the task and the reply as a run summary.
void remember_session_summary(ToolContext& context, std::string_view task, std::string_view reply);

} // namespace tarn::agent
