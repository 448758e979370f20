// The native menu bridge and `update_menu_labels`. The system installs no menu of its own, so
// the command answers "no app menu set" unless one has been installed.
#include "tarn/app/menu.hpp"

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/json/write.hpp"

namespace tarn::app {

std::string menu_event_script(std::string_view item_id) {
  std::string script = "window.dispatchEvent(new CustomEvent('tarn-native-menu', { detail: ";
  json::write_string(script, item_id);
  script += " }))";
  return script;
}

void on_menu_event(App& app, const std::string& item_id) {
  auto& desktop = app.desktop();
  if (!desktop.has_window("main"))
    return;
  (void)desktop.eval_script("main", menu_event_script(item_id)); // a failure is dropped
}

void menu_label_walk(std::vector<desktop::MenuItem>& items,
                     const std::unordered_map<std::string, std::string>& labels) {
  if (labels.empty() || items.empty())
    return;
  for (auto& item : items) {
    const bool settable = item.kind == desktop::MenuItemKind::plain ||
                          item.kind == desktop::MenuItemKind::submenu;
    if (auto it = labels.find(item.id); it != labels.end() && settable)
      item.text = it->second;
    if (item.kind == desktop::MenuItemKind::submenu)
      menu_label_walk(item.items, labels);
  }
}

namespace commands {
namespace {

Reply update_menu_labels(Call& call) {
  auto labels = TARN_TRY(decode_arg_string_map(call, "labels"));
  std::unordered_map<std::string, std::string> map(labels.begin(), labels.end());
  auto* menu = call.app().desktop().app_menu();
  if (!menu)
    return std::unexpected(std::string("no app menu set"));
  menu_label_walk(*menu, map);
  return reply_null();
}

} // namespace

void register_menu(CommandTable& table, App&) { table.sync("update_menu_labels", update_menu_labels); }

} // namespace commands
} // namespace tarn::app
