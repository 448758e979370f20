#include "ssh_connection.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include "tarn/huge_pages.hpp"
#include "tarn/memory_room.hpp"
#include "tarn/os_error.hpp"
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

namespace tarn::remote::ssh {

namespace {

constexpr char kTerminalType[] = "xterm-256color";

Error session_error(ssh_session session, std::string_view fallback) {
  const char* text = ssh_get_error(session);
  return Error(text && *text ? std::string(text) : std::string(fallback));
}

// Waits for the answer of one task run on the I/O thread.
template <class T> struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;

  void set(T v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
    cv.notify_all();
  }
  T wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return value.has_value(); });
    return std::move(*value);
  }
};

// Appends command output. Past a small size the buffer grows fourfold into a fresh buffer marked
// for huge pages before anything is copied into it: a large output is then copied and first
// touched far fewer times (the tail never written stays virtual), and the page faults of the
// first touch, which dominate the cost of collecting a big output, drop by the huge page ratio.
void append_output(std::string& to, const char* bytes, std::size_t len) {
  constexpr std::size_t kSmall = 256 * 1024;
  const std::size_t need = to.size() + len;
  if (need > to.capacity() && need > kSmall) {
    const std::size_t capacity = std::max(need, to.capacity() * 4);
    if (!can_hold(capacity)) // what the system cannot give fails the command, not the process
      throw std::bad_alloc();
    std::string grown;
    grown.reserve(capacity);
    advise_huge_pages(grown.data(), grown.capacity());
    grown.append(to);
    to.swap(grown);
  }
  to.append(bytes, len);
}

Error closed_error(const std::optional<Error>& closed) {
  return closed ? *closed : Error("SSH session closed");
}

} // namespace

// One channel and the call waiting on it.
struct Connection::Op {
  enum class Kind { exec, pty, probe } kind = Kind::exec;
  enum class Stage { opening, pty_request, shell_request, exec_request, running, done };
  Stage stage = Stage::opening;
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  Connection* connection = nullptr;

  // exec
  std::string command;
  ExecOutput output;
  bool out_of_memory = false; // the output did not fit: the rest is dropped, the command fails
  std::shared_ptr<Pending<Result<ExecOutput>>> exec_done;

  // terminal
  std::uint16_t cols = 0, rows = 0;
  std::shared_ptr<Pending<Result<void>>> opened;
  bool open_answered = false;
  std::shared_ptr<PtyShared> pty;
  std::string input;
  bool input_shutdown = false;
  bool eof_sent = false;
  bool released = false;
};

namespace {

class SshPtyStream final : public PtyStream {
public:
  SshPtyStream(std::shared_ptr<Connection> connection, std::shared_ptr<Connection::Op> op,
               std::shared_ptr<PtyShared> shared)
      : connection_(std::move(connection)), op_(std::move(op)), shared_(std::move(shared)) {}
  ~SshPtyStream() override { connection_->pty_release(op_); }

  Result<void> write(std::string_view data) override {
    if (auto e = failure())
      return std::unexpected(*e);
    connection_->pty_write(op_, std::string(data));
    return {};
  }
  Result<void> shutdown_input() override {
    if (auto e = failure())
      return std::unexpected(*e);
    connection_->pty_shutdown(op_);
    return {};
  }
  Result<std::string> read() override {
    std::unique_lock lock(shared_->mutex);
    shared_->cv.wait(lock, [&] { return !shared_->output.empty() || shared_->ended; });
    if (!shared_->output.empty()) {
      std::string piece = std::move(shared_->output.front());
      shared_->output.pop_front();
      return piece;
    }
    if (shared_->error)
      return std::unexpected(*shared_->error);
    return std::string();
  }

private:
  std::optional<Error> failure() {
    std::lock_guard lock(shared_->mutex);
    return shared_->error;
  }
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<Connection::Op> op_;
  std::shared_ptr<PtyShared> shared_;
};

} // namespace

Connection::Connection(ssh_session session, std::optional<std::chrono::seconds> keepalive)
    : session_(session), keepalive_(keepalive) {
  ssh_set_blocking(session_, 0);
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  event_ = ssh_event_new();
  ssh_event_add_session(event_, session_);
  ssh_event_add_fd(event_, wake_.get(), POLLIN, &Connection::on_wake, this);
  next_probe_ = std::chrono::steady_clock::now(); // the first probe goes out at once
  thread_ = std::thread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), "tarn-ssh");
}

