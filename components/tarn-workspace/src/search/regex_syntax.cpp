// Front end of the search's regular expressions (see regex_syntax.hpp).
//
// Classes are written as PCRE2 bracket classes whose items name the same characters: Unicode
// properties by PCRE2's own names where it has them (its tables follow the same Unicode version
// as ours), explicit ranges otherwise. PCRE2 folds case only for explicit characters, never for
// \p items, so under "i" the characters case folding adds to a class are listed explicitly. A
// class that holds the complement of a union PCRE2 cannot name (\W inside brackets) is written
// as an alternation of bracket classes.
#include "regex_syntax.hpp"

#include <cstdio>
#include <optional>

#include "tarn/utf8.hpp"
#include "unicode_classes.hpp"

namespace tarn::workspace::detail {
namespace {

constexpr std::uint32_t kNestLimit = 250;
constexpr std::uint32_t kMaxPcre2Repeat = 65535;

const std::string kNestError = "exceed the maximum nesting depth of 250";
const std::string kInvalidUtf8 = "pattern can match invalid UTF-8";
const std::string kUnicodeNotAllowed = "Unicode not allowed here";
const std::string kEmptyClass = "empty character classes are not allowed";

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string hex_char(std::uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", cp);
  return buf;
}

std::size_t utf8_len(unsigned char c) {
  return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
}

std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto u = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k]));
  };
  len = std::min(utf8_len(static_cast<unsigned char>(s[i])), s.size() - i);
  switch (len) {
  case 1:
    return u(i);
  case 2:
    return ((u(i) & 0x1F) << 6) | (u(i + 1) & 0x3F);
  case 3:
    return ((u(i) & 0x0F) << 12) | ((u(i + 1) & 0x3F) << 6) | (u(i + 2) & 0x3F);
  default:
    return ((u(i) & 0x07) << 18) | ((u(i + 1) & 0x3F) << 12) | ((u(i + 2) & 0x3F) << 6) |
           (u(i + 3) & 0x3F);
  }
}

// The ASCII-only POSIX classes.
std::optional<icu::UnicodeSet> posix_class(std::string_view name) {
  const auto set = [](std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
    icu::UnicodeSet s;
    for (auto [a, b] : ranges)
      s.add(static_cast<UChar32>(a), static_cast<UChar32>(b));
    return s;
  };
  if (name == "alnum")
    return set({{'0', '9'}, {'A', 'Z'}, {'a', 'z'}});
  if (name == "alpha")
    return set({{'A', 'Z'}, {'a', 'z'}});
  if (name == "ascii")
    return set({{0, 0x7F}});
  if (name == "blank")
    return set({{'\t', '\t'}, {' ', ' '}});
  if (name == "cntrl")
    return set({{0, 0x1F}, {0x7F, 0x7F}});
  if (name == "digit")
    return set({{'0', '9'}});
  if (name == "graph")
    return set({{'!', '~'}});
  if (name == "lower")
    return set({{'a', 'z'}});
  if (name == "print")
    return set({{' ', '~'}});
  if (name == "punct")
    return set({{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}});
  if (name == "space")
    return set({{'\t', '\r'}, {' ', ' '}});
  if (name == "upper")
    return set({{'A', 'Z'}});
  if (name == "word")
    return set({{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}});
  if (name == "xdigit")
    return set({{'0', '9'}, {'A', 'F'}, {'a', 'f'}});
  return std::nullopt;
}

RegexNode node(RegexNode::Kind kind) {
  RegexNode n;
  n.kind = kind;
  return n;
}

// A class as the automaton compiler sees it: without the line feed, which the line-oriented
// searchers take out of every class.
RegexNode class_node(const icu::UnicodeSet& members) {
  auto ranges = std::make_shared<CodeRanges>();
  for (int32_t i = 0; i < members.getRangeCount(); ++i) {
    char32_t a = static_cast<char32_t>(members.getRangeStart(i));
    char32_t b = static_cast<char32_t>(members.getRangeEnd(i));
    if (a <= U'\n' && U'\n' <= b) {
      if (a < U'\n')
        ranges->push_back({a, U'\n' - 1});
      a = U'\n' + 1;
    }
    if (a <= b)
      ranges->push_back({a, b});
  }
  RegexNode n = node(RegexNode::Kind::Class);
  n.ranges = std::move(ranges);
  return n;
}

bool holds_capture(const RegexNode& n) {
  if (n.kind == RegexNode::Kind::Group && n.capture)
    return true;
  for (const RegexNode& c : n.children)
    if (holds_capture(c))
      return true;
  return false;
}

// The PCRE2 text of an atom with its capture groups made plain groups. The front end writes no
// "(" inside a class and escapes every literal one.
std::string without_captures(std::string_view x) {
  std::string out;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const char c = x[i];
    if (c == '\\' && i + 1 < x.size()) {
      out += x.substr(i, 2);
      ++i;
    } else if (c == '(' && (i + 1 == x.size() || x[i + 1] != '?')) {
      out += "(?:";
    } else if (x.substr(i).starts_with("(?<") && i + 3 < x.size() && x[i + 3] != '=' &&
               x[i + 3] != '!') {
      out += "(?:";
      i = x.find('>', i);
    } else {
      out += c;
    }
  }
  return out;
}

// The items of one class, gathered as a set (for folding, negation and the tree) and as PCRE2
// bracket items.
class ClassBuilder {
public:
  void add_char(std::uint32_t cp) {
    members_.add(static_cast<UChar32>(cp));
    items_ += hex_char(cp);
  }
  void add_range(std::uint32_t lo, std::uint32_t hi) {
    members_.add(static_cast<UChar32>(lo), static_cast<UChar32>(hi));
    items_ += hex_char(lo) + "-" + hex_char(hi);
  }
  void add_set(const CharSet& s) {
    members_.addAll(*s.members);
    if (s.items)
      items_ += *s.items;
    else if (s.complement_items)
      excluded_.push_back(*s.complement_items);
    else
      items_ += range_items(*s.members);
  }

