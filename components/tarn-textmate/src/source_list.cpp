// Compiled source lists and scanning: the regexes of one scan target, compiled with Oniguruma
// once per anchor situation (a failed compile is remembered), searched with bounded retries.
#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "tarn/textmate/grammar/grammar.hpp"
#include "tarn/textmate/onig.hpp"
#include "tarn/textmate/rule/regex_filter.hpp"

namespace tarn::textmate {
namespace {

struct SourceListKey {
  std::int32_t rule_id;
  std::optional<std::string> end_text;
  bool while_check;
  friend bool operator==(const SourceListKey&, const SourceListKey&) = default;
};

struct KeyHash {
  std::size_t operator()(const SourceListKey& k) const {
    std::size_t h = std::hash<std::int32_t>()(k.rule_id) * 31 + (k.while_check ? 1 : 0);
    if (k.end_text)
      h ^= std::hash<std::string>()(*k.end_text) + 0x9e3779b97f4a7c15ull;
    return h;
  }
};

// One regex pattern of a grammar, compiled twice: `lean` without capture groups finds where the
// regex matches (cheaper: no group positions are kept while matching), `full` with them gives the
// captures of the match that wins, when its rule uses them. A pattern without groups, or whose
// groups are referred to by number (a back reference, a call or a condition, which do not compile
// without them), has no `lean` copy.
//
// Its answer on the current line is kept, and shared by every list holding the pattern: a regex
// without \G whose leftmost match from an earlier start lies at or after a later start has the
// same match from that later start (and no match stays no match).
//
// What every scan reads of each regex of its list (the kept answer and the filter's reach) comes
// first, in one cache line.
struct alignas(64) PooledRegex {
  std::uint64_t line_id = 0;
  std::size_t start = 0;
  bool found = false;
  bool filtered = false; // compiled while filters were on
  // On line `filter_line`, the filter's texts allow a match from every start from `filter_from` up
  // to `filter_until`.
  std::uint64_t filter_line = 0;
  std::size_t filter_from = 0;
  std::ptrdiff_t filter_until = -1;
  onig::RegionPtr region = onig::new_region(); // of the last search
  onig::RegexPtr full;
  onig::RegexPtr lean;
  RegexFilter filter;
  OnigRegex searched() const { return lean ? lean.get() : full.get(); }
};

// The grammar's patterns by their text; null for a pattern that does not compile.
using RegexPool = std::unordered_map<std::string, std::unique_ptr<PooledRegex>>;

struct CompiledRegex {
  PooledRegex* regex = nullptr;
  bool rematch = false; // the winner's groups are needed and the search had none
  std::int32_t rule_id = 0;
  bool cacheable = false;
  // Tried only at the positions where it could beat the best match so far (below), for a long
  // pattern, whose search over the rest of a line costs most.
  bool windowed = false;
};

// Lines at least this long are always searched regex by regex: on them the set search's look-ahead
// (Oniguruma looks for each regex's required text up to the end of the line at every search)
// makes a line cost time quadratic in its length, while each regex's per-line answer keeps the
// regex-by-regex search linear.
constexpr std::size_t kLongLine = 1000;

// Which search serves a list on a line is chosen by measured cost, separately for short and for
// medium lines: the set search is cheaper where most scans end close to their start, the
// regex-by-regex search where most regexes of the list match far away or not at all, so that their
// answers serve many scans. Both give the same answers. Every list tries both on its first lines,
// then keeps the cheaper one, measures it on one line in kMeasureEvery and retries the other on one
// line in kRetryEvery, as the text changes.
constexpr std::size_t kShortLine = 160;
constexpr std::uint32_t kTrialScans = 16;
constexpr std::uint32_t kMeasureEvery = 8;
constexpr std::uint32_t kRetryEvery = 64;
constexpr double kCostWindow = 256;
// A list takes the set search only where it is clearly cheaper: the regex-by-regex search keeps
// each regex's answer on the line for every list holding that regex, and a line's first scans
// search the regexes whose answers serve its later scans, a saving its measured cost per scan does
// not show, so it keeps the lists where the two measure within a factor of three.
constexpr double kSetMargin = 3.0;

// Patterns at least this long are tried position by position before the best match so far, at
// most kWindowTries positions, rather than searched over the rest of the line.
constexpr std::size_t kWindowedLength = 80;
constexpr std::size_t kWindowTries = 4;
// Longer stretches before the best match so far are searched rather than looked through, so that
// no scan costs more than a bounded look at the line.
constexpr std::size_t kWindowBytes = 128;

std::atomic<ScanStrategy> forced_strategy{ScanStrategy::adaptive};
std::atomic<bool> capture_free{true};
std::atomic<bool> use_filters{true};

struct StrategyStats {
  std::uint64_t line_id = 0;
  bool use_set = true;
  bool timed = true;
  std::uint32_t lines = 0;
  double cost[2] = {0, 0}; // running mean ns per scan: [0] set, [1] regex by regex
  std::uint32_t samples[2] = {0, 0};

