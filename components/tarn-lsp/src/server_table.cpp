// The default language-server table and its two sorted views.
#include "tarn/lsp/server_table.hpp"

#include <algorithm>

namespace tarn::lsp {

// Maps language ids to the command and arguments that start their server, and derives from such a
// table a sorted id list and a registry with one entry per command. The registry walks the sorted
// ids, so its order does not depend on the table's.
ServerTable default_server_table() {
  return {
      {"rust", {"rust-analyzer", {}}},
      {"typescript", {"typescript-language-server", {"--stdio"}}},
      {"javascript", {"typescript-language-server", {"--stdio"}}},
      {"python", {"pylsp", {}}},
      {"go", {"gopls", {}}},
      {"c", {"clangd", {}}},
      {"cpp", {"clangd", {}}},
  };
}

std::vector<std::string> supported_languages(const ServerTable& table) {
  std::vector<std::string> ids;
  ids.reserve(table.size());
  for (const auto& [id, spec] : table)
    ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<LanguageServerRegistryEntry> server_registry(const ServerTable& table) {
  std::vector<LanguageServerRegistryEntry> out;
  std::unordered_map<std::string, std::size_t> position;
  for (const auto& id : supported_languages(table)) {
    const auto& spec = table.at(id);
    // Stores an index, which stays valid when out reallocates. "c" creates the clangd entry and
    // "cpp" then joins it.
    auto [it, fresh] = position.try_emplace(spec.command, out.size());
    if (fresh)
      out.push_back({spec.command, {id}, spec.command, spec.args});
    else
      out[it->second].languages.push_back(id);
  }
  return out;
}

} // namespace tarn::lsp
