/*
 * Maps the agent's data to and from JSON. The record_spec overloads describe which keys an
 * incoming object must or may have, and the read functions decode through the json library with
 * the target type. Outgoing events are written by hand through a json::Writer, one object for each
 * event, with a "type" key telling the variants apart. Workflow events embed agent events by
 * passing the same writer on.
 */
#include "tarn/agent/records.hpp"

#include <type_traits>

#include "tarn/json/write.hpp"

namespace tarn::agent {

std::string_view role_text(Role role) {
  switch (role) {
  case Role::system:
    return "system";
  case Role::user:
    return "user";
  case Role::assistant:
    return "assistant";
  case Role::tool:
    return "tool";
  }
  // The switch has no default, so compilers can warn when a Role is added without a text; this
  // return covers values outside the enumerators.
  return "user";
}

// The unnamed Tag argument just selects the overload. The static spec is built once, on the first
// call and with thread-safe initialisation, and callers share a reference to that one object. All
// three keys are required, so a tool call missing one is an error rather than a half-filled
// record.
const json::RecordSpec<WireToolCall>& record_spec(json::Tag<WireToolCall>) {
  static const auto spec = json::RecordSpec<WireToolCall>("WireToolCall")
                               .required("id", &WireToolCall::id)
                               .required("name", &WireToolCall::name)
                               .required("arguments", &WireToolCall::arguments);
  return spec;
}

const json::RecordSpec<Usage>& record_spec(json::Tag<Usage>) {
  static const auto spec = json::RecordSpec<Usage>("Usage")
                               .with_default("promptTokens", &Usage::prompt_tokens)
                               .with_default("completionTokens", &Usage::completion_tokens)
                               .with_default("totalTokens", &Usage::total_tokens);
  return spec;
}

// No key is required here, so a reply may leave out usage or toolCalls without the decode failing.
const json::RecordSpec<CompleteResponse>& record_spec(json::Tag<CompleteResponse>) {
  static const auto spec = json::RecordSpec<CompleteResponse>("CompleteResponse")
                               .with_default("content", &CompleteResponse::content)
                               .with_default("toolCalls", &CompleteResponse::tool_calls)
                               .with_default("model", &CompleteResponse::model)
                               .with_default("provider", &CompleteResponse::provider)
                               .with_default("usage", &CompleteResponse::usage);
  return spec;
}

const json::RecordSpec<SearchResult>& record_spec(json::Tag<SearchResult>) {
  static const auto spec = json::RecordSpec<SearchResult>("SearchResult")
                               .with_default("title", &SearchResult::title)
                               .with_default("url", &SearchResult::url)
                               .with_default("snippet", &SearchResult::snippet);
  return spec;
}

const json::RecordSpec<AgentMessageArg>& record_spec(json::Tag<AgentMessageArg>) {
  static const auto spec = json::RecordSpec<AgentMessageArg>("AgentMessageArg")
                               .required("role", &AgentMessageArg::role)
                               .required("content", &AgentMessageArg::content);
  return spec;
}

std::expected<std::vector<WireToolCall>, json::TextError> read_tool_calls(std::string_view text) {
  return json::from_text<std::vector<WireToolCall>>(text);
}

std::expected<Usage, json::TextError> read_usage(std::string_view text) {
  return json::from_text<Usage>(text);
}

std::expected<std::vector<SearchResult>, json::TextError> read_web_result(std::string_view text) {
  return json::from_text<std::vector<SearchResult>>(text);
}

std::expected<CompleteResponse, json::TextError> read_complete_response(std::string_view text) {
  return json::from_text<CompleteResponse>(text);
}

// Takes an already parsed value, unlike the text readers above, and reports a plain string error
// rather than a json::TextError.
std::expected<std::vector<AgentMessageArg>, std::string> read_agent_messages(const json::Value& v) {
  return json::from_value<std::vector<AgentMessageArg>>(v);
}

// Writes into the caller's writer so that write_workflow_event can nest the object under its own
// key.
void write_agent_event(json::Writer& w, const AgentEvent& event) {
  w.begin_object();
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, TokenEvent>) {
          w.key("type").string("token");
          w.key("token").string(e.token);
        } else if constexpr (std::is_same_v<E, ToolCallEvent>) {
          w.key("type").string("tool_call");
          w.key("id").string(e.id);
          w.key("name").string(e.name);
          w.key("args").string(e.args);
        } else if constexpr (std::is_same_v<E, ToolResultEvent>) {
          w.key("type").string("tool_result");
          w.key("id").string(e.id);
          w.key("result").string(e.result);
        } else if constexpr (std::is_same_v<E, DoneEvent>) {
          w.key("type").string("done");
          w.key("reply").string(e.reply);
        } else {
          // This last branch takes whatever the tests above do not name. A new AgentEvent
          // alternative would land here and fail to compile unless it also had pass, score and
          // issues.
          w.key("type").string("critique");
          w.key("pass").boolean(e.pass);
          w.key("score").floating(e.score);
          w.key("issues").begin_array();
          for (const auto& issue : e.issues)
            w.string(issue);
          w.end_array();
        }
      },
      event);
  w.end_object();
}

std::string write_agent_event(const AgentEvent& event) {
  std::string out;
  json::Writer w(out);
  write_agent_event(w, event);
  return out;
}

std::string write_workflow_event(const WorkflowEvent& event) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, WorkflowAgentEvent>) {
          w.key("type").string("agent");
          // The key is written here and its value by the nested call, giving for instance
          // {"type":"agent","event":{"type":"token","token":"hi"}}.
          w.key("event");
          write_agent_event(w, e.event);
        } else if constexpr (std::is_same_v<E, NodeStartedEvent>) {
          w.key("type").string("node_started");
          w.key("node_id").string(e.node_id);
          w.key("label").string(e.label);
        } else {
          // Reached by NodeFinishedEvent; for a node failed in execute_workflow, output holds the
          // error text.
          w.key("type").string("node_finished");
          w.key("node_id").string(e.node_id);
          w.key("success").boolean(e.success);
          w.key("output").string(e.output);
        }
      },
      event);
  w.end_object();
  return out;
}

} // namespace tarn::agent
