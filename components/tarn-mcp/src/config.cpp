/*
 * Reads server definitions from JSON files into two maps, one for the user and one for the
 * workspace. A file that is missing, not UTF-8 or ill-formed counts as empty. Files of one scope
 * are merged first and filtered afterwards.
 */
#include "tarn/mcp/config.hpp"

#include <cstdlib>

#include "tarn/read_file.hpp"
#include "tarn/utf8.hpp"

namespace tarn::mcp {
namespace {

struct ConfigFile {
  ServerMap mcp_servers;
};

const json::RecordSpec<ConfigFile>& record_spec(json::Tag<ConfigFile>) {
  static const auto spec = json::RecordSpec<ConfigFile>("ConfigFile")
                               .with_default("mcpServers", &ConfigFile::mcp_servers);
  return spec;
}

void filter(ServerMap& map) {
  // Tool names are built as "mcp__server__tool", so a server name holding "__" would blur where
  // the server part ends.
  std::erase_if(map, [](const auto& entry) {
    return entry.second.disabled || entry.first.find("__") != std::string::npos;
  });
}

// A repeated name replaces the whole spec; arguments or environment of the earlier one do not
// carry over.
void merge_into(ServerMap& map, ServerMap from) {
  for (auto& [name, spec] : from)
    map.insert_or_assign(name, std::move(spec));
}

} // namespace

const json::RecordSpec<ServerSpec>& record_spec(json::Tag<ServerSpec>) {
  static const auto spec = json::RecordSpec<ServerSpec>("ServerSpec")
                               .required("command", &ServerSpec::command)
                               .with_default("args", &ServerSpec::args)
                               .with_default("env", &ServerSpec::env)
                               .with_default("disabled", &ServerSpec::disabled);
  return spec;
}

std::optional<std::filesystem::path> mcp_user_config_dir() {
  const char* home = std::getenv("HOME");
  if (!home)
    return std::nullopt;
  return std::filesystem::path(home) / ".config" / "tarn";
}

// The file is decoded as one record, so a single bad entry loses all its servers.
ServerMap load_config_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes || !valid_utf8(*bytes))
    return {};
  auto file = json::from_text<ConfigFile>(*bytes);
  if (!file)
    return {};
  return std::move(file->mcp_servers);
}

std::pair<ServerMap, ServerMap>
collect_server_specs(const std::filesystem::path& root,
                     const std::optional<std::filesystem::path>& user_dir) {
  ServerMap user;
  if (user_dir)
    merge_into(user, load_config_file(*user_dir / "mcp.json"));
  filter(user);
  ServerMap workspace;
  merge_into(workspace, load_config_file(root / "mcp.json"));
  merge_into(workspace, load_config_file(root / ".tarn" / "mcp.json"));
  // Filtering before the merge would let a server from the first file survive although the second
  // disables it.
  filter(workspace);
  return {std::move(user), std::move(workspace)};
}

} // namespace tarn::mcp
