// The dispatcher's table and entry point.
#include "tarn/agent/tools/dispatch.hpp"

#include <array>

#include "tarn/agent/tool_context.hpp"
#include "tarn/agent/tools/command_tools.hpp"
#include "tarn/agent/tools/file_tools.hpp"
#include "tarn/agent/tools/knowledge_tools.hpp"
#include "tarn/agent/tools/memory_tools.hpp"
#include "tarn/agent/tools/search_tools.hpp"
#include "tarn/json/read.hpp"

namespace tarn::agent {

namespace {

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
    ToolEntry{"browser_open", nullptr},
    ToolEntry{"browser_snapshot", nullptr},
    ToolEntry{"browser_click", nullptr},
    ToolEntry{"browser_type", nullptr},
    ToolEntry{"browser_console", nullptr},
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

ToolAnswer execute_agent_tool(std::string_view name, std::string_view arguments,
                              ToolContext& context) {
  // The arguments must be one JSON value before any tool runs.
  auto args = json::parse(arguments);
  if (!args)
    return std::unexpected("bad args: " + args.error().message());
  const ToolEntry* entry = find_agent_tool(name);
  if (!entry || !entry->body)
    return std::unexpected("unknown tool: " + std::string(name));
  return entry->body(context, *args);
}

} // namespace tarn::agent
