// Executable lookup, default shell, installed shells and profiles.
#include "tarn/terminal/shells.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <unicode/unistr.h>

#include "tarn/ascii.hpp"
#include "tarn/nul_text.hpp"
#include "tarn/utf8.hpp"

namespace tarn::terminal {
namespace {

// Both tests are needed: a directory usually passes X_OK too, so S_ISREG keeps a folder named like
// the program from matching. stat follows links, so a link to an executable file is accepted and a
// dangling one is not.
bool counts(const std::string& candidate) {
  struct stat st;
  return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(candidate.c_str(), X_OK) == 0;
}

// Falls back to "." when getcwd fails, which includes a path too long for the buffer; candidates
// built from it are then relative.
std::string current_dir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

// An empty `dir` becomes "/", so find_in_path swaps an empty PATH entry for the current folder
// before it calls this.
std::string join(std::string dir, std::string_view name) {
  if (dir.empty() || dir.back() != '/')
    dir += '/';
  return dir + std::string(name);
}

} // namespace

const KnownShell kKnownShells[5] = {
    {"PowerShell", "powershell.exe"},
    {"PowerShell Core", "pwsh.exe"},
    {"Command Prompt", "cmd.exe"},
    {"Git Bash", "bash.exe"},
    {"WSL", "wsl.exe"},
};

// Unset and invalid UTF-8 both give nullopt, but a variable set to nothing gives an empty string,
// which callers must test for themselves.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v))
    return std::nullopt;
  return std::string(v);
}

std::optional<std::string> find_in_path(std::string_view name) {
  // No file name holds a NUL; the look-up would find the part before it.
  if (name.empty() || holds_nul(name))
    return std::nullopt;
  // A name with a slash is a path and skips PATH; a relative one is resolved against the current
  // folder.
  if (name.find('/') != std::string_view::npos) {
    std::string path = name.front() == '/' ? std::string(name) : join(current_dir(), name);
    return counts(path) ? std::optional(path) : std::nullopt;
  }
  const char* path_var = std::getenv("PATH");
  if (!path_var)
    return std::nullopt;
  std::string_view rest = path_var;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry means the current folder: with PATH "/usr/bin::/bin", "sh" is tried in
    // /usr/bin, the current folder, then /bin. A trailing colon leaves `rest` empty and so gives
    // one last such round.
    std::string candidate = join(dir.empty() ? current_dir() : std::string(dir), name);
    if (counts(candidate))
      return candidate;
    if (colon == std::string_view::npos)
      return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// The tables hold names such as "pwsh.exe", looked up here as "pwsh". The suffix match is
// case-sensitive.
std::optional<std::string> find_table_executable(std::string_view exe_name) {
  if (exe_name.ends_with(".exe"))
    exe_name.remove_suffix(4);
  return find_in_path(exe_name);
}

std::string detect_default_shell() {
  auto shell = env_text("SHELL");
  return shell && !shell->empty() ? *shell : std::string("/bin/sh");
}

std::string default_shell_path() {
  return detect_default_shell();
}

// Slashes and case are evened out first, so "/opt/Git/bin/bash.exe" is compared as
// "\opt\git\bin\bash.exe" and matches. The leading separator in each suffix keeps a folder like
// "mygit" from matching.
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
  // The first hit wins, so the program folders come before PATH. The path test drops PATH hits
  // such as /usr/bin/bash.exe; lstat asks only that the name exists, without following a link.
  for (const auto& c : candidates) {
    struct stat st;
    if (::lstat(c.c_str(), &st) == 0 && is_git_bash_path(c))
      return c;
  }
  return std::nullopt;
}

std::optional<std::string> home_dir() {
  if (auto v = env_text("USERPROFILE"))
    return v;
  return env_text("HOME");
}

std::vector<DetectedShell> available_shells() {
  static constexpr std::pair<std::string_view, std::string_view> kPathShells[] = {
      {"PowerShell", "powershell.exe"},
      {"PowerShell Core", "pwsh.exe"},
      {"Command Prompt", "cmd.exe"},
      {"WSL", "wsl.exe"},
  };
  const std::string def = default_shell_path();
  std::vector<DetectedShell> found;
  if (auto git = find_git_bash())
    found.push_back({"Git Bash", *git, {}, false});
  for (const auto& [name, exe] : kPathShells)
    if (auto path = find_table_executable(exe))
      found.push_back({std::string(name), *path, {}, false});
  // Compares path text, ignoring ASCII case; two different paths to one program do not match.
  for (auto& s : found)
    s.is_default = tarn::ascii_iequal(s.path, def);
  return found;
}

std::vector<DetectedShell> installed_shells() {
  const std::string def = detect_default_shell();
  std::vector<DetectedShell> out;
  for (const auto& row : kKnownShells)
    if (auto path = find_table_executable(row.executable))
      out.push_back({std::string(row.name), *path, {}, tarn::ascii_iequal(*path, def)});
  // Keeps the list from ever being empty; this entry's path is a bare name that was not looked up.
  if (out.empty())
    out.push_back({"PowerShell", "powershell.exe", {}, true});
  return out;
}

std::vector<TerminalProfile> detect_profiles() {
  std::vector<TerminalProfile> out;
  for (auto& s : installed_shells())
    out.push_back({s.name, s.path, s.args, icon_for_shell(s.name), std::nullopt});
  return out;
}

std::string icon_for_shell(std::string_view name) {
  if (name == "bash")
    return "terminal-bash";
  if (name == "fish")
    return "terminal-fish";
  if (name == "zsh")
    return "terminal-zsh";
  // These matches are by substring and case-sensitive. Leaving out the first letter lets
  // "PowerShell Core" and "powershell" both match, while "Git Bash" fits no test and gets the
  // plain icon.
  auto has = [&](std::string_view s) { return name.find(s) != std::string_view::npos; };
  if (has("owerShell") || has("owershell"))
    return "terminal-powershell";
  if (has("cmd") || has("Command"))
    return "terminal-cmd";
  return "terminal";
}

} // namespace tarn::terminal
