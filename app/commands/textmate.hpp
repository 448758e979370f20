// TextMateStore: the state object of the textmate command module. It holds the grammar registry
// (with the current theme).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

private:
  std::shared_ptr<textmate::GrammarRegistry> registry_;
};

} // namespace tarn::app::commands
