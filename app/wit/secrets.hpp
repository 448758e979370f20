// An extension's secrets. The values live in the credential store (never in the clear in the
// host's memory, a log or a file); the host keeps only which account holds each key's value. The
// accounts are scoped to one load of the extension and removed when it ends, so secrets last as
// long as the extension's host state and nothing survives an unload.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarn::app::wit {

// The credential store's service name of extension secrets.
inline constexpr std::string_view kExtensionSecretsService = "tarn-wasm-extension-secrets";

class ExtensionSecrets {
public:
  ExtensionSecrets();
  ~ExtensionSecrets();
  ExtensionSecrets(ExtensionSecrets&& other) noexcept;
  ExtensionSecrets& operator=(ExtensionSecrets&& other) noexcept;
  ExtensionSecrets(const ExtensionSecrets&) = delete;
  ExtensionSecrets& operator=(const ExtensionSecrets&) = delete;

  // The value under `key`, none when the key holds none; "keyring error: …" when the store fails.
  std::expected<std::optional<std::string>, std::string> get(const std::string& key) const;
  // Stores or replaces the value under `key`.
  std::expected<void, std::string> store(const std::string& key, std::string_view value);
  // Removes the key; a key holding nothing is no error.
  std::expected<void, std::string> remove(const std::string& key);

  bool contains(const std::string& key) const { return accounts_.contains(key); }
  std::size_t size() const { return accounts_.size(); }
  // The credential-store account that holds `key`'s value (for tests), or "".
  std::string account(const std::string& key) const;

private:
  void clear();

  std::string scope_; // unique per host state
  std::uint64_t next_account_ = 1;
  std::unordered_map<std::string, std::string> accounts_; // key -> account
};

} // namespace tarn::app::wit
