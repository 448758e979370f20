// The terminal command module: streamed terminal sessions (a shell on a pseudo-terminal whose
// output is pushed as "terminal-data" events as it arrives, ended by one "terminal-exit"), and
// the shell discovery commands with the shell rules behind them.
#include <pthread.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <unicode/unistr.h>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "commands/data_dirs.hpp"
#include "commands/shell_rules.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/ascii.hpp"
#include "tarn/process/process.hpp"
#include "tarn/pty/pty.hpp"
#include "tarn/terminal/shells.hpp"
#include "tarn/utf8.hpp"

namespace tarn::app::commands {
namespace terminal {

namespace tt = tarn::terminal;

std::string default_shell_path() {
  return tt::detect_default_shell();
}

bool is_git_bash_path(std::string_view path) {
  std::string text(path);
  for (char& c : text)
    if (c == '/')
      c = '\\';
  std::string lower;
  icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(lower);
  return lower.ends_with("\\git\\bin\\bash.exe") || lower.ends_with("\\git\\usr\\bin\\bash.exe");
}

std::optional<std::string> find_git_bash() {
  std::vector<std::string> candidates;
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
    const char* base = std::getenv(var);
    if (!base)
      continue;
    for (const char* rel : {"Git/bin/bash.exe", "Git/usr/bin/bash.exe", "Programs/Git/bin/bash.exe",
                            "Programs/Git/usr/bin/bash.exe"})
      candidates.push_back(std::string(base) + "/" + rel);
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    for (;;) {
      const auto colon = rest.find(':');
      candidates.push_back(std::string(rest.substr(0, colon)) + "/bash.exe");
      if (colon == std::string_view::npos)
        break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& c : candidates) {
    struct stat st;
    if (::lstat(c.c_str(), &st) == 0 && is_git_bash_path(c))
      return c;
  }
  return std::nullopt;
}

std::optional<std::string> home_dir() {
  if (auto v = tt::env_text("USERPROFILE"))
    return v;
  return tt::env_text("HOME");
}

} // namespace terminal

namespace {

namespace tt = tarn::terminal;

// get_available_shells: Git Bash first (when found), then the PATH table.
constexpr std::pair<std::string_view, std::string_view> kPathShells[] = {
    {"PowerShell", "powershell.exe"},
    {"PowerShell Core", "pwsh.exe"},
    {"Command Prompt", "cmd.exe"},
    {"WSL", "wsl.exe"},
};

Reply get_available_shells(Call&) {
  const std::string def = terminal::default_shell_path();
  std::vector<std::pair<std::string, std::string>> found;
  if (auto git = terminal::find_git_bash())
    found.emplace_back("Git Bash", *git);
  for (const auto& [name, exe] : kPathShells)
    if (auto path = tt::find_table_executable(exe))
      found.emplace_back(std::string(name), *path);
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& [name, path] : found) {
      w.begin_object();
      w.key("name").string(name);
      w.key("path").string(path);
      w.key("is_default").boolean(tarn::ascii_iequal(path, def));
      w.end_object();
    }
    w.end_array();
  });
}

Reply check_shell_exists(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  struct stat st;
  if (!path.empty() && ::stat(path.c_str(), &st) == 0)
    return reply_bool(true);
  return reply_bool(tt::find_in_path(path).has_value());
}

Reply get_default_shell(Call&) {
  return reply_string(terminal::default_shell_path());
}

Reply get_shell(Call&) {
  if (auto shell = tt::env_text("SHELL"))
    return reply_string(*shell);
  return reply_string(terminal::default_shell_path());
}

Reply env_shell(Call&) {
  if (auto shell = tt::env_text("SHELL"))
    return reply_string(*shell);
  if (auto comspec = tt::env_text("COMSPEC"))
    return reply_string(*comspec);
  return reply_string("/bin/sh");
}

Reply terminal_detect_shell(Call&) {
  return reply_string(tt::detect_default_shell());
}

Reply terminal_get_profiles(Call&) {
  const auto profiles = tt::detect_profiles();
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& p : profiles) {
      w.begin_object();
      w.key("name").string(p.name);
      w.key("shell_path").string(p.shell_path);
      w.key("args").begin_array();
      for (const auto& a : p.args)
        w.string(a);
      w.end_array();
      w.key("icon").string(p.icon);
      w.key("color");
      if (p.color)
        w.string(*p.color);
      else
        w.null();
      w.end_object();
    }
    w.end_array();
  });
}

