// The headless back end's end signals: a self-pipe. The handler only writes the signal's number
// (async-signal-safe); a thread of its own reads it and calls the core's handler, so a signal is
// acted on even while the main thread runs a long command.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common.hpp"

namespace tarn::desktop::detail {
namespace {

int g_signal_pipe = -1; // write end, for the handler

void on_signal_caught(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(g_signal_pipe, &byte, 1);
  errno = saved;
}

} // namespace

void watch_end_signals_on_thread(std::function<void(int)> on_signal) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return;
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK); // a full pipe drops a signal rather than block
  g_signal_pipe = fds[1];
  std::thread([read_end = fds[0], on_signal = std::move(on_signal)] {
    ::pthread_setname_np(::pthread_self(), "tarn-signals");
    for (;;) {
      unsigned char sig;
      const ssize_t n = ::read(read_end, &sig, 1);
      if (n == 1)
        on_signal(sig);
      else if (n == 0 || errno != EINTR)
        return;
    }
  }).detach(); // lives as long as the process
  struct sigaction sa {};
  sa.sa_handler = on_signal_caught;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : kEndSignals)
    ::sigaction(sig, &sa, nullptr);
}

} // namespace tarn::desktop::detail
