// Host code of language configurations (kept per extension, applied nowhere), the fixed language
// list and the extension's own view of a document's language.
#include "tarn/extension_wasm/host/host_api.hpp"
#include "tarn/extension_wasm/host/host_values.hpp"

namespace tarn::extension_wasm {

using namespace hv;

// The configuration is stored as the lifted value it arrived as, without looking inside it. The id
// is the only handle to it and is what the extension passes back to unregister.
std::expected<std::uint64_t, std::string>
WasmHostState::register_language_configuration(Value config) {
  const std::uint64_t id = issue_id(next_language_configuration_id);
  language_configurations.insert_or_assign(id, std::move(config));
  return id;
}

// An unknown id, or one already removed, is ignored.
void WasmHostState::unregister_language_configuration(std::uint64_t id) {
  language_configurations.erase(id);
}

std::vector<std::string> WasmHostState::get_languages() {
  return {"plaintext", "typescript", "javascript", "rust", "python", "go", "css", "html", "json"};
}

// Changes only a document already in the documents map. An unknown uri adds no entry and still
// answers success, so the answer does not tell whether anything changed.
std::expected<void, std::string> WasmHostState::change_document_language(const std::string& uri,
                                                                         std::string language_id) {
  if (auto it = documents.find(uri); it != documents.end())
    it->second.language_id = std::move(language_id);
  return {};
}

const HostCodeList& languages_host_code() {
  static const HostCode register_configuration = [](WasmHostState& h, Args& a) {
    // The second argument turns the id into the success payload; a failure would carry its text
    // instead.
    return result(h.register_language_configuration(std::move(a[0])),
                  [](std::uint64_t id) { return u64(id); });
  };
  static const HostCode unregister_configuration = [](WasmHostState& h, Args& a) {
    h.unregister_language_configuration(a[0].u);
    return nothing();
  };
  static const HostCode get_languages = [](WasmHostState&, Args&) {
    return string_list(WasmHostState::get_languages());
  };
  static const HostCode change_document_language = [](WasmHostState& h, Args& a) {
    // The uri is only a lookup key and is passed by reference, while the language id is moved
    // because the document keeps it.
    return result(h.change_document_language(a[0].s, std::move(a[1].s)));
  };
  static const HostCodeList table = {
      {"register-language-configuration", &register_configuration},
      {"unregister-language-configuration", &unregister_configuration},
      {"get-languages", &get_languages},
      {"change-document-language", &change_document_language},
  };
  return table;
}

} // namespace tarn::extension_wasm
