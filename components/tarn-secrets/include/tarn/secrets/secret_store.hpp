// SecretStore: named secret texts kept in the credential store (service "tarn", account = the
// secret's name), with the index "secrets-index.db" listing every name and the time it was last
// set. The index's legacy `fallback` column (secrets an older version kept in the file) is never
// written: a value found there at open is moved into the credential store and cleared.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarn/db/sqlite.hpp"
#include "tarn/keyring/entry.hpp"

namespace tarn::secrets {

inline constexpr const char* kService = "tarn";

class SecretStoreError {
public:
  enum class Kind { credential_store, sqlite, io };
  SecretStoreError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind() const { return kind_; }
  const std::string& cause() const { return cause_; }
  // "keyring error: {cause}", "sqlite error: {cause}" or "io error: {cause}".
  std::string message() const;

private:
  Kind kind_;
  std::string cause_;
};

template <class T> using SecretResult = std::expected<T, SecretStoreError>;

// Where the secrets themselves live. The system one is the Secret Service; tests may use others.
class CredentialBackend {
public:
  virtual ~CredentialBackend() = default;
  virtual keyring::Result<std::string> get(const keyring::Entry& entry) = 0;
  virtual keyring::Result<void> set(const keyring::Entry& entry, const std::string& secret) = 0;
  virtual keyring::Result<void> remove(const keyring::Entry& entry) = 0;
};
std::shared_ptr<CredentialBackend> system_credentials();

class SecretStore {
public:
  // Creates the parent directory, opens (creating) the index and its table, and moves any legacy
  // fallback values into the credential store.
  static SecretResult<std::unique_ptr<SecretStore>>
  open(const std::filesystem::path& path,
       std::shared_ptr<CredentialBackend> credentials = system_credentials());

  // The secret, or none when the credential store has none (and no legacy fallback remains).
  SecretResult<std::optional<std::string>> get(const std::string& key);
  SecretResult<void> set(const std::string& key, const std::string& secret);
  // Removes the credential (an absent one is fine) and the index row.
  SecretResult<void> remove(const std::string& key);
  // Names in the index in byte order.
  SecretResult<std::vector<std::string>> list_keys();

private:
  SecretStore(db::Connection conn, std::shared_ptr<CredentialBackend> credentials)
      : conn_(std::move(conn)), credentials_(std::move(credentials)) {}
  void move_fallbacks();

  std::mutex mutex_; // guards the index connection only
  db::Connection conn_;
  std::shared_ptr<CredentialBackend> credentials_;
};

} // namespace tarn::secrets
