// Host code of command execution. Two reserved ids reach the language-server and TypeScript-server
// bridges after their argument checks; every other command is not implemented on the host, also
// one the extension registered itself. Built-in commands are acknowledged and not run.
#include "tarn/extension_wasm/bridges/lsp_bridge.hpp"
#include "tarn/extension_wasm/host/host_api.hpp"
#include "tarn/extension_wasm/host/host_values.hpp"
#include "tarn/extension_wasm/host/json_fields.hpp"
#include "tarn/log.hpp"

namespace tarn::extension_wasm {

using namespace hv;

// The initial bridges, each forwarding to its bridge class with the calling extension's host
// state.
CommandBridges default_command_bridges() {
  return {
      .lsp = [](WasmHostState& h,
                const std::string& request) { return LspBridge::handle_request(h, request); },
      .tsserver =
          [](WasmHostState& h, const std::string& file, const std::string& command,
             const std::string& arguments) {
            // The order changes here: the callback takes file, command, arguments, but the bridge
            // wants the file last. All three are strings, so the compiler would not notice a swap.
            return TsServerBridge::request(h, command, arguments, file);
          },
  };
}

// One shared, changeable object: replacing an entry redirects later commands of every extension,
// and an emptied entry makes execute_command answer an error.
CommandBridges& command_bridges() {
  static CommandBridges bridges = default_command_bridges();
  return bridges;
}

// Each check returns its own error text before a bridge is called, so a bridge only runs with its
// required fields present.
std::expected<std::string, std::string> WasmHostState::execute_command(std::string_view id,
                                                                       std::string_view args) {
  if (id == "__tarn.lsp") {
    auto server = extract_json_string_field(args, "server");
    if (!server)
      return std::unexpected("lsp: missing server");
    // Only the presence of the method is tested; the bridge gets the whole argument text and reads
    // it itself.
    if (!extract_json_string_field(args, "method"))
      return std::unexpected("lsp: missing method");
    if (!command_bridges().lsp)
      return std::unexpected("lsp: " + *server + " not found");
    return command_bridges().lsp(*this, std::string(args));
  }
  if (id == "__tarn.tsserver") {
    auto command = extract_json_string_field(args, "command");
    if (!command)
      return std::unexpected("tsserver: missing command field");
    // Taken as exact text and passed on unparsed. From
    // {"command":"open","arguments":{"file":"/a.ts"}} the command is open, the arguments are
    // {"file":"/a.ts"} and the file is /a.ts.
    auto arguments = extract_json_object_field(args, "arguments");
    if (!arguments)
      return std::unexpected("tsserver: missing arguments field");
    // Searched in the extracted object, not in `args`, so a "file" field beside "arguments"
    // doesn't count.
    auto file = extract_json_string_field(*arguments, "file");
    if (!file)
      return std::unexpected("tsserver: missing arguments.file");
    if (!command_bridges().tsserver)
      return std::unexpected("tsserver not available");
    return command_bridges().tsserver(*this, *file, *command, *arguments);
  }
  return std::unexpected("command not implemented: " + std::string(id));
}

std::expected<std::string, std::string> WasmHostState::execute_built_in_command(std::string id,
                                                                                std::string args) {
  // Both texts come from the guest; log_text escapes line breaks in them so they can't split the
  // record.
  log::info(kTarget, "[wasm-ext] execute_built_in_command: {} args={}", log_text(id),
            log_text(args));
  // Every id gets this success answer, so the guest can't tell a known command from an unknown
  // one.
  return "{}";
}

// The list holds pointers to the function-local statics, built on the first call; the returned
// reference stays valid until the program ends.
const HostCodeList& commands_host_code() {
  static const HostCode execute_command = [](WasmHostState& h, Args& a) {
    // The lambda lowers only the success text; result itself turns an error into case 1 with its
    // message.
    return result(h.execute_command(a[0].s, a[1].s),
                  [](const std::string& s) { return wasm::make_string(s); });
  };
  static const HostCode execute_built_in_command = [](WasmHostState& h, Args& a) {
    return result(h.execute_built_in_command(std::move(a[0].s), std::move(a[1].s)),
                  [](const std::string& s) { return wasm::make_string(s); });
  };
  static const HostCode get_all_commands = [](WasmHostState&, Args&) {
    return wasm::make_list({});
  };
  static const HostCodeList table = {
      {"execute-command", &execute_command},
      {"execute-built-in-command", &execute_built_in_command},
      {"get-all-commands", &get_all_commands},
  };
  return table;
}

} // namespace tarn::extension_wasm
