// The tokenizer's persistent state: ScopeStack (scope names with their token metadata) and
// StateStack (the open begin/end and begin/while rules). Entries are shared and immutable apart
// from each StateStack entry's enter and anchor positions; long chains are released in a loop.
// Nothing a line does costs the stack's depth: the begin/while entries are linked past the others,
// and resetting the positions stops where an earlier line's reset left off.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/textmate/metadata.hpp"
#include "tarn/textmate/rule/rules.hpp"
#include "tarn/textmate/scope_path.hpp"

namespace tarn::textmate {

class Grammar;
struct ScopeStack;
using ScopeStackPtr = std::shared_ptr<const ScopeStack>;

struct ScopeStack {
  ScopePathPtr scope_path;
  mutable ScopeStackPtr parent; // mutable only so the destructor can unlink the chain
  TokenMetadata metadata;

  ScopeStack(ScopePathPtr path, ScopeStackPtr parent, TokenMetadata metadata)
      : scope_path(std::move(path)), parent(std::move(parent)), metadata(metadata) {}
  ~ScopeStack();

  // `rule_text`: the name lies in a rule of `grammar` (not built from captured text), so the
  // grammar may answer an entry it made for the same push before.
  static ScopeStackPtr push_scope(const ScopeStackPtr& parent, std::string_view scope_name,
                                  const Grammar& grammar, bool rule_text = false);
  // Pushes each space-separated piece of `name`; no name answers `base` itself.
  static ScopeStackPtr push_scope_names(const ScopeStackPtr& base, const std::string* name,
                                        const Grammar& grammar, bool rule_text = false);
};

struct StateStack;
using StateStackPtr = std::shared_ptr<const StateStack>;

struct StateStack {
  mutable StateStackPtr parent; // mutable only so the destructor can unlink the chain
  RuleId rule_id = 0;
  std::optional<std::string> end_rule;
  ScopeStackPtr name_scopes;
  ScopeStackPtr content_name_scopes;
  std::uint32_t depth = 1;
  bool begin_captured_eol = false;
  bool begin_while = false; // opened by a begin/while rule
  // This entry or the one below it whose parent is the nearest begin/while entry below this one;
  // null when there is none. It lies in this entry's own chain, which keeps it alive.
  const StateStack* while_link = nullptr;
  // Per-line scratch positions; -1 when unknown.
  mutable std::atomic<std::int64_t> enter_position{-1};
  mutable std::atomic<std::int64_t> anchor_position{-1};

  StateStack() = default;
  ~StateStack();

  static StateStackPtr push(const StateStackPtr& parent, RuleId rule_id, ScopeStackPtr scopes,
                            std::int64_t enter_position, std::int64_t anchor_position,
                            bool begin_captured_eol, bool begin_while = false);
  static StateStackPtr safe_pop(const StateStackPtr& s) { return s->parent ? s->parent : s; }
  static StateStackPtr with_content_name_scopes(const StateStackPtr& s, ScopeStackPtr scopes);
  static StateStackPtr with_end_rule(const StateStackPtr& s, std::string end_rule);
  // Whether an entry of `old`, entered at `fresh`'s enter position, has `fresh`'s rule.
  static bool has_same_rule_as(const StateStack* old, const StateStack& fresh);
  // The begin/while entries of `top`'s chain, `top` included, topmost first.
  static std::vector<StateStackPtr> while_entries(const StateStackPtr& top);
  // Sets every position of the chain to -1. Positions are set when an entry is made (the root's
  // are -1) and only ever reset afterwards, so an entry found reset has its whole chain below
  // reset too: the walk stops there.
  void reset_positions() const;

private:
  StateStackPtr copy_with(ScopeStackPtr content, std::optional<std::string> end_rule) const;
};

} // namespace tarn::textmate
