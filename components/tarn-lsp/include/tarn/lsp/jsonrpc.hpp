// JSON-RPC 2.0 messages as exchanged with language servers: requests, responses and
// notifications, told apart by the members present (tried in that order).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tarn/json/value.hpp"

namespace tarn::lsp {

// An integer and a text id are different ids, even when they read alike.
using RequestId = std::variant<std::int64_t, std::string>;

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<json::Value> data;
  bool operator==(const JsonRpcError&) const = default;
};

struct JsonRpcRequest {
  std::string jsonrpc;
  RequestId id;
  std::string method;
  std::optional<json::Value> params;
  bool operator==(const JsonRpcRequest&) const = default;
};

struct JsonRpcResponse {
  std::string jsonrpc;
  RequestId id;
  std::optional<json::Value> result;
  std::optional<JsonRpcError> error;
  bool operator==(const JsonRpcResponse&) const = default;
};

struct JsonRpcNotification {
  std::string jsonrpc;
  std::string method;
  std::optional<json::Value> params;
  bool operator==(const JsonRpcNotification&) const = default;
};

inline constexpr std::string_view kNoVariant =
    "data did not match any variant of untagged enum JsonRpcMessage";

struct JsonRpcMessage {
  std::variant<JsonRpcRequest, JsonRpcResponse, JsonRpcNotification> v;
  bool operator==(const JsonRpcMessage&) const = default;

  // One message body. Syntax errors carry " at line L column C"; a value that fits no form gives
  // kNoVariant.
  static std::expected<JsonRpcMessage, std::string> read(std::string_view text);
  // Compact text; optional members only when present (a present null is written as null).
  void write(std::string& out) const;
  // Header and body in one buffer.
  std::string to_framed_bytes() const;
};

} // namespace tarn::lsp
