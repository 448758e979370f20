// Path computations over the text path model (see path_utils.hpp).
#include "tarn/workspace/files/path_utils.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>

#include "tarn/workspace/files/path_text.hpp"

namespace tarn::workspace {

using text_path::Component;
using text_path::ComponentKind;

// Folds the list from the left: the result so far is cut to the leading components it shares with
// the next path, so it can only lose components. /a/b/c and /a/b/d keep the root, a and b. A
// single path comes back as given, without passing through build, and only an empty list is an
// error.
std::expected<std::string, std::string> common_parent(const std::vector<std::string>& paths) {
  if (paths.empty())
    return std::unexpected(std::string("No paths provided"));
  std::string result = paths[0];
  for (size_t i = 1; i < paths.size() && !result.empty(); ++i) {
    auto a = text_path::components(result);
    auto b = text_path::components(paths[i]);
    size_t n = 0;
    while (n < a.size() && n < b.size() && text_path::component_equal(a[n], b[n]))
      ++n;
    a.resize(n);
    result = text_path::build(a); // views into the old result: build before replacing it
  }
  return result;
}

// Purely textual, the disk is not asked. After the shared leading components, each one left in the
// base becomes a ".." and the rest of the target follows: from /a/b to /a/c/d the root and a
// cancel, b gives "..", and the result is made of "..", c and d.
std::expected<std::string, std::string> relative_path(std::string_view base,
                                                      std::string_view target) {
  const std::string fail = "Failed to compute relative path";
  const bool base_abs = text_path::is_absolute(base);
  const bool target_abs = text_path::is_absolute(target);
  // An absolute target needs no base and is handed back as it is. A relative target cannot be
  // reached from an absolute base without knowing the current directory, so that case fails.
  if (base_abs != target_abs) {
    if (target_abs)
      return std::string(target);
    return std::unexpected(fail);
  }
  auto t = text_path::components(target);
  auto b = text_path::components(base);
  const Component up{ComponentKind::Parent, ".."};
  std::vector<Component> out;
  size_t i = 0, j = 0;
  while (true) {
    const bool has_t = i < t.size(), has_b = j < b.size();
    if (!has_t && !has_b)
      break;
    if (has_t && !has_b) {
      out.insert(out.end(), t.begin() + static_cast<long>(i), t.end());
      break;
    }
    // The target ran out first, so it is an ancestor: from a/b/c to a, the components b and c give
    // two "..".
    if (!has_t) {
      out.push_back(up);
      ++j;
      continue;
    }
    if (out.empty() && text_path::component_equal(t[i], b[j])) {
      ++i, ++j;
      continue;
    }
    if (b[j].kind == ComponentKind::Current) {
      out.push_back(t[i]);
      ++i, ++j;
      continue;
    }
    // Climbing out of a ".." would need the name of the folder it left, which the text does not
    // hold: base ../x with target y fails. A ".." that both paths start with was already cancelled
    // above, so ../x to ../y works.
    if (b[j].kind == ComponentKind::Parent)
      return std::unexpected(fail);
    out.push_back(up);
    for (++j; j < b.size(); ++j)
      out.push_back(up);
    out.insert(out.end(), t.begin() + static_cast<long>(i), t.end());
    break;
  }
  return text_path::build(out);
}

std::string join_paths(std::string_view base, const std::vector<std::string>& segments) {
  std::string out(base);
  for (const auto& s : segments)
    out = text_path::join(out, s);
  return out;
}

// Cuts at the last dot: a.tar.gz gives a.tar and gz. A dot in front only, as in .bashrc, is part
// of the name. The flag tells "name." (an empty extension) from "name" (none).
NameParts split_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0)
    return {name, {}, false};
  return {name.substr(0, dot), name.substr(dot + 1), true};
}

// The folder and file name are taken from the path as written; only `normalized` has its dots
// resolved.
ParsedPath parse_path(std::string_view path) {
  ParsedPath p;
  if (auto dir = text_path::parent(path))
    p.dir = *dir;
  if (auto base = text_path::file_name(path)) {
    p.base = *base;
    auto parts = split_extension(*base);
    p.name = parts.stem;
    p.ext = parts.ext;
  }
  p.is_absolute = text_path::is_absolute(path);
  // Used as a stack: for /a/./b/../c.txt, b is pushed, then popped by the "..", leaving the root,
  // a and c.txt. This works on names alone, so a symbolic link is not followed.
  std::vector<Component> kept;
  for (const auto& c : text_path::components(path)) {
    switch (c.kind) {
    case ComponentKind::Current:
      break;
    case ComponentKind::Parent:
      if (!kept.empty())
        kept.pop_back();
      break;
    default:
      kept.push_back(c);
    }
  }
  p.normalized = text_path::build(kept);
  return p;
}

