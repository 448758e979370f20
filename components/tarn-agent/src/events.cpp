/*
 * Serialises agent and workflow events for an emitter callback, after first folding critique
 * scores and rejected issues into the shared sink.
 */
#include "tarn/agent/events.hpp"

#include <algorithm>

namespace tarn::agent {

void emit_agent_event(AgentEventSink& sink, const AgentEvent& event) {
  if (const auto* c = std::get_if<CritiqueEvent>(&event)) {
    {
      std::lock_guard lock(sink.score_mu);
      sink.lowest_score = std::min(sink.lowest_score, c->score);
    }
    // Passing critiques still count toward the lowest score, but their issues are not kept.
    if (!c->pass) {
      std::lock_guard lock(sink.issues_mu);
      sink.rejected_issues.insert(sink.rejected_issues.end(), c->issues.begin(), c->issues.end());
    }
  }
  if (sink.emitter)
    sink.emitter(kAgentEventName, write_agent_event(event));
}

void emit_workflow_event(const EventEmitter& emitter, const WorkflowEvent& event) {
  if (emitter)
    emitter(kWorkflowEventName, write_workflow_event(event));
}

} // namespace tarn::agent
