// The key-value store "tarn_storage.db": one table kv_store(key TEXT PRIMARY KEY, value TEXT NOT
// NULL) on one connection behind one lock. Keys are at most 256 bytes and values at most 1 MiB of
// UTF-8. The command forms answer the storage commands' texts; read/write are the plain forms the
// window-state code uses (value limit only, statement cache).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarn/db/sqlite.hpp"

namespace tarn::db {

inline constexpr std::size_t kMaxKeyBytes = 256;
inline constexpr std::size_t kMaxValueBytes = 1048576;

// "key length exceeds maximum of 256 bytes (got N bytes)" when the key is too long.
std::optional<std::string> check_key_length(std::string_view key);
// "value length exceeds maximum of 1048576 bytes (got N bytes)" when the value is too long.
std::optional<std::string> check_value_length(std::string_view value);
// LIKE pattern matching keys that start with `prefix` literally (escape character backslash).
std::string like_prefix_pattern(std::string_view prefix);

class StorageDb {
public:
  // Opens (creating) the file and creates kv_store. Errors: "Failed to open database: {e}",
  // "Failed to create table: {e}".
  static std::expected<std::unique_ptr<StorageDb>, std::string>
  open(const std::filesystem::path& path);

  // storage_get: the value, or none; a failed read is an error, never none.
  std::expected<std::optional<std::string>, std::string> get(const std::string& key);
  // storage_set: limit checks (key first) before the lock, then INSERT OR REPLACE.
  std::expected<void, std::string> set(const std::string& key, const std::string& value);
  // storage_delete: an absent key is no error.
  std::expected<void, std::string> remove(const std::string& key);
  // storage_list: [key, value] pairs of keys starting with `prefix`, in key order.
  std::expected<std::vector<std::pair<std::string, std::string>>, std::string>
  list(const std::string& prefix);

  // The plain read and write of one entry (window state).
  std::expected<std::optional<std::string>, std::string> read(const std::string& key);
  std::expected<void, std::string> write(const std::string& key, const std::string& value);

private:
  explicit StorageDb(Connection conn) : conn_(std::move(conn)) {}
  std::mutex mutex_;
  Connection conn_;
};

} // namespace tarn::db
