#include "tarn/browser/launch.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tarn/text/unicode.hpp"

namespace tarn::browser {
namespace fs = std::filesystem;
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

Result<Launched> launch(const std::string& executable, bool headed, const std::string& profile_dir,
                        std::chrono::milliseconds wait) {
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
  BrowserProcess proc(std::move(*child)); // killed on every failure below
  if (err.get() < 0)
    return fail(Kind::Launch, "stderr không mở được");

  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string pending;
  char buf[8192];
  const auto exited = [] { return fail(Kind::Launch, "Chromium thoát trước khi mở CDP"); };
  while (true) {
    // Complete lines first.
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      if (!text::is_valid_utf8(line))
        return exited();
      if (auto url = devtools_url_from_line(line))
        return Launched{std::move(proc), std::move(*url)};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return fail(Kind::Timeout, "chờ DevTools listening (10s)");
    pollfd p{err.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0)
      return exited();
    if (r == 0)
      continue;
    const ssize_t n = ::read(err.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return exited();
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

} // namespace tarn::browser
