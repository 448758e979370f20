// Records decoded whole as one command argument, and their decoders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codecs/decode.hpp"
#include "tarn/json/record.hpp"
#include "tarn/workspace/search/search_options.hpp"

namespace tarn::app {

// The extension and document position a single-extension language-feature command asks about.
struct WasmProviderParams {
  std::string extension_id;
  std::string uri;
  std::string language_id;
  std::uint32_t version = 0;
  std::uint32_t line = 0;
  std::uint32_t character = 0;
};

const json::RecordSpec<WasmProviderParams>& record_spec(json::Tag<WasmProviderParams>);

// "options" of the workspace search commands: absent or null gives no options.
Decoded<std::optional<workspace::WorkspaceSearchOptions>>
decode_arg_opt_workspace_search_options(const Call& call, std::string_view key);
// "params" of the wasm_provide_* commands: required; null is a wrong-kind value.
Decoded<WasmProviderParams> decode_arg_wasm_provider_params(const Call& call, std::string_view key);

} // namespace tarn::app
