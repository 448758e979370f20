// The line tokenizer: while conditions, the scan loop with its endless-loop guards, captures
// (re-tokenized where their rules have patterns) and injections filtered by their selectors.
#include <array>
#include <atomic>
#include <chrono>
#include <limits>

#include "tarn/textmate/utils.hpp"

namespace tarn::textmate {
namespace {

constexpr std::int64_t kMaxPos = std::numeric_limits<std::int64_t>::max();

// Anchors and entry positions are signed, with -1 for none, so a position beyond the signed range
// is held at the maximum rather than turning negative.
std::int64_t clamp_pos(std::uint64_t p) {
  return p > static_cast<std::uint64_t>(kMaxPos) ? kMaxPos : static_cast<std::int64_t>(p);
}

// Reads a run of decimal digits as a number that fits in 64 bits.
std::optional<std::uint64_t> read_number(std::string_view digits) {
  std::uint64_t n = 0;
  for (char c : digits) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since n * 10 + d fits exactly when n <= (max - d) / 10. On
    // overflow substitute_captures keeps the reference as written and resolve_back_references
    // drops it.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::size_t digit_run(std::string_view s, std::size_t i) {
  std::size_t j = i;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9')
    ++j;
  return j - i;
}

// Decodes UTF-8 without checking continuation bytes and looks for code points in right-to-left
// ranges. Bytes D7 90 give 0x17 << 6 | 0x10 = 0x5D0, which is in the first range. When this
// answers true, tokenize_line turns off the merging of binary tokens.
bool has_rtl(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    std::uint32_t cp;
    std::size_t n;
    if (b < 0x80) {
      cp = b;
      n = 1;
    } else if (b >= 0xF0 && i + 3 < text.size()) {
      cp = (b & 7u) << 18 | (text[i + 1] & 0x3Fu) << 12 | (text[i + 2] & 0x3Fu) << 6 |
           (text[i + 3] & 0x3Fu);
      n = 4;
    } else if (b >= 0xE0 && i + 2 < text.size()) {
      cp = (b & 15u) << 12 | (text[i + 1] & 0x3Fu) << 6 | (text[i + 2] & 0x3Fu);
      n = 3;
    } else if (b >= 0xC0 && i + 1 < text.size()) {
      cp = (b & 31u) << 6 | (text[i + 1] & 0x3Fu);
      n = 2;
    } else {
      cp = 0;
      n = 1;
    }
    if ((cp >= 0x05BE && cp <= 0x08C9) || cp == 0x200F || (cp >= 0xFB1D && cp <= 0xFDFC) ||
        (cp >= 0xFE70 && cp <= 0xFEFC) || (cp >= 0x10800 && cp <= 0x10FFF) ||
        (cp >= 0x1E800 && cp <= 0x1EFFF))
      return true;
    i += n;
  }
  return false;
}

// How deep captures may re-tokenize their text with their own patterns: a capture that includes
// its own rule would otherwise nest once per level of the text (or forever). Deeper captures get
// their name scopes only.
constexpr int kMaxCaptureNesting = 32;

// Names one scanned text, so that searches on it may reuse each other's answers.
std::uint64_t next_line_id() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

// Scans one text and reports token ends to a LineTokenBuilder. It keeps references and a view, so
// the grammar, the text and the builder must outlive it. A capture that re-tokenizes gets a
// scanner of its own that writes to the same builder.
class LineScanner {
public:
  LineScanner(Grammar& g, std::string_view text, LineTokenBuilder& tokens)
      : LineScanner(g, text, tokens, g.injection_list()) {}
  LineScanner(Grammar& g, std::string_view text, LineTokenBuilder& tokens,
              std::shared_ptr<const std::vector<Injection>> injections)
      : g_(g), text_(text), tokens_(tokens), line_id_(next_line_id()),
        injections_(std::move(injections)) {}
  std::uint64_t line_id() const { return line_id_; }

