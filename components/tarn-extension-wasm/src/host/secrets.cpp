/*
 * Keeps an extension's secrets in a map in memory and overwrites a value with zeros before
 * replacing or erasing it.
 */
#include "tarn/extension_wasm/host/secrets.hpp"

#include <algorithm>

namespace tarn::extension_wasm {
namespace {

void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
}

} // namespace

void ExtensionSecrets::clear() {
  for (auto& [_, value] : values_)
    wipe(value);
  values_.clear();
}

// A missing key is a success holding an empty optional, not an error.
std::expected<std::optional<std::string>, std::string>
ExtensionSecrets::get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end())
    return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<void, std::string> ExtensionSecrets::store(const std::string& key,
                                                         std::string_view value) {
  // try_emplace either adds an empty value or finds the old one, which is wiped before assign
  // replaces it.
  auto [it, inserted] = values_.try_emplace(key);
  if (!inserted)
    wipe(it->second);
  it->second.assign(value);
  return {};
}

// Removing a missing key succeeds too.
std::expected<void, std::string> ExtensionSecrets::remove(const std::string& key) {
  if (auto it = values_.find(key); it != values_.end()) {
    wipe(it->second);
    values_.erase(it);
  }
  return {};
}

} // namespace tarn::extension_wasm
