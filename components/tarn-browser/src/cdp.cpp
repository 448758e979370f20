#include "tarn/browser/cdp.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "tarn/json/read.hpp"
#include "tarn/text/unicode.hpp"
#include "tarn/workspace/hashing/base64.hpp"

namespace tarn::browser {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Kind = BrowserError::Kind;
using boost::system::error_code;

std::string truncate_chars(std::string_view text, std::size_t n) {
  // Walk n scalar values forward on lead bytes; the text is valid UTF-8 (it comes from JSON).
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
      ++i;
    ++count;
  }
  if (i >= text.size())
    return std::string(text);
  return std::string(text.substr(0, i)) + "…";
}

std::string console_args_text(const json::Value& args) {
  std::string out;
  bool first = true;
  for (const auto& a : args) {
    if (!first)
      out += ' ';
    first = false;
    if (!a.is_object())
      continue;
    if (auto v = a.find("value"); v != a.end())
      out += v->is_string() ? v->get<std::string>() : v->dump();
    else if (auto d = a.find("description"); d != a.end() && d->is_string())
      out += d->get<std::string>();
  }
  return out;
}

namespace {

const json::Value* pointer(const json::Value& v, std::initializer_list<const char*> path) {
  const json::Value* at = &v;
  for (const char* key : path) {
    if (!at->is_object())
      return nullptr;
    auto it = at->find(key);
    if (it == at->end())
      return nullptr;
    at = &*it;
  }
  return at;
}

std::optional<std::string> string_at(const json::Value& v,
                                     std::initializer_list<const char*> path) {
  const json::Value* at = pointer(v, path);
  if (at && at->is_string())
    return at->get<std::string>();
  return std::nullopt;
}

bool is_nonneg_integer(const json::Value& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

} // namespace

void handle_cdp_message(CdpConnection& conn, const json::Value& message) {
  if (!message.is_object())
    return;
  const auto m = message.find("method");
  if (m == message.end() || !m->is_string())
    return;
  const std::string& method = m->get_ref<const std::string&>();
  const auto p = message.find("params");
  const json::Value params = p != message.end() ? *p : json::Value();
  std::optional<std::string> line;
  if (method == "Runtime.consoleAPICalled") {
    const std::string type = string_at(params, {"type"}).value_or("log");
    std::string text;
    if (const json::Value* args = pointer(params, {"args"}); args && args->is_array())
      text = console_args_text(*args);
    line = "console." + type + ": " + truncate_chars(text, 200);
  } else if (method == "Runtime.exceptionThrown") {
    std::string text = string_at(params, {"exceptionDetails", "exception", "description"})
                           .or_else([&] {
                             return string_at(params, {"exceptionDetails", "text"});
                           })
                           .value_or("exception");
    if (auto nl = text.find('\n'); nl != std::string::npos) {
      text.resize(nl);
      if (!text.empty() && text.back() == '\r')
        text.pop_back();
    }
    line = "exception: " + truncate_chars(text, 200);
  } else if (method == "Network.loadingFailed") {
    const std::string error = string_at(params, {"errorText"}).value_or("failed");
    if (error.find("net::ERR_ABORTED") == std::string::npos)
      line = "net-fail " + error;
  } else if (method == "Network.responseReceived") {
    const json::Value* status = pointer(params, {"response", "status"});
    if (status && is_nonneg_integer(*status) && status->get<std::uint64_t>() >= 400)
      line = "http " + std::to_string(status->get<std::uint64_t>()) + " " +
             truncate_chars(string_at(params, {"response", "url"}).value_or(""), 120);
  }
  if (!line)
    return;
  if (conn.events.size() >= kMaxEventLines)
    conn.events.pop_front();
  conn.events.push_back(std::move(*line));
}

// The socket, the pending read and the wait's timer, all used on one executor. A read that
// outlives its deadline stays pending and is completed by the next wait, so no frame is lost and
// the WebSocket is never left in a cancelled state. The read's handler keeps the state alive;
// dropping the connection closes the socket, which ends that read.
struct CdpConnection::Impl {
  std::unique_ptr<asio::io_context> own; // the private context, when there is no runtime
  asio::any_io_executor ex;
  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer waiter; // the wait's deadline; cancelled when the read completes
  beast::flat_buffer buffer;
  bool reading = false;
  bool read_done = false;
  error_code read_ec;
  bool ended = false;
  std::string failure; // a read error that ends the stream for good

