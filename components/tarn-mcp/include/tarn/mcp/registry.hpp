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

private:
  std::map<std::string, std::unique_ptr<McpServer>> servers_;
};

// "mcp__files__read_file" -> ("files", "read_file"); none without the prefix, without a second
// "__", or with an empty part.
std::optional<std::pair<std::string_view, std::string_view>> split_tool_name(std::string_view name);

} // namespace tarn::mcp
