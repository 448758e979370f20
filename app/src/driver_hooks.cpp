#include "tarn/app/driver_hooks.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "tarn/app/app.hpp"
#include "tarn/browser/tools.hpp"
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
      const auto split = registry.split_tool_name(name);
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

// The browser tool contexts of the driver's runs, by "run" text. A context is made on the run's
// first driver.browser_tool with that call's executable, headed flag and root.
struct BrowserRuns {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<browser::ToolContext>> runs;
};
BrowserRuns& browser_runs() {
  static BrowserRuns* runs = new BrowserRuns(); // outlives the exit path's static destructors
  return *runs;
}

std::shared_ptr<browser::ToolContext> browser_context(const json::Value& args,
                                                      boost::asio::any_io_executor executor) {
  auto& r = browser_runs();
  std::lock_guard lock(r.lock);
  auto& slot = r.runs[string_member(args, "run")];
  if (!slot) {
    slot = std::make_shared<browser::ToolContext>();
    slot->executor = std::move(executor);
    if (auto exe = args.find("browserExe"); exe != args.end() && exe->is_string())
      slot->browser_executable = exe->get<std::string>();
    if (auto headed = args.find("headed"); headed != args.end() && headed->is_boolean())
      slot->browser_headed = headed->get<bool>();
    slot->workspace_root = string_member(args, "root");
  }
  return slot;
}

// Drops a context once no tool call holds it: the browser is killed and reaped, the profile
// folder removed. Blocks the caller (the blocking pool, or the exit path) meanwhile.
void drop_browser_context(std::shared_ptr<browser::ToolContext> ctx) {
  if (!ctx)
    return;
  ctx->idle().wait();
  { std::lock_guard wait_for_tool(ctx->browser_lock); }
  ctx.reset();
}

} // namespace

void drop_driver_contexts() {
  std::map<std::string, std::shared_ptr<browser::ToolContext>> runs;
  {
    auto& r = browser_runs();
    std::lock_guard lock(r.lock);
    runs.swap(r.runs);
  }
  for (auto& [name, ctx] : runs)
    drop_browser_context(std::move(ctx));
}

bool handle_driver_hook(App& app, desktop::IncomingCall& call) {
  if (call.command == "driver.mcp_run") {
    app.runtime().spawn_blocking(
        [args = std::move(call.payload), responder = std::move(call.responder)]() mutable {
          responder.ok(mcp_run(args));
        });
    return true;
  }
  if (call.command == "driver.browser_tool") {
    if (!call.payload.is_object()) {
      call.responder.err("driver.browser_tool: arguments must be an object");
      return true;
    }
    auto ctx = browser_context(call.payload, app.runtime().io().get_executor());
    const json::Value& payload = call.payload;
    const json::Value arguments =
        payload.contains("arguments") ? payload["arguments"] : json::Value();
    // A task of the shared runtime: every wait is awaited there, no thread is held.
    browser::async_run_browser_tool(std::move(ctx), string_member(payload, "tool"), arguments,
                                    [responder = std::move(call.responder)](
                                        std::expected<std::string, std::string> result) mutable {
                                      if (result)
                                        responder.ok(json::Value(*result).dump());
                                      else
                                        responder.err(result.error());
                                    });
    return true;
  }
  if (call.command == "driver.browser_end") {
    std::shared_ptr<browser::ToolContext> ctx;
    {
      auto& r = browser_runs();
      std::lock_guard lock(r.lock);
      if (auto it = r.runs.find(string_member(call.payload, "run")); it != r.runs.end()) {
        ctx = std::move(it->second);
        r.runs.erase(it);
      }
    }
    app.runtime().spawn_blocking(
        [ctx = std::move(ctx), responder = std::move(call.responder)]() mutable {
          drop_browser_context(std::move(ctx));
          responder.ok("null");
        });
    return true;
  }
  return false;
}

} // namespace tarn::app