// ---- streamed sessions

struct TerminalSession {
  pty::Writer writer;
  pty::Pty master;
  process::Child child;
};

// The module's state: the live sessions by id, and the id counter, each behind its own lock.
struct TerminalStore {
  std::mutex sessions_mu;
  std::unordered_map<std::uint32_t, TerminalSession> sessions;
  std::mutex next_id_mu;
  std::uint32_t next_id = 1;
};

std::string not_found(std::uint32_t id) {
  return "Terminal " + std::to_string(id) + " not found";
}

std::string file_name(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void emit_terminal_exit(App& app, std::uint32_t id, int exit_code) {
  std::string payload;
  json::Writer w(payload);
  w.begin_object().key("terminal_id").unsigned_int(id).key("exit_code").signed_int(exit_code);
  w.end_object();
  app.emit_event_json("terminal-exit", payload);
}

// How long the reader waits, after the output has ended, for the shell's exit status.
constexpr auto kExitStatusWait = std::chrono::seconds(2);

void terminal_reader_loop(App& app, pty::Reader reader, process::Waiter waiter,
                          std::shared_ptr<TerminalStore> store, std::uint32_t id) {
  std::vector<char> buf(8192);
  for (;;) {
    auto n = reader.read(buf.data(), buf.size());
    if (!n || *n == 0)
      break;
    // Each chunk is decoded on its own: a character split across reads gives two U+FFFD.
    std::string payload;
    json::Writer w(payload);
    w.begin_object().key("terminal_id").unsigned_int(id);
    w.key("data").string(utf8_lossy(std::string_view(buf.data(), *n)));
    w.end_object();
    app.emit_event_json("terminal-data", payload);
  }
  // A shell that has just exited may not have been reaped at the end of its output; wait a
  // little (outside the lock) so its status is not mistaken for "still running".
  const auto status = waiter.wait_for(kExitStatusWait);
  int exit_code = 0;
  {
    std::optional<TerminalSession> removed;
    std::lock_guard lock(store->sessions_mu);
    if (auto it = store->sessions.find(id); it != store->sessions.end()) {
      exit_code = status && !status->success() ? 1 : 0;
      removed.emplace(std::move(it->second));
      store->sessions.erase(it);
    }
  }
  emit_terminal_exit(app, id, exit_code);
}

std::expected<std::uint32_t, std::string>
spawn_terminal(App& app, const std::shared_ptr<TerminalStore>& store,
               std::optional<std::string> shell_arg, std::optional<std::vector<std::string>> args,
               std::optional<std::string> cwd,
               std::optional<std::unordered_map<std::string, std::string>> env,
               std::optional<std::uint16_t> cols, std::optional<std::uint16_t> rows) {
  auto pty = pty::Pty::open({rows.value_or(24), cols.value_or(80)});
  if (!pty)
    return std::unexpected("Failed to open PTY: " + process::os_error_text(pty.error()));

  std::string shell = shell_arg ? *shell_arg : terminal::default_shell_path();
  if (tarn::ascii_iequal(file_name(shell), "bash.exe") && !terminal::is_git_bash_path(shell))
    if (auto git = terminal::find_git_bash())
      shell = *git;

  process::Command cmd{.program = shell};
  if (args) {
    cmd.args = std::move(*args);
  } else {
    const std::string name = file_name(shell);
    if (name == "sh" || name == "zsh" || name == "bash" || name == "fish")
      cmd.args = {"-l"};
  }
  cmd.env = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"TERM_PROGRAM", "TARN"}};
  auto copy = [&](const char* name) {
    auto v = tt::env_text(name);
    if (v)
      cmd.env.emplace_back(name, *v);
    return v;
  };
  const auto home = copy("HOME");
  if (auto profile = copy("USERPROFILE"); profile && !home)
    cmd.env.emplace_back("HOME", *profile);
  for (const char* name : {"USERNAME", "APPDATA", "LOCALAPPDATA", "HOMEDRIVE", "HOMEPATH",
                           "COMSPEC", "SystemRoot", "PATH", "LANG"})
    copy(name);
  if (env)
    for (auto& [k, v] : *env)
      cmd.env.emplace_back(k, v);
  std::error_code ec;
  if (cwd && !cwd->empty() && std::filesystem::is_directory(*cwd, ec))
    cmd.cwd = *cwd;
  else
    cmd.cwd = terminal::home_dir();

  auto child = pty->spawn(cmd);
  if (!child)
    return std::unexpected("Failed to spawn shell '" + shell + "': " + child.error().message());
  auto writer = pty->take_writer();
  if (!writer)
    return std::unexpected("Failed to get PTY writer: " + process::os_error_text(writer.error()));
  auto reader = pty->reader();
  if (!reader)
    return std::unexpected("Failed to get PTY reader: " + process::os_error_text(reader.error()));

  std::uint32_t id;
  {
    std::lock_guard lock(store->next_id_mu);
    id = store->next_id++;
  }
  process::Waiter waiter = child->waiter();
  {
    std::lock_guard lock(store->sessions_mu);
    store->sessions.emplace(
        id, TerminalSession{std::move(*writer), std::move(*pty), std::move(*child)});
  }
  std::thread t(terminal_reader_loop, std::ref(app), std::move(*reader), std::move(waiter), store,
                id);
  pthread_setname_np(t.native_handle(), "tarn-terminal");
  t.detach();
  return id;
}

