// TextMateStore: the state object of the textmate command module. It holds the grammar registry
// (current theme, raw grammars, injection lists) and the grammar table by load name.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <shared_mutex>
#include <unordered_map>

#include "tarn/textmate/grammar/grammar.hpp"
#include "tarn/textmate/registry.hpp"

namespace tarn::app::commands {

class TextMateStore {
public:
  TextMateStore();

  textmate::GrammarRegistry& registry() { return *registry_; }

  // Builds and installs a theme; the installed colour list, or the error text (the previous
  // theme stays).
  std::expected<std::vector<std::string>, std::string>
  update_theme(const std::vector<textmate::ThemeSettingPayload>& settings,
               const std::optional<std::vector<std::string>>& color_map);

  // Reads, registers and prepares a grammar under `scope_name`; compiles nothing. The error text
  // "parse grammar JSON: ..." leaves everything as it was.
  std::expected<void, std::string>
  load_grammar(const std::string& scope_name, std::string_view grammar_json,
               std::uint32_t initial_language_id,
               std::optional<std::unordered_map<std::string, std::uint32_t>> embedded_languages,
               std::optional<std::vector<std::string>> injection_scope_names);
  std::shared_ptr<textmate::Grammar> grammar(const std::string& scope_name) const;

private:
  std::shared_ptr<textmate::GrammarRegistry> registry_;
  mutable std::shared_mutex grammars_mutex_;
  std::unordered_map<std::string, std::shared_ptr<textmate::Grammar>> grammars_;
};

} // namespace tarn::app::commands
