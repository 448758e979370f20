// The registry of live remote connections. Ids come from one process-wide counter (1, 2, 3, ...
// in order of registration, never reused in a run). The store's lock is held only while the
// registry is looked up, changed or listed: back-end work (connecting, running a command,
// disconnecting) runs outside it, so a slow remote command never holds up the other commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarn/remote/transport.hpp"

namespace tarn::remote {

struct RemoteConnection {
  std::uint64_t id = 0;
  std::string label;
  RemoteKind kind = RemoteKind::ssh;
  std::chrono::steady_clock::time_point connected_at;
  std::shared_ptr<RemoteTransport> transport;
};

// A snapshot of one entry as listed.
struct RemoteConnectionInfo {
  std::uint64_t id = 0;
  RemoteKind kind = RemoteKind::ssh;
  std::string label;
  std::uint64_t connected_secs = 0;
};

// Takes the next connection id (fetch-and-add on the process-wide counter).
std::uint64_t next_connection_id();

class RemoteManager {
public:
  std::uint64_t insert(std::string label, RemoteKind kind,
                       std::shared_ptr<RemoteTransport> transport);
  // One record per entry, in no defined order.
  std::vector<RemoteConnectionInfo> list() const;
  std::shared_ptr<RemoteTransport> get(std::uint64_t id) const;
  std::optional<RemoteConnection> remove(std::uint64_t id);

private:
  std::unordered_map<std::uint64_t, RemoteConnection> entries_;
};

// "no connection with id {id}"
std::string no_connection_message(std::uint64_t id);

struct SshAuthPayload;

// The state object of the remote commands: the one registry behind its lock.
class RemoteManagerStore {
public:
  // Registers a working transport and lists the new entry, under the lock.
  RemoteConnectionInfo register_connection(std::string label, RemoteKind kind,
                                           std::shared_ptr<RemoteTransport> transport);
  std::vector<RemoteConnectionInfo> list();
  // A shared handle to the entry's transport; the caller runs operations on it unlocked.
  std::shared_ptr<RemoteTransport> get(std::uint64_t id);
  // Removes the entry under the lock, then awaits its transport's disconnect without it. The
  // entry stays removed whatever the disconnect gives.
  Result<void> disconnect(std::uint64_t id);

  // The connect operations: the back end makes the transport (unlocked), then it is registered.
  // A failure registers nothing and takes no id.
  Result<RemoteConnectionInfo> connect_ssh(const std::string& host, std::uint16_t port,
                                           const std::string& user, SshAuthPayload auth);
  Result<RemoteConnectionInfo> connect_wsl(const std::string& distro);
  Result<RemoteConnectionInfo> connect_codespace(const std::string& name, std::string_view token);

  // Registers the outcome of any back end's connect under `label`.
  Result<RemoteConnectionInfo> connect_with(std::string label, RemoteKind kind,
                                            Result<std::shared_ptr<RemoteTransport>> made);

private:
  std::mutex mutex_;
  RemoteManager manager_;
};

} // namespace tarn::remote
