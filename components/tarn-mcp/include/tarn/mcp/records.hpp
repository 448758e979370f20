// The MCP records read from a server's JSON-RPC answers: the response envelope and its error
// (read from the reply line's text), and the results of "initialize", "tools/list" and
// "tools/call" (read from the parsed "result" value). Every record also reads from an array of
// its members in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarn/json/record.hpp"

namespace tarn::mcp {

struct Implementation {
  std::string name;
  std::string version;
};

struct Tool {
  std::string name;
  std::optional<std::string> description;
  json::Value input_schema; // null when absent
};

struct Content {
  std::string type;
  std::optional<std::string> text;
};

struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<json::Value> data; // null reads as none
};

struct Response {
  json::Value id;                    // null when absent
  std::optional<json::Value> result; // null counts as absent
  std::optional<RpcError> error;     // null counts as absent
};

struct InitializeResult {
  std::string protocol_version;
  std::optional<Implementation> server_info;
};

struct ListToolsResult {
  std::vector<Tool> tools;
};

struct CallToolResult {
  std::vector<Content> content;
  bool is_error = false;

  // The content as text: each item's text, or "[type]" for an item without text but with a
  // type, joined by line feeds; items with neither are left out.
  std::string text() const;
};

const json::RecordSpec<Implementation>& record_spec(json::Tag<Implementation>);
const json::RecordSpec<Tool>& record_spec(json::Tag<Tool>);
const json::RecordSpec<Content>& record_spec(json::Tag<Content>);
const json::RecordSpec<RpcError>& record_spec(json::Tag<RpcError>);
const json::RecordSpec<Response>& record_spec(json::Tag<Response>);
const json::RecordSpec<InitializeResult>& record_spec(json::Tag<InitializeResult>);
const json::RecordSpec<ListToolsResult>& record_spec(json::Tag<ListToolsResult>);
const json::RecordSpec<CallToolResult>& record_spec(json::Tag<CallToolResult>);

} // namespace tarn::mcp
