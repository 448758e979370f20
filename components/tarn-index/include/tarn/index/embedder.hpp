// The text embedder: bge-small-en-v1.5 (ONNX) with its WordPiece tokenizer, run on ONNX Runtime.
// The model is created on first use from the model cache, whose missing files are fetched from
// the model hub first; it then stays loaded. Vectors are the first token's hidden state divided
// by (its norm + 1e-12).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarn/index/index_error.hpp"

namespace tarn::index {

inline constexpr std::size_t kEmbeddingDims = 384;
inline constexpr std::size_t kMaxTokens = 512;
inline constexpr std::size_t kEmbedBatch = 32;
inline constexpr const char* kModelName = "bge-small-en-v1.5";
inline constexpr const char* kModelRepository = "BAAI/bge-small-en-v1.5";
inline constexpr const char* kDefaultHubAddress = "https://huggingface.co";

// The model's files, relative to its folder in the cache.
const std::vector<std::string>& model_files();

// The cache folder: "HF_HOME" when set to valid UTF-8, else `index_dir`/"models".
std::filesystem::path model_cache_dir(const std::filesystem::path& index_dir);
// The hub address: "HF_ENDPOINT" when set to valid UTF-8, else the public hub.
std::string model_hub_address();

class Embedder {
public:
  explicit Embedder(std::filesystem::path index_dir);
  ~Embedder();
  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;

  // Loads the model unless it is loaded. ModelUnavailable when it cannot be created.
  std::expected<void, IndexError> ensure_model();
  // One unit vector of 384 floats per text, in order.
  std::expected<std::vector<std::vector<float>>, IndexError>
  embed(const std::vector<std::string>& texts);

  bool loaded() const;
  // Model runs made so far (one per batch).
  std::size_t runs() const;

  struct Model;

private:
  std::filesystem::path index_dir_;
  mutable std::mutex guard_;
  std::unique_ptr<Model> model_;
  std::size_t runs_ = 0;
};

} // namespace tarn::index
