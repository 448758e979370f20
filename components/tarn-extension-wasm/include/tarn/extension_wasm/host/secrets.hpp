// An extension's secrets: a map of their own, apart from storage, kept only in the host state's
// memory for one load of the extension. They never reach a log, the credential store or a file,
// so nothing survives an unload.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarn::extension_wasm {

class ExtensionSecrets {
public:
  ExtensionSecrets() = default;
  ~ExtensionSecrets() { clear(); }
  ExtensionSecrets(ExtensionSecrets&& other) noexcept = default;
  ExtensionSecrets& operator=(ExtensionSecrets&& other) noexcept {
    if (this != &other) {
      clear();
      values_ = std::move(other.values_);
    }
    return *this;
  }
  ExtensionSecrets(const ExtensionSecrets&) = delete;
  ExtensionSecrets& operator=(const ExtensionSecrets&) = delete;

  // The value under `key`, none when the key holds none. The error side is never used: the map
  // cannot fail, and the host functions keep their result form.
  std::expected<std::optional<std::string>, std::string> get(const std::string& key) const;
  // Stores or replaces the value under `key`.
  std::expected<void, std::string> store(const std::string& key, std::string_view value);
  // Removes the key; a key holding nothing is no error.
  std::expected<void, std::string> remove(const std::string& key);

  bool contains(const std::string& key) const { return values_.contains(key); }
  std::size_t size() const { return values_.size(); }

private:
  // Overwrites the values before their memory goes back to the allocator.
  void clear();

  std::unordered_map<std::string, std::string> values_;
};

} // namespace tarn::extension_wasm
