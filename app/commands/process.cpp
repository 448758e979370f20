// The process command module: `exec`, which runs one program to its end under a time limit and
// answers with its whole output and exit code; and the polled terminal sessions (term_*): shells
// on pseudo-terminals whose output waits in a bounded channel until a query moves it into the
// session's bounded buffer.
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <unicode/unistr.h>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/app/context.hpp"
#include "tarn/process/process.hpp"
#include "tarn/pty/pty.hpp"
#include "tarn/terminal/find.hpp"
#include "tarn/terminal/shells.hpp"
#include "tarn/utf8.hpp"

namespace tarn::app::commands {
namespace {

constexpr std::uint64_t kDefaultExecTimeoutMs = 30000;

Reply exec(Call& call) {
  auto command = TARN_TRY(decode_arg_string(call, "command"));
  auto args = TARN_TRY(decode_arg_string_list(call, "args"));
  auto cwd = TARN_TRY(decode_arg_opt_string(call, "cwd"));
  auto env = TARN_TRY(decode_arg_opt_string_map(call, "env"));
  auto timeout_ms = TARN_TRY(decode_arg_opt_u64(call, "timeoutMs")).value_or(kDefaultExecTimeoutMs);

  // Started directly, never through a shell; standard input is the null device, so the child
  // cannot read the command channel.
  process::Command cmd{.program = command, .args = std::move(args), .cwd = std::move(cwd)};
  if (env)
    for (auto& [k, v] : *env)
      cmd.env.emplace_back(k, v);
  auto child = process::Child::spawn(cmd);
  if (!child)
    return std::unexpected("Failed to spawn '" + command + "': " + child.error().message());

  // Only the program itself is killed at the limit; descendants that still hold the pipes are
  // read for one more second and then left alone, so the answer cannot hang on them. A deadline
  // too far to represent is capped at 30 years inside collect().
  const auto limit = std::chrono::milliseconds(
      std::min<std::uint64_t>(timeout_ms, std::uint64_t(std::chrono::milliseconds::max().count())));
  auto result = process::collect(std::move(*child), {.timeout = limit, .kill_tree = false});
  if (!result)
    return std::unexpected("Process error: " + process::os_error_text(result.error()));
  return reply_with([&](json::Writer& w) {
    w.begin_object();
    w.key("stdout").string(utf8_lossy(result->stdout_bytes));
    w.key("stderr").string(utf8_lossy(result->stderr_bytes));
    w.key("exit_code");
    if (result->status)
      w.signed_int(result->status->code);
    else
      w.null();
    w.key("timed_out").boolean(result->timed_out);
    w.end_object();
  });
}

// ---- polled terminal sessions

using TermHandle = std::uint32_t;

struct TermOutputLine {
  std::string text;
  bool is_stderr = false;
  std::uint64_t timestamp = 0;
};

std::uint64_t now_ms() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  return t.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
}

constexpr std::size_t kMaxLines = 10000;
constexpr std::size_t kChannelItems = 1000;

struct TermLineBuffer {
  std::deque<TermOutputLine> lines;
  std::uint64_t dropped = 0;
  std::uint64_t output_lines_total = 0;

  void push(TermOutputLine entry) {
    ++output_lines_total;
    if (lines.size() >= kMaxLines && !lines.empty()) {
      lines.pop_front();
      ++dropped;
    }
    lines.push_back(std::move(entry));
  }
  std::vector<TermOutputLine> recent(std::optional<std::size_t> limit) const {
    const std::size_t n = std::min(lines.size(), limit.value_or(100));
    return {lines.end() - static_cast<std::ptrdiff_t>(n), lines.end()};
  }
};

// The bounded channel from a reader thread to the queries: a send waits while it is full and
// fails once the receiving end is gone; receiving never waits.
class TermChannel {
public:
  using Item = std::optional<TermOutputLine>; // nullopt: end of stream

  bool send(Item item) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return items_.size() < kChannelItems || !receiver_; });
    if (!receiver_)
      return false;
    items_.push_back(std::move(item));
    return true;
  }
  // Next pending item; nullopt when nothing is pending.
  std::optional<Item> try_recv() {
    std::lock_guard lock(mu_);
    if (items_.empty())
      return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return item;
  }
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

// The receiving end: dropping it lets a waiting sender fail and its thread end.
struct TermReceiver {
  std::shared_ptr<TermChannel> channel;
  explicit TermReceiver(std::shared_ptr<TermChannel> c) : channel(std::move(c)) {}
  TermReceiver(TermReceiver&&) = default;
  ~TermReceiver() {
    if (channel)
      channel->close_receiver();
  }
};

