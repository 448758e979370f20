/*
 * Keeps open remote connections under numeric ids. The store guards one manager with a mutex:
 * registering, listing, looking up and removing each take the lock, while the manager's own
 * methods take none and rely on that. A connect reaches registration only once it has a transport.
 */
#include "tarn/remote/manager.hpp"

#include <atomic>

namespace tarn::remote {

namespace {
// Shared by the whole process, so ids from separate managers do not collide.
std::atomic<std::uint64_t> g_next_id{1};
} // namespace

std::uint64_t next_connection_id() {
  return g_next_id.fetch_add(1, std::memory_order_seq_cst);
}

std::string no_connection_message(std::uint64_t id) {
  return "no connection with id " + std::to_string(id);
}

std::uint64_t RemoteManager::insert(std::string label, RemoteKind kind,
                                    std::shared_ptr<RemoteTransport> transport) {
  const std::uint64_t id = next_connection_id();
  entries_.emplace(id, RemoteConnection{id, std::move(label), kind,
                                        std::chrono::steady_clock::now(), std::move(transport)});
  return id;
}

std::vector<RemoteConnectionInfo> RemoteManager::list() const {
  std::vector<RemoteConnectionInfo> out;
  out.reserve(entries_.size());
  for (const auto& [id, c] : entries_) {
    const auto now = std::chrono::steady_clock::now();
    // The clamp keeps a negative count from becoming a huge unsigned number below; 2.9 seconds
    // counts as 2.
    const auto elapsed = now < c.connected_at
                             ? std::chrono::seconds(0)
                             : std::chrono::floor<std::chrono::seconds>(now - c.connected_at);
    out.push_back({id, c.kind, c.label, static_cast<std::uint64_t>(elapsed.count())});
  }
  return out;
}

std::shared_ptr<RemoteTransport> RemoteManager::get(std::uint64_t id) const {
  auto it = entries_.find(id);
  // The caller shares ownership, so its transport outlives a later removal of the entry.
  return it == entries_.end() ? nullptr : it->second.transport;
}

std::optional<RemoteConnection> RemoteManager::remove(std::uint64_t id) {
  // Extracting the node lets the connection be moved out whole; an unknown id gives an empty node.
  auto node = entries_.extract(id);
  if (node.empty())
    return std::nullopt;
  return std::move(node.mapped());
}

RemoteConnectionInfo
RemoteManagerStore::register_connection(std::string label, RemoteKind kind,
                                        std::shared_ptr<RemoteTransport> transport) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = manager_.insert(std::move(label), kind, std::move(transport));
  // Moving out of this temporary list leaves the stored entry intact.
  for (auto& info : manager_.list())
    if (info.id == id)
      return std::move(info);
  return {}; // unreachable: the entry was inserted under this lock
}

std::vector<RemoteConnectionInfo> RemoteManagerStore::list() {
  std::lock_guard lock(mutex_);
  return manager_.list();
}

std::shared_ptr<RemoteTransport> RemoteManagerStore::get(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  return manager_.get(id);
}

Result<void> RemoteManagerStore::disconnect(std::uint64_t id) {
  // Declared outside the locked block so that the transport disconnects with the mutex free and a
  // slow one does not stall other calls. Of two calls for one id, the later finds no entry.
  std::optional<RemoteConnection> removed;
  {
    std::lock_guard lock(mutex_);
    removed = manager_.remove(id);
  }
  if (!removed)
    return std::unexpected(Error(no_connection_message(id)));
  auto result = removed->transport->disconnect();
  removed.reset(); // the label and this handle on the transport go, whatever the outcome
  return result;
}

Result<RemoteConnectionInfo>
RemoteManagerStore::connect_with(std::string label, RemoteKind kind,
                                 Result<std::shared_ptr<RemoteTransport>> made) {
  // A failed connect passes its error on and uses up no id.
  if (!made)
    return std::unexpected(std::move(made.error()));
  return register_connection(std::move(label), kind, std::move(*made));
}

} // namespace tarn::remote
