// The I/O thread of one SSH connection. It owns the ssh_session (non-blocking once connected) and
// every channel on it; other threads hand it work as closures and wait for their answers.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tarn/remote/transport.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn::remote::ssh {

// What a terminal's readers and writers share with the I/O thread.
struct PtyShared {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> output;
  bool ended = false;         // end of the output stream
  std::optional<Error> error; // the session failed under the terminal
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
  // Takes an authenticated session; starts the thread (with the keepalive probe when given).
  Connection(ssh_session session, std::optional<std::chrono::seconds> keepalive);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<ExecOutput> exec(std::string command_line);
  Result<std::shared_ptr<PtyStream>> open_pty(std::uint16_t cols, std::uint16_t rows);
  Result<void> disconnect();

  // Terminal input and release, from the terminal's stream.
  struct Op;
  void pty_write(const std::shared_ptr<Op>& op, std::string data);
  void pty_shutdown(const std::shared_ptr<Op>& op);
  void pty_release(const std::shared_ptr<Op>& op);

private:
  // Runs `task` on the I/O thread; false when the thread has ended (the session is gone).
  bool post(std::function<void()> task);
  void run();
  void step_ops();
  void start_op(const std::shared_ptr<Op>& op);
  void finish_op(Op& op);
  void fail_all(const Error& error);
  void release_channels();
  void end_session(const Error& error);
  void flush_pty_input(Op& op);

  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                     void* userdata);
  static void on_eof(ssh_session, ssh_channel, void* userdata);
  static void on_close(ssh_session, ssh_channel, void* userdata);
  static void on_exit_status(ssh_session, ssh_channel, int status, void* userdata);
  static int on_wake(int fd, int revents, void* userdata);

  ssh_session session_;
  ssh_event event_ = nullptr;
  UniqueFd wake_;
  std::optional<std::chrono::seconds> keepalive_;

  std::mutex mutex_; // guards tasks_ and closed_
  std::deque<std::function<void()>> tasks_;
  std::optional<Error> closed_; // set once the session has ended; no task runs after it
  bool stop_ = false;

  // I/O thread only.
  std::list<std::shared_ptr<Op>> ops_;
  std::chrono::steady_clock::time_point next_probe_;

  std::thread thread_;
};

} // namespace tarn::remote::ssh
