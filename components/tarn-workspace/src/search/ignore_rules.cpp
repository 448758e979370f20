// git ignore syntax: one rule per line, "#" comments, "!" negation, "\" escapes, trailing "/" for
// folders, and a "/" inside a rule anchoring it to the ignore file's folder.
#include "tarn/workspace/search/ignore_rules.hpp"

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "tarn/read_file.hpp"

namespace tarn::workspace {
namespace {

bool is_meta(char c) {
  return c == '*' || c == '?' || c == '[' || c == '\\';
}

// Matches one bracket expression at p (pointing after "["); advances p past "]". Returns
// nullopt when the class is malformed (no closing bracket): then "[" is a literal.
std::optional<bool> match_class(std::string_view pat, std::size_t& p, unsigned char t) {
  std::size_t i = p;
  bool negate = false;
  if (i < pat.size() && (pat[i] == '!' || pat[i] == '^')) {
    negate = true;
    ++i;
  }
  bool matched = false, first = true;
  while (i < pat.size()) {
    unsigned char c = static_cast<unsigned char>(pat[i]);
    if (c == ']' && !first) {
      p = i + 1;
      return matched != negate;
    }
    first = false;
    if (c == '[' && i + 1 < pat.size() && pat[i + 1] == ':') {
      std::size_t end = pat.find(":]", i + 2);
      if (end != std::string_view::npos) {
        std::string_view name = pat.substr(i + 2, end - i - 2);
        bool in = false;
        if (name == "alpha")
          in = std::isalpha(t);
        else if (name == "digit")
          in = std::isdigit(t);
        else if (name == "alnum")
          in = std::isalnum(t);
        else if (name == "upper")
          in = std::isupper(t);
        else if (name == "lower")
          in = std::islower(t);
        else if (name == "space")
          in = std::isspace(t);
        else if (name == "blank")
          in = t == ' ' || t == '\t';
        else if (name == "punct")
          in = std::ispunct(t);
        else if (name == "xdigit")
          in = std::isxdigit(t);
        else if (name == "cntrl")
          in = std::iscntrl(t);
        else if (name == "graph")
          in = std::isgraph(t);
        else if (name == "print")
          in = std::isprint(t);
        matched = matched || (t < 0x80 && in);
        i = end + 2;
        continue;
      }
    }
    if (c == '\\' && i + 1 < pat.size()) {
      ++i;
      c = static_cast<unsigned char>(pat[i]);
    }
    unsigned char lo = c, hi = c;
    if (i + 2 < pat.size() && pat[i + 1] == '-' && pat[i + 2] != ']') {
      std::size_t k = i + 2;
      if (pat[k] == '\\' && k + 1 < pat.size())
        ++k;
      hi = static_cast<unsigned char>(pat[k]);
      i = k;
    }
    if (t >= lo && t <= hi)
      matched = true;
    ++i;
  }
  return std::nullopt;
}

// The outcome of matching a pattern suffix from a text position. The two aborts are what keep
// star backtracking polynomial, as in git's own matcher: AbortAll when the text ran out, so no
// later start can match either; AbortToStarStar when a "*" stopped at a "/", so no earlier "*"
// can help and only a "**" may try its next directory.
enum class Wild { Match, NoMatch, AbortAll, AbortToStarStar };

// Stars nest one call deep each; a pattern with more of them than this matches nothing.
constexpr int kMaxStarDepth = 256;

Wild wild(std::string_view pat, std::size_t p, std::string_view text, std::size_t t, int depth) {
  while (p < pat.size()) {
    char c = pat[p];
    if (c == '*') {
      if (depth >= kMaxStarDepth)
        return Wild::AbortAll;
      if (p + 1 < pat.size() && pat[p + 1] == '*') {
        std::size_t q = p;
        while (q < pat.size() && pat[q] == '*')
          ++q;
        bool start_ok = p == 0 || pat[p - 1] == '/';
        bool end_ok = q == pat.size() || pat[q] == '/';
        if (start_ok && end_ok) {
          if (q == pat.size())
            return Wild::Match; // "x/**" and "**": everything below
          // "**/rest": rest at this point or after any "/" further on.
          for (std::size_t i = t; i <= text.size(); ++i) {
            if (i != t && text[i - 1] != '/')
              continue;
            const Wild r = wild(pat, q + 1, text, i, depth + 1);
            if (r == Wild::Match || r == Wild::AbortAll)
              return r;
          }
          return Wild::NoMatch;
        }
        p = q - 1; // treated as a single star
      }
      // "*": any run without "/".
      for (std::size_t i = t;; ++i) {
        const Wild r = wild(pat, p + 1, text, i, depth + 1);
        if (r != Wild::NoMatch)
          return r;
        if (i >= text.size())
          return Wild::AbortAll;
        if (text[i] == '/')
          return Wild::AbortToStarStar;
      }
    }
    if (t >= text.size())
      return Wild::AbortAll;
    if (c == '?') {
      if (text[t] == '/')
        return Wild::NoMatch;
      ++p, ++t;
      continue;
    }
    if (c == '[') {
      std::size_t q = p + 1;
      if (text[t] == '/')
        return Wild::NoMatch;
      auto r = match_class(pat, q, static_cast<unsigned char>(text[t]));
      if (r) {
        if (!*r)
          return Wild::NoMatch;
        p = q, ++t;
        continue;
      }
      // unclosed: a literal "["
    }
    if (c == '\\') {
      // A backslash escapes the next character; one that ends the pattern escapes nothing
      // there is, so the rule matches no name (as git has it).
      if (p + 1 == pat.size())
        return Wild::NoMatch;
      c = pat[++p];
    }
    if (text[t] != c)
      return Wild::NoMatch;
    ++p, ++t;
  }
  return t == text.size() ? Wild::Match : Wild::NoMatch;
}

std::string expand_home(std::string path) {
  if (path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home)
      path = std::string(home) + path.substr(1);
  }
  return path;
}

// core.excludesFile from one git configuration file, or empty.
std::string excludes_from_config(const std::string& file) {
  auto text = read_whole_file(file);
  if (!text)
    return {};
  std::istringstream in(std::move(*text));
  std::string line, section, found;
  while (std::getline(in, line)) {
    std::size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#' || line[b] == ';')
      continue;
    line = line.substr(b);
    if (line[0] == '[') {
      std::size_t e = line.find(']');
      section = line.substr(1, e == std::string::npos ? std::string::npos : e - 1);
      for (char& ch : section)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      continue;
    }
    if (section != "core")
      continue;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos)
      continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
      key.pop_back();
    for (char& ch : key)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (key != "excludesfile")
      continue;
    std::string value = line.substr(eq + 1);
    std::size_t vb = value.find_first_not_of(" \t");
    value = vb == std::string::npos ? "" : value.substr(vb);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    found = expand_home(value);
  }
  return found;
}