  // The PCRE2 text; `members` gets the characters it matches.
  std::string finish(bool negated, bool caseless, icu::UnicodeSet& members) {
    if (caseless) {
      icu::UnicodeSet extra = case_closure(members_);
      extra.removeAll(members_);
      if (!extra.isEmpty()) {
        items_ += range_items(extra);
        members_.addAll(extra);
      }
    }
    members = members_;
    if (negated)
      members.complement();
    return text(negated);
  }

private:
  std::string text(bool negated) const {
    if (excluded_.empty()) {
      if (items_.empty())
        return negated ? "[\\x{0}-\\x{10FFFF}]" : "(?!)";
      return (negated ? "[^" : "[") + items_ + "]";
    }
    if (items_.empty() && excluded_.size() == 1)
      return (negated ? "[" : "[^") + excluded_[0] + "]";
    std::string out = "(?:";
    if (!negated) {
      // Any of the items, or outside any one of the excluded sets.
      std::string sep;
      if (!items_.empty()) {
        out += "[" + items_ + "]";
        sep = "|";
      }
      for (const std::string& e : excluded_) {
        out += sep + "[^" + e + "]";
        sep = "|";
      }
    } else {
      // None of the items, and inside every excluded set.
      if (!items_.empty())
        out += "(?![" + items_ + "])";
      for (std::size_t i = 0; i + 1 < excluded_.size(); ++i)
        out += "(?=[" + excluded_[i] + "])";
      out += "[" + excluded_.back() + "]";
    }
    return out + ")";
  }

  icu::UnicodeSet members_;
  std::string items_;
  std::vector<std::string> excluded_;
};

// What one escape stands for.
struct Escape {
  enum class Kind { Char, Set, Assertion } kind = Kind::Char;
  std::uint32_t cp = 0;
  CharSet set;
  std::string assertion;
  RegexNode::Assertion look = RegexNode::Assertion::LineStart;
};

class Translator {
public:
  Translator(std::string_view p, RegexForm form, bool caseless) : p_(p), form_(form) {
    flags_.push_back(Flags{false, caseless, true, false});
    groups_.push_back(Group{});
  }

  std::expected<TranslatedRegex, std::string> run() {
    while (i_ < p_.size()) {
      if (x_mode() && skip_space())
        continue;
      if (auto r = step(); !r)
        return std::unexpected(r.error());
    }
    if (groups_.size() > 1)
      return std::unexpected("unclosed group");
    TranslatedRegex out;
    out.pcre2 = std::move(out_);
    end_run();
    if (!alternation_) {
      out.required = std::move(required_);
      out.literal_run = std::move(best_run_);
    }
    out.case_flag = case_flag_;
    out.tree = close(std::move(groups_.back()));
    return out;
  }

private:
  struct Flags {
    bool x = false;
    bool i = false;
    bool u = true;     // Unicode mode; off: ASCII items only (they never match invalid UTF-8)
    bool swap = false; // "U": repetitions take as few as they can unless marked "?"
  };
  struct Group {
    std::size_t out_start = 0;
    bool capture = false;
    std::vector<std::vector<RegexNode>> alternatives{1};
  };
  struct Quant {
    RegexNode::Op op;
    std::uint32_t min;
    std::optional<std::uint32_t> max;
  };

  bool x_mode() const { return flags_.back().x; }
  bool caseless() const { return flags_.back().i; }
  bool unicode() const { return flags_.back().u; }

  RegexNode look(RegexNode::Assertion a) const {
    RegexNode n = node(RegexNode::Kind::Look);
    n.assertion = a;
    n.start_of_text = a == RegexNode::Assertion::TextStart;
    return n;
  }

  std::expected<void, std::string> step() {
    const char c = p_[i_];
    switch (c) {
    case '\\':
      return escape_atom();
    case '.': {
      if (!unicode())
        return std::unexpected(kInvalidUtf8);
      ++i_;
      atom(".", false);
      icu::UnicodeSet dot(0, 0x10FFFF);
      dot.remove('\n');
      push(class_node(dot));
      return {};
    }
    case '^':
      ++i_;
      atom("^", true);
      push(look(RegexNode::Assertion::LineStart));
      return {};
    case '$':
      ++i_;
      atom(form_ == RegexForm::Candidate ? "(?=\\r?$)" : "$", true);
      push(look(RegexNode::Assertion::LineEnd));
      return {};
    case '(':
      return open_group();
    case ')':
      return close_group();
    case '|':
      if (groups_.size() == 1)
        alternation_ = true;
      out_ += '|';
      groups_.back().alternatives.emplace_back();
      can_repeat_ = false;
      ++i_;
      return {};
    case '*':
      return quantifier({RegexNode::Op::ZeroOrMore, 0, std::nullopt}, 1);
    case '+':
      return quantifier({RegexNode::Op::OneOrMore, 1, std::nullopt}, 1);
    case '?':
      return quantifier({RegexNode::Op::ZeroOrOne, 0, 1}, 1);
    case '{':
      return counted();
    case '[':
      return char_class();
    default: {
      std::size_t len;
      const std::uint32_t cp = decode_at(p_, i_, len);
      if (!unicode() && cp >= 0x80)
        return std::unexpected(kUnicodeNotAllowed);
      i_ += len;
      literal(cp);
      return {};
    }
    }
  }

  bool skip_space() {
    char c = p_[i_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i_;
      return true;
    }
    if (c == '#') {
      while (i_ < p_.size() && p_[i_] != '\n')
        ++i_;
      return true;
    }
    return false;
  }

  void atom(std::string_view text, bool is_assertion, bool is_literal = false) {
    if (!is_literal)
      end_run();
    atom_start_ = out_.size();
    out_ += text;
    can_repeat_ = true;
    assertion_ = is_assertion;
    last_quant_ = false;
  }

