// The debug command module: the workspace's launch configurations, the adapter registry, and the
// typed adapter family (start, typed requests, stop) with DapClientStore and the "dap-event"
// forwarder.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/dap/client.hpp"
#include "tarn/dap/launch_config.hpp"
#include "tarn/dap/registry.hpp"
#include "tarn/json/record.hpp"
#include "tarn/nul_text.hpp"
#include "tarn/read_file.hpp"
#include "tarn/unique_fd.hpp"
#include "tarn/utf8.hpp"

namespace tarn::app::commands {

// Running typed adapters by id. The id counter and the table have a lock each, never held
// together, and neither is held across a request.
class DapClientStore {
public:
  std::uint32_t take_id() {
    std::lock_guard lock(id_mutex_);
    const std::uint32_t id = next_id_;
    next_id_ = id + 1;
    return id;
  }
  std::shared_ptr<dap::DapClient> find(std::uint32_t id) {
    std::lock_guard lock(mutex);
    auto it = clients.find(id);
    return it == clients.end() ? nullptr : it->second;
  }

  std::mutex mutex;
  std::unordered_map<std::uint32_t, std::shared_ptr<dap::DapClient>> clients;

private:
  std::mutex id_mutex_;
  std::uint32_t next_id_ = 1;
};

// One raw adapter: its process and the write end of its standard input, with a writer lock of its
// own so that a stalled write never holds the table.
struct RawAdapter {
  explicit RawAdapter(process::Child c) : child(std::move(c)) {}
  process::Child child;
  std::mutex write_mutex;
  process::PeerInput in;
};

// Raw adapters by id. The table lock is held only to look up, insert or remove, never across a
// write or a wait.
class DebugAdapterStore {
public:
  std::uint32_t take_id() {
    std::lock_guard lock(id_mutex_);
    const std::uint32_t id = next_id_;
    next_id_ = id + 1;
    return id;
  }

