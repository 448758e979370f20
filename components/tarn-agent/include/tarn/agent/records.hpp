// The agent's chat records and the JSON forms in which they cross the wire: the conversation
// messages, tool calls and tool definitions sent to the gateway, its completion answer, web-search
// hits, chat messages handed in by the web view, and the progress events of agent and workflow
// runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarn/json/read.hpp"
#include "tarn/json/record.hpp"
#include "tarn/json/value.hpp"

namespace tarn::agent {

enum class Role { system, user, assistant, tool };

// "system", "user", "assistant", "tool".
std::string_view role_text(Role role);

// One tool call asked for by the model. `arguments` is JSON text, kept as given.
struct WireToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  bool operator==(const WireToolCall&) const = default;
};

// One conversation entry as the agent keeps it.
struct Message {
  Role role = Role::user;
  std::string content;
  std::vector<WireToolCall> tool_calls;
  std::optional<std::string> tool_call_id; // only on tool messages
  bool operator==(const Message&) const = default;
};

// One tool definition offered to the model; `parameters` is null when the tool takes none.
struct ToolSchema {
  std::string name;
  std::string description;
  json::Value parameters;
};

struct Usage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  bool operator==(const Usage&) const = default;
};

// The gateway's completion answer; every member has a default.
struct CompleteResponse {
  std::string content;
  std::vector<WireToolCall> tool_calls;
  std::string model;
  std::string provider;
  Usage usage;
};

// One hit of the gateway's web search.
struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;
  bool operator==(const SearchResult&) const = default;
};

// One chat message handed to an agent run by the web view; any role text is accepted.
struct AgentMessageArg {
  std::string role;
  std::string content;
  bool operator==(const AgentMessageArg&) const = default;
};

const json::RecordSpec<WireToolCall>& record_spec(json::Tag<WireToolCall>);
const json::RecordSpec<Usage>& record_spec(json::Tag<Usage>);
const json::RecordSpec<CompleteResponse>& record_spec(json::Tag<CompleteResponse>);
const json::RecordSpec<SearchResult>& record_spec(json::Tag<SearchResult>);
const json::RecordSpec<AgentMessageArg>& record_spec(json::Tag<AgentMessageArg>);

// Readers of JSON text; each gives the whole list or record, or the message with its position.
std::expected<std::vector<WireToolCall>, json::TextError> read_tool_calls(std::string_view text);
std::expected<Usage, json::TextError> read_usage(std::string_view text);
std::expected<std::vector<SearchResult>, json::TextError> read_web_result(std::string_view text);
// The completion answer, strictly: duplicate keys, nulls, fractions in "usage" and trailing text
// all fail.
std::expected<CompleteResponse, json::TextError> read_complete_response(std::string_view text);
// The "messages" member of an agent run's arguments, from its parsed value (no position).
std::expected<std::vector<AgentMessageArg>, std::string> read_agent_messages(const json::Value& v);

// Progress events of an agent run.
struct TokenEvent {
  std::string token;
};
struct ToolCallEvent {
  std::string id;
  std::string name;
  std::string args;
};
struct ToolResultEvent {
  std::string id;
  std::string result;
};
struct DoneEvent {
  std::string reply;
};
struct CritiqueEvent {
  bool pass = false;
  double score = 0;
  std::vector<std::string> issues;
};
using AgentEvent =
    std::variant<TokenEvent, ToolCallEvent, ToolResultEvent, DoneEvent, CritiqueEvent>;

// {"type":"tool_call","id":..,"name":..,"args":..} and so on; every member always written.
std::string write_agent_event(const AgentEvent& event);
void write_agent_event(json::Writer& w, const AgentEvent& event);

// Progress events of a workflow run.
struct WorkflowAgentEvent {
  AgentEvent event;
};
struct NodeStartedEvent {
  std::string node_id;
  std::string label;
};
struct NodeFinishedEvent {
  std::string node_id;
  bool success = false;
  std::string output;
};
using WorkflowEvent = std::variant<WorkflowAgentEvent, NodeStartedEvent, NodeFinishedEvent>;

std::string write_workflow_event(const WorkflowEvent& event);

} // namespace tarn::agent
