/*
 * Turns a conversation into one JSON POST to the gateway and decodes the reply. agent_chat_request
 * drives the path: build the request, serialise it, attach headers, send it and wait, then check
 * the status and parse. A PendingRequest carries its first error along instead of failing at once,
 * and send_gateway_request refuses to send one that holds an error. Transfer callbacks fill a
 * mutex-guarded answer while the calling thread blocks until the transfer is done.
 */
#include "tarn/agent/gateway.hpp"

#include <future>
#include <mutex>

#include "tarn/http/client.hpp"
#include "tarn/http/url.hpp"
#include "tarn/json/write.hpp"
#include "tarn/try.hpp"
#include "tarn/utf8.hpp"

namespace tarn::agent {

std::shared_ptr<http::Client> make_gateway_client(std::chrono::milliseconds idle_timeout) {
  http::ClientOptions o;
  o.connect_timeout = kGatewayConnectTimeout;
  o.idle_timeout = idle_timeout;
  // Cannot fail: no user agent to check.
  return *http::Client::create(std::move(o));
}

// A base ending in "/v1//" is cut to "/v1", so that appending "/ai/complete" joins with a single
// slash. Input made of slashes alone gives an empty string.
std::string strip_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/')
    url.remove_suffix(1);
  return std::string(url);
}

// An absent tool_call_id becomes an empty string, which write_chat_request takes as the sign to
// omit the key.
WireMessage to_wire_message(const Message& message) {
  return {std::string(role_text(message.role)), message.content, message.tool_calls,
          message.tool_call_id.value_or(std::string())};
}

ChatRequest build_chat_request(std::string_view model, const std::vector<Message>& messages,
                               const std::vector<ToolSchema>& tools) {
  ChatRequest r;
  r.model = std::string(model);
  r.messages.reserve(messages.size());
  for (const auto& m : messages)
    r.messages.push_back(to_wire_message(m));
  r.tools = tools;
  return r;
}

