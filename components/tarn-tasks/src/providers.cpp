// The task providers (package.json scripts, Cargo commands, Makefile targets) and the text forms
// of the task enumerations.
#include <algorithm>
#include <set>

#include "tarn/json/read.hpp"
#include "tarn/nul_text.hpp"
#include "tarn/read_file.hpp"
#include "tarn/tasks/tasks.hpp"
#include "tarn/text/debug_quote.hpp"
#include "tarn/text/unicode.hpp"
#include "tarn/utf8.hpp"

namespace tarn::tasks {
namespace {

namespace fs = std::filesystem;

// Name("text"), the text in debug notation.
std::string quoted_variant(std::string_view name, std::string_view carried) {
  return std::string(name) + "(" + text::debug_quote(carried) + ")";
}

// The file's text; nullopt when it does not exist. Error: "failed to read <path>".
std::expected<std::optional<std::string>, TasksError> read_optional(const fs::path& path) {
  if (holds_nul(path.native())) // the look-up below would see the path only up to its NUL
    return std::unexpected(
        TasksError{"failed to read " + utf8_lossy(path.string()), std::string(kPathNulText)});
  // The error_code form keeps a file system error from being thrown. A false answer becomes
  // nullopt, which the providers turn into an empty task list and not into a failure.
  std::error_code ec;
  if (!fs::exists(path, ec))
    return std::nullopt;
  auto text = read_whole_file(path);
  // Reading and decoding failures share one context. The cause is chosen by testing the result
  // again: if it holds text, the reading worked and the encoding was at fault.
  if (!text || !valid_utf8(*text))
    return std::unexpected(
        TasksError{"failed to read " + utf8_lossy(path.string()),
                   text ? "stream did not contain valid UTF-8"
                        : std::error_code(text.error(), std::generic_category()).message()});
  return std::move(*text);
}

// Splits at "\n" and drops one "\r" before it. "a\r\n\nb\n" gives "a", "" and "b": empty lines in
// between are kept, but the final newline adds none.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    lines.emplace_back(line);
    // Must leave the loop here: npos + 1 wraps to 0, and the scan would start over from the
    // beginning without end.
    if (nl == std::string_view::npos)
      break;
    start = nl + 1;
  }
  return lines;
}

// Trimming and word splitting take white space as the Unicode White_Space characters.
std::string_view trim(std::string_view s) {
  return text::trim_white_space(s);
}

// Fills in what the providers have to say about a task. The remaining fields keep the defaults of
// ResolvedTask, and a caller that needs another value sets it on the result.
ResolvedTask detected(std::string label, std::string command, std::vector<std::string> args,
                      TaskTypeKind type, TaskSourceKind source, TaskGroup group,
                      std::vector<std::string> matchers) {
  ResolvedTask t;
  t.label = std::move(label);
  t.command = std::move(command);
  t.args = std::move(args);
  t.task_type = {type, {}};
  t.source = {source, {}};
  t.group = group;
  t.problem_matchers = std::move(matchers);
  return t;
}

// The value of a Cargo.toml "name = ..." line, or nullopt.
std::optional<std::string> name_value(std::string_view line) {
  line = trim(line);
  if (line.size() < 4 || !line.starts_with("name"))
    return std::nullopt;
  // What follows the four letters must begin with "=" after trimming, so keys that merely start
  // alike are turned down: "names = ..." leaves "s = ..." and "name.workspace = true" leaves
  // ".workspace = true".
  std::string_view rest = trim(line.substr(4));
  if (!rest.starts_with("="))
    return std::nullopt;
  rest = trim(rest.substr(1));
  while (rest.starts_with("\""))
    rest.remove_prefix(1);
  while (rest.ends_with("\""))
    rest.remove_suffix(1);
  // A value of nothing but quotes, as in name = "", counts as no name.
  if (rest.empty())
    return std::nullopt;
  return std::string(rest);
}

} // namespace

std::string ResolvedTask::command_line() const {
  std::string out = command;
  for (const auto& a : args)
    out += " " + a;
  return out;
}

std::string to_text(const TaskType& t) {
  // Indexed by the enumerator's number, so the order must stay that of TaskTypeKind; an enumerator
  // added in the middle needs its text at the same place here.
  static constexpr std::string_view names[] = {"Shell", "Process", "Npm",   "Gulp",
                                               "Grunt", "Jake",    "Cargo", "Make",
                                               "Cmake", "Msbuild", "Custom"};
  if (t.kind == TaskTypeKind::Custom)
    return quoted_variant("Custom", t.custom);
  return std::string(names[static_cast<int>(t.kind)]);
}

std::string to_text(const TaskSource& s) {
  // Follows the order of TaskSourceKind, which differs from that of TaskTypeKind.
  static constexpr std::string_view names[] = {"TasksJson", "Npm",   "Make",     "Cargo",
                                               "Gulp",      "Grunt", "Extension"};
  if (s.kind == TaskSourceKind::Extension)
    return quoted_variant("Extension", s.extension);
  return std::string(names[static_cast<int>(s.kind)]);
}