  void choose(std::uint64_t line) {
    if (line == line_id)
      return;
    line_id = line;
    ++lines;
    if (samples[0] < kTrialScans || samples[1] < kTrialScans) {
      use_set = samples[0] <= samples[1];
      timed = true;
    } else {
      const bool set_cheaper = cost[0] * kSetMargin <= cost[1];
      const bool retry = lines % kRetryEvery == 0;
      use_set = retry ? !set_cheaper : set_cheaper;
      timed = retry || lines % kMeasureEvery == 0;
    }
  }
  void record(bool by_set, double ns) {
    const int i = by_set ? 0 : 1;
    samples[i] = samples[i] + 1;
    const double n = std::min<double>(samples[i], kCostWindow);
    cost[i] += (ns - cost[i]) / n;
  }
};

struct RegSetDeleter {
  void operator()(OnigRegSet* s) const { onig_regset_free(s); }
};

// A list of two or more regexes is also held as one Oniguruma regex set: one search walks the
// text once, trying every regex at each position, and stops at the first position where one
// matches (the earlier regex winning at that position), which is the answer of searching each
// regex on its own. A set search that fails (an exhausted retry limit) is done again regex by
// regex, where the failure counts as no match for that regex only.
struct CompiledList {
  bool failed = false;
  std::vector<CompiledRegex> regexes;
  bool any_windowed = false; // whether the second pass over `regexes` has any to try
  std::unique_ptr<OnigRegSet, RegSetDeleter> set; // of copies of the searched regexes
  std::vector<onig::MatchParamPtr> params;
  std::vector<OnigMatchParam*> param_ptrs;
  onig::RegionPtr captures = onig::new_region(); // of the winning regex's `full` match
  StrategyStats strategy[2];                     // lines shorter than kShortLine, longer ones
};

struct SourceList {
  std::vector<RegexSource> sources;
  // Whether the rule of each source uses the groups of its match (captures with rules, names
  // taken from groups, back-references in the end pattern), or only where the match lies.
  std::vector<bool> uses_groups;
  bool has_anchors = false;
  // 0 neither, 1 \G only, 2 \A only, 3 both; without anchors only slot 0 is used.
  std::optional<CompiledList> compiled[4];
};

const std::string& variant(const RegexSource& s, int slot) {
  if (!s.anchor_variants)
    return s.source;
  switch (slot) {
  case 0:
    return s.anchor_variants->neither;
  case 1:
    return s.anchor_variants->g_only;
  case 2:
    return s.anchor_variants->a_only;
  default:
    return s.anchor_variants->both;
  }
}

PooledRegex* pooled(RegexPool& pool, const std::string& source) {
  auto& slot = pool[source];
  if (!slot) {
    slot = std::make_unique<PooledRegex>();
    slot->full = onig::compile(source).regex;
    if (slot->full && capture_free.load(std::memory_order_relaxed) &&
        onig_number_of_captures(slot->full.get()) > 0)
      slot->lean = onig::compile(source, ONIG_OPTION_DONT_CAPTURE_GROUP).regex;
    slot->filtered = use_filters.load(std::memory_order_relaxed);
    if (slot->full && slot->filtered)
      slot->filter = RegexFilter::of(source);
  }
  return slot->full ? slot.get() : nullptr;
}

CompiledList compile_list(RegexPool& pool, const SourceList& list, int slot) {
  CompiledList out;
  std::vector<onig::RegexPtr> members; // of the set, which owns them
  for (std::size_t i = 0; i < list.sources.size(); ++i) {
    const RegexSource& s = list.sources[i];
    const std::string& source = variant(s, slot);
    PooledRegex* p = pooled(pool, source);
    if (!p) {
      out.failed = true;
      out.regexes.clear();
      return out;
    }
    CompiledRegex r;
    r.regex = p;
    r.rule_id = s.rule_id;
    // Only \G makes an answer depend on where the search starts; without it (switched off in
    // this slot, or absent) the per-line answer holds.
    r.cacheable =
        !s.has_anchor || (slot & 1) == 0 || s.anchor_variants->g_only == s.anchor_variants->neither;
    r.windowed = r.cacheable && p->filtered && source.size() >= kWindowedLength;
    r.rematch = p->lean && list.uses_groups[i];
    out.any_windowed = out.any_windowed || r.windowed;
    out.regexes.push_back(r);
    if (list.sources.size() >= 2)
      members.push_back(p->lean ? onig::compile(source, ONIG_OPTION_DONT_CAPTURE_GROUP).regex
                                : onig::compile(source).regex);
  }
  if (members.size() >= 2 && std::ranges::all_of(members, [](const auto& m) { return !!m; })) {
    std::vector<OnigRegex> raw;
    raw.reserve(members.size());
    for (const auto& r : members)
      raw.push_back(r.get());
    OnigRegSet* set = nullptr;
    if (onig_regset_new(&set, static_cast<int>(raw.size()), raw.data()) == ONIG_NORMAL && set) {
      out.set.reset(set);
      for (auto& r : members)
        (void)r.release();
      for (std::size_t i = 0; i < raw.size(); ++i) {
        out.params.push_back(onig::new_match_param());
        out.param_ptrs.push_back(out.params.back().get());
      }
    }
  }
  return out;
}

// The captures of `r`'s match at `at`, found from `start`: the same match again with its groups.
// A regex without \G matches at `at` from `at` exactly as from any earlier start; one with \G is
// searched again from `start`. Fails only when the retry limits end the search.
bool capture_match(CompiledList& list, const CompiledRegex& r, std::string_view text,
                   std::size_t start, std::size_t at, OnigMatchParam* param) {
  if (!r.cacheable)
    return onig::search_rc(r.regex->full.get(), text, start, list.captures.get(), param) ==
           static_cast<int>(at);
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = str + text.size();
  return onig_match_with_param(r.regex->full.get(), str, end, str + at, list.captures.get(),
                               ONIG_OPTION_NONE, param) >= 0;
}

} // namespace

void set_scan_strategy(ScanStrategy s) {
  forced_strategy.store(s, std::memory_order_relaxed);
}

void set_capture_free_search(bool on) {
  capture_free.store(on, std::memory_order_relaxed);
}

void set_regex_filters(bool on) {
  use_filters.store(on, std::memory_order_relaxed);
}

struct SourceListCache {
  std::mutex mutex;
  std::unordered_map<SourceListKey, std::unique_ptr<SourceList>, KeyHash> lists;
  RegexPool regexes;
};

SourceListCache* new_source_list_cache() {
  return new SourceListCache();
}
void SourceListCacheDeleter::operator()(SourceListCache* c) const {
  delete c;
}

namespace {

// Flattens rules into the regex sources of one scan list, depth first, with an explicit stack.
// A rule reached again through another include path adds nothing: its sources already stand
// earlier in the list, and the first copy wins every tie, so the scans answer the same. A grammar
// whose entries each include the next one twice thus gives a list as long as the grammar, and
// include-only rules that contain themselves end.
class PatternCollector {
public:
  explicit PatternCollector(std::vector<RegexSource>& out) : out_(out) {}

