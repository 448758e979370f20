// The built-in registry of debug adapter types, and the argument objects the adapter start sends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarn/dap/launch_config.hpp"
#include "tarn/json/value.hpp"

namespace tarn::dap {

struct AdapterSpec {
  std::string type_name;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> runtime; // a program that runs `command`

  // runtime (when present), command and args joined by one space.
  std::string command_line() const;
};

using AdapterRegistry = std::unordered_map<std::string, AdapterSpec>;

AdapterRegistry default_adapter_registry();
const AdapterSpec* adapter_registry_get(const AdapterRegistry& registry, std::string_view key);

// [{"typeName","command","args","runtime","commandLine"}...] in the table's iteration order.
std::string write_adapter_registry(const AdapterRegistry& registry);

// Words of a command line split at runs of Unicode white space; no quoting.
std::vector<std::string> split_words(std::string_view line);

// The "initialize" arguments the start sends.
json::Value initialize_arguments();
// The "launch" arguments from a configuration: "args", "env" and "noDebug" always; "program" and
// "cwd" only when the configuration has them (adapters refuse a null path).
json::Value launch_arguments(const LaunchConfig& config);

} // namespace tarn::dap
