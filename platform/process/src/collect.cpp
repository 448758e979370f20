// Running a child to its end while feeding its input and reading both of its outputs at once.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "state.hpp"
#include "tarn/memory_room.hpp"

namespace tarn::process {
namespace {

using Clock = std::chrono::steady_clock;

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool holds_text(std::string_view bytes) {
  for (char c : bytes)
    if (c != ' ' && (c < '\t' || c > '\r'))
      return true;
  return false;
}

// Reads what is there, keeping at most `keep` bytes in `out`; false at end of stream.
// Error: errno.
std::expected<bool, int> drain(int fd, std::string& out, std::size_t keep, bool& dropped_text) {
  for (;;) {
    const std::size_t old = out.size();
    if (old >= keep) {
      char scratch[65536];
      const ssize_t n = ::read(fd, scratch, sizeof scratch);
      if (n > 0) {
        dropped_text = dropped_text || holds_text({scratch, static_cast<std::size_t>(n)});
        continue;
      }
      if (n == 0)
        return false;
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN)
        return true;
      return std::unexpected(errno);
    }
    const std::size_t room = std::min<std::size_t>(65536, keep - old);
    // Output past what the system can give fails the run, never the process.
    if (old + room > out.capacity() &&
        !reserve_checked(out, std::max(old + room, out.capacity() * 2)))
      return std::unexpected(ENOMEM);
    out.resize(old + room);
    const ssize_t n = ::read(fd, out.data() + old, room);
    out.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0)
      continue;
    if (n == 0)
      return false;
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN)
      return true;
    return std::unexpected(errno);
  }
}

} // namespace

std::expected<Collected, int> collect(Child child, const CollectOptions& options) {
  Collected result;
  UniqueFd in = child.take_stdin(), out = child.take_stdout(), err = child.take_stderr();
  std::string_view input = options.input;
  for (int fd : {in.get(), out.get(), err.get()})
    if (fd >= 0)
      set_nonblocking(fd);
  if (in.get() >= 0 && input.empty())
    in.reset();

  std::optional<Clock::time_point> deadline;
  if (options.timeout)
    deadline = Clock::now() + std::min<std::chrono::milliseconds>(
                                  *options.timeout, std::chrono::hours(24 * 365 * 30));
  // Once the child has ended, its pipes may still be held by processes it left behind; they are
  // read until the deadline (or one second after a kill) and then given up.
  std::optional<Clock::time_point> read_until;
  std::optional<ExitStatus> status;

  for (;;) {
    if (!status) {
      status = child.try_wait();
      if (status && deadline)
        read_until = std::max(*deadline, Clock::now());
    }
    if (status && out.get() < 0 && err.get() < 0)
      break;
    if (read_until && Clock::now() >= *read_until)
      break;
    if (!status && deadline && Clock::now() >= *deadline) {
      if (options.kill_tree)
        (void)child.kill_tree();
      else
        (void)child.kill();
      child.wait();
      result.timed_out = true;
      status = ExitStatus{};
      read_until = Clock::now() + std::chrono::seconds(1);
      continue;
    }
    std::vector<pollfd> fds;
    fds.push_back({.fd = status ? -1 : child.waiter().state_ptr()->pidfd.get(),
                   .events = POLLIN,
                   .revents = 0});
    fds.push_back({.fd = out.get(), .events = POLLIN, .revents = 0});
    fds.push_back({.fd = err.get(), .events = POLLIN, .revents = 0});
    fds.push_back({.fd = in.get(), .events = POLLOUT, .revents = 0});
    const int wait_ms = detail::ms_until(status ? read_until : deadline);
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR)
      return std::unexpected(errno);
    for (auto [fd, buf, dropped] :
         {std::tuple{&out, &result.stdout_bytes, &result.stdout_dropped_text},
          {&err, &result.stderr_bytes, &result.stderr_dropped_text}}) {
      if (fd->get() < 0)
        continue;
      auto more = drain(fd->get(), *buf, options.keep_bytes, *dropped);
      if (!more) {
        // Nothing more is read: a child left running would block on its full pipe.
        if (!status) {
          (void)(options.kill_tree ? child.kill_tree() : child.kill());
          child.wait();
        }
        return std::unexpected(more.error());
      }
      if (!*more)
        fd->reset();
    }
    if (in.get() >= 0 && fds[3].revents) {
      const ssize_t n = ::write(in.get(), input.data(), input.size());
      if (n > 0)
        input.remove_prefix(static_cast<std::size_t>(n));
      // A child that stops reading its input (EPIPE) just gets no more of it.
      if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR))
        in.reset();
    }
  }
  if (!result.timed_out)
    result.status = status;
  return result;
}

std::expected<Collected, std::string> run(const Command& command, const CollectOptions& options) {
  auto child = Child::spawn(command);
  if (!child)
    return std::unexpected(child.error().message());
  auto out = collect(std::move(*child), options);
  if (!out)
    return std::unexpected(os_error_text(out.error()));
  return std::move(*out);
}

} // namespace tarn::process
