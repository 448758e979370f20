// Grammar: one loaded grammar with its prepared raw data, scope-attribute cache, registry handle
// and the caches that the tokenizer fills on first use (rule table, root id, injections, other
// grammars' prepared data), behind the grammar's own reader/writer lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarn/textmate/grammar/raw.hpp"
#include "tarn/textmate/matcher.hpp"
#include "tarn/textmate/metadata.hpp"
#include "tarn/textmate/registry.hpp"
#include "tarn/textmate/rule/rules.hpp"

namespace tarn::textmate {

struct Injection {
  std::string selector;
  std::shared_ptr<const ConjunctionMatcher> scope_matcher;
  RuleId rule_id = 0;
  std::int8_t priority = 0;
};

class Grammar {
public:
  Grammar(std::string load_name, RawGrammar raw,
          std::unordered_map<std::string, std::uint32_t> embedded_languages,
          std::uint32_t initial_language_id, std::shared_ptr<GrammarRegistry> registry);

  const std::string& load_name() const { return load_name_; }
  const RawGrammar& raw() const { return *raw_; }
  const ScopeAttributeCache& attributes() const { return attributes_; }
  GrammarRegistry& registry() const { return *registry_; }

  // The root rule's id, compiled on first use.
  RuleId root_rule_id();
  // The compiled rule in a slot, or null for an unknown id or an empty slot.
  std::shared_ptr<const Rule> rule(RuleId id) const;
  std::size_t rule_count() const;
  // The priority-ordered injections, collected and compiled on first use.
  std::vector<Injection> injections();
  // Another registered grammar prepared for use inside this one, cached.
  std::shared_ptr<const RawGrammar> external_grammar(const std::string& scope_name);

private:
  friend class RuleCompiler;

  void add_selector_injections(std::vector<Injection>& out, const std::string& selector,
                               const RawRule& rule, const RawRuleMap& repository);

  std::string load_name_;
  std::shared_ptr<const RawGrammar> raw_;
  ScopeAttributeCache attributes_;
  std::shared_ptr<GrammarRegistry> registry_;

  mutable std::shared_mutex mutex_;
  std::vector<std::shared_ptr<const Rule>> rules_;
  // One id per repository entry, keyed by the entry itself.
  std::unordered_map<const RawRule*, RuleId> reference_ids_;
  std::optional<RuleId> root_rule_id_;
  std::optional<std::vector<Injection>> injections_;
  std::map<std::string, std::shared_ptr<const RawGrammar>> external_grammars_;
};

} // namespace tarn::textmate
