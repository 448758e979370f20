// Glob sets (see glob_set.hpp). A glob is parsed into the glob-set library's tokens, step for
// step as its parser reads them, and written as that library writes its expression: over bytes,
// each character as its UTF-8 bytes (so a class member "é" stands for its two bytes, as there).
// The set keeps literals, fixed suffixes and fixed prefixes in hash tables; every other glob
// becomes an RE2 automaton (no backtracking) tried only on paths where an Aho-Corasick scan finds
// its longest literal run.
#include "tarn/workspace/search/glob_set.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <unordered_set>

#include "tarn/workspace/search/search_text.hpp"

namespace tarn::workspace {
namespace {

// ---- Parsing, as the glob-set library parses ----

struct Token {
  enum class Kind {
    Literal,
    Any,
    ZeroOrMore,
    RecursivePrefix,     // "**/" at the start
    RecursiveSuffix,     // "/**" at the end
    RecursiveZeroOrMore, // "/**/"
    Class,
    Alternates
  };
  Kind kind = Kind::Literal;
  // Only Literal uses `c`, only Class uses `negated` and `ranges`, and only Alternates uses
  // `alternates`, one token list per branch.
  char32_t c = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  std::vector<std::vector<Token>> alternates;
};
using Tokens = std::vector<Token>;

Token simple(Token::Kind k, char32_t c = 0) {
  Token t;
  t.kind = k;
  t.c = c;
  return t;
}

class Parser {
public:
  explicit Parser(std::u32string glob) : glob_(std::move(glob)) { stack_.emplace_back(); }

  // Reads the glob once from left to right. Nested or unclosed braces, an unclosed class and a
  // backward range give nullopt for the whole glob.
  std::optional<Tokens> run() {
    while (auto c = bump()) {
      bool ok = true;
      switch (*c) {
      case '?':
        push(simple(Token::Kind::Any));
        break;
      case '*':
        ok = star();
        break;
      case '[':
        ok = klass();
        break;
      case '{':
        if (stack_.size() > 1)
          return std::nullopt; // nested alternation
        stack_.emplace_back();
        break;
      // Every list above the bottom one is a branch of the open group. They come off last first,
      // so "{a,b}" is stored as b, a; the order has no effect on whether a full match exists.
      case '}': {
        Token t = simple(Token::Kind::Alternates);
        while (stack_.size() >= 2) {
          t.alternates.push_back(std::move(stack_.back()));
          stack_.pop_back();
        }
        push(std::move(t));
        break;
      }
      case ',':
        // Outside braces a comma is plain text; inside, it starts the next branch.
        if (stack_.size() <= 1)
          push(simple(Token::Kind::Literal, ','));
        else
          stack_.emplace_back();
        break;
      default:
        push(simple(Token::Kind::Literal, *c));
      }
      if (!ok)
        return std::nullopt;
    }
    if (stack_.size() != 1)
      return std::nullopt; // unclosed alternation
    return std::move(stack_.back());
  }

private:
  // Keeps the character before the current one in prev_, which star() needs to tell whether "**"
  // fills a whole path component.
  std::optional<char32_t> bump() {
    prev_ = cur_;
    if (at_ >= glob_.size()) {
      cur_.reset();
      return std::nullopt;
    }
    cur_ = glob_[at_++];
    return cur_;
  }
  std::optional<char32_t> peek() const {
    return at_ < glob_.size() ? std::optional<char32_t>(glob_[at_]) : std::nullopt;
  }
  void push(Token t) { stack_.back().push_back(std::move(t)); }

  static bool separator(std::optional<char32_t> c) { return c && *c == '/'; }

  bool star() {
    // Saved first, because the bump() that takes the second star overwrites prev_ with the first.
    const auto prev = prev_;
    if (peek() != U'*') {
      push(simple(Token::Kind::ZeroOrMore));
      return true;
    }
    bump();
    const auto two_stars = [&] {
      push(simple(Token::Kind::ZeroOrMore));
      push(simple(Token::Kind::ZeroOrMore));
      return true;
    };
    // At the start of the glob or of a branch, "**" is recursive only before a separator or the
    // end, and the bump takes that separator along. "**a" is just two plain stars.
    if (stack_.back().empty()) {
      if (peek() && !separator(peek()))
        return two_stars();
      push(simple(Token::Kind::RecursivePrefix));
      bump();
      return true;
    }
    // Elsewhere a separator must come before the stars, or, within braces, a comma or the opening
    // brace. "a**" therefore falls back to two plain stars.
    if (!separator(prev) &&
        (stack_.size() <= 1 || (prev != std::optional<char32_t>(U',') && prev != U'{')))
      return two_stars();
    bool suffix;
    if (!peek()) {
      bump();
      suffix = true;
    } else if ((*peek() == ',' || *peek() == '}') && stack_.size() >= 2) {
      suffix = true;
    } else if (separator(peek())) {
      bump();
      suffix = false;
    } else {
      return two_stars();
    }
    Token last = std::move(stack_.back().back());
    stack_.back().pop_back();
    if (last.kind == Token::Kind::RecursivePrefix || last.kind == Token::Kind::RecursiveSuffix)
      push(std::move(last));
    else
      push(simple(suffix ? Token::Kind::RecursiveSuffix : Token::Kind::RecursiveZeroOrMore));
    return true;
  }

