// One start of the host, in order: a live host is kept (a dead one counted as a crash); the
// launch is prepared (script, folders, extensions, init data); the init-data file is written and
// the host spawned beside the runtime lookup; the host's first output line gives its port. Every
// start that fails after the spawn ends the host's process tree, then removes the init-data
// folder, before it answers; a started host keeps its folder until it is stopped or found dead.
#include "tarn/extension_host/supervisor.hpp"

#include <filesystem>
#include <future>
#include <utility>

#include "common.hpp"
#include "host_output.hpp"
#include "init_file.hpp"
#include "tarn/extension_host/discovery.hpp"
#include "tarn/extension_host/init_data.hpp"
#include "tarn/extension_host/port_message.hpp"
#include "tarn/extensions/folders.hpp"
#include "tarn/json/write.hpp"
#include "tarn/log.hpp"
#include "tarn/os_error.hpp"
#include "tarn/text/debug_quote.hpp"
#include "tarn/utf8.hpp"
#include "tarn/uuid.hpp"

namespace tarn::extension_host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using RuntimeLookup = std::expected<NodeRuntime, ExtensionHostError>;

// What one start hands the host.
struct Launch {
  fs::path script;
  fs::path user_dir;
  fs::path builtin_dir;
  fs::path storage_dir;
  std::vector<fs::path> search_paths;
  std::size_t extension_count = 0;
  std::string session_id;
  std::string init_json;
};

// A spawned host, before its port is known.
struct Spawned {
  process::Child child;
  NodeRuntime runtime;
  fs::path init_file;
};

// The runtime lookup's error comes before every other one.
ExtensionHostError unless_lookup_failed(const RuntimeLookup& runtime, std::string error) {
  return runtime ? ExtensionHostError(std::move(error)) : runtime.error();
}

std::expected<Launch, ExtensionHostError>
prepare_launch(const PlatformConfig& config,
               const std::vector<extensions::DiscoveredExtension>* scanned) {
  Launch l;
  l.script = extension_host_script_path(config);
  if (!something_at(l.script))
    return std::unexpected(unless_lookup_failed(
        find_node_runtime(config), "extension host script not found at " + path_text(l.script)));
  l.user_dir = extensions::extensions_dir();
  l.builtin_dir = builtin_extensions_dir(config);
  l.storage_dir = extensions::global_storage_dir();
  l.search_paths = extension_search_paths(config);
  const auto records = scanned ? *scanned : scan_extensions(config, l.search_paths);
  l.extension_count = records.size();
  l.session_id = random_uuid_v4();
  l.init_json = write_extension_host_init_data(build_init_data(init_data_extensions(records)));
  return l;
}

std::string json_path_list(const std::vector<fs::path>& paths) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& p : paths)
    w.string(path_text(p));
  w.end_array();
  return out;
}

process::Command host_command(const Launch& l, const fs::path& init_file, std::string program) {
  process::Command cmd;
  cmd.program = std::move(program);
  cmd.args = {"--max-old-space-size=3072", l.script.string()};
  cmd.env = {{"TARN_EXTENSIONS_DIR", path_text(l.user_dir)},
             {"TARN_BUILTIN_EXTENSIONS_DIR", path_text(l.builtin_dir)},
             {"TARN_GLOBAL_STORAGE_DIR", path_text(l.storage_dir)},
             {"TARN_EXTENSION_SEARCH_PATHS", json_path_list(l.search_paths)},
             {"TARN_INIT_DATA_FILE", path_text(init_file)},
             {"TARN_SESSION_ID", l.session_id},
             {"NODE_ENV", "production"}};
  cmd.stdin_mode = process::Stdio::pipe;
  cmd.stdout_mode = process::Stdio::pipe;
  cmd.stderr_mode = process::Stdio::pipe;
  return cmd;
}

// Ends a started host and its descendants and collects its status.
void end_tree(process::Child& child) {
  (void)child.kill_tree();
  child.wait();
}

// Node's version run costs about as much as a start of Node, so the host is started at once,
// beside the lookup, with the path the lookup picks when its first candidate answers; should it
// pick another, that host is ended and the lookup's runtime started instead.
std::expected<Spawned, ExtensionHostError> spawn_host(const PlatformConfig& config,
                                                      const Launch& launch) {
  auto lookup = std::async(std::launch::async, [&config] { return find_node_runtime(config); });
  auto written = write_init_file(launch.session_id, launch.init_json);
  if (!written)
    return std::unexpected(
        unless_lookup_failed(lookup.get(), "failed to write init data file: " + written.error()));
  const fs::path init_file = std::move(*written);

  process::Command cmd = host_command(launch, init_file, likely_node_runtime_path(config));
  auto child = process::Child::spawn(cmd);
  auto runtime = lookup.get();
  if (!runtime || !child || runtime->path != cmd.program) {
    if (child)
      end_tree(*child);
    if (!runtime) {
      remove_init_file(init_file);
      return std::unexpected(std::move(runtime.error()));
    }
    cmd.program = runtime->path;
    child = process::Child::spawn(cmd);
  }
  if (!child) {
    remove_init_file(init_file);
    return std::unexpected(
        ExtensionHostError("failed to spawn extension host: " + child.error().message()));
  }
  return Spawned{std::move(*child), std::move(*runtime), init_file};
}

