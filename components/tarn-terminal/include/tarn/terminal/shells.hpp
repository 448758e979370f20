// Shell discovery: which shells are installed (looked up on PATH), which one is the default, the
// terminal profiles offered for them, and the executable lookup the terminal modules share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::terminal {

// Looks an executable up. A name holding "/" is tried as given (a relative one from the current
// directory); otherwise each PATH entry in order (an empty entry is the current directory; an
// unset PATH finds nothing). A candidate counts when it is a regular file, links followed, that
// the user may execute. Gives its path.
std::optional<std::string> find_in_path(std::string_view name);
// The lookup of a table name: "pwsh.exe" is looked up as "pwsh".
std::optional<std::string> find_table_executable(std::string_view exe_name);

// Reads an environment variable as text: set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

struct KnownShell {
  std::string_view name;
  std::string_view executable;
};
// The candidate table of installed_shells, in order.
extern const KnownShell kKnownShells[5];

struct DetectedShell {
  std::string name;
  std::string path;
  std::vector<std::string> args;
  bool is_default = false;
};

struct TerminalProfile {
  std::string name;
  std::string shell_path;
  std::vector<std::string> args;
  std::string icon;
  std::optional<std::string> color;
};

// $SHELL when set and not empty, else "/bin/sh".
std::string detect_default_shell();
// The default shell of new terminals: the same rule.
std::string default_shell_path();
// Text rule: the path ends in \git\bin\bash.exe or \git\usr\bin\bash.exe, "/" read as "\",
// letter case ignored.
bool is_git_bash_path(std::string_view path);
// The first Git Bash candidate that exists: below ProgramFiles, ProgramFiles(x86) and
// LOCALAPPDATA, then "bash.exe" in each PATH folder. Never found on Linux in practice.
std::optional<std::string> find_git_bash();
// USERPROFILE, else HOME (each read as text).
std::optional<std::string> home_dir();
// The shells offered by get_available_shells: Git Bash first (when found), then the PowerShell,
// PowerShell Core, Command Prompt and WSL rows found on PATH; `is_default` when the path equals
// the default shell path, ASCII case ignored.
std::vector<DetectedShell> available_shells();
// Every row of kKnownShells found on PATH; never empty (a lone "PowerShell" entry otherwise).
std::vector<DetectedShell> installed_shells();
std::vector<TerminalProfile> detect_profiles();
std::string icon_for_shell(std::string_view name);

} // namespace tarn::terminal
