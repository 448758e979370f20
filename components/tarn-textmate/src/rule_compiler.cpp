// The rule compiler: raw rules into the grammar's rule table, on first use. Each repository entry
// is compiled once and shared by every include of it; include-only cycles refer back by id.
#include <algorithm>
#include <limits>

#include "tarn/textmate/grammar/grammar.hpp"

namespace tarn::textmate {
SourceListCache* new_source_list_cache();
}

namespace tarn::textmate {

bool has_capture_reference(std::string_view t) {
  auto digits = [&](std::size_t i) {
    std::size_t j = i;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9')
      ++j;
    return j - i;
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '$' || i + 1 >= t.size())
      continue;
    if (digits(i + 1) > 0)
      return true;
    if (t[i + 1] == '{') {
      const std::size_t n = digits(i + 2);
      if (n == 0)
        continue;
      const std::string_view rest = t.substr(i + 2 + n);
      if (rest.starts_with(":/downcase}") || rest.starts_with(":/upcase}"))
        return true;
    }
  }
  return false;
}

RuleHeader RuleHeader::make(std::optional<Location> location, RuleId id,
                            std::optional<std::string> name,
                            std::optional<std::string> content_name) {
  RuleHeader h;
  h.location = std::move(location);
  h.id = id;
  h.name_is_capturing = name && has_capture_reference(*name);
  h.content_name_is_capturing = content_name && has_capture_reference(*content_name);
  h.name = std::move(name);
  h.content_name = std::move(content_name);
  return h;
}

IncludeReference parse_include(std::string_view text) {
  using K = IncludeReference::Kind;
  if (text == "$base")
    return {K::base, {}, {}};
  if (text == "$self")
    return {K::self, {}, {}};
  const auto hash = text.find('#');
  if (hash == 0)
    return {K::repository, {}, std::string(text.substr(1))};
  if (hash != std::string_view::npos)
    return {K::grammar_rule, std::string(text.substr(0, hash)), std::string(text.substr(hash + 1))};
  return {K::grammar, std::string(text), {}};
}

// A working repository: a rule's own entries shadow those of the repository it was given.
struct Repository {
  const RawRuleMap* own = nullptr;
  const Repository* outer = nullptr;

  const RawRule* find(const std::string& key) const {
    for (const Repository* r = this; r; r = r->outer) {
      if (!r->own)
        continue;
      if (auto it = r->own->find(key); it != r->own->end())
        return &it->second;
    }
    return nullptr;
  }
};

// Runs with the grammar's exclusive lock held.
class RuleCompiler {
public:
  explicit RuleCompiler(Grammar& g) : g_(g) {}

  RuleId reserve() {
    g_.rules_.emplace_back();
    const auto n = g_.rules_.size() - 1;
    return n > std::numeric_limits<RuleId>::max() ? std::numeric_limits<RuleId>::max()
                                                  : static_cast<RuleId>(n);
  }

  void compile_rule(const RawRule& raw, RuleId id, const Repository& repo) {
    auto rule = std::make_shared<Rule>();
    const std::int32_t own_source_id =
        static_cast<std::int32_t>(std::min<RuleId>(id, std::numeric_limits<std::int32_t>::max()));
    if (raw.match) {
      rule->kind = RuleKind::match;
      rule->captures = compile_captures(raw.captures, repo, *raw.match);
      rule->match_or_begin = regex_source_new(*raw.match, own_source_id);
      rule->header = RuleHeader::make(raw.location, id, raw.name, std::nullopt);
    } else if (!raw.begin) {
      rule->kind = RuleKind::include_only;
      Repository working{nullptr, &repo};
      if (raw.repository && !raw.repository->empty())
        working.own = &*raw.repository;
      if (raw.patterns) {
        std::tie(rule->patterns, rule->has_missing_patterns) =
            compile_patterns(*raw.patterns, working);
      } else if (raw.include) {
        std::vector<RawRule> one(1);
        one[0].include = raw.include;
        std::tie(rule->patterns, rule->has_missing_patterns) = compile_patterns(one, working);
      }
      rule->header = RuleHeader::make(raw.location, id, raw.name, raw.content_name);
    } else {
      const bool is_while = raw.while_.has_value();
      rule->kind = is_while ? RuleKind::begin_while : RuleKind::begin_end;
      const std::string& begin = *raw.begin;
      const std::string end_text = is_while ? *raw.while_ : raw.end.value_or(std::string());
      rule->captures =
          compile_captures(raw.begin_captures ? raw.begin_captures : raw.captures, repo, begin);
      const auto& end_map = is_while ? raw.while_captures : raw.end_captures;
      rule->end_or_while_captures =
          compile_captures(end_map ? end_map : raw.captures, repo, end_text);
      static const std::vector<RawRule> kNone;
      std::tie(rule->patterns, rule->has_missing_patterns) =
          compile_patterns(raw.patterns ? *raw.patterns : kNone, repo);
      rule->end_or_while = regex_source_new(end_text, is_while ? -2 : -1);
      rule->header = RuleHeader::make(raw.location, id, raw.name, raw.content_name);
      rule->match_or_begin = regex_source_new(begin, own_source_id);
      rule->end_has_back_references = rule->end_or_while.has_back_references;
      rule->apply_end_pattern_last = !is_while && raw.apply_end_pattern_last.value_or(false);
    }
    if (id < g_.rules_.size())
      g_.rules_[id] = std::move(rule);
  }

