// The code chunker: boundaries from tree-sitter or a text heuristic, then windows of lines.
#include "tarn/index/chunker.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>

namespace tarn::index {
namespace {

using treesitter::Grammar;

// A parse that has not finished after this long yields no tree, and the text heuristic cuts the
// file instead. Ordinary files of the scan's size limit parse in milliseconds; error recovery on
// hostile text (a TypeScript file of 32 KiB of quotes) takes minutes and would stall the build.
constexpr auto kParseBudget = std::chrono::seconds(2);

std::vector<std::string_view> boundary_kinds(Grammar grammar) {
  switch (grammar) {
  case Grammar::rust:
    return {"function_item", "impl_item", "struct_item",     "enum_item",
            "trait_item",    "mod_item",  "macro_definition"};
  case Grammar::typescript:
  case Grammar::tsx:
    return {"function_declaration", "generator_function_declaration",
            "class_declaration",    "abstract_class_declaration",
            "method_definition",    "interface_declaration",
            "enum_declaration"};
  case Grammar::javascript:
    return {"function_declaration", "generator_function_declaration", "class_declaration",
            "method_definition"};
  case Grammar::python:
    return {"function_definition", "class_definition"};
  case Grammar::go:
    return {"function_declaration", "method_declaration", "type_declaration"};
  }
  return {};
}

// Decodes the line as UTF-8 and tests Unicode white space, so a line holding just a no-break space
// is blank, as is an empty one. A malformed sequence decodes to a negative value and counts as
// text.
bool is_blank(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(line.data()), i, line.size(), c);
    if (c < 0 || !u_isUWhiteSpace(c))
      return false;
  }
  return true;
}

} // namespace

// The views point into `text`, which must outlive them. "a\r\n\nb" gives "a", "" and "b"; "a\n"
// gives "a" alone; an empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    // One carriage return is dropped at most, and an unterminated last line, handled above, keeps
    // its own.
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::optional<Grammar> grammar_for_path(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden file rather than an extension: ".go" gets no grammar, while
  // "x.test.TS" is looked up as "ts".
  if (dot == std::string_view::npos || dot == 0)
    return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  static const std::array<std::pair<std::string_view, Grammar>, 12> table{{
      {"rs", Grammar::rust},
      {"ts", Grammar::typescript},
      {"mts", Grammar::typescript},
      {"cts", Grammar::typescript},
      {"tsx", Grammar::tsx},
      {"js", Grammar::javascript},
      {"mjs", Grammar::javascript},
      {"cjs", Grammar::javascript},
      {"jsx", Grammar::javascript},
      {"py", Grammar::python},
      {"pyi", Grammar::python},
      {"go", Grammar::go},
  }};
  for (const auto& [e, g] : table)
    if (e == ext)
      return g;
  return std::nullopt;
}

// An empty optional and a result of just {0} differ: the first sends chunk_file to the heuristic,
// the second means the tree held no listed definition and is used as it is. Rows count line feeds,
// as split_lines does, so they index its lines directly.
std::optional<std::vector<std::size_t>> syntax_boundaries(Grammar grammar, std::string_view text) {
  treesitter::Parser parser = treesitter::make_parser();
  if (!parser || !ts_parser_set_language(parser.get(), treesitter::language(grammar)))
    return std::nullopt;
  treesitter::Budget budget(kParseBudget);
  treesitter::Tree tree = budget.parse(parser.get(), text);
  if (!tree)
    return std::nullopt;
  const std::vector<std::string_view> kinds = boundary_kinds(grammar);
  std::vector<std::size_t> out{0};
  // Pre-order over every node below the root (the root itself is never tested). The walk keeps
  // its own depth: asking the cursor for it costs the depth at every step, which a deeply nested
  // file turns into quadratic time.
  TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree.get()));
  std::size_t depth = 0;
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    depth = 1;
    while (true) {
      TSNode node = ts_tree_cursor_current_node(&cursor);
      std::string_view type = ts_node_type(node);
      // A match does not stop the descent, so methods inside a class or impl add boundaries of
      // their own.
      if (std::find(kinds.begin(), kinds.end(), type) != kinds.end())
        out.push_back(ts_node_start_point(node).row);
      if (ts_tree_cursor_goto_first_child(&cursor)) {
        ++depth;
        continue;
      }
      bool more = false;
      // Climbs until some ancestor has a next sibling. Each step up lowers `depth`; reaching 0
      // means the cursor is back on the root, and the walk ends there.
      while (true) {
        if (ts_tree_cursor_goto_next_sibling(&cursor)) {
          more = true;
          break;
        }
        if (!ts_tree_cursor_goto_parent(&cursor) || --depth == 0)
          break;
      }
      if (!more)
        break;
    }
  }
  // The cursor is a plain C struct with its own storage, so it has to be released by hand, while
  // the tree it walks is still alive.
  ts_tree_cursor_delete(&cursor);
  // cut_windows searches this list by bisection and needs it ascending. Repeats arise when two
  // definitions start on one row, or when one starts on row 0, which is already listed.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A boundary is a non-blank line that follows a blank one or returns to column 0 from an indented
