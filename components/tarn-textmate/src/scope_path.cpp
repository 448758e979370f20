// ScopePath chain building, listing, nearest-match answers and loop-based release.
#include "tarn/textmate/scope_path.hpp"

#include <algorithm>

#include "tarn/textmate/theme/trie.hpp"

namespace tarn::textmate {
namespace {

// Entries whose size is a multiple of this keep answers. Shallow chains (nearly every document)
// have none and never allocate here.
constexpr std::size_t kKeepEvery = 16;
// At most this many answers per keeping entry, so a theme with thousands of distinct parent
// selectors costs memory proportional to the chain, not to the chain times the theme; selectors
// past the bound walk on as they would without kept answers.
constexpr std::size_t kKeptAnswers = 64;

} // namespace

ScopePath::~ScopePath() {
  for (Remembered* r = remembered_.load(std::memory_order_acquire); r;) {
    Remembered* next = r->next;
    delete r;
    r = next;
  }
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

bool ScopePath::keeps_answers() const {
  return size_ % kKeepEvery == 0;
}

const ScopePath::Remembered* ScopePath::remembered(std::string_view selector) const {
  for (const Remembered* r = remembered_.load(std::memory_order_acquire); r; r = r->next)
    if (r->selector == selector)
      return r;
  return nullptr;
}

void ScopePath::remember(std::string_view selector, const ScopePath* entry) const {
  Remembered* head = remembered_.load(std::memory_order_acquire);
  if (head && head->count >= kKeptAnswers)
    return;
  auto* r = new Remembered{std::string(selector), entry, head, head ? head->count + 1 : 1};
  // Two threads that add at once both succeed in turn; a duplicate answer is the same answer.
  while (!remembered_.compare_exchange_weak(r->next, r, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
    r->count = r->next ? r->next->count + 1 : 1;
}

const ScopePath* ScopePath::nearest_matching(const ScopePath* from, std::string_view selector) {
  const ScopePath* p = from;
  const ScopePath* found = nullptr;
  bool passed_keeper = false;
  for (; p; p = p->parent_.get()) {
    if (scope_name_matches(p->scope_name_, selector)) {
      found = p;
      break;
    }
    if (p->keeps_answers()) {
      if (const Remembered* r = p->remembered(selector)) {
        found = r->entry;
        break;
      }
      passed_keeper = true;
    }
  }
  // Every keeping entry passed had no answer for the selector: each gets this one.
  if (passed_keeper)
    for (const ScopePath* q = from; q != p; q = q->parent_.get())
      if (q->keeps_answers())
        q->remember(selector, found);
  return found;
}

} // namespace tarn::textmate