  // Runs after the "[" has been taken and consumes everything up to the closing "]", so commas and
  // braces inside a class never reach the switch in run().
  bool klass() {
    Token t = simple(Token::Kind::Class);
    if (peek() == U'!' || peek() == U'^') {
      bump();
      t.negated = true;
    }
    bool first = true, in_range = false;
    while (true) {
      const auto c = bump();
      if (!c)
        return false; // unclosed class
      // A "]" in first place is a member, so "[]a]" takes "]" and "a".
      if (*c == ']') {
        if (!first)
          break;
        t.ranges.emplace_back(U']', U']');
      } else if (*c == '-') {
        if (first) {
          t.ranges.emplace_back(U'-', U'-');
        } else if (in_range) {
          if (!extend(t.ranges.back(), U'-'))
            return false;
          in_range = false;
        } else {
          // The dash is held back until the next character shows whether it forms a range. In
          // "[a-z]" the pair (a, a) is then extended to (a, z).
          in_range = true;
        }
      } else {
        if (in_range) {
          if (!extend(t.ranges.back(), *c))
            return false;
        } else {
          t.ranges.emplace_back(*c, *c);
        }
        in_range = false;
      }
      first = false;
    }
    // A dash right before the "]" had nothing to extend, so "[a-]" takes "a" and "-".
    if (in_range)
      t.ranges.emplace_back(U'-', U'-');
    push(std::move(t));
    return true;
  }

  // Sets the upper end of the last range; a range that runs backwards, such as "z-a", returns
  // false and fails the glob.
  static bool extend(std::pair<char32_t, char32_t>& r, char32_t hi) {
    r.second = hi;
    return r.second >= r.first;
  }

  std::u32string glob_;
  std::size_t at_ = 0;
  std::optional<char32_t> prev_, cur_;
  // The bottom list is the glob itself; each list above it is a branch of the one open
  // alternation. It is never empty while parsing, so push() can rely on back().
  std::vector<Tokens> stack_;
};

// Turns UTF-8 into code points, so that "?" and class syntax are recognised per character. The
// bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9. A sequence cut short by the end of the text is kept
// byte by byte.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (len > 1 && i + len <= s.size()) {
      char32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
      for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      out.push_back(cp);
      i += len;
    } else {
      out.push_back(b);
      ++i;
    }
  }
  return out;
}

// ---- Writing the expression ----

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // For U+00E9 this gives 0xC0 | 3 = 0xC3 and then 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Every byte is written as a four-character escape, even plain letters. No character of the glob
// can then act as regex syntax, and shape_of() can recognise literals by this one form.
void put_byte(std::string& re, unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02X", b);
  re += buf;
}

// The bytes a class takes, as the expression the library writes reads it: each member's UTF-8
// bytes are members, and a range joins the last byte of its start to the first of its end.
bool class_bytes(const Token& t, std::vector<bool>& in) {
  in.assign(256, false);
  for (auto [lo, hi] : t.ranges) {
    const std::string a = utf8(lo);
    if (lo == hi) {
      for (char c : a)
        in[static_cast<unsigned char>(c)] = true;
      continue;
    }
    const std::string b = utf8(hi);
    for (std::size_t i = 0; i + 1 < a.size(); ++i)
      in[static_cast<unsigned char>(a[i])] = true;
    // For "[a-z]" these are simply the two letters. For "[a-é]" they are 0x61 and 0xC3, the first
    // byte of "é"; its second byte, 0xA9, is added below.
    const auto x = static_cast<unsigned char>(a.back()), y = static_cast<unsigned char>(b[0]);
    if (x > y)
      return false; // an inverted range: the expression does not compile
    for (unsigned v = x; v <= y; ++v)
      in[v] = true;
    for (std::size_t i = 1; i < b.size(); ++i)
      in[static_cast<unsigned char>(b[i])] = true;
  }
  // The flip covers all 256 values, so "[!a]" also takes the separator, and it matches one byte,
  // not one character.
  if (t.negated)
    in.flip();
  return true;
}

