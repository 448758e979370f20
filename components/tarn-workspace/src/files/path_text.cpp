// The text path model (see path_text.hpp).
#include "tarn/workspace/files/path_text.hpp"

namespace tarn::workspace::text_path {
namespace {

bool is_sep(char c) {
  return c == '\\' || c == '/';
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Length of the text up to the next separator (backslash only when verbatim).
size_t next_component(std::string_view s, bool verbatim) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\\' || (!verbatim && s[i] == '/'))
      return i;
  return s.size();
}

// `len` counts the bytes of the path the prefix takes up, and the parts are views into that path,
// which must outlive them. `kind` reads Disk even when there is no prefix, so test `len` first.
struct Prefix {
  PrefixKind kind = PrefixKind::Disk;
  size_t len = 0; // 0: no prefix
  std::string_view part1, part2;
};

bool is_verbatim(PrefixKind k) {
  return k == PrefixKind::Verbatim || k == PrefixKind::VerbatimDisk || k == PrefixKind::VerbatimUnc;
}

// Recognises the one prefix a path may start with.
Prefix parse_prefix(std::string_view p) {
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    // Tested before UNC, which also starts with two separators. Only backslashes match: "//?/C:/x"
    // falls through and reads as UNC with server "?" and share "C:".
    if (p.starts_with("\\\\?\\")) {
      std::string_view rest = p.substr(4);
      if (rest.starts_with("UNC\\")) {
        std::string_view r = rest.substr(4);
        size_t server = next_component(r, true);
        // The 8 covers `\\?\` and `UNC\`. For `\\?\UNC\srv\pub\x` the length is 8 + 3 = 11, and
        // the share adds 1 + 3 to make 15.
        Prefix out{PrefixKind::VerbatimUnc, 8 + server, r.substr(0, server), {}};
        if (server < r.size()) {
          std::string_view r2 = r.substr(server + 1);
          size_t share = next_component(r2, true);
          out.part2 = r2.substr(0, share);
          out.len += 1 + share;
        }
        return out;
      }
      // The drive must end the text or be followed by a backslash, so `\\?\C:x` becomes a plain
      // Verbatim prefix with the name `C:x`.
      if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':' &&
          (rest.size() == 2 || rest[2] == '\\'))
        return {PrefixKind::VerbatimDisk, 6, rest.substr(0, 1), {}};
      size_t name = next_component(rest, true);
      return {PrefixKind::Verbatim, 4 + name, rest.substr(0, name), {}};
    }
    std::string_view rest = p.substr(2);
    if (rest.size() >= 2 && rest[0] == '.' && is_sep(rest[1])) {
      std::string_view r = rest.substr(2);
      size_t name = next_component(r, false);
      return {PrefixKind::Device, 4 + name, r.substr(0, name), {}};
    }
    size_t server = next_component(rest, false);
    // Both server and share must be non-empty: `\\srv\pub` gives 2 + 3 + 1 + 3 = 9, while `\\srv`
    // and `\\srv\` have no prefix and are later split as a root and a name.
    if (server > 0 && server < rest.size()) {
      std::string_view r2 = rest.substr(server + 1);
      size_t share = next_component(r2, false);
      if (share > 0)
        return {PrefixKind::Unc, 2 + server + 1 + share, rest.substr(0, server),
                r2.substr(0, share)};
    }
    return {};
  }
  if (p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':')
    return {PrefixKind::Disk, 2, p.substr(0, 1), {}};
  return {};
}

// End offset of a component within `path` (its text is a view into it).
size_t end_of(std::string_view path, const Component& c) {
  // Subtracts pointers, so `c` must come from components() run on this same `path`; a view into
  // another string would make the result meaningless.
  return static_cast<size_t>(c.text.data() - path.data()) + c.text.size();
}

} // namespace

// Splits without resolving anything: "a/../b" keeps its Parent part, which validate_user_path
// relies on to find it. The texts are views into `path`, so the result must not outlive it.
std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  Prefix prefix = parse_prefix(path);
  const bool verbatim = prefix.len > 0 && is_verbatim(prefix.kind);
  if (prefix.len > 0)
    out.push_back({ComponentKind::Prefix, path.substr(0, prefix.len), prefix.kind, prefix.part1,
                   prefix.part2});
  std::string_view rest = path.substr(prefix.len);
  // In a verbatim path a slash is an ordinary character, so `\\?\C:\a/b` ends in the single name
  // `a/b`.
  auto sep = [&](char c) { return c == '\\' || (!verbatim && c == '/'); };
  bool rooted = false;
  if (!rest.empty() && sep(rest[0])) {
    out.push_back({ComponentKind::Root, rest.substr(0, 1)});
    rest = rest.substr(1);
    rooted = true;
  } else if (prefix.len > 0 &&
             (prefix.kind == PrefixKind::Unc || prefix.kind == PrefixKind::Device)) {
    // UNC and device prefixes are followed by a root even without a separator.
    out.push_back({ComponentKind::Root, rest.substr(0, 0)});
    rooted = true;
  }
  // A bare drive is the one prefix that does not imply a root: `C:.` keeps its dot as a Current
  // part.
  const bool has_root = rooted || (prefix.len > 0 && prefix.kind != PrefixKind::Disk);
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = start;
    while (end < rest.size() && !sep(rest[end]))
      ++end;
    std::string_view text = rest.substr(start, end - start);
    if (text.empty()) {
      // doubled or trailing separator: dropped
    } else if (text == "..") {
      out.push_back({ComponentKind::Parent, text});
    } else if (text == ".") {
      // A verbatim dot is a literal name. Elsewhere only a leading dot of an unrooted path is
      // kept: "./a" gives Current and "a", while "a/./b" gives just "a" and "b".
      if (verbatim)
        out.push_back({ComponentKind::Normal, text});
      else if (start == 0 && !has_root)
        out.push_back({ComponentKind::Current, text});
    } else {
      out.push_back({ComponentKind::Normal, text});
    }
    if (end >= rest.size())
      break;
    start = end + 1;
  }
  return out;
}

