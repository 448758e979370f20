#include "tarn/browser/session.hpp"

#include <cstdlib>

namespace tarn::browser {
using Kind = BrowserError::Kind;

Result<BrowserSession> BrowserSession::open(const std::optional<std::string>& executable_override,
                                            bool headed, const std::string& profile_dir) {
  const char* path = std::getenv("PATH");
  auto exe =
      find_browser(path ? std::optional<std::string>(path) : std::nullopt, executable_override);
  if (!exe)
    return std::unexpected(exe.error());
  auto launched = launch(*exe, headed, profile_dir);
  if (!launched)
    return std::unexpected(launched.error());
  auto conn = CdpConnection::connect(launched->url);
  if (!conn)
    return std::unexpected(conn.error());
  return attach_page(std::move(*conn), std::move(launched->process));
}

Result<BrowserSession> BrowserSession::attach_page(CdpConnection conn, BrowserProcess child) {
  auto target = conn.call("Target.createTarget", json::Value{{"url", "about:blank"}});
  if (!target)
    return std::unexpected(target.error());
  const auto tid = target->is_object() ? target->find("targetId") : target->end();
  if (!target->is_object() || tid == target->end() || !tid->is_string())
    return fail(Kind::Protocol, "createTarget: thiếu targetId");
  auto attached = conn.call("Target.attachToTarget",
                            json::Value{{"targetId", tid->get<std::string>()}, {"flatten", true}});
  if (!attached)
    return std::unexpected(attached.error());
  const auto sid = attached->is_object() ? attached->find("sessionId") : attached->end();
  if (!attached->is_object() || sid == attached->end() || !sid->is_string())
    return fail(Kind::Protocol, "attachToTarget: thiếu sessionId");
  const std::string session_id = sid->get<std::string>();
  for (const char* method : {"Page.enable", "Runtime.enable", "Network.enable"})
    if (auto r = conn.call(method, json::Value::object(), session_id); !r)
      return std::unexpected(r.error());
  BrowserSession s;
  s.conn = std::move(conn);
  s.child = std::move(child);
  s.session_id = session_id;
  return s;
}

Result<json::Value> evaluate(CdpConnection& conn, const std::string& session_id,
                             std::string_view expression) {
  auto r = conn.call("Runtime.evaluate",
                     json::Value{{"expression", std::string(expression)}, {"returnByValue", true}},
                     session_id);
  if (!r)
    return std::unexpected(r.error());
  const json::Value& v = *r;
  if (v.is_object())
    if (auto d = v.find("exceptionDetails"); d != v.end() && d->is_object())
      if (auto e = d->find("exception"); e != d->end() && e->is_object())
        if (auto desc = e->find("description"); desc != e->end() && desc->is_string())
          return fail(Kind::Protocol, "evaluate: " + desc->get<std::string>());
  if (v.is_object())
    if (auto res = v.find("result"); res != v.end() && res->is_object())
      if (auto val = res->find("value"); val != res->end())
        return *val;
  return json::Value();
}

Result<json::Value> BrowserSession::evaluate(std::string_view expression) {
  return browser::evaluate(conn, session_id, expression);
}

Result<std::string> BrowserSession::evaluate_text(std::string_view expression) {
  auto v = evaluate(expression);
  if (!v)
    return std::unexpected(v.error());
  if (v->is_null())
    return std::string();
  if (v->is_string())
    return v->get<std::string>();
  return v->dump();
}

} // namespace tarn::browser
