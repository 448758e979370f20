// The terminal command module: the streamed terminal commands (terminal_*), which decode, call
// the streamed sessions of tarn-terminal and encode, with their "terminal-data" and
// "terminal-exit" events; the shell discovery commands; and the zsh start-up folder.
#include <sys/stat.h>

#include <filesystem>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "commands/data_dirs.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/data_files.hpp"
#include "tarn/nul_text.hpp"
#include "tarn/process/process.hpp"
#include "tarn/terminal/sessions/streamed.hpp"
#include "tarn/terminal/shells.hpp"
#include "tarn/utf8.hpp"
#include "tarn/whole_file.hpp"

namespace tarn::app::commands {

namespace {

namespace tt = tarn::terminal;

// The list is gathered before the writer runs, so the lambda only encodes it; with no shells found
// the reply is an empty array.
Reply get_available_shells(Call&) {
  const auto shells = tt::available_shells();
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& s : shells) {
      w.begin_object();
      w.key("name").string(s.name);
      w.key("path").string(s.path);
      w.key("is_default").boolean(s.is_default);
      w.end_object();
    }
    w.end_array();
  });
}

// Accepts a path or a bare command name. For "zsh" with no such entry in the working directory,
// stat fails and the name is then searched for with find_in_path; for "/bin/zsh" a successful stat
// answers at once.
Reply check_shell_exists(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  if (holds_nul(path)) // stat would look at the path cut at the NUL
    return reply_bool(false);
  struct stat st;
  // An empty text skips stat and is left to find_in_path. A stat failure of whatever kind is not
  // reported as an error, it only moves on to the search.
  if (!path.empty() && ::stat(path.c_str(), &st) == 0)
    return reply_bool(true);
  return reply_bool(tt::find_in_path(path).has_value());
}

Reply get_default_shell(Call&) {
  return reply_string(tt::default_shell_path());
}

// SHELL wins when env_text yields it; otherwise the answer is the same as that of
// get_default_shell.
Reply get_shell(Call&) {
  if (auto shell = tt::env_text("SHELL"))
    return reply_string(*shell);
  return reply_string(tt::default_shell_path());
}

// Differs from get_shell in its fallbacks: SHELL, then COMSPEC, then the fixed "/bin/sh", without
// asking default_shell_path. The order matters when both variables are set, as SHELL is then
// returned.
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
      // The key is written before the choice, so each profile object has a "color" member, with
      // null standing for a profile that has none.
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

// ---- streamed sessions (tarn-terminal's TerminalStore)

using tt::TerminalStore;

// All arguments are decoded before the store is looked up, and each TARN_TRY leaves at the first
// error, so a malformed argument starts no terminal.
Reply terminal_spawn(Call& call) {
  tt::TerminalSpawnOptions options;
  options.shell = TARN_TRY(decode_arg_opt_string(call, "shell"));
  options.args = TARN_TRY(decode_arg_opt_string_list(call, "args"));
  options.cwd = TARN_TRY(decode_arg_opt_string(call, "cwd"));
  options.env = TARN_TRY(decode_arg_opt_string_map(call, "env"));
  // The size is optional here, and an absent value reaches the store as absent; terminal_resize
  // requires both numbers.
  options.cols = TARN_TRY(decode_arg_opt_u16(call, "cols"));
  options.rows = TARN_TRY(decode_arg_opt_u16(call, "rows"));
  auto store = TARN_TRY(call.state<TerminalStore>("state"));
  return reply_unsigned(TARN_TRY_TEXT(store->spawn_terminal(options)));
}

// Success carries no data, so the reply is null; an error from the store becomes the command's
// error text. Resize and kill answer in the same way.
Reply terminal_write(Call& call) {
  auto id = TARN_TRY(decode_arg_u32(call, "terminalId"));
  auto data = TARN_TRY(decode_arg_string(call, "data"));
  auto store = TARN_TRY(call.state<TerminalStore>("state"));
  TARN_TRY_TEXT(store->write(id, data));
  return reply_null();
}

