// The application's table of open semantic indexes: one per canonical workspace root, each behind
// its own lock, shared by the index commands and the agent's "semantic_search" tool.
//
// A build claims its root in the table before it opens the index or waits for its lock, and a
// clear checks the claims and removes the entry and the index folder as one step under the table
// lock: a clear never takes the folder from under a build that has begun, and a build that
// begins during a clear opens a fresh index once the old one is gone.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tarn/index/semantic_index.hpp"

namespace tarn::index {

// One workspace's index behind its own lock, with the statistics snapshot kept beside it so that
// a status request never waits for a build (taken at opening and after each build).
struct SharedIndex {
  std::mutex lock; // held for a whole build, a status request or a search
  std::unique_ptr<SemanticIndex> index;

  std::optional<SemanticIndexStats> snapshot() const {
    std::lock_guard guard(snapshot_lock_);
    return snapshot_;
  }
  void set_snapshot(std::optional<SemanticIndexStats> stats) {
    std::lock_guard guard(snapshot_lock_);
    snapshot_ = stats;
  }

private:
  mutable std::mutex snapshot_lock_;
  std::optional<SemanticIndexStats> snapshot_;
};

struct SemanticState {
  // Held to look up, insert or remove an entry, to count a build's claim, and for a clear's
  // removal of the index folder; never while an index is opened or used.
  std::mutex table_lock;
  std::map<std::filesystem::path, std::shared_ptr<SharedIndex>> table;
  std::map<std::filesystem::path, int> building; // claims of builds begun and not yet ended
  std::uint64_t clears = 0; // counts clears: an opener that met one opens again
};

// The operating system's final path of `root`, or its error text.
std::expected<std::filesystem::path, std::string> canonical_root(const std::string& root);

// A build's claim on its canonical root, from before the index is opened until the build ends.
class BuildClaim {
public:
  BuildClaim(BuildClaim&& other) noexcept;
  BuildClaim& operator=(BuildClaim&&) = delete;
  ~BuildClaim();
  const std::filesystem::path& root() const { return root_; }

private:
  friend std::expected<BuildClaim, std::string> claim_build(SemanticState&, const std::string&);
  BuildClaim(SemanticState& state, std::filesystem::path root);
  SemanticState* state_;
  std::filesystem::path root_;
};

// Canonicalises `root` (its error text on failure) and claims it for a build.
std::expected<BuildClaim, std::string> claim_build(SemanticState& state, const std::string& root);

// The shared index of a canonical root, opened on first use; an error text when the data folder
// is unknown ("unknown path") or the index cannot be opened.
std::expected<std::shared_ptr<SharedIndex>, std::string>
open_canonical_index(SemanticState& state, const std::filesystem::path& canonical);
// The same for a root as given: canonicalised first (its error text on failure).
std::expected<std::shared_ptr<SharedIndex>, std::string>
open_workspace_index(SemanticState& state, const std::string& root);

// Forgets the root's index and removes its folder. A root a build has claimed answers
// "semantic index is being built" and nothing changes; a missing folder is no error.
std::expected<void, std::string> clear_workspace_index(SemanticState& state,
                                                       const std::string& root);

} // namespace tarn::index
