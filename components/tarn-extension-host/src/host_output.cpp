// The host's standard-error reader thread and the bounded wait for its port line. The reader
// runs to the stream's end, whatever the start's outcome, so a host never blocks on a full pipe.
#include "host_output.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "common.hpp"
#include "tarn/line_splitter.hpp"
#include "tarn/log.hpp"
#include "tarn/utf8.hpp"

namespace tarn::extension_host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxStderrLines = 200;
constexpr std::size_t kMaxStderrLine = 65536; // also the port line's

// Reads the host's standard error to its end, logging every line and keeping the first 200. A
// line keeps its first 65,536 bytes; the rest up to its line feed is dropped unread.
void read_stderr(UniqueFd fd, std::shared_ptr<StderrLines> lines) {
  pthread_setname_np(pthread_self(), "ext-host-stderr");
  auto take = [&](std::string_view raw) {
    if (raw.ends_with('\r'))
      raw.remove_suffix(1);
    std::string line = utf8_lossy(raw);
    log::debug(kHostLogTarget, "[ext-host stderr] {}", line);
    std::lock_guard lock(lines->mutex);
    if (lines->lines.size() < kMaxStderrLines)
      lines->lines.push_back(std::move(line));
  };
  LineSplitter splitter(kMaxStderrLine);
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)), take);
  }
  if (!splitter.line().empty())
    take(splitter.line());
}

} // namespace

std::shared_ptr<StderrLines> start_stderr_reader(UniqueFd fd) {
  auto lines = std::make_shared<StderrLines>();
  std::thread(read_stderr, std::move(fd), lines).detach();
  return lines;
}

std::string stderr_tail(const std::shared_ptr<StderrLines>& lines) {
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::lock_guard lock(lines->mutex);
  if (lines->lines.empty())
    return {};
  std::string tail = " stderr: ";
  for (std::size_t i = 0; i < lines->lines.size(); ++i) {
    if (i)
      tail += " | ";
    tail += lines->lines[i];
  }
  return tail;
}

FirstLine read_first_line(int fd, int exit_fd, Clock::time_point deadline) {
  LineSplitter lines(kMaxStderrLine);
  const std::string& line = lines.line();
  char buf[4096];
  bool exited = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      if (!exited)
        return {LineEnd::timeout, line};
      return {line.empty() ? LineEnd::eof_empty : LineEnd::line, line};
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {exit_fd, POLLIN, 0}};
    // After the exit only what the pipe already holds is read: no waiting.
    const int wait = exited ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    const int r = ::poll(p, exited ? 1 : 2, wait);
    if (r < 0) {
      if (errno == EINTR)
        continue;
      return {LineEnd::error, line, errno};
    }
    if (!exited && (p[1].revents & POLLIN)) {
      exited = true;
      continue;
    }
    if (r == 0) {
      if (exited)
        return {line.empty() ? LineEnd::eof_empty : LineEnd::line, line};
      continue; // the deadline check above ends the wait
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      return {LineEnd::error, line, errno};
    }
    if (n == 0)
      return {line.empty() ? LineEnd::eof_empty : LineEnd::line, line};
    (void)lines.take(std::string_view(buf, static_cast<std::size_t>(n)));
    if (lines.complete())
      return {LineEnd::line, line};
  }
}

} // namespace tarn::extension_host
