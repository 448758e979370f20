// The cloud gateway's completion call: the request record built from a conversation and a tool
// list, its compact JSON body, the three credential headers, and one POST to "/ai/complete" whose
// whole JSON answer is read strictly.
//
// Transport rules: only http and https; credentials go only over https or to a loopback host over
// plain http; no redirect is followed (a 3xx is a non-success status); a header value holding a
// control byte fails before anything is sent; the answer is read up to 32 MiB; a transfer that
// receives nothing for the idle time-out fails. Nothing is retried, and the credentials never
// appear in an error text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/agent/records.hpp"
#include "tarn/http/client.hpp"

namespace tarn::agent {

inline constexpr std::uint64_t kMaxAnswerBytes = std::uint64_t{32} << 20;
inline constexpr std::chrono::seconds kCompletionIdleTimeout{600};
inline constexpr std::chrono::seconds kGatewayConnectTimeout{30};

// An HTTP client with the gateway's settings (connect 30 s, idle `idle_timeout`).
std::shared_ptr<http::Client>
make_gateway_client(std::chrono::milliseconds idle_timeout = kCompletionIdleTimeout);

// The gateway settings of one run, shared read-only by its requests.
struct GatewayConfig {
  std::string gateway_url; // without trailing "/"
  std::string access_key;
  std::string user_token;
  std::string device_id;
  std::string model;
  std::shared_ptr<http::Client> client;
  // Set to true from any thread to abort the run's transfers.
  std::shared_ptr<std::atomic<bool>> cancel;
};

// `url` with every "/" at its end removed.
std::string strip_trailing_slashes(std::string_view url);

struct WireMessage {
  std::string role;
  std::string content;
  std::vector<WireToolCall> tool_calls;
  std::string tool_call_id; // empty when the message has none
};

struct ChatRequest {
  std::string model;
  std::vector<WireMessage> messages;
  std::vector<ToolSchema> tools;
};

WireMessage to_wire_message(const Message& message);
ChatRequest build_chat_request(std::string_view model, const std::vector<Message>& messages,
                               const std::vector<ToolSchema>& tools);
// {"model":..,"messages":[..]} with "tools" only when there are tools; "toolCalls" and
// "toolCallId" only when set; "parameters" only when not null.
std::string write_chat_request(const ChatRequest& request);

// A request under construction that may already carry the error it will fail with when sent.
struct PendingRequest {
  http::Request request;
  std::optional<std::string> error;
};

// Adds a header, or turns the request into a failed one when the value may not be sent. A request
// that already failed passes through unchanged.
PendingRequest with_header(PendingRequest request, std::string_view name, std::string_view value);
// "Authorization" with `value` (the caller passes "Bearer " and the access key).
PendingRequest gateway_auth_headers(PendingRequest request, std::string_view value);

// POST `path` (appended to the gateway address) with the three credential headers and a JSON
// body; checks the address first (http/https; credentials only over https or to loopback).
PendingRequest gateway_post(const GatewayConfig& config, std::string_view path, std::string body);

// "gateway 502 Bad Gateway: oops"; a code without a standard phrase reads
// "gateway 599 <unknown status code>: ...".
std::string gateway_status_error(int status, std::string_view body);

// The outcome of one exchange: the status and the whole body, or the failure's text.
struct GatewayAnswer {
  int status = 0;
  std::string body;
  bool body_complete = true; // false when the body was cut off or over the cap
};
std::expected<GatewayAnswer, std::string> send_gateway_request(const GatewayConfig& config,
                                                               PendingRequest request);

// One completion: the answer, or "gateway ...", "error decoding response body" or the transport's
// text. `on_token` is never called: the whole answer arrives at once.
std::expected<CompleteResponse, std::string>
agent_chat_request(const GatewayConfig& config, const std::vector<Message>& messages,
                   const std::vector<ToolSchema>& tools,
                   const std::function<void(std::string_view)>& on_token = {});

} // namespace tarn::agent
