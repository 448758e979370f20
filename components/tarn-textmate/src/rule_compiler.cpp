// The rule compiler: raw rules into the grammar's rule table, on first use. Each repository entry
// is compiled once and shared by every include of it; include-only cycles refer back by id.
#include <algorithm>
#include <deque>
#include <limits>
#include <variant>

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

// Runs with the grammar's exclusive lock held. A rule's patterns, captures and includes are
// compiled depth first, but with an explicit stack of frames instead of native recursion: an
// include chain through the repository can be as long as the grammar makes it. Ids are reserved,
// slots filled and included rules looked at in the same order as a recursive walk would.
class RuleCompiler {
public:
  explicit RuleCompiler(Grammar& g) : g_(g) {}

  RuleId reserve() {
    g_.rules_.emplace_back();
    const auto n = g_.rules_.size() - 1;
    return n > std::numeric_limits<RuleId>::max() ? std::numeric_limits<RuleId>::max()
                                                  : static_cast<RuleId>(n);
  }

  // Compiles a raw rule into its reserved slot, with every rule it reaches.
  void compile_rule(const RawRule& raw, RuleId id, const Repository& repo) {
    push_rule(raw, id, repo);
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (auto* r = std::get_if<RuleFrame>(&top))
        step(*r);
      else if (auto* p = std::get_if<PatternsFrame>(&top))
        step(*p);
      else
        step(std::get<CapturesFrame>(top));
    }
  }

