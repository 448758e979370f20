// The textmate commands: grammar loading and theme installation for the incremental TextMate
// tokenizer.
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

std::expected<void, std::string> TextMateStore::load_grammar(
    const std::string& scope_name, std::string_view grammar_json, std::uint32_t initial_language_id,
    std::optional<std::unordered_map<std::string, std::uint32_t>> embedded_languages,
    std::optional<std::vector<std::string>> injection_scope_names) {
  auto raw = textmate::read_raw_grammar(grammar_json);
  if (!raw)
    return std::unexpected("parse grammar JSON: " + raw.error().message());
  registry_->add_grammar(*raw, std::move(injection_scope_names));
  auto grammar = std::make_shared<textmate::Grammar>(
      scope_name, std::move(*raw),
      std::move(embedded_languages).value_or(std::unordered_map<std::string, std::uint32_t>{}),
      initial_language_id, registry_);
  std::unique_lock lock(grammars_mutex_);
  grammars_.insert_or_assign(scope_name, std::move(grammar));
  return {};
}

std::shared_ptr<textmate::Grammar> TextMateStore::grammar(const std::string& scope_name) const {
  std::shared_lock lock(grammars_mutex_);
  auto it = grammars_.find(scope_name);
  return it == grammars_.end() ? nullptr : it->second;
}

namespace {

Reply textmate_load_grammar(Call& call) {
  auto store = TARN_TRY(call.state<TextMateStore>("state"));
  auto scope_name = TARN_TRY(decode_arg_string(call, "scopeName"));
  auto grammar_json = TARN_TRY(decode_arg_string(call, "grammarJson"));
  auto initial_language_id = TARN_TRY(decode_arg_u32(call, "initialLanguageId"));
  auto embedded = TARN_TRY(decode_arg_opt_u32_map(call, "embeddedLanguages"));
  auto injections = TARN_TRY(decode_arg_opt_string_list(call, "injectionScopeNames"));
  TARN_TRY(store->load_grammar(scope_name, grammar_json, initial_language_id, std::move(embedded),
                               std::move(injections)));
  return reply_null();
}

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
  table.sync("textmate_load_grammar", textmate_load_grammar);
  table.sync("textmate_update_theme", textmate_update_theme);
}

} // namespace tarn::app::commands
