// The agent's tool dispatcher: one fixed table of named tools. A tool is a plain function that
// takes the run's context and the decoded arguments value (read with the rules of
// tool_args.hpp) and gives its answer: a normal answer, or a failure answer that the caller
// marks as such. A failure never ends the run.
//
// Declaring a tool: write its body with the `ToolBody` signature in the family's source file
// (tools/file_tools.cpp, tools/command_tools.cpp, ...), declare it in the family's header, and
// put the body on its name's line of the table in tools/dispatch.cpp. A name whose body is still
// null answers "unknown tool: <name>" like a name that is not in the table.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "tarn/json/value.hpp"

namespace tarn::agent {

struct ToolContext;

// A normal answer (value) or a failure answer (error); both are shown to the model.
using ToolAnswer = std::expected<std::string, std::string>;
using ToolBody = ToolAnswer (*)(ToolContext& context, const json::Value& args);

struct ToolEntry {
  std::string_view name; // matched exactly, letter case included
  ToolBody body;         // null: not available yet
};

// Every tool of the table, in table order.
std::span<const ToolEntry> agent_tool_table();
// The entry of `name`, or null when no entry has that name.
const ToolEntry* find_agent_tool(std::string_view name);

// Runs the named tool with its arguments (JSON text) in the context's workspace. Arguments that
// are not one JSON value answer "bad args: <reader's message>" and run nothing; a name without a
// body answers "unknown tool: <name>".
ToolAnswer execute_agent_tool(std::string_view name, std::string_view arguments,
                              ToolContext& context);

} // namespace tarn::agent
