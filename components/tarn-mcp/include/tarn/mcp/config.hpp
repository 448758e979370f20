// MCP server configuration: the "mcp.json" files of the user and of one workspace, read strictly
// (duplicate record keys refused, later map keys winning, positional forms accepted). A file that
// cannot be used adds no servers; nothing is reported.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarn/json/record.hpp"

namespace tarn::mcp {

struct ServerSpec {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env; // ascending key order
  bool disabled = false;
};

// Server name -> spec, in ascending byte order of the names.
using ServerMap = std::map<std::string, ServerSpec>;

// $HOME/.config/tarn while HOME is set; nothing otherwise.
std::optional<std::filesystem::path> mcp_user_config_dir();

// The "mcpServers" map of one file, or an empty map when the file cannot be used.
ServerMap load_config_file(const std::filesystem::path& path);

// (user servers, workspace servers): the user file, then the root's "mcp.json" and
// ".tarn/mcp.json" (a later file replaces a whole same-named spec). Disabled entries and names
// holding "__" are filtered out of each map after its files are merged.
std::pair<ServerMap, ServerMap>
collect_server_specs(const std::filesystem::path& root,
                     const std::optional<std::filesystem::path>& user_dir);

const json::RecordSpec<ServerSpec>& record_spec(json::Tag<ServerSpec>);

} // namespace tarn::mcp
