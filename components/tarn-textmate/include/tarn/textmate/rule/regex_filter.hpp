// RegexFilter: what any match of a regex needs, read from its pattern, so that a scan can leave a
// regex unsearched where it cannot match: texts the match must contain, and the bytes a match can
// start at.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::textmate {

// The last position of each byte value in a text (-1 where it does not occur): a text whose first
// or last byte does not occur at or after a start does not either.
struct ByteIndex {
  std::array<std::ptrdiff_t, 256> last;
  bool ascii = true; // no byte past ASCII
  explicit ByteIndex(std::string_view text);
};

// The analysis takes only what is certain: literal runs and characters outside and inside classes,
// quantifiers that allow zero, alternations, look-aheads; look-behinds and negative look-arounds
// add nothing. A pattern it does not fully read (option groups, conditionals, absent operators,
// subexpression calls, \K, unusual escapes) gets a filter that rules nothing out.
class RegexFilter {
public:
  RegexFilter() = default;
  static RegexFilter of(std::string_view pattern);

  // False only where no search from `start` can match: some clause has none of its texts at or
  // after `start` (a match and its look-aheads lie there; the text before it is read only by
  // look-behinds, which add no clause).
  bool may_match(std::string_view text, std::size_t start) const;
  // The same with how far it reaches: -1 where may_match(text, start) is false, otherwise a
  // position up to which it holds for every later start too.
  // `bytes` indexes `text`.
  std::ptrdiff_t holds_until(std::string_view text, std::size_t start,
                             const ByteIndex& bytes) const;
  // False only where no match can start at a position in [from, to); `to` may be one past the end
  // of `text`, where only an empty match can start.
  bool may_start_in(std::string_view text, std::size_t from, std::size_t to) const;

  // Every clause holds texts one of which a match (with its look-aheads) spans.
  const std::vector<std::vector<std::string>>& clauses() const { return clauses_; }
  // The bytes a match can start at (where `starts_known`), and whether a match can be empty.
  const std::bitset<256>& starts() const { return starts_; }
  bool starts_known() const { return starts_known_; }
  bool may_be_empty() const { return may_be_empty_; }
  // The text the pattern matches exactly and only, when it is plain ASCII text (escaped
  // punctuation included) and nothing else; empty otherwise. On ASCII text its leftmost match
  // from a start is where the text next occurs.
  const std::string& literal() const { return literal_; }

private:
  std::vector<std::vector<std::string>> clauses_;
  std::bitset<256> starts_;
  bool starts_known_ = false;
  bool may_be_empty_ = true;
  std::string literal_;
};

} // namespace tarn::textmate