  void push(RegexNode n) { groups_.back().alternatives.back().push_back(std::move(n)); }

  static RegexNode sequence(std::vector<RegexNode>&& items) {
    if (items.empty())
      return node(RegexNode::Kind::Empty);
    if (items.size() == 1)
      return std::move(items[0]);
    RegexNode n = node(RegexNode::Kind::Concat);
    n.children = std::move(items);
    return n;
  }

  // The tree of a finished group's contents.
  static RegexNode close(Group&& g) {
    if (g.alternatives.size() == 1)
      return sequence(std::move(g.alternatives[0]));
    RegexNode n = node(RegexNode::Kind::Alternation);
    for (auto& a : g.alternatives)
      n.children.push_back(sequence(std::move(a)));
    return n;
  }

  void literal(std::uint32_t cp) {
    note_literal(cp);
    // ASCII mode folds ASCII letters only (never "k" to U+212A): the two cases, exactly.
    if (caseless() && !unicode() && cp < 0x80 && std::isalpha(static_cast<int>(cp))) {
      const char lo = static_cast<char>(std::tolower(static_cast<int>(cp)));
      const char up = static_cast<char>(std::toupper(static_cast<int>(cp)));
      atom(std::string("(?-i:[") + lo + up + "])", false, true);
      icu::UnicodeSet both;
      both.add(static_cast<UChar32>(lo));
      both.add(static_cast<UChar32>(up));
      push(class_node(both));
      return;
    }
    if (cp < 0x80 && !is_ascii_alnum(static_cast<char>(cp))) {
      if (cp < 0x20 || cp == 0x7F)
        atom(hex_char(cp), false, true);
      else
        atom(std::string("\\") + static_cast<char>(cp), false, true);
    } else if (cp < 0x80) {
      atom(std::string(1, static_cast<char>(cp)), false, true);
    } else {
      atom(hex_char(cp), false, true);
    }
    // Under "i" a character with case partners is a class of them.
    if (caseless() && unicode()) {
      const icu::UnicodeSet folded =
          case_closure(icu::UnicodeSet(static_cast<UChar32>(cp), static_cast<UChar32>(cp)));
      if (folded.size() > 1) {
        push(class_node(folded));
        return;
      }
    }
    RegexNode n = node(RegexNode::Kind::Literal);
    n.literal = cp;
    push(std::move(n));
  }

  // A one-set class outside brackets (\w, \p{Greek}, ...).
  std::expected<void, std::string> set_atom(const CharSet& s) {
    if (!unicode()) {
      // ASCII mode: the set is of bytes; one that takes a byte past ASCII may split or match
      // what is not UTF-8.
      if (s.members->getRangeCount() > 0 &&
          s.members->getRangeEnd(s.members->getRangeCount() - 1) >= 0x80)
        return std::unexpected(kInvalidUtf8);
      exact_class(*s.members);
      return {};
    }
    ClassBuilder b;
    b.add_set(s);
    icu::UnicodeSet members;
    atom(b.finish(false, caseless(), members), false);
    push(class_node(members));
    return {};
  }

  // A class written as the ranges of its members, exactly: folding, if any, is already in them,
  // so PCRE2 must not fold again.
  void exact_class(const icu::UnicodeSet& members) {
    const std::string items = range_items(members);
    const std::string cls = "[" + items + "]";
    atom(caseless() ? "(?-i:" + cls + ")" : cls, false);
    push(class_node(members));
  }

  // Characters every match must contain: literals at the top level of a pattern without a
  // top-level alternation, unless a quantifier lets them repeat zero times. Consecutive ones form
  // runs that every match holds as they are written.
  void note_literal(std::uint32_t cp) {
    if (groups_.size() > 1) {
      required_atom_ = std::string::npos;
      return;
    }
    required_.push_back(cp);
    required_atom_ = out_.size();
    literal_required_ = true;
    if (run_closed_)
      end_run();
    const std::size_t before = run_.size();
    append_utf8(run_, cp);
    last_literal_bytes_ = run_.size() - before;
  }

  void end_run() {
    if (run_.size() > best_run_.size())
      best_run_ = run_;
    run_.clear();
    run_closed_ = false;
  }

  // Wraps the last atom (with any quantifier it has) so that another quantifier applies to it
  // as a whole, as the accepted syntax nests repetitions.
  void wrap_last() {
    out_.insert(atom_start_, "(?:");
    out_ += ')';
  }

  std::expected<void, std::string> quantifier(Quant q, std::size_t consumed) {
    if (!can_repeat_)
      return std::unexpected("repetition operator missing expression");
    if (last_quant_ || assertion_)
      wrap_last();
    // A literal repeated may be followed by more of itself, so its run ends there; one that may
    // be left out is not required at all.
    if (q.min == 0 && required_atom_ == atom_start_ && literal_required_) {
      required_.pop_back();
      literal_required_ = false;
      run_.resize(run_.size() - last_literal_bytes_);
    }
    run_closed_ = true;
    i_ += consumed;
    const bool lazy = i_ < p_.size() && p_[i_] == '?';
    if (lazy)
      ++i_;
    auto& items = groups_.back().alternatives.back();
    if (items.empty())
      return std::unexpected("repetition operator missing expression");
    RegexNode rep = node(RegexNode::Kind::Repeat);
    rep.greedy = lazy == flags_.back().swap;
    rep.op = q.op;
    rep.min = q.min;
    rep.max = q.max;
    rep.children.push_back(std::move(items.back()));
    items.pop_back();
    // A capture group repeated past PCRE2's largest count is written as copies of which only the
    // last keeps the group; with a range of counts the last repetition may fall in any copy.
    const bool big = q.min > kMaxPcre2Repeat || (q.max && *q.max > kMaxPcre2Repeat);
    if (big && q.max && *q.max != q.min && holds_capture(rep.children[0]))
      return std::unexpected(size_limit_message());
    items.push_back(std::move(rep));
    write_quantifier(q, lazy);
    last_quant_ = true;
    assertion_ = false;
    return {};
  }

