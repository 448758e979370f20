// The change-directory line typed into a terminal's shell, quoted for the shell that actually
// runs there, so that no part of the path is ever run.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tarn/terminal/error.hpp"

namespace tarn::terminal {

// `shell` is the file name of the running program:
//  - "fish": cd -- '<path>' with each \ and ' escaped by a backslash (fish's single quotes);
//  - "pwsh", "powershell" (".exe" too): Set-Location -LiteralPath '<path>' with each single
//    quote, typographic ones included, doubled (PowerShell's single quotes);
//  - any other (sh, dash, bash, zsh, ...): cd -- '<path>' with each ' written as '\''.
// A path holding a control character cannot be typed safely: "invalid cwd: control character".
std::expected<std::string, TerminalError> cd_line(std::string_view shell, std::string_view path);

} // namespace tarn::terminal
