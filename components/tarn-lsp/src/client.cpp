// The language-server client: spawn, handshake, requests that read until their response,
// notifications, and a bounded stop that lets requests in flight finish within its bound.
#include "tarn/lsp/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/steady_timer.hpp>

#include "tarn/json/record.hpp"
#include "tarn/log.hpp"

namespace tarn::lsp {
namespace {

constexpr std::string_view kLogTarget = "tarn_lsp::client";

struct ServerInfo {
  std::string name;
  std::optional<std::string> version;
};
struct InitializeResult {
  json::Value capabilities;
  std::optional<ServerInfo> server_info;
};

const json::RecordSpec<ServerInfo>& record_spec(json::Tag<ServerInfo>) {
  static const auto spec = json::RecordSpec<ServerInfo>("ServerInfo")
                               .required("name", &ServerInfo::name)
                               .optional("version", &ServerInfo::version);
  return spec;
}
const json::RecordSpec<InitializeResult>& record_spec(json::Tag<InitializeResult>) {
  static const auto spec = json::RecordSpec<InitializeResult>("InitializeResult")
                               .required("capabilities", &InitializeResult::capabilities)
                               .optional("serverInfo", &InitializeResult::server_info);
  return spec;
}

LspError frame_error(const framing::FrameError& e) {
  switch (e.failure) {
  case framing::FrameFailure::header_not_utf8:
  case framing::FrameFailure::header_too_long:
    return {"failed to read header line", e.cause};
  case framing::FrameFailure::invalid_length:
    return {"invalid Content-Length value", e.cause};
  case framing::FrameFailure::too_long:
    return {framing::too_long_text(e.length), {}};
  case framing::FrameFailure::missing_length:
    return {"missing Content-Length header", {}};
  case framing::FrameFailure::eof_in_headers:
    return {"unexpected EOF while reading headers", {}};
  case framing::FrameFailure::eof_in_body:
    return {"failed to read message body", "early eof"};
  }
  return {"failed to read message body", {}};
}

// Milliseconds to wait in poll: -1 without a deadline, 0 once it has passed.
int wait_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline)
    return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
}

bool passed(std::optional<Clock::time_point> deadline) {
  return deadline && Clock::now() >= *deadline;
}

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

const LspError kTimedOut{"timed out", {}, true};

} // namespace

LspResult<std::shared_ptr<LspClient>> LspClient::start(const std::string& command,
                                                       const std::vector<std::string>& args,
                                                       const std::string& root_uri) {
  process::Command cmd{.program = command, .args = args};
  cmd.stdin_mode = process::Stdio::pipe;
  cmd.stdout_mode = process::Stdio::pipe;
  cmd.stderr_mode = process::Stdio::null;
  auto child = process::Child::spawn(cmd);
  if (!child)
    return std::unexpected(
        LspError{"failed to spawn language server: " + command, child.error().message()});
  UniqueFd in = child->take_stdin();
  UniqueFd out = child->take_stdout();
  if (in.get() < 0)
    return std::unexpected(LspError{"missing server stdin", {}});
  if (out.get() < 0)
    return std::unexpected(LspError{"missing server stdout", {}});
  set_nonblocking(in.get());
  set_nonblocking(out.get());
  std::shared_ptr<LspClient> client(
      new LspClient(std::move(*child), std::move(in), std::move(out)));

  // From here on, dropping the client kills the server.
  if (auto ok = check_uri_reference(root_uri); !ok)
    return std::unexpected(LspError{"invalid root_uri", ok.error()});
  json::Value params = json::Value::object({
      {"capabilities", json::Value::object()},
      {"clientInfo", json::Value::object({{"name", "tarn"}, {"version", "0.2.0"}})},
      {"processId", static_cast<std::int64_t>(::getpid())},
      {"rootUri", root_uri},
  });
  auto result =
      client->send_request("initialize", std::move(params), Clock::now() + kInitializeBound);
  if (!result) {
    if (result.error().timed_out)
      return std::unexpected(LspError{"language server did not answer initialize within 60 s", {}});
    return std::unexpected(std::move(result.error()));
  }
  // The server may go on with its start while the answer is decoded here; a malformed answer
  // still fails the start below, and the server is killed with the client.
  if (auto ok = client->send_notification("initialized", json::Value::object()); !ok)
    return std::unexpected(std::move(ok.error()));
  auto init = json::from_value<InitializeResult>(*result);
  if (!init)
    return std::unexpected(LspError{"failed to parse InitializeResult", init.error()});
  auto caps = standard_capabilities(init->capabilities);
  if (!caps)
    return std::unexpected(std::move(caps.error()));
  client->capabilities_json_ = std::move(*caps);
  return client;
}

