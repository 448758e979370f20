// One MCP server over its standard streams: JSON-RPC 2.0, one compact JSON object per line.
// The server's output is read only while a request is written or waits for its answer; every
// other line is read and dropped (also those read while writing, so a server that writes before
// it reads on never deadlocks a large request). Each line read has its own deadline (30 s by
// default), so a server that keeps writing never times out and a silent one fails after the
// deadline. A line longer than 64 MiB fails the waiting request and is discarded up to its end
// without being held. The server's end is its process's exit: what it wrote before is read, and
// then its output counts as ended, even while a process it left running holds the pipe open.
//
// The calls block the calling thread (commands that use MCP run on the blocking pool); one client
// serves one caller at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/mcp/config.hpp"
#include "tarn/mcp/records.hpp"
#include "tarn/process/process.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn::mcp {

struct McpError {
  enum class Kind { transport, rpc, protocol, not_found, timeout };
  Kind kind = Kind::transport;
  std::string text;      // every kind but rpc
  std::int64_t code = 0; // rpc

  static McpError transport(std::string t) { return {Kind::transport, std::move(t)}; }
  static McpError protocol(std::string t) { return {Kind::protocol, std::move(t)}; }
  static McpError not_found(std::string t) { return {Kind::not_found, std::move(t)}; }
  static McpError timeout(std::string t) { return {Kind::timeout, std::move(t)}; }
  static McpError rpc(std::int64_t code, std::string message) {
    return {Kind::rpc, std::move(message), code};
  }
  // "mcp transport: …", "mcp rpc error {code}: {message}", "mcp protocol: …",
  // "mcp not found: …", "mcp timeout: …"
  std::string message() const;
};

// The server's process: dropping it kills the process and everything it started, and the
// process is reaped.
class ServerProcess {
public:
  explicit ServerProcess(process::Child child) : child_(std::move(child)) {}
  ServerProcess(ServerProcess&& o) noexcept : child_(std::exchange(o.child_, std::nullopt)) {}
  ServerProcess& operator=(ServerProcess&&) = delete;
  ~ServerProcess();
  const process::Child& child() const { return *child_; }

private:
  std::optional<process::Child> child_;
};

inline constexpr std::chrono::milliseconds kLineTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kMaxLine = 64u << 20;

class McpClient {
public:
  // Starts the server (no shell; PATH lookup; the spec's env on top of ours; stderr to the null
  // device). Error: "spawn '{command}': {system text}".
  static std::expected<std::pair<ServerProcess, McpClient>, McpError>
  spawn(const ServerSpec& spec, std::chrono::milliseconds line_timeout = kLineTimeout);

  McpClient(McpClient&&) noexcept = default;
  McpClient& operator=(McpClient&&) noexcept = default;

  // Sends a request and gives the matching response's result (null when it has none).
  std::expected<json::Value, McpError> request(std::string_view method,
                                               const std::optional<json::Value>& params);
  std::expected<void, McpError> notify(std::string_view method,
                                       const std::optional<json::Value>& params);
  std::expected<void, McpError> initialize();
  std::expected<std::vector<Tool>, McpError> list_tools();
  std::expected<CallToolResult, McpError> call_tool(std::string_view name,
                                                    const json::Value& arguments);

  const std::optional<Implementation>& server_info() const { return server_info_; }

private:
  McpClient(UniqueFd in, UniqueFd out, UniqueFd server_end, std::chrono::milliseconds line_timeout);
  std::expected<void, McpError> write_message(std::string line);
  // One line without its line feed; nullopt at the end of the stream with nothing read.
  std::expected<std::optional<std::string>, McpError> read_line(std::string_view method);
  // Reads what the server has written (waiting up to `wait_ms`) into the buffer; sets ended_ at
  // the end of its output or once its process has ended and the pipe's bytes are read.
  std::expected<void, McpError> pull(int wait_ms);
  // The next complete line of the buffer, or the failure it gives; nullopt when none is complete.
  std::optional<std::expected<std::string, McpError>> take_line();
  // Called while a message is written: reads the server's output and drops its complete lines.
  bool drain_while_writing();
  void compact();

  process::PeerInput in_; // non-blocking
  UniqueFd out_;          // non-blocking
  UniqueFd server_end_;   // readable once the server process has ended
  std::string buffer_;    // unread from head_; no line feed between head_ and scanned_
  std::size_t head_ = 0, scanned_ = 0;
  bool discarding_ = false;            // inside a line that went over kMaxLine
  bool ended_ = false;                 // the server's output has ended
  std::optional<McpError> held_error_; // a line read during a write failed the request
  std::optional<Implementation> server_info_;
  std::chrono::milliseconds timeout_;
  std::uint64_t next_id_ = 0;
};

} // namespace tarn::mcp