Connection::~Connection() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
  release_channels();
  ssh_event_remove_fd(event_, wake_.get());
  ssh_event_remove_session(event_, session_);
  ssh_event_free(event_);
  if (ssh_is_connected(session_))
    ssh_disconnect(session_);
  ssh_free(session_);
}

bool Connection::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || stop_)
      return false;
    tasks_.push_back(std::move(task));
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  return true;
}

int Connection::on_wake(int fd, int, void*) {
  std::uint64_t n;
  while (::read(fd, &n, sizeof n) > 0) {
  }
  return 0;
}

Result<ExecOutput> Connection::exec(std::string command_line) {
  auto done = std::make_shared<Pending<Result<ExecOutput>>>();
  auto op = std::make_shared<Op>();
  op->kind = Op::Kind::exec;
  op->command = std::move(command_line);
  op->exec_done = done;
  if (!post([this, op] { start_op(op); })) {
    std::lock_guard lock(mutex_);
    return std::unexpected(closed_error(closed_));
  }
  return done->wait();
}

Result<std::shared_ptr<PtyStream>> Connection::open_pty(std::uint16_t cols, std::uint16_t rows) {
  auto opened = std::make_shared<Pending<Result<void>>>();
  auto op = std::make_shared<Op>();
  op->kind = Op::Kind::pty;
  op->cols = cols;
  op->rows = rows;
  op->opened = opened;
  op->pty = std::make_shared<PtyShared>();
  if (!post([this, op] { start_op(op); })) {
    std::lock_guard lock(mutex_);
    return std::unexpected(closed_error(closed_));
  }
  if (auto ok = opened->wait(); !ok)
    return std::unexpected(std::move(ok.error()));
  return std::shared_ptr<PtyStream>(
      std::make_shared<SshPtyStream>(shared_from_this(), op, op->pty));
}

void Connection::pty_write(const std::shared_ptr<Op>& op, std::string data) {
  post([this, op, data = std::move(data)] {
    if (op->input_shutdown || op->stage == Op::Stage::done)
      return;
    op->input += data;
    flush_pty_input(*op);
  });
}

void Connection::pty_shutdown(const std::shared_ptr<Op>& op) {
  post([this, op] {
    op->input_shutdown = true;
    flush_pty_input(*op);
  });
}

void Connection::pty_release(const std::shared_ptr<Op>& op) {
  post([op] { op->released = true; });
}

Result<void> Connection::disconnect() {
  auto done = std::make_shared<Pending<Result<void>>>();
  const bool posted = post([this, done] {
    if (!ssh_is_connected(session_)) {
      done->set(std::unexpected(Error("Channel send error")));
      end_session(Error("SSH session closed"));
      return;
    }
    // libssh frees every channel of the session when it disconnects: let go of ours first.
    const Error gone("SSH session closed by disconnect");
    fail_all(gone);
    release_channels();
    // libssh writes its disconnect message only when the socket is known to be writable, and
    // closes the socket right after: flush what is queued (the channel closes), let one poll see
    // the socket writable, and only then disconnect, so the message is not lost.
    ssh_blocking_flush(session_, 5000);
    ssh_event_dopoll(event_, 0);
    ssh_disconnect(session_);
    end_session(gone);
    done->set({});
  });
  if (!posted)
    return std::unexpected(Error("Channel send error"));
  return done->wait();
}

void Connection::start_op(const std::shared_ptr<Op>& op) {
  op->connection = this;
  std::optional<Error> closed;
  {
    std::lock_guard lock(mutex_);
    closed = closed_;
  }
  if (!closed && !(op->channel = ssh_channel_new(session_)))
    closed = session_error(session_, "Channel open error");
  if (closed) {
    op->stage = Op::Stage::done;
    const Error e = *closed;
    if (op->exec_done)
      op->exec_done->set(std::unexpected(e));
    if (op->opened) {
      op->open_answered = true;
      op->opened->set(std::unexpected(e));
    }
    return;
  }
  ssh_callbacks_init(&op->callbacks);
  op->callbacks.userdata = op.get();
  op->callbacks.channel_data_function = &Connection::on_data;
  op->callbacks.channel_eof_function = &Connection::on_eof;
  op->callbacks.channel_close_function = &Connection::on_close;
  op->callbacks.channel_exit_status_function = &Connection::on_exit_status;
  ssh_set_channel_callbacks(op->channel, &op->callbacks);
  op->stage = Op::Stage::opening;
  ops_.push_back(op);
}

