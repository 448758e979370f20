// The terminal command module: shell discovery commands and the shell rules behind them.
#include <sys/stat.h>

#include <cstdlib>

#include <unicode/unistr.h>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "commands/shell_rules.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/terminal/shells.hpp"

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
      w.key("is_default").boolean(tt::equals_ascii_nocase(path, def));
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

} // namespace

void register_terminal(CommandTable& table, App&) {
  table.sync("get_available_shells", get_available_shells);
  table.sync("check_shell_exists", check_shell_exists);
  table.sync("get_default_shell", get_default_shell);
  table.sync("get_shell", get_shell);
  table.sync("env_shell", env_shell);
  table.sync("terminal_detect_shell", terminal_detect_shell);
  table.sync("terminal_get_profiles", terminal_get_profiles);
}

} // namespace tarn::app::commands
