// Include and exclude pattern sets of the content search and the file-name search. A glob must
// match the whole path text (backslashes read as "/"); "*", "?" and "**" also match across "/",
// braces give alternatives and square brackets character classes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::workspace {

// Translates one glob into the body of an anchored PCRE2 expression; nullopt when the glob is
// malformed (unclosed class or alternation, nested alternation, misplaced "**", bad range).
std::optional<std::string> glob_to_regex(std::string_view glob);

class GlobFilter {
public:
  // A set built from expressions made by glob_to_regex; an empty list matches nothing.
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