// Appends to `re` and calls itself for alternation branches. On false, `re` may hold a partial
// expression, which the callers discard.
bool write(const Tokens& tokens, std::string& re) {
  for (const Token& t : tokens) {
    switch (t.kind) {
    case Token::Kind::Literal:
      for (char c : utf8(t.c))
        put_byte(re, static_cast<unsigned char>(c));
      break;
    case Token::Kind::Any:
      // With the options set in compile(), a dot is any single byte, including "/" and a newline.
      // "*.cpp" therefore matches "src/a.cpp", and "?" covers half of a two-byte "é".
      re += ".";
      break;
    case Token::Kind::ZeroOrMore:
      re += ".*";
      break;
    case Token::Kind::RecursivePrefix:
      re += "(?:\\x2F?|.*\\x2F)";
      break;
    case Token::Kind::RecursiveSuffix:
      re += "\\x2F.*";
      break;
    case Token::Kind::RecursiveZeroOrMore:
      re += "(?:\\x2F|\\x2F.*\\x2F)";
      break;
    case Token::Kind::Class: {
      std::vector<bool> in;
      if (!class_bytes(t, in))
        return false;
      std::string items;
      for (unsigned v = 0; v < 256;) {
        if (!in[v]) {
          ++v;
          continue;
        }
        // Neighbouring bytes are joined into one range, so the class of a, b and c is written as
        // \x61-\x63. The raw dash is always the range sign, as a member dash is written \x2D.
        unsigned w = v;
        while (w + 1 < 256 && in[w + 1])
          ++w;
        put_byte(items, static_cast<unsigned char>(v));
        if (w > v) {
          items += '-';
          put_byte(items, static_cast<unsigned char>(w));
        }
        v = w + 1;
      }
      // A class of no byte at all matches nothing.
      re += items.empty() ? "[^\\x00-\\xFF]" : "[" + items + "]";
      break;
    }
    case Token::Kind::Alternates: {
      std::vector<std::string> parts;
      for (const Tokens& alt : t.alternates) {
        std::string part;
        if (!write(alt, part))
          return false;
        // Empty branches are dropped, so "a{,b}" matches "ab" only, and a group with nothing but
        // empty branches adds nothing.
        if (!part.empty())
          parts.push_back(std::move(part));
      }
      if (!parts.empty()) {
        re += "(?:";
        for (std::size_t i = 0; i < parts.size(); ++i)
          re += (i ? "|" : "") + parts[i];
        re += ")";
      }
      break;
    }
    }
  }
  return true;
}

// ---- Reading a body back: its literal runs ----

// A body's shape: only literal bytes, a ".*" and then only literal bytes, only literal bytes and
// then ".*", or anything else; and its longest run of literal bytes outside groups and classes.
struct Shape {
  enum class Kind { Literal, Suffix, Prefix, Other } kind = Kind::Other;
  std::string literal; // Literal, Suffix, Prefix: the fixed bytes
  std::string run;     // Other: bytes every match holds in a row
};

int hex(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                : -1;
}

// Relies on the form write() produces: literals as \xHH, classes without a raw "]", and "?" or "|"
// only inside groups. A top-level "?" or "|" would make the run something a match need not
// contain, and the scan would then skip valid paths.
Shape shape_of(std::string_view re) {
  // Items: a literal byte, or anything else (marked by `other`), with ".*" told apart.
  struct Item {
    int byte; // -1: not a literal
    bool star;
  };
  std::vector<Item> items;
  for (std::size_t i = 0; i < re.size();) {
    if (re[i] == '\\' && i + 3 < re.size() && re[i + 1] == 'x' && hex(re[i + 2]) >= 0 &&
        hex(re[i + 3]) >= 0) {
      items.push_back({hex(re[i + 2]) * 16 + hex(re[i + 3]), false});
      i += 4;
    } else if (re.substr(i, 2) == ".*") {
      items.push_back({-1, true});
      i += 2;
    } else if (re[i] == '[') {
      // Members are escaped, so the first "]" is the end of the class.
      while (i < re.size() && re[i] != ']')
        ++i;
      ++i;
      items.push_back({-1, false});
    } else if (re[i] == '(') {
      int depth = 0;
      for (; i < re.size(); ++i) {
        if (re[i] == '[') {
          while (i < re.size() && re[i] != ']')
            ++i;
        } else if (re[i] == '(') {
          ++depth;
        } else if (re[i] == ')' && --depth == 0) {
          ++i;
          break;
        }
      }
      items.push_back({-1, false});
    } else {
      items.push_back({-1, false});
      ++i;
    }
  }
  Shape s;
  const auto literal_bytes = [&](std::size_t from, std::size_t to, std::string& out) {
    for (std::size_t k = from; k < to; ++k) {
      if (items[k].byte < 0)
        return false;
      out += static_cast<char>(items[k].byte);
    }
    return true;
  };
  if (literal_bytes(0, items.size(), s.literal)) {
    s.kind = Shape::Kind::Literal;
    return s;
  }
  // A failed attempt leaves the bytes it had copied, so the string is cleared before each new one.
  s.literal.clear();
  // "*.cpp" ends here with the suffix ".cpp". The body ".*" gives a suffix of length 0, which fits
  // every path.
  if (!items.empty() && items[0].star && literal_bytes(1, items.size(), s.literal)) {
    s.kind = Shape::Kind::Suffix;
    return s;
  }
  s.literal.clear();
  if (!items.empty() && items.back().star && literal_bytes(0, items.size() - 1, s.literal)) {
    s.kind = Shape::Kind::Prefix;
    return s;
  }
  s.literal.clear();
  std::string run;
  for (const Item& it : items) {
    if (it.byte >= 0) {
      run += static_cast<char>(it.byte);
      continue;
    }
    if (run.size() > s.run.size())
      s.run = run;
    run.clear();
  }
  if (run.size() > s.run.size())
    s.run = run;
  return s;
}

