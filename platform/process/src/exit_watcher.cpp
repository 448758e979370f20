// One thread watches the pidfds of children that someone waits for asynchronously or that were
// dropped while running. It reaps each when it ends and posts the waiting callbacks to their
// executors, so no runtime thread blocks on a child and no child stays a zombie.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "state.hpp"
#include "tarn/log.hpp"

namespace tarn::process::detail {
namespace {

struct Entry {
  std::shared_ptr<Waiter::State> state;
  std::optional<boost::asio::any_io_executor> ex;
  std::function<void(ExitStatus)> done;
};

class ExitWatcher {
public:
  ExitWatcher() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_.get() < 0)
      log::panic("exit watcher: eventfd failed");
    std::thread t([this] { run(); });
    pthread_setname_np(t.native_handle(), "tarn-reaper");
    t.detach(); // lives as long as the process
  }

  void add(Entry e) {
    {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(e));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }

private:
  static void finish(Entry& e, ExitStatus s) {
    if (!e.done)
      return;
    if (e.ex)
      boost::asio::post(*e.ex, [done = std::move(e.done), s] { done(s); });
    else
      e.done(s);
  }

  void run() {
    std::vector<Entry> watched;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        for (auto& e : pending_)
          watched.push_back(std::move(e));
        pending_.clear();
      }
      // Children that already ended complete at once.
      for (std::size_t i = 0; i < watched.size();) {
        if (auto s = watched[i].state->reap_now()) {
          finish(watched[i], *s);
          watched[i] = std::move(watched.back());
          watched.pop_back();
        } else {
          ++i;
        }
      }
      fds.clear();
      fds.push_back({.fd = wake_.get(), .events = POLLIN, .revents = 0});
      for (auto& e : watched)
        fds.push_back({.fd = e.state->pidfd.get(), .events = POLLIN, .revents = 0});
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
        log::panic("exit watcher: poll failed");
      if (fds[0].revents) {
        std::uint64_t n;
        [[maybe_unused]] auto r = ::read(wake_.get(), &n, sizeof n);
      }
    }
  }

  UniqueFd wake_;
  std::mutex mu_;
  std::vector<Entry> pending_;
};

ExitWatcher& watcher() {
  static auto* w = new ExitWatcher; // never destroyed: its thread outlives static destructors
  return *w;
}

} // namespace

void watch_exit(std::shared_ptr<Waiter::State> state,
                std::optional<boost::asio::any_io_executor> ex,
                std::function<void(ExitStatus)> done) {
  watcher().add(Entry{std::move(state), std::move(ex), std::move(done)});
}

} // namespace tarn::process::detail
