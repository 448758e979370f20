// git ignore syntax as git reads it: one rule per line (a CR before the LF dropped, the line ending
// at a NUL byte, trailing spaces dropped unless escaped), "#" comments, "!" negation, "\" escapes,
// a trailing "/" for folders, and a "/" anywhere else anchoring the rule to the ignore file's
// folder. Matching is git's wildmatch, ported step for step: its class syntax (a "]" first in a
// class is a member, an unclosed class or an unknown "[:name:]" aborts the match), its "**" rule
// (any run of two or more stars between separators), and its early aborts, which keep star
// backtracking polynomial. Anchored rules compare their literal prefix first and wildmatch the
// rest, as git does, so "**" right after that prefix counts as leading.
#include "tarn/workspace/search/ignore_rules.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "tarn/read_file.hpp"

namespace tarn::workspace {
namespace {

bool glob_special(unsigned char c) {
  return c == '*' || c == '?' || c == '[' || c == '\\';
}

// git's own ctype: ASCII only, and white space is HT, LF, CR and the space.
bool git_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether `t` is in the named class; nullopt for a name git does not know.
std::optional<bool> in_named_class(std::string_view name, unsigned char t) {
  if (t >= 0x80)
    return name == "alnum" || name == "alpha" || name == "blank" || name == "cntrl" ||
                   name == "digit" || name == "graph" || name == "lower" || name == "print" ||
                   name == "punct" || name == "space" || name == "upper" || name == "xdigit"
               ? std::optional<bool>(false)
               : std::nullopt;
  if (name == "alnum")
    return std::isalnum(t) != 0;
  if (name == "alpha")
    return std::isalpha(t) != 0;
  if (name == "blank")
    return t == ' ' || t == '\t';
  if (name == "cntrl")
    return std::iscntrl(t) != 0;
  if (name == "digit")
    return std::isdigit(t) != 0;
  if (name == "graph")
    return t > ' ' && t < 0x7F;
  if (name == "lower")
    return std::islower(t) != 0;
  if (name == "print")
    return t >= ' ' && t < 0x7F;
  if (name == "punct")
    return std::ispunct(t) != 0;
  if (name == "space")
    return git_space(t);
  if (name == "upper")
    return std::isupper(t) != 0;
  if (name == "xdigit")
    return std::isxdigit(t) != 0;
  return std::nullopt;
}

enum class Wild { Match, NoMatch, AbortAll, AbortToStarStar };

// Stars nest one call deep each; a pattern with more of them than this matches nothing.
constexpr int kMaxStarDepth = 256;

// The pattern and the text, read as C strings are: 0 past the end.
struct Subject {
  std::string_view pat, text;
  bool pathname;
  unsigned char p(std::size_t i) const {
    return i < pat.size() ? static_cast<unsigned char>(pat[i]) : 0;
  }
  unsigned char t(std::size_t i) const {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  }
};

// git's dowild from pattern position `p` and text position `t`; the pattern's own start (for the
// "**" rule) is `p` as given.
Wild dowild(const Subject& s, std::size_t p, std::size_t t, int depth) {
  const std::size_t start = p;
  for (; s.p(p) != 0; ++t, ++p) {
    unsigned char p_ch = s.p(p);
    unsigned char t_ch = s.t(t);
    if (t_ch == 0 && p_ch != '*')
      return Wild::AbortAll;
    switch (p_ch) {
    case '\\':
      // The next character literally; a backslash ending the pattern matches nothing.
      p_ch = s.p(++p);
      [[fallthrough]];
    default:
      if (t_ch != p_ch)
        return Wild::NoMatch;
      continue;
    case '?':
      if (s.pathname && t_ch == '/')
        return Wild::NoMatch;
      continue;
    case '*': {
      if (depth >= kMaxStarDepth)
        return Wild::AbortAll;
      bool match_slash;
      if (s.p(++p) == '*') {
        const bool first = p < start + 2; // no character before the stars
        const std::size_t before = p - 2;
        while (s.p(++p) == '*') {
        }
        if (!s.pathname) {
          match_slash = true;
        } else if ((first || s.p(before) == '/') &&
                   (s.p(p) == 0 || s.p(p) == '/' || (s.p(p) == '\\' && s.p(p + 1) == '/'))) {
          // "**/" may stand for no folder at all.
          if (s.p(p) == '/' && dowild(s, p + 1, t, depth + 1) == Wild::Match)
            return Wild::Match;
          match_slash = true;
        } else {
          match_slash = false;
        }
      } else {
        match_slash = !s.pathname;
      }
      if (s.p(p) == 0) {
        // A trailing "**" matches everything, a trailing "*" what holds no "/".
        if (!match_slash && s.text.find('/', t) != std::string_view::npos)
          return Wild::NoMatch;
        return Wild::Match;
      }
      if (!match_slash && s.p(p) == '/') {
        // One star before a "/" takes the rest of this folder name.
        const std::size_t slash = s.text.find('/', t);
        if (slash == std::string_view::npos)
          return Wild::NoMatch;
        t = slash;
        break; // the "/" is matched by the loop's step
      }
      while (t_ch != 0) {
        // A star followed by a literal can skip ahead to that literal.
        if (!glob_special(s.p(p))) {
          p_ch = s.p(p);
          while ((t_ch = s.t(t)) != 0 && (match_slash || t_ch != '/')) {
            if (t_ch == p_ch)
              break;
            ++t;
          }
          if (t_ch != p_ch)
            return match_slash ? Wild::AbortAll : Wild::AbortToStarStar;
        }
        const Wild matched = dowild(s, p, t, depth + 1);
        if (matched != Wild::NoMatch) {
          if (!match_slash || matched != Wild::AbortToStarStar)
            return matched;
        } else if (!match_slash && t_ch == '/') {
          return Wild::AbortToStarStar;
        }
        t_ch = s.t(++t);
      }
      return Wild::AbortAll;
    }
    case '[': {
      p_ch = s.p(++p);
      if (p_ch == '^')
        p_ch = '!';
      const bool negated = p_ch == '!';
      if (negated)
        p_ch = s.p(++p);
      unsigned char prev_ch = 0;
      bool matched = false;
      // The first character is a member even when it is "]".
      do {
        if (p_ch == 0)
          return Wild::AbortAll;
        if (p_ch == '\\') {
          p_ch = s.p(++p);
          if (p_ch == 0)
            return Wild::AbortAll;
          if (t_ch == p_ch)
            matched = true;
        } else if (p_ch == '-' && prev_ch && s.p(p + 1) && s.p(p + 1) != ']') {
          p_ch = s.p(++p);
          if (p_ch == '\\') {
            p_ch = s.p(++p);
            if (p_ch == 0)
              return Wild::AbortAll;
          }
          if (t_ch <= p_ch && t_ch >= prev_ch)
            matched = true;
          p_ch = 0; // no range starts at the end of one
        } else if (p_ch == '[' && s.p(p + 1) == ':') {
          const std::size_t name_start = p += 2;
          for (; (p_ch = s.p(p)) != 0 && p_ch != ']'; ++p) {
          }
          if (p_ch == 0)
            return Wild::AbortAll;
          if (p == name_start || s.p(p - 1) != ':') {
            // No ":]": the "[" is a member like any other.
            p = name_start - 2;
            p_ch = '[';
            if (t_ch == p_ch)
              matched = true;
            continue;
          }
          const auto in = in_named_class(s.pat.substr(name_start, p - 1 - name_start), t_ch);
          if (!in)
            return Wild::AbortAll;
          if (*in)
            matched = true;
          p_ch = 0;
        } else if (t_ch == p_ch) {
          matched = true;
        }
      } while (prev_ch = p_ch, (p_ch = s.p(++p)) != ']');
      if (matched == negated || (s.pathname && t_ch == '/'))
        return Wild::NoMatch;
      continue;
    }
    }
  }
  return t < s.text.size() ? Wild::NoMatch : Wild::Match;
}

// Where the class starting at `p` (its "[") ends (its "]"), read as dowild reads it; npos when
// the class makes every match abort.
std::size_t class_end(const Subject& s, std::size_t p) {
  unsigned char p_ch = s.p(++p);
  if (p_ch == '^' || p_ch == '!')
    p_ch = s.p(++p);
  unsigned char prev_ch = 0;
  do {
    if (p_ch == 0)
      return std::string_view::npos;
    if (p_ch == '\\') {
      p_ch = s.p(++p);
      if (p_ch == 0)
        return std::string_view::npos;
    } else if (p_ch == '-' && prev_ch && s.p(p + 1) && s.p(p + 1) != ']') {
      p_ch = s.p(++p);
      if (p_ch == '\\') {
        p_ch = s.p(++p);
        if (p_ch == 0)
          return std::string_view::npos;
      }
      p_ch = 0;
    } else if (p_ch == '[' && s.p(p + 1) == ':') {
      const std::size_t name_start = p += 2;
      for (; (p_ch = s.p(p)) != 0 && p_ch != ']'; ++p) {
      }
      if (p_ch == 0)
        return std::string_view::npos;
      if (p == name_start || s.p(p - 1) != ':') {
        p = name_start - 2;
        p_ch = '[';
        continue;
      }
      if (!in_named_class(s.pat.substr(name_start, p - 1 - name_start), 'a'))
        return std::string_view::npos;
      p_ch = 0;
    }
  } while (prev_ch = p_ch, (p_ch = s.p(++p)) != ']');
  return p;
}

// What every text the pattern matches holds: its last byte (-1: any) and the longest run of
// bytes matched one by one. False when the pattern matches nothing.
struct Required {
  int last = -1;
  std::string run;
};

bool required_parts(std::string_view pat, bool pathname, Required& out) {
  const Subject s{pat, {}, pathname};
  std::string run;
  int last = -1;
  const auto wildcard = [&] {
    if (run.size() > out.run.size())
      out.run = run;
    run.clear();
    last = -1;
  };
  const auto literal = [&](unsigned char c) {
    run.push_back(static_cast<char>(c));
    last = c;
  };
  for (std::size_t p = 0; p < pat.size();) {
    const auto c = static_cast<unsigned char>(pat[p]);
    if (c == '\\') {
      if (p + 1 >= pat.size())
        return false;
      literal(static_cast<unsigned char>(pat[p + 1]));
      p += 2;
    } else if (c == '?') {
      wildcard();
      ++p;
    } else if (c == '[') {
      const std::size_t e = class_end(s, p);
      if (e == std::string_view::npos)
        return false;
      wildcard();
      p = e + 1;
    } else if (c == '*') {
      std::size_t q = p;
      while (q < pat.size() && pat[q] == '*')
        ++q;
      // "**/" between separators may match no folder: its "/" is not always in the text.
      if (pathname && q - p >= 2 && (p == 0 || pat[p - 1] == '/') && q < pat.size() &&
          pat[q] == '/')
        ++q;
      wildcard();
      p = q;
    } else {
      literal(c);
      ++p;
    }
  }
  out.last = last;
  if (run.size() > out.run.size())
    out.run = run;
  return true;
}

// git's trimming of a rule's line: trailing spaces go, unless a backslash escapes one.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t last_space = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (last_space == std::string_view::npos)
        last_space = i;
    } else if (line[i] == '\\') {
      if (++i >= line.size())
        return line;
      last_space = std::string_view::npos;
    } else {
      last_space = std::string_view::npos;
    }
  }
  return last_space == std::string_view::npos ? line : line.substr(0, last_space);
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

} // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
  return dowild(Subject{pattern, text, pathname}, 0, 0, 0) == Wild::Match;
}

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules out;
  if (text.starts_with("\xEF\xBB\xBF"))
    text.remove_prefix(3);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos)
      nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty() || line[0] == '#')
      continue;
    if (line.back() == '\r')
      line.remove_suffix(1);
    // Each rule is a C string to git: a NUL ends it.
    if (const std::size_t nul = line.find('\0'); nul != std::string_view::npos)
      line = line.substr(0, nul);
    out.add(trim_trailing_spaces(line));
  }
  out.index_by_last_byte();
  return out;
}

