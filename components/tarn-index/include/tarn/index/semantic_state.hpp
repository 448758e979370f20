// The application's table of open semantic indexes: one per canonical workspace root, each behind
// its own lock, shared by the index commands and the agent's "semantic_search" tool.
#pragma once

#include <atomic>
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

  std::atomic<int> builds{0}; // build tasks holding or waiting for `lock`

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
  std::mutex table_lock; // only to look up, insert or remove; never while an index is used
  std::map<std::filesystem::path, std::shared_ptr<SharedIndex>> table;
};

// The operating system's final path of `root`, or its error text.
std::expected<std::filesystem::path, std::string> canonical_root(const std::string& root);

// The shared index of `root`, opened on first use; an error text when the root cannot be
// canonicalised, the data folder is unknown ("unknown path") or the index cannot be opened.
std::expected<std::shared_ptr<SharedIndex>, std::string>
open_workspace_index(SemanticState& state, const std::string& root);

} // namespace tarn::index