  // Runs the scan loop from `pos` over the whole text. Answers the end stack; `stopped` tells
  // whether the time limit ended it.
  StateStackPtr run(StateStackPtr stack, std::uint64_t pos, bool is_first_line, std::int64_t anchor,
                    std::optional<std::uint64_t> time_limit_ms, bool& stopped);

  void handle_captures(const StateStackPtr& stack, const CaptureList& rules,
                       const std::vector<CaptureSpan>& captures) {
    handle_captures(
        stack->content_name_scopes, [&]() -> const StateStackPtr& { return stack; }, rules,
        captures);
  }
  // `scopes`: the content scopes of the entry the captures lie in; `entry()` answers that entry,
  // which re-tokenized captures are pushed onto.
  template <typename Entry>
  void handle_captures(const ScopeStackPtr& scopes, const Entry& entry, const CaptureList& rules,
                       const std::vector<CaptureSpan>& captures);

private:
  std::optional<RuleMatch> match_rule_or_injections(const StateStack& stack, std::uint64_t pos,
                                                    bool is_first_line, std::int64_t anchor);
  // A rule's name and content name: its own text, or the text with its capture references
  // replaced, built in `buffer`; null when it has none.
  const std::string* rule_name(const Rule& rule, const std::vector<CaptureSpan>& captures,
                               std::string& buffer) const {
    return name_text(rule.header.name, rule.header.name_is_capturing, captures, buffer);
  }
  const std::string* rule_content_name(const Rule& rule, const std::vector<CaptureSpan>& captures,
                                       std::string& buffer) const {
    return name_text(rule.header.content_name, rule.header.content_name_is_capturing, captures,
                     buffer);
  }
  // The answer points either at the rule's own string or at the buffer. Callers compare it with
  // the address of their buffer to tell which, and must keep the buffer alive as long as they use
  // the name.
  const std::string* name_text(const std::optional<std::string>& name, bool capturing,
                               const std::vector<CaptureSpan>& captures,
                               std::string& buffer) const {
    if (!name)
      return nullptr;
    if (!capturing)
      return &*name;
    buffer = substitute_captures(*name, text_, captures);
    return &buffer;
  }
  void produce(const ScopeStackPtr& scopes, std::uint64_t end) {
    tokens_.produce(scopes.get(), end);
  }

  Grammar& g_;
  std::string_view text_;
  LineTokenBuilder& tokens_;
  std::uint64_t line_id_;
  std::shared_ptr<const std::vector<Injection>> injections_;
  bool is_first_line_ = false;
  int nesting_ = 0;                         // captures re-tokenizing around this scan
  std::vector<CaptureSpan> spare_captures_; // the last answer's list, lent to the next scan

