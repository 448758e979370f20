// Reply writer of the key-binding listings.
#include "codecs/keybindings.hpp"

namespace tarn::app {

void write_keybinding_entries(json::Writer& w,
                              const std::vector<keymap::KeybindingEntry>& entries) {
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.key("key").string(e.key);
    w.key("command").string(e.command);
    // The key goes out before the test because both branches owe it a value; an entry without one
    // gives "when":null and keeps its four members.
    w.key("when");
    if (e.when)
      w.string(*e.when);
    else
      w.null();
    w.key("source").string(e.source);
    w.end_object();
  }
  w.end_array();
}

} // namespace tarn::app
