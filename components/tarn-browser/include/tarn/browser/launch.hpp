// Finding a Chromium-family executable and starting it with remote debugging on a port of its own
// choice; the DevTools address is read from the browser's standard error.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <utility> // before awaitable.hpp, which uses std::exchange without it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarn/browser/error.hpp"
#include "tarn/process/process.hpp"

namespace tarn::browser {

inline constexpr const char* kBrowserCandidates[] = {"ungoogled-chromium", "chromium",
                                                     "chromium-browser",   "google-chrome-stable",
                                                     "google-chrome",      "brave"};

// The explicit executable (when not blank) must be an existing regular file; otherwise PATH is
// split at ":" (an empty entry is the working directory) and every candidate name is tried in
// each directory before the next.
Result<std::string> find_browser(const std::optional<std::string>& search_path,
                                 const std::optional<std::string>& explicit_exe);

// The ws:// address that a "DevTools listening on " line announces.
std::optional<std::string> devtools_url_from_line(std::string_view line);

// A running browser: its process group is killed and the process reaped when this is dropped.
class BrowserProcess {
public:
  BrowserProcess() = default;
  explicit BrowserProcess(process::Child child) : child_(std::move(child)) {}
  BrowserProcess(BrowserProcess&& other) noexcept : child_(std::move(other.child_)) {
    other.child_.reset(); // a moved-from Child must not be killed or waited for
  }
  BrowserProcess& operator=(BrowserProcess&& other) noexcept {
    if (this != &other) {
      stop();
      child_ = std::move(other.child_);
      other.child_.reset();
    }
    return *this;
  }
  ~BrowserProcess() { stop(); }
  const process::Child* child() const { return child_ ? &*child_ : nullptr; }
  void stop();

private:
  std::optional<process::Child> child_;
};

struct Launched {
  BrowserProcess process;
  std::string url;
};

// Starts `executable` on `profile_dir` (stdin/stdout on /dev/null, stderr a pipe, own process
// group) and waits up to `wait` for the DevTools announcement. The browser's TMPDIR is the
// "tmp" folder inside the profile when that exists: a killed browser cannot clean its scratch
// folders up, so they go with the profile.
Result<Launched> launch(const std::string& executable, bool headed, const std::string& profile_dir,
                        std::chrono::milliseconds wait = std::chrono::seconds(10));
// The same, reading the announcement asynchronously on `executor`.
boost::asio::awaitable<Result<Launched>>
async_launch(boost::asio::any_io_executor executor, std::string executable, bool headed,
             std::string profile_dir, std::chrono::milliseconds wait = std::chrono::seconds(10));
// find_browser on the environment's PATH, then async_launch.
boost::asio::awaitable<Result<Launched>>
async_launch_browser(boost::asio::any_io_executor executor,
                     std::optional<std::string> executable_override, bool headed,
                     std::string profile_dir);

} // namespace tarn::browser