std::string ext_category(std::string_view path) {
  auto name = text_path::file_name(path);
  if (!name)
    return "unknown";
  auto parts = split_extension(*name);
  if (!parts.has_ext)
    return "unknown";
  std::string ext;
  icu::UnicodeString::fromUTF8(
      icu::StringPiece(parts.ext.data(), static_cast<int32_t>(parts.ext.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(ext);
  // Keys must be lower case, since the extension is lowered before the lookup. They are compared
  // with the extension only, not with a whole file name.
  static const std::pair<const char*, const char*> kTable[] = {
      {"rs", "rust"},        {"js", "javascript"},
      {"ts", "javascript"},  {"jsx", "javascript"},
      {"tsx", "javascript"}, {"mjs", "javascript"},
      {"cjs", "javascript"}, {"py", "python"},
      {"pyw", "python"},     {"pyi", "python"},
      {"go", "go"},          {"java", "java"},
      {"c", "cpp"},          {"h", "cpp"},
      {"cc", "cpp"},         {"cpp", "cpp"},
      {"cxx", "cpp"},        {"hpp", "cpp"},
      {"html", "html"},      {"htm", "html"},
      {"css", "css"},        {"scss", "css"},
      {"sass", "css"},       {"less", "css"},
      {"json", "json"},      {"yaml", "yaml"},
      {"yml", "yaml"},       {"toml", "toml"},
      {"md", "markdown"},    {"markdown", "markdown"},
      {"xml", "xml"},        {"sql", "sql"},
      {"sh", "shell"},       {"bash", "shell"},
      {"zsh", "shell"},      {"fish", "shell"},
      {"ps1", "powershell"}, {"vue", "vue"},
      {"svelte", "svelte"},  {"dockerfile", "docker"},
      {"bat", "batch"},      {"cmd", "batch"},
  };
  for (const auto& [e, category] : kTable)
    if (ext == e)
      return category;
  return "unknown";
}

// ---- glob ------------------------------------------------------------------------------------

namespace {

bool is_sep(char32_t c) {
  return c == '/' || c == '\\';
}

// Decodes one UTF-8 character (an invalid byte stands for itself).
char32_t next_char(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length: 110 means two bytes, 1110 three, 11110 four. Other
  // bytes from 0x80 up are taken singly as invalid, as is a sequence cut off by the end of the
  // text.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (len == 1 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return c < 0x80 ? c : 0xDC00 + c; // invalid bytes never equal a real character
  }
  // Drops the length bits, then each further byte adds six: E2 82 AC gives 0x2, 0x82, then 0x20AC.
  char32_t cp = c & (0x7F >> len);
  for (int k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
  i += static_cast<size_t>(len);
  return cp;
}

// Pattern and path are both matched as code points, so that "?" or a class takes a whole character
// and not one byte of it.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();)
    out.push_back(next_char(s, i));
  return out;
}

bool same_char(char32_t a, char32_t b) {
  return a == b || (is_sep(a) && is_sep(b));
}

// `ch` belongs to Literal, `negated` and `ranges` to Class. Literal, Any and Class take exactly
// one character; the other kinds can take a varying number.
struct Token {
  enum Kind { Literal, Any, Star, RecursivePrefix, RecursiveSuffix, RecursiveZeroOrMore, Class };
  Kind kind;
  char32_t ch = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

// Gives nullopt for a malformed pattern. There is no escape character: a backslash is a literal
// that matches either separator.
std::optional<std::vector<Token>> compile_glob(const std::u32string& p) {
  std::vector<Token> out;
  for (size_t i = 0; i < p.size();) {
    char32_t c = p[i];
    if (c == '?') {
      out.push_back({Token::Any});
      ++i;
    } else if (c == '*') {
      if (i + 1 < p.size() && p[i + 1] == '*') {
        // '**' must be a whole component.
        const bool at_start = i == 0 || is_sep(p[i - 1]);
        const bool at_end = i + 2 == p.size() || is_sep(p[i + 2]);
        if (!at_start || !at_end)
          return std::nullopt;
        // A pattern that is just "**" needs no separator handling, because Star already crosses
        // separators.
        if (i == 0 && i + 2 == p.size()) {
          out.push_back({Token::Star});
          i += 2;
        } else if (i == 0) {
          out.push_back({Token::RecursivePrefix});
          i += 3;
        } else if (i + 2 == p.size()) {
          out.pop_back(); // the separator before it
          out.push_back({Token::RecursiveSuffix});
          i += 2;
        } else {
          out.pop_back();
          out.push_back({Token::RecursiveZeroOrMore});
          i += 3;
        }
      } else {
        out.push_back({Token::Star});
        ++i;
      }
    } else if (c == '[') {
      Token t{Token::Class};
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        t.negated = true;
        ++j;
      }
      // A "]" in first place, also after the negation sign, is a member and does not close the
      // class: []a] holds "]" and "a".
      bool first = true;
      bool closed = false;
      while (j < p.size()) {
        if (p[j] == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        char32_t lo = p[j];
        // A "-" just before the closing bracket is an ordinary member: [a-] holds "a" and "-".
        if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
          char32_t hi = p[j + 2];
          if (hi < lo)
            return std::nullopt;
          t.ranges.emplace_back(lo, hi);
          j += 3;
        } else {
          t.ranges.emplace_back(lo, lo);
          ++j;
        }
      }
      if (!closed)
        return std::nullopt;
      out.push_back(std::move(t));
      i = j + 1;
    } else {
      out.push_back({Token::Literal, c});
      ++i;
    }
  }
  return out;
}

// A single member goes through same_char, so [/] also takes a backslash; a real range compares
// code points only. Negated classes can take a separator unless it is listed.
bool class_match(const Token& t, char32_t c) {
  bool in = false;
  for (auto [lo, hi] : t.ranges)
    if ((c >= lo && c <= hi) || (lo == hi && same_char(lo, c)))
      in = true;
  return in != t.negated;
}

// Whether a one-character token takes the character.
bool takes(const Token& t, char32_t c) {
  switch (t.kind) {
  case Token::Literal:
    return same_char(t.ch, c);
  case Token::Any:
    return true;
  case Token::Class:
    return class_match(t, c);
  default:
    return false;
  }
}

// Runs the tokens forward over the path, keeping the ascending set of positions where the tokens
// so far can end: no recursion, memory in the path's length, time at most tokens x path.
bool match_tokens(const std::vector<Token>& toks, const std::u32string& s) {
  // Positions stay ascending and without duplicates through every token, which the uses of front()
  // and back() below rely on.
  std::vector<size_t> at{0}, next;
  for (const Token& t : toks) {
    next.clear();
    switch (t.kind) {
    case Token::Literal:
    case Token::Any:
    case Token::Class:
      for (size_t si : at)
        if (si < s.size() && takes(t, s[si]))
          next.push_back(si + 1);
      break;
    case Token::Star:
      // The smallest position reaches every later one, so the others add nothing. Separators are
      // not excluded: *.rs matches src/a.rs.
      for (size_t k = at.front(); k <= s.size(); ++k)
        next.push_back(k);
      break;
    case Token::RecursivePrefix: {
      // empty, or anything that ends with a separator
      size_t i = 0;
      for (size_t k = at.front(); k <= s.size(); ++k) {
        const bool kept = i < at.size() && at[i] == k;
        if (kept)
          ++i;
        if (kept || (k > at.front() && is_sep(s[k - 1])))
          next.push_back(k);
      }
      break;
    }
    case Token::RecursiveSuffix:
      // a separator, then anything: always the last token
      for (size_t si : at)
        if (si < s.size() && is_sep(s[si]))
          return true;
      return false;
    case Token::RecursiveZeroOrMore: {
      // a separator, or a separator, anything and a separator
      auto first = std::find_if(at.begin(), at.end(),
                                [&](size_t si) { return si < s.size() && is_sep(s[si]); });
      if (first != at.end())
        for (size_t k = *first; k < s.size(); ++k)
          if (is_sep(s[k]))
            next.push_back(k + 1);
      break;
    }
    }
    if (next.empty())
      return false;
    at.swap(next);
  }
  // The whole path must be used up, and the last position is the largest. An empty pattern thus
  // matches only an empty path.
  return at.back() == s.size();
}

} // namespace

// A malformed pattern matches nothing and raises no error. The pattern is compiled again on each
// call.
bool glob_match(std::string_view pattern, std::string_view path) {
  auto toks = compile_glob(decode(pattern));
  if (!toks)
    return false;
  return match_tokens(*toks, decode(path));
}

} // namespace tarn::workspace
