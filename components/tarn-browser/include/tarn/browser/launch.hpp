// Finding a Chromium-family executable and starting it with DevTools on a pipe: the browser reads
// the core's messages on its descriptor 3 and writes its own on 4, so no other local account can
// reach it (there is no port). Launching ends with the pipe's first answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <utility> // before awaitable.hpp, which uses std::exchange without it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarn/browser/cdp.hpp"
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

// A running browser. When this is dropped its process group is killed, together with the processes
// that left it and still carry the browser's mark (its profile folder, in the environment every
// process of the browser inherits: the crash handler calls setsid), and each of them is waited
// for (at most 5 s), so nothing of the browser writes into its profile folder any more once this
// is gone.
class BrowserProcess {
public:
  BrowserProcess() = default;
  // `profile_dir`: the folder the browser was started on, "" for none.
  BrowserProcess(process::Child child, std::string profile_dir);
  BrowserProcess(BrowserProcess&& other) noexcept
      : child_(std::move(other.child_)), profile_dir_(std::move(other.profile_dir_)) {
    other.child_.reset(); // a moved-from Child must not be killed or waited for
  }
  BrowserProcess& operator=(BrowserProcess&& other) noexcept {
    if (this != &other) {
      stop();
      child_ = std::move(other.child_);
      profile_dir_ = std::move(other.profile_dir_);
      other.child_.reset();
    }
    return *this;
  }
  ~BrowserProcess() { stop(); }
  const process::Child* child() const { return child_ ? &*child_ : nullptr; }
  void stop();

private:
  std::optional<process::Child> child_;
  std::string profile_dir_;
};

// Ends a browser's processes as dropping its BrowserProcess does, by the deadline. True when all
// of them ended in time.
bool end_browser(const process::Waiter& browser, const std::string& profile_dir,
                 std::chrono::steady_clock::time_point deadline);

struct Launched {
  BrowserProcess process;
  CdpConnection conn;
};

// Starts `executable` on `profile_dir` with --remote-debugging-pipe (standard streams on
// /dev/null, its own process group), then writes Browser.getVersion on the pipe and waits up to
// `wait` for the answer. The browser's TMPDIR is the "tmp" folder inside the profile when that
// exists (and its path leaves room for the browser's socket address): a killed browser cannot
// clean its scratch folders up, so they go with the profile.
// `launch` runs the connection on a private I/O context; `async_launch` on `executor` (a strand).
Result<Launched> launch(const std::string& executable, bool headed, const std::string& profile_dir,
                        std::chrono::milliseconds wait = std::chrono::seconds(10));
boost::asio::awaitable<Result<Launched>>
async_launch(boost::asio::any_io_executor executor, std::string executable, bool headed,
             std::string profile_dir, std::chrono::milliseconds wait = std::chrono::seconds(10));
// find_browser on the environment's PATH, then async_launch.
boost::asio::awaitable<Result<Launched>>
async_launch_browser(boost::asio::any_io_executor executor,
                     std::optional<std::string> executable_override, bool headed,
                     std::string profile_dir);

} // namespace tarn::browser
