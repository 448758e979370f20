/*
 * Runs the `wsl` program and turns its output into listings, command results and connections.
 * Listing, probing and executing each build their command with wsl_command, run one process to its
 * end and read what it wrote, so no process is kept between calls. The manager's connect_wsl
 * probes the distribution first and registers a transport only when the probe succeeds.
 */
#include "tarn/remote/wsl.hpp"

#include "tarn/process/process.hpp"
#include "tarn/remote/manager.hpp"
#include "tarn/text/unicode.hpp"
#include "tarn/utf8.hpp"

namespace tarn::remote::wsl {

namespace {

// Splits at line feeds; a carriage return before the feed is dropped; a last line without a feed
// counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last)
      end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    // After a last line without a feed this passes the end and stops the loop; after "a\n" it
    // equals the size, so no empty line is added.
    start = end + 1;
  }
  return lines;
}

// An unsigned decimal of at most 255 with an optional leading "+".
std::optional<std::uint8_t> parse_version(std::string_view s) {
  if (!s.empty() && s.front() == '+')
    s.remove_prefix(1);
  if (s.empty())
    return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the value never exceeds 2559 (255 * 10 + 9) and a long run of
    // digits cannot overflow.
    if (value > 255)
      return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

process::Command wsl_command(std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = "wsl";
  cmd.args = std::move(args);
  // The child gets no input, so it cannot consume the caller's or wait for it.
  cmd.stdin_mode = process::Stdio::null;
  return cmd;
}

} // namespace

std::vector<WslDistro> parse_wsl_list(std::string_view output) {
  // The lines are views into this string, so it must outlive the loop; name and state are copied
  // out.
  const std::string text = utf8_lossy(output);
  auto lines = split_lines(text);
  std::vector<WslDistro> out;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = text::trim_white_space(lines[i]);
    if (line.empty())
      continue;
    WslDistro d;
    // A leading star marks the default; it is stripped before splitting so that "* Debian Running
    // 2" still gives the name as the first field.
    d.is_default = line.front() == '*';
    while (!line.empty() && line.front() == '*')
      line.remove_prefix(1);
    line = text::trim_white_space(line);
    const auto fields = text::split_white_space(line);
    if (fields.size() < 3)
      continue;
    d.name = std::string(fields[0]);
    d.state = std::string(fields[1]);
    // A version that is not a number up to 255 counts as 2 and does not drop the row.
    d.version = parse_version(fields[2]).value_or(2);
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<WslDistro>> list_wsl_distros() {
  auto run = process::run(wsl_command({"--list", "--verbose"}));
  if (!run)
    return std::unexpected(Error("running wsl --list --verbose", Error(run.error())));
  return parse_wsl_list(run->stdout_bytes);
}

Result<ExecOutput> run_in_wsl(std::string_view distro, std::string_view command) {
  auto run = process::run(
      wsl_command({"-d", std::string(distro), "--", "sh", "-c", std::string(command)}));
  if (!run)
    return std::unexpected(Error(run.error()));
  ExecOutput out;
  out.stdout_bytes = std::move(run->stdout_bytes);
  out.stderr_bytes = std::move(run->stderr_bytes);
  // -1 stands for a process that left no exit status; a command's own failure is a normal result,
  // not an Error.
  out.exit_code = run->status ? static_cast<std::int32_t>(run->status->code) : -1;
  return out;
}

Result<std::shared_ptr<WslTransport>> WslTransport::connect(const std::string& distro) {
  auto run = process::run(wsl_command({"-d", distro, "--", "echo", "ok"}));
  if (!run)
    return std::unexpected(Error(run.error()));
  // The process may start and still fail, for example on an unknown distribution, so its status is
  // checked too and its stderr goes into the message.
  if (!run->status || !run->status->success())
    return std::unexpected(
        Error("cannot reach WSL distro '" + distro + "': " + utf8_lossy(run->stderr_bytes)));
  return std::make_shared<WslTransport>(distro);
}

Result<ExecOutput> WslTransport::exec(std::string_view command) {
  return run_in_wsl(distro_, command);
}

Result<void> WslTransport::disconnect() {
  // Each exec is its own finished process, so there is nothing to close.
  return {};
}

} // namespace tarn::remote::wsl

namespace tarn::remote {

Result<RemoteConnectionInfo> RemoteManagerStore::connect_wsl(const std::string& distro) {
  auto made = wsl::WslTransport::connect(distro);
  if (!made)
    return std::unexpected(std::move(made.error()));
  return register_connection("WSL: " + distro, RemoteKind::wsl, std::move(*made));
}

} // namespace tarn::remote
