#include "tarn/browser/launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "live_profiles.hpp"
#include "tarn/process/proc.hpp"
#include "tarn/read_file.hpp"
#include "tarn/text/unicode.hpp"

namespace tarn::browser {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using Kind = BrowserError::Kind;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kNotFound = "không tìm thấy Chromium — cài ungoogled-chromium (pacman -S "
                              "ungoogled-chromium) hoặc đặt setting tarn.browser.executable";

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(path), ec); // follows links
}

// How long a browser's processes get to end once killed.
constexpr auto kEndBound = std::chrono::seconds(5);

// The variable that marks the processes of a browser: its profile folder.
constexpr std::string_view kProfileMark = "TARN_BROWSER_PROFILE";
// What the browser appends to TMPDIR for its singleton socket.
constexpr std::string_view kSocketTail = "/org.chromium.Chromium.XXXXXX/SingletonSocket";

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

namespace {

// The processes marked with `profile_dir`, pinned by pidfds: those of one browser, wherever they
// went (the crash handler runs in a session of its own, its parent gone).
std::vector<UniqueFd> pin_marked(const std::string& profile_dir) {
  std::vector<UniqueFd> out;
  if (profile_dir.empty())
    return out;
  const std::string entry =
      std::string(1, '\0') + std::string(kProfileMark) + "=" + profile_dir + '\0';
  auto marked = [&](pid_t pid) {
    auto environ = read_whole_file("/proc/" + std::to_string(pid) + "/environ", 1 << 22);
    return environ && ('\0' + *environ).find(entry) != std::string::npos;
  };
  const pid_t self = ::getpid();
  for (pid_t pid : process::numbered_entries()) {
    if (pid == self || !marked(pid))
      continue;
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (fd.get() >= 0 && marked(pid)) // still that process, now that the pid is pinned
      out.push_back(std::move(fd));
  }
  return out;
}

} // namespace

bool end_browser(const process::Waiter& browser, const std::string& profile_dir,
                 Clock::time_point deadline) {
  std::vector<UniqueFd> left = pin_marked(profile_dir);
  for (const auto& fd : left)
    ::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
  bool ended = browser.end_tree(deadline);
  while (!left.empty()) {
    std::vector<pollfd> fds;
    for (const auto& fd : left)
      fds.push_back({.fd = fd.get(), .events = POLLIN, .revents = 0});
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int wait_ms = static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30));
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR)
      break;
    for (std::size_t i = left.size(); i-- > 0;)
      if (fds[i].revents != 0)
        left.erase(left.begin() + static_cast<std::ptrdiff_t>(i));
    if (wait_ms == 0)
      break;
  }
  return ended && left.empty();
}

BrowserProcess::BrowserProcess(process::Child child, std::string profile_dir)
    : child_(std::move(child)), profile_dir_(std::move(profile_dir)) {}

void BrowserProcess::stop() {
  if (!child_)
    return;
  (void)end_browser(child_->waiter(), profile_dir_, Clock::now() + kEndBound);
  live_profiles::forget_browser(child_->waiter());
  child_.reset();
}

namespace {

struct Started {
  BrowserProcess process;
  UniqueFd to_browser;   // what the browser reads on its descriptor 3
  UniqueFd from_browser; // what it writes on its descriptor 4
  int exit_fd;           // polls readable once the browser has ended
};

Result<Started> start_browser(const std::string& executable, bool headed,
                              const std::string& profile_dir) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) < 0)
    return fail(Kind::Launch, executable + ": " + process::os_error_text(errno));
  UniqueFd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) < 0)
    return fail(Kind::Launch, executable + ": " + process::os_error_text(errno));
  UniqueFd out_read(out[0]), out_write(out[1]);

  process::Command cmd;
  cmd.program = executable;
  cmd.args = {"--remote-debugging-pipe",    "--user-data-dir=" + profile_dir,  "--no-first-run",
              "--no-default-browser-check", "--disable-background-networking", "about:blank"};
  if (!headed)
    cmd.args.push_back("--headless=new");
  cmd.stdin_mode = process::Stdio::null;
  cmd.stdout_mode = process::Stdio::null;
  cmd.stderr_mode = process::Stdio::null;
  cmd.group = process::Group::process_group;
  cmd.extra_fds = {{.fd = in_read.get(), .at = 3}, {.fd = out_write.get(), .at = 4}};
  // The browser's scratch folders go into the profile's "tmp" folder, so they go with the
  // profile, unless that path leaves no room for the address of the singleton socket the browser
  // makes there (a longer one aborts it); then they stay where the core's own go.
  const std::string tmp_dir = (fs::path(profile_dir) / "tmp").string();
  if (std::error_code ec; fs::is_directory(tmp_dir, ec) &&
                          tmp_dir.size() + kSocketTail.size() < sizeof(sockaddr_un::sun_path))
    cmd.env.emplace_back("TMPDIR", tmp_dir);
  // Every process of the browser inherits this wherever it goes, so its end finds them all.
  cmd.env.emplace_back(std::string(kProfileMark), profile_dir);
  auto child = process::Child::spawn(cmd);
  if (!child)
    return fail(Kind::Launch, executable + ": " + child.error().message());
  // The browser's ends close here: the pipe then ends when the browser (and whatever it gave
  // them to) has gone.
  in_read.reset();
  out_write.reset();
  const int exit_fd = child->waiter().exit_fd();
  live_profiles::note_browser(profile_dir, child->waiter());
  return Started{BrowserProcess(std::move(*child), profile_dir), std::move(in_write),
                 std::move(out_read), exit_fd};
}

Result<Launched> greeted(Started started, CdpConnection conn, CdpConnection::Greeting greeting) {
  switch (greeting) {
  case CdpConnection::Greeting::answered:
    return Launched{std::move(started.process), std::move(conn)};
  case CdpConnection::Greeting::timeout:
    return fail(Kind::Timeout, "chờ DevTools listening (10s)");
  case CdpConnection::Greeting::ended:
    break;
  }
  return fail(Kind::Launch, "Chromium thoát trước khi mở CDP");
}

} // namespace

Result<Launched> launch(const std::string& executable, bool headed, const std::string& profile_dir,
                        std::chrono::milliseconds wait) {
  auto started = start_browser(executable, headed, profile_dir);
  if (!started)
    return std::unexpected(started.error());
  CdpConnection conn =
      CdpConnection::over_pipe(std::move(started->to_browser), std::move(started->from_browser));
  const auto greeting = conn.wait(conn.async_greet(Clock::now() + wait, started->exit_fd));
  return greeted(std::move(*started), std::move(conn), greeting);
}

asio::awaitable<Result<Launched>> async_launch(asio::any_io_executor executor,
                                               std::string executable, bool headed,
                                               std::string profile_dir,
                                               std::chrono::milliseconds wait) {
  auto started = start_browser(executable, headed, profile_dir);
  if (!started)
    co_return std::unexpected(started.error());
  CdpConnection conn = CdpConnection::over_pipe(std::move(executor), std::move(started->to_browser),
                                                std::move(started->from_browser));
  const auto greeting = co_await conn.async_greet(Clock::now() + wait, started->exit_fd);
  co_return greeted(std::move(*started), std::move(conn), greeting);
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
