// Extension manifests from outside: the strict package.json reader, the contributions view over
// whatever parses, and the tarn.toml reader. Any input must give a value or an error text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarn/extensions/contributions.hpp"
#include "tarn/extensions/manifest.hpp"
#include "tarn/extensions/tarn_toml.hpp"
#include "tarn/json/read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = tarn::extensions::parse_manifest(text); m && m->id.empty() && !m->name.empty())
    __builtin_trap(); // the id rule always names a manifest that has a name
  if (auto v = tarn::json::parse(text))
    (void)tarn::extensions::collect_contributions(*v);
  (void)tarn::extensions::TarnTomlManifest::deserialize(text);
  return 0;
}
