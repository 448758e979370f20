// Polled terminal sessions: start, reader thread, channel, buffer and the queries.
#include "tarn/terminal/sessions/polled.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>

#include <unicode/unistr.h>

#include "tarn/terminal/sessions/cd_line.hpp"
#include "tarn/terminal/shells.hpp"
#include "tarn/utf8.hpp"

namespace tarn::terminal {
namespace {

// Wall-clock milliseconds for stamping output. A clock set before the epoch gives 0, because a
// negative count would become a huge number in the unsigned result. Stamps can step backwards when
// the system clock is changed.
std::uint64_t now_ms() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  return t.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
}

std::string handle_not_found(TermHandle h) {
  return "Terminal TermHandle(" + std::to_string(h) + ") not found";
}

// Lowercases through ICU rather than byte by byte, so letters outside ASCII in a shell name or
// path compare without regard to case too.
std::string lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

std::string last_component(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// How often a reader that waits for room in a full channel looks whether its program has ended
// with a write still waiting on the terminal.
constexpr auto kStallCheck = std::chrono::milliseconds(250);

} // namespace

// The bounded channel from a reader thread to the queries: a send waits while it is full and
// fails once the receiving end is gone; receiving never waits.
class TermChannel {
public:
  using Item = std::optional<TermOutputLine>; // nullopt: end of stream