  // Rules looked up on this line, by id; a filled rule slot keeps its rule, so a remembered one
  // stays right. Scanners of re-tokenized captures share their line's.
  struct KnownRule {
    RuleId id = 0;
    const Rule* rule = nullptr;
  };
  using KnownRules = std::array<KnownRule, 16>;
  KnownRules own_rules_{};
  KnownRules* rules_ = &own_rules_;
  const Rule* known_rule(RuleId id) {
    // One slot per remainder: ids 3 and 19 share slot 3 and push each other out, so the id has to
    // be compared too. A failed lookup is not stored and is tried again next time.
    KnownRule& k = (*rules_)[id % rules_->size()];
    if (k.rule && k.id == id)
      return k.rule;
    const Rule* r = g_.find_rule(id);
    if (r)
      k = {id, r};
    return r;
  }
};

// Results use -1 for an end match, so rule ids are capped at the largest signed value instead of
// wrapping to a negative one.
std::int32_t source_id(RuleId id) {
  return static_cast<std::int32_t>(std::min<RuleId>(id, 2147483647u));
}

// Finds the next match for the rule on top of the stack and for the injections whose selector fits
// its content scopes, and answers the one that starts first. On a tie the rule wins unless the
// injection has priority -1.
std::optional<RuleMatch> LineScanner::match_rule_or_injections(const StateStack& stack,
                                                               std::uint64_t pos,
                                                               bool is_first_line,
                                                               std::int64_t anchor) {
  const bool allow_g = anchor >= 0 && static_cast<std::uint64_t>(anchor) == pos;
  std::optional<RuleMatch> rule_match;
  if (const Rule* rule = known_rule(stack.rule_id))
    rule_match = g_.scan(*rule, source_id(stack.rule_id), stack.end_rule, false, is_first_line,
                         allow_g, text_, pos, line_id_, &spare_captures_);
  const auto& injections = *injections_;
  if (injections.empty())
    return rule_match;

  const ScopePath* scopes =
      stack.content_name_scopes ? stack.content_name_scopes->scope_path.get() : nullptr;

  std::optional<RuleMatch> best;
  std::int8_t best_priority = 0;
  for (const auto& inj : injections) {
    if (!inj.scope_matcher->matches(scopes))
      continue;
    const Rule* rule = known_rule(inj.rule_id);
    if (!rule)
      continue;
    auto m = g_.scan(*rule, source_id(inj.rule_id), std::nullopt, false, is_first_line, allow_g,
                     text_, pos, line_id_);
    if (!m || m->captures.empty() || !m->captures[0].present)
      continue;
    // The strict comparison keeps the earlier injection in the list when two start together. A
    // match right at pos cannot be beaten, so it ends the search.
    if (!best || m->captures[0].start < best->captures[0].start) {
      best = std::move(m);
      best_priority = inj.priority;
      if (best->captures[0].start == pos)
        break;
    }
  }
  if (!best)
    return rule_match;
  const auto start_of = [](const std::optional<RuleMatch>& m) {
    return m && !m->captures.empty() && m->captures[0].present
               ? m->captures[0].start
               : std::numeric_limits<std::uint64_t>::max();
  };
  const auto rs = start_of(rule_match);
  const auto is = start_of(best);
  // With the rule starting at 5, an injection at 3 wins whatever its priority, one at 5 only with
  // -1, and one at 7 not at all.
  if (!rule_match || is < rs || (is == rs && best_priority == -1))
    return best;
  return rule_match;
}

// Groups are taken by number, so an enclosing group comes before those inside it; the open list
// holds the named groups not yet closed. For a match from 0 to 6 with group 1 at 0 to 6 named x
// and group 2 at 2 to 4 named y, the tokens are 0 to 2 with x, 2 to 4 with x and y, and 4 to 6
// with x.
template <typename Entry>
void LineScanner::handle_captures(const ScopeStackPtr& scopes, const Entry& entry,
                                  const CaptureList& rules,
                                  const std::vector<CaptureSpan>& captures) {
  if (rules.empty() || captures.empty() || !captures[0].present)
    return;
  struct Open {
    ScopeStackPtr scopes;
    std::uint64_t end;
  };
  std::vector<Open> open;
  const std::uint64_t max_end = captures[0].end;
  const std::size_t n = std::min(rules.size(), captures.size());
  for (std::size_t i = 0; i < n; ++i) {
    const CaptureSpan& c = captures[i];
    if (!c.present || c.length() == 0)
      continue;
    // A lookahead can capture text beyond the match. That text is left to later scans, so the walk
    // ends here.
    if (c.start > max_end)
      break;
    while (!open.empty() && open.back().end <= c.start) {
      produce(open.back().scopes, open.back().end);
      open.pop_back();
    }
    // May refer into the open list, so it must not be used after a push or pop there.
    const ScopeStackPtr& base = open.empty() ? scopes : open.back().scopes;
    produce(base, c.start);
    if (rules[i] == 0)
      continue;
    const Rule* rule = known_rule(rules[i]);
    if (!rule || rule->kind != RuleKind::capture)
      continue;
    std::string name_text;
    const std::string* name = rule_name(*rule, captures, name_text);
    const bool name_is_rule_text = name != &name_text;
    if (rule->retokenize_rule && nesting_ < kMaxCaptureNesting) {
      // Text already produced cannot change: a group inside one just re-tokenized has nothing
      // left to give.
      if (tokens_.last_end() >= c.end)
        continue;
      // The group's text is tokenized again with the capture rule's patterns, inside its name
      // and content name pushed onto the entry's own scopes: the names of the captures around
      // the group do not reach its text.
      ScopeStackPtr name_scopes = ScopeStack::push_scope_names(scopes, name, g_, name_is_rule_text);
      std::string content_text;
      const std::string* content = rule_content_name(*rule, captures, content_text);
      ScopeStackPtr content_scopes =
          ScopeStack::push_scope_names(name_scopes, content, g_, content != &content_text);
      const Rule* inner_rule = known_rule(*rule->retokenize_rule);
      auto inner_entry =
          StateStack::push(entry(), *rule->retokenize_rule, name_scopes, clamp_pos(c.start), -1,
                           false, inner_rule && inner_rule->kind == RuleKind::begin_while);
      inner_entry = StateStack::with_content_name_scopes(inner_entry, content_scopes);
      // The text is cut at the end of the group but not at its start: for a group at 3 to 7 the
      // inner scan begins at 3 in the first 7 bytes. Patterns can look back before the group but
      // cannot match past it, and positions need no shifting.
      LineScanner inner(g_, text_.substr(0, c.end), tokens_, injections_);
      bool stopped = false;
      const bool first = is_first_line_ && c.start == 0;
      inner.is_first_line_ = first;
      inner.nesting_ = nesting_ + 1;
      inner.rules_ = rules_;
      // The inner end stack is dropped, so entries opened inside a capture end with it. No time
      // limit is passed, so stopped stays false.
      inner.run(inner_entry, c.start, first, -1, std::nullopt, stopped);
      continue;
    }
    if (name)
      open.push_back({ScopeStack::push_scope_names(base, name, g_, name_is_rule_text), c.end});
  }
  while (!open.empty()) {
    produce(open.back().scopes, open.back().end);
    open.pop_back();
  }
}

// Each pass finds the next match, writes the tokens before and inside it, and then changes the
// stack: an end match pops, a begin pushes, a plain match that took text leaves it alone. The
// position moves only when a match ends beyond it, so these cases each have their own test for a
// step without progress.
StateStackPtr LineScanner::run(StateStackPtr stack, std::uint64_t pos, bool is_first_line,
                               std::int64_t anchor, std::optional<std::uint64_t> time_limit_ms,
                               bool& stopped) {
  const std::uint64_t line_length = text_.size();
  const auto started =
      time_limit_ms ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  stopped = false;
  while (true) {
    if (time_limit_ms) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count();
      // Checked between matches only, so one slow search can run past the limit. The text after
      // pos gets no token here.
      if (static_cast<std::uint64_t>(elapsed) > *time_limit_ms) {
        stopped = true;
        return stack;
      }
    }
    is_first_line_ = is_first_line;
    auto m = match_rule_or_injections(*stack, pos, is_first_line, anchor);
    // The answer's list goes back for the next scan whichever way this step ends.
    struct GiveBack {
      std::optional<RuleMatch>& m;
      std::vector<CaptureSpan>& spare;
      ~GiveBack() {
        if (m)
          spare = std::move(m->captures);
      }
    } give_back{m, spare_captures_};
    if (!m) {
      produce(stack->content_name_scopes, line_length);
      return stack;
    }
    std::uint64_t mstart = pos, mend = pos;
    if (!m->captures.empty() && m->captures[0].present) {
      mstart = m->captures[0].start;
      mend = m->captures[0].end;
    }
    const bool advanced = mend > pos;

    if (m->rule_id == -1) {
      const Rule* rule = known_rule(stack->rule_id);
      produce(stack->content_name_scopes, mstart);
      // The end text carries the name scopes without the content name, which is why the old
      // content scopes are produced up to mstart first.
      StateStackPtr popped = StateStack::with_content_name_scopes(stack, stack->name_scopes);
      if (rule && rule->kind == RuleKind::begin_end)
        handle_captures(popped, rule->end_or_while_captures, m->captures);
      produce(popped->content_name_scopes, mend);
      stack = StateStack::safe_pop(popped);
      // Goes back to the anchor that was in force when the entry was pushed.
      anchor = popped->anchor_position.load(std::memory_order_relaxed);
      // The entry was entered at this very position and its end took no text either, so begin and
      // end could alternate here forever. The entry is kept and the rest of the line is produced
      // in one piece.
      if (!advanced && popped->enter_position.load(std::memory_order_relaxed) == clamp_pos(pos)) {
        stack = popped;
        produce(popped->content_name_scopes, line_length);
        return stack;
      }
    } else {
      const RuleId id = m->rule_id < 0 ? 0 : static_cast<RuleId>(m->rule_id);
      const Rule* rule = known_rule(id);
      if (!rule) {
        produce(stack->content_name_scopes, line_length);
        return stack;
      }
      produce(stack->content_name_scopes, mstart);
      std::string name_text;
      const std::string* name = rule_name(*rule, m->captures, name_text);
      ScopeStackPtr name_scopes =
          ScopeStack::push_scope_names(stack->content_name_scopes, name, g_, name != &name_text);
      if (rule->kind == RuleKind::match) {
        // The match's own entry is needed only by a capture that re-tokenizes its text.
        StateStackPtr entry;
        const auto make_entry = [&]() -> const StateStackPtr& {
          if (!entry)
            entry = StateStack::push(stack, id, name_scopes, clamp_pos(pos), anchor,
                                     mend == line_length, false);
          return entry;
        };
        handle_captures(name_scopes, make_entry, rule->captures, m->captures);
        produce(name_scopes, mend);
        // A match of no text would be found again at the same place on the next pass, so the entry
        // is left and the line finished.
        if (!advanced) {
          stack = StateStack::safe_pop(stack);
          produce(stack->content_name_scopes, line_length);
          return stack;
        }
        pos = mend;
        is_first_line = false;
        continue;
      }
      const StateStackPtr before = stack;
      StateStackPtr pushed =
          StateStack::push(stack, id, name_scopes, clamp_pos(pos), anchor, mend == line_length,
                           rule->kind == RuleKind::begin_while);
      switch (rule->kind) {
      case RuleKind::match: // answered above, without an entry of its own
        break;
      case RuleKind::begin_end:
      case RuleKind::begin_while: {
        // The begin text and its captures are produced before the content name is pushed, since
        // that name covers only what follows the begin match.
        handle_captures(pushed, rule->captures, m->captures);
        produce(pushed->content_name_scopes, mend);
        anchor = clamp_pos(mend);
        if (rule->header.content_name) {
          std::string content_text;
          const std::string* content = rule_content_name(*rule, m->captures, content_text);
          pushed = StateStack::with_content_name_scopes(
              pushed, ScopeStack::push_scope_names(pushed->name_scopes, content, g_,
                                                   content != &content_text));
        }
        // The end source depends on this match and so is stored in the entry, not in the rule: a
        // begin whose group 1 captured EOT turns the end ^\1$ into ^EOT$.
        if (rule->end_has_back_references)
          pushed = StateStack::with_end_rule(
              pushed, resolve_back_references(rule->end_or_while.source, text_, m->captures));
        // An empty begin that opens the rule already on top would push it without end. One that
        // opens a different rule goes on, as the next pass searches with other patterns.
        if (!advanced && StateStack::has_same_rule_as(before.get(), *pushed)) {
          stack = StateStack::safe_pop(pushed);
          produce(stack->content_name_scopes, line_length);
          return stack;
        }
        stack = pushed;
        break;
      }
      // No further matching follows for these kinds: the rest of the line gets the pushed scopes,
      // and the entry stays on the end stack.
      case RuleKind::include_only:
      case RuleKind::capture:
        produce(pushed->content_name_scopes, line_length);
        return pushed;
      }
    }
    if (advanced) {
      pos = mend;
      is_first_line = false;
    }
  }
}

