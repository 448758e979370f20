// Reading what a match needs from an Oniguruma pattern (Oniguruma syntax, no options, UTF-8): the
// texts it must contain and the bytes it can start at. The pattern is walked once with an explicit
// stack of open groups, so its nesting costs no native recursion. Wherever the reading is not
// certain it takes nothing, or gives up on the whole pattern: a clause too many or a start byte too
// few would lose a match, one too few or too many only costs a search.
#include "tarn/textmate/rule/regex_filter.hpp"

#include <algorithm>
#include <optional>

#include "tarn/utf8.hpp"

namespace tarn::textmate {
namespace {

using Clause = std::vector<std::string>; // one of these texts
using Clauses = std::vector<Clause>;     // all of these clauses
using Bytes = std::bitset<256>;

// Bounds on what one pattern keeps: the texts of one clause (an alternation of more branches
// gives none) and the clauses kept per group and for the whole pattern.
constexpr std::size_t kMaxTexts = 16;
constexpr std::size_t kMaxClauses = 4;

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Higher is more selective: the shortest text of the clause, then fewer texts.
std::pair<std::size_t, std::size_t> score(const Clause& c) {
  std::size_t shortest = c.empty() ? 0 : c.front().size();
  for (const auto& t : c)
    shortest = std::min(shortest, t.size());
  return {shortest, kMaxTexts + 1 - std::min(c.size(), kMaxTexts)};
}

void keep_best(Clauses& cs) {
  std::ranges::stable_sort(cs,
                           [](const Clause& a, const Clause& b) { return score(a) > score(b); });
  cs.erase(std::unique(cs.begin(), cs.end()), cs.end());
  if (cs.size() > kMaxClauses)
    cs.resize(kMaxClauses);
}

// What a group of alternatives requires: one branch requires its clauses, several branches the
// texts of each one's best clause (one of which the matching branch holds), a branch without
// clauses nothing.
Clauses alternation(std::vector<Clauses>& branches) {
  if (branches.size() == 1)
    return std::move(branches.front());
  Clause any;
  for (auto& b : branches) {
    if (b.empty())
      return {};
    keep_best(b);
    for (auto& t : b.front())
      if (std::ranges::find(any, t) == any.end())
        any.push_back(std::move(t));
    if (any.size() > kMaxTexts)
      return {};
  }
  return {std::move(any)};
}

// A quantifier at `i`, possibly several in a row: whether it lets the atom before it occur zero
// times. nullopt when the text at `i` looks like an interval that is not read with certainty.
struct Quantifier {
  bool present = false;
  bool optional = false;
  std::size_t next = 0;
};
std::optional<Quantifier> read_quantifier(std::string_view p, std::size_t i) {
  Quantifier q;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '?' || c == '*') {
      q.optional = true;
    } else if (c == '+') {
    } else if (c == '{') {
      std::size_t j = i + 1;
      const std::size_t low = j;
      while (j < p.size() && is_digit(p[j]))
        ++j;
      const std::size_t low_end = j;
      std::size_t high_digits = 0;
      const bool comma = j < p.size() && p[j] == ',';
      if (comma) {
        ++j;
        while (j < p.size() && is_digit(p[j])) {
          ++j;
          ++high_digits;
        }
      }
      if (j < p.size() && p[j] == '}' && (low_end > low || high_digits > 0)) {
        const bool zero_low =
            std::all_of(p.begin() + low, p.begin() + low_end, [](char d) { return d == '0'; });
        q.optional = q.optional || zero_low;
        i = j;
      } else {
        // A brace that opens no interval is a literal; anything close to one is not read.
        const std::size_t close = p.find('}', i);
        const std::string_view inside = p.substr(
            i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
        if (std::ranges::any_of(inside, [](char d) { return is_digit(d) || d == ','; }))
          return std::nullopt;
        break;
      }
    } else {
      break;
    }
    q.present = true;
    ++i;
  }
  q.next = i;
  return q;
}

// Skips a character class starting at `i` ("["); the index after its "]", or nullopt.
std::optional<std::size_t> skip_class(std::string_view p, std::size_t i) {
  int depth = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size())
        return std::nullopt;
      i += 2;
      continue;
    }
    if (c == '[') {
      ++depth;
      ++i;
      if (i < p.size() && p[i] == '^')
        ++i;
      if (i < p.size() && p[i] == ']') // a leading "]" is literal
        ++i;
      continue;
    }
    if (c == ']' && --depth == 0)
      return i + 1;
    ++i;
  }
  return std::nullopt;
}