  explicit Impl(std::unique_ptr<asio::io_context> ctx)
      : own(std::move(ctx)), ex(own->get_executor()), ws(ex), waiter(ex) {}
  explicit Impl(asio::any_io_executor executor) : ex(std::move(executor)), ws(ex), waiter(ex) {}

  static void start_read(const std::shared_ptr<Impl>& self) {
    self->reading = true;
    self->read_done = false;
    self->buffer.clear();
    self->ws.async_read(self->buffer, [self](error_code ec, std::size_t) {
      self->read_ec = ec;
      self->read_done = true;
      self->waiter.cancel();
    });
  }

  void close() {
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  static asio::awaitable<Result<void>> open(std::shared_ptr<Impl> im, std::string url,
                                            std::chrono::milliseconds timeout);

  // Writes one message within `limit`. A browser that stops reading costs the write its limit,
  // never a thread: the socket is closed and every later wait sees the failure.
  static asio::awaitable<error_code> write_within(std::shared_ptr<Impl> im, const std::string& text,
                                                  std::chrono::milliseconds limit) {
    struct Outcome {
      bool written = false; // the write finished first: a late timer changes nothing
      bool timed_out = false;
    };
    auto outcome = std::make_shared<Outcome>();
    asio::steady_timer guard(im->ex);
    guard.expires_after(limit);
    guard.async_wait([im, outcome](error_code ec) {
      if (ec || outcome->written)
        return;
      outcome->timed_out = true;
      im->failure = "write timed out";
      im->close();
    });
    error_code ec;
    co_await im->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    outcome->written = true;
    guard.cancel();
    co_return outcome->timed_out ? error_code(asio::error::timed_out) : ec;
  }
};

CdpConnection::CdpConnection() = default;
CdpConnection::CdpConnection(CdpConnection&&) noexcept = default;
CdpConnection& CdpConnection::operator=(CdpConnection&& other) noexcept {
  if (this != &other) {
    CdpConnection old(std::move(*this));
    impl_ = std::move(other.impl_);
    events = std::move(other.events);
    call_timeout = other.call_timeout;
    next_id = other.next_id;
    request_guard = std::move(other.request_guard);
  }
  return *this;
}

CdpConnection::~CdpConnection() {
  if (!impl_)
    return;
  std::shared_ptr<Impl> im = std::move(impl_);
  if (im->own) {
    // Let the closed socket's pending read finish here, then the state goes with the context.
    im->close();
    im->own->restart();
    im->own->run();
    return;
  }
  asio::dispatch(im->ex, [im] { im->close(); });
}

std::optional<asio::any_io_executor> CdpConnection::executor() const {
  if (!impl_)
    return std::nullopt;
  return impl_->ex;
}

asio::io_context* CdpConnection::private_context() const {
  return impl_ ? impl_->own.get() : nullptr;
}

asio::awaitable<Result<void>> CdpConnection::Impl::open(std::shared_ptr<Impl> im, std::string url,
                                                        std::chrono::milliseconds timeout) {
  std::string_view rest = url;
  if (!rest.starts_with("ws://"))
    co_return fail(Kind::Transport, "not a ws:// address: " + url);
  rest.remove_prefix(5);
  const auto slash = rest.find('/');
  const std::string authority(rest.substr(0, slash));
  const std::string target =
      slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const auto colon = authority.rfind(':');
  const std::string host = authority.substr(0, colon);
  const std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);

