// The agent module's commands.
#include <filesystem>
#include <system_error>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/agent/sag_ingest.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/os_error.hpp"

namespace tarn::app::commands {
namespace {

// sag_ingest_project: loads the workspace's documents into the document store and answers the
// counts; a root that cannot be resolved fails with the system's text.
Reply sag_ingest_project(Call& call) {
  auto args = TARN_TRY(decode_arg_with<agent::SagIngestArgs>(
      call, "args", [](const json::Value& v) { return json::from_value<agent::SagIngestArgs>(v); }));
  std::error_code ec;
  const auto root = std::filesystem::canonical(args.workspace_root, ec);
  if (ec)
    return std::unexpected(os_error_text(ec.value()));
  return json::to_json_string(agent::ingest_project(root, args));
}

} // namespace

void register_agent(CommandTable& table, App&) {
  table.async("sag_ingest_project", sag_ingest_project);
}

} // namespace tarn::app::commands
