// Reply writer of the key-binding listings.
#pragma once

#include <vector>

#include "tarn/json/write.hpp"
#include "tarn/keymap/keymap.hpp"

namespace tarn::app {

// Compact array of {"key","command","when","source"} in this order; "when" is always written,
// null when the binding has none; "[]" for no entries.
void write_keybinding_entries(json::Writer& w, const std::vector<keymap::KeybindingEntry>& entries);

} // namespace tarn::app