  std::pair<std::vector<RuleId>, bool> compile_patterns(const std::vector<RawRule>& raws,
                                                        const Repository& repo) {
    std::vector<RuleId> ids;
    for (const auto& p : raws) {
      std::optional<RuleId> id;
      if (p.include) {
        const auto ref = parse_include(*p.include);
        using K = IncludeReference::Kind;
        switch (ref.kind) {
        case K::base:
          id = resolve("$base", repo);
          break;
        case K::self:
          id = resolve("$self", repo);
          break;
        case K::repository:
          id = resolve(ref.name, repo);
          break;
        case K::grammar:
        case K::grammar_rule:
          break; // other grammars' rules never enter this table
        }
      } else {
        id = reserve();
        compile_rule(p, *id, repo);
      }
      if (!id)
        continue;
      if (*id < g_.rules_.size()) {
        if (const auto& r = g_.rules_[*id]; r && r->kind != RuleKind::match &&
                                            r->kind != RuleKind::capture &&
                                            r->has_missing_patterns && r->patterns.empty())
          continue;
      }
      ids.push_back(*id);
    }
    const bool missing = ids.size() != raws.size();
    return {std::move(ids), missing};
  }

  std::optional<RuleId> resolve(const std::string& key, const Repository& repo) {
    const RawRule* entry = repo.find(key);
    if (!entry)
      return std::nullopt;
    if (auto it = g_.reference_ids_.find(entry); it != g_.reference_ids_.end())
      return it->second;
    const RuleId id = reserve();
    g_.reference_ids_.emplace(entry, id);
    compile_rule(*entry, id, repo);
    return id;
  }

  CaptureList compile_captures(const std::optional<RawRuleMap>& map, const Repository& repo,
                               std::string_view pattern) {
    if (!map)
      return {};
    // Groups beyond what the pattern can hold never match; they get no entry.
    const std::uint64_t groups = count_capture_groups(pattern);
    std::vector<std::pair<std::uint64_t, const RawRule*>> valid;
    std::uint64_t highest = 0;
    for (const auto& [key, rule] : *map) {
      auto n = group_number(key);
      if (!n || *n > groups)
        continue;
      valid.emplace_back(*n, &rule);
      highest = std::max(highest, *n);
    }
    CaptureList list(static_cast<std::size_t>(highest) + 1, 0);
    for (const auto& [n, raw] : valid) {
      std::optional<RuleId> retokenize;
      if (raw->patterns) {
        retokenize = reserve();
        compile_rule(*raw, *retokenize, repo);
      }
      const RuleId id = reserve();
      auto rule = std::make_shared<Rule>();
      rule->kind = RuleKind::capture;
      rule->header = RuleHeader::make(raw->location, id, raw->name, raw->content_name);
      rule->retokenize_rule = retokenize;
      g_.rules_[id] = std::move(rule);
      list[static_cast<std::size_t>(n)] = id;
    }
    return list;
  }

private:
  static std::optional<std::uint64_t> group_number(std::string_view key) {
    if (!key.empty() && key[0] == '+')
      key.remove_prefix(1);
    if (key.empty())
      return std::nullopt;
    std::uint64_t n = 0;
    for (char c : key) {
      if (c < '0' || c > '9')
        return std::nullopt;
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
        return std::nullopt;
      n = n * 10 + d;
    }
    return n;
  }

