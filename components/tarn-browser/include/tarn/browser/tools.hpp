// The five browser tools of an agent run, the per-run tool context that holds the browser, and
// the tool definitions offered to the model.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/browser/session.hpp"
#include "tarn/json/value.hpp"
#include "tarn/workspace/files/confined.hpp"

namespace tarn::browser {

inline constexpr std::size_t kToolOutputLimit = 20000;
inline constexpr std::size_t kResultLimit = 24000;
inline constexpr std::string_view kOutputMarker = "\n…(đã cắt bớt)";

// The per-run state the browser tools use; the agent's tool context adopts these members. The
// browser lives in `browser` (guarded by `browser_lock`). The run's private profile folder is
// made on its first launch and removed, with its contents, when the context is dropped (once
// every process of the browser has ended).
class ToolContext {
public:
  ToolContext() = default;
  ToolContext(const ToolContext&) = delete;
  ToolContext& operator=(const ToolContext&) = delete;
  ~ToolContext();

  std::optional<std::string> browser_executable;
  bool browser_headed = false;
  // The workspace root; a file:// URL opens only inside it (none: every file:// URL is refused).
  std::string workspace_root;

  // When set, the browser's connection lives on a strand of this executor (the shared runtime)
  // and `async_run_browser_tool` awaits every wait there. Otherwise `run_browser_tool` runs the
  // connection on a private context on the calling thread.
  std::optional<boost::asio::any_io_executor> executor;

  std::mutex browser_lock; // held by run_browser_tool
  std::optional<BrowserSession> browser;

  // The profile folder, made on first use: "tarn-browser-<pid>-<random>", mode 0700.
  Result<std::string> profile_dir();

  // The strand of `executor` the browser and the tools run on.
  boost::asio::any_io_executor strand();
  // Ready once no tool of `async_run_browser_tool` runs or waits (at once without an executor).
  // The caller keeps the context alive until then.
  std::future<void> idle();

private:
  friend void async_run_browser_tool(std::shared_ptr<ToolContext>, std::string, json::Value,
                                     std::function<void(std::expected<std::string, std::string>)>);
  std::optional<std::string> profile_dir_;
  std::mutex strand_lock_;
  std::optional<boost::asio::any_io_executor> strand_;
  bool busy_ = false;                        // a tool runs (on the strand)
  std::deque<std::function<void()>> queued_; // tools waiting for it
  std::vector<std::promise<void>> idle_;     // callers of idle() waiting for the queue to empty
};

// The member's text when `value` is an object whose member `key` is a string, else "".
std::string str_arg_or_empty(const json::Value& value, std::string_view key);

// Why `url`, a file:// URL, may not be opened for a run whose workspace root is `root`: read as
// the browser reads it, the file its percent-decoded path names must lie inside the root once its
// links are followed (the jail's refusal names that path). Nothing when it may be opened.
std::optional<std::string> file_url_refusal(const std::string& root, std::string_view url);
// The same check, giving the confined path the URL names, or the refusal.
std::expected<workspace::ConfinedPath, std::string> confine_file_url(const std::string& root,
                                                                     std::string_view url);

// The largest file served to a page.
inline constexpr std::uint64_t kMaxServedFileBytes = std::uint64_t{64} << 20;

// What a page gets for a file:// URL: the regular file the URL names inside the root, read
// beneath the root without following a final link or blocking (at most kMaxServedFileBytes),
// with the Content-Type of its extension; for a folder inside the root, leave to go on to the
// browser, which lists the folder's names itself. Nothing when the URL is refused or the file
// cannot be read, and the browser then fails the request.
std::optional<CdpConnection::ServedFile> serve_file_url(const std::string& root,
                                                        std::string_view url);

// Removes the profile folders of the tool contexts still alive, each once the processes of its
// browser have ended (waited for at most 5 s in all). For the core's way out: a context that is
// never dropped must not leave its folder behind.
void remove_profile_folders();

// Cuts UTF-8 text at the largest character boundary at or below `limit` and appends the marker.
std::string cut_output(std::string text, std::size_t limit);

// Runs one browser tool; the error is the failure text the agent reads. Blocks the caller.
std::expected<std::string, std::string> run_browser_tool(ToolContext& ctx, std::string_view name,
                                                         const json::Value& args);
// The same as a task of `ctx->executor` (which must be set): every wait is awaited there, no
// thread is held meanwhile, and `done` gets the answer on the context's strand. Tools of one
// context run one after another in the order they came.
void async_run_browser_tool(std::shared_ptr<ToolContext> ctx, std::string name, json::Value args,
                            std::function<void(std::expected<std::string, std::string>)> done);

struct ToolDefinition {
  std::string name;
  std::string description;
  json::Value parameters;
};
// browser_open, browser_snapshot, browser_click, browser_type, browser_console.
std::vector<ToolDefinition> browser_tool_definitions();

// The page scripts: function expressions of one argument.
extern const std::string_view kSnapshotScript;
extern const std::string_view kClickPointScript;
extern const std::string_view kFocusScript;

} // namespace tarn::browser