// line. For "def f():", "  x", "g()" the result is {0, 2}. A closing brace at column 0 after an
// indented body counts too.
std::vector<std::size_t> heuristic_boundaries(const std::vector<std::string_view>& lines) {
  std::vector<std::size_t> out{0};
  bool prev_blank = true;
  std::size_t last_indent = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (is_blank(line)) {
      prev_blank = true;
      continue;
    }
    std::size_t indent = 0;
    for (char c : line) {
      if (c == ' ')
        indent += 1;
      else if (c == '\t')
        indent += 4;
      else
        break;
    }
    if (i >= 1 && (prev_blank || (indent == 0 && last_indent > 0)))
      out.push_back(i);
    prev_blank = false;
    last_indent = indent;
  }
  return out;
}

// Windows are contiguous and never overlap. Lines left over once the chunk limit is reached are
// dropped: 64 full windows cover 7680 lines, and fewer when windows end early.
std::vector<Chunk> cut_windows(const std::vector<std::string_view>& lines,
                               const std::vector<std::size_t>& boundaries) {
  std::vector<Chunk> chunks;
  const std::size_t n = lines.size();
  std::size_t start = 0;
  while (start < n && chunks.size() < kMaxChunksPerFile) {
    std::size_t end = std::min(start + kWindowLines, n);
    // A remainder of at most 120 lines becomes the last window whole, even if a boundary lies
    // inside it. With 300 lines and boundaries {0, 100, 130}, the first window ends at 100; the
    // second would end at 220, and 130 is not past 140, so it stays 220; the third takes the rest.
    if (start + kWindowLines < n) {
      // The largest boundary b with start + 40 < b <= end.
      auto it = std::upper_bound(boundaries.begin(), boundaries.end(), end);
      // The strict comparison makes a shortened window at least 41 lines long, so `start` moves
      // forward on every pass and the loop ends.
      if (it != boundaries.begin() && *std::prev(it) > start + kEarliestCut)
        end = *std::prev(it);
    }
    Chunk chunk;
    for (std::size_t i = start; i < end; ++i) {
      if (i > start)
        chunk.text += '\n';
      chunk.text += lines[i];
    }
    // Turns the 0-based half-open range into 1-based inclusive lines: [100, 220) becomes 101 to
    // 220.
    chunk.start_line = static_cast<std::uint32_t>(start + 1);
    chunk.end_line = static_cast<std::uint32_t>(end);
    chunks.push_back(std::move(chunk));
    start = end;
  }
  return chunks;
}

std::vector<Chunk> chunk_file(std::string_view path, std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  if (lines.empty())
    return {};
  std::optional<std::vector<std::size_t>> boundaries;
  if (auto grammar = grammar_for_path(path))
    boundaries = syntax_boundaries(*grammar, text);
  // Reached for an unknown extension as well as for a parse that gave no tree.
  if (!boundaries)
    boundaries = heuristic_boundaries(lines);
  return cut_windows(lines, *boundaries);
}

} // namespace tarn::index
