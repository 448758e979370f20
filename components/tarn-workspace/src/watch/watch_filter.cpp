// Globs of the watch ignore patterns (translated to anchored PCRE2 patterns and run with the DFA
// matcher, so no pattern can make matching exponential), the extension set and the path texts.
#include "tarn/workspace/watch/watch_filter.hpp"
#include "tarn/utf8.hpp"

// This has to stand before pcre2.h is included: it binds the unsuffixed pcre2_ names to the 8-bit
// library, so patterns and subjects are passed as UTF-8 bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdio>

namespace tarn::workspace {

struct WatchGlob::Code {
  // Owned here and freed with the struct. pcre2_code_free ignores null, so a Code that was never
  // filled can be destroyed too.
  pcre2_code* re = nullptr;
  ~Code() { pcre2_code_free(re); }
};

namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// Decodes one UTF-8 sequence at `i` (a stray byte stands for itself) and advances past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // Needs i < s.size(). The lead byte gives the length and its payload bits, and each following
  // byte adds six: C3 A9 has length 2, starts as 03 and becomes (03 << 6) | 29 = E9.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text falls back to its lead byte alone, so no read passes
  // the end.
  if (i + len > s.size())
    len = 1;
  char32_t cp = len == 1 ? b : len == 2 ? b & 0x1f : len == 3 ? b & 0x0f : b & 0x07;
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return cp;
}

void append_code_point(std::string& re, char32_t cp) {
  // Class members are written as hex escapes, so "^", "]" or "-" from the glob cannot act as
  // syntax inside the regex class.
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(cp));
  re += buf;
}

std::string quote(char32_t cp) {
  std::string s = "'";
  icu::UnicodeString(static_cast<UChar32>(cp)).toUTF8String(s);
  return s + "'";
}

// `[...]` starting at p[i] == '['; appends the regex class and leaves `i` after the ']'.
std::expected<void, std::string> translate_class(std::string_view p, std::size_t& i,
                                                 std::string& re) {
  ++i;
  re += '[';
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    re += '^';
    ++i;
  }
  // A "]" straight after the opening (or after the negation) is a member, not the end: "[]a]"
  // matches "]" or "a".
  bool first = true;
  for (;;) {
    if (i >= p.size())
      return std::unexpected(std::string("unclosed character class; missing ']'"));
    if (p[i] == ']' && !first) {
      ++i;
      re += ']';
      return {};
    }
    first = false;
    char32_t lo = next_code_point(p, i);
    if (lo == '\\')
      lo = '/';
    // A "-" just before "]" is no range: "[a-]" takes "a" here, and "-" becomes a member on the
    // next round.
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      ++i;
      char32_t hi = next_code_point(p, i);
      if (hi == '\\')
        hi = '/';
      // Compared after backslashes have become slashes, so the check sees the values that go into
      // the regex. "[z-a]" fails here with "invalid range; 'z' > 'a'".
      if (hi < lo)
        return std::unexpected("invalid range; " + quote(lo) + " > " + quote(hi));
      append_code_point(re, lo);
      re += '-';
      append_code_point(re, hi);
    } else {
      append_code_point(re, lo);
    }
  }
}

std::expected<std::string, std::string> translate(std::string_view p) {
  std::string re;
  bool in_alternates = false;
  auto opens_component = [&](std::size_t i) {
    return i == 0 || is_separator(p[i - 1]) ||
           (in_alternates && (p[i - 1] == '{' || p[i - 1] == ','));
  };
  auto closes_component = [&](std::size_t i) {
    return i == p.size() || is_separator(p[i]) || (in_alternates && (p[i] == ',' || p[i] == '}'));
  };
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '*') {
      if (i + 1 < p.size() && p[i + 1] == '*' && opens_component(i) && closes_component(i + 2)) {
        if (i + 2 < p.size() && is_separator(p[i + 2])) {
          re += "(?:.*/)?"; // "**/": any number of whole components, none included
          i += 3;
        } else {
          re += ".*";
          i += 2;
        }
        continue;
      }
      // Any other run of stars, as in "a**b", collapses into one ".*". Since "." matches "/" too,
      // "*.log" also matches "x/y.log".
      while (i < p.size() && p[i] == '*')
        ++i;
      re += ".*";
      continue;
    }
    if (c == '?') {
      re += '.';
      ++i;
    } else if (c == '[') {
      if (auto ok = translate_class(p, i, re); !ok)
        return std::unexpected(ok.error());
    } else if (c == '{') {
      if (in_alternates)
        return std::unexpected(std::string("nested alternate groups are not allowed"));
      in_alternates = true;
      // The group confines each "|" to its alternates; without it the final "\z" would bind only
      // to the last one.
      re += "(?:";
      ++i;
    } else if (c == '}' && in_alternates) {
      in_alternates = false;
      re += ')';
      ++i;
    } else if (c == ',' && in_alternates) {
      re += '|';
      ++i;
    } else {
      // A backslash is a separator here, not an escape, so a literal star has to be written as
      // "[*]".
      const char literal = c == '\\' ? '/' : c;
      const auto u = static_cast<unsigned char>(literal);
      // ASCII punctuation is escaped to stay literal. Letters and digits must not be, since "\d"
      // would be a class, and bytes from 0x80 up pass through so that multibyte characters stay
      // whole.
      if (u < 0x80 && !std::isalnum(u))
        re += '\\';
      re += literal;
      ++i;
    }
  }
  if (in_alternates)
    return std::unexpected(std::string("unclosed alternate group; missing '}'"));
  re += "\\z"; // the DFA matcher does not honour an end anchor given as an option
  return re;
}

struct MatchScratch {
  // One offset pair is enough, because only the return code of a match is read.
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  int workspace[4096];
  ~MatchScratch() { pcre2_match_data_free(data); }
};

