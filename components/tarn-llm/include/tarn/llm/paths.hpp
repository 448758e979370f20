// Where the local model artifact lives and how it is found: the runtime directory, one directory
// per artifact holding "model.trm", "model.trm.part" and "meta.json", the override
// TARN_LOCAL_MODEL_PATH, the "meta.json" record and the error texts of the local-model code.
// Nothing here creates a directory or keeps state; presence is decided afresh on every call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/json/record.hpp"

namespace tarn::llm {

inline constexpr std::string_view kModelFile = "model.trm";
inline constexpr std::string_view kPartFile = "model.trm.part";
inline constexpr std::string_view kMetaFile = "meta.json";
inline constexpr std::string_view kDefaultAlias = "TARN-swift";

struct LlmError {
  enum class Kind { download_failed, checksum_mismatch, io };
  Kind kind = Kind::io;
  std::string detail; // the operating system's text, for `io`

  static LlmError download_failed() { return {Kind::download_failed, {}}; }
  static LlmError checksum_mismatch() { return {Kind::checksum_mismatch, {}}; }
  static LlmError io(std::string text) { return {Kind::io, std::move(text)}; }
  std::string message() const;
};

// "meta.json": {"alias": <model name>}; an array holding just the alias also reads.
struct LocalMeta {
  std::string alias;
};
const json::RecordSpec<LocalMeta>& record_spec(json::Tag<LocalMeta>);

struct LocalModelInfo {
  std::filesystem::path path;
  std::string alias;
};

// The roaming application-data folder joined with "tarn" and "runtime"; none when that folder is
// unknown (no fallback to the working directory).
std::optional<std::filesystem::path> local_runtime_dir();

// The first existing regular file (links followed) of: $TARN_LOCAL_MODEL_PATH; `base`/runtime/
// model.trm; model.trm in each entry of the runtime directory, in listing order.
std::optional<std::filesystem::path>
resolve_local_model_path(const std::optional<std::filesystem::path>& base);

// The model found with `app_data_dir`/runtime as base (hence ".../runtime/runtime/model.trm"
// there) and the alias of the "meta.json" beside it, "TARN-swift" when that is missing or invalid.
std::optional<LocalModelInfo>
read_local_meta(const std::optional<std::filesystem::path>& app_data_dir);

} // namespace tarn::llm
