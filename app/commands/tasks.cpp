// The tasks command module: the workspace task commands (tasks.json and detected tasks) and the
// task runner. A task is a program (or a command line for `sh -c`)
// whose standard output and standard error are forwarded as "task-output" events by two pump
// threads; the stdout pump announces the end with one "task-exit".
#include <pthread.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/log.hpp"
#include "tarn/nul_text.hpp"
#include "tarn/process/process.hpp"
#include "tarn/tasks/tasks.hpp"
#include "tarn/utf8.hpp"

namespace tarn::app::commands {
namespace {

struct TaskProcess {
  process::Waiter waiter; // the shared exit status; the process itself goes to the reaper
};

// The module's state: the started tasks by id, and the id counter, each behind its own lock.
struct TaskProcessStore {
  std::mutex processes_mu;
  std::unordered_map<std::uint32_t, TaskProcess> processes;
  std::mutex next_id_mu;
  std::uint32_t next_id = 1;
};

// POSIX single-quoting for `sh -c`: every argument quoted, ' written as '\''.
std::string shell_quote(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

void emit_task_output(App& app, std::uint32_t id, std::string_view bytes, const char* stream) {
  std::string payload;
  json::Writer w(payload);
  w.begin_object().key("task_id").unsigned_int(id);
  w.key("data").string(utf8_lossy(bytes));
  w.key("stream").string(stream);
  w.end_object();
  app.emit_event_json("task-output", payload);
}

// Reads the pipe to its end, emitting each read as one chunk decoded on its own.
void pump(App& app, std::uint32_t id, UniqueFd fd, std::size_t chunk, const char* stream) {
  std::vector<char> buf(chunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    emit_task_output(app, id, std::string_view(buf.data(), static_cast<std::size_t>(n)), stream);
  }
}

void pump_task_stdout(std::shared_ptr<TaskProcessStore> store, App& app, UniqueFd fd,
                      std::uint32_t id) {
  pump(app, id, std::move(fd), 8192, "stdout");
  std::optional<process::Waiter> waiter;
  {
    std::lock_guard lock(store->processes_mu);
    if (auto it = store->processes.find(id); it != store->processes.end())
      waiter = it->second.waiter;
  }
  // The wait runs outside the lock on the shared status, so it never races task_kill.
  std::optional<int> code;
  if (waiter)
    code = waiter->wait().code;
  std::string payload;
  json::Writer w(payload);
  w.begin_object().key("task_id").unsigned_int(id).key("exit_code");
  if (code)
    w.signed_int(*code);
  else
    w.null();
  w.end_object();
  app.emit_event_json("task-exit", payload);
}

void start_thread(const char* name, std::thread t) {
  pthread_setname_np(t.native_handle(), name);
  t.detach();
}

Reply task_spawn(Call& call) {
  auto command = TARN_TRY(decode_arg_string(call, "command"));
  auto args =
      TARN_TRY(decode_arg_opt_string_list(call, "args")).value_or(std::vector<std::string>{});
  auto cwd = TARN_TRY(decode_arg_opt_string(call, "cwd"));
  auto env = TARN_TRY(decode_arg_opt_string_map(call, "env"));
  auto shell = TARN_TRY(decode_arg_opt_bool(call, "shell"));
  auto store = TARN_TRY(call.state<TaskProcessStore>("state"));

  process::Command cmd;
  if (shell == false) {
    cmd.program = command;
    cmd.args = std::move(args);
  } else {
    // The command text is the caller's command line; each argument is quoted so that it arrives
    // as one word and is never run.
    std::string text = command;
    for (const auto& a : args)
      text += " " + shell_quote(a);
    cmd.program = "sh";
    cmd.args = {"-c", std::move(text)};
  }
  // A folder holding a NUL goes to the spawn, which refuses it; the look-up here would see it
  // cut short and could pass it over for the core's own folder.
  std::error_code ec;
  if (cwd && !cwd->empty() && (holds_nul(*cwd) || std::filesystem::is_directory(*cwd, ec)))
    cmd.cwd = *cwd;
  if (env)
    for (auto& [k, v] : *env)
      cmd.env.emplace_back(k, v);
  auto child = process::Child::spawn(cmd);
  if (!child)
    return std::unexpected("Failed to spawn task '" + command + "': " + child.error().message());

  std::uint32_t id;
  {
    std::lock_guard lock(store->next_id_mu);
    id = store->next_id++;
  }
  {
    std::lock_guard lock(store->processes_mu);
    store->processes.insert_or_assign(id, TaskProcess{child->waiter()});
  }
  App& app = call.app();
  start_thread("tarn-task-out",
               std::thread(pump_task_stdout, store, std::ref(app), child->take_stdout(), id));
  start_thread("tarn-task-err", std::thread([&app, fd = child->take_stderr(), id]() mutable {
                 pump(app, id, std::move(fd), 4096, "stderr");
               }));
  return reply_unsigned(id);
}

Reply task_list(Call& call) {
  auto store = TARN_TRY(call.state<TaskProcessStore>("state"));
  std::lock_guard lock(store->processes_mu);
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& [id, _] : store->processes)
      w.unsigned_int(id);
    w.end_array();
  });
}

