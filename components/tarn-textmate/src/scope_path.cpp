// ScopePath chain building, listing and loop-based release.
#include "tarn/textmate/scope_path.hpp"

#include <algorithm>

namespace tarn::textmate {

ScopePath::~ScopePath() {
  // Unlink parents this entry alone holds, one by one, so no destructor recurses.
  ScopePathPtr p = std::move(parent_);
  while (p && p.use_count() == 1) {
    ScopePathPtr next = std::move(p->parent_);
    p = std::move(next);
  }
}

ScopePathPtr ScopePath::from_names(const std::vector<std::string>& outermost_first) {
  ScopePathPtr p;
  for (const auto& n : outermost_first)
    p = push(std::move(p), n);
  return p;
}

std::vector<std::string> ScopePath::names() const {
  std::vector<std::string> out;
  for (const ScopePath* p = this; p; p = p->parent_.get())
    out.push_back(p->scope_name_);
  std::reverse(out.begin(), out.end());
  return out;
}

} // namespace tarn::textmate