LspClient::~LspClient() {
  kill_and_reap();
}

void LspClient::kill_and_reap() {
  in_.reset();
  out_.reset();
  // Also after the server itself has ended: what it started may still run in its group. The
  // process layer's reaper collects the status once the killed server is gone.
  (void)child_.kill_tree();
}

void LspClient::set_notification_handler(NotificationHandler handler) {
  std::lock_guard lock(handler_mutex_);
  handler_ = std::move(handler);
}

LspResult<bool> LspClient::pull(int wait) {
  if (output_ended_)
    return false;
  pollfd p[2] = {{out_.get(), POLLIN, 0}, {child_.waiter().exit_fd(), POLLIN, 0}};
  const int rc = ::poll(p, 2, wait);
  if (rc < 0 && errno != EINTR) {
    const int error = errno;
    output_ended_ = true;
    decoder_.end_of_stream();
    return std::unexpected(LspError{"failed to read message body", process::os_error_text(error)});
  }
  if (rc <= 0)
    return true;
  char buf[framing::kReadChunk];
  if (p[1].revents) {
    // The server has ended: everything it wrote is in the pipe by now. That much is read, and
    // then its output counts as ended, even if a process it left running holds the pipe open.
    process::read_left_in_pipe(out_.get(),
                               [this](std::string_view bytes) { decoder_.feed(bytes); });
    output_ended_ = true;
    decoder_.end_of_stream();
    return false;
  }
  const ssize_t n = ::read(out_.get(), buf, sizeof buf);
  if (n > 0) {
    decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR))
    return true;
  // End of output, or a read error that ends it the same way.
  output_ended_ = true;
  decoder_.end_of_stream();
  return false;
}

LspResult<void> LspClient::write_frame(const std::string& bytes,
                                       std::optional<Clock::time_point> deadline) {
  const auto bound = Clock::now() + kWriteBound;
  const bool bounded_by_caller = deadline && *deadline <= bound;
  // While waiting for room, the server's output is read into the decoder: a server blocked on its
  // own writes then reads ours.
  std::vector<process::WriteWatch> watch;
  if (!output_ended_)
    watch.push_back({out_.get(), [this] { return pull(0).value_or(false); }});
  auto ok = in_.write(bytes, bounded_by_caller ? *deadline : bound, child_.waiter().exit_fd(),
                      std::move(watch));
  if (ok)
    return {};
  if (ok.error() == ETIMEDOUT && bounded_by_caller)
    return std::unexpected(kTimedOut);
  return std::unexpected(
      LspError{"failed to write to server stdin",
               ok.error() == ETIMEDOUT ? "write timed out" : process::os_error_text(ok.error())});
}

LspResult<JsonRpcMessage> LspClient::read_message(std::optional<Clock::time_point> deadline) {
  while (true) {
    // Once a request has been told how the output ended, the next ones only hear that it did.
    if (end_told_)
      return std::unexpected(frame_error({framing::FrameFailure::eof_in_headers, {}}));
    auto next = decoder_.next();
    if (!next) {
      const auto f = next.error().failure;
      end_told_ =
          f == framing::FrameFailure::eof_in_headers || f == framing::FrameFailure::eof_in_body;
      return std::unexpected(frame_error(next.error()));
    }
    if (*next) {
      auto m = JsonRpcMessage::read(**next);
      if (!m)
        return std::unexpected(LspError{"failed to parse JSON-RPC message from server", m.error()});
      return std::move(*m);
    }
    if (passed(deadline))
      return std::unexpected(kTimedOut);
    if (auto ok = pull(wait_ms(deadline)); !ok) {
      end_told_ = true;
      return std::unexpected(std::move(ok.error()));
    }
  }
}

