// posix_openpt terminals, their readers and writers, and release.
#include "tarn/pty/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace tarn::pty {

struct Shared {
  UniqueFd master;
  // The writer's duplicate lives here, so release can close it: writes hold `write_mu`.
  std::mutex write_mu;
  UniqueFd writer;
  UniqueFd released; // eventfd, readable once released
  std::atomic<bool> is_released{false};
};

namespace {

std::expected<UniqueFd, int> dup_master(const Shared& s) {
  if (s.is_released)
    return std::unexpected(EIO);
  const int fd = ::fcntl(s.master.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0)
    return std::unexpected(errno);
  return UniqueFd(fd);
}

enum class Ready { yes, hung_up, released };

// Waits until `fd` is ready for `events`, its other side has hung up, or the terminal is released.
Ready wait_ready(const Shared& s, int fd, short events) {
  pollfd p[2] = {{.fd = fd, .events = events, .revents = 0},
                 {.fd = s.released.get(), .events = POLLIN, .revents = 0}};
  while (::poll(p, 2, -1) < 0 && errno == EINTR) {
  }
  if (p[1].revents)
    return Ready::released;
  if (!(p[0].revents & events) && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)))
    return Ready::hung_up;
  return Ready::yes;
}

} // namespace

std::expected<std::size_t, int> Reader::read(char* buf, std::size_t cap) {
  for (;;) {
    if (fd_.get() < 0)
      return 0;
    const ssize_t n = ::read(fd_.get(), buf, cap);
    if (n > 0)
      return static_cast<std::size_t>(n);
    if (n == 0 || errno == EIO) {
      // Everything on the slave side has closed it: the end of output.
      fd_.reset();
      return 0;
    }
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN)
      return std::unexpected(errno);
    // A hang-up is read as the end below (EIO), so only a release stops the wait here.
    if (wait_ready(*shared_, fd_.get(), POLLIN) == Ready::released) {
      fd_.reset(); // drop our duplicate so the master can close
      return 0;
    }
  }
}

std::expected<void, int> Writer::write(std::string_view data) {
  std::lock_guard lock(shared_->write_mu);
  while (!data.empty()) {
    auto n = write_some(data);
    if (!n)
      return std::unexpected(n.error());
    data.remove_prefix(*n);
    if (data.empty())
      break;
    // With the slave side closed nothing will ever make room: poll says POLLHUP, never POLLOUT.
    switch (wait_ready(*shared_, shared_->writer.get(), POLLOUT)) {
    case Ready::yes:
      break;
    case Ready::hung_up:
      return std::unexpected(EPIPE);
    case Ready::released:
      return std::unexpected(EIO);
    }
  }
  return {};
}

std::expected<std::size_t, int> Writer::try_write(std::string_view data) {
  std::lock_guard lock(shared_->write_mu);
  return write_some(data);
}

// Writes what fits without waiting. The caller holds `write_mu`. A failure after some bytes went
// out gives their count; the next call reports it, so no byte is counted twice.
std::expected<std::size_t, int> Writer::write_some(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (shared_->is_released || shared_->writer.get() < 0)
      return done ? std::expected<std::size_t, int>(done) : std::unexpected(EIO);
    const ssize_t n = ::write(shared_->writer.get(), data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN)
      return done ? std::expected<std::size_t, int>(done) : std::unexpected(errno);
    break;
  }
  return done;
}

std::expected<Pty, int> Pty::open(Size size) {
  auto shared = std::make_shared<Shared>();
  shared->master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (shared->master.get() < 0)
    return std::unexpected(errno);
  if (::grantpt(shared->master.get()) < 0 || ::unlockpt(shared->master.get()) < 0)
    return std::unexpected(errno);
  char name[128];
  if (const int rc = ::ptsname_r(shared->master.get(), name, sizeof name); rc != 0)
    return std::unexpected(rc);
  // Non-blocking, so readers and writers can wait for release at the same time as for data.
  ::fcntl(shared->master.get(), F_SETFL, ::fcntl(shared->master.get(), F_GETFL) | O_NONBLOCK);
  shared->released = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (shared->released.get() < 0)
    return std::unexpected(errno);
  Pty pty;
  pty.shared_ = std::move(shared);
  pty.slave_ = name;
  if (auto r = pty.resize(size); !r)
    return std::unexpected(r.error());
  return pty;
}

Pty::~Pty() {
  release();
}

std::expected<process::Child, process::SpawnError> Pty::spawn(process::Command command) const {
  if (!shared_ || shared_->is_released)
    return std::unexpected(process::SpawnError{EIO});
  command.tty = slave_;
  command.group = process::Group::session;
  // The session hears of the core's end through its terminal: when the core ends, the master
  // closes and the kernel hangs the terminal up (SIGHUP), as any terminal does. Background jobs
  // the user started there are the user's.
  command.parent_death_signal = 0;
  return process::Child::spawn(command);
}

std::expected<Reader, int> Pty::reader() const {
  if (!shared_)
    return std::unexpected(EIO);
  auto fd = dup_master(*shared_);
  if (!fd)
    return std::unexpected(fd.error());
  return Reader(shared_, std::move(*fd));
}

std::expected<Writer, int> Pty::take_writer() {
  if (!shared_)
    return std::unexpected(EIO);
  if (writer_taken_)
    return std::unexpected(EBUSY);
  auto fd = dup_master(*shared_);
  if (!fd)
    return std::unexpected(fd.error());
  writer_taken_ = true;
  std::lock_guard lock(shared_->write_mu);
  shared_->writer = std::move(*fd);
  return Writer(shared_);
}

std::expected<void, int> Pty::resize(Size size) const {
  if (!shared_ || shared_->is_released)
    return std::unexpected(EIO);
  winsize ws{.ws_row = size.rows, .ws_col = size.cols, .ws_xpixel = 0, .ws_ypixel = 0};
  if (::ioctl(shared_->master.get(), TIOCSWINSZ, &ws) < 0)
    return std::unexpected(errno);
  return {};
}

void Pty::release() {
  if (!shared_ || shared_->is_released.exchange(true))
    return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(shared_->released.get(), &one, sizeof one);
  {
    // A write waiting for room has been woken by the event; take its duplicate away.
    std::lock_guard lock(shared_->write_mu);
    shared_->writer.reset();
  }
  shared_->master.reset();
}

} // namespace tarn::pty
