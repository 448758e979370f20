#include "tarn/browser/launch.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarn/line_splitter.hpp"
#include "tarn/text/unicode.hpp"

namespace tarn::browser {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using Kind = BrowserError::Kind;

namespace {

const char* const kNotFound = "không tìm thấy Chromium — cài ungoogled-chromium (pacman -S "
                              "ungoogled-chromium) hoặc đặt setting tarn.browser.executable";

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(path), ec); // follows links
}

} // namespace

Result<std::string> find_browser(const std::optional<std::string>& search_path,
                                 const std::optional<std::string>& explicit_exe) {
  if (explicit_exe && !text::trim_white_space(*explicit_exe).empty()) {
    if (is_regular_file(*explicit_exe))
      return *explicit_exe;
    return fail(Kind::Launch, "tarn.browser.executable = " + *explicit_exe + " không tồn tại");
  }
  if (!search_path)
    return fail(Kind::Launch, kNotFound);
  std::string_view rest = *search_path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    for (const char* name : kBrowserCandidates) {
      const std::string candidate =
          dir.empty() ? std::string(name) : (fs::path(dir) / name).string();
      if (is_regular_file(candidate))
        return candidate;
    }
    if (colon == std::string_view::npos)
      break;
    rest.remove_prefix(colon + 1);
  }
  return fail(Kind::Launch, kNotFound);
}

std::optional<std::string> devtools_url_from_line(std::string_view line) {
  static constexpr std::string_view kMark = "DevTools listening on ";
  const auto at = line.find(kMark);
  if (at == std::string_view::npos)
    return std::nullopt;
  const std::string_view rest = text::trim_white_space(line.substr(at + kMark.size()));
  if (!rest.starts_with("ws://"))
    return std::nullopt;
  const std::u32string chars = text::to_chars(rest);
  std::size_t n = 0;
  while (n < chars.size() && !text::is_white_space(chars[n]))
    ++n;
  return text::to_utf8(std::u32string_view(chars).substr(0, n));
}

void BrowserProcess::stop() {
  if (!child_)
    return;
  (void)child_->kill_tree();
  (void)child_->wait();
  child_.reset();
}

namespace {

struct Started {
  BrowserProcess process;
  UniqueFd err;
};

Result<Started> start_browser(const std::string& executable, bool headed,
                              const std::string& profile_dir) {
  process::Command cmd;
  cmd.program = executable;
  cmd.args = {"--remote-debugging-port=0",  "--user-data-dir=" + profile_dir,  "--no-first-run",
              "--no-default-browser-check", "--disable-background-networking", "about:blank"};
  if (!headed)
    cmd.args.push_back("--headless=new");
  cmd.stdin_mode = process::Stdio::null;
  cmd.stdout_mode = process::Stdio::null;
  cmd.stderr_mode = process::Stdio::pipe;
  cmd.group = process::Group::process_group;
  if (std::error_code ec; fs::is_directory(fs::path(profile_dir) / "tmp", ec))
    cmd.env.emplace_back("TMPDIR", (fs::path(profile_dir) / "tmp").string());
  auto child = process::Child::spawn(cmd);
  if (!child)
    return fail(Kind::Launch, executable + ": " + child.error().message());
  UniqueFd err = child->take_stderr();
  Started s{BrowserProcess(std::move(*child)), std::move(err)}; // killed on every failure
  if (s.err.get() < 0)
    return fail(Kind::Launch, "stderr không mở được");
  return s;
}

BrowserError exited() {
  return BrowserError{Kind::Launch, "Chromium thoát trước khi mở CDP"};
}
BrowserError no_announcement() {
  return BrowserError{Kind::Timeout, "chờ DevTools listening (10s)"};
}

// Chromium's standard error read as lines: each byte is scanned once and a line keeps its first
// 64 KiB, so a browser that writes without line feeds costs neither memory nor rescans. Holds the
// first line that announced the DevTools address or was not UTF-8.
struct LineScan {
  LineSplitter lines{65536};
  std::optional<Result<std::string>> found;
  void append(const char* bytes, std::size_t n) {
    lines.feed(std::string_view(bytes, n), [&](std::string_view line) {
      if (found)
        return;
      if (line.ends_with('\r'))
        line.remove_suffix(1);
      if (!text::is_valid_utf8(line))
        found = std::unexpected(exited());
      else if (auto url = devtools_url_from_line(line))
        found = std::move(*url);
    });
  }
};

// The DevTools address once announced, an error when a line is not UTF-8, nothing while no line
// announced it yet.
std::optional<Result<std::string>> scan_lines(LineScan& pending) {
  return std::exchange(pending.found, std::nullopt);
}

} // namespace

Result<Launched> launch(const std::string& executable, bool headed, const std::string& profile_dir,
                        std::chrono::milliseconds wait) {
  auto started = start_browser(executable, headed, profile_dir);
  if (!started)
    return std::unexpected(started.error());
  const int fd = started->err.get();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  LineScan pending;
  char buf[8192];
  while (true) {
    if (auto found = scan_lines(pending)) {
      if (!*found)
        return std::unexpected(found->error());
      return Launched{std::move(started->process), std::move(**found)};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::unexpected(no_announcement());
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0)
      return std::unexpected(exited());
    if (r == 0)
      continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return std::unexpected(exited());
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

asio::awaitable<Result<Launched>> async_launch(asio::any_io_executor executor,
                                               std::string executable, bool headed,
                                               std::string profile_dir,
                                               std::chrono::milliseconds wait) {
  auto started = start_browser(executable, headed, profile_dir);
  if (!started)
    co_return std::unexpected(started.error());
  // The pipe is read as it fills; the deadline's timer cancels the read in flight.
  struct Reader {
    asio::posix::stream_descriptor pipe;
    asio::steady_timer timer;
    bool timed_out = false;
  };
  auto reader = std::make_shared<Reader>(
      Reader{asio::posix::stream_descriptor(executor, started->err.release()),
             asio::steady_timer(executor, wait)});
  reader->timer.async_wait([reader](boost::system::error_code ec) {
    if (!ec) {
      reader->timed_out = true;
      boost::system::error_code ignored;
      reader->pipe.cancel(ignored);
    }
  });
  LineScan pending;
  char buf[8192];
  Result<Launched> out = std::unexpected(exited());
  while (true) {
    if (auto found = scan_lines(pending)) {
      if (*found)
        out = Launched{std::move(started->process), std::move(**found)};
      else
        out = std::unexpected(found->error());
      break;
    }
    boost::system::error_code ec;
    const std::size_t n = co_await reader->pipe.async_read_some(
        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (reader->timed_out) {
      out = std::unexpected(no_announcement());
      break;
    }
    if (ec == asio::error::interrupted)
      continue;
    if (ec || n == 0)
      break; // the browser went before announcing
    pending.append(buf, n);
  }
  reader->timer.cancel();
  co_return out;
}

asio::awaitable<Result<Launched>>
async_launch_browser(asio::any_io_executor executor, std::optional<std::string> executable_override,
                     bool headed, std::string profile_dir) {
  const char* path = std::getenv("PATH");
  auto exe =
      find_browser(path ? std::optional<std::string>(path) : std::nullopt, executable_override);
  if (!exe)
    co_return std::unexpected(exe.error());
  co_return co_await async_launch(std::move(executor), std::move(*exe), headed,
                                  std::move(profile_dir));
}

} // namespace tarn::browser
