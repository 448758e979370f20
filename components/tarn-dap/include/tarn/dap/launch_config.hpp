// The launch configurations of a workspace folder's ".vscode/launch.json": JSON with `//` line
// comments and trailing commas, read per file strictly and per entry tolerantly (a bad entry is
// skipped with a warning). Nothing in the records is substituted, resolved or checked.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/json/record.hpp"
#include "tarn/json/value.hpp"

namespace tarn::dap {

struct LaunchConfig {
  std::string name;
  std::string type;
  std::string request; // any text
  std::optional<std::string> program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  std::optional<std::string> console;
  std::optional<std::string> pre_launch_task;
  std::optional<std::string> post_debug_task;
  json::Object extra; // every other member, unchanged
  bool operator==(const LaunchConfig&) const = default;

  static std::expected<LaunchConfig, std::string> from_value(const json::Value& v);
  // The ten named members in order (null for absent texts), then the extra members.
  void write(json::Writer& w) const;
};

struct CompoundLaunchConfig {
  std::string name;
  std::vector<std::string> configurations;
  bool stop_all = false;
  std::optional<std::string> pre_launch_task;
  bool operator==(const CompoundLaunchConfig&) const = default;

  static std::expected<CompoundLaunchConfig, std::string> from_value(const json::Value& v);
};

const json::RecordSpec<LaunchConfig>& record_spec(json::Tag<LaunchConfig>);
const json::RecordSpec<CompoundLaunchConfig>& record_spec(json::Tag<CompoundLaunchConfig>);

struct LaunchConfigs {
  std::vector<LaunchConfig> configs;
  std::vector<CompoundLaunchConfig> compounds;
};

// "failed to read {path}" or "failed to parse {path}"; `cause` keeps the underlying I/O or JSON
// error for callers that print the whole chain.
struct LaunchError {
  std::string text;
  std::string cause;
  const std::string& message() const { return text; }
};

// Files above this size are refused as unreadable.
inline constexpr std::size_t kMaxLaunchFileBytes = 16u << 20;

namespace launch_config {

// Drops `//` comments outside strings up to (not including) the line feed.
std::string strip_line_comments(std::string_view text);
// Drops each comma outside strings whose next non-whitespace character is ']' or '}'.
std::string drop_trailing_commas(std::string_view text);
// The two passes and the strict parse of a file's text; entries are converted, bad ones skipped.
std::expected<LaunchConfigs, std::string> parse_launch_text(std::string_view text);
std::expected<LaunchConfigs, LaunchError> parse_launch_json(const std::string& path);
// The same for the file already open as `fd` (read from its current position); `path` names it
// in the error texts.
std::expected<LaunchConfigs, LaunchError> parse_launch_json(int fd, const std::string& path);

} // namespace launch_config

// {"configs":[...],"compounds":[...]}
std::string write_launch_configs(const LaunchConfigs& result);

} // namespace tarn::dap
