// StateStack and ScopeStack operations, and loop-based release of long chains.
#include "tarn/textmate/grammar/state_stack.hpp"

#include <limits>

#include "tarn/log.hpp"
#include "tarn/textmate/grammar/grammar.hpp"

namespace tarn::textmate {

// Unlinks the chain in a loop, as letting each node's destructor free its parent would recurse
// once per level. Each sole-owned node gives up its parent before it dies; the loop stops at the
// first node another holder still keeps.
ScopeStack::~ScopeStack() {
  ScopeStackPtr p = std::move(parent);
  while (p && p.use_count() == 1) {
    ScopeStackPtr next = std::move(p->parent);
    p = std::move(next);
  }
}

ScopeStackPtr ScopeStack::push_scope(const ScopeStackPtr& parent, std::string_view scope_name,
                                     const Grammar& grammar, bool rule_text) {
  std::uint64_t generation = 0;
  // The cache compares the name's address and length, not its characters, so rule_text may be true
  // only for text that stays in place unchanged while entries are kept.
  if (rule_text) {
    // Read before the theme below: if both change after this line, the result is filed under the
    // older number and cannot be served for the newer one.
    generation = grammar.registry().theme_generation();
    if (auto kept = grammar.scope_pushes().find(parent.get(), scope_name, generation))
      return kept;
  }
  const ScopeAttributes attrs = grammar.attributes().lookup(scope_name);
  auto path = ScopePath::push(parent ? parent->scope_path : nullptr, std::string(scope_name));
  std::optional<StyleAttributes> style;
  {
    auto theme = grammar.registry().theme();
    style = theme->match_scope_colors(*path);
  }
  const TokenMetadata base = parent ? parent->metadata : TokenMetadata();
  const TokenMetadata meta = TokenMetadata::merge(base, attrs.standard_token_type,
                                                  attrs.language_id, style ? &*style : nullptr);
  auto out = std::make_shared<const ScopeStack>(std::move(path), parent, meta);
  if (rule_text)
    grammar.scope_pushes().keep(scope_name, generation, out);
  return out;
}

ScopeStackPtr ScopeStack::push_scope_names(const ScopeStackPtr& base, const std::string* name,
                                           const Grammar& grammar, bool rule_text) {
  if (!name)
    return base;
  if (name->find(' ') == std::string::npos)
    return push_scope(base, *name, grammar, rule_text);
  ScopeStackPtr out = base;
  std::string_view rest = *name;
  while (!rest.empty()) {
    const auto sp = rest.find(' ');
    const std::string_view piece = rest.substr(0, sp);
    // Without the npos test, sp + 1 would wrap to 0 and the last piece would repeat forever. For
    // "a  b" the pieces are "a", an empty one that is skipped, and "b".
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    if (!piece.empty())
      out = push_scope(out, piece, grammar, rule_text);
  }
  return out;
}

namespace {

constexpr std::size_t kPushSlotBits = 11;

} // namespace

std::size_t ScopePushCache::index(const ScopeStack* parent, const char* name) {
  // Aligned pointers differ little in their low bits, so the top 11 bits of the mixed products are
  // used, giving 0 to 2047. The length is not hashed; find() compares it instead.
  const auto key = reinterpret_cast<std::uintptr_t>(parent) * 0x9E3779B97F4A7C15ull ^
                   reinterpret_cast<std::uintptr_t>(name) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<std::size_t>(key >> (64 - kPushSlotBits));
}

ScopeStackPtr ScopePushCache::find(const ScopeStack* parent, std::string_view name,
                                   std::uint64_t theme_generation) {
  std::vector<Slot> dropped; // entries of an earlier theme, released outside the lock
  // Must stay declared after dropped: locals are destroyed in reverse order, so the mutex is free
  // before the old entries go.
  std::lock_guard lock(mutex_);
  if (theme_generation != generation_) {
    // With generation_ at 5, a caller still on 4 just misses, while one on 6 empties the table and
    // moves it to 6.
    if (theme_generation < generation_)
      return nullptr;
    generation_ = theme_generation;
    dropped.swap(slots_);
    return nullptr;
  }
  if (slots_.empty())
    return nullptr;
  const Slot& s = slots_[index(parent, name.data())];
  // The kept entry owns its parent, so that address cannot be reused by another node while the
  // slot is filled, and comparing pointers is enough.
  if (s.name == name.data() && s.size == name.size() && s.entry && s.entry->parent.get() == parent)
    return s.entry;
  return nullptr;
}

void ScopePushCache::keep(std::string_view name, std::uint64_t theme_generation,
                          ScopeStackPtr entry) {
  std::unique_lock lock(mutex_);
  // A result made under another theme generation is dropped; the find() call before it has
  // normally brought generation_ up to date.
  if (theme_generation != generation_)
    return;
  if (slots_.empty())
    slots_.resize(std::size_t{1} << kPushSlotBits);
  Slot& s = slots_[index(entry->parent.get(), name.data())];
  s.name = name.data();
  s.size = name.size();
  std::swap(s.entry, entry);
  lock.unlock(); // the replaced entry (now in `entry`) is released here
}

StateStack::~StateStack() {
  StateStackPtr p = std::move(parent);
  // Same loop as in ~ScopeStack(), here for deeply nested rule states.
  while (p && p.use_count() == 1) {
    StateStackPtr next = std::move(p->parent);
    p = std::move(next);
  }
}

StateStackPtr StateStack::push(const StateStackPtr& parent, RuleId rule_id, ScopeStackPtr scopes,
                               std::int64_t enter, std::int64_t anchor, bool eol,
                               bool begin_while) {
  auto s = std::make_shared<StateStack>();
  s->parent = parent;
  s->begin_while = begin_while;
  // Points to the nearest node, this one included, whose parent has begin_while. Linking to the
  // child lets while_entries() copy the owning pointer from its parent field. The raw pointer
  // stays valid because the target is this node or an ancestor it keeps alive.
  if (parent)
    s->while_link = parent->begin_while ? s.get() : parent->while_link;
  s->rule_id = rule_id;
  s->name_scopes = scopes;
  s->content_name_scopes = std::move(scopes);
  s->depth = parent ? parent->depth + 1 : 1;
  s->begin_captured_eol = eol;
  s->enter_position.store(enter, std::memory_order_relaxed);
  s->anchor_position.store(anchor, std::memory_order_relaxed);
  return s;
}

StateStackPtr StateStack::copy_with(ScopeStackPtr content,
                                    std::optional<std::string> end_rule) const {
  auto s = std::make_shared<StateStack>();
  s->parent = parent;
  s->begin_while = begin_while;
  // A link to itself must move to the copy; otherwise it would dangle once the original is
  // released.
  s->while_link = while_link == this ? s.get() : while_link;
  s->rule_id = rule_id;
  s->end_rule = std::move(end_rule);
  s->name_scopes = name_scopes;
  s->content_name_scopes = std::move(content);
  s->depth = parent ? parent->depth + 1 : 1;
  s->begin_captured_eol = begin_captured_eol;
  s->enter_position.store(enter_position.load(std::memory_order_relaxed),
                          std::memory_order_relaxed);
  s->anchor_position.store(anchor_position.load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
  return s;
}

StateStackPtr StateStack::with_content_name_scopes(const StateStackPtr& s, ScopeStackPtr scopes) {
  // Compares identity, not content. Being first, it also lets the root through when its scopes are
  // unchanged; any other replacement on the root panics.
  if (scopes == s->content_name_scopes)
    return s;
  if (!s->parent)
    log::panic("root has no content scope to replace");
  return s->copy_with(std::move(scopes), s->end_rule);
}

StateStackPtr StateStack::with_end_rule(const StateStackPtr& s, std::string end_rule) {
  if (s->end_rule && *s->end_rule == end_rule)
    return s;
  return s->copy_with(s->content_name_scopes, std::move(end_rule));
}

bool StateStack::has_same_rule_as(const StateStack* old, const StateStack& fresh) {
  const auto enter = fresh.enter_position.load(std::memory_order_relaxed);
  for (const StateStack* e = old; e; e = e->parent.get()) {
    // Only entries entered at the same position count, so the walk ends at the first that differs.
    // With fresh at position 5 and rule 7, entries (5, rule 3), (5, rule 7) give true, but (4,
    // rule 7) gives false.
    if (e->enter_position.load(std::memory_order_relaxed) != enter)
      return false;
    if (e->rule_id == fresh.rule_id)
      return true;
  }
  return false;
}

std::vector<StateStackPtr> StateStack::while_entries(const StateStackPtr& top) {
  std::vector<StateStackPtr> out;
  if (top->begin_while)
    out.push_back(top);
  // Innermost first. In a chain 1 to 4 where 1 and 3 have begin_while, starting at 4 yields 3,
  // then 1. The top is handled above because links only reach parents.
  for (const StateStack* link = top->while_link; link; link = link->parent->while_link)
    out.push_back(link->parent);
  return out;
}

void StateStack::reset_positions() const {
  for (const StateStack* e = this; e; e = e->parent.get()) {
    // Entries below one already at -1 are taken as reset too, so such an entry must not sit above
    // live positions. Nodes are shared, so every stack holding them sees the reset.
    if (e->enter_position.load(std::memory_order_relaxed) == -1 &&
        e->anchor_position.load(std::memory_order_relaxed) == -1)
      break;
    e->enter_position.store(-1, std::memory_order_relaxed);
    e->anchor_position.store(-1, std::memory_order_relaxed);
  }
}

} // namespace tarn::textmate
