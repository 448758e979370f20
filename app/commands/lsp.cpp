// The language-server command module: LspState (the default server table and the running
// clients by server id), the six commands, and the forwarder that turns each notification a
// server sends into the event "lsp-notification".
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/json/record.hpp"
#include "tarn/lsp/client.hpp"
#include "tarn/lsp/server_table.hpp"

namespace tarn::app::commands {

// The table is read without a lock; the client table and the id counter have a lock each and are
// never locked together.
class LspState {
public:
  // Const for the life of the state, which is what lets concurrent commands read it without
  // locking.
  const lsp::ServerTable servers = lsp::default_server_table();

  // Reading and advancing happen under one lock, so two servers starting together get different
  // ids. The first id is 1; after 4294967295 comes 0, and ids then repeat.
  std::uint32_t take_id() {
    std::lock_guard lock(id_mutex_);
    const std::uint32_t id = next_id_;
    next_id_ = id + 1; // wraps modulo 2^32
    return id;
  }

  // Guards clients. It is held for lookups, inserts, removals and listing, but not while a server
  // starts, answers a request or stops, so one slow server does not block commands for the others.
  std::mutex clients_mutex;
  // Shared ownership keeps a client alive for a request that is still using it after its entry has
  // been erased.
  std::unordered_map<std::uint32_t, std::shared_ptr<lsp::LspClient>> clients;

private:
  std::mutex id_mutex_;
  std::uint32_t next_id_ = 1;
};

namespace {

struct LspStartArgs {
  std::optional<std::string> language_id;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::string root_uri;
};

// The spec is built on the first call and kept for the rest of the program, so the returned
// reference stays valid. Only rootUri is required here; that a command or a language is also
// present is checked in lsp_start_server.
const json::RecordSpec<LspStartArgs>& record_spec(json::Tag<LspStartArgs>) {
  static const auto spec = json::RecordSpec<LspStartArgs>("LspStartArgs")
                               .optional("languageId", &LspStartArgs::language_id)
                               .optional("command", &LspStartArgs::command)
                               .optional("args", &LspStartArgs::args)
                               .required("rootUri", &LspStartArgs::root_uri);
  return spec;
}

std::string not_found(std::uint32_t id) {
  return "LSP server " + std::to_string(id) + " not found";
}

Reply lsp_start_server(Call& call) {
  App& app = call.app();
  auto state = TARN_TRY(call.state<LspState>("state"));
  auto a = TARN_TRY(decode_arg_record<LspStartArgs>(call, "args"));
  std::string command;
  std::vector<std::string> args;
  // An explicit command wins even when languageId is given too, and the table is then not
  // consulted. Missing args mean an empty argument list.
  if (a.command) {
    command = *a.command;
    args = a.args.value_or(std::vector<std::string>{});
  } else if (a.language_id) {
    auto it = state->servers.find(*a.language_id);
    if (it == state->servers.end())
      return std::unexpected("no language server registered for '" + *a.language_id + "'");
    command = it->second.command;
    // On this path the arguments come from the table as well; any "args" sent along with a
    // languageId alone are ignored.
    args = it->second.args;
  } else {
    return std::unexpected(std::string("either command or languageId must be provided"));
  }
  auto client = lsp::LspClient::start(command, args, a.root_uri);
  if (!client)
    return std::unexpected(client.error().message());
  // Taken after the start has succeeded, so a failed start uses up no id, and before the handler
  // is set, because each notification must carry it.
  const std::uint32_t id = state->take_id();
  (*client)->set_notification_handler([&app, id](std::string method, json::Value params) {
    // The handler holds its own copy of the id but only a reference to the app, so the app must
    // outlive the client. For server 3 the payload has the form
    // {"serverId":3,"method":...,"params":...}.
    std::string payload;
    json::Writer w(payload);
    w.begin_object().key("serverId").unsigned_int(id);
    w.key("method").string(method).key("params").value(params).end_object();
    app.emit_event_json("lsp-notification", payload);
  });
  // The answer is written before the client moves into the table, since *client is empty after
  // that move and its capabilities could no longer be read.
  std::string answer;
  json::Writer w(answer);
  w.begin_object().key("serverId").unsigned_int(id);
  w.key("capabilities").raw((*client)->capabilities_json()).end_object();
  // Declared outside the locked block so that a client pushed out of its slot is released after
  // the mutex is. The slot is normally new and this stays null; it can hold a client once the ids
  // have wrapped and an old server still has the same number.
  std::shared_ptr<lsp::LspClient> replaced;
  {
    std::lock_guard lock(state->clients_mutex);
    auto& slot = state->clients[id];
    replaced = std::move(slot);
    slot = std::move(*client);
  }
  return answer;
}

// Returns a counted copy, so the client stays valid after the lock is gone, even if another
// command removes it meanwhile. An unknown id gives null.
std::shared_ptr<lsp::LspClient> find_client(LspState& state, std::uint32_t id) {
  std::lock_guard lock(state.clients_mutex);
  auto it = state.clients.find(id);
  return it == state.clients.end() ? nullptr : it->second;
}

Reply lsp_send_request(Call& call) {
  auto state = TARN_TRY(call.state<LspState>("state"));
  auto id = TARN_TRY(decode_arg_u32(call, "serverId"));
  auto method = TARN_TRY(decode_arg_string(call, "method"));
  auto params = TARN_TRY(decode_arg_opt_json(call, "params"));
  auto client = find_client(*state, id);
  if (!client)
    return std::unexpected(not_found(id));
  // The table is not locked at this point, so other servers can be started, used or stopped while
  // this request waits.
  auto result = client->send_request(method, std::move(params));
  if (!result)
    return std::unexpected(result.error().message());
  return reply_value(*result);
}

Reply lsp_stop_server(Call& call) {
  auto state = TARN_TRY(call.state<LspState>("state"));
  auto id = TARN_TRY(decode_arg_u32(call, "serverId"));
  std::shared_ptr<lsp::LspClient> client;
  {
    std::lock_guard lock(state->clients_mutex);
    auto it = state->clients.find(id);
    if (it == state->clients.end())
      return std::unexpected(not_found(id));
    // The pointer is moved out before the erase, which destroys the entry and invalidates the
    // iterator. Doing both under the lock means that a second stop of the same id gets the "not
    // found" error, while the stop itself runs after unlocking.
    client = std::move(it->second);
    state->clients.erase(it);
  }
  // While requests to the server are in flight the stop answers at once; they keep their
  // answers, and the server ends when the last of them does or at the stop's bound.
  if (auto ok = lsp::LspClient::stop(std::move(client), call.app().runtime().io().get_executor());
      !ok)
    return std::unexpected(ok.error().message());
  return reply_null();
}

Reply lsp_list_servers(Call& call) {
  auto state = TARN_TRY(call.state<LspState>("state"));
  std::lock_guard lock(state->clients_mutex);
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    // The order of the ids is that of the hash map, so callers cannot rely on it being ascending
    // or stable. With no clients the reply is an empty array.
    for (const auto& [id, client] : state->clients)
      w.unsigned_int(id);
    w.end_array();
  });
}

Reply lsp_get_supported_languages(Call& call) {
  auto state = TARN_TRY(call.state<LspState>("state"));
  return json_reply_string_list(lsp::supported_languages(state->servers));
}

Reply lsp_get_server_registry(Call& call) {
  auto state = TARN_TRY(call.state<LspState>("state"));
  // Each entry becomes an object with name, languages, command and args; an empty list is written
  // as [] and its key is kept.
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
  // The four async commands are the ones that lock the client table; the two sync ones read the
  // constant server table alone.
  table.async("lsp_start_server", lsp_start_server);
  table.async("lsp_send_request", lsp_send_request);
  table.async("lsp_stop_server", lsp_stop_server);
  table.async("lsp_list_servers", lsp_list_servers);
  table.sync("lsp_get_supported_languages", lsp_get_supported_languages);
  table.sync("lsp_get_server_registry", lsp_get_server_registry);
}

} // namespace tarn::app::commands
