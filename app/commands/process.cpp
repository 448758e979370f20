// The process command module: `exec`, which runs one program to its end under a time limit and
// answers with its whole output and exit code.
#include <chrono>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/process/process.hpp"
#include "tarn/utf8.hpp"

namespace tarn::app::commands {
namespace {

constexpr std::uint64_t kDefaultExecTimeoutMs = 30000;

Reply exec(Call& call) {
  auto command = TARN_TRY(decode_arg_string(call, "command"));
  auto args = TARN_TRY(decode_arg_string_list(call, "args"));
  auto cwd = TARN_TRY(decode_arg_opt_string(call, "cwd"));
  auto env = TARN_TRY(decode_arg_opt_string_map(call, "env"));
  auto timeout_ms = TARN_TRY(decode_arg_opt_u64(call, "timeoutMs")).value_or(kDefaultExecTimeoutMs);

  // Started directly, never through a shell; standard input is the null device, so the child
  // cannot read the command channel.
  process::Command cmd{.program = command, .args = std::move(args), .cwd = std::move(cwd)};
  if (env)
    for (auto& [k, v] : *env)
      cmd.env.emplace_back(k, v);
  auto child = process::Child::spawn(cmd);
  if (!child)
    return std::unexpected("Failed to spawn '" + command + "': " + child.error().message());

  // Only the program itself is killed at the limit; descendants that still hold the pipes are
  // read for one more second and then left alone, so the answer cannot hang on them. A deadline
  // too far to represent is capped at 30 years inside collect().
  const auto limit = std::chrono::milliseconds(
      std::min<std::uint64_t>(timeout_ms, std::uint64_t(std::chrono::milliseconds::max().count())));
  auto result = process::collect(std::move(*child), {.timeout = limit, .kill_tree = false});
  if (!result)
    return std::unexpected("Process error: " + process::os_error_text(result.error()));
  return reply_with([&](json::Writer& w) {
    w.begin_object();
    w.key("stdout").string(utf8_lossy(result->stdout_bytes));
    w.key("stderr").string(utf8_lossy(result->stderr_bytes));
    w.key("exit_code");
    if (result->status)
      w.signed_int(result->status->code);
    else
      w.null();
    w.key("timed_out").boolean(result->timed_out);
    w.end_object();
  });
}

} // namespace

void register_process(CommandTable& table, App&) {
  table.async("exec", exec);
}

} // namespace tarn::app::commands