  error_code ec;
  asio::ip::tcp::resolver resolver(im->ex);
  const auto endpoints =
      co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return fail(Kind::Transport, ec.message());
  auto& tcp = beast::get_lowest_layer(im->ws);
  tcp.expires_after(timeout);
  co_await tcp.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec)
    co_await im->ws.async_handshake(authority, target,
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout)
    co_return fail(Kind::Timeout, "connect " + url);
  if (ec)
    co_return fail(Kind::Transport, ec.message());
  tcp.expires_never();
  tcp.socket().set_option(asio::ip::tcp::no_delay(true), ec); // small request/answer frames
  im->ws.read_message_max(std::uint64_t{64} << 20);
  im->ws.text(true);
  co_return Result<void>();
}

Result<CdpConnection> CdpConnection::connect(const std::string& url,
                                             std::chrono::milliseconds timeout) {
  CdpConnection conn;
  conn.impl_ = std::make_shared<Impl>(std::make_unique<asio::io_context>());
  if (auto r = conn.wait(Impl::open(conn.impl_, url, timeout)); !r)
    return std::unexpected(r.error());
  return conn;
}

asio::awaitable<Result<CdpConnection>>
CdpConnection::async_connect(asio::any_io_executor executor, std::string url,
                             std::chrono::milliseconds timeout) {
  CdpConnection conn;
  conn.impl_ = std::make_shared<Impl>(std::move(executor));
  if (auto r = co_await Impl::open(conn.impl_, std::move(url), timeout); !r)
    co_return std::unexpected(r.error());
  co_return std::move(conn);
}

asio::awaitable<CdpConnection::Frame> CdpConnection::async_next_frame(Clock::time_point deadline) {
  if (!impl_ || impl_->ended)
    co_return Frame{Frame::Kind::ended, {}};
  std::shared_ptr<Impl> im = impl_;
  if (!im->failure.empty())
    co_return Frame{Frame::Kind::error, im->failure};
  if (!im->reading)
    Impl::start_read(im);
  if (!im->read_done) {
    im->waiter.expires_at(deadline);
    error_code ec;
    co_await im->waiter.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!im->read_done)
    co_return Frame{Frame::Kind::timeout, {}};
  im->reading = false;
  if (im->read_ec) {
    if (im->read_ec == websocket::error::closed || im->read_ec == asio::error::eof ||
        im->read_ec == asio::error::connection_reset) {
      im->ended = true;
      co_return Frame{Frame::Kind::ended, {}};
    }
    im->failure = im->read_ec.message();
    co_return Frame{Frame::Kind::error, im->failure};
  }
  std::string data = beast::buffers_to_string(im->buffer.data());
  if (!im->ws.got_text())
    co_return Frame{Frame::Kind::other, std::move(data)};
  co_return Frame{Frame::Kind::text, std::move(data)};
}

CdpConnection::Frame CdpConnection::next_frame(Clock::time_point deadline) {
  if (!impl_)
    return {Frame::Kind::ended, {}};
  return wait(async_next_frame(deadline));
}

asio::awaitable<Result<json::Value>>
CdpConnection::async_call(std::string method, json::Value params,
                          std::optional<std::string> session_id) {
  const std::uint64_t id = ++next_id;
  json::Value msg = json::Value::object();
  msg["id"] = id;
  msg["method"] = method;
  msg["params"] = std::move(params);
  if (session_id)
    msg["sessionId"] = *session_id;
  if (!impl_ || impl_->ended)
    co_return fail(Kind::Transport, "socket closed");
  std::shared_ptr<Impl> im = impl_;
  const std::string text = msg.dump();
  const error_code wec = co_await Impl::write_within(im, text, call_timeout);
  if (wec == asio::error::timed_out)
    co_return fail(Kind::Timeout, "writing " + method);
  if (wec)
    co_return fail(Kind::Transport, wec.message());

  const auto deadline = Clock::now() + call_timeout;
  while (true) {
    Frame f = co_await async_next_frame(deadline);
    switch (f.kind) {
    case Frame::Kind::timeout:
      co_return fail(Kind::Timeout, "waiting for " + method);
    case Frame::Kind::ended:
      co_return fail(Kind::Transport, "socket closed");
    case Frame::Kind::error:
      co_return fail(Kind::Transport, f.data);
    case Frame::Kind::other:
      continue;
    case Frame::Kind::text:
      break;
    }
    auto parsed = json::parse(f.data, json::Surrogates::lossy);
    if (!parsed)
      continue;
    json::Value v = std::move(*parsed);
    if (v.is_object())
      if (auto it = v.find("id"); it != v.end() && is_nonneg_integer(*it)) {
        if (it->get<std::uint64_t>() != id)
          continue; // a late answer to an earlier call
        if (auto e = v.find("error"); e != v.end()) {
          const auto m = e->is_object() ? e->find("message") : e->end();
          co_return fail(Kind::Protocol, method + ": " +
                                             (e->is_object() && m != e->end() && m->is_string()
                                                  ? m->get<std::string>()
                                                  : std::string("CDP error")));
        }
        auto r = v.find("result");
        co_return r != v.end() ? std::move(*r) : json::Value(); // a large page value: no copy
      }
    co_await async_file_event(v);
  }
}