void IgnoreRules::add(std::string_view line) {
  Rule r;
  if (line.starts_with('!')) {
    r.negated = true;
    line.remove_prefix(1);
  }
  if (line.ends_with('/')) {
    r.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty())
    return;
  std::size_t prefix = 0;
  while (prefix < line.size() && !glob_special(static_cast<unsigned char>(line[prefix])))
    ++prefix;
  const bool path = line.find('/') != std::string_view::npos;
  if (path && line[0] == '/') {
    line.remove_prefix(1);
    --prefix;
  }
  Required req;
  if (!path && prefix == line.size()) {
    r.kind = Rule::Kind::Literal;
    req.last = static_cast<unsigned char>(line.back());
  } else if (!path && line[0] == '*' && line.size() > 1 &&
             std::none_of(line.begin() + 1, line.end(),
                          [](char c) { return glob_special(static_cast<unsigned char>(c)); })) {
    r.kind = Rule::Kind::Suffix;
    req.last = static_cast<unsigned char>(line.back());
  } else if (!path) {
    r.kind = required_parts(line, false, req) ? Rule::Kind::Name : Rule::Kind::Never;
  } else {
    r.kind = Rule::Kind::Path;
    r.prefix = static_cast<std::uint32_t>(prefix);
    if (prefix == line.size())
      req.last = line.empty() ? -1 : static_cast<unsigned char>(line.back());
    else if (!required_parts(line.substr(prefix), true, req))
      r.kind = Rule::Kind::Never;
  }
  if (r.kind == Rule::Kind::Never)
    return; // it can decide nothing
  r.begin = static_cast<std::uint32_t>(text_.size());
  r.size = static_cast<std::uint32_t>(line.size());
  text_.append(line);
  r.last = static_cast<std::int16_t>(req.last);
  if (r.kind == Rule::Kind::Name || r.kind == Rule::Kind::Path) {
    r.inner_begin = static_cast<std::uint32_t>(text_.size());
    r.inner_size = static_cast<std::uint32_t>(req.run.size());
    text_.append(req.run);
  }
  rules_.push_back(r);
}