private:
  // One rule being compiled; `stage` counts the parts already handed to child frames.
  struct RuleFrame {
    const RawRule* raw;
    RuleId id;
    const Repository* repo;
    std::shared_ptr<Rule> rule = std::make_shared<Rule>();
    int stage = 0;
    Repository working;                // an include-only rule's own entries over `repo`
    std::vector<RawRule> lone_include; // an include-only rule's "include" as a pattern list
    std::string end_text;              // a begin rule's end or while text
  };
  // A pattern list; `pending` is the id whose rule a child frame is compiling.
  struct PatternsFrame {
    const std::vector<RawRule>* raws;
    const Repository* repo;
    std::vector<RuleId>* out_ids;
    bool* out_missing;
    std::size_t next = 0;
    std::optional<RuleId> pending;
    std::vector<RuleId> ids;
  };
  // A captures map; `pending` is the re-tokenizing rule a child frame is compiling.
  struct CapturesFrame {
    const Repository* repo;
    CaptureList* out;
    std::vector<std::pair<std::uint64_t, const RawRule*>> valid;
    CaptureList list;
    std::size_t next = 0;
    std::optional<RuleId> pending;
  };
  // Frames live in a deque: pushing one keeps references to the others valid.
  using Frame = std::variant<RuleFrame, PatternsFrame, CapturesFrame>;

  void push_rule(const RawRule& raw, RuleId id, const Repository& repo) {
    stack_.emplace_back(RuleFrame{&raw, id, &repo});
  }

  void push_patterns(const std::vector<RawRule>& raws, const Repository& repo, Rule& rule) {
    stack_.emplace_back(PatternsFrame{&raws, &repo, &rule.patterns, &rule.has_missing_patterns});
  }

  // No map: an empty list at once. Otherwise a frame fills `out`.
  void push_captures(const std::optional<RawRuleMap>& map, const Repository& repo,
                     std::string_view pattern, CaptureList& out) {
    if (!map) {
      out.clear();
      return;
    }
    CapturesFrame f{&repo, &out};
    // Groups beyond what the pattern can hold never match; they get no entry.
    const std::uint64_t groups = count_capture_groups(pattern);
    std::uint64_t highest = 0;
    for (const auto& [key, rule] : *map) {
      auto n = group_number(key);
      if (!n || *n > groups)
        continue;
      f.valid.emplace_back(*n, &rule);
      highest = std::max(highest, *n);
    }
    f.list.assign(static_cast<std::size_t>(highest) + 1, 0);
    stack_.emplace_back(std::move(f));
  }

  void step(RuleFrame& f) {
    const RawRule& raw = *f.raw;
    Rule& rule = *f.rule;
    const std::int32_t own_source_id =
        static_cast<std::int32_t>(std::min<RuleId>(f.id, std::numeric_limits<std::int32_t>::max()));
    if (raw.match) {
      if (f.stage++ == 0) {
        rule.kind = RuleKind::match;
        push_captures(raw.captures, *f.repo, *raw.match, rule.captures);
        return;
      }
      rule.match_or_begin = regex_source_new(*raw.match, own_source_id);
      rule.header = RuleHeader::make(raw.location, f.id, raw.name, std::nullopt);
    } else if (!raw.begin) {
      if (f.stage++ == 0) {
        rule.kind = RuleKind::include_only;
        f.working = Repository{nullptr, f.repo};
        if (raw.repository && !raw.repository->empty())
          f.working.own = &*raw.repository;
        if (raw.patterns) {
          push_patterns(*raw.patterns, f.working, rule);
          return;
        }
        if (raw.include) {
          f.lone_include.resize(1);
          f.lone_include[0].include = raw.include;
          push_patterns(f.lone_include, f.working, rule);
          return;
        }
      }
      rule.header = RuleHeader::make(raw.location, f.id, raw.name, raw.content_name);
    } else {
      const bool is_while = raw.while_.has_value();
      switch (f.stage++) {
      case 0:
        rule.kind = is_while ? RuleKind::begin_while : RuleKind::begin_end;
        f.end_text = is_while ? *raw.while_ : raw.end.value_or(std::string());
        push_captures(raw.begin_captures ? raw.begin_captures : raw.captures, *f.repo, *raw.begin,
                      rule.captures);
        return;
      case 1: {
        const auto& end_map = is_while ? raw.while_captures : raw.end_captures;
        push_captures(end_map ? end_map : raw.captures, *f.repo, f.end_text,
                      rule.end_or_while_captures);
        return;
      }
      case 2: {
        static const std::vector<RawRule> kNone;
        push_patterns(raw.patterns ? *raw.patterns : kNone, *f.repo, rule);
        return;
      }
      default:
        break;
      }
      rule.end_or_while = regex_source_new(f.end_text, is_while ? -2 : -1);
      rule.header = RuleHeader::make(raw.location, f.id, raw.name, raw.content_name);
      rule.match_or_begin = regex_source_new(*raw.begin, own_source_id);
      rule.end_has_back_references = rule.end_or_while.has_back_references;
      rule.apply_end_pattern_last = !is_while && raw.apply_end_pattern_last.value_or(false);
    }
    if (f.id < g_.rules_.size())
      g_.rules_[f.id] = std::move(f.rule);
    stack_.pop_back();
  }

  void step(PatternsFrame& f) {
    if (f.pending) {
      accept(f, *f.pending);
      f.pending.reset();
      ++f.next;
    }
    for (; f.next < f.raws->size(); ++f.next) {
      const RawRule& p = (*f.raws)[f.next];
      if (!p.include) {
        f.pending = reserve();
        push_rule(p, *f.pending, *f.repo);
        return;
      }
      const auto ref = parse_include(*p.include);
      const RawRule* entry = nullptr;
      using K = IncludeReference::Kind;
      switch (ref.kind) {
      case K::base:
        entry = f.repo->find("$base");
        break;
      case K::self:
        entry = f.repo->find("$self");
        break;
      case K::repository:
        entry = f.repo->find(ref.name);
        break;
      case K::grammar:
      case K::grammar_rule:
        break; // other grammars' rules never enter this table
      }
      if (!entry)
        continue;
      if (auto it = g_.reference_ids_.find(entry); it != g_.reference_ids_.end()) {
        accept(f, it->second);
        continue;
      }
      // Recorded before compiling, so an entry that includes itself refers back to this id.
      f.pending = reserve();
      g_.reference_ids_.emplace(entry, *f.pending);
      push_rule(*entry, *f.pending, *f.repo);
      return;
    }
    *f.out_missing = f.ids.size() != f.raws->size();
    *f.out_ids = std::move(f.ids);
    stack_.pop_back();
  }

  // A rule whose patterns were all dropped is dropped from the list too; an empty slot (a rule
  // still being compiled) is kept.
  void accept(PatternsFrame& f, RuleId id) {
    if (id < g_.rules_.size()) {
      if (const auto& r = g_.rules_[id]; r && r->kind != RuleKind::match &&
                                         r->kind != RuleKind::capture && r->has_missing_patterns &&
                                         r->patterns.empty())
        return;
    }
    f.ids.push_back(id);
  }

  void step(CapturesFrame& f) {
    if (f.pending) {
      add_capture_rule(f, f.pending);
      f.pending.reset();
      ++f.next;
    }
    for (; f.next < f.valid.size(); ++f.next) {
      const RawRule& raw = *f.valid[f.next].second;
      if (raw.patterns) {
        f.pending = reserve();
        push_rule(raw, *f.pending, *f.repo);
        return;
      }
      add_capture_rule(f, std::nullopt);
    }
    *f.out = std::move(f.list);
    stack_.pop_back();
  }

  void add_capture_rule(CapturesFrame& f, std::optional<RuleId> retokenize) {
    const auto& [n, raw] = f.valid[f.next];
    const RuleId id = reserve();
    auto rule = std::make_shared<Rule>();
    rule->kind = RuleKind::capture;
    rule->header = RuleHeader::make(raw->location, id, raw->name, raw->content_name);
    rule->retokenize_rule = retokenize;
    g_.rules_[id] = std::move(rule);
    f.list[static_cast<std::size_t>(n)] = id;
  }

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
  std::deque<Frame> stack_;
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

const Rule* Grammar::find_rule(RuleId id) const {
  std::shared_lock lock(mutex_);
  return id < rules_.size() ? rules_[id].get() : nullptr;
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
