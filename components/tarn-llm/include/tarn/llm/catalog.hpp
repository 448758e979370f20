// The gateway's model catalogue ("/ai/models"): providers, their models and, for some models, the
// local artifact to download. Read whole from the answer text; any fault rejects all of it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/json/record.hpp"

namespace tarn::llm {

struct LocalArtifact {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::uint8_t min_ram_gb = 0; // read, never used in a decision
};

struct ModelInfo {
  std::string name;
  std::optional<LocalArtifact> local;
};

struct ProviderInfo {
  std::vector<ModelInfo> models;
};

struct ModelsResponse {
  std::vector<ProviderInfo> providers;
};

const json::RecordSpec<LocalArtifact>& record_spec(json::Tag<LocalArtifact>);
const json::RecordSpec<ModelInfo>& record_spec(json::Tag<ModelInfo>);
const json::RecordSpec<ProviderInfo>& record_spec(json::Tag<ProviderInfo>);
const json::RecordSpec<ModelsResponse>& record_spec(json::Tag<ModelsResponse>);

// The catalogue, or the reader's error text with its position.
std::expected<ModelsResponse, std::string> read_models_response(std::string_view body);

} // namespace tarn::llm
