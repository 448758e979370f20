// Opening a workspace's index once and sharing it.
#include "tarn/index/semantic_state.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "tarn/dirs/known_folders.hpp"
#include "tarn/nul_text.hpp"
#include "tarn/os_error.hpp"

namespace tarn::index {

std::expected<std::filesystem::path, std::string> canonical_root(const std::string& root) {
  if (holds_nul(root))
    return std::unexpected(std::string(kPathNulText));
  char* real = ::realpath(root.c_str(), nullptr);
  if (!real)
    return std::unexpected(os_error_text(errno));
  std::filesystem::path out(real);
  std::free(real);
  return out;
}

std::expected<std::shared_ptr<SharedIndex>, std::string>
open_workspace_index(SemanticState& state, const std::string& root) {
  auto canonical = canonical_root(root);
  if (!canonical)
    return std::unexpected(canonical.error());
  {
    std::lock_guard guard(state.table_lock);
    if (auto it = state.table.find(*canonical); it != state.table.end())
      return it->second;
  }
  auto base = dirs::roaming_app_data();
  if (!base)
    return std::unexpected("unknown path");
  auto opened = SemanticIndex::open(*canonical, semantic_index_dir(*base, *canonical));
  if (!opened)
    return std::unexpected(opened.error().message());
  auto shared = std::make_shared<SharedIndex>();
  shared->set_snapshot((*opened)->status());
  shared->index = std::move(*opened);
  std::lock_guard guard(state.table_lock);
  // Another caller may have opened the same root meanwhile: theirs stays, this one is dropped.
  auto [it, inserted] = state.table.emplace(*canonical, shared);
  return it->second;
}

} // namespace tarn::index
