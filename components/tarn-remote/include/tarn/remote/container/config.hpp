// devcontainer.json: the comment stripper and the strict reader of the dev container
// configuration record (15 fields, object or array form), with `Mount` and `LifecycleCommand`.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarn/json/record.hpp"
#include "tarn/json/value.hpp"
#include "tarn/remote/container/error.hpp"

namespace tarn::remote::container {

struct Mount {
  std::string source;
  std::string target;
  std::string type = "bind";
};

// A lifecycle command: one command line (Single) or several, one per element (List).
struct LifecycleCommand {
  std::variant<std::string, std::vector<std::string>> value;

  bool is_single() const { return value.index() == 0; }
  // The command lines in order, as views into this value.
  std::vector<std::string_view> commands() const;
};

struct DevContainerConfig {
  std::optional<std::string> image;
  std::optional<std::string> dockerfile;
  std::optional<std::string> docker_compose_file;
  std::optional<std::string> service;
  std::vector<std::uint16_t> forward_ports;
  std::vector<Mount> mounts;
  std::optional<LifecycleCommand> post_create_command;
  std::optional<LifecycleCommand> post_start_command;
  std::optional<LifecycleCommand> post_attach_command;
  std::map<std::string, json::Value> features;
  std::optional<std::string> remote_user;
  std::map<std::string, std::string> container_env;
  std::map<std::string, std::string> remote_env;
  std::vector<std::string> run_args;
  bool gpu_support = false;
};

const json::RecordSpec<Mount>& record_spec(json::Tag<Mount>);
const json::RecordSpec<DevContainerConfig>& record_spec(json::Tag<DevContainerConfig>);

// Drops // and /* */ comments outside strings; every line feed is kept, so lines still match the
// file's. Trailing commas are left for the reader to reject.
std::string strip_comments(std::string_view text);

// Decodes cleaned text; the error is the reader's message with its position.
std::expected<DevContainerConfig, json::TextError> decode_devcontainer(std::string_view text);

// Reads, strips and decodes the file at `path` (used as given). Errors: "reading {path}" over the
// OS error (or "stream did not contain valid UTF-8"); "parsing devcontainer.json" over the
// reader's message.
std::expected<DevContainerConfig, Error> parse_devcontainer_json(const std::string& path);

} // namespace tarn::remote::container

namespace tarn::json {

// Untagged: a string, else an array of strings, else "data did not match any variant".
template <> struct Codec<remote::container::LifecycleCommand> {
  static ValueResult read_value(const Value& v, remote::container::LifecycleCommand& out,
                                std::string_view);
  static TextResult read_text(TextReader& r, remote::container::LifecycleCommand& out,
                              std::string_view);
  static void write(Writer& w, const remote::container::LifecycleCommand& x);
};

} // namespace tarn::json
