// The semantic code index of one workspace: a directory under the data folder named by the FNV-1a
// hash of the canonical root, holding the catalogue "meta.db" (files and chunk texts), the vector
// file "vectors.usearch" (one vector per chunk, keyed by the chunk's row id) and the model cache.
// A SemanticIndex is used by one thread at a time; its owner serialises every use.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/db/sqlite.hpp"
#include "tarn/index/embedder.hpp"
#include "tarn/index/index_error.hpp"

namespace tarn::index {

class VectorStore;

inline constexpr std::size_t kMaxScanFiles = 30000;
inline constexpr std::uint64_t kMaxIndexedFileSize = 524288;
inline constexpr std::size_t kMinVectorCapacity = 1024;
inline constexpr float kMinScore = 0.25f;
inline constexpr std::size_t kSnippetLines = 3;

// The catalogue schema, run as one batch at every opening.
extern const std::string_view kSchemaScript;

struct IndexProgress {
  std::string phase; // "model", "scan" or "embed"
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  bool operator==(const IndexProgress&) const = default;
};

struct SemanticIndexStats {
  std::uint32_t files = 0;
  std::uint32_t chunks = 0;
  std::uint64_t elapsed_ms = 0;
  bool truncated = false;
  bool operator==(const SemanticIndexStats&) const = default;
};

struct SearchHit {
  std::string path;
  std::string snippet;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  float score = 0;
};

struct ScannedFile {
  std::string path; // relative to the root, the listing's bytes (not always UTF-8)
  std::int64_t mtime = 0;
  std::uint64_t size = 0;
};

// 64-bit FNV-1a of the bytes, as 16 lower-case hex digits.
std::string fnv1a64_hex(std::string_view bytes);
// `base`/"tarn"/"semantic"/<hash of the root's path text>. Creates nothing.
std::filesystem::path semantic_index_dir(const std::filesystem::path& base,
                                         const std::filesystem::path& canonical_root);
// True when a component of `path` is one the index never enters ("out", ".git", "dist", ".next",
// "target", "node_modules").
bool index_entry_filter(std::string_view path);
// The eligible files below `root`, in walk order; `truncated` set at the file limit.
std::vector<ScannedFile> scan_workspace(const std::filesystem::path& root, bool& truncated);

class SemanticIndex {
public:
  using ProgressFn = std::function<void(const IndexProgress&)>;

  static std::expected<std::unique_ptr<SemanticIndex>, IndexError>
  open(const std::filesystem::path& root, const std::filesystem::path& dir);
  ~SemanticIndex();
  SemanticIndex(const SemanticIndex&) = delete;
  SemanticIndex& operator=(const SemanticIndex&) = delete;

  std::expected<SemanticIndexStats, IndexError> build(const ProgressFn& progress);
  std::expected<std::uint32_t, IndexError> index_file(const std::string& rel_path,
                                                      std::int64_t mtime, std::uint64_t size,
                                                      std::string_view text);
  std::expected<std::vector<SearchHit>, IndexError> search(std::string_view query, std::size_t k);
  std::optional<SemanticIndexStats> status();

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& dir() const { return dir_; }
  Embedder& embedder() { return embedder_; }
  std::size_t vector_count() const;
  std::size_t vector_capacity() const;

private:
  SemanticIndex(std::filesystem::path root, std::filesystem::path dir, db::Connection conn,
                std::unique_ptr<VectorStore> vectors);

  std::filesystem::path root_;
  std::filesystem::path dir_;
  db::Connection conn_;
  std::unique_ptr<VectorStore> vectors_;
  Embedder embedder_;
};

} // namespace tarn::index