  // `lookup` gives the rule of an id; the caller holds the grammar's lock.
  template <typename Lookup> void collect(const Rule& rule, Lookup&& lookup) {
    if (!seen_.insert(rule.header.id).second)
      return;
    if (leaf(rule))
      return;
    stack_.push_back({&rule, 0});
    while (!stack_.empty()) {
      auto& [r, next] = stack_.back();
      if (next == r->patterns.size()) {
        stack_.pop_back();
        continue;
      }
      const RuleId id = r->patterns[next++];
      if (!seen_.insert(id).second)
        continue;
      if (auto p = lookup(id); p && !leaf(*p))
        stack_.push_back({p.get(), 0});
    }
  }

private:
  // Adds a match or begin rule's source; false for an include-only rule to walk into.
  bool leaf(const Rule& r) {
    switch (r.kind) {
    case RuleKind::match:
    case RuleKind::begin_end:
    case RuleKind::begin_while:
      out_.push_back(r.match_or_begin);
      return true;
    case RuleKind::capture:
      return true;
    case RuleKind::include_only:
      return false;
    }
    return true;
  }

  std::vector<RegexSource>& out_;
  std::unordered_set<RuleId> seen_;
  // Walked rules stay alive: the rule table holds them for the grammar's lifetime.
  std::vector<std::pair<const Rule*, std::size_t>> stack_;
};

} // namespace

void Grammar::collect_patterns(const Rule& rule, std::vector<RegexSource>& out) const {
  PatternCollector c(out);
  c.collect(rule, [&](RuleId id) { return rule_unlocked(id); });
}

std::optional<RuleMatch> Grammar::scan(const Rule& rule, std::int32_t rule_id,
                                       const std::optional<std::string>& end_text, bool while_check,
                                       bool allow_a, bool allow_g, std::string_view text,
                                       std::size_t start, std::uint64_t line_id,
                                       std::vector<CaptureSpan>* spare) {
  SourceListKey key{rule_id, end_text, while_check};
  std::lock_guard lock(source_lists_->mutex);
  auto& slot_list = source_lists_->lists[key];
  if (!slot_list) {
    auto list = std::make_unique<SourceList>();
    std::shared_lock rules_lock(mutex_);
    auto add = [&](RegexSource s) {
      list->has_anchors = list->has_anchors || s.has_anchor;
      bool uses = true;
      if (s.rule_id < 0) {
        uses = rule.end_or_while_captures.size() > 1;
      } else if (auto r = rule_unlocked(static_cast<RuleId>(s.rule_id))) {
        uses = r->captures.size() > 1 || r->header.name_is_capturing ||
               r->header.content_name_is_capturing || r->end_has_back_references;
      }
      list->uses_groups.push_back(uses);
      list->sources.push_back(std::move(s));
    };
    std::vector<RegexSource> collected;
    const auto lookup = [&](RuleId id) { return rule_unlocked(id); };
    switch (rule.kind) {
    case RuleKind::begin_end: {
      PatternCollector c(collected);
      for (RuleId id : rule.patterns)
        if (auto p = rule_unlocked(id))
          c.collect(*p, lookup);
      auto end = regex_source_new(end_text ? *end_text : rule.end_or_while.source, -1);
      if (rule.apply_end_pattern_last) {
        for (auto& s : collected)
          add(std::move(s));
        add(std::move(end));
      } else {
        add(std::move(end));
        for (auto& s : collected)
          add(std::move(s));
      }
      break;
    }
    case RuleKind::begin_while:
      if (while_check) {
        add(regex_source_new(end_text ? *end_text : rule.end_or_while.source, -2));
      } else {
        PatternCollector c(collected);
        for (RuleId id : rule.patterns)
          if (auto p = rule_unlocked(id))
            c.collect(*p, lookup);
        for (auto& s : collected)
          add(std::move(s));
      }
      break;
    case RuleKind::match:
    case RuleKind::include_only:
      collect_patterns(rule, collected);
      for (auto& s : collected)
        add(std::move(s));
      break;
    case RuleKind::capture:
      break;
    }
    slot_list = std::move(list);
  }
  SourceList& list = *slot_list;
  if (list.sources.empty())
    return std::nullopt;
  const int slot = !list.has_anchors ? 0 : (allow_a ? 2 : 0) + (allow_g ? 1 : 0);
  auto& compiled = list.compiled[slot];
  if (!compiled)
    compiled = compile_list(source_lists_->regexes, list, slot);
  if (compiled->failed)
    return std::nullopt;

  // The set search needs no per-line answers; without a line id they could not be kept.
  bool by_set = compiled->set && start <= text.size();
  bool timed = false;
  StrategyStats* stats = nullptr;
  if (by_set && line_id != 0) {
    switch (forced_strategy.load(std::memory_order_relaxed)) {
    case ScanStrategy::adaptive:
      if (text.size() >= kLongLine) {
        by_set = false;
      } else {
        stats = &compiled->strategy[text.size() < kShortLine ? 0 : 1];
        stats->choose(line_id);
        by_set = stats->use_set;
        timed = stats->timed;
      }
      break;
    case ScanStrategy::set:
      break;
    case ScanStrategy::one_by_one:
      by_set = false;
      break;
    }
  }
  const auto t0 =
      timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();

  thread_local auto param = onig::new_match_param();
  const CompiledRegex* best = nullptr;
  std::size_t best_at = 0;
  const OnigRegion* set_region = nullptr; // of the set's answer
  bool set_said_none = false;
  if (by_set) {
    const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end = str + text.size();
    int match_pos = 0;
    const int index = onig_regset_search_with_param(compiled->set.get(), str, end, str + start, end,
                                                    ONIG_REGSET_POSITION_LEAD, ONIG_OPTION_NONE,
                                                    compiled->param_ptrs.data(), &match_pos);
    if (index == ONIG_MISMATCH)
      set_said_none = true;
    if (index >= 0) {
      best = &compiled->regexes[static_cast<std::size_t>(index)];
      best_at = static_cast<std::size_t>(match_pos);
      set_region = onig_regset_get_region(compiled->set.get(), index);
    }
  }
  if (!best && !set_said_none) {
    // First the answers kept from earlier searches on this line, then a search for each other
    // regex that could still win: one that can start no match before the best so far (at it, for
    // a regex earlier in the list, which wins the tie) is left unsearched, as is one whose
    // required text is missing from the rest of the line.
    const std::size_t n = compiled->regexes.size();
    thread_local std::vector<char> kept;
    kept.assign(n, 0);
    std::size_t best_index = 0;
    const auto consider = [&](std::size_t i, std::size_t at) {
      if (!best || at < best_at || (at == best_at && i < best_index)) {
        best = &compiled->regexes[i];
        best_at = at;
        best_index = i;
      }
    };
    for (std::size_t i = 0; i < n; ++i) {
      const CompiledRegex& r = compiled->regexes[i];
      PooledRegex& p = *r.regex;
      if (!r.cacheable || line_id == 0 || p.line_id != line_id || start < p.start ||
          (p.found && static_cast<std::size_t>(p.region->beg[0]) < start))
        continue;
      kept[i] = 1;
      if (p.found)
        consider(i, static_cast<std::size_t>(p.region->beg[0]));
    }
    const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* str_end = str + text.size();
    // Whether `r` can match at a position before `limit` (at most the end of the text): false
    // where none of them can start a match, or a try at each one that could (few) fails. A try that
    // matches or ends on a retry limit leaves it to the search, whose answer stands.
    const auto may_win = [&](const CompiledRegex& r, std::size_t limit) {
      const RegexFilter& f = r.regex->filter;
      if (!r.windowed)
        return f.may_start_in(text, start, limit);
      std::size_t at[kWindowTries];
      std::size_t found = 0;
      for (std::size_t q = start; q < limit; ++q) {
        if (q < text.size() ? !f.may_start_in(text, q, q + 1) : !f.may_be_empty())
          continue;
        if (found == kWindowTries)
          return true;
        at[found++] = q;
      }
      for (std::size_t k = 0; k < found; ++k)
        if (onig_match_with_param(r.regex->searched(), str, str_end, str + at[k], nullptr,
                                  ONIG_OPTION_NONE, param.get()) != ONIG_MISMATCH)
          return true;
      return false;
    };
    // Long lines are searched as they come: each regex's per-line answer keeps their cost linear,
    // where looking for texts and start bytes again at every scan would not be.
    const bool filtering = text.size() < kLongLine;
    thread_local std::uint64_t indexed_line = 0;
    thread_local std::optional<ByteIndex> bytes;
    if (filtering && (!bytes || line_id == 0 || indexed_line != line_id)) {
      bytes.emplace(text);
      indexed_line = line_id;
    }
    for (int pass = 0; pass < (compiled->any_windowed ? 2 : 1); ++pass) {
      // Short patterns first: their answers bound where the long ones are tried.
      for (std::size_t i = 0; i < n; ++i) {
        const CompiledRegex& r = compiled->regexes[i];
        if (kept[i] || r.windowed != (pass == 1))
          continue;
        if (best && best_at == start && best_index < i)
          continue;
        PooledRegex& p = *r.regex;
        int rc = ONIG_MISMATCH;
        if (filtering && (line_id == 0 || p.filter_line != line_id || start < p.filter_from ||
                          static_cast<std::ptrdiff_t>(start) > p.filter_until)) {
          p.filter_until = p.filter.holds_until(text, start, *bytes);
          p.filter_from = start;
          p.filter_line = line_id;
        }
        if (!filtering || p.filter_until >= 0) {
          const std::size_t limit =
              best ? std::min(best_at + (i < best_index ? 1 : 0), text.size() + 1) : 0;
          if (filtering && best && limit - start <= kWindowBytes && !may_win(r, limit))
            continue;
          const std::string& literal = p.filter.literal();
          if (filtering && bytes->ascii && !literal.empty() && !p.lean) {
            // Plain text on an ASCII line: found where it next occurs, as the search would.
            const std::size_t at = text.find(literal, start);
            if (at != text.npos && onig_region_resize(p.region.get(), 1) == ONIG_NORMAL) {
              p.region->beg[0] = static_cast<int>(at);
              p.region->end[0] = static_cast<int>(at + literal.size());
              rc = static_cast<int>(at);
            } else if (at == text.npos) {
              rc = ONIG_MISMATCH;
            } else {
              rc = onig::search_rc(p.searched(), text, start, p.region.get(), param.get());
            }
          } else {
            rc = onig::search_rc(p.searched(), text, start, p.region.get(), param.get());
          }
        }
        p.found = rc >= 0;
        // Only a definite "no match" is remembered; an exhausted search is not.
        p.line_id = (rc >= 0 || rc == ONIG_MISMATCH) ? line_id : 0;
        p.start = start;
        if (p.found)
          consider(i, static_cast<std::size_t>(p.region->beg[0]));
      }
    }
  }
  const OnigRegion* best_region = nullptr;
  if (best) {
    if (!best->rematch)
      best_region = set_region ? set_region : best->regex->region.get();
    else if (capture_match(*compiled, *best, text, start, best_at, param.get()))
      best_region = compiled->captures.get();
  }
  if (best && !best_region) {
    // The retry limits ended the search for the captures: every regex is searched again with its
    // groups, where a failure counts as no match for that regex only.
    best = nullptr;
    for (auto& r : compiled->regexes) {
      PooledRegex& p = *r.regex;
      p.line_id = 0;
      if (onig::search_rc(p.full.get(), text, start, p.region.get(), param.get()) < 0)
        continue;
      if (!best || p.region->beg[0] < best_region->beg[0]) {
        best = &r;
        best_region = p.region.get();
      }
    }
  }
  if (timed)
    stats->record(
        by_set,
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  if (!best)
    return std::nullopt;
  RuleMatch m;
  m.rule_id = best->rule_id;
  if (spare)
    m.captures = std::move(*spare);
  m.captures.assign(static_cast<std::size_t>(best_region->num_regs), CaptureSpan{});
  for (int i = 0; i < best_region->num_regs; ++i) {
    if (best_region->beg[i] < 0)
      continue;
    m.captures[i] = {true, static_cast<std::uint64_t>(best_region->beg[i]),
                     static_cast<std::uint64_t>(best_region->end[i])};
  }
  return m;
}

} // namespace tarn::textmate
