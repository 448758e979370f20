// Running programs for the agent.
#include "tarn/agent/tools/command_tools.hpp"

#include "tarn/agent/tool_args.hpp"
#include "tarn/agent/tool_context.hpp"
#include "tarn/agent/tools/helpers.hpp"
#include "tarn/process/process.hpp"
#include "tarn/text/unicode.hpp"
#include "tarn/utf8.hpp"

namespace tarn::agent {

namespace {

// The folder argument resolved inside the workspace; the root when it is empty.
std::expected<std::filesystem::path, std::string> folder_arg(ToolContext& context,
                                                             const std::string& folder) {
  return context.resolve_path(folder);
}

} // namespace

// Joins stdout, then stderr, then a note on how the program ended into one text. A program that
// fails is still a normal answer; the error side is used only when process::run gives no result.
ToolAnswer run_command_tool(const std::string& program, const std::vector<std::string>& args,
                            const std::filesystem::path& folder,
                            std::chrono::milliseconds time_limit) {
  process::Command command;
  command.program = program;
  command.args = args;
  command.cwd = folder.string();
  // A program that reads its input meets end of file at once instead of waiting for the time
  // limit.
  command.stdin_mode = process::Stdio::null;
  command.group = process::Group::process_group;
  auto collected = process::run(
      command, {.timeout = time_limit, .kill_tree = true, .keep_bytes = kCommandKeptBytes});
  if (!collected)
    return std::unexpected(std::move(collected.error()));
  std::string out = utf8_lossy(collected->stdout_bytes);
  const std::string err = utf8_lossy(collected->stderr_bytes);
  // Blank stderr is left out unless some of its text was dropped; the heading then still shows
  // that there was some.
  if (!text::trim_white_space(err).empty() || collected->stderr_dropped_text) {
    out += "\n[stderr]\n";
    out += err;
  }
  // Checked first, because a program stopped at the limit may also report a signal, and only one
  // note is added. Whole seconds are shown: 1500 ms prints as 1 s.
  if (collected->timed_out) {
    out += "\n[timeout after " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()) +
           " s]";
  } else if (collected->status && collected->status->signal != 0) {
    out += "\n[signal " + std::to_string(collected->status->signal) + "]";
  } else if (collected->status && collected->status->code != 0) {
    out += "\n[exit " + std::to_string(collected->status->code) + "]";
  }
  return cap_tool_output(out);
}

ToolAnswer run_command_body(ToolContext& context, const json::Value& args) {
  auto folder = folder_arg(context, arg_text(args, "cwd"));
  if (!folder)
    return std::unexpected(folder.error());
  // "command" names only the program; its arguments come from the "args" list, where elements that
  // aren't strings are dropped.
  return run_command_tool(arg_text(args, "command"), arg_texts(args, "args"), *folder);
}

ToolAnswer git_status_tool(ToolContext& context, const json::Value& args) {
  auto folder = folder_arg(context, arg_text(args, "path"));
  if (!folder)
    return std::unexpected(folder.error());
  // The porcelain v1 format stays the same across git versions and user settings. Outside a
  // repository git exits non-zero, which shows as an exit note.
  return run_command_tool("git", {"status", "--porcelain=v1", "--branch"}, *folder);
}

ToolAnswer git_diff_tool(ToolContext& context, const json::Value& args) {
  auto folder = folder_arg(context, arg_text(args, "path"));
  if (!folder)
    return std::unexpected(folder.error());
  std::vector<std::string> git_args{"diff"};
  // After "--" a file name that starts with a dash is still a file name.
  if (auto file = arg_text(args, "file"); !file.empty()) {
    git_args.push_back("--");
    git_args.push_back(std::move(file));
  }
  return run_command_tool("git", git_args, *folder);
}

} // namespace tarn::agent