  // Appends the quantifier to the atom, or, for counts past PCRE2's largest, rewrites the atom X
  // as repeated groups: X{n} as (?:X{65535}){q}X{r}, and the optional part of X{n,m} as
  // (?:X{0,65535}){q}X{0,r}.
  void write_quantifier(Quant q, bool lazy) {
    const std::string lz = lazy ? "?" : "";
    const auto count = [&](std::uint32_t lo, std::optional<std::uint32_t> hi) {
      std::string t = "{" + std::to_string(lo);
      if (!hi)
        t += ",";
      else if (*hi != lo)
        t += "," + std::to_string(*hi);
      return t + "}" + lz;
    };
    if (q.op != RegexNode::Op::Count) {
      out_ += q.op == RegexNode::Op::ZeroOrMore  ? "*"
              : q.op == RegexNode::Op::OneOrMore ? "+"
                                                 : "?";
      out_ += lz;
      return;
    }
    if (q.min <= kMaxPcre2Repeat && (!q.max || *q.max <= kMaxPcre2Repeat)) {
      out_ += count(q.min, q.max);
      return;
    }
    const std::string x = out_.substr(atom_start_);
    out_.resize(atom_start_);
    // Only the last copy keeps the atom's capture groups: they report the last repetition, and
    // their numbers stay as written.
    const std::string plain = without_captures(x);
    // The first `n` repetitions, the last of them (when `open`) followed by any number more.
    const auto fixed = [&](std::uint32_t n, bool open) {
      std::uint32_t full = n / kMaxPcre2Repeat, rest = n % kMaxPcre2Repeat;
      if (rest == 0 && full > 0) {
        --full;
        rest = kMaxPcre2Repeat;
      }
      if (full > 0)
        out_ += "(?:" + plain + count(kMaxPcre2Repeat, kMaxPcre2Repeat) + "){" +
                std::to_string(full) + "}";
      out_ += x + count(rest, open ? std::nullopt : std::optional<std::uint32_t>(rest));
    };
    if (!q.max) {
      fixed(q.min, true);
      return;
    }
    if (q.min > 0 || *q.max == 0)
      fixed(q.min, false);
    std::uint32_t optional = *q.max - q.min;
    const std::uint32_t full = optional / kMaxPcre2Repeat, rest = optional % kMaxPcre2Repeat;
    if (full > 0)
      out_ += "(?:" + x + count(0, kMaxPcre2Repeat) + "){" + std::to_string(full) + "}";
    if (rest > 0)
      out_ += x + count(0, rest);
  }

  // White space as the counted repetition's reader skips it: Unicode's White_Space.
  bool white_space_at(std::size_t j, std::size_t& len) const {
    if (j >= p_.size())
      return false;
    const std::uint32_t cp = decode_at(p_, j, len);
    return cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
  }
  void skip_white_space(std::size_t& j) const {
    std::size_t len;
    while (white_space_at(j, len))
      j += len;
  }
  void skip_x_space(std::size_t& j) const {
    if (x_mode())
      skip_white_space(j);
  }

