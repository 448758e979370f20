/*
 * Turns a started browser into a session on one page and runs JavaScript there. Opening goes from
 * launch to attaching: targets are guarded and auto-attached, a blank page is created, its session
 * id is awaited and the page's domains are enabled; only then do connection, process and id move
 * into the session. The blocking and the awaitable forms share the same coroutines, the blocking
 * ones driving them through the connection's wait. Failures travel as Result values from the step
 * that met them.
 */
#include "tarn/browser/session.hpp"

#include <cstdlib>

#include "tarn/json/read.hpp"

namespace tarn::browser {
namespace asio = boost::asio;
using Kind = BrowserError::Kind;

namespace {

Result<Launched> find_and_launch(const std::optional<std::string>& executable_override, bool headed,
                                 const std::string& profile_dir) {
  // An unset PATH is passed on as nullopt, not as an empty string: find_browser fails at once on
  // nullopt, while it reads an empty string as one empty entry and tries the bare candidate names
  // in the current directory.
  const char* path = std::getenv("PATH");
  auto exe =
      find_browser(path ? std::optional<std::string>(path) : std::nullopt, executable_override);
  if (!exe)
    return std::unexpected(exe.error());
  return launch(*exe, headed, profile_dir);
}

// The next message of the connection read and filed, for a wait that watches what the others
// file (an attached target's session); false once the connection stops before the deadline.
asio::awaitable<Result<bool>> file_next(CdpConnection& conn,
                                        CdpConnection::Clock::time_point deadline) {
  auto f = co_await conn.async_next_frame(deadline);
  switch (f.kind) {
  // A passed deadline is a plain false, so the caller can word its own timeout; an ended or broken
  // connection is an error.
  case CdpConnection::Frame::Kind::timeout:
    co_return false;
  case CdpConnection::Frame::Kind::ended:
    co_return fail(Kind::Transport, "socket closed");
  case CdpConnection::Frame::Kind::error:
    co_return fail(Kind::Transport, std::move(f.data));
  case CdpConnection::Frame::Kind::text:
    break;
  }
  // A message with an "id" answers a call, the rest are filed as events. Text that does not parse
  // is dropped and still counts as a message read, so the caller just looks again.
  if (auto parsed = json::parse(f.data, json::Surrogates::lossy)) {
    json::Value v = std::move(*parsed);
    if (v.is_object() && v.contains("id"))
      co_await conn.async_file_answer(v);
    else
      co_await conn.async_file_event(v);
  }
  co_return true;
}

// Guards and auto-attaches every target, creates the page and gives the session it is attached
// on.
asio::awaitable<Result<std::string>> attach_steps(CdpConnection& conn,
                                                  CdpConnection::FileServer serve) {
  // The guard goes in before auto-attach is switched on, so it is already there when the first
  // target attaches, paused at its start.
  conn.guard_targets(std::move(serve));
  // Braced JSON is built outside the awaited expressions (g++ 12 cannot put it in a coroutine).
  json::Value auto_attach{
      {"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", true}};
  if (auto r = co_await conn.async_call("Target.setAutoAttach", std::move(auto_attach)); !r)
    co_return std::unexpected(r.error());
  // Auto-attach has to be on by now: no attach call is made for this page, its session comes from
  // the event alone.
  json::Value blank{{"url", "about:blank"}};
  auto target = co_await conn.async_call("Target.createTarget", std::move(blank));
  if (!target)
    co_return std::unexpected(target.error());
  const auto tid = target->is_object() ? target->find("targetId") : target->end();
  if (!target->is_object() || tid == target->end() || !tid->is_string())
    co_return fail(Kind::Protocol, "createTarget: thiếu targetId");
  const std::string target_id = tid->get<std::string>();
  // The page was attached paused on a session of its own; that event may come after the answer.
  const auto deadline = CdpConnection::Clock::now() + conn.call_timeout;
  // The event may have been filed while createTarget was awaited, so the map is looked at before
  // reading. The deadline is set once for the whole loop; unrelated messages do not extend it.
  while (!conn.session_of(target_id)) {
    auto more = co_await file_next(conn, deadline);
    if (!more)
      co_return std::unexpected(more.error());
    if (!*more)
      co_return fail(Kind::Timeout, "waiting for Target.attachedToTarget");
  }
  const std::string session_id = *conn.session_of(target_id);
  if (session_id.empty())
    co_return fail(Kind::Protocol, "attachToTarget: thiếu sessionId");
  // Sent on the page's session, since these domains are enabled per session; the first refusal
  // ends the attach.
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
                                            bool headed, const std::string& profile_dir,
                                            CdpConnection::FileServer serve) {
  auto launched = find_and_launch(executable_override, headed, profile_dir);
  if (!launched)
    return std::unexpected(launched.error());
  return attach_page(std::move(launched->conn), std::move(launched->process), std::move(serve));
}

asio::awaitable<Result<BrowserSession>>
BrowserSession::async_open(asio::any_io_executor executor,
                           std::optional<std::string> executable_override, bool headed,
                           std::string profile_dir, CdpConnection::FileServer serve) {
  auto launched = co_await async_launch_browser(executor, executable_override, headed, profile_dir);
  if (!launched)
    co_return std::unexpected(launched.error());
  co_return co_await async_attach_page(std::move(launched->conn), std::move(launched->process),
                                       std::move(serve));
}

Result<BrowserSession> BrowserSession::attach_page(CdpConnection conn, BrowserProcess child,
                                                   CdpConnection::FileServer serve) {
  // Without an executor there is nothing for wait to run the steps on, so this is answered as a
  // closed connection.
  if (!conn.executor())
    return fail(Kind::Transport, "socket closed");
  // The steps hold conn by reference, so it is moved into the session only after they have
  // finished.
  auto session_id = conn.wait(attach_steps(conn, std::move(serve)));
  if (!session_id)
    return std::unexpected(session_id.error());
  return make_session(std::move(conn), std::move(child), std::move(*session_id));
}

asio::awaitable<Result<BrowserSession>>
BrowserSession::async_attach_page(CdpConnection conn, BrowserProcess child,
                                  CdpConnection::FileServer serve) {
  auto session_id = co_await attach_steps(conn, std::move(serve));
  if (!session_id)
    co_return std::unexpected(session_id.error());
  co_return make_session(std::move(conn), std::move(child), std::move(*session_id));
}

asio::awaitable<Result<json::Value>>
async_evaluate(CdpConnection& conn, const std::string& session_id, std::string expression) {
  // returnByValue asks for the result as JSON instead of a handle to an object in the page.
  json::Value params{{"expression", std::move(expression)}, {"returnByValue", true}};
  auto r = co_await conn.async_call("Runtime.evaluate", std::move(params), session_id);
  if (!r)
    co_return std::unexpected(r.error());
  json::Value& v = *r;
  // A script that throws still gets a successful answer, so the exception is looked for before the
  // result.
  if (v.is_object())
    if (auto d = v.find("exceptionDetails"); d != v.end() && d->is_object())
      if (auto e = d->find("exception"); e != d->end() && e->is_object())
        if (auto desc = e->find("description"); desc != e->end() && desc->is_string())
          co_return fail(Kind::Protocol, "evaluate: " + desc->get<std::string>());
  if (v.is_object())
    if (auto res = v.find("result"); res != v.end() && res->is_object())
      if (auto val = res->find("value"); val != res->end())
        co_return std::move(*val);
  // A result without a "value", as for undefined, becomes JSON null.
  co_return json::Value();
}

Result<json::Value> evaluate(CdpConnection& conn, const std::string& session_id,
                             std::string_view expression) {
  if (!conn.executor())
    return fail(Kind::Transport, "socket closed");
  return conn.wait(async_evaluate(conn, session_id, std::string(expression)));
}

// Not a coroutine itself: it hands on one that refers to conn and session_id, so the session must
// neither move nor be destroyed until that has finished. The browser:: prefix is needed because
// the member hides the free function.
asio::awaitable<Result<json::Value>> BrowserSession::async_evaluate(std::string expression) {
  return browser::async_evaluate(conn, session_id, std::move(expression));
}

Result<json::Value> BrowserSession::evaluate(std::string_view expression) {
  return browser::evaluate(conn, session_id, expression);
}

// Null gives an empty text, a string its bare characters without quotes, and other values their
// JSON: 3 gives 3, and a list gives [1,2].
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
  // Checked here as well, because this calls wait directly and does not pass through evaluate.
  if (!conn.executor())
    return fail(Kind::Transport, "socket closed");
  return conn.wait(async_evaluate_text(std::string(expression)));
}

} // namespace tarn::browser
