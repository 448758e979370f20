#include "tarn/browser/cdp.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "tarn/text/unicode.hpp"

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

// A private io_context runs only while an operation waits, on the calling thread. A read that
// outlives its deadline stays pending and is completed by the next wait, so no frame is lost and
// the WebSocket is never left in a cancelled state.
struct CdpConnection::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  bool reading = false;
  bool read_done = false;
  error_code read_ec;
  bool ended = false;
  std::string failure; // a read error that ends the stream for good

  void start_read() {
    reading = true;
    read_done = false;
    buffer.clear();
    ws.async_read(buffer, [this](error_code ec, std::size_t) {
      read_ec = ec;
      read_done = true;
    });
  }
};

CdpConnection::CdpConnection() = default;
CdpConnection::CdpConnection(CdpConnection&&) noexcept = default;
CdpConnection& CdpConnection::operator=(CdpConnection&&) noexcept = default;
CdpConnection::~CdpConnection() = default;

Result<CdpConnection> CdpConnection::connect(const std::string& url,
                                             std::chrono::milliseconds timeout) {
  std::string_view rest = url;
  if (!rest.starts_with("ws://"))
    return fail(Kind::Transport, "not a ws:// address: " + url);
  rest.remove_prefix(5);
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string target =
      slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const auto colon = authority.rfind(':');
  const std::string host(authority.substr(0, colon));
  const std::string port =
      colon == std::string_view::npos ? "80" : std::string(authority.substr(colon + 1));

  CdpConnection conn;
  conn.impl_ = std::make_unique<Impl>();
  Impl& im = *conn.impl_;
  error_code ec;
  asio::ip::tcp::resolver resolver(im.ioc);
  const auto endpoints = resolver.resolve(host, port, ec);
  if (ec)
    return fail(Kind::Transport, ec.message());
  auto& tcp = beast::get_lowest_layer(im.ws);
  tcp.expires_after(timeout);
  bool done = false;
  tcp.async_connect(endpoints, [&](error_code e, const asio::ip::tcp::endpoint&) {
    ec = e;
    if (e) {
      done = true;
      return;
    }
    im.ws.async_handshake(std::string(authority), target, [&](error_code e2) {
      ec = e2;
      done = true;
    });
  });
  im.ioc.run();
  if (!done || ec == beast::error::timeout)
    return fail(Kind::Timeout, "connect " + url);
  if (ec)
    return fail(Kind::Transport, ec.message());
  tcp.expires_never();
  tcp.socket().set_option(asio::ip::tcp::no_delay(true), ec); // small request/answer frames
  im.ws.read_message_max(std::uint64_t{64} << 20);
  im.ws.text(true);
  return conn;
}

CdpConnection::Frame CdpConnection::next_frame(Clock::time_point deadline) {
  if (!impl_ || impl_->ended)
    return {Frame::Kind::ended, {}};
  Impl& im = *impl_;
  if (!im.failure.empty())
    return {Frame::Kind::error, im.failure};
  if (!im.reading)
    im.start_read();
  im.ioc.restart();
  while (!im.read_done)
    if (im.ioc.run_one_until(deadline) == 0)
      break;
  if (!im.read_done)
    return {Frame::Kind::timeout, {}};
  im.reading = false;
  if (im.read_ec) {
    if (im.read_ec == websocket::error::closed || im.read_ec == asio::error::eof ||
        im.read_ec == asio::error::connection_reset) {
      im.ended = true;
      return {Frame::Kind::ended, {}};
    }
    im.failure = im.read_ec.message();
    return {Frame::Kind::error, im.failure};
  }
  std::string data = beast::buffers_to_string(im.buffer.data());
  if (!im.ws.got_text())
    return {Frame::Kind::other, std::move(data)};
  return {Frame::Kind::text, std::move(data)};
}

Result<json::Value> CdpConnection::call(std::string_view method, json::Value params,
                                        const std::optional<std::string>& session_id) {
  const std::uint64_t id = ++next_id;
  json::Value msg = json::Value::object();
  msg["id"] = id;
  msg["method"] = std::string(method);
  msg["params"] = std::move(params);
  if (session_id)
    msg["sessionId"] = *session_id;
  if (!impl_ || impl_->ended)
    return fail(Kind::Transport, "socket closed");
  Impl& im = *impl_;
  const std::string text = msg.dump();
  error_code wec;
  bool wdone = false;
  im.ws.async_write(asio::buffer(text), [&](error_code e, std::size_t) {
    wec = e;
    wdone = true;
  });
  im.ioc.restart();
  while (!wdone)
    if (im.ioc.run_one() == 0)
      break;
  if (!wdone || wec)
    return fail(Kind::Transport, wdone ? wec.message() : "write did not complete");

  const auto deadline = Clock::now() + call_timeout;
  while (true) {
    Frame f = next_frame(deadline);
    switch (f.kind) {
    case Frame::Kind::timeout:
      return fail(Kind::Timeout, "waiting for " + std::string(method));
    case Frame::Kind::ended:
      return fail(Kind::Transport, "socket closed");
    case Frame::Kind::error:
      return fail(Kind::Transport, f.data);
    case Frame::Kind::other:
      continue;
    case Frame::Kind::text:
      break;
    }
    json::Value v = json::Value::parse(f.data, nullptr, false);
    if (v.is_discarded())
      continue;
    if (v.is_object())
      if (auto it = v.find("id"); it != v.end() && is_nonneg_integer(*it)) {
        if (it->get<std::uint64_t>() != id)
          continue; // a late answer to an earlier call
        if (auto e = v.find("error"); e != v.end()) {
          const auto m = e->is_object() ? e->find("message") : e->end();
          return fail(Kind::Protocol, std::string(method) + ": " +
                                          (e->is_object() && m != e->end() && m->is_string()
                                               ? m->get<std::string>()
                                               : std::string("CDP error")));
        }
        auto r = v.find("result");
        return r != v.end() ? *r : json::Value();
      }
    handle_cdp_message(*this, v);
  }
}

void CdpConnection::pump_events(std::chrono::milliseconds duration) {
  const auto deadline = Clock::now() + duration;
  while (true) {
    Frame f = next_frame(deadline);
    if (f.kind != Frame::Kind::text)
      return;
    json::Value v = json::Value::parse(f.data, nullptr, false);
    if (v.is_discarded() || (v.is_object() && v.contains("id")))
      continue;
    handle_cdp_message(*this, v);
  }
}

std::vector<std::string> CdpConnection::take_events() {
  std::vector<std::string> out(std::make_move_iterator(events.begin()),
                               std::make_move_iterator(events.end()));
  events.clear();
  return out;
}

} // namespace tarn::browser