struct TermSession {
  std::string shell; // display name
  std::string program;
  std::string cwd;
  pty::Pty master;
  pty::Writer writer;
  std::shared_ptr<std::mutex> buffer_mu;
  std::shared_ptr<TermLineBuffer> buffer;
  process::Child child;
  std::shared_ptr<std::atomic<bool>> is_alive;
  TermHandle handle;
  std::uint16_t cols, rows;
};

struct ProcessStore {
  std::mutex sessions_mu;
  std::unordered_map<TermHandle, TermSession> sessions;
  std::mutex receivers_mu;
  std::unordered_map<TermHandle, TermReceiver> receivers;
};

std::atomic<TermHandle> g_next_handle{1};

std::string handle_not_found(TermHandle h) {
  return "Terminal TermHandle(" + std::to_string(h) + ") not found";
}

struct ShellInfo {
  std::string name, path;
  bool is_default;
};

std::vector<ShellInfo> detect_shells() {
  const std::string def = tarn::terminal::env_text("SHELL").value_or("");
  std::vector<ShellInfo> out;
  for (const auto& row : tarn::terminal::kKnownShells) {
    auto path = tarn::terminal::find_table_executable(row.executable);
    struct stat st;
    if (!path || ::stat(path->c_str(), &st) != 0)
      continue;
    const bool is_default = *path == def || (def.empty() && out.empty());
    out.push_back({std::string(row.name), utf8_lossy(*path), is_default});
  }
  if (out.empty())
    out.push_back({"PowerShell", "powershell.exe", true});
  return out;
}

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

void term_reader_loop(pty::Reader reader, std::shared_ptr<TermChannel> channel) {
  std::vector<char> buf(8192);
  int failures = 1;
  for (;;) {
    auto n = reader.read(buf.data(), buf.size());
    if (n && *n > 0) {
      if (!channel->send(
              TermOutputLine{utf8_lossy(std::string_view(buf.data(), *n)), false, now_ms()}))
        return;
      failures = 1;
      continue;
    }
    if (n || failures > 5) { // end of output, or the sixth failure in a row
      channel->send(std::nullopt);
      return;
    }
    channel->send(
        TermOutputLine{"\r\n[Terminal read error: " + process::os_error_text(n.error()) + "]\r\n",
                       true, now_ms()});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ++failures;
  }
}

std::expected<TermHandle, std::string>
spawn_term_session(App& app, ProcessStore& store, std::optional<std::string> shell,
                   std::optional<std::string> cwd,
                   std::optional<std::unordered_map<std::string, std::string>> env,
                   std::optional<std::uint16_t> cols_arg, std::optional<std::uint16_t> rows_arg) {
  const std::uint16_t rows = rows_arg.value_or(24), cols = cols_arg.value_or(80);
  auto pty = pty::Pty::open({rows, cols});
  if (!pty)
    return std::unexpected("Failed to open PTY: " + process::os_error_text(pty.error()));

  const auto catalogue = detect_shells();
  const ShellInfo* chosen = nullptr;
  if (shell) {
    const std::string want = lower(*shell);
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
             {"TERM_PROGRAM_VERSION", app_config().version}};
  for (const char* name : {"PATH", "USERPROFILE", "USERNAME", "APPDATA", "LOCALAPPDATA",
                           "HOMEDRIVE", "HOMEPATH", "COMSPEC", "SystemRoot", "HOME", "TEMP", "TMP"})
    if (auto v = tarn::terminal::env_text(name))
      cmd.env.emplace_back(name, *v);
  if (!tarn::terminal::env_text("LANG"))
    cmd.env.emplace_back("LANG", "en_US.UTF-8");
  std::string dir;
  if (cwd) {
    dir = *cwd;
  } else if (auto p = tarn::terminal::env_text("USERPROFILE")) {
    dir = *p;
  } else if (auto h = tarn::terminal::env_text("HOME")) {
    dir = *h;
  } else {
    char buf[4096];
    dir = ::getcwd(buf, sizeof buf) ? utf8_lossy(buf) : std::string(".");
  }
  cmd.cwd = dir;
  if (env)
    for (auto& [k, v] : *env)
      cmd.env.emplace_back(k, v);

  auto child = pty->spawn(cmd);
  if (!child)
    return std::unexpected("Failed to spawn shell '" + chosen->path +
                           "': " + child.error().message());
  auto writer = pty->take_writer();
  if (!writer)
    return std::unexpected("Failed to get PTY writer: " + process::os_error_text(writer.error()));
  auto reader = pty->reader();
  if (!reader)
    return std::unexpected("Failed to get PTY reader: " + process::os_error_text(reader.error()));
  const auto pid = static_cast<std::uint32_t>(child->pid());

  const TermHandle handle = g_next_handle.fetch_add(1);
  auto channel = std::make_shared<TermChannel>();
  std::thread t(term_reader_loop, std::move(*reader), channel);
  pthread_setname_np(t.native_handle(), "tarn-term-read");
  t.detach();
  {
    std::lock_guard lock(store.sessions_mu);
    store.sessions.emplace(
        handle, TermSession{chosen->name, chosen->path, dir, std::move(*pty), std::move(*writer),
                            std::make_shared<std::mutex>(), std::make_shared<TermLineBuffer>(),
                            std::move(*child), std::make_shared<std::atomic<bool>>(true), handle,
                            cols, rows});
  }
  {
    std::lock_guard lock(store.receivers_mu);
    store.receivers.emplace(handle, TermReceiver(channel));
  }
  std::string payload;
  json::Writer w(payload);
  w.begin_object().key("handle").unsigned_int(handle).key("shell").string(chosen->name);
  w.key("pid").unsigned_int(pid).key("cwd").string(dir).end_object();
  app.emit_event_json("term-started", payload);
  return handle;
}

