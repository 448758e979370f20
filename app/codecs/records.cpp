// Argument records: member tables and decoders.
#include "codecs/records.hpp"

namespace tarn::app {

const json::RecordSpec<WasmProviderParams>& record_spec(json::Tag<WasmProviderParams>) {
  using P = WasmProviderParams;
  // These names are the keys looked up in the incoming JSON, so renaming one changes what callers
  // must send. As the three numbers are required too, the zeros in the struct do not stand in for
  // a missing version, line or character.
  static const auto spec = json::RecordSpec<P>("WasmProviderParams")
                               .required("extensionId", &P::extension_id)
                               .required("uri", &P::uri)
                               .required("languageId", &P::language_id)
                               .required("version", &P::version)
                               .required("line", &P::line)
                               .required("character", &P::character);
  return spec;
}

Decoded<std::optional<workspace::WorkspaceSearchOptions>>
decode_arg_opt_workspace_search_options(const Call& call, std::string_view key) {
  // The lambda yields plain options with no empty state, so absent and null have to be settled by
  // the helper.
  return decode_arg_opt_with<workspace::WorkspaceSearchOptions>(
      call, key,
      [](const json::Value& v) { return json::from_value<workspace::WorkspaceSearchOptions>(v); });
}

Decoded<WasmProviderParams> decode_arg_wasm_provider_params(const Call& call,
                                                            std::string_view key) {
  // The result type is not optional here, so a missing argument has to end as an error.
  return decode_arg_with<WasmProviderParams>(
      call, key, [](const json::Value& v) { return json::from_value<WasmProviderParams>(v); });
}

} // namespace tarn::app
