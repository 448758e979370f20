// Loading a workspace's prose documents into the document store: the walk (no ignore files, no
// links followed, at most 300 counted documents), and per document either the rule-based ingest
// or, in the document-standard mode, entities named by the gateway's model paragraph by
// paragraph. The counts are the reply of `sag_ingest_project`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/json/record.hpp"

namespace tarn::agent {

inline constexpr std::uint64_t kMaxIngestFiles = 300;
inline constexpr std::size_t kEntityPromptChars = 2000;

struct SagIngestArgs {
  std::string workspace_root;
  std::string gateway_url;
  std::string access_key;
  std::string user_token;
  std::string device_id;
  std::string model;
  bool sag_standard = false;
};
const json::RecordSpec<SagIngestArgs>& record_spec(json::Tag<SagIngestArgs>);

struct SagIngestReport {
  std::uint64_t files = 0;
  std::uint64_t chunks = 0;
  std::uint64_t skipped = 0;
  bool available = false;
  bool operator==(const SagIngestReport&) const = default;
};
const json::RecordSpec<SagIngestReport>& record_spec(json::Tag<SagIngestReport>);

// The entity-extraction prompt for one paragraph (its first 2000 characters).
std::string entity_prompt(std::string_view paragraph);

// Walks `canonical_root` and ingests its documents into the memory database opened afresh;
// "available" false (and all counts 0) when that database cannot be opened.
SagIngestReport ingest_project(const std::filesystem::path& canonical_root,
                               const SagIngestArgs& args);

} // namespace tarn::agent