// The port from the host's first standard-output line, read within `timeout` while a thread of
// its own reads standard error. A failure ends the host's tree and carries what it wrote there.
std::expected<std::uint16_t, ExtensionHostError>
await_port(process::Child& child, std::chrono::milliseconds timeout, const fs::path& init_file) {
  UniqueFd out = child.take_stdout();
  if (out.get() < 0) {
    end_tree(child);
    remove_init_file(init_file);
    return std::unexpected(ExtensionHostError("failed to capture extension host stdout"));
  }
  auto lines = start_stderr_reader(child.take_stderr());

  const FirstLine first = read_first_line(out.get(), child.waiter().exit_fd(), Clock::now() + timeout);
  const std::string init_path = path_text(init_file);
  // The host has ended before its folder goes, so it never finds the file missing while it
  // starts.
  auto fail = [&](std::string message) -> std::expected<std::uint16_t, ExtensionHostError> {
    end_tree(child);
    remove_init_file(init_file);
    return std::unexpected(ExtensionHostError(std::move(message) + stderr_tail(lines)));
  };
  switch (first.end) {
  case LineEnd::error:
    return fail("failed to read extension host port: " + os_error_text(first.error));
  case LineEnd::eof_empty:
    return fail("extension host exited before sending port message (init_data_file=" + init_path +
                ").");
  case LineEnd::timeout: {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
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
  return message->port; // the host writes nothing more on standard output
}

} // namespace

Supervisor::~Supervisor() {
  stop();
}

std::expected<std::uint16_t, ExtensionHostError> Supervisor::start(const PlatformConfig& config) {
  auto started = start_scanned(config, nullptr);
  if (!started)
    return std::unexpected(std::move(started.error()));
  return started->port;
}

std::expected<Supervisor::Started, ExtensionHostError>
Supervisor::start_scanned(const PlatformConfig& config,
                          const std::vector<extensions::DiscoveredExtension>* scanned) {
  std::lock_guard lock(mutex_);
  if (host_) {
    // A host that has exited is counted and replaced; in every other case it stays.
    if (!host_->child.try_wait())
      return Started{host_->port, host_->runtime};
    crash_count_ = saturating_inc(crash_count_);
    remove_init_file(host_->init_file);
    host_.reset();
  }

  auto launch = prepare_launch(config, scanned);
  if (!launch)
    return std::unexpected(std::move(launch.error()));
  auto spawned = spawn_host(config, *launch);
  if (!spawned)
    return std::unexpected(std::move(spawned.error()));
  log::info(kHostLogTarget, "extensions directory: {}", path_text(launch->user_dir));
  log::info(kHostLogTarget, "builtin extensions directory: {}", path_text(launch->builtin_dir));
  log::info(kHostLogTarget, "extension runtime: {} ({})", spawned->runtime.path,
            spawned->runtime.source);
  log::info(kHostLogTarget, "discovered {} extensions across {} search paths",
            launch->extension_count, launch->search_paths.size());

  auto port = await_port(spawned->child, port_timeout_, spawned->init_file);
  if (!port)
    return std::unexpected(std::move(port.error()));
  log::info(kHostLogTarget, "extension host started on port {} (session={})", *port,
            launch->session_id);
  UniqueFd in = spawned->child.take_stdin();
  host_.emplace(Host{std::move(spawned->child), std::move(in), *port, launch->session_id,
                     spawned->init_file, spawned->runtime, Clock::now(), 1});
  return Started{*port, std::move(spawned->runtime)};
}

void Supervisor::stop() {
  std::lock_guard lock(mutex_);
  if (!host_)
    return;
  std::optional<Host> host = std::move(host_);
  host_.reset();
  (void)host->child.kill_tree();
  host->stdin_pipe.reset();
  host->child.wait();
  remove_init_file(host->init_file);
  log::info(kHostLogTarget, "[ext-host] stopped");
}

HostStatus Supervisor::status() {
  std::lock_guard lock(mutex_);
  HostStatus s;
  s.total_crashes = crash_count_;
  if (!host_ || host_->child.try_wait())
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

} // namespace tarn::extension_host