  std::mutex mutex;
  std::unordered_map<std::uint32_t, std::shared_ptr<RawAdapter>> adapters;

private:
  std::mutex id_mutex_;
  std::uint32_t next_id_ = 1;
};

namespace {

constexpr auto kAdapterBound = std::chrono::seconds(30);
constexpr auto kStopBound = std::chrono::seconds(5);

// "{workspace}/.vscode/launch.json"; no separator is added after one the folder already has.
std::string launch_json_path(const std::string& workspace) {
  constexpr std::string_view rel = ".vscode/launch.json";
  if (workspace.empty())
    return std::string(rel);
  if (workspace.back() == '/')
    return workspace + std::string(rel);
  return workspace + "/" + std::string(rel);
}

// The open failures that mean there is no launch file: nothing there, something that is not a
// file, a link leading out of the folder, or a folder that kept changing under the lookup. A file
// there that cannot be read is an error, as it always was.
bool no_launch_file(int err) {
  switch (err) {
  case EAGAIN:
  case ENOENT:
  case ENOTDIR:
  case ENODEV:
  case EISDIR:
  case ELOOP:
  case EXDEV:
  case ENAMETOOLONG:
    return true;
  default:
    return false;
  }
}

Reply dap_get_launch_configs(Call& call) {
  auto workspace = TARN_TRY(decode_arg_string(call, "workspace"));
  const std::string path = launch_json_path(workspace);
  if (holds_nul(path))
    return std::unexpected(
        dap::LaunchError{"failed to read " + path, std::string(kPathNulText)}.message());
  // Opened once, beneath the workspace folder and without blocking, and read from that very
  // descriptor: a FIFO, device or folder there, or a link leading out of the folder, counts as no
  // file, and nothing swapped in after the look is read.
  UniqueFd folder(
      ::open(workspace.empty() ? "." : workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto file = open_content_at(folder.get(), ".vscode/launch.json", O_RDONLY, Lookup::beneath);
  if (!file && no_launch_file(file.error()))
    return std::string(R"({"configs":[],"compounds":[]})");
  if (!file)
    return std::unexpected(
        dap::LaunchError{"failed to read " + path, read_error_text(file.error())}.message());
  auto configs = dap::launch_config::parse_launch_json(file->fd.get(), path);
  if (!configs)
    return std::unexpected(configs.error().message());
  return dap::write_launch_configs(*configs);
}

Reply dap_get_adapter_registry(Call&) {
  return dap::write_adapter_registry(dap::default_adapter_registry());
}

// A program name looked up on PATH (a name with a "/" as given): the path of a regular file the
// user may execute.
std::optional<std::string> find_program(const std::string& name) {
  auto usable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos)
    return usable(name) ? std::optional(name) : std::nullopt;
  const char* path = std::getenv("PATH");
  if (!path)
    return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (usable(candidate))
      return candidate;
    if (colon == std::string_view::npos)
      return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Emits each adapter event as "dap-event" {"adapterId","event"}.
dap::EventHandler emit_dap_event(App& app, std::uint32_t id) {
  return [&app, id](dap::DapEvent e) {
    std::string payload;
    json::Writer w(payload);
    w.begin_object().key("adapterId").unsigned_int(id).key("event");
    std::string event;
    e.write(event);
    w.raw(event).end_object();
    app.emit_event_json("dap-event", payload);
  };
}

struct Started {
  std::uint32_t id;
  dap::Capabilities capabilities;
};

std::expected<Started, std::string> start_dap_adapter(App& app, DapClientStore& store,
                                                      const std::string& type_name,
                                                      const dap::LaunchConfig& config) {
  const auto registry = dap::default_adapter_registry();
  const auto* spec = dap::adapter_registry_get(registry, type_name);
  if (!spec)
    return std::unexpected("debug adapter type '" + type_name + "' is not registered");
  auto words = dap::split_words(spec->command_line());
  if (words.empty())
    return std::unexpected(std::string("empty adapter command"));
  const std::string not_found = "failed to spawn debug adapter: program not found";
  // With a runtime, the script is found on PATH and handed over as an absolute path.
  if (spec->runtime && words.size() > 1) {
    auto script = find_program(words[1]);
    if (!script)
      return std::unexpected(not_found);
    words[1] = *script;
  }
  auto program = find_program(words[0]);
  if (!program)
    return std::unexpected(not_found);
  process::Command cmd{.program = *program,
                       .args = std::vector<std::string>(words.begin() + 1, words.end())};
  cmd.stdin_mode = process::Stdio::pipe;
  cmd.stdout_mode = process::Stdio::pipe;
  cmd.stderr_mode = process::Stdio::null;
  auto child = process::Child::spawn(cmd);
  if (!child)
    return std::unexpected(child.error().code == ENOENT
                               ? not_found
                               : "failed to spawn debug adapter: " + child.error().message());
  UniqueFd in = child->take_stdin();
  UniqueFd out = child->take_stdout();
  auto client = std::make_shared<dap::DapClient>(std::move(*child), std::move(in), std::move(out));
  client->start_reader(app.runtime().io().get_executor());
  auto fail = [&](std::string text) -> std::expected<Started, std::string> {
    client->kill();
    return std::unexpected(std::move(text));
  };

  auto init = client->send_request(dap::DapCommand::initialize, dap::initialize_arguments(),
                                   dap::Clock::now() + kAdapterBound);
  if (!init)
    return fail(init.error());
  // "launch", then "initialized" or the launch answer (whichever comes first), then
  // "configurationDone"; adapters that answer "launch" only after "configurationDone" start too.
  // The launch goes out before the capabilities are decoded, so the adapter starts the debuggee
  // meanwhile; capabilities it cannot read still fail the start and kill the adapter's group.
  const auto launch_deadline = dap::Clock::now() + kAdapterBound; // its write and first answer
  auto launch =
      client->post_request(dap::DapCommand::launch, dap::launch_arguments(config), launch_deadline);
  if (!launch)
    return fail(launch.error());
  if (!init->body.is_null()) {
    auto caps = dap::Capabilities::read(init->body);
    if (!caps)
      return fail(caps.error());
    client->set_capabilities(std::move(*caps));
  }
  if (!client->wait_initialized_or(*launch, launch_deadline))
    return fail("debug adapter did not answer launch within 30 s");
  if (client->ready(*launch)) {
    auto answered = client->await(*launch, dap::DapCommand::launch, dap::Clock::now());
    if (!answered)
      return fail(answered.error());
    launch = nullptr;
  }
  auto done = client->send_request(dap::DapCommand::configuration_done, json::Value(),
                                   dap::Clock::now() + kAdapterBound);
  if (!done)
    return fail(done.error());
  if (*launch) {
    auto answered =
        client->await(*launch, dap::DapCommand::launch, dap::Clock::now() + kAdapterBound);
    if (!answered)
      return fail(answered.error());
  }

  const std::uint32_t id = store.take_id();
  client->set_event_handler(emit_dap_event(app, id));
  Started started{id, client->capabilities()};
  std::shared_ptr<dap::DapClient> replaced;
  {
    std::lock_guard lock(store.mutex);
    auto& slot = store.clients[id];
    replaced = std::move(slot);
    slot = std::move(client);
  }
  return started;
}

Reply dap_start_adapter(Call& call) {
  auto store = TARN_TRY(call.state<DapClientStore>("state"));
  auto type_name = TARN_TRY(decode_arg_string(call, "typeName"));
  auto config = TARN_TRY(decode_arg_with<dap::LaunchConfig>(
      call, "config", [](const json::Value& v) { return dap::LaunchConfig::from_value(v); }));
  auto started = start_dap_adapter(call.app(), *store, type_name, config);
  if (!started)
    return std::unexpected(started.error());
  return reply_with([&](json::Writer& w) {
    w.begin_object().key("adapterId").unsigned_int(started->id).key("capabilities");
    std::string caps;
    started->capabilities.write(caps);
    w.raw(caps).end_object();
  });
}

Reply dap_stop_adapter(Call& call) {
  auto store = TARN_TRY(call.state<DapClientStore>("state"));
  auto id = TARN_TRY(decode_arg_u32(call, "adapterId"));
  std::shared_ptr<dap::DapClient> client;
  {
    std::lock_guard lock(store->mutex);
    auto it = store->clients.find(id);
    if (it == store->clients.end())
      return std::unexpected("DAP adapter " + std::to_string(id) + " not found");
    client = std::move(it->second);
    store->clients.erase(it);
  }
  const auto deadline = dap::Clock::now() + kStopBound;
  (void)client->send_request(dap::DapCommand::disconnect,
                             json::Value::object({{"terminateDebuggee", true}}), deadline);
  client->abort_reader();
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - dap::Clock::now());
  (void)client->waiter().wait_for(std::max(left, std::chrono::milliseconds(0)));
  client->kill();
  return reply_null();
}

// An integer member of the arguments in the signed 64-bit range, or none.
std::optional<std::int64_t> int_arg(const json::Value& args, const char* key) {
  if (!args.is_object())
    return std::nullopt;
  auto it = args.find(key);
  if (it == args.end())
    return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned())
    return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return std::nullopt;
}

template <class T> Reply list_reply(dap::DapResult<std::vector<T>> r) {
  if (!r)
    return std::unexpected(std::move(r.error()));
  return reply_value(T::write_list(std::move(*r)));
}

Reply control_reply(dap::DapResult<void> r) {
  if (!r)
    return std::unexpected(std::move(r.error()));
  return reply_null();
}

Reply dap_send_request(Call& call) {
  auto store = TARN_TRY(call.state<DapClientStore>("state"));
  auto id = TARN_TRY(decode_arg_u32(call, "adapterId"));
  auto command = TARN_TRY(decode_arg_string(call, "command"));
  auto arguments = TARN_TRY(decode_arg_opt_json(call, "arguments"));
  auto client = store->find(id);
  if (!client)
    return std::unexpected("DAP adapter " + std::to_string(id) + " not found");
  const json::Value args = arguments.value_or(json::Value());
  auto thread = [&]() -> std::expected<std::int64_t, std::string> {
    if (auto n = int_arg(args, "threadId"))
      return *n;
    return std::unexpected(std::string("missing threadId"));
  };
  if (command == "continue")
    return control_reply(client->continue_thread(TARN_TRY(thread())));
  if (command == "next")
    return control_reply(client->next(TARN_TRY(thread())));
  if (command == "stepIn")
    return control_reply(client->step_in(TARN_TRY(thread())));
  if (command == "stepOut")
    return control_reply(client->step_out(TARN_TRY(thread())));
  if (command == "pause")
    return control_reply(client->pause(TARN_TRY(thread())));
  if (command == "stackTrace")
    return list_reply(client->stack_trace(TARN_TRY(thread())));
  if (command == "scopes") {
    auto frame = int_arg(args, "frameId");
    if (!frame)
      return std::unexpected(std::string("missing frameId"));
    return list_reply(client->scopes(*frame));
  }
  if (command == "variables") {
    auto ref = int_arg(args, "variablesReference");
    if (!ref)
      return std::unexpected(std::string("missing variablesReference"));
    return list_reply(client->variables(*ref));
  }
  if (command == "threads")
    return list_reply(client->threads());
  if (command == "evaluate") {
    const json::Value* e = nullptr;
    if (args.is_object() && args.contains("expression"))
      e = &args.at("expression");
    if (!e || !e->is_string())
      return std::unexpected(std::string("missing expression"));
    auto r = client->evaluate(e->get<std::string>(), int_arg(args, "frameId"));
    if (!r)
      return std::unexpected(std::move(r.error()));
    return reply_with(
        [&](json::Writer& w) { w.begin_object().key("result").string(*r).end_object(); });
  }
  if (command == "setBreakpoints") {
    const json::Value* path = nullptr;
    if (args.is_object() && args.contains("source") && args.at("source").is_object() &&
        args.at("source").contains("path"))
      path = &args.at("source").at("path");
    if (!path || !path->is_string())
      return std::unexpected(std::string("missing source.path"));
    const json::Value* bps = args.contains("breakpoints") ? &args.at("breakpoints") : nullptr;
    auto list = dap::SourceBreakpoint::read_list(bps);
    if (!list)
      return std::unexpected(std::move(list.error()));
    return list_reply(client->set_breakpoints(
        path->get<std::string>(), list->value_or(std::vector<dap::SourceBreakpoint>{})));
  }
  return std::unexpected("unsupported DAP command: " + command);
}

// ---------------------------------------------------------------------------------------------
// The raw pipe: bytes in and out, no framing.

constexpr auto kRawWriteBound = std::chrono::seconds(5);
constexpr auto kExitCodeWait = std::chrono::seconds(2);

std::string raw_not_found(std::uint32_t id) {
  return "Debug adapter " + std::to_string(id) + " not found";
}

void emit_chunk(App& app, const char* event, std::uint32_t id, std::string_view bytes) {
  std::string payload;
  json::Writer w(payload);
  w.begin_object().key("adapter_id").unsigned_int(id).key("data").string(utf8_lossy(bytes));
  w.end_object();
  app.emit_event_json(event, payload);
}

void name_thread(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

// Forwards standard output; at its end reports the exit code of a process that ended by itself
// (waiting up to 2 s for it), or null after a kill, a signal or a process that still runs.
void output_reader(App& app, std::shared_ptr<DebugAdapterStore> store, UniqueFd fd,
                   std::uint32_t id, process::Waiter waiter) {
  name_thread("debug-out-" + std::to_string(id));
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    emit_chunk(app, "debug-output", id, std::string_view(buf, static_cast<std::size_t>(n)));
  }
  fd.reset();
  const auto status = waiter.wait_for(kExitCodeWait);
  bool present;
  {
    std::lock_guard lock(store->mutex);
    present = store->adapters.contains(id);
  }
  std::string payload;
  json::Writer w(payload);
  w.begin_object().key("adapter_id").unsigned_int(id).key("exit_code");
  if (present && status && status->signal == 0)
    w.signed_int(static_cast<std::int32_t>(status->code));
  else
    w.null();
  w.end_object();
  app.emit_event_json("debug-exit", payload);
}

void error_reader(App& app, UniqueFd fd, std::uint32_t id) {
  name_thread("debug-err-" + std::to_string(id));
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += 4096)
      emit_chunk(app, "debug-error", id,
                 std::string_view(buf + at, std::min<std::size_t>(4096, n - at)));
  }
}