// Moves the pending output of the session's channel into its buffer. The caller holds the
// sessions lock; the receivers lock is only tried, never waited for.
void drain_term_output(ProcessStore& store, TermSession& session) {
  std::unique_lock lock(store.receivers_mu, std::try_to_lock);
  if (!lock)
    return;
  auto it = store.receivers.find(session.handle);
  if (it == store.receivers.end())
    return;
  while (auto item = it->second.channel->try_recv()) {
    if (!*item) {
      *session.is_alive = false;
      break;
    }
    std::lock_guard buffer_lock(*session.buffer_mu);
    session.buffer->push(std::move(**item));
  }
}

// Runs `fn(store, session)` with the sessions lock held, or answers the not-found text.
template <class Fn> Reply with_session(Call& call, TermHandle h, Fn&& fn) {
  auto store = TARN_TRY(call.state<ProcessStore>("state"));
  std::lock_guard lock(store->sessions_mu);
  auto it = store->sessions.find(h);
  if (it == store->sessions.end())
    return std::unexpected(handle_not_found(h));
  return fn(*store, it->second);
}

Reply term_spawn(Call& call) {
  auto shell = TARN_TRY(decode_arg_opt_string(call, "shell"));
  auto cwd = TARN_TRY(decode_arg_opt_string(call, "cwd"));
  auto env = TARN_TRY(decode_arg_opt_string_map(call, "env"));
  auto cols = TARN_TRY(decode_arg_opt_u16(call, "cols"));
  auto rows = TARN_TRY(decode_arg_opt_u16(call, "rows"));
  auto store = TARN_TRY(call.state<ProcessStore>("state"));
  auto h = TARN_TRY(spawn_term_session(call.app(), *store, std::move(shell), std::move(cwd),
                                       std::move(env), cols, rows));
  return reply_unsigned(h);
}

void write_line(json::Writer& w, const TermOutputLine& l) {
  w.begin_object().key("text").string(l.text).key("is_stderr").boolean(l.is_stderr);
  w.key("timestamp").unsigned_int(l.timestamp).end_object();
}

Reply term_read(Call& call) {
  auto h = TARN_TRY(decode_arg_handle(call, "handle"));
  auto max_lines = TARN_TRY(decode_arg_opt_with<std::size_t>(
      call, "maxLines", [](const json::Value& v) -> std::expected<std::size_t, std::string> {
        if (!v.is_number_unsigned())
          return std::unexpected(std::string("invalid type: expected usize"));
        return v.get<std::size_t>();
      }));
  return with_session(call, h, [&](ProcessStore& store, TermSession& s) -> Reply {
    drain_term_output(store, s);
    std::lock_guard lock(*s.buffer_mu);
    auto lines = s.buffer->recent(max_lines);
    const auto dropped = std::exchange(s.buffer->dropped, 0);
    return reply_with([&](json::Writer& w) {
      w.begin_object().key("lines").begin_array();
      for (const auto& l : lines)
        write_line(w, l);
      w.end_array();
      w.key("dropped").unsigned_int(dropped);
      w.key("total").unsigned_int(s.buffer->output_lines_total);
      w.key("is_alive").boolean(*s.is_alive);
      w.end_object();
    });
  });
}

Reply write_input(TermSession& s, std::string_view data) {
  if (auto r = s.writer.write(data); !r)
    return std::unexpected("Failed to write: " + process::os_error_text(r.error()));
  return reply_null();
}

