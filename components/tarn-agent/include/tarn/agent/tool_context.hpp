// The per-run state of the agent's tools and the dispatcher's entry point.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace tarn::agent {

struct ToolContext {
  // The canonical workspace root, or the path as given when it cannot be made canonical.
  std::filesystem::path root;
  // Guards the two per-path records.
  std::mutex files_mu;
  std::set<std::filesystem::path> read_files;
  std::set<std::filesystem::path> overwrite_confirmed;

  explicit ToolContext(std::string_view workspace_root);
  ToolContext(const ToolContext&) = delete;
  ToolContext& operator=(const ToolContext&) = delete;
};

// Runs the named tool with its arguments (JSON text) in the context's workspace; the tool's
// result text, or its error text ("unknown tool: <name>" for a name no tool has).
std::expected<std::string, std::string> execute_agent_tool(std::string_view name,
                                                           std::string_view arguments,
                                                           ToolContext& context);

} // namespace tarn::agent
