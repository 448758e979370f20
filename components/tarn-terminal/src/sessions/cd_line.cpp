// Quoting a path for the shell a terminal runs.
#include "tarn/terminal/sessions/cd_line.hpp"

namespace tarn::terminal {
namespace {

bool is_powershell(std::string_view shell) {
  if (shell.ends_with(".exe"))
    shell.remove_suffix(4);
  return shell == "pwsh" || shell == "powershell";
}

} // namespace

std::expected<std::string, TerminalError> cd_line(std::string_view shell, std::string_view path) {
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f)
      return std::unexpected(TerminalError("invalid cwd: control character"));
  std::string line;
  if (shell == "fish") {
    // Inside fish's single quotes a backslash escapes a quote or a backslash.
    line = "cd -- '";
    for (char c : path) {
      if (c == '\\' || c == '\'')
        line += '\\';
      line += c;
    }
  } else if (is_powershell(shell)) {
    // PowerShell reads U+2018..U+201B as single quotes too; each is escaped by doubling.
    line = "Set-Location -LiteralPath '";
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '\'') {
        line += "''";
        continue;
      }
      if (path.substr(i).starts_with("\xE2\x80") && i + 2 < path.size() &&
          static_cast<unsigned char>(path[i + 2]) >= 0x98 &&
          static_cast<unsigned char>(path[i + 2]) <= 0x9B) {
        line.append(path.substr(i, 3));
        line.append(path.substr(i, 3));
        i += 2;
        continue;
      }
      line += path[i];
    }
  } else {
    line = "cd -- '";
    for (char c : path) {
      if (c == '\'')
        line += "'\\''";
      else
        line += c;
    }
  }
  return line + "'\n";
}

} // namespace tarn::terminal