  // `on_stall` runs now and then while the send waits for room.
  template <class OnStall> bool send(Item item, OnStall&& on_stall) {
    std::unique_lock lock(mu_);
    // `wait_for` gives false only when the interval passed with the channel still full and the
    // receiver open. The loop then tests again, because the state may have changed while the lock
    // was released.
    while (items_.size() >= kTermChannelItems && receiver_)
      if (!cv_.wait_for(lock, kStallCheck,
                        [&] { return items_.size() < kTermChannelItems || !receiver_; })) {
        // The callback goes into the session and takes whatever it needs there, so the channel
        // lock is released around it; queries can go on draining meanwhile.
        lock.unlock();
        on_stall();
        lock.lock();
      }
    // The wait also ends when the receiver closes, so being past the loop does not mean there is a
    // reader for the item.
    if (!receiver_)
      return false;
    items_.push_back(std::move(item));
    return true;
  }
  // Next pending item; nullopt when nothing is pending.
  std::optional<Item> try_recv() {
    // The result has two levels: an empty outer optional means nothing is pending now, while a
    // filled one holding an empty `Item` is the end-of-stream mark.
    std::lock_guard lock(mu_);
    if (items_.empty())
      return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return item;
  }
  // Closing is final, as nothing sets `receiver_` again. Pending items are discarded, a waiting
  // sender is woken, and its send and later ones return false.
  void close_receiver() {
    std::lock_guard lock(mu_);
    receiver_ = false;
    items_.clear();
    cv_.notify_all();
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  bool receiver_ = true;
};

// The sessions lock guards the plain fields, `buffer_mu` the contents of `buffer`. Both of these
// are shared pointers so that `find_in_buffer` can go on using them after it has released the
// sessions lock, even if `kill` removes the session meanwhile.
struct ProcessStore::Session {
  std::string shell; // display name
  std::string cwd;
  std::shared_ptr<PtySession> pty;
  std::shared_ptr<std::mutex> buffer_mu = std::make_shared<std::mutex>();
  std::shared_ptr<TermLineBuffer> buffer = std::make_shared<TermLineBuffer>();
  std::shared_ptr<std::atomic<bool>> is_alive = std::make_shared<std::atomic<bool>>(true);
  TermHandle handle = 0;
  std::uint16_t cols = 0, rows = 0;
};

// An entry is one read or one error note, not one line of text. `output_lines_total` counts
// entries pushed, including those since evicted, while `dropped` counts evictions since `read`
// last took the number.
void TermLineBuffer::push(TermOutputLine entry) {
  ++output_lines_total;
  if (lines.size() >= kTermMaxLines && !lines.empty()) {
    lines.pop_front();
    ++dropped;
  }
  lines.push_back(std::move(entry));
}

// Gives the newest entries, oldest first, without removing them. With 250 entries and no limit, n
// is 100 and the result is entries 150 to 249; a limit above the size gives the whole buffer.
std::vector<TermOutputLine> TermLineBuffer::recent(std::optional<std::size_t> limit) const {
  const std::size_t n = std::min(lines.size(), limit.value_or(100));
  return {lines.end() - static_cast<std::ptrdiff_t>(n), lines.end()};
}

std::vector<ShellInfo> detect_shells() {
  const std::string def = env_text("SHELL").value_or("");
  std::vector<ShellInfo> out;
  for (const auto& row : kKnownShells) {
    auto path = find_table_executable(row.executable);
    struct stat st;
    if (!path || ::stat(path->c_str(), &st) != 0)
      continue;
    // With SHELL unset or empty, the first shell found becomes the default. With SHELL set to a
    // path that no row resolves to, no entry is marked, and `spawn` then takes the first one.
    const bool is_default = *path == def || (def.empty() && out.empty());
    out.push_back({std::string(row.name), utf8_lossy(*path), is_default});
  }
  // The list is never empty, which `spawn` relies on when it calls `front()`.
  if (out.empty())
    out.push_back({"PowerShell", "powershell.exe", true});
  return out;
}

namespace {

// The reader thread: each read becomes one entry; five failures in a row leave five notes and the
// sixth ends the stream. At the end of output the session's input is closed.
void term_reader_loop(pty::Reader reader, std::shared_ptr<TermChannel> channel,
                      std::weak_ptr<PtySession> session) {
  // The reader holds only a weak pointer, locked for the length of one call, so a thread waiting
  // on a full channel does not keep the session alive.
  auto on_stall = [&] {
    if (auto s = session.lock())
      s->check_stalled_input();
  };
  // The session's input is closed before the end mark is sent: that send may wait a long time for
  // room, and writers should get their error at once.
  auto end = [&] {
    if (auto s = session.lock())
      s->end_of_output();
    channel->send(std::nullopt, on_stall);
  };
  std::vector<char> buf(8192);
  // Starts at 1 and goes up after each note, so it is 6 after the fifth; the next failure then
  // passes `failures > 5` and ends the stream. A successful read sets it back to 1.
  int failures = 1;
  for (;;) {
    auto n = reader.read(buf.data(), buf.size());
    // A failed send means `kill` or the store's destructor closed the channel, so the thread
    // leaves at once, with no end mark to deliver.
    if (n && *n > 0) {
      if (!channel->send(
              TermOutputLine{utf8_lossy(std::string_view(buf.data(), *n)), false, now_ms()},
              on_stall))
        return;
      failures = 1;
      continue;
    }
    // A result that holds a value here is a read of zero bytes. Past this line `n` holds an error,
    // which makes `n.error()` below valid.
    if (n || failures > 5) // end of output, or the sixth failure in a row
      return end();
    channel->send(
        TermOutputLine{"\r\n[Terminal read error: " + process::os_error_text(n.error()) + "]\r\n",
                       true, now_ms()},
        on_stall);
    // Spaces the retries out, so a lasting error ends the stream after about half a second instead
    // of using up the five notes at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ++failures;
  }
}

// Gives false when the system cannot create the thread. The thread is detached and never joined;
// it ends at the end of output or when a send of output finds the channel closed.
bool start_reader(pty::Reader reader, std::shared_ptr<TermChannel> channel,
                  std::weak_ptr<PtySession> session) {
  try {
    std::thread t(term_reader_loop, std::move(reader), std::move(channel), std::move(session));
    pthread_setname_np(t.native_handle(), "tarn-term-read");
    t.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

} // namespace

ProcessStore::ProcessStore(StartedSink on_started) : on_started_(std::move(on_started)) {}

// Reader threads share ownership of their channels and can outlive the store. One waiting on a
// full channel would otherwise never find room, as no query is left to drain it.
ProcessStore::~ProcessStore() {
  for (auto& [h, channel] : receivers_)
    channel->close_receiver();
}

std::expected<TermHandle, TerminalError> ProcessStore::spawn(const TermSpawnOptions& options) {
  const std::uint16_t rows = options.rows.value_or(24), cols = options.cols.value_or(80);

  const auto catalogue = detect_shells();
  const ShellInfo* chosen = nullptr;
  if (options.shell) {
    const std::string want = lower(*options.shell);
    // The request matches a whole display name or part of a path, and the first row that fits
    // wins: "bash" fits /usr/bin/bash. A request that fits nothing is no error; the default shell
    // is started instead.
    for (const auto& e : catalogue)
      if (lower(e.name) == want || lower(e.path).find(want) != std::string::npos) {
        chosen = &e;
        break;
      }
  }
  if (!chosen)
    for (const auto& e : catalogue)
      if (e.is_default) {
        chosen = &e;
        break;
      }
  if (!chosen)
    chosen = &catalogue.front();

  process::Command cmd{.program = chosen->path};
  const std::string file = last_component(chosen->path);
  if (file == "sh" || file == "zsh" || file == "bash" || file == "fish")
    cmd.args = {"-l"};
  else if (file == "pwsh.exe" || file == "powershell.exe")
    cmd.args = {"-NoExit"};
  cmd.env = {{"TERM", "xterm-256color"},
             {"COLORTERM", "truecolor"},
             {"TERM_PROGRAM", "TARN"},
             {"TERM_PROGRAM_VERSION", options.app_version}};
  for (const char* name : {"PATH", "USERPROFILE", "USERNAME", "APPDATA", "LOCALAPPDATA",
                           "HOMEDRIVE", "HOMEPATH", "COMSPEC", "SystemRoot", "HOME", "TEMP", "TMP"})
    if (auto v = env_text(name))
      cmd.env.emplace_back(name, *v);
  if (!env_text("LANG"))
    cmd.env.emplace_back("LANG", "en_US.UTF-8");
  // The start directory is the first available of the caller's choice, USERPROFILE, HOME and this
  // process's own directory. If `getcwd` fails, as for a path that does not fit the buffer, "." is
  // used.
  std::string dir;
  if (options.cwd) {
    dir = *options.cwd;
  } else if (auto p = env_text("USERPROFILE")) {
    dir = *p;
  } else if (auto h = env_text("HOME")) {
    dir = *h;
  } else {
    char buf[4096];
    dir = ::getcwd(buf, sizeof buf) ? utf8_lossy(buf) : std::string(".");
  }
  cmd.cwd = dir;
  if (options.env)
    for (const auto& [k, v] : *options.env)
      cmd.env.emplace_back(k, v);

  auto started = PtySession::start(cmd, {rows, cols});
  if (!started)
    return std::unexpected(started.error());
  // `pty` refers to the pointer inside `started`, which is moved into the session below, so the
  // pid is read now for the started event.
  auto& pty = started->session;
  const auto pid = static_cast<std::uint32_t>(pty->pid());

  const TermHandle handle = next_handle_.fetch_add(1);
  auto channel = std::make_shared<TermChannel>();
  // The program is already running at this point, so failing to get a reader must end it too, not
  // just return an error. EAGAIN supplies the text because `start_reader` reports no cause.
  if (!start_reader(std::move(started->reader), channel, pty)) {
    (void)pty->hang_up();
    pty->close_and_kill_later();
    return std::unexpected(TerminalError("Failed to spawn shell '" + chosen->path +
                                         "': " + process::os_error_text(EAGAIN)));
  }
  {
    auto session = std::make_unique<Session>();
    session->shell = chosen->name;
    session->cwd = dir;
    session->pty = std::move(pty);
    session->handle = handle;
    session->cols = cols;
    session->rows = rows;
    // The two maps are filled under separate locks, one after the other. A drain that falls
    // between them finds no channel and returns; the output waits in the channel for the next one.
    std::lock_guard lock(sessions_mu_);
    sessions_.emplace(handle, std::move(session));
  }
  {
    std::lock_guard lock(receivers_mu_);
    receivers_.emplace(handle, std::move(channel));
  }
  // No store lock is held here, so the sink may call back into the store, where the handle can
  // already be found.
  if (on_started_)
    on_started_(TermStartedEvent{handle, chosen->name, pid, dir});
  return handle;
}

// Moves the pending output of the session's channel into its buffer. The caller holds the
// sessions lock; the receivers lock is only tried, never waited for.
void ProcessStore::drain_term_output(Session& session) {
  // When the lock is taken, the query just works with what is already buffered; nothing is lost,
  // as the items stay in the channel for a later drain.
  std::unique_lock lock(receivers_mu_, std::try_to_lock);
  if (!lock)
    return;
  auto it = receivers_.find(session.handle);
  if (it == receivers_.end())
    return;
  // Items come out in the order sent, so output read before the end is buffered before `is_alive`
  // turns false.
  while (auto item = it->second->try_recv()) {
    if (!*item) {
      *session.is_alive = false;
      break;
    }
    std::lock_guard buffer_lock(*session.buffer_mu);
    session.buffer->push(std::move(**item));
  }
}

// Runs `fn(session)` with the sessions lock held, or gives the not-found error.
template <class Fn> auto ProcessStore::with_session(TermHandle h, Fn&& fn) {
  using R = decltype(fn(std::declval<Session&>()));
  // The mutex is not recursive: `fn` must not call a store method that takes the sessions lock,
  // such as `list` or `write`.
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(h);
  if (it == sessions_.end())
    return R(std::unexpected(TerminalError(handle_not_found(h))));
  return fn(*it->second);
}

std::expected<TermReadResult, TerminalError>
ProcessStore::read(TermHandle h, std::optional<std::size_t> max_lines) {
  return with_session(h, [&](Session& s) -> std::expected<TermReadResult, TerminalError> {
    // Draining comes first so that the result includes output that has just arrived; it also makes
    // room for a reader waiting on a full channel.
    drain_term_output(s);
    std::lock_guard lock(*s.buffer_mu);
    TermReadResult r;
    r.lines = s.buffer->recent(max_lines);
    // Evictions are reported once: taking the count resets it, so the next read tells only of
    // newer ones.
    r.dropped = std::exchange(s.buffer->dropped, 0);
    r.total = s.buffer->output_lines_total;
    r.is_alive = *s.is_alive;
    return r;
  });
}

namespace {

std::expected<void, TerminalError> queue_input(PtySession& pty, std::string_view data) {
  if (auto r = pty.write(data); !r)
    return std::unexpected(TerminalError("Failed to write: " + r.error().message()));
  return {};
}

} // namespace

std::expected<void, TerminalError> ProcessStore::write(TermHandle h, std::string_view data) {
  // Holding the sessions lock is brief here, as the session only queues the bytes and its own
  // thread does the writing.
  return with_session(h, [&](Session& s) { return queue_input(*s.pty, data); });
}

std::expected<void, TerminalError> ProcessStore::resize(TermHandle h, std::uint16_t cols,
                                                        std::uint16_t rows) {
  return with_session(h, [&](Session& s) -> std::expected<void, TerminalError> {
    if (auto r = s.pty->resize({rows, cols}); !r)
      return std::unexpected(
          TerminalError("Failed to resize: " + process::os_error_text(r.error())));
    // The new size is recorded only after the terminal accepted it, so `info` keeps the old one
    // when the call fails.
    s.cols = cols;
    s.rows = rows;
    return {};
  });
}

std::expected<TermInfo, TerminalError> ProcessStore::info(TermHandle h) {
  // This does not drain, so the total and `is_alive` are as the last drain or liveness check left
  // them.
  return with_session(h, [&](Session& s) -> std::expected<TermInfo, TerminalError> {
    TermInfo info{.handle = s.handle,
                  .shell = s.shell,
                  .cwd = s.cwd,
                  .pid = static_cast<std::uint32_t>(s.pty->pid()),
                  .cols = s.cols,
                  .rows = s.rows,
                  .is_alive = *s.is_alive};
    std::lock_guard lock(*s.buffer_mu);
    info.output_lines_total = s.buffer->output_lines_total;
    return info;
  });
}

std::vector<TermHandle> ProcessStore::list() {
  // A session whose program has ended stays listed, and its output readable, until `kill` removes
  // it.
  std::lock_guard lock(sessions_mu_);
  std::vector<TermHandle> out;
  out.reserve(sessions_.size());
  for (const auto& [h, _] : sessions_)
    out.push_back(h);
  return out;
}

std::expected<bool, TerminalError> ProcessStore::is_alive(TermHandle h) {
  return with_session(h, [&](Session& s) -> std::expected<bool, TerminalError> {
    if (!*s.is_alive)
      return false;
    // Asks about the process itself, since the end mark may not have been drained yet, or a
    // background job may still hold the terminal open after the shell has ended.
    if (s.pty->child().try_wait()) {
      *s.is_alive = false;
      return false;
    }
    return true;
  });
}

std::expected<void, TerminalError> ProcessStore::kill(TermHandle h) {
  // A copy of the pointer keeps the session alive while it is signalled without the sessions lock.
  // If the hang-up fails, the function returns before removing anything, so the handle stays valid
  // and `kill` can be tried again.
  std::shared_ptr<PtySession> pty;
  {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(h);
    if (it == sessions_.end())
      return std::unexpected(TerminalError(handle_not_found(h)));
    pty = it->second->pty;
  }
  // The whole session gets the hang-up now; a shell that has already ended counts as signalled.
  if (auto r = pty->hang_up(); !r)
    return std::unexpected(TerminalError("taskkill failed: " + process::os_error_text(r.error())));
  {
    std::lock_guard lock(receivers_mu_);
    if (auto it = receivers_.find(h); it != receivers_.end()) {
      it->second->close_receiver(); // a reader waiting to send ends
      receivers_.erase(it);
    }
  }
  // Declared outside the block so that the session's record is destroyed after the lock is
  // released. The handle is looked up again because another `kill` may have removed it since the
  // first lookup.
  std::unique_ptr<Session> removed;
  {
    std::lock_guard lock(sessions_mu_);
    if (auto it = sessions_.find(h); it != sessions_.end()) {
      removed = std::move(it->second);
      sessions_.erase(it);
    }
  }
  if (removed)
    *removed->is_alive = false;
  // What ignores the hang-up goes a second later, from the session's own thread.
  pty->close_and_kill_later();
  return {};
}

std::expected<void, TerminalError> ProcessStore::clear_buffer(TermHandle h) {
  // The counters go back to zero along with the entries. Output still waiting in the channel is
  // not touched and shows up at the next drain.
  return with_session(h, [&](Session& s) -> std::expected<void, TerminalError> {
    std::lock_guard lock(*s.buffer_mu);
    *s.buffer = TermLineBuffer{};
    return {};
  });
}

std::expected<void, TerminalError> ProcessStore::set_cwd(TermHandle h, std::string_view cwd) {
  return with_session(h, [&](Session& s) -> std::expected<void, TerminalError> {
    // The quoting depends on the shell reading input now, which may differ from the one started. A
    // path with a control character is refused before anything is typed.
    auto line = cd_line(s.pty->running_shell(), cwd);
    if (!line)
      return std::unexpected(line.error());
    if (auto r = queue_input(*s.pty, *line); !r)
      return r;
    // Records the directory asked for once the line is queued; the shell's own result is not
    // waited for.
    s.cwd = cwd;
    return {};
  });
}

std::expected<std::vector<FindMatch>, TerminalError>
ProcessStore::find_in_buffer(TermHandle h, std::string_view query, const FindOptions& options) {
  std::shared_ptr<std::mutex> buffer_mu;
  std::shared_ptr<TermLineBuffer> buffer;
  {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(h);
    if (it == sessions_.end())
      return std::unexpected(TerminalError(handle_not_found(h)));
    // Draining needs the sessions lock, so it happens here, before the search carries on with the
    // buffer lock alone.
    drain_term_output(*it->second);
    buffer_mu = it->second->buffer_mu;
    buffer = it->second->buffer;
  }
  // The entries are searched in place, as if joined with "\n" (the buffer never holds more than
  // kTermMaxLines of them): no copy of what can be tens of megabytes, and only this session's
  // buffer stays locked meanwhile.
  std::lock_guard buffer_lock(*buffer_mu);
  // The views point into the entries' own text, so they are valid only while `buffer_lock` is
  // held. Rows in the result count lines, not entries: "a\nb" followed by "c" gives rows 0, 1 and
  // 2.
  std::vector<std::string_view> pieces;
  pieces.reserve(buffer->lines.size());
  for (const auto& entry : buffer->lines)
    pieces.emplace_back(entry.text);
  return find_in_buffer_pieces(pieces, query, options);
}

} // namespace tarn::terminal
