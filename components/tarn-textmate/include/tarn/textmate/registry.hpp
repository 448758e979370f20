// GrammarRegistry: the current theme behind a reader/writer lock, shared by every grammar.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tarn/textmate/theme/theme.hpp"

namespace tarn::textmate {

class GrammarRegistry {
public:
  explicit GrammarRegistry(std::shared_ptr<const TextMateTheme> theme) : theme_(std::move(theme)) {}

  // Replaces the theme for every grammar at once.
  void set_theme(std::shared_ptr<const TextMateTheme> theme) {
    std::unique_lock lock(mutex_);
    theme_ = std::move(theme);
  }
  std::shared_ptr<const TextMateTheme> theme() const {
    std::shared_lock lock(mutex_);
    return theme_;
  }
  // The current theme's colour list; index = colour id.
  std::vector<std::string> color_map() const {
    std::shared_lock lock(mutex_);
    return theme_->color_map().colors();
  }

private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const TextMateTheme> theme_;
};

} // namespace tarn::textmate
