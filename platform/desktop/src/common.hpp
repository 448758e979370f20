// Pieces both desktop back ends share: label rules and the texts of refused window operations.
#pragma once

#include <string>
#include <string_view>

#include "tarn/desktop/backend.hpp"

namespace tarn::desktop::detail {

// A label may hold letters and digits (in the Unicode sense), "-", "/", ":" and "_", and is not
// empty.
bool valid_label(std::string_view label);
std::string invalid_label_text(std::string_view label);
std::string duplicate_label_text(std::string_view label);
std::string no_window_text(std::string_view label);

// The path of an address: after the host, before any "?" or "#"; "/" when empty.
std::string uri_path(std::string_view uri);

} // namespace tarn::desktop::detail
