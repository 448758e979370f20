// One browser the program started itself, connected over DevTools, with one fresh page attached
// in flattened mode. Dropping the session drops the connection and kills the browser.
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
  // find_browser (PATH and `executable_override`), launch on `profile_dir`, connect, then
  // attach_page. `open` connects on a private I/O context, `async_open` on `executor` (a strand).
  static Result<BrowserSession> open(const std::optional<std::string>& executable_override,
                                     bool headed, const std::string& profile_dir);
  static boost::asio::awaitable<Result<BrowserSession>>
  async_open(boost::asio::any_io_executor executor, std::optional<std::string> executable_override,
             bool headed, std::string profile_dir);

  // Creates and attaches a page over an open connection and enables Page, Runtime and Network.
  static Result<BrowserSession> attach_page(CdpConnection conn, BrowserProcess child);
  static boost::asio::awaitable<Result<BrowserSession>> async_attach_page(CdpConnection conn,
                                                                          BrowserProcess child);

  // Runs an expression in the page and gives its value by value (null for undefined).
  boost::asio::awaitable<Result<json::Value>> async_evaluate(std::string expression);
  Result<json::Value> evaluate(std::string_view expression);
  // The same as text: null is empty, a string its own text, anything else compact JSON.
  boost::asio::awaitable<Result<std::string>> async_evaluate_text(std::string expression);
  Result<std::string> evaluate_text(std::string_view expression);

  // Serves the page's file:// URLs itself: the Fetch domain holds every file:// request of the page
  // (navigations, frames and subresources alike, whoever starts them) until a wait of the
  // connection answers it with what `serve` read for it, or fails it when `serve` gives nothing.
  // The browser never reads a file:// URL by its path.
  boost::asio::awaitable<Result<void>> async_guard_file_urls(CdpConnection::FileServer serve);
  Result<void> guard_file_urls(CdpConnection::FileServer serve);

  CdpConnection conn;
  BrowserProcess child; // killed and reaped when the session is dropped
  std::string session_id;
};

boost::asio::awaitable<Result<json::Value>>
async_evaluate(CdpConnection& conn, const std::string& session_id, std::string expression);
Result<json::Value> evaluate(CdpConnection& conn, const std::string& session_id,
                             std::string_view expression);

} // namespace tarn::browser
