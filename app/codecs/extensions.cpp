/*
 * Serialises an installed extension through a single member table, found by tag, so that the form
 * written into a larger document and the standalone reply carry the same members.
 */
#include "codecs/extensions.hpp"

namespace tarn::app {

const json::RecordSpec<InstalledExtensionInfo>& record_spec(json::Tag<InstalledExtensionInfo>) {
  using R = InstalledExtensionInfo;
  // Built on the first call and kept until the process ends, which is what keeps the returned
  // reference valid.
  static const auto spec = json::RecordSpec<R>("InstalledExtensionInfo")
                               .required("id", &R::id)
                               .required("name", &R::name)
                               .required("version", &R::version)
                               .required("path", &R::path);
  return spec;
}

void write_installed_extension(json::Writer& w, const InstalledExtensionInfo& info) {
  json::write_record(w, info);
}

Reply json_reply_installed_extension(const InstalledExtensionInfo& info) {
  return json::to_json_string(info);
}

} // namespace tarn::app
