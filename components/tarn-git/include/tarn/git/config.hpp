// Single configuration values and submodules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/git/runner.hpp"

namespace tarn::git {

// The value git's lookup finds over all levels, trimmed; none when git fails or it is empty.
std::optional<std::string> get_config(std::string_view repo, const std::string& key);

// Whether `git_set_config` may write `key`: not an option, no NUL or line feed, and not a key
// through which git would run a program, read other configuration or lift its protocol limits
// (the known keys, every key of a section made for programs, and every variable whose name says
// it holds a command, program, helper, hook or path). Names compare case-insensitively.
bool config_key_allowed(std::string_view key);
// Refuses a disallowed key ("git config key '{key}' is not allowed"), then runs "config", key,
// value.
Result<void> set_config(std::string_view repo, const std::string& key, const std::string& value);

struct GitSubmodule {
  std::string name;
  std::string path;
  std::string url;
  std::string commit;
  bool operator==(const GitSubmodule&) const = default;
};

// Records of `submodule status` lines with their URLs still empty.
std::vector<GitSubmodule> parse_submodule_status(std::string_view text);
Result<std::vector<GitSubmodule>> list_submodules(std::string_view repo);

} // namespace tarn::git