  Grammar& g_;
};

Grammar::Grammar(std::string load_name, RawGrammar raw,
                 std::unordered_map<std::string, std::uint32_t> embedded_languages,
                 std::uint32_t initial_language_id, std::shared_ptr<GrammarRegistry> registry)
    : load_name_(std::move(load_name)),
      raw_(std::make_shared<const RawGrammar>(prepare_grammar(raw, std::nullopt))),
      attributes_(initial_language_id, std::move(embedded_languages)),
      registry_(std::move(registry)), rules_(1), source_lists_(new_source_list_cache()) {}

RuleId Grammar::root_rule_id() {
  {
    std::shared_lock lock(mutex_);
    if (root_rule_id_)
      return *root_rule_id_;
  }
  std::unique_lock lock(mutex_);
  if (root_rule_id_)
    return *root_rule_id_;
  static const RawRule kEmpty;
  auto it = raw_->repository.find("$self");
  const RawRule& self = it == raw_->repository.end() ? kEmpty : it->second;
  RuleCompiler c(*this);
  const RuleId id = c.reserve();
  c.compile_rule(self, id, Repository{&raw_->repository, nullptr});
  root_rule_id_ = id;
  return id;
}

std::shared_ptr<const Rule> Grammar::rule(RuleId id) const {
  std::shared_lock lock(mutex_);
  return id < rules_.size() ? rules_[id] : nullptr;
}

std::size_t Grammar::rule_count() const {
  std::shared_lock lock(mutex_);
  return rules_.size();
}

void Grammar::add_selector_injections(std::vector<Injection>& out, const std::string& selector,
                                      const RawRule& rule, const RawRuleMap& repository) {
  auto alternatives = parse_selector(selector);
  RuleId id;
  {
    std::unique_lock lock(mutex_);
    RuleCompiler c(*this);
    id = c.reserve();
    c.compile_rule(rule, id, Repository{&repository, nullptr});
  }
  for (auto& alt : alternatives)
    out.push_back({selector, std::move(alt.matcher), id, alt.priority});
}

std::shared_ptr<const std::vector<Injection>> Grammar::injection_list() {
  {
    std::shared_lock lock(mutex_);
    if (injections_)
      return injections_;
  }
  std::vector<Injection> list;
  if (raw_->injections)
    for (const auto& [selector, rule] : *raw_->injections)
      add_selector_injections(list, selector, rule, raw_->repository);
  for (const auto& name : registry_->injections(load_name_)) {
    auto other = external_grammar(name);
    if (!other || !other->injection_selector)
      continue;
    RawRule rule;
    rule.name = other->scope_name;
    rule.patterns = other->patterns;
    add_selector_injections(list, *other->injection_selector, rule, other->repository);
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const Injection& a, const Injection& b) { return a.priority < b.priority; });
  std::unique_lock lock(mutex_);
  if (!injections_)
    injections_ = std::make_shared<const std::vector<Injection>>(std::move(list));
  return injections_;
}

std::shared_ptr<const RawGrammar> Grammar::external_grammar(const std::string& scope_name) {
  {
    std::shared_lock lock(mutex_);
    if (auto it = external_grammars_.find(scope_name); it != external_grammars_.end())
      return it->second;
  }
  auto raw = registry_->grammar(scope_name);
  if (!raw)
    return nullptr;
  std::optional<RawRule> base;
  if (auto it = raw_->repository.find("$base"); it != raw_->repository.end())
    base = it->second;
  auto prepared = std::make_shared<const RawGrammar>(prepare_grammar(*raw, base));
  // An entry stored meanwhile is kept: compiled rules may already refer to its repository entries.
  std::unique_lock lock(mutex_);
  return external_grammars_.emplace(scope_name, std::move(prepared)).first->second;
}

} // namespace tarn::textmate