// Root texts are not compared, so "/", `\` and the empty root after a UNC prefix are all equal.
// Names compare byte by byte, with case.
bool component_equal(const Component& a, const Component& b) {
  if (a.kind != b.kind)
    return false;
  switch (a.kind) {
  case ComponentKind::Root:
  case ComponentKind::Current:
  case ComponentKind::Parent:
    return true;
  case ComponentKind::Normal:
    return a.text == b.text;
  case ComponentKind::Prefix:
    if (a.prefix_kind != b.prefix_kind)
      return false;
    // Drive letters match in either case. Reading part1[0] needs no length check, because
    // parse_prefix stores one letter for both drive kinds.
    if (a.prefix_kind == PrefixKind::Disk || a.prefix_kind == PrefixKind::VerbatimDisk)
      return ascii_lower(a.part1[0]) == ascii_lower(b.part1[0]);
    return a.part1 == b.part1 && a.part2 == b.part2;
  }
  return false;
}

bool has_prefix(std::string_view path) {
  return parse_prefix(path).len > 0;
}

// Follows the text model, not POSIX: "/home" and `\a` have no prefix and are not absolute, nor is
// `C:a`, which lacks the separator after the drive.
bool is_absolute(std::string_view path) {
  Prefix prefix = parse_prefix(path);
  if (prefix.len == 0)
    return false;
  if (prefix.kind != PrefixKind::Disk)
    return true;
  return prefix.len < path.size() && is_sep(path[prefix.len]);
}

// Trailing separators do not count, so "a/b/" gives "b"; a path ending in "..", a root or a prefix
// gives none.
std::optional<std::string_view> file_name(std::string_view path) {
  auto parts = components(path);
  if (parts.empty() || parts.back().kind != ComponentKind::Normal)
    return std::nullopt;
  return parts.back().text;
}

std::optional<std::string_view> parent(std::string_view path) {
  auto parts = components(path);
  if (parts.empty())
    return std::nullopt;
  auto last = parts.back().kind;
  if (last == ComponentKind::Prefix || last == ComponentKind::Root)
    return std::nullopt;
  if (parts.size() == 1)
    return path.substr(0, 0);
  // Cuts at the end of the part before the last, not at a separator, so "a//b/" gives "a" and
  // `C:\a` gives `C:\`. A lone name gives an empty view above, not nullopt.
  return path.substr(0, end_of(path, parts[parts.size() - 2]));
}

std::string join(std::string_view path, std::string_view piece) {
  Prefix piece_prefix = parse_prefix(piece);
  // A piece with its own prefix replaces the path entirely, even the drive-relative `C:x`.
  if (piece_prefix.len > 0)
    return std::string(piece);
  Prefix path_prefix = parse_prefix(path);
  if (path_prefix.len > 0 && is_verbatim(path_prefix.kind) && !piece.empty()) {
    // Verbatim paths take no '.' or '..' from the file system, so apply them here.
    auto base = components(path);
    std::vector<Component> out(base.begin(), base.end());
    for (const auto& c : components(piece)) {
      switch (c.kind) {
      case ComponentKind::Root:
        // A rooted piece discards everything but the verbatim prefix, which is the first part.
        out.resize(1);
        out.push_back(c);
        break;
      case ComponentKind::Current:
        break;
      case ComponentKind::Parent:
        // Only names are popped, so ".." stops at the root or prefix: `\\?\C:\a` joined with
        // `..\..\b` gives `\\?\C:\b`.
        if (out.size() > 1 && out.back().kind == ComponentKind::Normal)
          out.pop_back();
        break;
      default:
        out.push_back(c);
      }
    }
    std::string s;
    for (size_t i = 0; i < out.size(); ++i) {
      const auto& c = out[i];
      if (c.kind == ComponentKind::Root) {
        s += '\\';
        continue;
      }
      // A root has already written its own backslash, so a part after it adds none.
      if (i > 0 && out[i - 1].kind != ComponentKind::Root)
        s += '\\';
      s += c.text;
    }
    return s;
  }
  // A rooted piece keeps only the path's prefix: `C:\a` and `\b` give `C:\b`.
  if (!piece.empty() && is_sep(piece[0]))
    return std::string(path.substr(0, path_prefix.len)) + std::string(piece);
  std::string s(path);
  // "C:" and "a" must give `C:a`, relative to the drive; an added backslash would make it
  // absolute.
  const bool drive_alone =
      path_prefix.len == 2 && path.size() == 2 && path_prefix.kind == PrefixKind::Disk;
  // Also runs for an empty piece, so "a" joined with "" gives `a\`.
  if (!path.empty() && !is_sep(path.back()) && !drive_alone)
    s += '\\';
  s += piece;
  return s;
}

// Folds the parts through join, so its rules apply, such as ".." being resolved after a verbatim
// prefix. Roots are passed as a backslash because their text may be "/" or empty: `C:`, root and
// "a" grow from `C:` to `C:\` to `C:\a`.
std::string build(const std::vector<Component>& parts) {
  std::string out;
  for (const auto& c : parts)
    out = join(out, c.kind == ComponentKind::Root ? std::string_view("\\") : c.text);
  return out;
}

} // namespace tarn::workspace::text_path
