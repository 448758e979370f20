// The remote commands: the registry of live connections, running commands on them, the SSH and
// WSL, container and codespace connects, and the listings of candidate targets (SSH configuration
// hosts, WSL distributions, local containers, codespaces). Registry work holds the store's lock
// only around look-up, insert, remove and list; connects, commands and disconnects run outside it.
#include <filesystem>

#include "codecs/decode.hpp"
#include "codecs/remote.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/json/read.hpp"
#include "tarn/remote/codespaces.hpp"
#include "tarn/remote/container/transport.hpp"
#include "tarn/remote/docker_ps.hpp"
#include "tarn/remote/manager.hpp"
#include "tarn/remote/ssh.hpp"
#include "tarn/remote/wsl.hpp"
#include "tarn/utf8.hpp"

namespace tarn::app::commands {
namespace {

using remote::RemoteManagerStore;

// Builds the error answer shared by most commands here. With the prefix "disconnect failed: " and
// the message "timed out" the caller reads "disconnect failed: timed out". It returns an
// unexpected value, so a command can return the result as its Reply directly.
std::unexpected<std::string> failed(std::string_view prefix, const remote::Error& e) {
  return std::unexpected(std::string(prefix) + e.message());
}

Reply remote_active_connections(Call& call) {
  auto store = TARN_TRY(call.state<RemoteManagerStore>("store"));
  // A copy of the list is taken first, so the encoding below works on a snapshot and not on the
  // live registry.
  const auto list = store->list();
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& c : list)
      write_remote_connection(w, c);
    w.end_array();
  });
}

Reply remote_disconnect(Call& call) {
  const auto id = TARN_TRY(decode_arg_u64(call, "connectionId"));
  auto store = TARN_TRY(call.state<RemoteManagerStore>("store"));
  if (auto ok = store->disconnect(id); !ok)
    return failed("disconnect failed: ", ok.error());
  return reply_null();
}

// Despite its name it does not check the connection's kind: whatever transport is registered under
// the id runs the command. The look-up and the run are separate steps, so a long command does not
// keep other commands from the registry.
Reply remote_exec_ssh(Call& call) {
  const auto id = TARN_TRY(decode_arg_u64(call, "connectionId"));
  auto command = TARN_TRY(decode_arg_string(call, "command"));
  auto store = TARN_TRY(call.state<RemoteManagerStore>("store"));
  auto transport = store->get(id);
  // An id with no live connection, for example one already disconnected, gets its own message and
  // not the "remote exec failed: " prefix, which is kept for transport errors.
  if (!transport)
    return std::unexpected(remote::no_connection_message(id));
  auto out = transport->exec(command);
  if (!out)
    return failed("remote exec failed: ", out.error());
  return json_reply_exec_output(*out);
}

// The answer describes the new connection. The connection id is what remote_exec_ssh and
// remote_disconnect later need.
Reply remote_connect_ssh(Call& call) {
  auto host = TARN_TRY(decode_arg_string(call, "host"));
  auto user = TARN_TRY(decode_arg_string(call, "user"));
  // A missing port means 22, the standard SSH port.
  const auto port = TARN_TRY(decode_arg_opt_u16(call, "port")).value_or(22);
  // Two decoders are supplied, one for credentials given as text and one for a JSON value, and
  // both produce the same payload type. It is moved into the connect below, so it must not be read
  // after that.
  auto auth = TARN_TRY(decode_arg_from_text<remote::SshAuthPayload>(
      call, "auth", remote::SshAuthPayload::from_text, remote::SshAuthPayload::from_value));
  auto store = TARN_TRY(call.state<RemoteManagerStore>("store"));
  auto info = store->connect_ssh(host, port, user, std::move(auth));
  if (!info)
    return failed("SSH connect failed: ", info.error());
  return json_reply_remote_connection(*info);
}

Reply remote_connect_wsl(Call& call) {
  auto distro = TARN_TRY(decode_arg_string(call, "distro"));
  auto store = TARN_TRY(call.state<RemoteManagerStore>("store"));
  auto info = store->connect_wsl(distro);
  if (!info)
    return failed("WSL connect failed: ", info.error());
  return json_reply_remote_connection(*info);
}

// Works in two stages: the transport is made first, then its result is handed to the store to be
// registered. This keeps the slow container work away from the registry's lock.
Reply remote_connect_container(Call& call) {
  auto config_path = TARN_TRY(decode_arg_string(call, "configPath"));
  auto store = TARN_TRY(call.state<RemoteManagerStore>("store"));
  // The container is built, created and started before the registry is touched.
  remote::Result<std::shared_ptr<remote::RemoteTransport>> made =
      remote::container::connect_container(config_path);
  // The outcome is passed on unchecked, success or failure, so the store deals with both and a
  // single test of info below covers them. The label shows the configuration path, as in
  // "Container: /work/devcontainer.json".
  auto info = store->connect_with("Container: " + config_path, remote::RemoteKind::container,
                                  std::move(made));
  if (!info)
    return failed("container connect failed: ", info.error());
  return json_reply_remote_connection(*info);
}

// The token comes with each call and is handed to the store's connect; this command keeps no copy
// after it returns.
Reply remote_connect_codespace(Call& call) {
  auto name = TARN_TRY(decode_arg_string(call, "name"));
  auto token = TARN_TRY(decode_arg_string(call, "githubToken"));
  auto store = TARN_TRY(call.state<RemoteManagerStore>("store"));
  auto info = store->connect_codespace(name, token);
  if (!info)
    return failed("codespace connect failed: ", info.error());
  return json_reply_remote_connection(*info);
}

