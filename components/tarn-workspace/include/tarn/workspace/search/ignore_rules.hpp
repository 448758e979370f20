// Ignore files in git's syntax (.gitignore, .ignore, .git/info/exclude, the global excludes file):
// parsing, wildcard matching and the decision for one path against one file's rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::workspace {

enum class IgnoreMatch { None, Ignore, Whitelist };

// git's wildcard match with path semantics: "*", "?" and classes never match "/", "**" between
// separators (or at either end) matches any number of directories.
bool wildmatch(std::string_view pattern, std::string_view text);

struct IgnoreRule {
  enum class Kind : std::uint8_t { Literal, Suffix, General };
  std::string pattern;   // without "!", leading "/" and trailing "/"
  bool negated = false;  // "!": a whitelist rule
  bool dir_only = false; // trailing "/"
  bool anchored = false; // matched against the path relative to the file's folder
  Kind kind = Kind::General;
  std::string literal; // Literal: the whole name; Suffix: the text after a leading "*"
  // General: text every match starts with, ends with and holds somewhere (from the literal parts
  // of the pattern), checked before the wildcard match.
  std::string prefix, suffix, inner;
};

// The rules of one ignore file, in file order; the last matching rule decides.
class IgnoreRules {
public:
  static IgnoreRules parse(std::string_view text);
  bool empty() const { return rules_.empty(); }
  // `rel` is the path relative to the ignore file's folder, `name` its last component.
  IgnoreMatch match(std::string_view rel, std::string_view name, bool is_dir) const;

private:
  bool hits(const IgnoreRule& r, std::string_view rel, std::string_view name, bool is_dir) const;
  void index_by_last_byte();

  std::vector<IgnoreRule> rules_;
  // Most names match no rule, so each rule is tried only on names ending in a byte it can end
  // in: `by_last_` holds the rule numbers grouped by that byte (group b from last_start_[b] to
  // last_start_[b + 1]), `any_last_` those that can end in any byte. Empty for short files.
  std::vector<std::uint32_t> last_start_;
  std::vector<std::uint32_t> by_last_;
  std::vector<std::uint32_t> any_last_;
};

// The global git excludes file: core.excludesFile from the user's git configuration
// ($XDG_CONFIG_HOME/git/config, ~/.gitconfig), else $XDG_CONFIG_HOME/git/ignore (XDG_CONFIG_HOME
// defaulting to ~/.config). Empty when none can be named.
std::string global_excludes_path();

} // namespace tarn::workspace
