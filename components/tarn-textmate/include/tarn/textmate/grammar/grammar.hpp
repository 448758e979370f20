// Grammar: one loaded grammar with its prepared raw data, scope-attribute cache, registry handle
// and the caches that the tokenizer fills on first use (rule table, root id, injections, other
// grammars' prepared data), behind the grammar's own reader/writer lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarn/textmate/grammar/raw.hpp"
#include "tarn/textmate/grammar/state_stack.hpp"
#include "tarn/textmate/grammar/token_builder.hpp"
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

struct CaptureSpan {
  bool present = false;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t length() const { return end > start ? end - start : 0; }
};

struct RuleMatch {
  std::vector<CaptureSpan> captures; // index 0: the whole match
  std::int32_t rule_id = 0;          // -1: end pattern, -2: while pattern
};

struct TokenizeLineOutcome {
  LineTokenBuilder tokens;
  StateStackPtr end_stack;
  bool stopped_early = false;
  std::uint64_t line_length = 0;
};

// How scans search a compiled list of two or more regexes: the cheaper of one Oniguruma regex-set
// search and a regex-by-regex search that reuses answers within a line (chosen per list and line
// by measured cost), or always one of them. All give the same answers; tests fix one to compare.
enum class ScanStrategy { adaptive, set, one_by_one };
void set_scan_strategy(ScanStrategy s);
// Whether lists compiled from now on find where their regexes match with copies compiled without
// capture groups (the winner is then matched again with its groups), or with the regexes as they
// are. Both give the same tokens; tests compare them.
void set_capture_free_search(bool on);
// Whether regexes compiled from now on are left unsearched where their filter (what a match needs,
// read from the pattern) rules a match out, and long ones tried only where they could beat the
// best match so far. Both give the same tokens; tests compare them.
void set_regex_filters(bool on);

// Scope entries pushed with a rule's own name text (not one built from captured text), by parent
// entry and name: the same push onto the same parent answers the same entry, so its attribute and
// theme lookups and its allocations run once per pair instead of once per token. A fixed number of
// slots, each replaced on a collision, so it holds at most that many entries (with their chains);
// a slot's entry holds its parent, so no parent address is reused while a slot names it. Emptied
// when the theme changes.
class ScopePushCache {
public:
  ScopeStackPtr find(const ScopeStack* parent, std::string_view name,
                     std::uint64_t theme_generation);
  void keep(std::string_view name, std::uint64_t theme_generation, ScopeStackPtr entry);

private:
  struct Slot {
    const char* name = nullptr;
    std::size_t size = 0;
    ScopeStackPtr entry;
  };
  static std::size_t index(const ScopeStack* parent, const char* name);

  std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::vector<Slot> slots_;
};

struct SourceListCache;
struct SourceListCacheDeleter {
  void operator()(SourceListCache* c) const;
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
  // Pushes of rule name texts; the texts live in this grammar's rules, which live as long as it.
  ScopePushCache& scope_pushes() const { return scope_pushes_; }

  // The root rule's id, compiled on first use.
  RuleId root_rule_id();
  // The compiled rule in a slot, or null for an unknown id or an empty slot.
  std::shared_ptr<const Rule> rule(RuleId id) const;
  // The same rule unshared, for the tokenizer's many lookups: a slot, once filled, keeps its rule
  // for the grammar's lifetime.
  const Rule* find_rule(RuleId id) const;
  std::size_t rule_count() const;
  // The priority-ordered injections, collected and compiled on first use.
  std::vector<Injection> injections() { return *injection_list(); }
  // The same list, shared without a copy (the tokenizer asks at every scan step).
  std::shared_ptr<const std::vector<Injection>> injection_list();
  // Another registered grammar prepared for use inside this one, cached.
  std::shared_ptr<const RawGrammar> external_grammar(const std::string& scope_name);

  // Scans a rule's compiled source list from `start`; the earliest match, the earlier pattern
  // winning ties. Lists are compiled once per anchor situation and cached. `line_id` names the
  // scanned text (0: none); searches on one text may reuse each other's answers where sound.
  // `spare`, when given, lends its storage to the answer's captures (a scan loop hands each
  // answer's list back for the next scan).
  std::optional<RuleMatch> scan(const Rule& rule, std::int32_t rule_id,
                                const std::optional<std::string>& end_text, bool while_check,
                                bool allow_a, bool allow_g, std::string_view text,
                                std::size_t start, std::uint64_t line_id = 0,
                                std::vector<CaptureSpan>* spare = nullptr);
  // Appends the regex sources a rule contributes to a scan list.
  void collect_patterns(const Rule& rule, std::vector<RegexSource>& out) const;

  // Tokenizes one line from the previous line's end state (none: a first line).
  TokenizeLineOutcome tokenize_line(std::string_view line_text, const StateStackPtr& prev_stack,
                                    bool emit_binary, std::optional<std::uint64_t> time_limit_ms);

private:
  friend class RuleCompiler;

  // A rule lookup for callers that hold the lock.
  std::shared_ptr<const Rule> rule_unlocked(RuleId id) const {
    return id < rules_.size() ? rules_[id] : nullptr;
  }
  void add_selector_injections(std::vector<Injection>& out, const std::string& selector,
                               const RawRule& rule, const RawRuleMap& repository);

  std::string load_name_;
  std::shared_ptr<const RawGrammar> raw_;
  ScopeAttributeCache attributes_;
  std::shared_ptr<GrammarRegistry> registry_;
  mutable ScopePushCache scope_pushes_;

  mutable std::shared_mutex mutex_;
  std::vector<std::shared_ptr<const Rule>> rules_;
  // One id per repository entry, keyed by the entry itself.
  std::unordered_map<const RawRule*, RuleId> reference_ids_;
  std::optional<RuleId> root_rule_id_;
  std::shared_ptr<const std::vector<Injection>> injections_;
  std::map<std::string, std::shared_ptr<const RawGrammar>> external_grammars_;
  std::unique_ptr<SourceListCache, SourceListCacheDeleter> source_lists_;
};

} // namespace tarn::textmate