// Asks for the codespaces with the caller's token and does not touch the connection registry, so
// listing them opens no connection. An empty result is an empty array.
Reply remote_codespaces_list(Call& call) {
  auto token = TARN_TRY(decode_arg_string(call, "githubToken"));
  auto list = remote::codespaces::list_codespaces(token);
  if (!list)
    return failed("listing codespaces failed: ", list.error());
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& c : *list) {
      // The summary reduces the full record to the flat text fields written below, so every value
      // here is a plain string.
      const auto s = remote::codespaces::summarize(c);
      w.begin_object();
      w.key("name").string(s.name);
      w.key("display_name").string(s.display_name);
      w.key("repository").string(s.repository);
      w.key("branch").string(s.branch);
      w.key("machine_type").string(s.machine_type);
      w.key("state").string(s.state);
      w.key("created_at").string(s.created_at);
      w.key("last_used").string(s.last_used);
      w.end_object();
    }
    w.end_array();
  });
}

// A failed listing is an error answer, while a listing that succeeds with no entries is an empty
// array; the caller can tell the two apart.
Reply remote_list_wsl_distros(Call&) {
  auto list = remote::wsl::list_wsl_distros();
  if (!list)
    return failed("WSL list failed: ", list.error());
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& d : *list) {
      w.begin_object();
      w.key("name").string(d.name);
      w.key("is_default").boolean(d.is_default);
      w.key("version").unsigned_int(d.version);
      w.key("state").string(d.state);
      w.end_object();
    }
    w.end_array();
  });
}

// Offers the hosts of the user's SSH configuration as targets. Having no such file is normal and
// gives an empty list; a file that exists but cannot be parsed is an error.
Reply remote_list_ssh_hosts(Call&) {
  const auto home = remote::ssh::home_folder();
  // Without a home folder the path stays literally "~/.ssh/config". The filesystem library does
  // not expand "~", so this is a relative path and normally leads to the empty list below.
  const std::filesystem::path path =
      home ? *home / ".ssh/config" : std::filesystem::path("~/.ssh/config");
  // The overloads taking an error code are used so that a path that cannot be examined, such as
  // one behind a folder without permission, does not throw. It is treated like a missing file.
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(path, ec))
    return std::string("[]");
  auto entries = remote::ssh::parse_ssh_config(path);
  if (!entries)
    return failed("failed to parse SSH config: ", entries.error());
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& e : *entries) {
      // Entries with a star, such as "*" or "*.internal", are patterns that apply settings to many
      // hosts and not names one could connect to.
      if (e.host.find('*') != std::string::npos)
        continue;
      w.begin_object();
      w.key("host").string(e.host);
      w.key("hostname");
      // The conditional is used for its effect: it writes either the value or null after the key.
      // Every object thus has the same five keys, and a missing port is shown as null, not as 22;
      // that default is applied only in remote_connect_ssh.
      e.hostname ? w.string(*e.hostname) : w.null();
      w.key("port");
      e.port ? w.unsigned_int(*e.port) : w.null();
      w.key("user");
      e.user ? w.string(*e.user) : w.null();
      w.key("identity_file");
      // A file name need not be valid UTF-8, but the JSON answer must be, so the path is converted
      // with loss where needed.
      e.identity_file ? w.string(tarn::utf8_lossy(e.identity_file->string())) : w.null();
      w.end_object();
    }
    w.end_array();
  });
}

Reply remote_list_containers(Call&) {
  auto listed = remote::list_containers();
  // The listing returns either an error text or the containers. The text is passed on as it is,
  // without a prefix as in the other listings.
  if (auto* error = std::get_if<std::string>(&listed))
    return std::unexpected(std::move(*error));
  // The error case has already returned, so the list is the alternative held here. The reference
  // points into listed, which must stay alive until the answer is written.
  const auto& list = std::get<std::vector<remote::ContainerSummary>>(listed);
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& c : list) {
      w.begin_object();
      w.key("id").string(c.id);
      w.key("name").string(c.name);
      w.key("image").string(c.image);
      w.key("status").string(c.status);
      w.key("ports").string(c.ports);
      w.end_object();
    }
    w.end_array();
  });
}

} // namespace

// Creates the registry that the connection commands fetch by type, so connections live as long as
// this one store and are shared by all of those commands. The SSH host and WSL listings are
// registered as sync, the rest as async, since connecting and running remote commands can take
// long.
void register_remote(CommandTable& table, App& app) {
  app.states().manage(std::make_shared<RemoteManagerStore>());
  table.async("remote_active_connections", remote_active_connections);
  table.async("remote_disconnect", remote_disconnect);
  table.async("remote_exec_ssh", remote_exec_ssh);
  table.async("remote_connect_ssh", remote_connect_ssh);
  table.async("remote_connect_wsl", remote_connect_wsl);
  table.async("remote_connect_container", remote_connect_container);
  table.async("remote_connect_codespace", remote_connect_codespace);
  table.sync("remote_list_ssh_hosts", remote_list_ssh_hosts);
  table.sync("remote_list_wsl_distros", remote_list_wsl_distros);
  table.async("remote_list_containers", remote_list_containers);
  table.async("remote_codespaces_list", remote_codespaces_list);
}

} // namespace tarn::app::commands
