// The per-run state of the agent's tools and the dispatcher's entry point.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tarn/agent/gateway.hpp"
#include "tarn/agent/tools/dispatch.hpp"
#include "tarn/memory/store.hpp"
#include "tarn/workspace/files/confined.hpp"

namespace tarn::mcp {
class McpRegistry;
}
namespace tarn::browser {
class ToolContext;
}

namespace tarn::agent {

// The web search endpoint of a run (same meanings as in GatewayConfig), with its own client.
struct WebSearchEndpoint {
  std::string base_url;
  std::string access_key;
  std::string user_token;
  std::string device_id;
  std::shared_ptr<http::Client> client;
};

// The application's semantic index access, defined by the semantic search tool.
struct SemanticAccess;

// A path a tool may touch: as the messages show it (absolute, normalised), and as confined below
// the root for the file operations.
struct ResolvedPath {
  std::filesystem::path path;
  workspace::ConfinedPath at;
};

struct ToolContext {
  // The canonical workspace root, or the path as given when it cannot be made canonical.
  std::filesystem::path root;
  // Guards the two per-path records.
  std::mutex files_mu;
  std::set<std::filesystem::path> read_files;
  std::set<std::filesystem::path> overwrite_confirmed;

  // Per-run resources, empty at creation; the run's creator fills those it has. Each mutable
  // one has its own lock, held for one whole operation on it.
  std::mutex memory_mu;
  std::optional<memory::MemoryStore> memory;
  std::optional<WebSearchEndpoint> web_search;
  std::optional<GatewayConfig> gateway;
  std::optional<std::string> browser_exe;
  bool browser_headed = false;
  bool sag_standard = false;
  std::mutex mcp_mu;
  std::shared_ptr<mcp::McpRegistry> mcp;
  std::shared_ptr<SemanticAccess> semantic;
  std::shared_ptr<browser::ToolContext> browser;

  explicit ToolContext(std::string_view workspace_root);
  ToolContext(const ToolContext&) = delete;
  ToolContext& operator=(const ToolContext&) = delete;

  // The path a tool may touch for `path` as the model wrote it (relative to the root or
  // absolute), or the refusal. The lexical form must lie inside the root, and so must what it
  // reaches with its links followed one by one: the folder of its last component, and the file
  // it names (a final link counts as existing: its target must lie inside whether or not that
  // exists). A path holding a NUL byte is refused.
  std::expected<ResolvedPath, std::string> resolve_confined(std::string_view path) const;
  // The same, as the path the messages show.
  std::expected<std::filesystem::path, std::string> resolve_path(std::string_view path) const;
  // Before a whole-file write: nothing when the file does not exist, was read in this run or
  // was refused once already; otherwise records the refusal and gives its text.
  std::optional<std::string> check_overwrite(const std::filesystem::path& path);
  // Records a read (read_file) and forgets a deleted file (delete_file).
  void record_read(const std::filesystem::path& path);
  void forget(const std::filesystem::path& path);
};

// Success texts of the file-changing tools; a failed operation keeps its own error.
using ToolOutcome = std::expected<void, std::string>;
// "đã ghi <path>"
std::expected<std::string, std::string> format_write_text(const ToolOutcome& outcome,
                                                          const std::filesystem::path& path);
// "đã vá <path> (<hunks> hunk)"
std::expected<std::string, std::string>
format_patch_text(const ToolOutcome& outcome, const std::filesystem::path& path, std::size_t hunks);
// "đã xoá <path>"; a deleted path is first forgotten by both per-path records.
std::expected<std::string, std::string> format_delete_text(const ToolOutcome& outcome,
                                                           ToolContext& context,
                                                           const std::filesystem::path& path);
// "đã đổi <from> → <to>"
std::expected<std::string, std::string> format_rename_text(const ToolOutcome& outcome,
                                                           const std::filesystem::path& from,
                                                           const std::filesystem::path& to);

} // namespace tarn::agent