Reply task_kill(Call& call) {
  auto id = TARN_TRY(decode_arg_u32(call, "taskId"));
  auto store = TARN_TRY(call.state<TaskProcessStore>("state"));
  std::lock_guard lock(store->processes_mu);
  auto it = store->processes.find(id);
  if (it == store->processes.end())
    return std::unexpected("Task " + std::to_string(id) + " not found");
  TaskProcess task = std::move(it->second);
  store->processes.erase(it);
  // Only the task's own process; an already ended one counts as killed.
  if (auto r = task.waiter.kill(); !r)
    return std::unexpected("Failed to kill task " + std::to_string(id) + ": " +
                           process::os_error_text(r.error()));
  task.waiter.wait();
  return reply_null();
}

Reply tasks_parse_config(Call& call) {
  auto workspace = TARN_TRY(decode_arg_string(call, "workspace"));
  const auto path = std::filesystem::path(workspace) / ".vscode" / "tasks.json";
  if (holds_nul(workspace))
    return std::unexpected(tasks::TasksError{
        "failed to read tasks.json at " + utf8_lossy(path.string()), std::string(kPathNulText)}
                               .message());
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found)
    return std::string("[]");
  auto parsed = tasks::parse_tasks_json(path);
  if (!parsed)
    return std::unexpected(parsed.error().message());
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& t : *parsed) {
      w.begin_object().key("label").string(t.label);
      w.key("task_type").string(tasks::to_text(t.task_type));
      w.key("command").string(t.command).key("args").begin_array();
      for (const auto& a : t.args)
        w.string(a);
      w.end_array().key("group");
      if (t.group == tasks::TaskGroup::Build)
        w.string("build");
      else if (t.group == tasks::TaskGroup::Test)
        w.string("test");
      else
        w.null();
      w.end_object();
    }
    w.end_array();
  });
}

Reply tasks_detect(Call& call) {
  auto workspace = TARN_TRY(decode_arg_string(call, "workspace"));
  const std::filesystem::path dir(workspace);
  std::vector<tasks::ResolvedTask> found;
  for (auto provider :
       {tasks::detect_npm_scripts, tasks::detect_cargo_tasks, tasks::detect_make_targets}) {
    auto r = provider(dir);
    if (!r) {
      log::warn("tarn_lib::commands::tasks", "task detection error: {}", r.error().message());
      continue;
    }
    for (auto& t : *r)
      found.push_back(std::move(t));
  }
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& t : found) {
      w.begin_object().key("label").string(t.label);
      w.key("task_type").string(tasks::to_text(t.task_type));
      w.key("command").string(t.command_line());
      w.key("source").string(tasks::to_text(t.source));
      w.end_object();
    }
    w.end_array();
  });
}

} // namespace

void register_tasks(CommandTable& table, App& app) {
  app.states().manage(std::make_shared<TaskProcessStore>());
  table.sync("tasks_parse_config", tasks_parse_config);
  table.sync("tasks_detect", tasks_detect);
  table.sync("task_spawn", task_spawn);
  table.sync("task_list", task_list);
  table.sync("task_kill", task_kill);
}

} // namespace tarn::app::commands