std::expected<std::vector<ResolvedTask>, TasksError> detect_npm_scripts(const fs::path& workspace) {
  auto text = read_optional(workspace / "package.json");
  if (!text)
    return std::unexpected(text.error());
  if (!*text)
    return std::vector<ResolvedTask>{};
  auto root = json::parse(**text);
  if (!root)
    return std::unexpected(TasksError{"failed to parse package.json", root.error().message()});
  std::vector<ResolvedTask> out;
  // The order of the tests matters: the key is looked up only in an object and read only once it
  // is known to be there. A package file without a scripts object is no error and gives no tasks.
  if (!root->is_object() || !root->contains("scripts") || !(*root)["scripts"].is_object())
    return out;
  // Object keys come in byte order, each once.
  for (const auto& [key, _] : (*root)["scripts"].items()) {
    // The group depends on the whole script name, so "build" is a build task while "build:prod"
    // stays without a group.
    TaskGroup group = TaskGroup::None;
    if (key == "build" || key == "watch" || key == "compile")
      group = TaskGroup::Build;
    else if (key == "test" || key == "test:unit" || key == "test:e2e" || key == "test:integration")
      group = TaskGroup::Test;
    out.push_back(detected("npm: " + key, "npm run " + key, {}, TaskTypeKind::Npm,
                           TaskSourceKind::Npm, group, {}));
  }
  // The labels share the prefix "npm: ", so sorting by label comes to the byte order of the script
  // names.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.label < b.label; });
  return out;
}

std::expected<std::vector<ResolvedTask>, TasksError>
detect_make_targets(const fs::path& workspace) {
  std::error_code ec;
  // "Makefile" is preferred and "makefile" is tried only when it is absent. If neither exists,
  // read_optional reports that and the list stays empty.
  fs::path path = workspace / "Makefile";
  if (!fs::exists(path, ec))
    path = workspace / "makefile";
  auto text = read_optional(path);
  if (!text)
    return std::unexpected(text.error());
  std::vector<ResolvedTask> out;
  if (!*text)
    return out;
  for (const auto& raw : split_lines(**text)) {
    // Has to look at the untrimmed line: trimming would remove the tab, and a recipe line such as
    // "echo a: b" would then pass for a rule.
    if (raw.starts_with('\t'))
      continue;
    const std::string_view line = trim(raw);
    if (line.empty() || line.starts_with('#'))
      continue;
    const auto colon = line.find(':');
    // A colon directly followed by "=" is an assignment, as in "CC := gcc", not a rule. The size
    // check covers a line that ends with its colon, such as "all:", where there is no next
    // character.
    if (colon == std::string_view::npos || (colon + 1 < line.size() && line[colon + 1] == '='))
      continue;
    // One rule can name several targets: "test check: app" gives a task for each of the two words
    // before the colon.
    for (const std::string_view word : text::split_white_space(line.substr(0, colon))) {
      // Leaves out pattern rules such as "%.o", names built from variables such as "$(OBJ)", and
      // special targets such as ".PHONY".
      if (word.find_first_of("%$") != std::string_view::npos || word.starts_with('.'))
        continue;
      const std::string t(word);
      TaskGroup group = TaskGroup::None;
      if (t == "all" || t == "build" || t == "debug" || t == "release")
        group = TaskGroup::Build;
      else if (t == "test" || t == "tests" || t == "check")
        group = TaskGroup::Test;
      out.push_back(
          detected("make: " + t, t, {}, TaskTypeKind::Make, TaskSourceKind::Make, group, {"$gcc"}));
    }
  }
  return out;
}

std::expected<std::vector<ResolvedTask>, TasksError> detect_cargo_tasks(const fs::path& workspace) {
  auto text = read_optional(workspace / "Cargo.toml");
  if (!text)
    return std::unexpected(text.error());
  std::vector<ResolvedTask> out;
  if (!*text)
    return out;
  // has_name records a name line under any header, while in_bin holds only from a [[bin]] header
  // to the next line that starts with a bracket. With [[bin]] followed by name = "tool", "tool"
  // goes into bins and later becomes "cargo: run --bin tool".
  bool has_name = false, in_bin = false;
  std::vector<std::string> bins;
  for (const auto& raw : split_lines(**text)) {
    const std::string_view line = trim(raw);
    auto name = name_value(line);
    has_name = has_name || name.has_value();
    if (line == "[[bin]]")
      in_bin = true;
    else if (line.starts_with('['))
      in_bin = false;
    else if (in_bin && name)
      bins.push_back(*name);
  }
  // The command is the subcommand alone; that it belongs to Cargo is told by the type and source
  // set here.
  auto cargo = [&](std::string label, std::string command, std::vector<std::string> args,
                   TaskGroup group) {
    out.push_back(detected(std::move(label), std::move(command), std::move(args),
                           TaskTypeKind::Cargo, TaskSourceKind::Cargo, group, {"$rustc"}));
  };
  cargo("cargo: build", "build", {}, TaskGroup::Build);
  // Marks the task just added, so this line must directly follow its call, as must the one for the
  // test task.
  out.back().is_default_build = true;
  cargo("cargo: build --release", "build", {"--release"}, TaskGroup::Build);
  cargo("cargo: test", "test", {}, TaskGroup::Test);
  out.back().is_default_test = true;
  cargo("cargo: check", "check", {}, TaskGroup::Build);
  cargo("cargo: clippy", "clippy", {}, TaskGroup::None);
  // The plain run task is offered only if some name line was found; the tasks above depend on
  // nothing but the file being there.
  if (has_name)
    cargo("cargo: run", "run", {}, TaskGroup::None);
  for (const auto& b : bins)
    cargo("cargo: run --bin " + b, "run", {"--bin", b}, TaskGroup::None);
  return out;
}

} // namespace tarn::tasks
