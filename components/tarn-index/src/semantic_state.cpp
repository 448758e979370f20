// Opening a workspace's index once and sharing it; build claims and clearing.
#include "tarn/index/semantic_state.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "tarn/dirs/known_folders.hpp"
#include "tarn/nul_text.hpp"
#include "tarn/os_error.hpp"

namespace tarn::index {

// Keeps one shared index per workspace in the state's table, counts the builds under way, and
// deletes an index on request. Each root is resolved to its real path first, so different
// spellings of one folder meet at one key. table_lock guards the table, the build counts and the
// clears counter. An index is opened outside that lock, and the counter then tells the opener
// whether a clear came in between.
std::expected<std::filesystem::path, std::string> canonical_root(const std::string& root) {
  // A NUL inside the string would end c_str() early, and realpath would resolve a shorter path
  // than the caller gave.
  if (holds_nul(root))
    return std::unexpected(std::string(kPathNulText));
  char* real = ::realpath(root.c_str(), nullptr);
  if (!real)
    return std::unexpected(os_error_text(errno));
  std::filesystem::path out(real);
  std::free(real);
  return out;
}

BuildClaim::BuildClaim(SemanticState& state, std::filesystem::path root)
    : state_(&state), root_(std::move(root)) {}

// The source loses its state pointer, so just one of the two objects gives the claim back on
// destruction.
BuildClaim::BuildClaim(BuildClaim&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), root_(std::move(other.root_)) {}

BuildClaim::~BuildClaim() {
  if (!state_)
    return;
  std::lock_guard guard(state_->table_lock);
  // clear_workspace_index tests whether the entry exists, not its count, so the last claim must
  // erase it: with two claims the count goes 2, 1 and the entry stays, then 0 and it goes.
  if (auto it = state_->building.find(root_); it != state_->building.end() && --it->second == 0)
    state_->building.erase(it);
}

std::expected<BuildClaim, std::string> claim_build(SemanticState& state, const std::string& root) {
  auto canonical = canonical_root(root);
  if (!canonical)
    return std::unexpected(canonical.error());
  std::lock_guard guard(state.table_lock);
  ++state.building[*canonical];
  // The temporary is destroyed while the guard is still held. Its state pointer is null after the
  // move, so its destructor returns before locking table_lock again.
  return BuildClaim(state, std::move(*canonical));
}

std::expected<std::shared_ptr<SharedIndex>, std::string>
open_canonical_index(SemanticState& state, const std::filesystem::path& canonical) {
  for (;;) {
    std::uint64_t clears = 0;
    {
      std::lock_guard guard(state.table_lock);
      if (auto it = state.table.find(canonical); it != state.table.end())
        return it->second;
      // Read under the same lock as the failed lookup, so a clear that follows the lookup changes
      // the number compared below.
      clears = state.clears;
    }
    auto base = dirs::roaming_app_data();
    if (!base)
      return std::unexpected("unknown path");
    auto opened = SemanticIndex::open(canonical, semantic_index_dir(*base, canonical));
    if (!opened)
      return std::unexpected(opened.error().message());
    auto shared = std::make_shared<SharedIndex>();
    // The status is read through *opened, so this must come before the line that moves it away.
    shared->set_snapshot((*opened)->status());
    shared->index = std::move(*opened);
    std::lock_guard guard(state.table_lock);
    // A clear meanwhile may have removed the folder this index was opened in: open again.
    if (state.clears != clears)
      continue;
    // Another caller may have opened the same root meanwhile: theirs stays, this one is dropped.
    auto [it, inserted] = state.table.emplace(canonical, shared);
    return it->second;
  }
}

std::expected<std::shared_ptr<SharedIndex>, std::string>
open_workspace_index(SemanticState& state, const std::string& root) {
  auto canonical = canonical_root(root);
  if (!canonical)
    return std::unexpected(canonical.error());
  return open_canonical_index(state, *canonical);
}

std::expected<void, std::string> clear_workspace_index(SemanticState& state,
                                                       const std::string& root) {
  auto canonical = canonical_root(root);
  if (!canonical)
    return std::unexpected(canonical.error());
  // The check, the removal of the entry and that of the folder in one step: a build claims its
  // root under this lock before anything else.
  std::lock_guard guard(state.table_lock);
  if (state.building.contains(*canonical))
    return std::unexpected(std::string("semantic index is being built"));
  // This drops just the table's reference: callers that already hold the shared index keep it
  // alive.
  state.table.erase(*canonical);
  ++state.clears;
  auto base = dirs::roaming_app_data();
  if (!base)
    return std::unexpected(std::string("unknown path"));
  const std::filesystem::path dir = semantic_index_dir(*base, *canonical);
  std::error_code ec;
  if (std::filesystem::symlink_status(dir, ec).type() != std::filesystem::file_type::not_found &&
      !ec) {
    std::filesystem::remove_all(dir, ec);
    if (ec)
      return std::unexpected(os_error_text(ec.value()));
  }
  return {};
}

} // namespace tarn::index