Result<json::Value> CdpConnection::call(std::string_view method, json::Value params,
                                        const std::optional<std::string>& session_id) {
  if (!impl_) {
    ++next_id;
    return fail(Kind::Transport, "socket closed");
  }
  return wait(async_call(std::string(method), std::move(params), session_id));
}

asio::awaitable<std::size_t> CdpConnection::async_pump_events(std::chrono::milliseconds duration) {
  const auto deadline = Clock::now() + duration;
  while (true) {
    Frame f = co_await async_next_frame(deadline);
    if (f.kind != Frame::Kind::text)
      co_return events.size();
    auto parsed = json::parse(f.data, json::Surrogates::lossy);
    if (!parsed || (parsed->is_object() && parsed->contains("id")))
      continue;
    json::Value v = std::move(*parsed);
    co_await async_file_event(v);
  }
}

void CdpConnection::pump_events(std::chrono::milliseconds duration) {
  if (impl_)
    (void)wait(async_pump_events(duration));
}

asio::awaitable<void> CdpConnection::async_file_event(const json::Value& message) {
  if (request_guard && impl_ && !impl_->ended && message.is_object()) {
    const auto m = message.find("method");
    const auto sid = message.find("sessionId");
    if (m != message.end() && *m == "Fetch.requestPaused" && sid != message.end() &&
        *sid == request_guard->session_id) {
      const auto id = string_at(message, {"params", "requestId"});
      const auto url = string_at(message, {"params", "request", "url"});
      if (id) {
        auto served = url ? request_guard->serve(*url) : std::nullopt;
        json::Value params = json::Value::object();
        params["requestId"] = *id;
        if (served) {
          params["responseCode"] = 200;
          json::Value headers = json::Value::array();
          if (!served->content_type.empty())
            headers.push_back(
                json::Value{{"name", "Content-Type"}, {"value", std::move(served->content_type)}});
          params["responseHeaders"] = std::move(headers);
          const auto* bytes = reinterpret_cast<const std::uint8_t*>(served->body.data());
          params["body"] = workspace::base64_encode({bytes, served->body.size()},
                                                    workspace::Base64Alphabet::standard);
        } else {
          params["errorReason"] = "AccessDenied";
        }
        json::Value answer = json::Value::object();
        answer["id"] = ++next_id; // its reply is read and dropped like a late answer
        answer["method"] = served ? "Fetch.fulfillRequest" : "Fetch.failRequest";
        answer["params"] = std::move(params);
        answer["sessionId"] = request_guard->session_id;
        std::shared_ptr<Impl> im = impl_;
        const std::string text = answer.dump();
        // A broken or stalled socket shows in the next wait.
        co_await Impl::write_within(im, text, call_timeout);
      }
    }
  }
  handle_cdp_message(*this, message);
}

std::vector<std::string> CdpConnection::take_events() {
  std::vector<std::string> out(std::make_move_iterator(events.begin()),
                               std::make_move_iterator(events.end()));
  events.clear();
  return out;
}

} // namespace tarn::browser