Reply terminal_spawn(Call& call) {
  auto shell = TARN_TRY(decode_arg_opt_string(call, "shell"));
  auto args = TARN_TRY(decode_arg_opt_string_list(call, "args"));
  auto cwd = TARN_TRY(decode_arg_opt_string(call, "cwd"));
  auto env = TARN_TRY(decode_arg_opt_string_map(call, "env"));
  auto cols = TARN_TRY(decode_arg_opt_u16(call, "cols"));
  auto rows = TARN_TRY(decode_arg_opt_u16(call, "rows"));
  auto store = TARN_TRY(call.state<TerminalStore>("state"));
  auto id = TARN_TRY(spawn_terminal(call.app(), store, std::move(shell), std::move(args),
                                    std::move(cwd), std::move(env), cols, rows));
  return reply_unsigned(id);
}

Reply terminal_write(Call& call) {
  auto id = TARN_TRY(decode_arg_u32(call, "terminalId"));
  auto data = TARN_TRY(decode_arg_string(call, "data"));
  auto store = TARN_TRY(call.state<TerminalStore>("state"));
  std::lock_guard lock(store->sessions_mu);
  auto it = store->sessions.find(id);
  if (it == store->sessions.end())
    return std::unexpected(not_found(id));
  if (auto r = it->second.writer.write(data); !r)
    return std::unexpected("Failed to write to terminal " + std::to_string(id) + ": " +
                           process::os_error_text(r.error()));
  return reply_null();
}

Reply terminal_resize(Call& call) {
  auto id = TARN_TRY(decode_arg_u32(call, "terminalId"));
  auto cols = TARN_TRY(decode_arg_u16(call, "cols"));
  auto rows = TARN_TRY(decode_arg_u16(call, "rows"));
  auto store = TARN_TRY(call.state<TerminalStore>("state"));
  std::lock_guard lock(store->sessions_mu);
  auto it = store->sessions.find(id);
  if (it == store->sessions.end())
    return std::unexpected(not_found(id));
  if (auto r = it->second.master.resize({rows, cols}); !r)
    return std::unexpected("Failed to resize terminal " + std::to_string(id) + ": " +
                           process::os_error_text(r.error()));
  return reply_null();
}

Reply terminal_kill(Call& call) {
  auto id = TARN_TRY(decode_arg_u32(call, "terminalId"));
  auto store = TARN_TRY(call.state<TerminalStore>("state"));
  std::lock_guard lock(store->sessions_mu);
  auto it = store->sessions.find(id);
  if (it == store->sessions.end())
    return std::unexpected(not_found(id));
  TerminalSession session = std::move(it->second);
  store->sessions.erase(it);
  // Only the shell is killed; releasing the terminal below hangs up the rest of its session.
  auto killed = session.child.kill();
  session.master.release();
  if (!killed)
    return std::unexpected("Failed to kill terminal " + std::to_string(id) + ": " +
                           process::os_error_text(killed.error()));
  return reply_null();
}

Reply terminal_get_pid(Call& call) {
  auto id = TARN_TRY(decode_arg_u32(call, "terminalId"));
  auto store = TARN_TRY(call.state<TerminalStore>("state"));
  std::lock_guard lock(store->sessions_mu);
  auto it = store->sessions.find(id);
  if (it == store->sessions.end())
    return std::unexpected(not_found(id));
  return reply_unsigned(static_cast<std::uint32_t>(it->second.child.pid()));
}

