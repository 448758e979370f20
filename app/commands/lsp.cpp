// The language-server command module: LspState with the default server table, and the commands
// that read the table.
#include <cstdint>
#include <memory>
#include <string>

#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/lsp/server_table.hpp"

namespace tarn::app::commands {

// The module's state: the default table, read without a lock.
class LspState {
public:
  const lsp::ServerTable servers = lsp::default_server_table();
};

namespace {

Reply lsp_get_supported_languages(Call& call) {
  auto state = TARN_TRY(call.state<LspState>("state"));
  return json_reply_string_list(lsp::supported_languages(state->servers));
}

Reply lsp_get_server_registry(Call& call) {
  auto state = TARN_TRY(call.state<LspState>("state"));
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& e : lsp::server_registry(state->servers)) {
      w.begin_object();
      w.key("name").string(e.name);
      w.key("languages").begin_array();
      for (const auto& l : e.languages)
        w.string(l);
      w.end_array();
      w.key("command").string(e.command);
      w.key("args").begin_array();
      for (const auto& a : e.args)
        w.string(a);
      w.end_array();
      w.end_object();
    }
    w.end_array();
  });
}

} // namespace

void register_lsp(CommandTable& table, App& app) {
  app.states().manage(std::make_shared<LspState>());
  table.sync("lsp_get_supported_languages", lsp_get_supported_languages);
  table.sync("lsp_get_server_registry", lsp_get_server_registry);
}

} // namespace tarn::app::commands
