// The compiled size of a search expression, counted the way the automaton compiler of the common
// line-oriented searchers counts it, so that the 10 MiB limit takes exactly the expressions they
// take. That compiler builds three programs: one over characters (with capture slots), one over
// UTF-8 bytes for the forward automaton (with a leading ".*?" unless anchored at the start) and
// one over bytes for the reverse automaton. Each instruction counts 32 bytes, a class of ranges in
// the character program 8 more per range, an empty expression 32; and the size so far is checked
// against the limit before each sub-expression is compiled, so the last one is never checked.
// Classes in the byte programs become UTF-8 sequence automata whose shared suffixes come from a
// small direct-mapped cache; it is simulated as it is, since it decides the counts exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarn::workspace::detail {

struct CodeRange {
  char32_t first;
  char32_t last;
};
using CodeRanges = std::vector<CodeRange>;

// An expression as the automaton compiler sees it.
struct RegexNode {
  enum class Kind { Empty, Literal, Class, Look, Repeat, Group, Concat, Alternation };
  // How a repetition was written: ? * + or a count.
  enum class Op { ZeroOrOne, ZeroOrMore, OneOrMore, Count };

  Kind kind = Kind::Empty;
  char32_t literal = 0;
  std::shared_ptr<const CodeRanges> ranges; // Class: ascending, disjoint
  Op op = Op::Count;
  std::uint32_t min = 0;
  std::optional<std::uint32_t> max; // Count: nullopt for "{min,}"
  bool capture = false;             // Group
  bool start_of_text = false;       // Look: \A
  // Look: which assertion; Repeat: whether it takes as many as it can first.
  enum class Assertion { LineStart, LineEnd, TextStart, TextEnd, Word, NotWord, AsciiWord };
  Assertion assertion = Assertion::LineStart;
  bool greedy = true;
  std::vector<RegexNode> children; // Repeat and Group: one
};

// The limit of the search's expressions (10 MiB), and the error text of one past it.
inline constexpr std::size_t kRegexSizeLimit = 10485760;
const std::string& size_limit_message();

// Whether each of the three programs for `root` stays within `limit` bytes.
bool fits_size_limit(const RegexNode& root, std::size_t limit = kRegexSizeLimit);

} // namespace tarn::workspace::detail