// The end of a delimited argument ("{...}", "<...>", "'...'") opening at `i`, or nullopt.
std::optional<std::size_t> skip_argument(std::string_view p, std::size_t i) {
  if (i >= p.size())
    return std::nullopt;
  const char open = p[i];
  const char close = open == '{' ? '}' : open == '<' ? '>' : open == '\'' ? '\'' : 0;
  if (!close)
    return std::nullopt;
  const std::size_t j = p.find(close, i + 1);
  if (j == std::string_view::npos)
    return std::nullopt;
  return j + 1;
}

Bytes range(unsigned lo, unsigned hi) {
  Bytes b;
  for (unsigned c = lo; c <= hi; ++c)
    b.set(c);
  return b;
}
Bytes all_bytes() {
  return Bytes().set();
}
const Bytes kAscii = range(0, 0x7F);
const Bytes kHigh = range(0x80, 0xFF);

// Where a part of a pattern can start, as the sequence it stands in needs it: the bytes a
// non-empty match of it can start at, whether it can match empty, and the bytes an empty match
// of it can stand before (look-aheads ask for some; a position at the end of the text has none).
struct Starts {
  Bytes first;
  bool empty = true;
  Bytes before_empty = all_bytes();

  static Starts consuming(const Bytes& b) { return {b, false, Bytes()}; }
  static Starts zero_width() { return {}; }
  static Starts anything() { return {all_bytes(), true, all_bytes()}; }
  // The part, then `next`.
  void then(const Starts& next) {
    if (empty)
      first |= before_empty & next.first;
    empty = empty && next.empty;
    before_empty &= next.before_empty;
  }
  void optional() {
    empty = true;
    before_empty.set();
  }
};

Starts alternation_starts(const std::vector<Starts>& branches) {
  Starts out{Bytes(), false, Bytes()};
  for (const auto& b : branches) {
    out.first |= b.first;
    if (b.empty) {
      out.empty = true;
      out.before_empty |= b.before_empty;
    }
  }
  return out;
}

// A class escape's ASCII members for certain (`exact`) and all the bytes it may start with
// (`maybe`, every byte past ASCII included: Oniguruma's classes are Unicode's here).
struct ClassBytes {
  Bytes exact;
  Bytes maybe;
  static ClassBytes ascii(const Bytes& b) { return {b, b | kHigh}; }
  ClassBytes negated() const { return {kAscii & ~maybe, (kAscii & ~exact) | kHigh}; }
};

std::optional<ClassBytes> escape_class(char e) {
  const Bytes digit = range('0', '9');
  const Bytes word = digit | range('A', 'Z') | range('a', 'z') | range('_', '_');
  const Bytes hex = digit | range('A', 'F') | range('a', 'f');
  const Bytes space = range(0x09, 0x0D) | range(' ', ' ');
  switch (e) {
  case 'd':
    return ClassBytes::ascii(digit);
  case 'w':
    return ClassBytes::ascii(word);
  case 'h':
    return ClassBytes::ascii(hex);
  case 's':
    return ClassBytes{space, space | range(0x1C, 0x1F) | kHigh};
  case 'D':
  case 'W':
  case 'H':
  case 'S':
    return escape_class(static_cast<char>(e - 'A' + 'a'))->negated();
  default:
    return std::nullopt;
  }
}

