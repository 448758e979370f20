/*
 * Runs a workflow graph node by node from a first-in, first-out queue, starting at the nodes no
 * edge points to. Prompt nodes extend a conversation shared across the run, sub-agent nodes work
 * on a private one and hand back just their answer, tool nodes call the executor, and skill nodes
 * add system text. A node that fails does not stop the run: its outcome decides which outgoing
 * edges are queued. run_workflow is the entry that loads and validates the definition and builds
 * the gateway and tool objects first.
 */
#include "tarn/agent/executor.hpp"

#include <deque>
#include <limits>

#include "tarn/json/write.hpp"
#include "tarn/nul_text.hpp"
#include "tarn/text/unicode.hpp"

namespace tarn::agent {

// accessKey, userToken and deviceId may be left out of the input; the gateway address, model,
// workspace root and workflow id may not.
const json::RecordSpec<WorkflowRunArgs>& record_spec(json::Tag<WorkflowRunArgs>) {
  static const auto spec = json::RecordSpec<WorkflowRunArgs>("WorkflowRunArgs")
                               .required("gatewayUrl", &WorkflowRunArgs::gateway_url)
                               .with_default("accessKey", &WorkflowRunArgs::access_key)
                               .with_default("userToken", &WorkflowRunArgs::user_token)
                               .with_default("deviceId", &WorkflowRunArgs::device_id)
                               .required("model", &WorkflowRunArgs::model)
                               .required("workspaceRoot", &WorkflowRunArgs::workspace_root)
                               .required("workflowId", &WorkflowRunArgs::workflow_id);
  return spec;
}

std::string write_workflow_run_result(const WorkflowRunResult& result) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("final_answer").string(result.final_answer);
  w.key("node_results").begin_array();
  for (const auto& n : result.node_results) {
    w.begin_object();
    w.key("node_id").string(n.node_id);
    w.key("success").boolean(n.success);
    w.key("output").string(n.output);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// Keeps the order of workflow.nodes. When every node is targeted, as in the cycle A -> B -> A, the
// first listed node starts the run, so a non-empty workflow always yields a start. A node with an
// edge to itself counts as targeted.
std::vector<std::string> workflow_start_nodes(const Workflow& workflow) {
  std::vector<std::string> out;
  for (const auto& n : workflow.nodes) {
    bool targeted = false;
    for (const auto& e : workflow.edges)
      if (e.to == n.id) {
        targeted = true;
        break;
      }
    if (!targeted)
      out.push_back(n.id);
  }
  if (out.empty() && !workflow.nodes.empty())
    out.push_back(workflow.nodes.front().id);
  return out;
}

// String arguments pass through unchanged and an object is serialised; anything else, including an
// array or a missing key, becomes an empty JSON object.
std::string workflow_tool_arguments(const json::Value& config) {
  if (config.is_object()) {
    const auto& o = config.get_ref<const json::Object&>();
    if (auto it = o.find("arguments"); it != o.end()) {
      if (it->second.is_string())
        return it->second.get<std::string>();
      if (it->second.is_object())
        return json::to_string(it->second);
    }
  }
  return "{}";
}

// Zero inputs count as 1, which also keeps the division below from dividing by zero. Dividing
// first detects overflow before the product could wrap, and the result then saturates. With 16
// steps and 3 nodes the limit is 48.
std::size_t workflow_execution_limit(std::size_t max_steps, std::size_t nodes) {
  const std::size_t a = std::max<std::size_t>(max_steps, 1);
  const std::size_t b = std::max<std::size_t>(nodes, 1);
  if (a > std::numeric_limits<std::size_t>::max() / b)
    return std::numeric_limits<std::size_t>::max();
  return a * b;
}

AgentConfig workflow_agent_config() {
  return {.max_steps = 16, .max_history_chars = 24000, .max_revisions = 1, .critic = false};
}

namespace {

// A config string: present when it is a string, and (when `trimmed`) not blank.
std::optional<std::string> config_text(const json::Value& config, const char* key, bool trimmed) {
  if (!config.is_object())
    return std::nullopt;
  const auto& o = config.get_ref<const json::Object&>();
  auto it = o.find(key);
  if (it == o.end() || !it->second.is_string())
    return std::nullopt;
  const auto& s = it->second.get_ref<const std::string&>();
  // Trimming is only a test for blankness; the returned text keeps its surrounding white space.
  if (trimmed ? text::trim_white_space(s).empty() : s.empty())
    return std::nullopt;
  return s;
}

std::string missing_config(const WorkflowNode& node, std::string_view key) {
  return "node `" + node.id + "` missing config." + std::string(key);
}

} // namespace

std::expected<WorkflowRunResult, std::string>
execute_workflow(const Workflow& workflow, const AgentConfig& config, CompletionService& completion,
                 ToolExecutor& tools, const WorkflowEventSink& sink) {
  auto emit = [&](WorkflowEvent e) {
    if (sink)
      sink(std::move(e));
  };
  // Agent events are wrapped so that one sink receives both node and agent activity.
  const EventSink agent_sink = [&](AgentEvent e) { emit(WorkflowAgentEvent{std::move(e)}); };
  // Agents are offered no tool schemas here; tool nodes call the executor directly.
  const std::vector<ToolSchema> no_tools;

  std::deque<std::string> queue;
  for (auto& id : workflow_start_nodes(workflow))
    queue.push_back(std::move(id));
  std::vector<Message> shared;
  {
    std::string head = "Workflow: " + workflow.name;
    if (!workflow.description.empty())
      head += " — " + workflow.description;
    shared.push_back({Role::system, std::move(head), {}, std::nullopt});
  }
  WorkflowRunResult result;
  const std::size_t limit = workflow_execution_limit(config.max_steps, workflow.nodes.size());
  std::size_t executed = 0;

  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    // Bounds cycles, since a node can be queued again. In a diamond A->B, A->C, B->D, C->D, node D
    // runs twice and both runs count. Hitting the limit discards the partial result and returns an
    // error.
    if (executed >= limit)
      return std::unexpected("workflow exceeded max node executions (" + std::to_string(limit) +
                             ")");
    ++executed;
    const auto node_it = std::find_if(workflow.nodes.begin(), workflow.nodes.end(),
                                      [&](const WorkflowNode& n) { return n.id == id; });
    if (node_it == workflow.nodes.end())
      continue; // validation rules this out
    const WorkflowNode& node = *node_it;
    emit(NodeStartedEvent{node.id, node.label});

    std::string output;
    bool success = false;
    switch (node.kind) {
    case WorkflowNodeKind::prompt: {
      auto text = config_text(node.config, "text", true);
      if (!text) {
        output = missing_config(node, "text");
        break;
      }
      shared.push_back({Role::user, *text, {}, std::nullopt});
      // shared is passed by value, so the loop's own additions stay out of it, and just the prompt
      // and the final reply carry over to later nodes.
      auto r = run_agent_loop(shared, config, no_tools, completion, tools, agent_sink);
      if (r) {
        shared.push_back({Role::assistant, *r, {}, std::nullopt});
        output = std::move(*r);
        success = true;
      } else {
        output = "agent error: " + r.error().message();
      }
      break;
    }
    case WorkflowNodeKind::sub_agent: {
      auto prompt = config_text(node.config, "prompt", true);
      if (!prompt) {
        output = missing_config(node, "prompt");
        break;
      }
      // Starts from these two messages, so nothing said earlier in the workflow reaches the
      // sub-agent. Its answer enters shared as a user message tagged with the label.
      std::vector<Message> own{{Role::system, "Sub-agent: " + node.label, {}, std::nullopt},
                               {Role::user, *prompt, {}, std::nullopt}};
      auto r = run_agent_loop(std::move(own), config, no_tools, completion, tools, agent_sink);
      if (r) {
        shared.push_back({Role::user, "[subagent:" + node.label + "] " + *r, {}, std::nullopt});
        output = std::move(*r);
        success = true;
      } else {
        output = "agent error: " + r.error().message();
      }
      break;
    }
    case WorkflowNodeKind::tool: {
      auto name = config_text(node.config, "name", false);
      if (!name) {
        output = missing_config(node, "name");
        break;
      }
      const std::string args = workflow_tool_arguments(node.config);
      // The node id stands in for a call id, letting a listener pair this event with the result
      // event below, which is sent on failure too.
      emit(WorkflowAgentEvent{ToolCallEvent{node.id, *name, args}});
      auto r = tools.execute(*name, args);
      if (r) {
        emit(WorkflowAgentEvent{ToolResultEvent{node.id, *r}});
        shared.push_back({Role::user, "[tool:" + *name + "] " + *r, {}, std::nullopt});
        output = std::move(*r);
        success = true;
      } else {
        output = "error: " + r.error();
        emit(WorkflowAgentEvent{ToolResultEvent{node.id, output}});
      }
      break;
    }
    case WorkflowNodeKind::skill: {
      // A skill without text still succeeds. Its output stays empty, so it never replaces
      // final_answer.
      if (auto text = config_text(node.config, "text", false))
        shared.push_back({Role::system, "[skill:" + node.label + "] " + *text, {}, std::nullopt});
      success = true;
      break;
    }
    }

    // The last successful node with output wins; a later failure leaves the earlier answer in
    // place.
    if (success && !output.empty())
      result.final_answer = output;
    emit(NodeFinishedEvent{node.id, success, output});
    result.node_results.push_back({node.id, output, success});
    for (const auto& e : workflow.edges) {
      if (e.from != node.id)
        continue;
      // An edge without a condition, or with one other than the two named, is followed whatever
      // the outcome. So after a failed node both its on_error and its unconditional edges are
      // queued.
      const bool follow = !e.condition || (*e.condition == "on_error"     ? !success
                                           : *e.condition == "on_success" ? success
                                                                          : true);
      if (follow)
        queue.push_back(e.to);
    }
  }
  return result;
}

std::expected<WorkflowRunResult, std::string>
run_workflow(const std::expected<std::filesystem::path, std::string>& dir,
             const WorkflowRunArgs& args, const WorkflowEventSink& sink,
             const WorkflowRunOptions& options) {
  // dir can carry an earlier lookup failure, which is passed on unchanged.
  if (!dir)
    return std::unexpected(dir.error());
  // The root confines every tool; read cut at a NUL it would be another (wider) folder.
  if (holds_nul(args.workspace_root))
    return std::unexpected(std::string(kPathNulText));
  auto workflow = load_workflow(*dir, args.workflow_id);
  if (!workflow)
    return std::unexpected(workflow.error().message());
  GatewayConfig gateway{strip_trailing_slashes(args.gateway_url),
                        args.access_key,
                        args.user_token,
                        args.device_id,
                        args.model,
                        make_gateway_client(options.idle_timeout),
                        options.cancel};
  ToolContext context(args.workspace_root);
  // Validation comes before execute_workflow, which skips ids it cannot find instead of reporting
  // them.
  if (auto ok = validate_workflow(*workflow); !ok)
    return std::unexpected("workflow invalid: " + ok.error().message());
  GatewayCompletion completion(std::move(gateway));
  ContextToolExecutor tools(context);
  return execute_workflow(*workflow, workflow_agent_config(), completion, tools, sink);
}

} // namespace tarn::agent
