#include "tarn/browser/session.hpp"

#include <cstdlib>

namespace tarn::browser {
namespace asio = boost::asio;
using Kind = BrowserError::Kind;

namespace {

Result<Launched> find_and_launch(const std::optional<std::string>& executable_override, bool headed,
                                 const std::string& profile_dir) {
  const char* path = std::getenv("PATH");
  auto exe =
      find_browser(path ? std::optional<std::string>(path) : std::nullopt, executable_override);
  if (!exe)
    return std::unexpected(exe.error());
  return launch(*exe, headed, profile_dir);
}

// Creates and attaches the page; gives the session id.
asio::awaitable<Result<std::string>> attach_steps(CdpConnection& conn) {
  // Braced JSON is built outside the awaited expressions (g++ 12 cannot put it in a coroutine).
  json::Value blank{{"url", "about:blank"}};
  auto target = co_await conn.async_call("Target.createTarget", std::move(blank));
  if (!target)
    co_return std::unexpected(target.error());
  const auto tid = target->is_object() ? target->find("targetId") : target->end();
  if (!target->is_object() || tid == target->end() || !tid->is_string())
    co_return fail(Kind::Protocol, "createTarget: thiếu targetId");
  json::Value attach{{"targetId", tid->get<std::string>()}, {"flatten", true}};
  auto attached = co_await conn.async_call("Target.attachToTarget", std::move(attach));
  if (!attached)
    co_return std::unexpected(attached.error());
  const auto sid = attached->is_object() ? attached->find("sessionId") : attached->end();
  if (!attached->is_object() || sid == attached->end() || !sid->is_string())
    co_return fail(Kind::Protocol, "attachToTarget: thiếu sessionId");
  const std::string session_id = sid->get<std::string>();
  for (const char* method : {"Page.enable", "Runtime.enable", "Network.enable"})
    if (auto r = co_await conn.async_call(method, json::Value::object(), session_id); !r)
      co_return std::unexpected(r.error());
  co_return session_id;
}

BrowserSession make_session(CdpConnection conn, BrowserProcess child, std::string session_id) {
  BrowserSession s;
  s.conn = std::move(conn);
  s.child = std::move(child);
  s.session_id = std::move(session_id);
  return s;
}

} // namespace

Result<BrowserSession> BrowserSession::open(const std::optional<std::string>& executable_override,
                                            bool headed, const std::string& profile_dir) {
  auto launched = find_and_launch(executable_override, headed, profile_dir);
  if (!launched)
    return std::unexpected(launched.error());
  auto conn = CdpConnection::connect(launched->url);
  if (!conn)
    return std::unexpected(conn.error());
  return attach_page(std::move(*conn), std::move(launched->process));
}

asio::awaitable<Result<BrowserSession>>
BrowserSession::async_open(asio::any_io_executor executor,
                           std::optional<std::string> executable_override, bool headed,
                           std::string profile_dir) {
  auto launched = co_await async_launch_browser(executor, executable_override, headed, profile_dir);
  if (!launched)
    co_return std::unexpected(launched.error());
  auto conn = co_await CdpConnection::async_connect(executor, launched->url);
  if (!conn)
    co_return std::unexpected(conn.error());
  co_return co_await async_attach_page(std::move(*conn), std::move(launched->process));
}

Result<BrowserSession> BrowserSession::attach_page(CdpConnection conn, BrowserProcess child) {
  if (!conn.executor())
    return fail(Kind::Transport, "socket closed");
  auto session_id = conn.wait(attach_steps(conn));
  if (!session_id)
    return std::unexpected(session_id.error());
  return make_session(std::move(conn), std::move(child), std::move(*session_id));
}

asio::awaitable<Result<BrowserSession>> BrowserSession::async_attach_page(CdpConnection conn,
                                                                          BrowserProcess child) {
  auto session_id = co_await attach_steps(conn);
  if (!session_id)
    co_return std::unexpected(session_id.error());
  co_return make_session(std::move(conn), std::move(child), std::move(*session_id));
}

asio::awaitable<Result<void>>
BrowserSession::async_guard_file_urls(CdpConnection::FileServer serve) {
  conn.request_guard = CdpConnection::RequestGuard{session_id, std::move(serve)};
  json::Value pattern{{"urlPattern", "file:*"}};
  json::Value params{{"patterns", json::Value::array({std::move(pattern)})}};
  if (auto r = co_await conn.async_call("Fetch.enable", std::move(params), session_id); !r)
    co_return std::unexpected(r.error());
  co_return Result<void>();
}

Result<void> BrowserSession::guard_file_urls(CdpConnection::FileServer serve) {
  if (!conn.executor())
    return fail(Kind::Transport, "socket closed");
  return conn.wait(async_guard_file_urls(std::move(serve)));
}

asio::awaitable<Result<json::Value>>
async_evaluate(CdpConnection& conn, const std::string& session_id, std::string expression) {
  json::Value params{{"expression", std::move(expression)}, {"returnByValue", true}};
  auto r = co_await conn.async_call("Runtime.evaluate", std::move(params), session_id);
  if (!r)
    co_return std::unexpected(r.error());
  json::Value& v = *r;
  if (v.is_object())
    if (auto d = v.find("exceptionDetails"); d != v.end() && d->is_object())
      if (auto e = d->find("exception"); e != d->end() && e->is_object())
        if (auto desc = e->find("description"); desc != e->end() && desc->is_string())
          co_return fail(Kind::Protocol, "evaluate: " + desc->get<std::string>());
  if (v.is_object())
    if (auto res = v.find("result"); res != v.end() && res->is_object())
      if (auto val = res->find("value"); val != res->end())
        co_return std::move(*val);
  co_return json::Value();
}

Result<json::Value> evaluate(CdpConnection& conn, const std::string& session_id,
                             std::string_view expression) {
  if (!conn.executor())
    return fail(Kind::Transport, "socket closed");
  return conn.wait(async_evaluate(conn, session_id, std::string(expression)));
}

asio::awaitable<Result<json::Value>> BrowserSession::async_evaluate(std::string expression) {
  return browser::async_evaluate(conn, session_id, std::move(expression));
}

Result<json::Value> BrowserSession::evaluate(std::string_view expression) {
  return browser::evaluate(conn, session_id, expression);
}

asio::awaitable<Result<std::string>> BrowserSession::async_evaluate_text(std::string expression) {
  auto v = co_await async_evaluate(std::move(expression));
  if (!v)
    co_return std::unexpected(v.error());
  if (v->is_null())
    co_return std::string();
  if (v->is_string())
    co_return std::move(v->get_ref<std::string&>());
  co_return v->dump();
}

Result<std::string> BrowserSession::evaluate_text(std::string_view expression) {
  if (!conn.executor())
    return fail(Kind::Transport, "socket closed");
  return conn.wait(async_evaluate_text(std::string(expression)));
}

} // namespace tarn::browser