int Connection::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                        void* userdata) {
  auto* op = static_cast<Op*>(userdata);
  const char* bytes = static_cast<const char*>(data);
  if (op->kind == Op::Kind::exec) {
    if (!op->out_of_memory) {
      try {
        append_output(is_stderr ? op->output.stderr_bytes : op->output.stdout_bytes, bytes, len);
      } catch (const std::bad_alloc&) {
        op->out_of_memory = true;
        op->output = {};
      }
    }
  } else if (op->kind == Op::Kind::pty && !is_stderr) {
    std::lock_guard lock(op->pty->mutex);
    op->pty->output.emplace_back(bytes, len);
    op->pty->cv.notify_all();
  }
  return static_cast<int>(len);
}

void Connection::on_eof(ssh_session, ssh_channel, void* userdata) {
  auto* op = static_cast<Op*>(userdata);
  // A command's exit status usually follows its end-of-file, so only a terminal ends here.
  if (op->kind == Op::Kind::pty) {
    std::lock_guard lock(op->pty->mutex);
    op->pty->ended = true;
    op->pty->cv.notify_all();
  }
}

void Connection::on_close(ssh_session, ssh_channel, void* userdata) {
  auto* op = static_cast<Op*>(userdata);
  op->connection->finish_op(*op);
}

void Connection::on_exit_status(ssh_session, ssh_channel, int status, void* userdata) {
  static_cast<Op*>(userdata)->output.exit_code = static_cast<std::int32_t>(status);
}

// Ends an op whose channel is done with: the waiting call gets its answer. The channel itself is
// freed by the loop, outside libssh's callbacks.
void Connection::finish_op(Op& op) {
  if (op.stage == Op::Stage::done)
    return;
  op.stage = Op::Stage::done;
  if (op.exec_done && op.out_of_memory)
    op.exec_done->set(std::unexpected(Error(os_error_text(ENOMEM))));
  else if (op.exec_done)
    op.exec_done->set(std::move(op.output));
  if (op.pty) {
    std::lock_guard lock(op.pty->mutex);
    op.pty->ended = true;
    op.pty->cv.notify_all();
  }
}

void Connection::flush_pty_input(Op& op) {
  if (op.stage != Op::Stage::running)
    return; // kept until the shell has been started
  while (!op.input.empty()) {
    const int n =
        ssh_channel_write(op.channel, op.input.data(), static_cast<std::uint32_t>(op.input.size()));
    if (n == SSH_ERROR) {
      op.input.clear();
      break;
    }
    if (n == 0)
      return; // the window is full: the rest goes when the server adjusts it
    op.input.erase(0, static_cast<std::size_t>(n));
  }
  if (op.input_shutdown && !op.eof_sent && op.input.empty()) {
    op.eof_sent = true;
    ssh_channel_send_eof(op.channel);
  }
}

