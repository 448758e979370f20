// Reply writers of the theme commands.
#pragma once

#include <vector>

#include "tarn/json/write.hpp"
#include "tarn/theme/registry.hpp"

namespace tarn::app {

// {"workbench_colors":{…},"token_colors":[{"scope":[…],"settings":{"foreground":…,
// "font_style":…}}]}; the colour members in the hash table's order, missing settings as null.
void write_theme_payload(json::Writer& w, const theme::ThemePayload& payload);
// [{"id":…,"label":…,"ui_theme":…}]
void write_theme_list(json::Writer& w, const std::vector<theme::ThemeListEntry>& entries);

} // namespace tarn::app
