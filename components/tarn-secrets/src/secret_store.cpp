// The secret store over the credential store and its index.
#include "tarn/secrets/secret_store.hpp"

#include <chrono>
#include <system_error>

#include "tarn/db/utf8.hpp"
#include "tarn/log.hpp"

namespace tarn::secrets {
namespace {

// Keeps each secret in the credential backend and its name in a SQLite index, both under the same
// key. Opening prepares the index, then drains old fallback values into the backend before the
// store is handed out. set and remove go to the backend first and the index second, so a backend
// failure returns before a row changes; get reads the index just when the backend has no entry.
// The mutex covers index statements and is not held across backend calls.
constexpr const char* kLogTarget = "tarn_lib::secrets";

SecretStoreError credential_error(const keyring::Error& e) {
  return SecretStoreError(SecretStoreError::Kind::credential_store, e.message());
}
SecretStoreError sqlite_error(const db::SqliteError& e) {
  return SecretStoreError(SecretStoreError::Kind::sqlite, e.message());
}

// Wall-clock milliseconds since the Unix epoch. A clock set before 1970 gives a negative count,
// which becomes 0.
std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

class SystemCredentials final : public CredentialBackend {
public:
  keyring::Result<std::string> get(const keyring::Entry& e) override { return e.get_password(); }
  keyring::Result<void> set(const keyring::Entry& e, const std::string& secret) override {
    return e.set_password(secret);
  }
  keyring::Result<void> remove(const keyring::Entry& e) override { return e.delete_credential(); }
};

} // namespace

std::string SecretStoreError::message() const {
  switch (kind_) {
  case Kind::credential_store:
    return "keyring error: " + cause_;
  case Kind::sqlite:
    return "sqlite error: " + cause_;
  case Kind::io:
    return "io error: " + cause_;
  }
  // Reached only when kind_ holds a value outside the enum; without a default case, compilers can
  // warn about a Kind that is not handled.
  return cause_;
}

std::shared_ptr<CredentialBackend> system_credentials() {
  return std::make_shared<SystemCredentials>();
}

SecretResult<std::unique_ptr<SecretStore>>
SecretStore::open(const std::filesystem::path& path,
                  std::shared_ptr<CredentialBackend> credentials) {
  if (auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    // The second !ec separates a parent that exists but is no directory, which needs an error code
    // made here, from a check that itself failed and has already set ec.
    if (!ec && !std::filesystem::is_directory(parent, ec) && !ec)
      ec = std::make_error_code(std::errc::not_a_directory);
    if (ec)
      return std::unexpected(
          SecretStoreError(SecretStoreError::Kind::io,
                           ec.message() + " (os error " + std::to_string(ec.value()) + ")"));
  }
  auto conn = db::Connection::open(path.string());
  if (!conn)
    return std::unexpected(sqlite_error(conn.error()));
  // An existing table keeps its rows, legacy values included. SQLite may read the file only now,
  // so a file that is no database can pass the open and fail here.
  if (auto r = conn->exec("CREATE TABLE IF NOT EXISTS secret_index (key TEXT PRIMARY KEY, "
                          "fallback BLOB, updated_at INTEGER NOT NULL)");
      !r)
    return std::unexpected(sqlite_error(r.error()));
  std::unique_ptr<SecretStore> store(new SecretStore(std::move(*conn), std::move(credentials)));
  // Reports nothing back: a value that cannot be moved does not fail the open.
  store->move_fallbacks();
  return store;
}

// Secrets that an older version kept in the file in clear move into the credential store. A row
// whose credential already exists only loses its stale copy. Rows that cannot be moved now (the
// credential store unreachable) stay and are tried again at the next open.
void SecretStore::move_fallbacks() {
  // Rows are collected first, so neither the SELECT statement nor the mutex is held while the
  // credential store is called, and the UPDATE below does not run beside an open read.
  std::vector<std::pair<std::string, std::string>> pending;
  {
    std::lock_guard lock(mutex_);
    auto stmt = conn_.prepare("SELECT key, fallback FROM secret_index WHERE fallback IS NOT NULL");
    if (!stmt)
      return;
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row)
        break;
      auto key = stmt->column_text(0);
      std::string value = stmt->column_bytes(1);
      // A value that is not UTF-8, such as the bytes ff 00, is not queued and stays in its row.
      if (key && db::valid_utf8(value))
        pending.emplace_back(std::move(*key), std::move(value));
    }
  }
  for (auto& [key, value] : pending) {
    auto entry = keyring::Entry::make(kService, key);
    if (!entry)
      continue;
    // Looking first protects a newer credential: with "from keyring" stored and "old copy" in the
    // row, the write is skipped and only the column is cleared.
    auto existing = credentials_->get(*entry);
    if (!existing) {
      // Only no_entry shows that the name is free; another error could hide an existing
      // credential.
      if (existing.error().kind != keyring::ErrorKind::no_entry) {
        log::warn(kLogTarget, "legacy secret not moved: keyring error: {}",
                  existing.error().message());
        continue;
      }
      if (auto r = credentials_->set(*entry, value); !r) {
        log::warn(kLogTarget, "legacy secret not moved: keyring error: {}", r.error().message());
        continue;
      }
    }
    // Cleared only once a credential exists, since the column may hold the sole copy. If the
    // UPDATE fails, the next open finds the credential and just tries to clear again.
    std::lock_guard lock(mutex_);
    auto stmt = conn_.prepare("UPDATE secret_index SET fallback = NULL WHERE key = ?1");
    if (stmt && stmt->bind_text(1, key))
      (void)stmt->run();
  }
}

