// The agent's step loop: ask the gateway for the next turn, run the tools it asks for, feed the
// results back, until a turn asks for no tool or the step limit is reached.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/agent/gateway.hpp"
#include "tarn/agent/records.hpp"
#include "tarn/agent/tool_context.hpp"

namespace tarn::agent {

struct AgentConfig {
  std::size_t max_steps = 16;
  std::size_t max_history_chars = 24000;
  std::size_t max_revisions = 1;
  bool critic = false;
};

struct AgentError {
  enum class Kind { completion, max_steps };
  Kind kind = Kind::completion;
  std::string text;       // completion: the failure's text
  std::size_t steps = 0;  // max_steps: the limit
  // "completion failed: <text>" or "agent exceeded max steps (<n>)".
  std::string message() const;
};

// One assistant turn.
struct AssistantTurn {
  std::string content;
  std::vector<WireToolCall> tool_calls;
};

using TokenCallback = std::function<void(std::string_view)>;
using EventSink = std::function<void(AgentEvent)>;

// Where the loop gets its turns from; the gateway in production.
class CompletionService {
public:
  virtual ~CompletionService() = default;
  virtual std::expected<AssistantTurn, std::string>
  complete(const std::vector<Message>& messages, const std::vector<ToolSchema>& tools,
           const TokenCallback& on_token) = 0;
};

class GatewayCompletion final : public CompletionService {
public:
  explicit GatewayCompletion(GatewayConfig config) : config_(std::move(config)) {}
  std::expected<AssistantTurn, std::string> complete(const std::vector<Message>& messages,
                                                     const std::vector<ToolSchema>& tools,
                                                     const TokenCallback& on_token) override;
  const GatewayConfig& config() const { return config_; }

private:
  GatewayConfig config_;
};

// Runs the tools the model asks for; `execute_agent_tool` on a context in production.
class ToolExecutor {
public:
  virtual ~ToolExecutor() = default;
  virtual std::expected<std::string, std::string> execute(std::string_view name,
                                                          std::string_view arguments) = 0;
};

class ContextToolExecutor final : public ToolExecutor {
public:
  explicit ContextToolExecutor(ToolContext& context) : context_(context) {}
  std::expected<std::string, std::string> execute(std::string_view name,
                                                  std::string_view arguments) override {
    return execute_agent_tool(name, arguments, context_);
  }

private:
  ToolContext& context_;
};

// Drives one conversation to its answer. The conversation only grows (assistant turns with tool
// calls and the tool results); each request sends a compressed copy of it. Events go to `sink`
// synchronously, in order: tool_call and tool_result per call, done at the end.
std::expected<std::string, AgentError>
run_agent_loop(std::vector<Message> conversation, const AgentConfig& config,
               const std::vector<ToolSchema>& tools, CompletionService& completion,
               ToolExecutor& executor, const EventSink& sink);

} // namespace tarn::agent
