#include "tarn/app/driver_hooks.hpp"

#include "tarn/app/app.hpp"
#include "tarn/json/write.hpp"
#include "tarn/mcp/config.hpp"
#include "tarn/mcp/registry.hpp"
#include "tarn/mcp/trust.hpp"

namespace tarn::app {
namespace {

std::string string_member(const json::Value& v, const char* key) {
  if (v.is_object())
    if (auto it = v.find(key); it != v.end() && it->is_string())
      return it->get<std::string>();
  return {};
}

// driver.mcp_run {"root", "calls": [{"name", "arguments"}]}: the agent's use of MCP in one run —
// both server maps, the workspace trust gate, the registry, the calls in order, then the
// registry dropped (servers killed and reaped) before the answer.
std::string mcp_run(const json::Value& args) {
  const std::string root = string_member(args, "root");
  auto [servers, workspace] = mcp::collect_server_specs(root, mcp::mcp_user_config_dir());
  if (!workspace.empty()) {
    const auto path = mcp::mcp_trust_file_path();
    if (path && mcp::is_trusted(*path, root, mcp::specs_fingerprint(workspace)))
      for (auto& [name, spec] : workspace)
        servers.insert_or_assign(name, std::move(spec));
  }
  const bool started = !servers.empty();
  mcp::McpRegistry registry = started ? mcp::McpRegistry::start(servers) : mcp::McpRegistry();

  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("tools").begin_array();
  for (const auto& tool : registry.tool_schemas()) {
    w.begin_object();
    w.key("name").string(tool.name);
    w.key("description").string(tool.description);
    w.key("parameters").value(tool.parameters);
    w.end_object();
  }
  w.end_array();
  w.key("results").begin_array();
  if (auto calls = args.find("calls"); args.is_object() && calls != args.end() && calls->is_array())
    for (const auto& c : *calls) {
      const std::string name = string_member(c, "name");
      const auto split = mcp::split_tool_name(name);
      w.begin_object();
      if (!split || !started) {
        w.key("error").string("not an MCP tool: " + name);
      } else {
        const json::Value arguments =
            c.is_object() && c.contains("arguments") ? c["arguments"] : json::Value();
        auto result = registry.call_tool(split->first, split->second, arguments);
        if (result) {
          w.key("text").string(result->text());
          w.key("isError").boolean(result->is_error);
        } else {
          w.key("error").string(result.error().message());
        }
      }
      w.end_object();
    }
  w.end_array();
  w.end_object();
  registry = mcp::McpRegistry(); // servers killed and reaped before the answer
  return out;
}

} // namespace

bool handle_driver_hook(App& app, desktop::IncomingCall& call) {
  if (call.command == "driver.mcp_run") {
    app.runtime().spawn_blocking(
        [args = std::move(call.payload), responder = std::move(call.responder)]() mutable {
          responder.ok(mcp_run(args));
        });
    return true;
  }
  return false;
}

} // namespace tarn::app