Reply term_write(Call& call) {
  auto h = TARN_TRY(decode_arg_handle(call, "handle"));
  auto data = TARN_TRY(decode_arg_string(call, "data"));
  return with_session(call, h, [&](ProcessStore&, TermSession& s) { return write_input(s, data); });
}

Reply term_resize(Call& call) {
  auto h = TARN_TRY(decode_arg_handle(call, "handle"));
  auto cols = TARN_TRY(decode_arg_u16(call, "cols"));
  auto rows = TARN_TRY(decode_arg_u16(call, "rows"));
  return with_session(call, h, [&](ProcessStore&, TermSession& s) -> Reply {
    if (auto r = s.master.resize({rows, cols}); !r)
      return std::unexpected("Failed to resize: " + process::os_error_text(r.error()));
    s.cols = cols;
    s.rows = rows;
    return reply_null();
  });
}

Reply term_info(Call& call) {
  auto h = TARN_TRY(decode_arg_handle(call, "handle"));
  return with_session(call, h, [&](ProcessStore&, TermSession& s) -> Reply {
    std::uint64_t total;
    {
      std::lock_guard lock(*s.buffer_mu);
      total = s.buffer->output_lines_total;
    }
    return reply_with([&](json::Writer& w) {
      w.begin_object().key("handle").unsigned_int(s.handle).key("shell").string(s.shell);
      w.key("cwd").string(s.cwd);
      w.key("pid").unsigned_int(static_cast<std::uint32_t>(s.child.pid()));
      w.key("cols").unsigned_int(s.cols).key("rows").unsigned_int(s.rows);
      w.key("is_alive").boolean(*s.is_alive).key("output_lines_total").unsigned_int(total);
      w.end_object();
    });
  });
}

Reply term_list(Call& call) {
  auto store = TARN_TRY(call.state<ProcessStore>("state"));
  std::lock_guard lock(store->sessions_mu);
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& [h, _] : store->sessions)
      w.unsigned_int(h);
    w.end_array();
  });
}

Reply term_is_alive(Call& call) {
  auto h = TARN_TRY(decode_arg_handle(call, "handle"));
  return with_session(call, h, [&](ProcessStore&, TermSession& s) -> Reply {
    if (!*s.is_alive)
      return reply_bool(false);
    if (s.child.try_wait()) {
      *s.is_alive = false;
      return reply_bool(false);
    }
    return reply_bool(true);
  });
}

Reply term_kill(Call& call) {
  auto h = TARN_TRY(decode_arg_handle(call, "handle"));
  auto store = TARN_TRY(call.state<ProcessStore>("state"));
  std::optional<process::Waiter> waiter;
  {
    std::lock_guard lock(store->sessions_mu);
    auto it = store->sessions.find(h);
    if (it == store->sessions.end())
      return std::unexpected(handle_not_found(h));
    waiter = it->second.child.waiter();
  }
  // The shell with everything it started and every process of its session, through the held
  // pidfd (no program is run); a shell that has already ended counts as killed.
  if (auto r = waiter->kill_tree(); !r)
    return std::unexpected("taskkill failed: " + process::os_error_text(r.error()));
  {
    std::lock_guard lock(store->receivers_mu);
    store->receivers.erase(h);
  }
  std::optional<TermSession> removed;
  {
    std::lock_guard lock(store->sessions_mu);
    if (auto it = store->sessions.find(h); it != store->sessions.end()) {
      removed.emplace(std::move(it->second));
      store->sessions.erase(it);
    }
  }
  if (removed) {
    *removed->is_alive = false;
    (void)removed->child.kill();
  }
  return reply_null();
}

Reply term_clear_buffer(Call& call) {
  auto h = TARN_TRY(decode_arg_handle(call, "handle"));
  return with_session(call, h, [&](ProcessStore&, TermSession& s) -> Reply {
    std::lock_guard lock(*s.buffer_mu);
    *s.buffer = TermLineBuffer{};
    return reply_null();
  });
}

// The change-directory line for the session's shell: POSIX shells get `cd -- '<path>'` with
// single-quoting, so no part of the path is ever run.
std::string cd_line(std::string_view program, std::string_view cwd) {
  const std::string file = last_component(program);
  std::string line;
  if (file == "sh" || file == "bash" || file == "zsh" || file == "dash" || file == "fish") {
    line = "cd -- '";
    for (char c : cwd)
      line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return line + "'\n";
  }
  line = "cd /d \"";
  for (char c : cwd)
    line += c == '"' ? std::string("\"\"") : std::string(1, c);
  return line + "\"\n";
}

