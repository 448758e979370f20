// The agent module's commands: the chat run (agent_run, reporting on "tarn://agent"), saved
// workflows (list, get, save, delete, run; "<id>.json" files in "workflows" under the application
// data directory, runs reporting on "tarn://workflow") and the document store's project ingest.
#include <filesystem>
#include <system_error>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "commands/data_dirs.hpp"
#include "commands/semantic.hpp"
#include "tarn/agent/events.hpp"
#include "tarn/agent/executor.hpp"
#include "tarn/agent/run.hpp"
#include "tarn/agent/sag_ingest.hpp"
#include "tarn/agent/workflow.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/mcp/config.hpp"
#include "tarn/mcp/trust.hpp"
#include "tarn/nul_text.hpp"
#include "tarn/os_error.hpp"

namespace tarn::app::commands {
namespace {

namespace agent = tarn::agent;

// Not created here; the first save creates it.
std::expected<std::filesystem::path, std::string> workflows_dir() {
  auto base = TARN_TRY(resolve_app_data_dir());
  return base / "workflows";
}

Reply workflow_list(Call&) {
  auto dir = TARN_TRY(workflows_dir());
  auto list = agent::list_workflows(dir);
  if (!list)
    return std::unexpected(list.error().message());
  return agent::write_workflow_summaries(*list);
}

Reply workflow_get(Call& call) {
  auto id = TARN_TRY(decode_arg_string(call, "id"));
  auto dir = TARN_TRY(workflows_dir());
  auto wf = agent::load_workflow(dir, id);
  if (!wf)
    return std::unexpected(wf.error().message());
  return agent::write_workflow_compact(*wf);
}

Reply workflow_save(Call& call) {
  auto wf = TARN_TRY(decode_arg_with<agent::Workflow>(
      call, "workflow", [](const json::Value& v) { return agent::workflow_from_value(v); }));
  auto dir = TARN_TRY(workflows_dir());
  if (auto ok = agent::save_workflow(dir, wf); !ok)
    return std::unexpected(ok.error().message());
  return reply_null();
}

Reply workflow_delete(Call& call) {
  auto id = TARN_TRY(decode_arg_string(call, "id"));
  auto dir = TARN_TRY(workflows_dir());
  if (auto ok = agent::delete_workflow(dir, id); !ok)
    return std::unexpected(ok.error().message());
  return reply_null();
}

Reply workflow_run(Call& call) {
  auto args = TARN_TRY(decode_arg_record<agent::WorkflowRunArgs>(call, "args"));
  App& app = call.app();
  const agent::EventEmitter emitter = [&app](std::string_view name, const std::string& payload) {
    app.emit_event_json(std::string(name), payload);
  };
  auto result = agent::run_workflow(workflows_dir(), args, [&](agent::WorkflowEvent e) {
    agent::emit_workflow_event(emitter, e);
  });
  if (!result)
    return std::unexpected(std::move(result.error()));
  return agent::write_workflow_run_result(*result);
}

// agent_run: one chat run; answers the final reply as a JSON string or the run's error text.
Reply agent_run(Call& call) {
  auto args = TARN_TRY(decode_arg_record<agent::AgentRunArgs>(call, "args"));
  App& app = call.app();
  agent::AgentEventSink sink([&app](std::string_view name, const std::string& payload) {
    app.emit_event_json(std::string(name), payload);
  });
  agent::RunEnvironment env;
  if (auto state = app.states().try_get<index::SemanticState>())
    env.semantic = std::move(state);
  env.mcp_user_dir = mcp::mcp_user_config_dir();
  env.trust_file = mcp::mcp_trust_file_path();
  auto reply = agent::run_agent(args, sink, env);
  if (!reply)
    return std::unexpected(std::move(reply.error()));
  return json::to_json_string(*reply);
}

// sag_ingest_project: loads the workspace's documents into the document store and answers the
// counts; a root that cannot be resolved fails with the system's text.
Reply sag_ingest_project(Call& call) {
  auto args = TARN_TRY(decode_arg_record<agent::SagIngestArgs>(call, "args"));
  if (holds_nul(args.workspace_root))
    return std::unexpected(std::string(kPathNulText));
  std::error_code ec;
  const auto root = std::filesystem::canonical(args.workspace_root, ec);
  if (ec)
    return std::unexpected(os_error_text(ec.value()));
  return json::to_json_string(agent::ingest_project(root, args));
}

} // namespace

// The agent's tool dispatcher: `agent::execute_agent_tool`.
void register_agent(CommandTable& table, App&) {
  table.async("agent_run", agent_run);
  table.sync("workflow_list", workflow_list);
  table.sync("workflow_get", workflow_get);
  table.sync("workflow_save", workflow_save);
  table.sync("workflow_delete", workflow_delete);
  table.async("workflow_run", workflow_run);
  table.async("sag_ingest_project", sag_ingest_project);
}

} // namespace tarn::app::commands