std::optional<ClassBytes> posix_class(std::string_view name) {
  const bool negate = name.starts_with('^');
  if (negate)
    name.remove_prefix(1);
  const Bytes digit = range('0', '9');
  const Bytes upper = range('A', 'Z');
  const Bytes lower = range('a', 'z');
  std::optional<ClassBytes> c;
  if (name == "alpha")
    c = ClassBytes::ascii(upper | lower);
  else if (name == "alnum")
    c = ClassBytes::ascii(upper | lower | digit);
  else if (name == "upper")
    c = ClassBytes::ascii(upper);
  else if (name == "lower")
    c = ClassBytes::ascii(lower);
  else if (name == "digit")
    c = ClassBytes::ascii(digit);
  else if (name == "xdigit")
    c = ClassBytes::ascii(digit | range('A', 'F') | range('a', 'f'));
  else if (name == "word")
    c = ClassBytes::ascii(upper | lower | digit | range('_', '_'));
  else if (name == "space")
    c = escape_class('s');
  else if (name == "blank")
    c = ClassBytes{range('\t', '\t') | range(' ', ' '),
                   range('\t', '\t') | range(' ', ' ') | kHigh};
  if (c && negate)
    c = c->negated();
  return c;
}

// The byte an escape inside or outside a class stands for, when it is one plain character.
std::optional<unsigned char> escaped_byte(char e) {
  if (static_cast<unsigned char>(e) < 0x80 && !is_alnum(e))
    return static_cast<unsigned char>(e);
  switch (e) {
  case 't':
    return '\t';
  case 'n':
    return '\n';
  case 'r':
    return '\r';
  case 'f':
    return '\f';
  case 'v':
    return '\v';
  case 'a':
    return '\a';
  case 'e':
    return 0x1B;
  default:
    return std::nullopt;
  }
}

// The bytes a character class "[...]" spanning [i, end) can match at its start; every byte where
// its reading is not certain.
Bytes class_bytes(std::string_view p, std::size_t i, std::size_t end) {
  const std::size_t close = end - 1; // its "]"
  std::size_t j = i + 1;
  const bool negate = j < close && p[j] == '^';
  if (negate)
    ++j;
  Bytes exact, maybe;
  int last = -1; // the item just read, when one ASCII character
  bool first = true;
  while (j < close) {
    const char c = p[j];
    const auto b = static_cast<unsigned char>(c);
    std::optional<unsigned char> single;
    if (c == '[') {
      if (j + 1 < close && p[j + 1] == ':') {
        const std::size_t e = p.find(":]", j + 2);
        if (e == std::string_view::npos || e >= close)
          return all_bytes();
        auto cls = posix_class(p.substr(j + 2, e - j - 2));
        if (!cls)
          return all_bytes();
        exact |= cls->exact;
        maybe |= cls->maybe;
        j = e + 2;
      } else {
        return all_bytes(); // a nested class
      }
    } else if (c == '&' && j + 1 < close && p[j + 1] == '&') {
      return all_bytes();
    } else if (c == '-' && !first && j + 1 < close) {
      if (last < 0)
        return all_bytes();
      // A range from the character before to the one after.
      std::size_t k = j + 1;
      std::optional<unsigned char> hi;
      if (p[k] == '\\' && k + 1 < close) {
        hi = escaped_byte(p[k + 1]);
        k += 2;
      } else if (static_cast<unsigned char>(p[k]) < 0x80 && p[k] != '[') {
        hi = static_cast<unsigned char>(p[k]);
        k += 1;
      }
      if (!hi || *hi < last)
        return all_bytes();
      exact |= range(static_cast<unsigned>(last), *hi);
      maybe |= range(static_cast<unsigned>(last), *hi);
      last = -1;
      j = k;
      first = false;
      continue;
    } else if (c == '\\') {
      if (j + 1 >= close)
        return all_bytes();
      const char e = p[j + 1];
      if (static_cast<unsigned char>(e) >= 0x80) {
        maybe |= kHigh;
        j += 1 + tarn::utf8_sequence_length(static_cast<unsigned char>(e));
      } else if (auto eb = escaped_byte(e)) {
        single = *eb;
        j += 2;
      } else if (auto cls = escape_class(e)) {
        exact |= cls->exact;
        maybe |= cls->maybe;
        j += 2;
      } else {
        return all_bytes();
      }
    } else if (b >= 0x80) {
      maybe |= kHigh;
      j += tarn::utf8_sequence_length(b);
    } else {
      single = b;
      j += 1;
    }
    last = single ? *single : -1;
    if (single) {
      exact.set(*single);
      maybe.set(*single);
    }
    first = false;
  }
  return negate ? (kAscii & ~exact) | kHigh : maybe;
}

