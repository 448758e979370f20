// The bounded writer for peers' pipes: a peer that stops reading costs a write its time limit,
// never a thread for good. Also the read of what an ended peer left in its output.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "state.hpp"
#include "tarn/process/process.hpp"

namespace tarn::process {
namespace {

using Clock = std::chrono::steady_clock;

// write_until, telling through `sent` how much of `data` went out.
std::expected<void, int> write_some_until(int fd, std::string_view data, Clock::time_point deadline,
                                          int end_fd, std::vector<WriteWatch> watch,
                                          std::size_t& sent) {
  const std::size_t size = data.size();
  // The data view shrinks as bytes go out, so the difference is what was sent: 40 bytes with 30
  // left gives 10.
  const auto failed = [&](int err) {
    sent = size - data.size();
    return std::unexpected(err);
  };
  std::vector<pollfd> fds;
  while (!data.empty()) {
    // Writing comes before the deadline check, so bytes that fit go out even at a passed deadline.
    // The descriptor must be non-blocking, or a full pipe would hold the thread here.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return failed(errno);
    if (n < 0 && errno == EINTR)
      continue;
    const int wait = detail::ms_until(deadline);
    if (wait == 0)
      return failed(ETIMEDOUT);
    // Rebuilt each round because watches may drop out; watch i sits at slot i + 2.
    fds.assign({{fd, POLLOUT, 0}, {end_fd, POLLIN, 0}});
    for (const auto& w : watch)
      fds.push_back({w.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), wait) < 0) {
      if (errno == EINTR)
        continue;
      return failed(errno);
    }
    // Going backwards, an erase shifts only watches already handled, so the remaining indexes
    // still match their slots.
    for (std::size_t i = watch.size(); i-- > 0;)
      if (fds[i + 2].revents && !watch[i].on_ready())
        watch.erase(watch.begin() + static_cast<std::ptrdiff_t>(i));
    // An ended peer counts only when the pipe reports nothing; on POLLERR the next write gives the
    // real errno.
    if (!(fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) && fds[1].revents)
      return failed(EPIPE);
  }
  sent = size;
  return {};
}

} // namespace

std::expected<void, int> write_until(int fd, std::string_view data, Clock::time_point deadline,
                                     int end_fd, std::vector<WriteWatch> watch) {
  std::size_t sent = 0;
  return write_some_until(fd, data, deadline, end_fd, std::move(watch), sent);
}

std::expected<void, int> PeerInput::write(std::string_view message, Clock::time_point deadline,
                                          int end_fd, std::vector<WriteWatch> watch) {
  if (cut_)
    return std::unexpected(cut_);
  std::size_t sent = 0;
  auto ok = write_some_until(fd_.get(), message, deadline, end_fd, std::move(watch), sent);
  // A message cut partway leaves the stream mid-message, so later writes fail at once with the
  // same error. If nothing went out, the next message can still be tried.
  if (!ok && sent > 0)
    cut_ = ok.error();
  return ok;
}

void read_left_in_pipe(int fd, const std::function<void(std::string_view)>& take) {
  int left = 0;
  // The count is taken once, so reading stops there instead of blocking on a write end another
  // process holds open. With 20000 bytes left, the reads ask for 16384, then 3616.
  if (::ioctl(fd, FIONREAD, &left) < 0)
    return;
  char buf[16384];
  while (left > 0) {
    const ssize_t n = ::read(fd, buf, std::min<std::size_t>(sizeof buf, left));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    take(std::string_view(buf, static_cast<std::size_t>(n)));
    left -= static_cast<int>(n);
  }
}

} // namespace tarn::process