enum class Kind { root, current, parent, normal };
struct Component {
  Kind kind;
  std::string_view text;
};

// Components of a native path: a leading root, then names; empty and non-leading "." dropped.
std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({Kind::root, "/"});
    i = 1;
  }
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos)
      end = path.size();
    std::string_view name = path.substr(i, end - i);
    i = end + 1;
    if (name.empty())
      continue;
    if (name == ".") {
      if (out.empty())
        out.push_back({Kind::current, name});
    } else if (name == "..") {
      out.push_back({Kind::parent, name});
    } else {
      out.push_back({Kind::normal, name});
    }
  }
  return out;
}

std::string slashed(std::string text) {
  for (char& c : text)
    if (c == '\\')
      c = '/';
  return text;
}

} // namespace

std::expected<WatchGlob, std::string> WatchGlob::compile(std::string_view pattern) {
  auto re = translate(pattern);
  if (!re)
    return std::unexpected(re.error());
  int code = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_ANCHORED ties the start as "\z" ties the end, so a glob must cover the whole text.
  // PCRE2_DOTALL lets wildcards match newlines in file names, and PCRE2_UTF makes a pattern of
  // invalid UTF-8 fail to compile.
  pcre2_code* compiled =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re->data()), re->size(),
                    PCRE2_UTF | PCRE2_DOTALL | PCRE2_ANCHORED, &code, &offset, nullptr);
  if (!compiled) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(code, buf, sizeof buf);
    return std::unexpected(std::string(reinterpret_cast<const char*>(buf)));
  }
  auto c = std::make_shared<Code>();
  c->re = compiled;
  WatchGlob g;
  g.code_ = std::move(c);
  return g;
}

bool WatchGlob::matches(std::string_view text) const {
  // Matching writes to the scratch, so each thread has its own; the compiled code is only read and
  // can be shared between threads.
  thread_local MatchScratch scratch;
  const int rc = pcre2_dfa_match(code_->re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                 0, 0, scratch.data, nullptr, scratch.workspace,
                                 sizeof scratch.workspace / sizeof(int));
  // Zero is a match as well (more results than the one pair holds); negative codes, both no match
  // and errors, count as not matching.
  return rc >= 0;
}

bool IgnoreSet::matches(std::string_view text) const {
  for (const auto& g : globs_)
    if (g.matches(text))
      return true;
  return false;
}

std::expected<std::optional<IgnoreSet>, std::string>
compile_ignore_patterns(const std::vector<std::string>& patterns) {
  // No patterns gives an empty optional rather than an empty set; one bad pattern rejects the
  // whole list.
  if (patterns.empty())
    return std::optional<IgnoreSet>();
  std::vector<WatchGlob> globs;
  globs.reserve(patterns.size());
  for (const auto& p : patterns) {
    auto g = WatchGlob::compile(p);
    if (!g)
      return std::unexpected("Invalid pattern '" + p + "': " + g.error());
    globs.push_back(std::move(*g));
  }
  return std::optional<IgnoreSet>(IgnoreSet(std::move(globs)));
}

bool SharedIgnoreSet::is_ignored(std::string_view path) const {
  // Held until matching ends, because the pointer passed on refers into set_.
  std::shared_lock lock(mutex_);
  return is_ignored_path(path, set_ ? &*set_ : nullptr);
}

ExtensionSet build_extension_set(const std::vector<std::string>& extensions) {
  // Keys are lower-cased just as has_allowed_extension does its lookup. They need no leading dot:
  // the text looked up follows the last dot, so an entry ".rs" would match nothing.
  ExtensionSet set;
  for (const auto& e : extensions)
    set.insert(watch_lower(e));
  return set;
}

bool is_ignored_path(std::string_view path, const IgnoreSet* set) {
  if (!set)
    return false;
  if (set->matches(slashed(watch_lossy_text(path))))
    return true;
  // Globs are anchored, so "node_modules" misses the full path "/a/node_modules/x.js"; testing
  // each component by itself catches it, along with everything below that folder.
  for (const auto& c : components(path)) {
    if (!watch_valid_utf8(c.text))
      continue;
    if (set->matches(slashed(std::string(c.text))))
      return true;
  }
  return false;
}

bool has_allowed_extension(std::string_view path, const ExtensionSet* set) {
  if (!set)
    return true;
  const auto parts = components(path);
  if (parts.empty() || parts.back().kind != Kind::normal)
    return false;
  const std::string_view name = parts.back().text;
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".bashrc" is refused, while "a.tar.gz" is
  // looked up as "gz".
  if (dot == std::string_view::npos || dot == 0)
    return false;
  const std::string_view ext = name.substr(dot + 1);
  if (!watch_valid_utf8(ext))
    return false;
  return set->contains(watch_lower(ext));
}

namespace {} // namespace

bool watch_valid_utf8(std::string_view s) {
  return ::tarn::valid_utf8(s);
}

std::string watch_lossy_text(std::string_view s) {
  return ::tarn::utf8_lossy(s);
}

std::string watch_lower(std::string_view text) {
  std::string out;
  // The root locale keeps the result independent of the process locale; under Turkish rules "I"
  // would not become "i".
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string watch_path_key(std::string_view path) {
  // Different spellings of a path share a key: "/a//b/" and "/a/./b" both give "/a/b". Bytes are
  // copied as they are, so names that differ only in invalid UTF-8 stay apart.
  std::string key;
  for (const auto& c : components(path)) {
    if (c.kind == Kind::root) {
      key += '/';
      continue;
    }
    // The root already ends in "/", so the first name after it gets no second one.
    if (!key.empty() && key.back() != '/')
      key += '/';
    key += c.text;
  }
  return key;
}

} // namespace tarn::workspace