// Captured text that one name or one end or while source may take in, as a multiple of the
// line: every reference copies up to a whole line, so a text of thousands of references would
// otherwise be thousands of lines long. Texts of up to this many references are never cut.
constexpr std::size_t kReferenceCopies = 8;

// An end or while source whose references would take in more than that: it matches nothing.
constexpr std::string_view kMatchesNothing = "(?!)";

} // namespace

// Replaces $1, ${1:/downcase} and ${1:/upcase} in a name; any other $ stays as it is. The name
// "tag.$1" with group 1 holding "div" becomes "tag.div". A reference to an absent group stays as
// written, while a present but empty group gives nothing.
std::string substitute_captures(std::string_view name, std::string_view line,
                                const std::vector<CaptureSpan>& captures) {
  std::string out;
  // Shared by all references of the name: a line of 20 bytes allows 160 bytes of captured text in
  // total.
  std::size_t budget = kReferenceCopies * line.size();
  std::size_t i = 0;
  while (i < name.size()) {
    if (name[i] == '$' && i + 1 < name.size()) {
      std::size_t len = 0;
      std::string_view digits;
      std::string_view command;
      if (const auto d = digit_run(name, i + 1); d > 0) {
        digits = name.substr(i + 1, d);
        len = 1 + d;
      } else if (name[i + 1] == '{') {
        const auto d2 = digit_run(name, i + 2);
        const std::string_view rest = d2 ? name.substr(i + 2 + d2) : std::string_view();
        if (rest.starts_with(":/downcase}")) {
          command = "downcase";
        } else if (rest.starts_with(":/upcase}")) {
          command = "upcase";
        }
        if (!command.empty()) {
          digits = name.substr(i + 2, d2);
          // Two for "${", then the digits, three for ":/" and "}", and the command: ${1:/upcase}
          // is 2 + 1 + 3 + 6 = 12 long.
          len = 2 + d2 + 3 + command.size();
        }
      }
      if (len > 0) {
        const auto n = read_number(digits);
        if (n && *n < captures.size() && captures[*n].present) {
          const auto& c = captures[*n];
          std::string_view v = c.end > c.start ? line.substr(c.start, c.end - c.start) : "";
          // Leading dots would make empty segments in the scope name.
          while (!v.empty() && v.front() == '.')
            v.remove_prefix(1);
          if (v.size() > budget) { // past the budget a reference stays as it is written
            out += name.substr(i, len);
            i += len;
            continue;
          }
          budget -= v.size();
          std::string t(v);
          for (char& ch : t) {
            if (command == "upcase" && ch >= 'a' && ch <= 'z')
              ch = static_cast<char>(ch - 32);
            else if (command == "downcase" && ch >= 'A' && ch <= 'Z')
              ch = static_cast<char>(ch + 32);
          }
          out += t;
        } else {
          out += name.substr(i, len);
        }
        i += len;
        continue;
      }
    }
    out.push_back(name[i]);
    ++i;
  }
  return out;
}