Reply debug_spawn_adapter(Call& call) {
  App& app = call.app();
  auto store = TARN_TRY(call.state<DebugAdapterStore>("state"));
  auto executable = TARN_TRY(decode_arg_string(call, "executable"));
  auto args = TARN_TRY(decode_arg_opt_string_list(call, "args"));
  auto cwd = TARN_TRY(decode_arg_opt_string(call, "cwd"));
  auto env = TARN_TRY(decode_arg_opt_string_map(call, "env"));
  process::Command cmd{.program = executable, .args = args.value_or(std::vector<std::string>{})};
  struct stat st;
  if (cwd && !cwd->empty() && ::stat(cwd->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    cmd.cwd = *cwd;
  if (env) {
    std::map<std::string, std::string> sorted(env->begin(), env->end());
    for (auto& [k, v] : sorted)
      cmd.env.emplace_back(k, v);
  }
  cmd.stdin_mode = process::Stdio::pipe;
  cmd.stdout_mode = process::Stdio::pipe;
  cmd.stderr_mode = process::Stdio::pipe;
  auto child = process::Child::spawn(cmd);
  if (!child)
    return std::unexpected("Failed to spawn debug adapter '" + executable +
                           "': " + child.error().message());
  UniqueFd in = child->take_stdin();
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  const process::Waiter waiter = child->waiter();
  auto adapter = std::make_shared<RawAdapter>(std::move(*child));
  adapter->in = process::PeerInput(std::move(in));
  ::fcntl(adapter->in.get(), F_SETFL, ::fcntl(adapter->in.get(), F_GETFL) | O_NONBLOCK);
  const std::uint32_t id = store->take_id();
  std::shared_ptr<RawAdapter> replaced;
  {
    std::lock_guard lock(store->mutex);
    auto& slot = store->adapters[id];
    replaced = std::move(slot);
    slot = adapter;
  }
  std::thread(output_reader, std::ref(app), store, std::move(out), id, waiter).detach();
  std::thread(error_reader, std::ref(app), std::move(err), id).detach();
  return reply_unsigned(id);
}

// Writes all of `data` to the adapter, giving up after the bound or at once when the adapter has
// ended; the error text is the system's.
std::expected<void, std::string> write_bounded(RawAdapter& adapter, std::string_view data) {
  auto ok = adapter.in.write(data, std::chrono::steady_clock::now() + kRawWriteBound,
                             adapter.child.waiter().exit_fd());
  if (ok)
    return {};
  return std::unexpected(ok.error() == ETIMEDOUT ? std::string("write timed out")
                                                 : process::os_error_text(ok.error()));
}

Reply debug_send(Call& call) {
  auto store = TARN_TRY(call.state<DebugAdapterStore>("state"));
  auto id = TARN_TRY(decode_arg_u32(call, "adapterId"));
  auto data = TARN_TRY(decode_arg_string(call, "data"));
  std::shared_ptr<RawAdapter> adapter;
  {
    std::lock_guard lock(store->mutex);
    auto it = store->adapters.find(id);
    if (it == store->adapters.end())
      return std::unexpected(raw_not_found(id));
    adapter = it->second;
  }
  std::lock_guard write(adapter->write_mutex);
  if (auto ok = write_bounded(*adapter, data); !ok)
    return std::unexpected("Failed to write to debug adapter " + std::to_string(id) + ": " +
                           ok.error());
  return reply_null();
}

Reply debug_kill(Call& call) {
  auto store = TARN_TRY(call.state<DebugAdapterStore>("state"));
  auto id = TARN_TRY(decode_arg_u32(call, "adapterId"));
  std::shared_ptr<RawAdapter> adapter;
  {
    std::lock_guard lock(store->mutex);
    auto it = store->adapters.find(id);
    if (it == store->adapters.end())
      return std::unexpected(raw_not_found(id));
    adapter = std::move(it->second);
    store->adapters.erase(it);
  }
  // Terminating is SIGKILL to the adapter's tree, then the wait. The kill comes first, so that a
  // write in progress ends with the adapter instead of holding the input for its bound.
  auto killed = adapter->child.kill_tree();
  {
    std::lock_guard write(adapter->write_mutex);
    adapter->in.reset();
  }
  if (!killed)
    return std::unexpected("Failed to kill debug adapter " + std::to_string(id) + ": " +
                           process::os_error_text(killed.error()));
  (void)adapter->child.wait();
  return reply_null();
}

Reply debug_list_adapters(Call& call) {
  auto store = TARN_TRY(call.state<DebugAdapterStore>("state"));
  std::lock_guard lock(store->mutex);
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& [id, adapter] : store->adapters)
      w.unsigned_int(id);
    w.end_array();
  });
}

} // namespace

void register_debug(CommandTable& table, App& app) {
  app.states().manage(std::make_shared<DebugAdapterStore>());
  app.states().manage(std::make_shared<DapClientStore>());
  table.sync("debug_spawn_adapter", debug_spawn_adapter);
  table.sync("debug_send", debug_send);
  table.sync("debug_kill", debug_kill);
  table.sync("debug_list_adapters", debug_list_adapters);
  table.async("dap_start_adapter", dap_start_adapter);
  table.async("dap_stop_adapter", dap_stop_adapter);
  table.async("dap_send_request", dap_send_request);
  table.sync("dap_get_launch_configs", dap_get_launch_configs);
  table.sync("dap_get_adapter_registry", dap_get_adapter_registry);
}

} // namespace tarn::app::commands
