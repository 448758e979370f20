// Reply writers of the theme commands.
#include "codecs/theme_payload.hpp"

namespace tarn::app {

namespace {

// Writes a value only, so the caller must have written the key just before.
void optional_string(json::Writer& w, const std::optional<std::string>& s) {
  if (s)
    w.string(*s);
  else
    w.null();
}

} // namespace

void write_theme_payload(json::Writer& w, const theme::ThemePayload& payload) {
  w.begin_object();
  w.key("workbench_colors").begin_object();
  // Walks the container as it stands, without sorting, so callers must not rely on the order of
  // the colours.
  for (const auto& [key, color] : payload.workbench_colors)
    w.key(key).string(color);
  w.end_object();
  w.key("token_colors").begin_array();
  for (const auto& rule : payload.token_colors) {
    w.begin_object();
    w.key("scope").begin_array();
    // A rule without scopes still gets "scope":[], so the member is present and an array for each
    // rule.
    for (const auto& s : rule.scope)
      w.string(s);
    w.end_array();
    w.key("settings").begin_object();
    // Both keys are written whatever the rule sets; one with only a foreground of "#fff" gives
    // {"foreground":"#fff","font_style":null}.
    w.key("foreground");
    optional_string(w, rule.settings.foreground);
    w.key("font_style");
    optional_string(w, rule.settings.font_style);
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

void write_theme_list(json::Writer& w, const std::vector<theme::ThemeListEntry>& entries) {
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.key("id").string(e.id);
    w.key("label").string(e.label);
    w.key("ui_theme").string(e.ui_theme);
    w.end_object();
  }
  w.end_array();
}

} // namespace tarn::app
