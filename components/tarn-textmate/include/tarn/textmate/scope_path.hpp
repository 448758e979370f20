// ScopePath: an immutable, reference-counted chain of scope names, innermost first. Each entry
// holds one name and an optional shared parent. Dropping a long chain releases it in a loop.
#pragma once

#include <memory>
#include <string>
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

private:
  std::string scope_name_;
  mutable ScopePathPtr parent_; // mutable only so the destructor can unlink the chain
  std::size_t size_;
};

} // namespace tarn::textmate
