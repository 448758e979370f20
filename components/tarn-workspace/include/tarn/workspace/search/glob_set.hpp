// Include and exclude pattern sets of the content search and the file-name search, read as the
// glob-set library of the common line-oriented searchers reads them with its default options: a
// glob must match the whole path text (backslashes read as "/", escaping nothing); "*", "?" and
// "**" also match across "/"; "**" as a whole component ("**/", "/**/", "/**") spans folders and
// anywhere else stands for two stars; braces give alternatives (not nested) and square brackets
// classes ("]" first is a member, "!" or "^" negates). Matching is over the path's bytes: "?" and
// a class each take one byte. No backtracking program runs: the common forms (a literal, a fixed
// suffix or prefix) are compared directly, the rest are automata tried only on paths that hold
// their longest literal run, so a path costs time linear in its length and a list of thousands
// of globs keeps filtering.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::workspace {

// Translates one glob into the body of a regular expression over bytes (the automaton
// library's syntax, every byte written as "\xHH"); nullopt when the glob is malformed (an
// unclosed class or alternation, nested alternation, an inverted range).
std::optional<std::string> glob_to_regex(std::string_view glob);

class GlobFilter {
public:
  // A set built from expressions made by glob_to_regex; an empty list matches nothing. nullopt
  // when one of them cannot be compiled.
  static std::optional<GlobFilter> compile(const std::vector<std::string>& bodies);

  // True when any pattern of the set matches the whole path.
  bool is_match(std::string_view path) const;

private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_; // null: the empty set
};

// Nothing (no filter) for an empty list; malformed patterns are dropped; a set whose build fails
// is nothing as well.
std::optional<GlobFilter> build_glob_set(const std::vector<std::string>& patterns);

} // namespace tarn::workspace