// Advances every channel whose open or request is still awaiting the server's answer. libssh in
// non-blocking mode answers SSH_AGAIN until the reply has arrived, without sending again.
void Connection::step_ops() {
  for (auto& op : ops_) {
    if (op->stage == Op::Stage::opening) {
      const int rc = ssh_channel_open_session(op->channel);
      if (rc == SSH_AGAIN)
        continue;
      if (op->kind == Op::Kind::probe) { // the outcome is of no interest
        op->stage = Op::Stage::done;
        continue;
      }
      if (rc != SSH_OK) {
        const Error e = session_error(session_, "Channel open error");
        op->stage = Op::Stage::done;
        if (op->exec_done)
          op->exec_done->set(std::unexpected(e));
        if (op->opened) {
          op->open_answered = true;
          op->opened->set(std::unexpected(e));
        }
        continue;
      }
      if (op->kind == Op::Kind::pty) {
        op->open_answered = true;
        op->opened->set({});
        op->stage = Op::Stage::pty_request;
      } else {
        op->stage = Op::Stage::exec_request;
      }
    }
    if (op->stage == Op::Stage::exec_request || op->stage == Op::Stage::pty_request ||
        op->stage == Op::Stage::shell_request) {
      int rc;
      if (op->stage == Op::Stage::exec_request)
        rc = ssh_channel_request_exec(op->channel, op->command.c_str());
      else if (op->stage == Op::Stage::pty_request)
        rc = ssh_channel_request_pty_size(op->channel, kTerminalType, op->cols, op->rows);
      else
        rc = ssh_channel_request_shell(op->channel);
      if (rc == SSH_AGAIN)
        continue;
      if (rc != SSH_OK) {
        // Refused, or not sent: the command ends here with what arrived so far.
        if (op->kind == Op::Kind::pty) {
          std::lock_guard lock(op->pty->mutex);
          op->pty->error = session_error(session_, "Channel send error");
        }
        finish_op(*op);
        continue;
      }
      if (op->stage == Op::Stage::pty_request) {
        op->stage = Op::Stage::shell_request;
        continue; // the shell request goes out on the next pass
      }
      op->stage = Op::Stage::running;
      if (op->kind == Op::Kind::pty)
        flush_pty_input(*op);
    }
    if (op->stage == Op::Stage::running && op->kind == Op::Kind::pty && op->released)
      finish_op(*op);
  }
  for (auto it = ops_.begin(); it != ops_.end();) {
    auto& op = *it;
    if (op->stage == Op::Stage::done && op->channel) {
      ssh_remove_channel_callbacks(op->channel, &op->callbacks);
      ssh_channel_free(op->channel);
      op->channel = nullptr;
    }
    if (op->stage == Op::Stage::done)
      it = ops_.erase(it);
    else
      ++it;
  }
}

void Connection::release_channels() {
  for (auto& op : ops_)
    if (op->channel) {
      ssh_remove_channel_callbacks(op->channel, &op->callbacks);
      ssh_channel_free(op->channel);
      op->channel = nullptr;
    }
  ops_.clear();
}

void Connection::fail_all(const Error& error) {
  for (auto& op : ops_) {
    if (op->stage == Op::Stage::done)
      continue;
    op->stage = Op::Stage::done;
    if (op->exec_done)
      op->exec_done->set(std::unexpected(error));
    if (op->opened && !op->open_answered) {
      op->open_answered = true;
      op->opened->set(std::unexpected(error));
    }
    if (op->pty) {
      std::lock_guard lock(op->pty->mutex);
      op->pty->error = error;
      op->pty->ended = true;
      op->pty->cv.notify_all();
    }
  }
}

// The session is gone: every waiting call fails, and later ones fail at once.
void Connection::end_session(const Error& error) {
  fail_all(error);
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(mutex_);
    if (!closed_)
      closed_ = error;
    left.swap(tasks_);
  }
  // Tasks posted before the end still answer their callers (with the failure).
  for (auto& task : left)
    task();
}

void Connection::run() {
  using clock = std::chrono::steady_clock;
  while (true) {
    std::deque<std::function<void()>> tasks;
    bool closed;
    {
      std::lock_guard lock(mutex_);
      if (stop_)
        return;
      tasks.swap(tasks_);
    }
    for (auto& task : tasks)
      task();
    {
      std::lock_guard lock(mutex_);
      closed = closed_.has_value();
    }
    if (closed) { // nothing more is posted; wait for the stop
      pollfd p{wake_.get(), POLLIN, 0};
      ::poll(&p, 1, -1);
      on_wake(wake_.get(), 0, nullptr);
      continue;
    }
    if (keepalive_ && clock::now() >= next_probe_) {
      auto probe = std::make_shared<Op>();
      probe->kind = Op::Kind::probe;
      start_op(probe);
      while (next_probe_ <= clock::now())
        next_probe_ += *keepalive_;
    }
    step_ops();
    int timeout_ms = -1;
    if (keepalive_)
      timeout_ms = static_cast<int>(std::max<long long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(next_probe_ - clock::now()).count()));
    const int rc = ssh_event_dopoll(event_, timeout_ms);
    if (rc == SSH_ERROR || !ssh_is_connected(session_)) {
      end_session(session_error(session_, "SSH session closed"));
      continue;
    }
    step_ops();
  }
}

} // namespace tarn::remote::ssh
