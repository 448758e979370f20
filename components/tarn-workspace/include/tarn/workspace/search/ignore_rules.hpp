// Ignore files in git's syntax (.gitignore, .ignore, .git/info/exclude, the global excludes file):
// parsing, wildcard matching and the decision for one path against one file's rules, as git
// decides them (its wildmatch, its literal-prefix and suffix shortcuts, its trimming of lines).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::workspace {

enum class IgnoreMatch { None, Ignore, Whitelist };

// git's wildcard match. With `pathname`, "*", "?" and classes never match "/", and "**" between
// separators (or at either end) matches any number of folders. A class that is not closed, or
// names an unknown "[:class:]", makes the pattern match nothing.
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname = true);

// The rules of one ignore file, in file order; the last matching rule decides.
class IgnoreRules {
public:
  static IgnoreRules parse(std::string_view text);
  bool empty() const { return rules_.empty(); }
  // `rel` is the path relative to the ignore file's folder, `name` its last component.
  IgnoreMatch match(std::string_view rel, std::string_view name, bool is_dir) const;

private:
  // One rule, its texts kept as ranges of `text_` so that a long file costs little per line.
  struct Rule {
    enum class Kind : std::uint8_t {
      Literal, // the whole name, no wildcard
      Suffix,  // "*" and a text without wildcards: the name ends with it
      Name,    // wildcards, matched against the name
      Path,    // holds a "/": matched against the relative path
      Never    // an unclosed class, an unknown class name, a lone trailing backslash
    };
    std::uint32_t begin = 0, size = 0;             // the pattern, without "!" and the trailing "/"
    std::uint32_t prefix = 0;                      // Path: the bytes before the first wildcard
    std::uint32_t inner_begin = 0, inner_size = 0; // a run of bytes every match holds
    std::int16_t last = -1;                        // the last byte of every match, or -1
    Kind kind = Kind::Name;
    bool negated = false;  // "!": a whitelist rule
    bool dir_only = false; // trailing "/"
  };

  std::string_view pattern(const Rule& r) const {
    return std::string_view(text_).substr(r.begin, r.size);
  }
  void add(std::string_view line);
  bool hits(const Rule& r, std::string_view rel, std::string_view name, bool is_dir) const;
  void index_by_last_byte();

  std::string text_;
  std::vector<Rule> rules_;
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