// An atom: `literal` holds its text when it matches exactly that text.
struct Atom {
  std::size_t next = 0;
  std::optional<std::string> literal;
  Starts starts = Starts::anything();
};

// The escape at `i` ("\"); nullopt for one not read with certainty. `keep` is set for \K, which
// moves the start of the match it reports.
std::optional<Atom> read_escape(std::string_view p, std::size_t i, bool& keep) {
  if (i + 1 >= p.size())
    return std::nullopt;
  const char e = p[i + 1];
  const auto b = static_cast<unsigned char>(e);
  if (b >= 0x80) {
    const std::size_t n = std::min(tarn::utf8_sequence_length(b), p.size() - i - 1);
    return Atom{i + 1 + n, std::string(p.substr(i + 1, n)), Starts::consuming(Bytes().set(b))};
  }
  if (auto byte = escaped_byte(e))
    return Atom{i + 2, std::string(1, static_cast<char>(*byte)),
                Starts::consuming(Bytes().set(*byte))};
  if (auto cls = escape_class(e))
    return Atom{i + 2, std::nullopt, Starts::consuming(cls->maybe)};
  std::size_t j = i + 2;
  switch (e) {
  case 'b':
  case 'B':
  case 'A':
  case 'z':
  case 'Z':
  case 'G':
  case 'y':
  case 'Y':
    return Atom{j, std::nullopt, Starts::zero_width()};
  case 'K':
    keep = true;
    return Atom{j, std::nullopt, Starts::zero_width()};
  case 'R':
  case 'O':
  case 'X':
    return Atom{j, std::nullopt, Starts::consuming(all_bytes())};
  case 'N':
    if (j < p.size() && p[j] == '{')
      return std::nullopt;
    return Atom{j, std::nullopt, Starts::consuming(all_bytes())};
  case 'p':
  case 'P':
  case 'o':
    if (j >= p.size() || p[j] != '{')
      return std::nullopt;
    if (auto end = skip_argument(p, j))
      return Atom{*end, std::nullopt, Starts::consuming(all_bytes())};
    return std::nullopt;
  case 'k':
  case 'g': // a back reference or a call: any text, maybe empty
    if (auto end = skip_argument(p, j))
      return Atom{*end, std::nullopt, Starts::anything()};
    return std::nullopt;
  case 'x':
    if (j < p.size() && p[j] == '{') {
      if (auto end = skip_argument(p, j))
        return Atom{*end, std::nullopt, Starts::consuming(all_bytes())};
      return std::nullopt;
    }
    for (int k = 0; k < 2 && j < p.size() && is_hex(p[j]); ++k)
      ++j;
    return Atom{j, std::nullopt, Starts::consuming(all_bytes())};
  case 'u':
    for (int k = 0; k < 4 && j < p.size() && is_hex(p[j]); ++k)
      ++j;
    return Atom{j, std::nullopt, Starts::consuming(all_bytes())};
  case '0':
    for (int k = 0; k < 2 && j < p.size() && p[j] >= '0' && p[j] <= '7'; ++k)
      ++j;
    return Atom{j, std::nullopt, Starts::consuming(all_bytes())};
  default:
    if (e >= '1' && e <= '9') { // a back reference, or an octal code
      while (j < p.size() && is_digit(p[j]))
        ++j;
      return Atom{j, std::nullopt, Starts::anything()};
    }
    return std::nullopt; // control and meta forms, and letters with no meaning here
  }
}

