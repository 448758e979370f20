/*
 * Drives a conversation between a model and its tools: ask for a turn, run the tools it requests,
 * append the results and ask again, until a turn has no tool calls. GatewayCompletion is the
 * completion service that goes through the gateway.
 */
#include "tarn/agent/loop.hpp"

#include "tarn/agent/summary.hpp"

namespace tarn::agent {

std::string AgentError::message() const {
  if (kind == Kind::max_steps)
    return "agent exceeded max steps (" + std::to_string(steps) + ")";
  return "completion failed: " + text;
}

std::expected<AssistantTurn, std::string>
GatewayCompletion::complete(const std::vector<Message>& messages,
                            const std::vector<ToolSchema>& tools, const TokenCallback& on_token) {
  auto r = agent_chat_request(config_, messages, tools, on_token);
  if (!r)
    return std::unexpected(std::move(r.error()));
  return AssistantTurn{std::move(r->content), std::move(r->tool_calls)};
}

std::expected<std::string, AgentError>
run_agent_loop(std::vector<Message> conversation, const AgentConfig& config,
               const std::vector<ToolSchema>& tools, CompletionService& completion,
               ToolExecutor& executor, const EventSink& sink) {
  auto emit = [&](AgentEvent e) {
    if (sink)
      sink(std::move(e));
  };
  const TokenCallback on_token = [&](std::string_view piece) {
    emit(TokenEvent{std::string(piece)});
  };
  for (std::size_t step = 0; step < config.max_steps; ++step) {
    // Only the request is condensed; conversation keeps the full history, and each step summarises
    // from it anew.
    const auto request = summarize_history(conversation, config.max_history_chars);
    auto turn = completion.complete(request, tools, on_token);
    if (!turn)
      return std::unexpected(AgentError{AgentError::Kind::completion, std::move(turn.error()), 0});
    if (turn->tool_calls.empty()) {
      emit(DoneEvent{turn->content});
      return std::move(turn->content);
    }
    // The assistant turn goes in before its results, whose call.id values refer to it.
    conversation.push_back({Role::assistant, turn->content, turn->tool_calls, std::nullopt});
    for (const auto& call : turn->tool_calls) {
      emit(ToolCallEvent{call.id, call.name, call.arguments});
      auto result = executor.execute(call.name, call.arguments);
      // A tool failure becomes text for the model to read and does not end the loop.
      std::string text = result ? std::move(*result) : "error: " + result.error();
      emit(ToolResultEvent{call.id, text});
      conversation.push_back({Role::tool, std::move(text), {}, call.id});
    }
  }
  // With max_steps at 1, tools asked for in the one turn still run, but their results are not sent
  // to the model; 0 makes no completion call at all.
  return std::unexpected(AgentError{AgentError::Kind::max_steps, {}, config.max_steps});
}

} // namespace tarn::agent