SecretResult<std::optional<std::string>> SecretStore::get(const std::string& key) {
  using Out = std::optional<std::string>;
  auto entry = keyring::Entry::make(kService, key);
  if (!entry)
    return std::unexpected(credential_error(entry.error()));
  auto secret = credentials_->get(*entry);
  if (secret) {
    // Another program may have stored this entry. Bytes that are not text give an error, so the
    // caller does not take the name for unset.
    if (!db::valid_utf8(*secret))
      return std::unexpected(
          SecretStoreError(SecretStoreError::Kind::credential_store,
                           "Platform secure storage failure: the stored secret is not UTF-8 text"));
    return Out(std::move(*secret));
  }
  if (secret.error().kind != keyring::ErrorKind::no_entry)
    return std::unexpected(credential_error(secret.error()));

  // No credential: a legacy fallback that could not be moved yet still answers.
  std::lock_guard lock(mutex_);
  auto stmt = conn_.prepare("SELECT fallback FROM secret_index WHERE key = ?1");
  if (!stmt)
    return std::unexpected(sqlite_error(stmt.error()));
  if (!stmt->bind_text(1, key))
    return Out{};
  auto row = stmt->step();
  if (!row || !*row)
    return Out{};
  int type = stmt->column_type(0);
  if (type != SQLITE_BLOB && type != SQLITE_TEXT)
    return Out{};
  std::string bytes = stmt->column_bytes(0);
  if (!db::valid_utf8(bytes))
    return Out{};
  return Out(std::move(bytes));
}

// An index error is returned after the credential has been written, so a failed set does not mean
// that the old secret is still in place.
SecretResult<void> SecretStore::set(const std::string& key, const std::string& secret) {
  auto entry = keyring::Entry::make(kService, key);
  if (!entry)
    return std::unexpected(credential_error(entry.error()));
  if (auto r = credentials_->set(*entry, secret); !r)
    return std::unexpected(credential_error(r.error()));
  std::lock_guard lock(mutex_);
  // REPLACE removes the old row of this key before inserting, so one row per name remains and a
  // leftover fallback goes with it.
  auto stmt = conn_.prepare(
      "INSERT OR REPLACE INTO secret_index(key, fallback, updated_at) VALUES (?1, ?2, ?3)");
  if (!stmt)
    return std::unexpected(sqlite_error(stmt.error()));
  if (auto r = stmt->bind_text(1, key); !r)
    return std::unexpected(sqlite_error(r.error()));
  if (auto r = stmt->bind_null(2); !r)
    return std::unexpected(sqlite_error(r.error()));
  if (auto r = stmt->bind_int64(3, now_ms()); !r)
    return std::unexpected(sqlite_error(r.error()));
  if (auto r = stmt->run(); !r)
    return std::unexpected(sqlite_error(r.error()));
  return {};
}

// If the credential store refuses, the row stays, so the name is still listed and the removal can
// be repeated.
SecretResult<void> SecretStore::remove(const std::string& key) {
  // A name over the account limit can have no credential; only its index row can exist.
  auto entry = keyring::Entry::make(kService, key);
  if (!entry && entry.error().kind == keyring::ErrorKind::nul_byte)
    return std::unexpected(credential_error(entry.error()));
  // A name of 514 characters, one over the limit, gives no entry: the credential step is skipped
  // and the row is still deleted.
  if (entry) {
    auto r = credentials_->remove(*entry);
    if (!r && r.error().kind != keyring::ErrorKind::no_entry)
      return std::unexpected(credential_error(r.error()));
  }
  std::lock_guard lock(mutex_);
  auto stmt = conn_.prepare("DELETE FROM secret_index WHERE key = ?1");
  if (!stmt)
    return std::unexpected(sqlite_error(stmt.error()));
  if (auto r = stmt->bind_text(1, key); !r)
    return std::unexpected(sqlite_error(r.error()));
  if (auto r = stmt->run(); !r)
    return std::unexpected(sqlite_error(r.error()));
  return {};
}

SecretResult<std::vector<std::string>> SecretStore::list_keys() {
  std::lock_guard lock(mutex_);
  // The default collation compares bytes, so "B" (0x42) comes before "a" (0x61).
  auto stmt = conn_.prepare("SELECT key FROM secret_index ORDER BY key");
  if (!stmt)
    return std::unexpected(sqlite_error(stmt.error()));
  std::vector<std::string> keys;
  for (;;) {
    auto row = stmt->step();
    if (!row)
      return std::unexpected(sqlite_error(row.error()));
    if (!*row)
      break;
    // SQLite lets a TEXT primary key hold NULL; a key that cannot be read as text is left out
    // instead of failing the whole list.
    if (auto key = stmt->column_text(0))
      keys.push_back(std::move(*key));
  }
  return keys;
}

} // namespace tarn::secrets
