// The native menu bridge: menu activations become the DOM event "tarn-native-menu" in the main
// window's page, and the page relabels menu items by id.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarn/app/app.hpp"
#include "tarn/desktop/backend.hpp"

namespace tarn::app {

// The script that raises "tarn-native-menu" with the id as `detail`. The id goes in as a JSON
// string, so quotes, backslashes and line breaks arrive intact.
std::string menu_event_script(std::string_view item_id);

// The application-wide menu-event handler: drops the event when there is no "main" window.
void on_menu_event(App& app, const std::string& item_id);

// Sets the text of every plain item and submenu whose id is a key, depth first.
void menu_label_walk(std::vector<desktop::MenuItem>& items,
                     const std::unordered_map<std::string, std::string>& labels);

} // namespace tarn::app
