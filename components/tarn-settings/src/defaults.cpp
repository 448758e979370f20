// The built-in default settings, read from the table compiled in from data/default_settings.json.
#include "tarn/settings/defaults.hpp"

#include <string_view>

#include "tarn/json/read.hpp"
#include "tarn/log.hpp"

namespace tarn::settings {
namespace detail {
extern const std::string_view kDefaultSettingsJson;
}

json::Value default_settings() {
  auto v = json::parse(detail::kDefaultSettingsJson);
  if (!v || !v->is_object())
    log::panic("the built-in default settings table is not a JSON object");
  return std::move(*v);
}

} // namespace tarn::settings