Reply terminal_resize(Call& call) {
  auto id = TARN_TRY(decode_arg_u32(call, "terminalId"));
  auto cols = TARN_TRY(decode_arg_u16(call, "cols"));
  auto rows = TARN_TRY(decode_arg_u16(call, "rows"));
  auto store = TARN_TRY(call.state<TerminalStore>("state"));
  TARN_TRY_TEXT(store->resize_terminal(id, cols, rows));
  return reply_null();
}

Reply terminal_kill(Call& call) {
  auto id = TARN_TRY(decode_arg_u32(call, "terminalId"));
  auto store = TARN_TRY(call.state<TerminalStore>("state"));
  TARN_TRY_TEXT(store->kill(id));
  return reply_null();
}

Reply terminal_get_pid(Call& call) {
  auto id = TARN_TRY(decode_arg_u32(call, "terminalId"));
  auto store = TARN_TRY(call.state<TerminalStore>("state"));
  return reply_unsigned(TARN_TRY_TEXT(store->get_pid(id)));
}

// ---- zsh integration

// The folder of the executable (the resource directory).
std::expected<std::filesystem::path, std::string> resource_dir() {
  std::error_code ec;
  // The link names the running executable whatever the working directory or argv[0] is:
  // /opt/tarn/bin/app gives /opt/tarn/bin. The error_code overload keeps a failure from throwing,
  // and the caller gets a fixed text instead of the system's reason.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected(std::string("unknown path"));
  return exe.parent_path();
}

// Shared by setup_zsh_dotdir and get_shell_integration_dir, so the folder written into the
// start-up files and the one reported to the caller stay the same.
std::filesystem::path integration_dir(const std::filesystem::path& resources) {
  return resources / "shell-integration";
}

// The directory text inside the files' double quotes: \, ", $ and backquote are escaped so the
// path stays literal; a control character cannot be written safely at all.
std::expected<std::string, std::string> quoted_dir_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61, count as below 0x20
    // and make every path with an accented letter fail.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return std::unexpected(
          std::string("integration directory path contains a control character"));
    // For example /opt/a$b becomes /opt/a\$b, which zsh reads back as the original path instead of
    // expanding a variable b.
    if (c == '\\' || c == '"' || c == '$' || c == '`')
      out += '\\';
    out += c;
  }
  return out;
}

// Builds a zsh block that sources the script only if it exists when the shell starts, so a missing
// script is skipped without an error. The directory must already have passed through
// quoted_dir_text, since it is placed between double quotes as it is. Text given as `inside` runs
// before the script and must end with a newline, because the sourcing line follows it directly.
std::string test_block(const std::string& d, const char* script, const char* inside = "") {
  const std::string path = "\"" + d + "/" + script + "\"";
  return std::string("if [[ -f ") + path + " ]]; then\n" + inside + "    . " + path + "\nfi\n";
}