namespace {

constexpr std::size_t kIndexFrom = 8; // rules in a file before the index pays

} // namespace

void IgnoreRules::index_by_last_byte() {
  if (rules_.size() < kIndexFrom)
    return;
  std::vector<std::vector<std::uint32_t>> groups(256);
  for (std::uint32_t i = 0; i < rules_.size(); ++i) {
    if (rules_[i].last >= 0)
      groups[static_cast<std::size_t>(rules_[i].last)].push_back(i);
    else
      any_last_.push_back(i);
  }
  last_start_.push_back(0);
  for (const auto& g : groups) {
    by_last_.insert(by_last_.end(), g.begin(), g.end());
    last_start_.push_back(static_cast<std::uint32_t>(by_last_.size()));
  }
}

bool IgnoreRules::hits(const Rule& r, std::string_view rel, std::string_view name,
                       bool is_dir) const {
  if (r.dir_only && !is_dir)
    return false;
  const std::string_view pat = pattern(r);
  const std::string_view inner = std::string_view(text_).substr(r.inner_begin, r.inner_size);
  switch (r.kind) {
  case Rule::Kind::Literal:
    return name == pat;
  case Rule::Kind::Suffix:
    return name.ends_with(pat.substr(1));
  case Rule::Kind::Name:
    if (!inner.empty() && name.find(inner) == std::string_view::npos)
      return false;
    return wildmatch(pat, name, false);
  case Rule::Kind::Path: {
    // The literal prefix is compared first, and only the rest goes to wildmatch.
    if (r.prefix > rel.size() || rel.substr(0, r.prefix) != pat.substr(0, r.prefix))
      return false;
    const std::string_view rest = rel.substr(r.prefix);
    if (r.prefix == pat.size())
      return rest.empty();
    if (!inner.empty() && rest.find(inner) == std::string_view::npos)
      return false;
    return wildmatch(pat.substr(r.prefix), rest, true);
  }
  case Rule::Kind::Never:
    return false;
  }
  return false;
}

IgnoreMatch IgnoreRules::match(std::string_view rel, std::string_view name, bool is_dir) const {
  const auto outcome = [](const Rule& r) {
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
