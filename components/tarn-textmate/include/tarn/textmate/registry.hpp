// GrammarRegistry: the store every grammar of the process shares: the current theme, the raw
// grammars by their own scope names and the injection lists, behind one reader/writer lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarn/textmate/grammar/raw.hpp"
#include "tarn/textmate/theme/theme.hpp"

namespace tarn::textmate {

class GrammarRegistry {
public:
  explicit GrammarRegistry(std::shared_ptr<const TextMateTheme> theme) : theme_(std::move(theme)) {}

  // Stores the grammar under its own scope name; a given list replaces the earlier list under
  // that name, an absent one leaves it.
  void add_grammar(RawGrammar grammar, std::optional<std::vector<std::string>> injections) {
    auto shared = std::make_shared<const RawGrammar>(std::move(grammar));
    std::unique_lock lock(mutex_);
    const std::string name = shared->scope_name;
    if (injections)
      injections_.insert_or_assign(name, std::move(*injections));
    grammars_.insert_or_assign(name, std::move(shared));
  }
  // The raw grammar registered under a scope name (shared, immutable), or null.
  std::shared_ptr<const RawGrammar> grammar(const std::string& scope_name) const {
    std::shared_lock lock(mutex_);
    auto it = grammars_.find(scope_name);
    return it == grammars_.end() ? nullptr : it->second;
  }
  std::vector<std::string> injections(const std::string& scope_name) const {
    std::shared_lock lock(mutex_);
    auto it = injections_.find(scope_name);
    return it == injections_.end() ? std::vector<std::string>{} : it->second;
  }

  // Replaces the theme for every grammar at once.
  void set_theme(std::shared_ptr<const TextMateTheme> theme) {
    std::unique_lock lock(mutex_);
    theme_ = std::move(theme);
    theme_generation_.fetch_add(1, std::memory_order_release);
  }
  // Counts theme changes. Read before `theme()`, it is never newer than the theme that call
  // answers, so what was computed from that theme may be kept under it.
  std::uint64_t theme_generation() const {
    return theme_generation_.load(std::memory_order_acquire);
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
  std::atomic<std::uint64_t> theme_generation_{0};
  std::unordered_map<std::string, std::shared_ptr<const RawGrammar>> grammars_;
  std::unordered_map<std::string, std::vector<std::string>> injections_;
};

} // namespace tarn::textmate