LspResult<json::Value> LspClient::send_request(const std::string& method,
                                               std::optional<json::Value> params,
                                               std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(lock_, std::defer_lock);
  if (!deadline)
    lock.lock();
  else if (!lock.try_lock_until(*deadline))
    return std::unexpected(kTimedOut);
  return exchange(method, std::move(params), deadline);
}

LspResult<json::Value> LspClient::exchange(const std::string& method,
                                           std::optional<json::Value> params,
                                           std::optional<Clock::time_point> deadline) {
  const auto id = static_cast<std::int64_t>(next_request_id_.fetch_add(1));
  const JsonRpcMessage request{JsonRpcRequest{"2.0", id, method, std::move(params)}};
  if (auto ok = write_frame(request.to_framed_bytes(), deadline); !ok)
    return std::unexpected(std::move(ok.error()));
  while (true) {
    auto m = read_message(deadline);
    if (!m)
      return std::unexpected(std::move(m.error()));
    if (auto* n = std::get_if<JsonRpcNotification>(&m->v)) {
      NotificationHandler handler;
      {
        std::lock_guard h(handler_mutex_);
        handler = handler_;
      }
      if (handler)
        handler(std::move(n->method), n->params ? std::move(*n->params) : json::Value());
      continue;
    }
    if (auto* r = std::get_if<JsonRpcResponse>(&m->v)) {
      const auto* rid = std::get_if<std::int64_t>(&r->id);
      if (rid && *rid == id) {
        if (r->error)
          return std::unexpected(LspError{
              "LSP error " + std::to_string(r->error->code) + ": " + r->error->message, {}});
        return r->result ? std::move(*r->result) : json::Value();
      }
    }
    log::debug(kLogTarget, "ignoring unexpected message while waiting for response {}", id);
  }
}

LspResult<void> LspClient::send_notification(const std::string& method,
                                             std::optional<json::Value> params) {
  const JsonRpcMessage note{JsonRpcNotification{"2.0", method, std::move(params)}};
  const std::string bytes = note.to_framed_bytes();
  std::lock_guard lock(lock_);
  return write_frame(bytes, std::nullopt);
}

LspResult<void> LspClient::shutdown() {
  const auto deadline = Clock::now() + kStopBound;
  LspResult<void> outcome;
  // A request that holds the transport is not waited for: the server is killed at once, and the
  // request fails as for a server that has exited. Otherwise "shutdown" and "exit" go out first.
  if (std::unique_lock lock(lock_, std::try_to_lock); lock) {
    auto shut = exchange("shutdown", std::nullopt, deadline);
    if (shut || !shut.error().timed_out) {
      const JsonRpcMessage exit{JsonRpcNotification{"2.0", "exit", std::nullopt}};
      auto ok = write_frame(exit.to_framed_bytes(), deadline);
      if (!ok && !ok.error().timed_out)
        outcome = std::unexpected(std::move(ok.error()));
    }
    lock.unlock();
    if (outcome) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      (void)child_.waiter().wait_for(std::max(left, std::chrono::milliseconds(0)));
    }
  }
  // The pipes stay open for a request still using them: the server's end wakes it. The client's
  // last owner closes them.
  (void)child_.kill_tree();
  (void)child_.waiter().wait_for(kStopBound);
  return outcome;
}

LspResult<void> LspClient::stop(std::shared_ptr<LspClient> client,
                                const boost::asio::any_io_executor& ex) {
  // Out of every table, the count can only fall: one means no request holds the client any more.
  if (client.use_count() == 1)
    return client->shutdown();
  // Requests in flight keep their answers. The last of them to let go ends the server (the
  // client's end); the timer ends it at the bound while one still holds it. Killing the group
  // leaves the pipes to those requests: the server's end wakes them.
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, kStopBound);
  timer->async_wait([timer, held = std::weak_ptr<LspClient>(client)](const auto& error) {
    if (error)
      return;
    if (auto c = held.lock())
      (void)c->child_.kill_tree();
  });
  return {};
}

} // namespace tarn::lsp
