// The MCP servers of one agent run: started once from a server map (a server that fails is left
// out with one "[tarn-mcp] server '…' skipped: …" line on standard error), their tools offered as
// "mcp__<server>__<tool>", and calls routed to their server one at a time in arrival order.
// Dropping the registry kills every server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/mcp/client.hpp"

namespace tarn::mcp {

struct ToolSchema {
  std::string name;
  std::string description;
  json::Value parameters;
};

// A lock that admits one holder and serves waiters in arrival order.
class FifoLock {
public:
  void lock();
  void unlock();

private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

struct McpServer {
  ServerProcess process;
  std::vector<Tool> tools;
  McpClient client;
  FifoLock lock;
};

class McpRegistry {
public:
  static McpRegistry start(const ServerMap& specs,
                           std::chrono::milliseconds line_timeout = kLineTimeout);

  std::vector<ToolSchema> tool_schemas() const;
  std::expected<CallToolResult, McpError> call_tool(std::string_view server, std::string_view tool,
                                                    const json::Value& arguments);
  bool empty() const { return servers_.empty(); }
  // A model's tool name split against the names of the map the registry was started with (the
  // servers that were skipped included), as split_tool_name does.
  std::optional<std::pair<std::string_view, std::string_view>>
  split_tool_name(std::string_view name) const;

private:
  std::map<std::string, std::unique_ptr<McpServer>> servers_;
  std::vector<std::string> configured_; // every name of the start map, ascending
};

// "mcp__" + server + "__" + tool -> (server, tool), split against the configured server names:
// of the names that the rest begins with, each followed by "__" and a tool part that is not empty,
// the longest wins, so servers "s" and "s_" both keep their tools ("mcp__s___t" is "s_"'s "t").
// When no configured name fits, the rest is cut at its first "__" (naming a server that is not
// configured). None without the prefix or without a non-empty tool part.
std::optional<std::pair<std::string_view, std::string_view>>
split_tool_name(std::string_view name, const std::vector<std::string>& servers);

} // namespace tarn::mcp
