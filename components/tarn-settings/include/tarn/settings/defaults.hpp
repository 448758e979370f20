// The built-in default settings: the lowest settings layer and the key list of the merged view.
#pragma once

#include "tarn/json/value.hpp"

namespace tarn::settings {

// The 422-member default table, built afresh on every call.
json::Value default_settings();

} // namespace tarn::settings
