// UTF-8 and line helpers of the search units.
#include "tarn/workspace/search/search_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tarn::workspace {

// Cuts text into lines and paths into components, as views into the caller's buffer, which must
// outlive them. Line splitting has one scanner, whose endings split_lines drops. Path order,
// equality and file name all go through native_components, so they agree on what a component is.
std::vector<LineWithEnding> split_lines_with_endings(std::string_view text) {
  std::vector<LineWithEnding> lines;
  std::size_t pos = 0;
  // Text ending in '\n' gives no empty last line, and empty text gives none.
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back({text.substr(pos), {}});
      break;
    }
    std::size_t end = nl;
    // "a\r\n" splits into "a" and "\r\n"; the bound stops a leading '\n' from reading before the
    // text.
    if (end > pos && text[end - 1] == '\r')
      --end;
    lines.push_back({text.substr(pos, end - pos), text.substr(end, nl + 1 - end)});
    pos = nl + 1;
  }
  return lines;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (const auto& l : split_lines_with_endings(text))
    out.push_back(l.text);
  return out;
}

// "/a//./b/" gives "/", "a", "b"; a leading "." stays, and ".." is never resolved.
std::vector<std::string_view> native_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back(path.substr(0, 1));
    i = 1;
  }
  bool first = out.empty();
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos)
      j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && !(part == "." && !first))
      out.push_back(part);
    if (!part.empty())
      first = false;
    i = j + 1;
  }
  return out;
}

// By component, "a/b" sorts before "a-b", though '-' is below '/' as a byte.
bool path_components_less(std::string_view a, std::string_view b) {
  auto ca = native_components(a), cb = native_components(b);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

bool path_components_equal(std::string_view a, std::string_view b) {
  return native_components(a) == native_components(b);
}

std::string_view path_file_name(std::string_view path) {
  auto parts = native_components(path);
  if (parts.empty())
    return path;
  std::string_view last = parts.back();
  // "a/b/." gives "b", but "a/.." comes back whole.
  if (last == "/" || last == "." || last == "..")
    return path;
  return last;
}

} // namespace tarn::workspace
