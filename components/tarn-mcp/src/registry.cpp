/*
 * Starts the configured servers, keeps those that get through handshake and tool listing, and
 * routes tool calls to them. Tools are published as "mcp__server__tool", and split_tool_name takes
 * such a name apart again for call_tool. Each server has its own lock, so calls to one server run
 * in order of arrival while different servers can work at once.
 */
#include "tarn/mcp/registry.hpp"

#include <cstdio>

namespace tarn::mcp {

// Tickets are drawn under the mutex, which fixes the order. A caller holding ticket 5 while 3 is
// being served waits for two unlocks.
void FifoLock::lock() {
  std::unique_lock guard(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(guard, [&] { return serving_ == ticket; });
}

void FifoLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    ++serving_;
  }
  // All waiters share one condition variable, so waking a single one could wake the wrong ticket
  // and leave the next in line asleep.
  turn_.notify_all();
}

McpRegistry McpRegistry::start(const ServerMap& specs, std::chrono::milliseconds line_timeout) {
  McpRegistry registry;
  // Servers that fail to start stay in this list, so their tool names are still cut correctly and
  // call_tool answers not_found.
  for (const auto& [name, spec] : specs)
    registry.configured_.push_back(name);
  for (const auto& [name, spec] : specs) { // one after the other, in name order
    // A failure at any step destroys the spawned pair on return, which kills the half-started
    // server.
    auto started = [&]() -> std::expected<std::unique_ptr<McpServer>, McpError> {
      auto spawned = McpClient::spawn(spec, line_timeout);
      if (!spawned)
        return std::unexpected(std::move(spawned.error()));
      auto& [process, client] = *spawned;
      if (auto ok = client.initialize(); !ok)
        return std::unexpected(std::move(ok.error()));
      auto tools = client.list_tools();
      if (!tools)
        return std::unexpected(std::move(tools.error()));
      // The server lives on the heap because its lock holds a mutex and cannot be moved.
      return std::unique_ptr<McpServer>(
          new McpServer{std::move(process), std::move(*tools), std::move(client), {}});
    }();
    if (!started) {
      const std::string line =
          "[tarn-mcp] server '" + name + "' skipped: " + started.error().message() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      continue;
    }
    registry.servers_.emplace(name, std::move(*started));
  }
  return registry;
}

std::vector<ToolSchema> McpRegistry::tool_schemas() const {
  std::vector<ToolSchema> out;
  for (const auto& [name, server] : servers_)
    for (const auto& tool : server->tools)
      out.push_back(
          {"mcp__" + name + "__" + tool.name, tool.description.value_or(""), tool.input_schema});
  return out;
}

std::expected<CallToolResult, McpError> McpRegistry::call_tool(std::string_view server,
                                                               std::string_view tool,
                                                               const json::Value& arguments) {
  const auto it = servers_.find(std::string(server));
  if (it == servers_.end())
    return std::unexpected(McpError::not_found("server '" + std::string(server) + "'"));
  McpServer& s = *it->second;
  // Held until the answer is in, since the client can serve only one request at a time.
  std::lock_guard guard(s.lock);
  return s.client.call_tool(tool, arguments);
}

std::optional<std::pair<std::string_view, std::string_view>>
McpRegistry::split_tool_name(std::string_view name) const {
  return mcp::split_tool_name(name, configured_);
}

// The longest configured name wins. With servers "s" and "s_", "mcp__s___t" could mean "s" with
// tool "_t" or "s_" with tool "t", and the second is chosen.
std::optional<std::pair<std::string_view, std::string_view>>
split_tool_name(std::string_view name, const std::vector<std::string>& servers) {
  constexpr std::string_view kPrefix = "mcp__", kCut = "__";
  if (!name.starts_with(kPrefix))
    return std::nullopt;
  const std::string_view rest = name.substr(kPrefix.size());
  std::optional<std::size_t> best; // the length of the longest fitting server name
  for (const auto& server : servers)
    if (rest.starts_with(server) && rest.substr(server.size()).starts_with(kCut) &&
        rest.size() > server.size() + kCut.size() && (!best || server.size() > *best))
      best = server.size();
  if (best)
    return std::pair(rest.substr(0, *best), rest.substr(*best + kCut.size()));
  // No configured name fits, so the first "__" decides, and neither part may be empty.
  const auto cut = rest.find(kCut);
  if (cut == std::string_view::npos || cut == 0 || cut + kCut.size() == rest.size())
    return std::nullopt;
  return std::pair(rest.substr(0, cut), rest.substr(cut + kCut.size()));
}

} // namespace tarn::mcp
