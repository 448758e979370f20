// One chat run of the agent: the conversation sent to the gateway (built-in system prompt,
// workspace line, memory blocks), the tool list (built-in definitions and, in autopilot, the
// tools of the run's MCP servers), the thinking pre-pass, the step loop, the critic review with
// at most one revision, and the memory written at the end.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/agent/critic.hpp"
#include "tarn/agent/events.hpp"
#include "tarn/agent/records.hpp"
#include "tarn/agent/skills.hpp"
#include "tarn/agent/tool_context.hpp"
#include "tarn/json/record.hpp"

namespace tarn::index {
struct SemanticState;
}

namespace tarn::agent {

struct AgentRunArgs {
  std::string gateway_url;
  std::string access_key;
  std::string user_token;
  std::string device_id;
  std::string model;
  std::string workspace_root;
  std::vector<AgentMessageArg> messages;
  std::optional<std::string> browser_exe;
  std::uint64_t max_history_chars = 0;
  bool autopilot = false;
  bool sag_standard = false;
  bool browser_headed = false;
};
const json::RecordSpec<AgentRunArgs>& record_spec(json::Tag<AgentRunArgs>);

inline constexpr std::size_t kThinkingMinChars = 40;

// Step 1 and 2 of the assembly: the system message (unless the first request message has the
// role "system") and the request's messages with their roles mapped.
std::vector<Message> assemble_conversation(const std::vector<AgentMessageArg>& messages,
                                           std::string_view workspace_root);
// The content of the last user message, or "".
std::string take_task(const std::vector<Message>& conversation);
// Where later system blocks go: 1 after a leading system message, else 0.
std::size_t insertion_position(const std::vector<Message>& conversation);
void insert_block(std::vector<Message>& conversation, std::string content);

// The six definitions made in the program: semantic_search, then the five browser tools.
std::vector<ToolSchema> builtin_tool_schemas();

// The pre-pass system text (prompt and one lens per skill) and the message made of its answer.
std::string thinking_prompt(const std::vector<Skill>& skills);
std::string thinking_message(const std::vector<Skill>& skills, std::string_view answer);
// Whether the pre-pass runs for this conversation and task.
bool thinking_applies(const std::vector<Message>& conversation, const std::vector<Skill>& skills,
                      std::string_view task);

std::string critic_system_prompt(const std::vector<CriticCriterion>& criteria);
std::string critic_review_text(std::string_view task, std::string_view draft);
std::string revision_request_text(const std::vector<std::string>& issues);

// What the run takes from the application.
struct RunEnvironment {
  std::shared_ptr<index::SemanticState> semantic;
  // The user's MCP configuration folder and the trust file; none when unknown.
  std::optional<std::filesystem::path> mcp_user_dir;
  std::optional<std::filesystem::path> trust_file;
};

// Phase 4: the tool list of the run. Reads the MCP configuration and the trust file in every
// run; starts the merged servers only in autopilot and leaves their registry in the context.
std::vector<ToolSchema> build_tool_list(ToolContext& context, bool autopilot,
                                        const RunEnvironment& env);

// The whole run; the reply, or "completion failed: …" / "agent exceeded max steps (16)".
std::expected<std::string, std::string> run_agent(const AgentRunArgs& args, AgentEventSink& sink,
                                                  const RunEnvironment& env);

} // namespace tarn::agent