enum class GroupKind { plain, look_ahead, other_assertion };

struct Frame {
  GroupKind kind = GroupKind::plain;
  bool keeps = true; // false inside look-behinds and negative look-arounds
  std::vector<Clauses> branches;
  Clauses current;
  std::string run; // literal text read since the last atom that is not one
  std::vector<Starts> branch_starts;
  Starts starts; // of the current branch so far
  void flush() {
    if (!run.empty())
      current.push_back({std::move(run)});
    run.clear();
  }
};

} // namespace

RegexFilter RegexFilter::of(std::string_view p) {
  std::vector<Frame> stack(1);
  bool keep = false;
  bool plain = true; // nothing but literal ASCII characters so far
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    Frame& f = stack.back();
    if (c == '(') {
      plain = false;
      f.flush();
      Frame g;
      g.keeps = f.keeps;
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == '?') {
        const char k = j + 1 < p.size() ? p[j + 1] : '\0';
        const char k2 = j + 2 < p.size() ? p[j + 2] : '\0';
        if (k == ':' || k == '>') {
          j += 2;
        } else if (k == '=') {
          g.kind = GroupKind::look_ahead;
          j += 2;
        } else if (k == '!' || (k == '<' && (k2 == '=' || k2 == '!'))) {
          g.kind = GroupKind::other_assertion;
          g.keeps = false;
          j += k == '!' ? 2 : 3;
        } else if (k == '<' || k == '\'') {
          const char close = k == '<' ? '>' : '\'';
          std::size_t e = j + 2;
          while (e < p.size() && (is_alnum(p[e]) || p[e] == '_'))
            ++e;
          if (e == j + 2 || e >= p.size() || p[e] != close)
            return {};
          j = e + 1;
        } else {
          return {}; // options, comments, conditionals, absent operators, callouts
        }
      }
      stack.push_back(std::move(g));
      i = j;
      continue;
    }
    if (c == ')') {
      if (stack.size() < 2)
        return {};
      f.flush();
      f.branches.push_back(std::move(f.current));
      f.branch_starts.push_back(f.starts);
      Clauses group = f.keeps ? alternation(f.branches) : Clauses{};
      Starts inner = alternation_starts(f.branch_starts);
      Starts starts = Starts::zero_width();
      if (f.kind == GroupKind::plain)
        starts = inner;
      else if (f.kind == GroupKind::look_ahead)
        starts.before_empty = inner.first | (inner.empty ? inner.before_empty : Bytes());
      stack.pop_back();
      auto q = read_quantifier(p, i + 1);
      if (!q)
        return {};
      Frame& parent = stack.back();
      if (!q->optional && parent.keeps)
        for (auto& cl : group)
          parent.current.push_back(std::move(cl));
      keep_best(parent.current);
      if (q->optional)
        starts.optional();
      parent.starts.then(starts);
      i = q->next;
      continue;
    }
    if (c == '|') {
      plain = false;
      f.flush();
      f.branches.push_back(std::move(f.current));
      f.current.clear();
      f.branch_starts.push_back(f.starts);
      f.starts = Starts::zero_width();
      ++i;
      continue;
    }
    Atom atom;
    if (c == '\\') {
      auto a = read_escape(p, i, keep);
      if (!a)
        return {};
      atom = std::move(*a);
    } else if (c == '[') {
      auto end = skip_class(p, i);
      if (!end)
        return {};
      atom.next = *end;
      atom.starts = Starts::consuming(class_bytes(p, i, *end));
    } else if (c == '?' || c == '*' || c == '+') {
      atom.next = i; // a quantifier with nothing before it: read below, applies to nothing
      atom.starts = Starts::zero_width();
    } else if (c == '{') {
      // An interval with nothing before it, read below; otherwise a literal brace.
      auto q = read_quantifier(p, i);
      if (!q)
        return {};
      atom.next = q->present ? i : i + 1;
      atom.starts = q->present ? Starts::zero_width() : Starts::consuming(Bytes().set('{'));
    } else if (c == '.') {
      atom.next = i + 1;
      atom.starts = Starts::consuming(all_bytes());
    } else if (c == '^' || c == '$') {
      atom.next = i + 1;
      atom.starts = Starts::zero_width();
    } else {
      const auto b = static_cast<unsigned char>(c);
      const std::size_t n = std::min(tarn::utf8_sequence_length(b), p.size() - i);
      atom.next = i + n;
      atom.literal = std::string(p.substr(i, n));
      atom.starts = Starts::consuming(Bytes().set(b));
    }
    auto q = read_quantifier(p, atom.next);
    if (!q)
      return {};
    plain = plain && atom.literal && !q->present && atom.literal->size() == 1 &&
            static_cast<unsigned char>(atom.literal->front()) < 0x80;
    if (!atom.literal) {
      f.flush();
    } else if (q->optional) {
      f.flush();
    } else {
      f.run += *atom.literal;
      if (q->present) // "ab+c" holds "ab", then "b" runs on into "bc..." unseen: end the run here
        f.flush();
    }
    if (q->optional)
      atom.starts.optional();
    f.starts.then(atom.starts);
    i = q->next;
  }
  if (stack.size() != 1)
    return {};
  Frame& top = stack.back();
  top.flush();
  top.branches.push_back(std::move(top.current));
  top.branch_starts.push_back(top.starts);
  RegexFilter out;
  if (plain && top.branches.size() == 1 && top.branches.front().size() == 1)
    out.literal_ = top.branches.front().front().front();
  out.clauses_ = alternation(top.branches);
  keep_best(out.clauses_);
  if (!keep) {
    const Starts s = alternation_starts(top.branch_starts);
    out.may_be_empty_ = s.empty;
    out.starts_ = s.first | (s.empty ? s.before_empty : Bytes());
    out.starts_known_ = !out.starts_.all();
  }
  return out;
}

