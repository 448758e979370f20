#include "tarn/agent/tool_context.hpp"

namespace tarn::agent {

ToolContext::ToolContext(std::string_view workspace_root) : root(std::string(workspace_root)) {
  std::error_code ec;
  if (!workspace_root.empty())
    if (auto canonical = std::filesystem::canonical(root, ec); !ec)
      root = std::move(canonical);
}

std::expected<std::string, std::string> execute_agent_tool(std::string_view name,
                                                           std::string_view /*arguments*/,
                                                           ToolContext& /*context*/) {
  return std::unexpected("unknown tool: " + std::string(name));
}

} // namespace tarn::agent
