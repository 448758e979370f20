// Folding ranges and bracket pairs (see editor.hpp).
#include "tarn/syntax/editor.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "tarn/text/unicode.hpp"

namespace tarn::syntax::editor {
namespace {

// The indentation in characters, or none for a blank line.
std::optional<std::uint32_t> indentation(std::string_view line) {
  std::uint32_t count = 0;
  char32_t cp;
  for (std::size_t i = 0; i < line.size();) {
    i += text::decode_char_at(line, i, cp);
    if (!text::is_white_space(cp))
      return count;
    ++count;
  }
  return std::nullopt;
}

std::uint32_t clamp_u32(std::size_t n) {
  return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
}

} // namespace

std::vector<FoldingRange> compute_folding_ranges(std::string_view content) {
  std::vector<FoldingRange> out;
  std::vector<std::pair<std::uint32_t, std::size_t>> open; // (indentation, line)
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < content.size()) {
    auto nl = content.find('\n', pos);
    std::string_view line =
        content.substr(pos, (nl == std::string_view::npos ? content.size() : nl) - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    pos = nl == std::string_view::npos ? content.size() : nl + 1;
    if (const auto d = indentation(line)) {
      while (!open.empty() && open.back().first >= *d) {
        const auto start = open.back().second;
        open.pop_back();
        if (line_no - 1 > start)
          out.push_back({clamp_u32(start), clamp_u32(line_no - 1), std::nullopt});
      }
      open.emplace_back(*d, line_no);
    }
    ++line_no;
  }
  if (line_no > 0) {
    const auto last = line_no - 1;
    while (!open.empty()) {
      const auto start = open.back().second;
      open.pop_back();
      if (last > start)
        out.push_back({clamp_u32(start), clamp_u32(last), std::nullopt});
    }
  }
  // Each line opens at most one region, so start lines are distinct.
  std::stable_sort(out.begin(), out.end(), [](const FoldingRange& a, const FoldingRange& b) {
    return a.start_line < b.start_line;
  });
  return out;
}

std::vector<BracketPair> compute_bracket_pairs(std::string_view content) {
  // Brackets are ASCII and no byte of a multi-byte UTF-8 sequence is, so walking bytes visits the
  // same brackets in the same order as walking characters.
  std::vector<BracketPair> out;
  std::size_t depth = 0; // size of the stack of expected closers
  // For each closer kind, the stack positions that hold it, ascending: the nearest entry equal to
  // a closer is the back of its list, found in O(1).
  std::array<std::vector<std::size_t>, 3> where;
  const auto kind_of = [](char c) { return c == ')' ? 0 : c == ']' ? 1 : 2; };
  for (const char ch : content) {
    char closer;
    switch (ch) {
    case '(':
      closer = ')';
      break;
    case '[':
      closer = ']';
      break;
    case '{':
      closer = '}';
      break;
    case ')':
    case ']':
    case '}': {
      auto& list = where[kind_of(ch)];
      if (list.empty())
        continue; // no open bracket expects it
      const auto cut = list.back();
      depth = cut;
      for (auto& l : where)
        while (!l.empty() && l.back() >= cut)
          l.pop_back();
      continue;
    }
    default:
      continue;
    }
    out.push_back(
        {static_cast<char32_t>(ch), static_cast<char32_t>(closer), clamp_u32(depth), depth % 6u});
    where[kind_of(closer)].push_back(depth);
    ++depth;
  }
  return out;
}

} // namespace tarn::syntax::editor
