// Workspace tasks: the ResolvedTask record, the tasks.json reader (strict JSON, object or array
// form of every record, exact causes kept beside a short context), and the three providers that
// find tasks in package.json, Cargo.toml and a Makefile.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarn::tasks {

enum class TaskTypeKind {
  Shell,
  Process,
  Npm,
  Gulp,
  Grunt,
  Jake,
  Cargo,
  Make,
  Cmake,
  Msbuild,
  Custom
};
struct TaskType {
  TaskTypeKind kind = TaskTypeKind::Shell;
  std::string custom; // the type text of a Custom type
};
enum class TaskSourceKind { TasksJson, Npm, Make, Cargo, Gulp, Grunt, Extension };
struct TaskSource {
  TaskSourceKind kind = TaskSourceKind::TasksJson;
  std::string extension;
};
enum class TaskGroup { Build, Test, None };
enum class RevealKind { Always, Silent, Never };
enum class PanelKind { Shared, Dedicated, New };

struct ResolvedTask {
  std::string label;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> problem_matchers;
  std::vector<std::string> depends_on;
  std::optional<std::filesystem::path> cwd;
  TaskSource source;
  TaskType task_type;
  std::map<std::string, std::string> env;
  bool echo = true, focus = false, show_reuse_message = true, clear = false, close = false;
  RevealKind reveal = RevealKind::Always;
  PanelKind panel = PanelKind::Shared;
  bool depends_in_sequence = false, is_background = false, prompt_on_close = false;
  bool is_default_build = false, is_default_test = false;
  TaskGroup group = TaskGroup::None;

  // `command`, then the arguments joined by single spaces, unquoted.
  std::string command_line() const;
};

// Text forms: "Shell", ..., Custom("text") with the text in debug notation (quotes, backslashes,
// control and unprintable characters escaped).
std::string to_text(const TaskType& t);
std::string to_text(const TaskSource& s);

// A failure: the context callers show, and the cause kept whole.
struct TasksError {
  std::string context;
  std::string cause;
  const std::string& message() const { return context; }
};

std::expected<std::vector<ResolvedTask>, TasksError> parse_tasks_text(std::string_view text);
std::expected<std::vector<ResolvedTask>, TasksError>
parse_tasks_json(const std::filesystem::path& path);

std::expected<std::vector<ResolvedTask>, TasksError>
detect_npm_scripts(const std::filesystem::path& workspace);
std::expected<std::vector<ResolvedTask>, TasksError>
detect_cargo_tasks(const std::filesystem::path& workspace);
std::expected<std::vector<ResolvedTask>, TasksError>
detect_make_targets(const std::filesystem::path& workspace);

} // namespace tarn::tasks
