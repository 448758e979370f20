// Running a saved workflow: nodes run one after another from the start nodes, breadth first
// along the edges (conditions "on_success" and "on_error" decide by the node's outcome), prompt
// and sub_agent nodes through the step loop, tool nodes through the tool executor, skill nodes
// by adding instructions to the shared conversation.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tarn/agent/loop.hpp"
#include "tarn/agent/records.hpp"
#include "tarn/agent/workflow.hpp"

namespace tarn::agent {

struct WorkflowRunArgs {
  std::string gateway_url;
  std::string access_key;
  std::string user_token;
  std::string device_id;
  std::string model;
  std::string workspace_root;
  std::string workflow_id;
};
const json::RecordSpec<WorkflowRunArgs>& record_spec(json::Tag<WorkflowRunArgs>);

struct NodeResult {
  std::string node_id;
  std::string output;
  bool success = false;
};

struct WorkflowRunResult {
  std::string final_answer;
  std::vector<NodeResult> node_results;
};

// {"final_answer":..,"node_results":[{"node_id":..,"success":..,"output":..}]}
std::string write_workflow_run_result(const WorkflowRunResult& result);

using WorkflowEventSink = std::function<void(WorkflowEvent)>;

// Ids of the nodes no edge leads to, in node order; the first node when every node has one.
std::vector<std::string> workflow_start_nodes(const Workflow& workflow);
// A tool node's arguments: config "arguments" as given when a string, compact JSON when an
// object, otherwise "{}".
std::string workflow_tool_arguments(const json::Value& config);
// max(max_steps, 1) × max(nodes, 1), saturating.
std::size_t workflow_execution_limit(std::size_t max_steps, std::size_t nodes);

// The settings every workflow run uses: 16 steps, a history budget of 24000, no critic.
AgentConfig workflow_agent_config();

// Runs a validated workflow with the given services.
std::expected<WorkflowRunResult, std::string>
execute_workflow(const Workflow& workflow, const AgentConfig& config, CompletionService& completion,
                 ToolExecutor& tools, const WorkflowEventSink& sink);

struct WorkflowRunOptions {
  // Idle limit of the run's gateway client (settable for tests).
  std::chrono::milliseconds idle_timeout = kCompletionIdleTimeout;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// The whole command: load the workflow from `dir`, set up the gateway and the tool context,
// validate, run.
std::expected<WorkflowRunResult, std::string>
run_workflow(const std::expected<std::filesystem::path, std::string>& dir,
             const WorkflowRunArgs& args, const WorkflowEventSink& sink,
             const WorkflowRunOptions& options = {});

} // namespace tarn::agent