std::string write_chat_request(const ChatRequest& request) {
  std::string out;
  // A size estimate to cut down on reallocation, not a limit; the string still grows if escaping
  // makes the text longer. Tools are not counted.
  std::size_t size = request.model.size() + 64;
  for (const auto& m : request.messages) {
    size += m.content.size() + m.tool_call_id.size() + 48;
    for (const auto& c : m.tool_calls)
      size += c.id.size() + c.name.size() + c.arguments.size() + 48;
  }
  out.reserve(size + size / 8);
  json::Writer w(out);
  w.begin_object();
  w.key("model").string(request.model);
  w.key("messages").begin_array();
  for (const auto& m : request.messages) {
    w.begin_object();
    w.key("role").string(m.role);
    w.key("content").string(m.content);
    if (!m.tool_calls.empty()) {
      w.key("toolCalls").begin_array();
      for (const auto& c : m.tool_calls) {
        w.begin_object();
        w.key("id").string(c.id);
        w.key("name").string(c.name);
        w.key("arguments").string(c.arguments);
        w.end_object();
      }
      w.end_array();
    }
    if (!m.tool_call_id.empty())
      w.key("toolCallId").string(m.tool_call_id);
    w.end_object();
  }
  w.end_array();
  if (!request.tools.empty()) {
    w.key("tools").begin_array();
    for (const auto& t : request.tools) {
      w.begin_object();
      w.key("name").string(t.name);
      w.key("description").string(t.description);
      // A null parameters value leaves the key out rather than writing null.
      if (!t.parameters.is_null())
        w.key("parameters").value(t.parameters);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  return out;
}

// Once an error is set, later calls return the request unchanged, so the first failure is the one
// reported. A header is added only if both its name and its value pass validation.
PendingRequest with_header(PendingRequest request, std::string_view name, std::string_view value) {
  if (request.error)
    return request;
  if (!http::valid_header_value(value) || !http::valid_header_name(name)) {
    // The value itself is a credential: name the header only.
    request.error = "invalid HTTP header value for " + std::string(name);
    return request;
  }
  request.request.headers.push_back({std::string(name), std::string(value)});
  return request;
}

PendingRequest gateway_auth_headers(PendingRequest request, std::string_view value) {
  return with_header(std::move(request), "Authorization", value);
}

namespace {

// Credentials go over https, or over plain http only to this machine. The address checked is the
// address sent: its href(), which libcurl must read as we do.
std::expected<std::string, std::string> credential_target(const std::string& address) {
  auto u = http::Url::parse(address);
  if (!u)
    return std::unexpected("invalid URL: " + u.error());
  if (u->scheme != "https" && u->scheme != "http")
    return std::unexpected("unsupported URL scheme: " + u->scheme);
  if (auto href = http::credential_href(*u))
    return std::move(*href);
  return std::unexpected("refusing to send credentials over plain http to " + u->host);
}

} // namespace

// The error from the address check must be set before the headers are added: with_header then does
// nothing, and no credentials are attached to a request for a refused address.
PendingRequest gateway_post(const GatewayConfig& config, std::string_view path, std::string body) {
  PendingRequest p;
  p.request.method = "POST";
  p.request.url = config.gateway_url + std::string(path);
  p.request.body = std::move(body);
  if (auto target = credential_target(p.request.url))
    p.request.url = std::move(*target);
  else
    p.error = std::move(target.error());
  p = gateway_auth_headers(std::move(p), "Bearer " + config.access_key);
  p = with_header(std::move(p), "X-Tarn-Token", config.user_token);
  p = with_header(std::move(p), "X-Device-Id", config.device_id);
  p = with_header(std::move(p), "Content-Type", "application/json");
  return p;
}

std::string gateway_status_error(int status, std::string_view body) {
  std::string out = "gateway " + std::to_string(status) + " ";
  const auto phrase = http::reason_phrase(status);
  out += phrase.empty() ? std::string_view("<unknown status code>") : phrase;
  out += ": ";
  out += body;
  return out;
}

std::expected<GatewayAnswer, std::string> send_gateway_request(const GatewayConfig& config,
                                                               PendingRequest request) {
  if (request.error)
    return std::unexpected(std::move(*request.error));
  if (!config.client)
    return std::unexpected(std::string("no HTTP client"));
  struct Shared {
    std::mutex mu;
    GatewayAnswer answer;
    bool head = false;
    bool over = false;
  };
  // The handlers hold their own references to this state, so it lives as long as they do.
  auto shared = std::make_shared<Shared>();
  std::promise<std::expected<void, http::Error>> done;
  auto finished = done.get_future();
  http::Handlers h;
  h.on_head = [shared](const http::ResponseHead& head) {
    std::lock_guard lock(shared->mu);
    shared->head = true;
    shared->answer.status = head.status;
    // An announced length over the limit is turned down before the reserve below allocates for it.
    if (head.content_length && *head.content_length > kMaxAnswerBytes) {
      shared->over = true;
      return false;
    }
    if (head.content_length)
      shared->answer.body.reserve(static_cast<std::size_t>(*head.content_length));
    return true;
  };
  h.on_data = [shared](std::span<const std::uint8_t> data) {
    std::lock_guard lock(shared->mu);
    // Counts what really arrives, since the head may give no length; a body of exactly
    // kMaxAnswerBytes still fits.
    if (shared->answer.body.size() + data.size() > kMaxAnswerBytes) {
      shared->over = true;
      return false;
    }
    shared->answer.body.append(reinterpret_cast<const char*>(data.data()), data.size());
    return true;
  };
  // done is captured by reference, so this function must not return before on_done has run;
  // waiting on finished provides that.
  h.on_done = [&done](std::expected<http::ResponseHead, http::Error> r) {
    if (r)
      done.set_value({});
    else
      done.set_value(std::unexpected(std::move(r.error())));
  };
  auto transfer = config.client->start(std::move(request.request), std::move(h));
  if (config.cancel) {
    // Looks at the flag about every 50 ms. cancel() may be called several times, and the loop ends
    // only when on_done has delivered a result, not at the moment of cancelling.
    while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
      if (config.cancel->load())
        transfer->cancel();
  }
  auto result = finished.get();
  std::lock_guard lock(shared->mu);
  if (result)
    return std::move(shared->answer);
  // With no head there is no status to report, so the transport error text is the result. Once a
  // head has arrived, the caller gets an answer marked incomplete and can still report its status.
  if (!shared->head)
    return std::unexpected(result.error().text);
  // The head arrived; the body was cut off or was too long.
  shared->answer.body_complete = false;
  (void)shared->over;
  return std::move(shared->answer);
}

std::expected<CompleteResponse, std::string>
agent_chat_request(const GatewayConfig& config, const std::vector<Message>& messages,
                   const std::vector<ToolSchema>& tools,
                   const std::function<void(std::string_view)>&) {
  auto body = write_chat_request(build_chat_request(config.model, messages, tools));
  auto answer =
      TARN_TRY(send_gateway_request(config, gateway_post(config, "/ai/complete", std::move(body))));
  // The status is judged before completeness, so a cut-off 500 is reported as a status error, with
  // an empty body instead of a fragment.
  if (answer.status < 200 || answer.status > 299)
    return std::unexpected(
        gateway_status_error(answer.status, answer.body_complete ? utf8_lossy(answer.body) : ""));
  if (!answer.body_complete)
    return std::unexpected(std::string("error decoding response body"));
  auto decoded = read_complete_response(answer.body);
  if (!decoded)
    return std::unexpected(std::string("error decoding response body"));
  return std::move(*decoded);
}

} // namespace tarn::agent
