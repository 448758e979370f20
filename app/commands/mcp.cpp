// The MCP workspace-trust commands: whether a workspace's MCP servers need the user's acceptance,
// and recording it.
#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/mcp/config.hpp"
#include "tarn/mcp/trust.hpp"
#include "tarn/text/unicode.hpp"

namespace tarn::app::commands {
namespace {

namespace mcp = tarn::mcp;

// Answers null when there is nothing to ask the user: the workspace defines no servers, or trust
// is already recorded for this root with this fingerprint. Otherwise it answers the server lines
// and the fingerprint, the same value that mcp_trust_set takes to record an acceptance.
Reply mcp_trust_status(Call& call) {
  auto root = TARN_TRY(decode_arg_string(call, "root"));
  auto [user, workspace] = mcp::collect_server_specs(root, mcp::mcp_user_config_dir());
  // Only the workspace half decides the answer; servers from the user's own configuration never
  // cause a question.
  if (workspace.empty())
    return reply_null();
  const std::string fingerprint = mcp::specs_fingerprint(workspace);
  // Without a trust file path nothing can have been recorded, so the check falls through and the
  // servers are reported.
  if (auto path = mcp::mcp_trust_file_path(); path && mcp::is_trusted(*path, root, fingerprint))
    return reply_null();
  return reply_with([&](json::Writer& w) {
    w.begin_object();
    w.key("servers").begin_array();
    for (const auto& [name, spec] : workspace) {
      // A server "fs" with command "npx" and arguments "-y" and "pkg" becomes "fs: npx -y pkg".
      // With no arguments the space after the command is left at the end, and the trim below
      // removes it.
      std::string line = name + ": " + spec.command + " ";
      for (std::size_t i = 0; i < spec.args.size(); ++i)
        line += (i ? " " : "") + spec.args[i];
      w.string(text::trim_white_space_end(line));
    }
    w.end_array();
    w.key("fingerprint").string(fingerprint);
    w.end_object();
  });
}

// Declining writes nothing, so mcp_trust_status keeps reporting the same servers. Accepting stores
// the fingerprint under the root, and both must match in a later status check.
Reply mcp_trust_set(Call& call) {
  auto root = TARN_TRY(decode_arg_string(call, "root"));
  auto fingerprint = TARN_TRY(decode_arg_string(call, "fingerprint"));
  const bool accept = TARN_TRY(decode_arg_bool(call, "accept"));
  if (!accept)
    return reply_null();
  const auto path = mcp::mcp_trust_file_path();
  if (!path) // no data folder: no trust file, and no fallback elsewhere
    return std::unexpected(std::string("unknown path"));
  mcp::set_trust(*path, root, fingerprint);
  return reply_null();
}

} // namespace

void register_mcp(CommandTable& table, App&) {
  table.sync("mcp_trust_status", mcp_trust_status);
  table.sync("mcp_trust_set", mcp_trust_set);
}

} // namespace tarn::app::commands
