// Delivering agent and workflow events: "tarn://agent" for agent runs, "tarn://workflow" for
// workflow runs (agent events travel wrapped there). The agent sink also keeps the critic's
// lowest score and the issues of rejected drafts for the end of the run.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/agent/records.hpp"

namespace tarn::agent {

inline constexpr std::string_view kAgentEventName = "tarn://agent";
inline constexpr std::string_view kWorkflowEventName = "tarn://workflow";

// Hands an event name and its JSON payload to every web view; failures are dropped.
using EventEmitter = std::function<void(std::string_view name, const std::string& payload)>;

struct AgentEventSink {
  explicit AgentEventSink(EventEmitter emit) : emitter(std::move(emit)) {}
  EventEmitter emitter;
  std::mutex score_mu;
  double lowest_score = 1.0;
  std::mutex issues_mu;
  std::vector<std::string> rejected_issues;
};

void emit_agent_event(AgentEventSink& sink, const AgentEvent& event);
void emit_workflow_event(const EventEmitter& emitter, const WorkflowEvent& event);

} // namespace tarn::agent
