// The four built-in themes, built from fixed literals on every call (no file, no cache):
// Default Dark Modern, Default Light Modern, Default High Contrast, Default High Contrast Light.
#pragma once

#include <span>
#include <string_view>

#include "tarn/theme/theme.hpp"

namespace tarn::theme {

ColorTheme default_dark_modern();
WorkbenchColors default_dark_modern_colors();
ColorTheme default_light_modern();
WorkbenchColors default_light_modern_colors();
ColorTheme default_high_contrast();
ColorTheme default_high_contrast_light();

// A rule of several scopes and one foreground literal; no name, background or font style.
TokenColorRule token_rule(std::span<const std::string_view> scopes, std::string_view foreground);

} // namespace tarn::theme
