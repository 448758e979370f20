// The shell rules of the terminal command module, shared with the session modules: the default
// shell, the Git Bash location and test, and the home folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn::app::commands::terminal {

// $SHELL when set and not empty, else "/bin/sh".
std::string default_shell_path();
// The first Git Bash candidate that exists: below ProgramFiles, ProgramFiles(x86) and
// LOCALAPPDATA, then "bash.exe" in each PATH folder. Never found on Linux in practice.
std::optional<std::string> find_git_bash();
// Text rule: the path ends in \git\bin\bash.exe or \git\usr\bin\bash.exe, "/" read as "\",
// letter case ignored.
bool is_git_bash_path(std::string_view path);
// USERPROFILE, else HOME (each read as text).
std::optional<std::string> home_dir();

} // namespace tarn::app::commands::terminal
