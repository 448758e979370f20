// The tools that run programs: "run_command" runs the program the model names, "git_status" and
// "git_diff" run git with fixed arguments. All three go through run_command_tool: no shell, the
// working folder inside the workspace, standard input empty, both outputs captured.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tarn/agent/tools/dispatch.hpp"

namespace tarn::agent {

inline constexpr std::chrono::seconds kCommandTimeLimit{600};
// Bytes kept of each output stream: enough for the 24,000-byte answer whatever the cut.
inline constexpr std::size_t kCommandKeptBytes = 24'004;

// Runs `program` with `args` in `folder` and gives standard output, then "\n[stderr]\n" and
// standard error when that is not blank, then "\n[exit N]" for a non-zero exit code ("\n[signal
// N]" for a signal, "\n[timeout after 600 s]" at the time limit), cut to the output cap. A
// program that cannot start gives the system's error text as a failure.
ToolAnswer run_command_tool(const std::string& program, const std::vector<std::string>& args,
                            const std::filesystem::path& folder,
                            std::chrono::milliseconds time_limit = kCommandTimeLimit);

// {command, args, cwd}
ToolAnswer run_command_body(ToolContext& context, const json::Value& args);
// {path}: git status --porcelain=v1 --branch
ToolAnswer git_status_tool(ToolContext& context, const json::Value& args);
// {path, file}: git diff [-- file]
ToolAnswer git_diff_tool(ToolContext& context, const json::Value& args);

} // namespace tarn::agent