Reply term_set_cwd(Call& call) {
  auto h = TARN_TRY(decode_arg_handle(call, "handle"));
  auto cwd = TARN_TRY(decode_arg_string(call, "cwd"));
  return with_session(call, h, [&](ProcessStore&, TermSession& s) -> Reply {
    for (unsigned char c : cwd)
      if (c < 0x20 || c == 0x7f)
        return std::unexpected(std::string("invalid cwd: control character"));
    auto r = write_input(s, cd_line(s.program, cwd));
    if (r)
      s.cwd = cwd;
    return r;
  });
}

Reply term_signal(Call& call) {
  TARN_TRY(decode_arg_handle(call, "handle"));
  TARN_TRY(decode_arg_with<std::int32_t>(
      call, "signal", [](const json::Value& v) -> std::expected<std::int32_t, std::string> {
        if (!v.is_number_integer() || v.get<std::int64_t>() < INT32_MIN ||
            v.get<std::int64_t>() > INT32_MAX)
          return std::unexpected(std::string("invalid type: expected i32"));
        return static_cast<std::int32_t>(v.get<std::int64_t>());
      }));
  return std::unexpected(std::string("Signals are only supported on Unix systems"));
}

Reply term_get_shells(Call&) {
  const auto shells = detect_shells();
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& s : shells) {
      w.begin_object().key("name").string(s.name).key("path").string(s.path);
      w.key("is_default").boolean(s.is_default).end_object();
    }
    w.end_array();
  });
}

// ---- buffer search

// Searches the session's buffered output, as the rows of a grid that is never built.
std::expected<std::vector<tarn::terminal::FindMatch>, std::string>
find_in_term_buffer(ProcessStore& store, TermHandle id, std::string_view query,
                    const tarn::terminal::FindOptions& options) {
  std::shared_ptr<std::mutex> buffer_mu;
  std::shared_ptr<TermLineBuffer> buffer;
  {
    std::lock_guard lock(store.sessions_mu);
    auto it = store.sessions.find(id);
    if (it == store.sessions.end())
      return std::unexpected(handle_not_found(id));
    drain_term_output(store, it->second);
    buffer_mu = it->second.buffer_mu;
    buffer = it->second.buffer;
  }
  // The entries are searched in place, as if joined with "\n" (the buffer never holds more than
  // kMaxLines of them): no copy of what can be tens of megabytes, and only this session's buffer
  // stays locked meanwhile.
  std::lock_guard buffer_lock(*buffer_mu);
  std::vector<std::string_view> pieces;
  pieces.reserve(buffer->lines.size());
  for (const auto& entry : buffer->lines)
    pieces.emplace_back(entry.text);
  return tarn::terminal::find_in_buffer_pieces(pieces, query, options);
}

Reply terminal_find_in_buffer(Call& call) {
  auto id = TARN_TRY(decode_arg_u32(call, "terminalId"));
  auto query = TARN_TRY(decode_arg_string(call, "query"));
  tarn::terminal::FindOptions options;
  options.case_sensitive = TARN_TRY(decode_arg_opt_bool(call, "caseSensitive")).value_or(false);
  options.regex = TARN_TRY(decode_arg_opt_bool(call, "regex")).value_or(false);
  options.whole_word = TARN_TRY(decode_arg_opt_bool(call, "wholeWord")).value_or(false);
  auto store = TARN_TRY(call.state<ProcessStore>("state"));
  auto matches = TARN_TRY(find_in_term_buffer(*store, id, query, options));
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& m : matches) {
      w.begin_object().key("start_row").signed_int(m.start_row);
      w.key("start_col").unsigned_int(m.start_col).key("end_row").signed_int(m.end_row);
      w.key("end_col").unsigned_int(m.end_col).end_object();
    }
    w.end_array();
  });
}

} // namespace

void register_process(CommandTable& table, App& app) {
  app.states().manage(std::make_shared<ProcessStore>());
  table.async("exec", exec);
  table.sync("term_spawn", term_spawn);
  table.sync("term_read", term_read);
  table.sync("term_write", term_write);
  table.sync("term_resize", term_resize);
  table.sync("term_info", term_info);
  table.sync("term_list", term_list);
  table.sync("term_kill", term_kill);
  table.sync("term_is_alive", term_is_alive);
  table.sync("term_clear_buffer", term_clear_buffer);
  table.sync("term_set_cwd", term_set_cwd);
  table.sync("term_signal", term_signal);
  table.sync("term_get_shells", term_get_shells);
  table.sync("terminal_find_in_buffer", terminal_find_in_buffer);
}

} // namespace tarn::app::commands
