// The debug command module: the workspace's launch configurations and the adapter registry.
#include <sys/stat.h>

#include <string>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/dap/launch_config.hpp"
#include "tarn/dap/registry.hpp"

namespace tarn::app::commands {
namespace {

// "{workspace}/.vscode/launch.json"; no separator is added after one the folder already has.
std::string launch_json_path(const std::string& workspace) {
  constexpr std::string_view rel = ".vscode/launch.json";
  if (workspace.empty())
    return std::string(rel);
  if (workspace.back() == '/')
    return workspace + std::string(rel);
  return workspace + "/" + std::string(rel);
}

Reply dap_get_launch_configs(Call& call) {
  auto workspace = TARN_TRY(decode_arg_string(call, "workspace"));
  const std::string path = launch_json_path(workspace);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::string(R"({"configs":[],"compounds":[]})");
  auto configs = dap::launch_config::parse_launch_json(path);
  if (!configs)
    return std::unexpected(configs.error().message());
  return dap::write_launch_configs(*configs);
}

Reply dap_get_adapter_registry(Call&) {
  return dap::write_adapter_registry(dap::default_adapter_registry());
}

} // namespace

void register_debug(CommandTable& table, App&) {
  table.sync("dap_get_launch_configs", dap_get_launch_configs);
  table.sync("dap_get_adapter_registry", dap_get_adapter_registry);
}

} // namespace tarn::app::commands