// ---- Aho-Corasick over the literal runs ----

class LiteralScan {
public:
  // All words go in before finish(), and scan() comes after it. A word must not be empty: its id
  // would sit on the root, where scan() never reports.
  void add(const std::string& word, std::uint32_t id) {
    std::uint32_t node = 0;
    for (char c : word) {
      const auto b = static_cast<unsigned char>(c);
      auto it = nodes_[node].next.find(b);
      if (it == nodes_[node].next.end()) {
        // Growing the vector can move the nodes, so the parent is fetched again by index instead
        // of through a kept reference.
        nodes_.emplace_back();
        it = nodes_[node].next.emplace(b, static_cast<std::uint32_t>(nodes_.size() - 1)).first;
      }
      node = it->second;
    }
    nodes_[node].out.push_back(id);
  }

  // Links each node to the longest proper suffix of its word that is also in the trie, and to
  // the nearest node on that chain that ends a word.
  void finish() {
    std::vector<std::uint32_t> queue;
    for (auto& [b, child] : nodes_[0].next)
      queue.push_back(child);
    // Goes breadth first, because a node's fail link points to a shorter word whose own links must
    // already be set. With "abc" and "bc", the node for "abc" links to "bc", and reaching it in
    // the text reports both.
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const std::uint32_t n = queue[q];
      for (auto& [b, child] : nodes_[n].next) {
        std::uint32_t f = nodes_[n].fail;
        while (f != 0 && !nodes_[f].next.contains(b))
          f = nodes_[f].fail;
        const auto it = nodes_[f].next.find(b);
        const std::uint32_t link = it != nodes_[f].next.end() ? it->second : 0;
        nodes_[child].fail = link;
        nodes_[child].dict = nodes_[link].out.empty() ? nodes_[link].dict : link;
        queue.push_back(child);
      }
    }
  }

  // Calls found(id) for each word that occurs in `text` (an id may come more than once).
  template <class F> void scan(std::string_view text, F&& found) const {
    std::uint32_t node = 0;
    for (char c : text) {
      const auto b = static_cast<unsigned char>(c);
      while (true) {
        const auto it = nodes_[node].next.find(b);
        if (it != nodes_[node].next.end()) {
          node = it->second;
          break;
        }
        if (node == 0)
          break;
        // On a mismatch the scan falls back to the longest suffix that is still in the trie, so
        // the text is never read again from an earlier place.
        node = nodes_[node].fail;
      }
      for (std::uint32_t n = nodes_[node].out.empty() ? nodes_[node].dict : node; n != 0;
           n = nodes_[n].dict)
        for (std::uint32_t id : nodes_[n].out)
          found(id);
    }
  }

private:
  struct Node {
    std::map<unsigned char, std::uint32_t> next;
    std::uint32_t fail = 0;
    std::uint32_t dict = 0; // the nearest node on the fail chain that ends a word
    std::vector<std::uint32_t> out;
  };
  std::vector<Node> nodes_ = std::vector<Node>(1);
};

} // namespace