// The literal text before the first wildcard, after the last one, and the longest literal run
// between them: every text the pattern matches starts, ends and holds them. Left empty where
// that is not plain ("**" may join two runs; an escape or class stops a run).
void literal_parts(IgnoreRule& r) {
  const std::string_view p = r.pattern;
  const auto wildcard = [](char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; };
  std::size_t i = 0;
  while (i < p.size() && !wildcard(p[i]))
    ++i;
  r.prefix = std::string(p.substr(0, i));
  std::size_t j = p.size();
  while (j > 0 && !wildcard(p[j - 1]) && p[j - 1] != ']')
    --j;
  if (j > i)
    r.suffix = std::string(p.substr(j));
  // "**/" may match no folder at all ("**/x" matches "x"), so the "/" after it is not part of
  // every match.
  if (r.suffix.starts_with('/') && j >= 2 && p.substr(j - 2, 2) == "**" &&
      (j == 2 || p[j - 3] == '/'))
    r.suffix.erase(0, 1);
  if (p.find("**") != std::string_view::npos)
    return;
  std::size_t run = 0;
  for (std::size_t k = 0; k <= p.size(); ++k) {
    if (k < p.size() && !wildcard(p[k])) {
      ++run;
      continue;
    }
    if (run > r.inner.size())
      r.inner = std::string(p.substr(k - run, run));
    run = 0;
    if (k < p.size() && p[k] == '\\')
      ++k; // the escaped character belongs to no run
    else if (k < p.size() && p[k] == '[') {
      const std::size_t close = p.find(']', k + 2);
      if (close == std::string_view::npos)
        return;
      if (p.substr(k, close - k).find("[:") != std::string_view::npos) {
        r.inner.clear(); // a named class ends with ":]": the first "]" is not its end
        return;
      }
      k = close;
    }
  }
}

} // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
  return wild(pattern, 0, text, 0, 0) == Wild::Match;
}

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos)
      nl = text.size();
    std::string line(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == '#')
      continue;
    // Trailing white space goes unless escaped with a backslash.
    if (!(line.size() >= 2 && line.ends_with("\\ "))) {
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    }
    if (line.empty())
      continue;
    IgnoreRule r;
    std::size_t b = 0;
    if (line[0] == '!') {
      r.negated = true;
      b = 1;
    } else if (line.size() >= 2 && line[0] == '\\' && (line[1] == '!' || line[1] == '#')) {
      b = 1;
    }
    std::string pat = line.substr(b);
    if (pat.size() > 1 && pat.ends_with('/') && !pat.ends_with("\\/")) {
      r.dir_only = true;
      pat.pop_back();
    }
    if (pat.empty() || pat == "/")
      continue;
    if (pat.find('/') != std::string::npos) {
      r.anchored = true;
      if (pat[0] == '/')
        pat.erase(0, 1);
    }
    // Names without wildcards and "*suffix" names are the common cases; they skip the matcher.
    if (!r.anchored) {
      bool plain = true;
      for (char c : pat)
        plain = plain && !is_meta(c);
      if (plain) {
        r.kind = IgnoreRule::Kind::Literal;
        r.literal = pat;
      } else if (pat[0] == '*' && pat.size() > 1) {
        bool rest_plain = true;
        for (std::size_t i = 1; i < pat.size(); ++i)
          rest_plain = rest_plain && !is_meta(pat[i]);
        if (rest_plain) {
          r.kind = IgnoreRule::Kind::Suffix;
          r.literal = pat.substr(1);
        }
      }
    }
    r.pattern = std::move(pat);
    if (r.kind == IgnoreRule::Kind::General)
      literal_parts(r);
    out.rules_.push_back(std::move(r));
  }
  out.index_by_last_byte();
  return out;
}

