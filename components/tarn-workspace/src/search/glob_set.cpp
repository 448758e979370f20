// Glob sets: every glob becomes an anchored expression and a set is one PCRE2 alternation,
// compiled with the JIT.
#include "tarn/workspace/search/glob_set.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>

#include "tarn/workspace/search/search_text.hpp"

namespace tarn::workspace {
namespace {

void append_literal(std::string& out, std::string_view ch) {
  if (ch.size() == 1) {
    unsigned char c = static_cast<unsigned char>(ch[0]);
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80))
      out.push_back('\\');
  }
  out.append(ch);
}

// Length of the UTF-8 character starting at `s[i]` (1 for a stray byte).
std::size_t char_len(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return std::min(n, s.size() - i);
}

std::uint32_t decode_char(std::string_view ch) {
  auto u = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(ch[i]));
  };
  switch (ch.size()) {
  case 1:
    return u(0);
  case 2:
    return ((u(0) & 0x1F) << 6) | (u(1) & 0x3F);
  case 3:
    return ((u(0) & 0x0F) << 12) | ((u(1) & 0x3F) << 6) | (u(2) & 0x3F);
  default:
    return ((u(0) & 0x07) << 18) | ((u(1) & 0x3F) << 12) | ((u(2) & 0x3F) << 6) | (u(3) & 0x3F);
  }
}

std::string class_char(std::uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", cp);
  return buf;
}

} // namespace

std::optional<std::string> glob_to_regex(std::string_view input) {
  // A backslash stands for the separator and escapes nothing.
  std::string glob(input);
  for (char& c : glob)
    if (c == '\\')
      c = '/';
  std::string out;
  bool in_alt = false;
  std::size_t i = 0, n = glob.size();
  while (i < n) {
    char c = glob[i];
    if (c == '*') {
      std::size_t j = i;
      while (j < n && glob[j] == '*')
        ++j;
      std::size_t stars = j - i;
      if (stars == 1) {
        out += ".*";
        i = j;
        continue;
      }
      if (stars > 2)
        return std::nullopt;
      bool at_start =
          i == 0 || glob[i - 1] == '/' || (in_alt && (glob[i - 1] == '{' || glob[i - 1] == ','));
      bool at_end = j == n || glob[j] == '/' || (in_alt && (glob[j] == '}' || glob[j] == ','));
      if (!at_start || !at_end)
        return std::nullopt;
      if (i == 0 && j < n && glob[j] == '/') {
        // "**/x": any leading directories, or none.
        out += "(?:|.*/)";
        i = j + 1;
      } else if (i > 0 && glob[i - 1] == '/' && j < n && glob[j] == '/') {
        // "a/**/b": the "/" already written, then any directories or none.
        out += "(?:|.*/)";
        i = j + 1;
      } else {
        out += ".*";
        i = j;
      }
      continue;
    }
    if (c == '?') {
      out += ".";
      ++i;
      continue;
    }
    if (c == '{') {
      if (in_alt)
        return std::nullopt;
      in_alt = true;
      out += "(?:";
      ++i;
      continue;
    }
    if (c == '}') {
      if (!in_alt)
        return std::nullopt;
      in_alt = false;
      out += ")";
      ++i;
      continue;
    }
    if (c == ',' && in_alt) {
      out += "|";
      ++i;
      continue;
    }
    if (c == '[') {
      std::size_t j = i + 1;
      bool negate = false;
      if (j < n && (glob[j] == '!' || glob[j] == '^')) {
        negate = true;
        ++j;
      }
      std::string cls = negate ? "[^" : "[";
      bool first = true, closed = false;
      while (j < n) {
        if (glob[j] == ']' && !first) {
          closed = true;
          ++j;
          break;
        }
        std::size_t len = char_len(glob, j);
        std::uint32_t lo = decode_char(std::string_view(glob).substr(j, len));
        j += len;
        first = false;
        if (j + 1 < n && glob[j] == '-' && glob[j + 1] != ']') {
          std::size_t len2 = char_len(glob, j + 1);
          std::uint32_t hi = decode_char(std::string_view(glob).substr(j + 1, len2));
          if (hi < lo)
            return std::nullopt;
          cls += class_char(lo) + "-" + class_char(hi);
          j += 1 + len2;
        } else {
          cls += class_char(lo);
        }
      }
      if (!closed)
        return std::nullopt;
      out += cls + "]";
      i = j;
      continue;
    }
    std::size_t len = char_len(glob, i);
    append_literal(out, std::string_view(glob).substr(i, len));
    i += len;
  }
  if (in_alt)
    return std::nullopt;
  return out;
}

struct GlobFilter::Compiled {
  pcre2_code* code = nullptr;
  ~Compiled() { pcre2_code_free(code); }
};

std::optional<GlobFilter> GlobFilter::compile(const std::vector<std::string>& bodies) {
  GlobFilter f;
  if (bodies.empty())
    return f;
  std::string pattern = "^(?:";
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (i)
      pattern += "|";
    pattern += "(?:" + bodies[i] + ")";
  }
  pattern += ")$";
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(
      reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
      PCRE2_UTF | PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY | PCRE2_NO_AUTO_CAPTURE, &err, &off, nullptr);
  if (!code)
    return std::nullopt;
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto c = std::make_shared<Compiled>();
  c->code = code;
  f.compiled_ = std::move(c);
  return f;
}

bool GlobFilter::is_match(std::string_view path) const {
  if (!compiled_)
    return false;
  std::string text = utf8_lossy(path);
  for (char& c : text)
    if (c == '\\')
      c = '/';
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                       PCRE2_NO_UTF_CHECK, md, nullptr);
  pcre2_match_data_free(md);
  return rc >= 0;
}

std::optional<GlobFilter> build_glob_set(const std::vector<std::string>& patterns) {
  if (patterns.empty())
    return std::nullopt;
  std::vector<std::string> bodies;
  for (const auto& p : patterns)
    if (auto body = glob_to_regex(p))
      bodies.push_back(std::move(*body));
  return GlobFilter::compile(bodies);
}

} // namespace tarn::workspace
