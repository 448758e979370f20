/*
 * Ties the JSON keys of a discovered extension to the fields of DiscoveredExtension through
 * pointers to members, so the mapping is kept in a single table. The Tag parameter carries no data
 * and only selects this overload by type.
 */
#include "tarn/extensions/discovered.hpp"

namespace tarn::extensions {

const json::RecordSpec<DiscoveredExtension>& record_spec(json::Tag<DiscoveredExtension>) {
  using R = DiscoveredExtension;
  // Built on the first call, which C++ makes thread-safe for a local static; later calls return
  // the same object. Absent "main", "browser" and "wasmBinary" are accepted.
  static const auto spec = json::RecordSpec<R>("DiscoveredExtension")
                               .required("id", &R::id)
                               .required("publisher", &R::publisher)
                               .required("name", &R::name)
                               .required("displayName", &R::display_name)
                               .required("version", &R::version)
                               .required("path", &R::path)
                               .required("kind", &R::kind)
                               .optional("main", &R::main)
                               .optional("browser", &R::browser)
                               .optional("wasmBinary", &R::wasm_binary)
                               .required("source", &R::source)
                               .required("builtin", &R::builtin)
                               .required("activationEvents", &R::activation_events)
                               .required("contributesKeys", &R::contributes_keys);
  return spec;
}

} // namespace tarn::extensions
