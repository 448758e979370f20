// Pieces of the window commands that the setup hook and tests share.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/desktop/backend.hpp"

namespace tarn::app {

// Whether `url` parses as an absolute URL; the parser's error text otherwise
// ("relative URL without a base", "empty host", "invalid port number", ...).
std::expected<void, std::string> check_absolute_url(std::string_view url);

// The answer of get_monitors: name, width, height, x, y, scale_factor per monitor.
std::string monitors_json(const std::vector<desktop::Monitor>& monitors);

} // namespace tarn::app
