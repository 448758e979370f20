// The text path model (see path_text.hpp).
#include "tarn/workspace/path_text.hpp"

namespace tarn::workspace::text_path {
namespace {

bool is_sep(char c) {
  return c == '\\' || c == '/';
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Length of the text up to the next separator (backslash only when verbatim).
size_t next_component(std::string_view s, bool verbatim) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\\' || (!verbatim && s[i] == '/'))
      return i;
  return s.size();
}

// `len` counts characters of the path text. With len 0 the kind is a mere filler (Disk), so test
// the length before the kind.
struct Prefix {
  PrefixKind kind;
  size_t len;
};

// Recognises the one prefix a path may start with; len 0 when there is none.
Prefix parse_prefix(std::string_view p) {
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    std::string_view rest = p.substr(2);
    // Only backslashes introduce a verbatim prefix, and within it a forward slash is an ordinary
    // character.
    if (p.starts_with("\\\\?\\")) {
      rest = p.substr(4);
      if (rest.starts_with("UNC\\")) {
        std::string_view r = rest.substr(4);
        size_t server = next_component(r, true);
        size_t len = 8 + server;
        if (server < r.size()) {
          std::string_view r2 = r.substr(server + 1);
          len += 1 + next_component(r2, true);
        }
        return {PrefixKind::VerbatimUnc, len};
      }
      if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':' &&
          (rest.size() == 2 || rest[2] == '\\'))
        return {PrefixKind::VerbatimDisk, 6};
      return {PrefixKind::Verbatim, 4 + next_component(rest, true)};
    }
    if (rest.size() >= 2 && rest[0] == '.' && is_sep(rest[1])) {
      std::string_view r = rest.substr(2);
      return {PrefixKind::Device, 4 + next_component(r, false)};
    }
    size_t server = next_component(rest, false);
    // Both server and share must be non-empty: \\srv\share gives 2 + 3 + 1 + 5 = 11, while \\srv
    // alone has no prefix and its first separator is read as a root.
    if (server > 0 && server < rest.size()) {
      std::string_view r2 = rest.substr(server + 1);
      size_t share = next_component(r2, false);
      if (share > 0)
        return {PrefixKind::Unc, 2 + server + 1 + share};
    }
    return {PrefixKind::Disk, 0};
  }
  if (p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':')
    return {PrefixKind::Disk, 2};
  return {PrefixKind::Disk, 0};
}

} // namespace

// The components are views into `path`, so its text must outlive them. Here /a//b/ gives the root,
// a and b, and ".." is kept for the caller to resolve.
std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  Prefix prefix = parse_prefix(path);
  bool verbatim = false;
  bool rooted = false;
  if (prefix.len > 0) {
    out.push_back({ComponentKind::Prefix, path.substr(0, prefix.len), prefix.kind});
    verbatim = prefix.kind == PrefixKind::Verbatim || prefix.kind == PrefixKind::VerbatimDisk ||
               prefix.kind == PrefixKind::VerbatimUnc;
  }
  std::string_view rest = path.substr(prefix.len);
  auto sep = [&](char c) { return c == '\\' || (!verbatim && c == '/'); };
  // The root is separate from the prefix: C:\x has both, C:x has the prefix alone.
  if (!rest.empty() && sep(rest[0])) {
    out.push_back({ComponentKind::Root, rest.substr(0, 1)});
    rest = rest.substr(1);
    rooted = true;
  }
  // UNC and device prefixes count as rooted even without a separator after them.
  bool has_root = rooted || (prefix.len > 0 && prefix.kind != PrefixKind::Disk);
  size_t start = 0;
  // The bound includes the end, so an empty rest or a trailing separator gives one last empty
  // piece, which is dropped.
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
      // After a verbatim prefix "." is a plain name. Elsewhere it survives only at the start of an
      // unrooted path: ./a keeps it, a/./b and /./a do not.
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

} // namespace tarn::workspace::text_path
