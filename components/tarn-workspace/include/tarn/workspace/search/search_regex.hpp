// The search's regular expressions: a front end that accepts the common syntax (classes with set
// operations, repetition, alternation, groups, anchors, flags, ASCII mode; no look-around, no
// back-references) with Unicode's classes and properties, turned into PCRE2 with UTF, UCP and the
// JIT, and into an RE2 automaton. The automaton answers first whether and where a match starts, so
// a line without a match costs time linear in its length whatever the expression; where it can
// tell the whole match (every expression but those with Unicode word boundaries) its answer is the
// match, else the backtracking matcher runs only at the starts it gives. Match limits keep that
// matcher from running away: a start position where the limit is reached is left out, never the
// rest of the line.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::workspace {

namespace detail {
class WideScratch;
}

// Escapes every character that has a meaning in the expression syntax.
std::string regex_escape(std::string_view text);

class SearchRegex {
public:
  // Per-thread matching state (match data, JIT stack, limits).
  class Scratch {
  public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

  private:
    friend class SearchRegex;
    void* match_data_ = nullptr;
    void* match_context_ = nullptr;
    void* jit_stack_ = nullptr;
    void* wide_ = nullptr;     // detail::WideScratch, made on first use
    bool from_states_ = false; // the last match came from the automaton alone (no groups)
    std::size_t start_ = 0, end_ = 0;
  };

  // Compiles the line form, and the candidate form when `with_candidate`. The error is the
  // engine's message.
  static std::expected<SearchRegex, std::string>
  compile(std::string_view pattern, bool case_insensitive, bool with_candidate = false);

  // The next match in `subject` at or after `start` (byte offsets). `subject` must be valid
  // UTF-8 and `start` on a character boundary. A start position at which the engine reaches its
  // match limit is left out (a match starting there is not found) and the search goes on at the
  // next character. nullopt: no match.
  // With `groups`, the backtracking matcher finds the match, so that group() can tell its groups.
  std::optional<std::pair<std::size_t, std::size_t>>
  find_at(std::string_view subject, std::size_t start, Scratch& scratch, bool groups = false) const;
  // Start of the next candidate-form match in a buffer, at or after `start`; `limit_hit` tells
  // a nullopt that is the match limit's from one that is no match.
  std::optional<std::size_t> find_candidate(std::string_view buffer, std::size_t start,
                                            Scratch& scratch, bool& limit_hit) const;

  // Successive matches of the line form, leftmost-first and non-overlapping; an empty match
  // where the previous match ended is skipped. `f(start, end)` returns false to stop.
  template <class F>
  void for_each_match(std::string_view line, Scratch& scratch, F&& f, bool groups = false) const {
    std::size_t pos = 0;
    std::optional<std::size_t> last_end;
    while (pos <= line.size()) {
      auto m = find_at(line, pos, scratch, groups);
      if (!m)
        return;
      auto [s, e] = *m;
      if (s == e) {
        pos = next_char(line, e);
        if (last_end && *last_end == e)
          continue;
      } else {
        pos = e;
      }
      last_end = e;
      if (!f(s, e))
        return;
    }
  }

  static std::size_t next_char(std::string_view s, std::size_t i);

  // The capture groups of the last find_at: group `n`'s range, nullopt when it did not take part
  // or does not exist; `group_number` maps a name to its number (-1 when unknown).
  std::optional<std::pair<std::size_t, std::size_t>> group(Scratch& scratch, int n) const;
  int group_number(std::string_view name) const;

  // Characters that every match contains (empty when none is known), and whether the pattern
  // turns on case-insensitive matching itself.
  const std::vector<std::uint32_t>& required_chars() const { return required_; }
  // The longest run of them every match holds side by side, as UTF-8 (empty when none).
  const std::string& required_run() const { return literal_run_; }
  bool inline_case_flag() const { return case_flag_; }

  struct Code;
  struct States;

  // Whether the candidate form exists (it does not when its program is too large to build;
  // lines are then matched one by one).
  bool has_candidate() const;

private:
  static detail::WideScratch& wide_scratch(Scratch& scratch);

  std::vector<std::uint32_t> required_;
  std::string literal_run_;
  bool case_flag_ = false;
  std::shared_ptr<const Code> line_;
  std::shared_ptr<const Code> candidate_;
  std::shared_ptr<const States> states_; // null where RE2 cannot take the expression
};

} // namespace tarn::workspace

namespace tarn::workspace {

// Replaces every match of `re` in `line` (the same iteration as the search, empty matches
// included) by `replacement`: literally when it holds no "$", else as a template ("$$", "$name",
// "${name}", "$0"; a group that does not exist or did not take part expands to nothing).
// How common a byte is in source text: higher is more common, -1 for bytes counted as rare.
int common_byte_rank(unsigned char c);

// A byte that every match of `re` contains, as its two ASCII cases when matching ignores case
// (the same byte twice otherwise), chosen as the rarest in source text; nullopt when none can
// serve. `excluded` is never chosen (a caller whose rows are padded with spaces excludes ' ').
std::optional<std::pair<unsigned char, unsigned char>>
required_byte_pair(const SearchRegex& re, bool caseless, int excluded = -1);

std::string regex_replace_all(const SearchRegex& re, std::string_view line,
                              std::string_view replacement, SearchRegex::Scratch& scratch);

} // namespace tarn::workspace