  // A decimal of a counted repetition: white space around it is skipped, and between its
  // digits only in "x" mode.
  std::optional<std::uint32_t> decimal(std::size_t& j) {
    skip_white_space(j);
    std::uint64_t v = 0;
    bool any = false, overflow = false;
    while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') {
      v = v * 10 + static_cast<std::uint64_t>(p_[j] - '0');
      overflow = overflow || v > 0xFFFFFFFFull;
      any = true;
      ++j;
      skip_x_space(j);
    }
    skip_white_space(j);
    if (!any || overflow)
      return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }

  std::expected<void, std::string> counted() {
    if (!can_repeat_)
      return std::unexpected("repetition operator missing expression");
    std::size_t j = i_ + 1;
    skip_x_space(j);
    auto lo = decimal(j);
    if (!lo)
      return std::unexpected("repetition quantifier expects a valid decimal");
    std::optional<std::uint32_t> hi = lo;
    if (j < p_.size() && p_[j] == ',') {
      ++j;
      skip_x_space(j);
      if (j < p_.size() && p_[j] == '}') {
        hi.reset();
      } else {
        hi = decimal(j);
        if (!hi)
          return std::unexpected("repetition quantifier expects a valid decimal");
      }
    }
    if (j >= p_.size() || p_[j] != '}')
      return std::unexpected("unclosed counted repetition");
    ++j;
    if (hi && *hi < *lo)
      return std::unexpected("invalid repetition count range, the start must be <= the end");
    return quantifier({RegexNode::Op::Count, *lo, hi}, j - i_);
  }

  std::expected<void, std::string> open_group() {
    if (groups_.size() > kNestLimit)
      return std::unexpected(kNestError);
    end_run();
    Group g;
    g.out_start = out_.size();
    Flags inner = flags_.back();
    const std::string_view rest = p_.substr(i_);
    if (rest.starts_with("(?P<") || rest.starts_with("(?<")) {
      std::size_t j = i_ + (p_[i_ + 2] == 'P' ? 4 : 3);
      if (p_[i_ + 2] == '<' && j < p_.size() && (p_[j] == '=' || p_[j] == '!'))
        return std::unexpected(
            "look-around, including look-ahead and look-behind, is not supported");
      std::size_t e = p_.find('>', j);
      if (e == std::string_view::npos)
        return std::unexpected("unclosed capture group name");
      std::string_view name = p_.substr(j, e - j);
      if (name.empty())
        return std::unexpected("empty capture group name");
      for (std::size_t k = 0; k < name.size(); ++k) {
        char c = name[k];
        bool ok = c == '_' || is_ascii_alnum(c);
        if (!ok || (k == 0 && c >= '0' && c <= '9'))
          return std::unexpected("invalid capture group character");
      }
      out_ += "(?<" + std::string(name) + ">";
      g.capture = true;
      i_ = e + 1;
    } else if (rest.starts_with("(?")) {
      auto r = flag_group(inner);
      if (!r)
        return std::unexpected(r.error());
      if (!*r)
        return {}; // flags for the rest of the enclosing group
    } else {
      out_ += '(';
      g.capture = true;
      ++i_;
    }
    groups_.push_back(std::move(g));
    flags_.push_back(inner);
    can_repeat_ = false;
    last_quant_ = false;
    return {};
  }

  // "(?flags)" or "(?flags:"; true when a group opens.
  std::expected<bool, std::string> flag_group(Flags& inner) {
    std::size_t j = i_ + 2;
    if (j < p_.size() && (p_[j] == '=' || p_[j] == '!'))
      return std::unexpected("look-around, including look-ahead and look-behind, is not supported");
    std::string pcre_flags;
    bool negate = false, any = false;
    while (j < p_.size() && p_[j] != ':' && p_[j] != ')') {
      char f = p_[j];
      if (f == '-') {
        if (negate)
          return std::unexpected("duplicate flag");
        negate = true;
        pcre_flags += '-';
      } else if (f == 'i' || f == 's' || f == 'U' || f == 'm') {
        if (f == 'i') {
          case_flag_ = true;
          inner.i = !negate;
        }
        if (f == 'U')
          inner.swap = !negate;
        // Every match is within one line, so multi-line mode changes nothing there; the
        // candidate form is multi-line already.
        if (f != 'm' || form_ == RegexForm::Line)
          pcre_flags += f;
        any = true;
      } else if (f == 'x') {
        inner.x = !negate;
        any = true;
      } else if (f == 'u') {
        inner.u = !negate;
        any = true;
      } else {
        return std::unexpected("unrecognized flag");
      }
      ++j;
    }
    if (j >= p_.size())
      return std::unexpected("unclosed group");
    if (!pcre_flags.empty() && pcre_flags.back() == '-')
      pcre_flags.pop_back();
    if (negate && p_[j - 1] == '-')
      return std::unexpected("expected flag but got end of flags");
    if (p_[j] == ')') {
      if (!any)
        return std::unexpected("empty flag");
      if (!pcre_flags.empty())
        out_ += "(?" + pcre_flags + ")";
      flags_.back() = inner;
      i_ = j + 1;
      can_repeat_ = false;
      return false;
    }
    out_ += "(?" + pcre_flags + ":";
    i_ = j + 1;
    return true;
  }

  std::expected<void, std::string> close_group() {
    if (groups_.size() <= 1)
      return std::unexpected("unopened group");
    Group g = std::move(groups_.back());
    groups_.pop_back();
    flags_.pop_back();
    out_ += ')';
    atom_start_ = g.out_start;
    can_repeat_ = true;
    assertion_ = false;
    last_quant_ = false;
    ++i_;
    RegexNode n = node(RegexNode::Kind::Group);
    n.capture = g.capture;
    n.children.push_back(close(std::move(g)));
    push(std::move(n));
    return {};
  }

  // The word-boundary assertions, on Unicode's word characters (or ASCII's, exactly, in ASCII
  // mode).
  static std::string boundary(bool at_boundary, bool ascii = false) {
    if (ascii)
      return "(?-i:(?:(?<=[0-9A-Z_a-z])(?![0-9A-Z_a-z])|(?<![0-9A-Z_a-z])(?=[0-9A-Z_a-z])))";
    const std::string w = "[" + *perl_class(PerlClass::Word).items + "]";
    if (at_boundary)
      return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
    return "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
  }

  // An ASCII class of ASCII mode, or its complement among bytes.
  static CharSet ascii_set(bool negated,
                           std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
    icu::UnicodeSet m;
    for (auto [a, b] : ranges)
      m.add(static_cast<UChar32>(a), static_cast<UChar32>(b));
    if (negated)
      m = byte_complement(m);
    return CharSet{std::make_shared<const icu::UnicodeSet>(m), std::nullopt, std::nullopt};
  }

  static icu::UnicodeSet byte_complement(const icu::UnicodeSet& s) {
    icu::UnicodeSet all(0, 0xFF);
    all.removeAll(s);
    return all;
  }

  // A set as the current case mode sees it, negated after folding.
  CharSet folded(const CharSet& s, bool negate) const {
    CharSet out = caseless() ? case_fold(s) : s;
    return negate ? complement(out) : out;
  }

  // Reads the escape at i_ ("\...").
  std::expected<Escape, std::string> read_escape() {
    if (i_ + 1 >= p_.size())
      return std::unexpected("incomplete escape sequence, reached end of pattern prematurely");
    const char c = p_[i_ + 1];
    i_ += 2;
    Escape e;
    const auto character = [&](std::uint32_t v) -> std::expected<Escape, std::string> {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return std::unexpected("invalid Unicode scalar value");
      e.cp = v;
      return e;
    };
    const auto set = [&](CharSet s) {
      e.kind = Escape::Kind::Set;
      e.set = std::move(s);
      return e;
    };
    const auto assertion = [&](std::string text) {
      e.kind = Escape::Kind::Assertion;
      e.assertion = std::move(text);
      return e;
    };
    if (!unicode()) {
      // ASCII mode: the classes are ASCII's, their complements are of bytes.
      switch (c) {
      case 'd':
      case 'D':
        return set(ascii_set(c == 'D', {{'0', '9'}}));
      case 's':
      case 'S':
        return set(ascii_set(c == 'S', {{'\t', '\r'}, {' ', ' '}}));
      case 'w':
      case 'W':
        return set(ascii_set(c == 'W', {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}));
      case 'p':
      case 'P':
        return std::unexpected(kUnicodeNotAllowed);
      case 'B':
        return std::unexpected(kInvalidUtf8);
      default:
        break;
      }
    }
    switch (c) {
    case 'd':
      return set(folded(perl_class(PerlClass::Digit), false));
    case 's':
      return set(folded(perl_class(PerlClass::Space), false));
    case 'w':
      return set(folded(perl_class(PerlClass::Word), false));
    case 'D':
      return set(folded(perl_class(PerlClass::Digit), true));
    case 'S':
      return set(folded(perl_class(PerlClass::Space), true));
    case 'W':
      return set(folded(perl_class(PerlClass::Word), true));
    case 'p':
    case 'P': {
      std::string_view spec;
      if (i_ < p_.size() && p_[i_] == '{') {
        const std::size_t end = p_.find('}', i_);
        if (end == std::string_view::npos)
          return std::unexpected("unclosed Unicode class literal");
        spec = p_.substr(i_ + 1, end - i_ - 1);
        i_ = end + 1;
      } else if (i_ < p_.size()) {
        std::size_t len;
        decode_at(p_, i_, len);
        spec = p_.substr(i_, len);
        i_ += len;
      } else {
        return std::unexpected("incomplete escape sequence, reached end of pattern prematurely");
      }
      auto s = property_class(spec);
      if (!s)
        return std::unexpected(s.error());
      return set(folded(s->set, s->negated != (c == 'P')));
    }
    case 'n':
      return character('\n');
    case 't':
      return character('\t');
    case 'r':
      return character('\r');
    case 'f':
      return character('\f');
    case 'v':
      return character('\v');
    case 'a':
      return character('\a');
    case 'x':
    case 'u':
    case 'U': {
      const bool fixed_byte = c == 'x' && i_ < p_.size() && p_[i_] != '{';
      auto v = hex_escape(c);
      if (!v)
        return std::unexpected(v.error());
      // ASCII mode: "\xFF" is a byte (never UTF-8 here), "\x{FF}" a character past ASCII.
      if (!unicode() && *v >= 0x80)
        return std::unexpected(fixed_byte ? kInvalidUtf8 : kUnicodeNotAllowed);
      return character(*v);
    }
    case 'b':
      e.look = unicode() ? RegexNode::Assertion::Word : RegexNode::Assertion::AsciiWord;
      return assertion(boundary(true, !unicode()));
    case 'B':
      e.look = RegexNode::Assertion::NotWord;
      return assertion(boundary(false));
    case 'A':
      e.look = RegexNode::Assertion::TextStart;
      return assertion(form_ == RegexForm::Candidate ? "^" : "\\A");
    case 'z':
      e.look = RegexNode::Assertion::TextEnd;
      return assertion(form_ == RegexForm::Candidate ? "(?=\\r?$)" : "\\z");
    default:
      break;
    }
    if ((c >= '0' && c <= '9') || c == 'k')
      return std::unexpected("backreferences are not supported");
    if (is_ascii_alnum(c) || static_cast<unsigned char>(c) >= 0x80)
      return std::unexpected("unrecognized escape sequence");
    return character(static_cast<unsigned char>(c));
  }

  // The digits after \x, \u or \U: a fixed count or any count in braces.
  std::expected<std::uint32_t, std::string> hex_escape(char kind) {
    const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 8;
    std::string hex;
    if (i_ < p_.size() && p_[i_] == '{') {
      std::size_t e = p_.find('}', i_);
      if (e == std::string_view::npos)
        return std::unexpected("unclosed hexadecimal literal");
      hex = std::string(p_.substr(i_ + 1, e - i_ - 1));
      i_ = e + 1;
      if (hex.empty() || hex.size() > 8)
        return std::unexpected("invalid hexadecimal digit");
    } else {
      if (i_ + digits > p_.size())
        return std::unexpected("incomplete escape sequence, reached end of pattern prematurely");
      hex = std::string(p_.substr(i_, digits));
      i_ += digits;
    }
    std::uint32_t v = 0;
    for (char h : hex) {
      int d = h >= '0' && h <= '9'   ? h - '0'
              : h >= 'a' && h <= 'f' ? h - 'a' + 10
              : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                     : -1;
      if (d < 0)
        return std::unexpected("invalid hexadecimal digit");
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  }

  std::expected<void, std::string> escape_atom() {
    auto e = read_escape();
    if (!e)
      return std::unexpected(e.error());
    switch (e->kind) {
    case Escape::Kind::Char:
      literal(e->cp);
      break;
    case Escape::Kind::Set:
      return set_atom(e->set);
    case Escape::Kind::Assertion:
      atom(e->assertion, true);
      push(look(e->look));
      break;
    }
    return {};
  }

  // A bracket class. It is read first as a set, with the whole class syntax: set operations
  // ("&&", "--", "~~", left to right, below union), nested classes (negated ones too), ASCII
  // classes, each nested class and each operand folded before it is negated or combined. A
  // class with none of those (a union of characters, ranges and positive sets) is then written
  // with PCRE2's own property items, which match faster than lists of ranges; any other as the
  // ranges of its members.
  std::expected<void, std::string> char_class() {
    const std::size_t start = i_;
    bool simple = unicode();
    auto set = class_set(1, simple);
    if (!set)
      return std::unexpected(set.error());
    icu::UnicodeSet chars(*set);
    chars.remove(0xD800, 0xDFFF);
    if (chars.isEmpty())
      return std::unexpected(kEmptyClass);
    if (!unicode()) {
      if (set->getRangeEnd(set->getRangeCount() - 1) >= 0x80)
        return std::unexpected(kInvalidUtf8);
      exact_class(*set);
      return {};
    }
    if (!simple) {
      exact_class(chars);
      return {};
    }
    const std::size_t end = i_;
    i_ = start + 1;
    bool negated = false;
    if (i_ < p_.size() && p_[i_] == '^') {
      negated = true;
      ++i_;
    }
    ClassBuilder b;
    if (auto r = class_items(b, 1); !r || i_ != end) {
      // Read as a set, but not by the union reader ("[--]"): its members serve.
      i_ = end;
      exact_class(chars);
      return {};
    }
    icu::UnicodeSet members;
    atom(b.finish(negated, caseless(), members), false);
    push(class_node(members));
    return {};
  }

  void skip_class_space() {
    while (x_mode() && i_ < p_.size()) {
      const char c = p_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
      } else if (c == '#') {
        while (i_ < p_.size() && p_[i_] != '\n')
          ++i_;
      } else {
        break;
      }
    }
  }

  enum class SetOp { Intersection, Difference, Symmetric };

  // The set as case-insensitive matching sees it (ASCII letters only in ASCII mode).
  icu::UnicodeSet fold(const icu::UnicodeSet& s) const {
    if (!caseless())
      return s;
    if (unicode())
      return case_closure(s);
    icu::UnicodeSet out(s);
    for (UChar32 c = 'a'; c <= 'z'; ++c)
      if (s.contains(c) || s.contains(c - 32)) {
        out.add(c);
        out.add(c - 32);
      }
    return out;
  }

  icu::UnicodeSet negate(const icu::UnicodeSet& s) const {
    if (!unicode())
      return byte_complement(s);
    icu::UnicodeSet out(s);
    out.complement();
    return out;
  }

  icu::UnicodeSet apply(SetOp op, const icu::UnicodeSet& lhs, const icu::UnicodeSet& rhs) const {
    icu::UnicodeSet a = fold(lhs), b = fold(rhs);
    switch (op) {
    case SetOp::Intersection:
      a.retainAll(b);
      break;
    case SetOp::Difference:
      a.removeAll(b);
      break;
    case SetOp::Symmetric: {
      icu::UnicodeSet both(a);
      both.retainAll(b);
      a.addAll(b);
      a.removeAll(both);
      break;
    }
    }
    return a;
  }

  // "[:name:]" or "[:^name:]" at i_, folded and then negated; nullopt (i_ unchanged) when it is
  // not one, and the "[" opens a nested class instead.
  std::optional<icu::UnicodeSet> ascii_class(bool& negated) {
    if (!p_.substr(i_).starts_with("[:"))
      return std::nullopt;
    std::size_t j = i_ + 2;
    negated = j < p_.size() && p_[j] == '^';
    if (negated)
      ++j;
    const std::size_t colon = p_.find(':', j);
    if (colon == std::string_view::npos || p_.substr(colon, 2) != ":]")
      return std::nullopt;
    auto set = posix_class(p_.substr(j, colon - j));
    if (!set)
      return std::nullopt;
    i_ = colon + 2;
    icu::UnicodeSet folded_set = fold(*set);
    return negated ? negate(folded_set) : folded_set;
  }

  // One class item at i_: a character, a range of two, or an escape's set, added to `into`.
  std::expected<void, std::string> class_item(icu::UnicodeSet& into) {
    const auto primitive = [&]() -> std::expected<Escape, std::string> {
      if (p_[i_] == '\\') {
        auto e = read_escape();
        if (e && e->kind == Escape::Kind::Assertion)
          return std::unexpected("unrecognized escape sequence");
        return e;
      }
      std::size_t len;
      Escape e;
      e.cp = decode_at(p_, i_, len);
      if (!unicode() && e.cp >= 0x80)
        return std::unexpected(kUnicodeNotAllowed);
      i_ += len;
      return e;
    };
    auto first = primitive();
    if (!first)
      return std::unexpected(first.error());
    skip_class_space();
    if (i_ >= p_.size())
      return std::unexpected("unclosed character class");
    // "-" before "]" or another "-" is no range.
    std::size_t after = i_ + 1;
    if (x_mode()) {
      const std::size_t keep = i_;
      i_ = after;
      skip_class_space();
      after = i_;
      i_ = keep;
    }
    const bool range = p_[i_] == '-' && after < p_.size() && p_[after] != ']' && p_[after] != '-';
    if (!range) {
      if (first->kind == Escape::Kind::Set)
        into.addAll(*first->set.members);
      else
        into.add(static_cast<UChar32>(first->cp));
      return {};
    }
    i_ = after;
    auto second = primitive();
    if (!second)
      return std::unexpected(second.error());
    if (first->kind != Escape::Kind::Char || second->kind != Escape::Kind::Char)
      return std::unexpected("invalid range boundary, must be a literal");
    if (second->cp < first->cp)
      return std::unexpected("invalid character class range, the start must be <= the end");
    into.add(static_cast<UChar32>(first->cp), static_cast<UChar32>(second->cp));
    return {};
  }

  // The set of the bracket class at i_ (its "["), up to and including its "]": folded, then
  // negated. `simple` is cleared where the class needs more than a union of positive items.
  std::expected<icu::UnicodeSet, std::string> class_set(std::uint32_t depth, bool& simple) {
    if (depth > kNestLimit)
      return std::unexpected(kNestError);
    ++i_;
    skip_class_space();
    bool negated = false;
    if (i_ < p_.size() && p_[i_] == '^') {
      negated = true;
      ++i_;
      skip_class_space();
    }
    icu::UnicodeSet items;
    bool any = false;
    // Leading "-" are literal, and so is a "]" right after the opening.
    while (i_ < p_.size() && p_[i_] == '-') {
      items.add('-');
      any = true;
      ++i_;
      skip_class_space();
    }
    if (!any && i_ < p_.size() && p_[i_] == ']') {
      items.add(']');
      ++i_;
      skip_class_space();
    }
    std::optional<std::pair<SetOp, icu::UnicodeSet>> pending;
    while (true) {
      skip_class_space();
      if (i_ >= p_.size())
        return std::unexpected("unclosed character class");
      const char c = p_[i_];
      if (c == ']') {
        ++i_;
        break;
      }
      if (c == '[') {
        bool ascii_negated = false;
        if (auto ascii = ascii_class(ascii_negated)) {
          simple = simple && !ascii_negated;
          items.addAll(*ascii);
          continue;
        }
        const bool nested_negated = i_ + 1 < p_.size() && p_[i_ + 1] == '^';
        if (nested_negated || p_.substr(i_).starts_with("[:"))
          simple = false;
        auto inner = class_set(depth + 1, simple);
        if (!inner)
          return inner;
        items.addAll(*inner);
        continue;
      }
      if ((c == '&' || c == '-' || c == '~') && i_ + 1 < p_.size() && p_[i_ + 1] == c) {
        simple = false;
        i_ += 2;
        icu::UnicodeSet lhs = pending ? apply(pending->first, pending->second, items) : items;
        pending.emplace(c == '&'   ? SetOp::Intersection
                        : c == '-' ? SetOp::Difference
                                   : SetOp::Symmetric,
                        std::move(lhs));
        items.clear();
        continue;
      }
      if (auto r = class_item(items); !r)
        return std::unexpected(r.error());
    }
    icu::UnicodeSet result = pending ? apply(pending->first, pending->second, items) : items;
    result = fold(result);
    if (negated)
      result = negate(result);
    return result;
  }

  // Items up to and including the closing "]". Nested positive classes are flattened.
  std::expected<void, std::string> class_items(ClassBuilder& b, std::uint32_t depth) {
    bool first = true;
    std::int64_t prev = -1; // the last single character, for ranges
    while (true) {
      if (i_ >= p_.size())
        return std::unexpected("unclosed character class");
      const char c = p_[i_];
      if (c == ']' && !first) {
        commit(b, prev);
        ++i_;
        return {};
      }
      first = false;
      if ((c == '&' || c == '~') && i_ + 1 < p_.size() && p_[i_ + 1] == c)
        return std::unexpected("character class set operations are not supported");
      if (c == '-' && i_ + 1 < p_.size() && p_[i_ + 1] == '-')
        return std::unexpected("character class set operations are not supported");
      if (c == '[') {
        commit(b, prev);
        if (auto r = nested_class(b, depth); !r)
          return r;
        continue;
      }
      if (c == '-' && prev >= 0 && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
        ++i_;
        auto hi = range_end();
        if (!hi)
          return std::unexpected(hi.error());
        if (*hi < prev)
          return std::unexpected("invalid range, the start must be <= the end");
        b.add_range(static_cast<std::uint32_t>(prev), *hi);
        prev = -1;
        continue;
      }
      if (c == '\\') {
        auto e = read_escape();
        if (!e)
          return std::unexpected(e.error());
        if (e->kind == Escape::Kind::Assertion)
          return std::unexpected("unrecognized escape sequence");
        if (e->kind == Escape::Kind::Set) {
          commit(b, prev);
          b.add_set(e->set);
        } else {
          commit(b, prev);
          prev = e->cp;
        }
        continue;
      }
      if (x_mode() && (c == ' ' || c == '\t' || c == '\n')) {
        ++i_;
        continue;
      }
      std::size_t len;
      const std::uint32_t cp = decode_at(p_, i_, len);
      i_ += len;
      commit(b, prev);
      prev = cp;
    }
  }

  // A single character becomes an item once it is clear that no range starts with it.
  static void commit(ClassBuilder& b, std::int64_t& prev) {
    if (prev >= 0)
      b.add_char(static_cast<std::uint32_t>(prev));
    prev = -1;
  }

  std::expected<std::uint32_t, std::string> range_end() {
    if (p_[i_] == '[')
      return std::unexpected("invalid range boundary, must be a literal");
    if (p_[i_] != '\\') {
      std::size_t len;
      const std::uint32_t cp = decode_at(p_, i_, len);
      i_ += len;
      return cp;
    }
    auto e = read_escape();
    if (!e)
      return std::unexpected(e.error());
    if (e->kind != Escape::Kind::Char)
      return std::unexpected("invalid range boundary, must be a literal");
    return e->cp;
  }

  // "[:name:]", "[:^name:]", or a nested class.
  std::expected<void, std::string> nested_class(ClassBuilder& b, std::uint32_t depth) {
    if (p_.substr(i_).starts_with("[:")) {
      const std::size_t e = p_.find(":]", i_ + 2);
      if (e != std::string_view::npos) {
        std::string_view name = p_.substr(i_ + 2, e - i_ - 2);
        const bool negated = name.starts_with('^');
        auto set = posix_class(negated ? name.substr(1) : name);
        if (!set)
          return std::unexpected("invalid ASCII character class");
        if (negated)
          set->complement();
        CharSet s{std::make_shared<const icu::UnicodeSet>(*set), std::nullopt, std::nullopt};
        b.add_set(s);
        i_ = e + 2;
        return {};
      }
    }
    if (depth >= kNestLimit)
      return std::unexpected(kNestError);
    ++i_;
    if (i_ < p_.size() && p_[i_] == '^')
      return std::unexpected("negated nested classes are not supported");
    return class_items(b, depth + 1);
  }

  std::string_view p_;
  RegexForm form_;
  std::size_t i_ = 0;
  std::string out_;
  std::vector<Flags> flags_;
  std::vector<Group> groups_;
  std::size_t atom_start_ = 0;
  bool can_repeat_ = false;
  bool assertion_ = false;
  bool last_quant_ = false;
  std::vector<std::uint32_t> required_;
  std::size_t required_atom_ = std::string::npos;
  bool literal_required_ = false; // the last required literal is still in required_
  std::string run_, best_run_;    // the current and the longest run of required literals
  bool run_closed_ = false;       // a quantifier ended the current run
  std::size_t last_literal_bytes_ = 0;
  bool alternation_ = false;
  bool case_flag_ = false;
};

} // namespace

std::expected<TranslatedRegex, std::string> translate_regex(std::string_view pattern,
                                                            RegexForm form, bool case_insensitive) {
  return Translator(pattern, form, case_insensitive).run();
}

} // namespace tarn::workspace::detail