// The result carries no anchors, since is_match() asks for a full match. Nullopt means the glob
// could not be parsed or written.
std::optional<std::string> glob_to_regex(std::string_view input) {
  // A backslash stands for the separator and escapes nothing.
  std::string glob(input);
  for (char& c : glob)
    if (c == '\\')
      c = '/';
  auto tokens = Parser(decode(glob)).run();
  if (!tokens)
    return std::nullopt;
  // The whole glob "**" matches everything.
  if (tokens->size() == 1 && (*tokens)[0].kind == Token::Kind::RecursivePrefix)
    return std::string(".*");
  std::string re;
  if (!write(*tokens, re))
    return std::nullopt;
  return re;
}

// Looked up by a view of the path, without a copy.
struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, ViewHash, std::equal_to<>>;

struct GlobFilter::Compiled {
  TextSet literals;
  // Grouping by length lets is_match() cut the path once per distinct length and do one lookup,
  // however many globs share that length.
  std::map<std::size_t, TextSet> suffixes, prefixes; // by length
  std::vector<std::unique_ptr<RE2>> automata;
  LiteralScan runs;
  std::vector<std::uint32_t> unfiltered; // automata without a literal run: tried on every path
};

// Sorts each body into a hash table or an automaton by its shape. No bodies give a filter that
// matches nothing; one body RE2 rejects fails the whole set.
std::optional<GlobFilter> GlobFilter::compile(const std::vector<std::string>& bodies) {
  GlobFilter f;
  if (bodies.empty())
    return f;
  auto c = std::make_shared<Compiled>();
  RE2::Options options;
  // In Latin-1 mode \xC3 stands for that one byte; in UTF-8 mode it would mean the character
  // U+00C3 and miss the encoded path.
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_dot_nl(true);
  options.set_log_errors(false);
  options.set_max_mem(std::int64_t{8} << 20);
  for (const std::string& body : bodies) {
    Shape s = shape_of(body);
    switch (s.kind) {
    case Shape::Kind::Literal:
      c->literals.insert(std::move(s.literal));
      continue;
    case Shape::Kind::Suffix:
      c->suffixes[s.literal.size()].insert(std::move(s.literal));
      continue;
    case Shape::Kind::Prefix:
      c->prefixes[s.literal.size()].insert(std::move(s.literal));
      continue;
    case Shape::Kind::Other:
      break;
    }
    auto re = std::make_unique<RE2>(body, options);
    if (!re->ok())
      return std::nullopt;
    // The id is the automaton's index, so it must be taken before the push.
    const auto id = static_cast<std::uint32_t>(c->automata.size());
    c->automata.push_back(std::move(re));
    if (s.run.empty())
      c->unfiltered.push_back(id);
    else
      c->runs.add(s.run, id);
  }
  c->runs.finish();
  f.compiled_ = std::move(c);
  return f;
}

// Tries the hash tables first, then the automata that have no run, then those whose run occurs in
// the path, and stops at the first match.
bool GlobFilter::is_match(std::string_view path) const {
  if (!compiled_)
    return false;
  const Compiled& c = *compiled_;
  std::string text = utf8_lossy(path);
  // The globs had their backslashes turned into "/" as well, so both sides compare in the same
  // form.
  for (char& ch : text)
    if (ch == '\\')
      ch = '/';
  const std::string_view t = text;
  if (c.literals.contains(t))
    return true;
  for (const auto& [len, set] : c.suffixes)
    if (len <= t.size() && set.contains(t.substr(t.size() - len)))
      return true;
  for (const auto& [len, set] : c.prefixes)
    if (len <= t.size() && set.contains(t.substr(0, len)))
      return true;
  const auto full = [&](std::uint32_t id) { return RE2::FullMatch(t, *c.automata[id]); };
  for (std::uint32_t id : c.unfiltered)
    if (full(id))
      return true;
  std::vector<std::uint32_t> candidates;
  c.runs.scan(t, [&](std::uint32_t id) { candidates.push_back(id); });
  // A run found twice reports its id twice; removing duplicates runs each automaton at most once.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (std::uint32_t id : candidates)
    if (full(id))
      return true;
  return false;
}

std::optional<GlobFilter> build_glob_set(const std::vector<std::string>& patterns) {
  if (patterns.empty())
    return std::nullopt;
  std::vector<std::string> bodies;
  // A glob that does not parse is dropped and the others stay, so {"*.cpp", "[a"} acts as "*.cpp"
  // alone. If all are dropped, the result is a filter that matches nothing, unlike the nullopt for
  // an empty list.
  for (const auto& p : patterns)
    if (auto body = glob_to_regex(p))
      bodies.push_back(std::move(*body));
  return GlobFilter::compile(bodies);
}

} // namespace tarn::workspace