// Writes the four zsh start-up files and replies with their folder; setting ZDOTDIR for a shell is
// left to the caller. The script paths are fixed at this moment, so after the executable moves the
// command has to run again. Repeated calls replace the files.
Reply setup_zsh_dotdir(Call&) {
  auto data = resolve_app_data_dir();
  if (!data)
    return std::unexpected("Failed to get app data dir: " + data.error());
  const auto zdotdir = *data / "zsh-integration";
  // The data folder may be a link; the zdotdir and its files below it are the core's own, so no
  // link is followed there and nothing but a regular file is replaced.
  std::error_code ec;
  std::filesystem::create_directories(*data, ec);
  if (ec)
    return std::unexpected("Failed to create zdotdir: " + process::os_error_text(ec.value()));
  // This handle is what the files are written through below; the zdotdir path itself only serves
  // for the reply.
  auto folder = open_data_folder(*data, "zsh-integration", true);
  if (!folder)
    return std::unexpected("Failed to create zdotdir: " + read_error_text(folder.error()));
  auto resources = resource_dir();
  if (!resources)
    return std::unexpected("Failed to get resource dir: " + resources.error());
  // The path is checked before the first file is written, so a control character in it leaves all
  // four files as they were. The error names .zshrc because that file would have been first.
  auto d = quoted_dir_text(utf8_lossy(integration_dir(*resources).string()));
  if (!d)
    return std::unexpected("Failed to write .zshrc: " + d.error());
  const std::string header = "# TARN Shell Integration - Auto-generated\n";
  // The C++ code does not expand this: zsh does so at start-up, taking ZDOTDIR if it is set and
  // not empty, else HOME.
  const std::string user_zdotdir = "USER_ZDOTDIR=\"${ZDOTDIR:-$HOME}\"\n";
  // In .zshrc the USER_ZDOTDIR assignment sits inside the test and runs only when the script
  // exists, while .zshenv makes it unconditionally. A login shell that is interactive reads
  // .zshenv, .zprofile, .zshrc and .zlogin in that order, whatever the order of this table.
  const std::pair<const char*, std::string> files[] = {
      {".zshrc",
       header + "VSCODE_SHELL_INTEGRATION=1\nVSCODE_INJECTION=1\n" +
           test_block(*d, "shellIntegration-rc.zsh", "    USER_ZDOTDIR=\"${ZDOTDIR:-$HOME}\"\n")},
      {".zshenv", header + user_zdotdir + test_block(*d, "shellIntegration-env.zsh")},
      {".zprofile", header + test_block(*d, "shellIntegration-profile.zsh")},
      {".zlogin", header + test_block(*d, "shellIntegration-login.zsh")},
  };
  // The first failure ends the loop without undoing anything: if .zprofile fails, .zshrc and
  // .zshenv are already new and .zlogin is untouched.
  for (const auto& [name, content] : files)
    if (auto r = replace_file_at(folder->get(), name, content, {.link = TargetLink::refuse}); !r)
      return std::unexpected(std::string("Failed to write ") + name + ": " +
                             read_error_text(r.error()));
  return reply_string(utf8_lossy(zdotdir.string()));
}

// Replies with the plain path, without the escaping used for the start-up files, and does not
// check that the folder exists.
Reply get_shell_integration_dir(Call&) {
  auto resources = resource_dir();
  if (!resources)
    return std::unexpected("Failed to get resource dir: " + resources.error());
  return reply_string(utf8_lossy(integration_dir(*resources).string()));
}

} // namespace

// Both event handlers keep a reference to the app, so it must outlive the store that holds them.
// They are moved into the store's constructor and therefore have to be complete before it is made.
// The commands later find this store by its type through call.state.
void register_terminal(CommandTable& table, App& app) {
  tt::TerminalEvents events;
  events.data = [&app](std::uint32_t id, std::string_view data, const std::stop_token& stop) {
    // The text is overwritten by the next read on the same thread, so it is valid for this one
    // event only. The clear is needed because the writer appends to the string.
    thread_local std::string payload; // reused: each terminal's reader sends an event per read
    payload.clear();
    json::Writer w(payload);
    w.begin_object().key("terminal_id").unsigned_int(id).key("data").string(data).end_object();
    app.emit_event_json("terminal-data", payload, stop);
  };
  // Unlike the data event this one uses a local string and passes no stop token. The code is
  // written signed, so a negative value survives.
  events.exit = [&app](std::uint32_t id, int exit_code) {
    std::string payload;
    json::Writer w(payload);
    w.begin_object().key("terminal_id").unsigned_int(id).key("exit_code").signed_int(exit_code);
    w.end_object();
    app.emit_event_json("terminal-exit", payload);
  };
  app.states().manage(std::make_shared<TerminalStore>(std::move(events)));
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