namespace {

constexpr std::size_t kIndexFrom = 8; // rules in a file before the index pays

// The last byte of every name the rule matches, when there is one: the pattern ends with a
// character taken literally. -1: any byte; -2: the rule matches nothing (a lone backslash).
int last_byte(const IgnoreRule& r) {
  const std::string_view p = r.pattern;
  if (p.empty())
    return -1;
  std::size_t slashes = 0;
  for (std::size_t i = p.size() - 1; i > 0 && p[i - 1] == '\\'; --i)
    ++slashes;
  const char c = p.back();
  if (slashes % 2 == 1) // escaped
    return static_cast<unsigned char>(c);
  if (c == '\\')
    return -2;
  if (c == '*' || c == '?' || c == ']')
    return -1;
  return static_cast<unsigned char>(c);
}

} // namespace

void IgnoreRules::index_by_last_byte() {
  if (rules_.size() < kIndexFrom)
    return;
  std::vector<std::vector<std::uint32_t>> groups(256);
  for (std::uint32_t i = 0; i < rules_.size(); ++i) {
    const int b = last_byte(rules_[i]);
    if (b >= 0)
      groups[static_cast<std::size_t>(b)].push_back(i);
    else if (b == -1)
      any_last_.push_back(i);
  }
  last_start_.push_back(0);
  for (const auto& g : groups) {
    by_last_.insert(by_last_.end(), g.begin(), g.end());
    last_start_.push_back(static_cast<std::uint32_t>(by_last_.size()));
  }
}

bool IgnoreRules::hits(const IgnoreRule& r, std::string_view rel, std::string_view name,
                       bool is_dir) const {
  if (r.dir_only && !is_dir)
    return false;
  switch (r.kind) {
  case IgnoreRule::Kind::Literal:
    return name == r.literal;
  case IgnoreRule::Kind::Suffix:
    return name.ends_with(r.literal);
  default: {
    const std::string_view text = r.anchored ? rel : name;
    if (!text.starts_with(r.prefix) || !text.ends_with(r.suffix) ||
        text.find(r.inner) == std::string_view::npos)
      return false;
    return wildmatch(r.pattern, text);
  }
  }
}

IgnoreMatch IgnoreRules::match(std::string_view rel, std::string_view name, bool is_dir) const {
  const auto outcome = [](const IgnoreRule& r) {
    return r.negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  };
  if (last_start_.empty() || name.empty()) {
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it)
      if (hits(*it, rel, name, is_dir))
        return outcome(*it);
    return IgnoreMatch::None;
  }
  // The rules that can match, last first: the group of the name's last byte merged with the
  // rules that can end anywhere.
  const auto b = static_cast<unsigned char>(name.back());
  std::size_t i = last_start_[b + 1], j = any_last_.size();
  const std::size_t group_start = last_start_[b];
  while (i > group_start || j > 0) {
    std::uint32_t k;
    if (j == 0 || (i > group_start && by_last_[i - 1] > any_last_[j - 1]))
      k = by_last_[--i];
    else
      k = any_last_[--j];
    if (hits(rules_[k], rel, name, is_dir))
      return outcome(rules_[k]);
  }
  return IgnoreMatch::None;
}

std::string global_excludes_path() {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string config_home = xdg && *xdg ? std::string(xdg)
                            : home      ? std::string(home) + "/.config"
                                        : std::string();
  std::string found;
  // The later file wins, as git reads ~/.gitconfig after the XDG one.
  if (!config_home.empty())
    if (auto v = excludes_from_config(config_home + "/git/config"); !v.empty())
      found = v;
  if (home)
    if (auto v = excludes_from_config(std::string(home) + "/.gitconfig"); !v.empty())
      found = v;
  if (found.empty() && !config_home.empty())
    found = config_home + "/git/ignore";
  return found;
}

} // namespace tarn::workspace