bool RegexFilter::may_match(std::string_view text, std::size_t start) const {
  if (start > text.size())
    return true;
  const std::string_view rest = text.substr(start);
  for (const auto& clause : clauses_) {
    if (std::ranges::none_of(clause,
                             [&](const std::string& t) { return rest.find(t) != rest.npos; }))
      return false;
  }
  return true;
}

ByteIndex::ByteIndex(std::string_view text) {
  last.fill(-1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    last[b] = static_cast<std::ptrdiff_t>(i);
    ascii = ascii && b < 0x80;
  }
}

std::ptrdiff_t RegexFilter::holds_until(std::string_view text, std::size_t start,
                                        const ByteIndex& bytes) const {
  if (start > text.size())
    return static_cast<std::ptrdiff_t>(start);
  // A clause holds from later starts as long as one of its texts occurs there or later: up to the
  // furthest of their next occurrences.
  auto until = static_cast<std::ptrdiff_t>(text.size());
  for (const auto& clause : clauses_) {
    std::ptrdiff_t furthest = -1;
    const auto from = static_cast<std::ptrdiff_t>(start);
    for (const auto& t : clause) {
      if (bytes.last[static_cast<unsigned char>(t.front())] < from ||
          bytes.last[static_cast<unsigned char>(t.back())] < from)
        continue;
      if (const auto at = text.find(t, start); at != text.npos)
        furthest = std::max(furthest, static_cast<std::ptrdiff_t>(at));
    }
    if (furthest < 0)
      return -1;
    until = std::min(until, furthest);
  }
  return until;
}

bool RegexFilter::may_start_in(std::string_view text, std::size_t from, std::size_t to) const {
  if (!starts_known_)
    return from < to;
  const std::size_t n = std::min(to, text.size());
  for (std::size_t q = from; q < n; ++q)
    if (starts_[static_cast<unsigned char>(text[q])])
      return true;
  return to > text.size() && from <= text.size() && may_be_empty_;
}

} // namespace tarn::textmate
