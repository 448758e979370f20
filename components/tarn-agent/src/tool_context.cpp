/*
 * Fixes the workspace root that tool paths are resolved against, and turns the outcome of a write,
 * patch, delete or rename into the answer's text. The formatters hand an error on unchanged and
 * build their sentence only on success. The delete formatter also updates the context's record of
 * files.
 */
#include "tarn/agent/tool_context.hpp"

namespace tarn::agent {

ToolContext::ToolContext(std::string_view workspace_root) : root(std::string(workspace_root)) {
  std::error_code ec;
  // canonical needs an existing path; if it fails, the root stays as given. An empty root stays
  // empty, and resolve_confined then refuses each path.
  if (!workspace_root.empty())
    if (auto canonical = std::filesystem::canonical(root, ec); !ec)
      root = std::move(canonical);
}

std::expected<std::string, std::string> format_write_text(const ToolOutcome& outcome,
                                                          const std::filesystem::path& path) {
  if (!outcome)
    return std::unexpected(outcome.error());
  return "đã ghi " + path.string();
}

std::expected<std::string, std::string> format_patch_text(const ToolOutcome& outcome,
                                                          const std::filesystem::path& path,
                                                          std::size_t hunks) {
  if (!outcome)
    return std::unexpected(outcome.error());
  return "đã vá " + path.string() + " (" + std::to_string(hunks) + " hunk)";
}

std::expected<std::string, std::string> format_delete_text(const ToolOutcome& outcome,
                                                           ToolContext& context,
                                                           const std::filesystem::path& path) {
  if (!outcome)
    return std::unexpected(outcome.error());
  // Only after a successful delete: a new file at this path must then be read or confirmed again
  // before check_overwrite lets it be replaced.
  context.forget(path);
  return "đã xoá " + path.string();
}

std::expected<std::string, std::string> format_rename_text(const ToolOutcome& outcome,
                                                           const std::filesystem::path& from,
                                                           const std::filesystem::path& to) {
  if (!outcome)
    return std::unexpected(outcome.error());
  return "đã đổi " + from.string() + " → " + to.string();
}

} // namespace tarn::agent