// ---- zsh integration

// The folder of the executable (the resource directory).
std::expected<std::filesystem::path, std::string> resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected(std::string("unknown path"));
  return exe.parent_path();
}

std::filesystem::path integration_dir(const std::filesystem::path& resources) {
  return resources / "shell-integration";
}

// The directory text inside the files' double quotes: \, ", $ and backquote are escaped so the
// path stays literal; a control character cannot be written safely at all.
std::expected<std::string, std::string> quoted_dir_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return std::unexpected(
          std::string("integration directory path contains a control character"));
    if (c == '\\' || c == '"' || c == '$' || c == '`')
      out += '\\';
    out += c;
  }
  return out;
}

std::string test_block(const std::string& d, const char* script, const char* inside = "") {
  const std::string path = "\"" + d + "/" + script + "\"";
  return std::string("if [[ -f ") + path + " ]]; then\n" + inside + "    . " + path + "\nfi\n";
}

// Rewrites the file in place (truncating it), so an unwritable file fails the call.
std::expected<void, std::string> write_in_place(const std::filesystem::path& path,
                                                const std::string& content) {
  errno = 0;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f)
    return std::unexpected(process::os_error_text(errno ? errno : EIO));
  f << content;
  f.close();
  if (!f)
    return std::unexpected(process::os_error_text(errno ? errno : EIO));
  return {};
}

Reply setup_zsh_dotdir(Call&) {
  auto data = resolve_app_data_dir();
  if (!data)
    return std::unexpected("Failed to get app data dir: " + data.error());
  const auto zdotdir = *data / "zsh-integration";
  std::error_code ec;
  std::filesystem::create_directories(zdotdir, ec);
  if (ec)
    return std::unexpected("Failed to create zdotdir: " + process::os_error_text(ec.value()));
  auto resources = resource_dir();
  if (!resources)
    return std::unexpected("Failed to get resource dir: " + resources.error());
  auto d = quoted_dir_text(utf8_lossy(integration_dir(*resources).string()));
  if (!d)
    return std::unexpected("Failed to write .zshrc: " + d.error());
  const std::string header = "# TARN Shell Integration - Auto-generated\n";
  const std::string user_zdotdir = "USER_ZDOTDIR=\"${ZDOTDIR:-$HOME}\"\n";
  const std::pair<const char*, std::string> files[] = {
      {".zshrc",
       header + "VSCODE_SHELL_INTEGRATION=1\nVSCODE_INJECTION=1\n" +
           test_block(*d, "shellIntegration-rc.zsh", "    USER_ZDOTDIR=\"${ZDOTDIR:-$HOME}\"\n")},
      {".zshenv", header + user_zdotdir + test_block(*d, "shellIntegration-env.zsh")},
      {".zprofile", header + test_block(*d, "shellIntegration-profile.zsh")},
      {".zlogin", header + test_block(*d, "shellIntegration-login.zsh")},
  };
  for (const auto& [name, content] : files)
    if (auto r = write_in_place(zdotdir / name, content); !r)
      return std::unexpected(std::string("Failed to write ") + name + ": " + r.error());
  return reply_string(utf8_lossy(zdotdir.string()));
}

Reply get_shell_integration_dir(Call&) {
  auto resources = resource_dir();
  if (!resources)
    return std::unexpected("Failed to get resource dir: " + resources.error());
  return reply_string(utf8_lossy(integration_dir(*resources).string()));
}

} // namespace

void register_terminal(CommandTable& table, App& app) {
  app.states().manage(std::make_shared<TerminalStore>());
  table.sync("terminal_spawn", terminal_spawn);
  table.sync("terminal_write", terminal_write);
  table.sync("terminal_resize", terminal_resize);
  table.sync("terminal_kill", terminal_kill);
  table.sync("terminal_get_pid", terminal_get_pid);
  table.sync("setup_zsh_dotdir", setup_zsh_dotdir);
  table.sync("get_shell_integration_dir", get_shell_integration_dir);
  table.sync("get_available_shells", get_available_shells);
  table.sync("check_shell_exists", check_shell_exists);
  table.sync("get_default_shell", get_default_shell);
  table.sync("get_shell", get_shell);
  table.sync("env_shell", env_shell);
  table.sync("terminal_detect_shell", terminal_detect_shell);
  table.sync("terminal_get_profiles", terminal_get_profiles);
}

} // namespace tarn::app::commands
