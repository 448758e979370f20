// The extension host supervisor and its commands: `extension_platform_stop`,
// `extension_platform_restart` and `extension_platform_status`.
#include "commands/ext_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "codecs/extension_host.hpp"
#include "codecs/reply.hpp"
#include "commands/extension_platform.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/dirs/known_folders.hpp"
#include "tarn/extensions/folders.hpp"
#include "tarn/json/write.hpp"
#include "tarn/line_splitter.hpp"
#include "tarn/log.hpp"
#include "tarn/text/debug_quote.hpp"
#include "tarn/utf8.hpp"

namespace tarn::app::commands::ext_host {
namespace {

namespace fs = std::filesystem;
namespace platform = extension_platform;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "tarn_lib::commands::ext_host";
constexpr std::size_t kMaxStderrLines = 200;
constexpr std::size_t kMaxStderrLine = 65536; // also the port line's

// The first standard-error lines of one host, shared with its reader thread.
struct StderrLines {
  std::mutex mutex;
  std::vector<std::string> lines;
};

std::string path_text(const fs::path& p) {
  return utf8_lossy(p.native());
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos)
    return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Reads the host's standard error to its end, logging every line and keeping the first 200. A
// line keeps its first 65,536 bytes; the rest up to its line feed is dropped unread.
void read_stderr(UniqueFd fd, std::shared_ptr<StderrLines> lines) {
  pthread_setname_np(pthread_self(), "ext-host-stderr");
  auto take = [&](std::string_view raw) {
    if (raw.ends_with('\r'))
      raw.remove_suffix(1);
    std::string line = utf8_lossy(raw);
    log::debug(kTarget, "[ext-host stderr] {}", line);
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

// " stderr: " and the kept lines joined with " | ", after a short pause that lets the reader
// collect what a failing host wrote; empty when there is nothing.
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

enum class LineEnd { line, eof_empty, timeout, error };
struct FirstLine {
  LineEnd end;
  std::string text;
  int error = 0;
};

// The first line of `fd` (up to "\n" or the end of the stream, its first 65,536 bytes kept),
// waiting at most until `deadline`.
FirstLine read_first_line(int fd, Clock::time_point deadline) {
  LineSplitter lines(kMaxStderrLine);
  const std::string& line = lines.line();
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return {LineEnd::timeout, line};
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (r < 0) {
      if (errno == EINTR)
        continue;
      return {LineEnd::error, line, errno};
    }
    if (r == 0)
      continue; // the deadline check above ends the wait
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

// Creates the init-data file in a folder of its own (mkdtemp, mode 0700) in the system's temporary
// folder: its name carries the session id that admits a client to the host, so no other user may
// list it. An existing file of that name (or a link) is an error, never replaced.
std::expected<fs::path, std::string> write_init_file(const std::string& session_id,
                                                     std::string_view text) {
  std::string folder = (dirs::temp() / "tarn-ext-host-XXXXXX").string();
  if (!::mkdtemp(folder.data()))
    return std::unexpected(os_error_text(errno));
  const fs::path path = fs::path(folder) / ("tarn-init-" + session_id + ".json");
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  int error = fd.get() < 0 ? errno : 0;
  if (fd.get() >= 0)
    if (auto w = process::write_all(fd.get(), text); !w)
      error = w.error();
  if (error != 0) {
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
    return std::unexpected(os_error_text(error));
  }
  return path;
}

// Ends a started host and its descendants and collects its status.
void end_tree(process::Child& child) {
  (void)child.kill_tree();
  child.wait();
}

std::uint32_t saturating_inc(std::uint32_t n) {
  return n == UINT32_MAX ? n : n + 1;
}

} // namespace

ExtensionPlatformSupervisor::~ExtensionPlatformSupervisor() {
  (void)stop();
}

std::expected<std::uint16_t, std::string> ExtensionPlatformSupervisor::start(const App& app) {
  auto started = start_scanned(app, nullptr);
  if (!started)
    return std::unexpected(std::move(started.error()));
  return started->port;
}

std::expected<ExtensionPlatformSupervisor::Started, std::string>
ExtensionPlatformSupervisor::start_scanned(
    const App& app, const std::vector<extensions::DiscoveredExtension>* scanned) {
  std::lock_guard lock(mutex_);
  if (host_) {
    // A host that has exited is counted and replaced; in every other case it stays.
    if (!host_->child.try_wait())
      return Started{host_->port, host_->runtime};
    crash_count_ = saturating_inc(crash_count_);
    host_.reset();
  }

  // The runtime lookup's error comes before every other one.
  auto lookup_error = [&app](std::string other) -> std::expected<Started, std::string> {
    auto runtime = platform::find_node_runtime(app);
    return std::unexpected(runtime ? std::move(other) : std::move(runtime.error()));
  };
  const fs::path script = platform::extension_host_script_path(app);
  if (std::error_code ec; !fs::exists(script, ec))
    return lookup_error("extension host script not found at " + path_text(script));

  const fs::path user_dir = extensions::extensions_dir();
  const fs::path builtin_dir = platform::builtin_extensions_dir(app);
  const fs::path storage_dir = extensions::global_storage_dir();
  const auto search_paths = platform::extension_search_paths(app);
  const auto records = scanned ? *scanned : platform::scan_extensions(app, search_paths);
  const auto init_data = platform::build_init_data(platform::init_data_extensions(records));
  const std::string session_id = platform::uuid_v4();

  auto init_json = write_extension_host_init_data(init_data);
  if (!init_json)
    return lookup_error("failed to serialize init data: " + init_json.error());
  std::string paths_json;
  {
    json::Writer w(paths_json);
    w.begin_array();
    for (const auto& p : search_paths)
      w.string(path_text(p));
    w.end_array();
  }

  // Node's version run costs about as much as a start of Node, so the host is started at once,
  // beside the lookup, with the path the lookup picks when its first candidate answers; should it
  // pick another, that host is ended and the lookup's runtime started instead.
  auto lookup = std::async(std::launch::async, [&app] { return platform::find_node_runtime(app); });
  auto written = write_init_file(session_id, *init_json);
  if (!written) {
    auto runtime = lookup.get();
    return std::unexpected(runtime ? "failed to write init data file: " + written.error()
                                   : std::move(runtime.error()));
  }
  const fs::path init_file = std::move(*written);

  process::Command cmd;
  cmd.program = platform::likely_node_runtime_path(app);
  cmd.args = {"--max-old-space-size=3072", script.string()};
  cmd.env = {{"TARN_EXTENSIONS_DIR", path_text(user_dir)},
             {"TARN_BUILTIN_EXTENSIONS_DIR", path_text(builtin_dir)},
             {"TARN_GLOBAL_STORAGE_DIR", path_text(storage_dir)},
             {"TARN_EXTENSION_SEARCH_PATHS", paths_json},
             {"TARN_INIT_DATA_FILE", path_text(init_file)},
             {"TARN_SESSION_ID", session_id},
             {"NODE_ENV", "production"}};
  cmd.stdin_mode = process::Stdio::pipe;
  cmd.stdout_mode = process::Stdio::pipe;
  cmd.stderr_mode = process::Stdio::pipe;
  auto child = process::Child::spawn(cmd);
  auto runtime = lookup.get();
  if (!runtime || !child || runtime->path != cmd.program) {
    if (child)
      end_tree(*child);
    if (!runtime) {
      std::error_code ignored;
      fs::remove(init_file, ignored);
      fs::remove(init_file.parent_path(), ignored);
      return std::unexpected(std::move(runtime.error()));
    }
    cmd.program = runtime->path;
    child = process::Child::spawn(cmd);
  }
  if (!child)
    return std::unexpected("failed to spawn extension host: " + child.error().message());

  log::info(kTarget, "extensions directory: {}", path_text(user_dir));
  log::info(kTarget, "builtin extensions directory: {}", path_text(builtin_dir));
  log::info(kTarget, "extension runtime: {} ({})", runtime->path, runtime->source);
  log::info(kTarget, "discovered {} extensions across {} search paths", records.size(),
            search_paths.size());

  UniqueFd out = child->take_stdout();
  if (out.get() < 0) {
    end_tree(*child);
    return std::unexpected(std::string("failed to capture extension host stdout"));
  }
  auto lines = std::make_shared<StderrLines>();
  std::thread(read_stderr, child->take_stderr(), lines).detach();

  const FirstLine first = read_first_line(out.get(), Clock::now() + port_timeout_);
  const std::string init_path = path_text(init_file);
  // Every failure after the spawn ends the host's tree before the error is reported.
  auto fail = [&](std::string message) -> std::expected<Started, std::string> {
    end_tree(*child);
    return std::unexpected(std::move(message) + stderr_tail(lines));
  };
  switch (first.end) {
  case LineEnd::error:
    return fail("failed to read extension host port: " + os_error_text(first.error));
  case LineEnd::eof_empty:
    return fail("extension host exited before sending port message (init_data_file=" + init_path +
                ").");
  case LineEnd::timeout: {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(port_timeout_).count();
    return fail("extension host did not send its port within " + std::to_string(secs) +
                " seconds (init_data_file=" + init_path + ").");
  }
  case LineEnd::line:
    break;
  }
  if (!valid_utf8(first.text))
    return fail("failed to read extension host port: stream did not contain valid UTF-8");
  const std::string_view trimmed = trim(first.text);
  auto message = PortMessage::read(trimmed);
  if (!message)
    return fail("bad port message: " + message.error() + " (got " + text::debug_quote(trimmed) +
                ").");

  out.reset(); // the host writes nothing more on standard output
  log::info(kTarget, "extension host started on port {} (session={})", message->port, session_id);
  UniqueFd in = child->take_stdin();
  host_.emplace(
      Host{std::move(*child), std::move(in), message->port, session_id, *runtime, Clock::now(), 1});
  return Started{message->port, std::move(*runtime)};
}

std::expected<void, std::string> ExtensionPlatformSupervisor::stop() {
  std::lock_guard lock(mutex_);
  if (!host_)
    return {};
  std::optional<Host> host = std::move(host_);
  host_.reset();
  (void)host->child.kill_tree();
  host->stdin_pipe.reset();
  host->child.wait();
  log::info(kTarget, "[ext-host] stopped");
  return {};
}

std::expected<ExtensionHostStatus, std::string> ExtensionPlatformSupervisor::status() {
  std::lock_guard lock(mutex_);
  ExtensionHostStatus s;
  s.total_crashes = crash_count_;
  if (!host_)
    return s;
  s.running = true;
  s.port = host_->port;
  s.session_id = host_->session_id;
  s.restart_count = host_->restart_count;
  const auto now = Clock::now();
  s.uptime_secs =
      now < host_->started_at
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(now - host_->started_at).count());
  return s;
}

} // namespace tarn::app::commands::ext_host

namespace tarn::app::commands {
namespace {

using ext_host::ExtensionPlatformSupervisor;

Reply extension_platform_stop(Call& call) {
  auto sup = TARN_TRY(call.state<ExtensionPlatformSupervisor>("supervisor"));
  if (auto r = sup->stop(); !r)
    return std::unexpected(r.error());
  return reply_null();
}

Reply extension_platform_restart(Call& call) {
  auto sup = TARN_TRY(call.state<ExtensionPlatformSupervisor>("supervisor"));
  if (auto r = sup->stop(); !r)
    return std::unexpected(r.error());
  if (auto r = sup->start(call.app()); !r)
    return std::unexpected(r.error());
  return extension_platform::platform_status(call.app(), *sup);
}

Reply extension_platform_status(Call& call) {
  auto sup = TARN_TRY(call.state<ExtensionPlatformSupervisor>("supervisor"));
  return extension_platform::platform_status(call.app(), *sup);
}

} // namespace

void register_ext_host(CommandTable& table, App& app) {
  app.states().manage(std::make_shared<ExtensionPlatformSupervisor>());
  table.async("extension_platform_stop", extension_platform_stop);
  table.async("extension_platform_restart", extension_platform_restart);
  table.async("extension_platform_status", extension_platform_status);
}

} // namespace tarn::app::commands
