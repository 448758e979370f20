// One browser the program started itself, connected over its DevTools pipe, with one fresh page
// in flattened mode. Every target of the browser, that page and whatever a page opens, is
// auto-attached paused and runs only once its file guard is on. Dropping the session drops the
// connection and ends the browser.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/browser/cdp.hpp"
#include "tarn/browser/launch.hpp"

namespace tarn::browser {

class BrowserSession {
public:
  // find_browser (PATH and `executable_override`), launch on `profile_dir`, then attach_page with
  // `serve` as the file guard of every target. `open` runs the connection on a private I/O
  // context, `async_open` on `executor` (a strand).
  static Result<BrowserSession> open(const std::optional<std::string>& executable_override,
                                     bool headed, const std::string& profile_dir,
                                     CdpConnection::FileServer serve = {});
  static boost::asio::awaitable<Result<BrowserSession>>
  async_open(boost::asio::any_io_executor executor, std::optional<std::string> executable_override,
             bool headed, std::string profile_dir, CdpConnection::FileServer serve = {});

  // Over an open connection: guards every target with `serve` (CdpConnection::guard_targets),
  // auto-attaches them paused (Target.setAutoAttach with waitForDebuggerOnStart and flatten),
  // creates a page, takes the session it was attached on and enables Page, Runtime and Network
  // there.
  static Result<BrowserSession> attach_page(CdpConnection conn, BrowserProcess child,
                                            CdpConnection::FileServer serve = {});
  static boost::asio::awaitable<Result<BrowserSession>>
  async_attach_page(CdpConnection conn, BrowserProcess child, CdpConnection::FileServer serve = {});

  // Runs an expression in the page and gives its value by value (null for undefined).
  boost::asio::awaitable<Result<json::Value>> async_evaluate(std::string expression);
  Result<json::Value> evaluate(std::string_view expression);
  // The same as text: null is empty, a string its own text, anything else compact JSON.
  boost::asio::awaitable<Result<std::string>> async_evaluate_text(std::string expression);
  Result<std::string> evaluate_text(std::string_view expression);

  CdpConnection conn;
  BrowserProcess child; // ended when the session is dropped
  std::string session_id;
};

boost::asio::awaitable<Result<json::Value>>
async_evaluate(CdpConnection& conn, const std::string& session_id, std::string expression);
Result<json::Value> evaluate(CdpConnection& conn, const std::string& session_id,
                             std::string_view expression);

} // namespace tarn::browser