// Puts the text of each referenced group into the source, escaped so that the pattern takes it
// literally. In contrast to substitute_captures, a reference to an unknown, absent or empty group
// disappears.
std::string resolve_back_references(std::string_view source, std::string_view line,
                                    const std::vector<CaptureSpan>& captures) {
  std::string out;
  std::size_t budget = kReferenceCopies * line.size();
  std::size_t i = 0;
  while (i < source.size()) {
    if (source[i] == '\\') {
      if (const auto d = digit_run(source, i + 1); d > 0) {
        const auto n = read_number(source.substr(i + 1, d));
        if (n && *n < captures.size()) {
          const auto& c = captures[*n];
          if (c.present && c.end > c.start) {
            // One reference over the budget gives up the whole source; with that reference just
            // left out, the pattern could match at the wrong place. The budget counts the text
            // before escaping.
            if (c.end - c.start > budget)
              return std::string(kMatchesNothing);
            budget -= c.end - c.start;
            out += escape_regex(line.substr(c.start, c.end - c.start));
          }
        }
        i += 1 + d;
        continue;
      }
    }
    out.push_back(source[i]);
    ++i;
  }
  return out;
}

// Tokenizes one line and answers the stack it ends with. Without prev_stack it builds the root
// entry first; then the while conditions of open entries are tested, and the scan loop covers what
// they left. To go on with a text, pass the end_stack of one line as prev_stack of the next.
TokenizeLineOutcome Grammar::tokenize_line(std::string_view line_text,
                                           const StateStackPtr& prev_stack, bool emit_binary,
                                           std::optional<std::uint64_t> time_limit_ms) {
  const RuleId root_id = root_rule_id();
  StateStackPtr stack;
  bool is_first_line;
  if (prev_stack) {
    // Entries remember positions in the line they were scanned on; left in place, they could be
    // taken for positions in this one by the no-progress test in run().
    prev_stack->reset_positions();
    stack = prev_stack;
    is_first_line = false;
  } else {
    const Rule* root = find_rule(root_id);
    const std::string scope = root && root->header.name ? *root->header.name : "unknown";
    const ScopeAttributes attrs = attributes().lookup(scope);
    auto path = ScopePath::push(nullptr, scope);
    TokenMetadata meta;
    {
      auto theme = registry().theme();
      const auto& d = theme->defaults();
      const TokenMetadata base =
          TokenMetadata::base(d.font_style, d.foreground, d.background, attrs.language_id);
      auto style = theme->match_scope_colors(*path);
      meta = TokenMetadata::merge(base, attrs.standard_token_type, attrs.language_id,
                                  style ? &*style : nullptr);
    }
    auto scopes = std::make_shared<const ScopeStack>(std::move(path), nullptr, meta);
    stack = StateStack::push(nullptr, root_id, scopes, -1, -1, false,
                             root && root->kind == RuleKind::begin_while);
    is_first_line = true;
  }
  std::string text;
  text.reserve(line_text.size() + 1);
  text.append(line_text);
  // Patterns see the line with its newline, so "ab" is scanned as 3 bytes and line_length is 3.
  // The token builder counts on this when it drops a token that starts at the last byte.
  text.push_back('\n');
  const std::uint64_t line_length = text.size();

  TokenizeLineOutcome out{LineTokenBuilder(emit_binary, !has_rtl(text)), nullptr, false,
                          line_length};
  LineScanner scanner(*this, text, out.tokens);
  std::uint64_t pos = 0;
  // After a begin that took the newline, the start of this line counts as the place right behind
  // it; otherwise no position is anchored yet.
  std::int64_t anchor = stack->begin_captured_eol ? 0 : -1;

  // While conditions, from the bottom-most begin/while entry upwards.
  const std::vector<StateStackPtr> whiles = StateStack::while_entries(stack);
  for (auto it = whiles.rbegin(); it != whiles.rend(); ++it) {
    const StateStackPtr& e = *it;
    const Rule* r = find_rule(e->rule_id);
    const bool allow_g = anchor >= 0 && static_cast<std::uint64_t>(anchor) == pos;
    auto m = scan(*r, static_cast<std::int32_t>(std::min<RuleId>(e->rule_id, 2147483647u)),
                  e->end_rule, true, is_first_line, allow_g, text, pos, scanner.line_id());
    if (m && !m->captures.empty() && m->captures[0].present) {
      const auto& c0 = m->captures[0];
      out.tokens.produce(e->content_name_scopes.get(), c0.start);
      scanner.handle_captures(e, r->end_or_while_captures, m->captures);
      out.tokens.produce(e->content_name_scopes.get(), c0.end);
      anchor = clamp_pos(c0.end);
      // The next condition is tested behind the text this one took, so nested prefixes are eaten
      // one after another: in "> > a" two entries that each match "> " leave 4 as the start of the
      // scan loop.
      if (c0.end > pos) {
        pos = c0.end;
        is_first_line = false;
      }
    } else {
      // The first failed condition closes its entry and everything pushed above it, so the
      // conditions further up need no test.
      stack = e->parent ? e->parent : e;
      break;
    }
  }

  out.end_stack = scanner.run(stack, pos, is_first_line, anchor, time_limit_ms, out.stopped_early);
  return out;
}

} // namespace tarn::textmate
