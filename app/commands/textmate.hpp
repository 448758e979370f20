// TextMateStore: the state object of the textmate command module. It holds the grammar registry
// (current theme, raw grammars, injection lists), the grammar table by load name, and the
// end-of-line states under numeric ids until the web interface releases them.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <mutex>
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

  struct LineResult {
    std::vector<textmate::LineToken> tokens;  // text form
    std::vector<std::uint32_t> binary_tokens; // binary form
    std::uint64_t rule_stack = 0;
    bool stopped_early = false;
  };
  struct DocumentResult {
    std::vector<LineResult> lines;
    std::uint64_t final_stack = 0;
  };
  std::expected<LineResult, std::string> tokenize_line(const std::string& scope_name,
                                                       std::string_view line_text,
                                                       std::optional<std::uint64_t> prev_stack,
                                                       bool binary,
                                                       std::optional<std::uint64_t> time_limit_ms);
  std::expected<DocumentResult, std::string>
  tokenize_document(const std::string& scope_name, const std::vector<std::string>& lines,
                    std::optional<std::uint64_t> start_stack,
                    std::optional<std::uint64_t> time_limit_ms);
  void release_stack(std::uint64_t id);
  std::uint64_t next_stack_id();

private:
  std::shared_ptr<textmate::GrammarRegistry> registry_;
  mutable std::shared_mutex grammars_mutex_;
  std::unordered_map<std::string, std::shared_ptr<textmate::Grammar>> grammars_;
  mutable std::shared_mutex stacks_mutex_;
  std::unordered_map<std::uint64_t, textmate::StateStackPtr> stacks_;
  std::mutex next_stack_mutex_;
  std::uint64_t next_stack_ = 1;

  textmate::StateStackPtr find_stack(std::optional<std::uint64_t> id) const;
  std::uint64_t register_stack(textmate::StateStackPtr stack);
};

} // namespace tarn::app::commands
