// The textmate commands: theme installation for the incremental TextMate tokenizer.
#include "commands/textmate.hpp"

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "codecs/textmate.hpp"
#include "tarn/app/command_table.hpp"

namespace tarn::app::commands {

TextMateStore::TextMateStore()
    : registry_(std::make_shared<textmate::GrammarRegistry>(textmate::TextMateTheme::startup())) {}

std::expected<std::vector<std::string>, std::string>
TextMateStore::update_theme(const std::vector<textmate::ThemeSettingPayload>& settings,
                            const std::optional<std::vector<std::string>>& color_map) {
  auto theme = textmate::TextMateTheme::from_raw(settings, color_map);
  if (!theme)
    return std::unexpected(theme.error().message());
  registry_->set_theme(std::move(*theme));
  return registry_->color_map();
}

namespace {

Reply textmate_update_theme(Call& call) {
  auto store = TARN_TRY(call.state<TextMateStore>("state"));
  auto settings = TARN_TRY(decode_arg_theme_settings(call, "settings"));
  auto color_map = TARN_TRY(decode_arg_opt_string_list(call, "colorMap"));
  auto colors = TARN_TRY(store->update_theme(settings, color_map));
  return json_reply_string_list(colors);
}

} // namespace

void register_textmate(CommandTable& table, App& app) {
  app.states().manage(std::make_shared<TextMateStore>());
  table.sync("textmate_update_theme", textmate_update_theme);
}

} // namespace tarn::app::commands
