// The dispatcher's table and entry point.
#include "tarn/agent/tools/dispatch.hpp"

#include <array>
#include <mutex>

#include "tarn/agent/tool_context.hpp"
#include "tarn/agent/tools/command_tools.hpp"
#include "tarn/agent/tools/file_tools.hpp"
#include "tarn/agent/tools/helpers.hpp"
#include "tarn/agent/tools/knowledge_tools.hpp"
#include "tarn/agent/tools/memory_tools.hpp"
#include "tarn/agent/tools/search_tools.hpp"
#include "tarn/browser/tools.hpp"
#include "tarn/json/read.hpp"
#include "tarn/mcp/registry.hpp"
#include "tarn/utf8.hpp"

namespace tarn::agent {

namespace {

// The browser tools share one body; the entry's name is the tool. The browser state is made on
// the first browser call of a run from the context's browser options.
ToolAnswer run_browser(ToolContext& context, std::string_view name, const json::Value& args) {
  {
    static std::mutex create_mu;
    std::lock_guard lock(create_mu);
    if (!context.browser) {
      context.browser = std::make_shared<browser::ToolContext>();
      context.browser->browser_executable = context.browser_exe;
      context.browser->browser_headed = context.browser_headed;
      context.browser->workspace_root = context.root.string();
    }
  }
  return browser::run_browser_tool(*context.browser, name, args);
}

#define TARN_BROWSER_BODY(tool)                                                                    \
  ToolAnswer tool##_body(ToolContext& context, const json::Value& args) {                          \
    return run_browser(context, #tool, args);                                                      \
  }
TARN_BROWSER_BODY(browser_open)
TARN_BROWSER_BODY(browser_snapshot)
TARN_BROWSER_BODY(browser_click)
TARN_BROWSER_BODY(browser_type)
TARN_BROWSER_BODY(browser_console)
#undef TARN_BROWSER_BODY

// An MCP tool call, the registry held for the whole call. Every failure is a normal answer.
ToolAnswer run_mcp_tool(ToolContext& context, std::string_view server, std::string_view tool,
                        const json::Value& args) {
  std::lock_guard lock(context.mcp_mu);
  auto result = context.mcp->call_tool(server, tool, args);
  if (!result)
    return "MCP tool lỗi: " + result.error().message();
  std::string text = cap_tool_output(result->text());
  if (result->is_error)
    return "MCP tool báo lỗi: " + text;
  return text;
}

// One line per tool name; a null body answers "unknown tool: <name>".
constexpr std::array kTools = {
    ToolEntry{"read_file", read_file_tool},
    ToolEntry{"list_dir", list_dir_tool},
    ToolEntry{"find_files", find_files_tool},
    ToolEntry{"apply_edit", apply_edit_tool},
    ToolEntry{"apply_patch", apply_patch_tool},
    ToolEntry{"delete_file", delete_file_tool},
    ToolEntry{"rename_file", rename_file_tool},
    ToolEntry{"run_command", run_command_body},
    ToolEntry{"git_status", git_status_tool},
    ToolEntry{"git_diff", git_diff_tool},
    ToolEntry{"search_text", search_text_call},
    ToolEntry{"find_symbol", find_symbol_call},
    ToolEntry{"find_references", find_references_call},
    ToolEntry{"semantic_search", semantic_search_call},
    ToolEntry{"retrieve", retrieve_call},
    ToolEntry{"web_search", web_search_call},
    ToolEntry{"recap", recap_call},
    ToolEntry{"recall", recall_call},
    ToolEntry{"retain", retain_call},
    ToolEntry{"memory_control", memory_control_call},
    ToolEntry{"browser_open", browser_open_body},
    ToolEntry{"browser_snapshot", browser_snapshot_body},
    ToolEntry{"browser_click", browser_click_body},
    ToolEntry{"browser_type", browser_type_body},
    ToolEntry{"browser_console", browser_console_body},
};

} // namespace

std::span<const ToolEntry> agent_tool_table() {
  return kTools;
}

const ToolEntry* find_agent_tool(std::string_view name) {
  for (const auto& e : kTools)
    if (e.name == name)
      return &e;
  return nullptr;
}

namespace {

// A tool's answer goes into the model's conversation, which takes UTF-8 only; its texts carry
// paths below the workspace's real root and other bytes as the system gave them.
ToolAnswer as_utf8(ToolAnswer answer) {
  std::string& text = answer ? *answer : answer.error();
  if (!valid_utf8(text))
    text = utf8_lossy(text);
  return answer;
}

} // namespace

ToolAnswer execute_agent_tool(std::string_view name, std::string_view arguments,
                              ToolContext& context) {
  // The arguments must be one JSON value before any tool runs.
  auto args = json::parse(arguments);
  if (!args)
    return std::unexpected("bad args: " + args.error().message());
  std::shared_ptr<mcp::McpRegistry> registry;
  {
    std::lock_guard lock(context.mcp_mu);
    registry = context.mcp;
  }
  if (registry) {
    if (auto parts = registry->split_tool_name(name))
      return as_utf8(run_mcp_tool(context, parts->first, parts->second, *args));
  }
  const ToolEntry* entry = find_agent_tool(name);
  if (!entry || !entry->body)
    return std::unexpected("unknown tool: " + std::string(name));
  return as_utf8(entry->body(context, *args));
}

} // namespace tarn::agent
