// ScopePath: an immutable, reference-counted chain of scope names, innermost first. Each entry
// holds one name and an optional shared parent. Dropping a long chain releases it in a loop.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::textmate {

class ScopePath;
using ScopePathPtr = std::shared_ptr<const ScopePath>;

class ScopePath {
public:
  ScopePath(std::string scope_name, ScopePathPtr parent)
      : scope_name_(std::move(scope_name)), parent_(std::move(parent)),
        size_(parent_ ? parent_->size_ + 1 : 1) {}
  ~ScopePath();
  ScopePath(const ScopePath&) = delete;
  ScopePath& operator=(const ScopePath&) = delete;

  static ScopePathPtr push(ScopePathPtr parent, std::string scope_name) {
    return std::make_shared<const ScopePath>(std::move(scope_name), std::move(parent));
  }
  // A chain of the names given outermost first.
  static ScopePathPtr from_names(const std::vector<std::string>& outermost_first);

  const std::string& scope_name() const { return scope_name_; }
  const ScopePathPtr& parent() const { return parent_; }
  // The number of names in the chain, this one included.
  std::size_t size() const { return size_; }
  // The names of the chain, outermost first.
  std::vector<std::string> names() const;

  // The first entry from `from` outwards whose scope name matches `selector`
  // (`scope_name_matches`), or null when none does. The theme's parent-scope tests and the
  // injection selectors ask this at every pushed scope and every scan step. Every 16th entry of a
  // chain keeps the answers of the walks that passed it, so a question passes at most 16 entries
  // before it finds a kept answer: its cost does not grow with the depth of the chain.
  static const ScopePath* nearest_matching(const ScopePath* from, std::string_view selector);

private:
  // One kept answer of `nearest_matching` from this entry: `entry` lies in this entry's own chain
  // (or is null), which keeps it alive.
  struct Remembered {
    std::string selector;
    const ScopePath* entry;
    Remembered* next;
    std::size_t count; // answers in the list from this one on
  };
  bool keeps_answers() const;
  const Remembered* remembered(std::string_view selector) const;
  void remember(std::string_view selector, const ScopePath* entry) const;

  std::string scope_name_;
  mutable ScopePathPtr parent_; // mutable only so the destructor can unlink the chain
  std::size_t size_;
  // Answers are only added, each published whole, so readers need no lock.
  mutable std::atomic<Remembered*> remembered_{nullptr};
};

} // namespace tarn::textmate
