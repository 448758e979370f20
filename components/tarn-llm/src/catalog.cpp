// Model catalogue records.
#include "tarn/llm/catalog.hpp"

namespace tarn::llm {

// Maps the catalogue's JSON onto its structs and reads the whole answer in one call. Each
// record_spec() overload is selected by its tag and builds its table once, on first use, then
// returns a reference that stays valid for the rest of the program. An artifact must carry url,
// sha256 and size, while only minRamGb may be absent.
const json::RecordSpec<LocalArtifact>& record_spec(json::Tag<LocalArtifact>) {
  static const auto spec = json::RecordSpec<LocalArtifact>("LocalArtifact")
                               .required("url", &LocalArtifact::url)
                               .required("sha256", &LocalArtifact::sha256)
                               .required("size", &LocalArtifact::size)
                               .with_default("minRamGb", &LocalArtifact::min_ram_gb);
  return spec;
}

// A model without "local" keeps an empty optional, meaning there is nothing to download for it.
const json::RecordSpec<ModelInfo>& record_spec(json::Tag<ModelInfo>) {
  static const auto spec = json::RecordSpec<ModelInfo>("ModelInfo")
                               .with_default("name", &ModelInfo::name)
                               .with_default("local", &ModelInfo::local);
  return spec;
}

const json::RecordSpec<ProviderInfo>& record_spec(json::Tag<ProviderInfo>) {
  static const auto spec =
      json::RecordSpec<ProviderInfo>("ProviderInfo").with_default("models", &ProviderInfo::models);
  return spec;
}

const json::RecordSpec<ModelsResponse>& record_spec(json::Tag<ModelsResponse>) {
  static const auto spec = json::RecordSpec<ModelsResponse>("ModelsResponse")
                               .with_default("providers", &ModelsResponse::providers);
  return spec;
}

// On failure only the reader's message is passed on, never a partly filled catalogue.
std::expected<ModelsResponse, std::string> read_models_response(std::string_view body) {
  auto r = json::from_text<ModelsResponse>(body);
  if (!r)
    return std::unexpected(r.error().message());
  return std::move(*r);
}

} // namespace tarn::llm
