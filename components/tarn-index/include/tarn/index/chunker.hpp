// The code chunker: cuts a file's text into windows of whole lines (at most 120 lines, at most 64
// windows), ending a window just before a definition where one lies late enough in it.
// Definitions come from tree-sitter for six languages, else from a blank-line and indentation
// heuristic. A pure function of the path's extension and the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/treesitter/treesitter.hpp"

namespace tarn::index {

inline constexpr std::size_t kWindowLines = 120;
inline constexpr std::size_t kEarliestCut = 40;
inline constexpr std::size_t kMaxChunksPerFile = 64;

struct Chunk {
  std::string text; // lines joined by "\n", no final line feed
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0; // inclusive
  bool operator==(const Chunk&) const = default;
};

// Lines split at "\n"; a "\r" right before a "\n" is dropped; a final "\n" starts no line.
std::vector<std::string_view> split_lines(std::string_view text);

// The grammar chosen by the file name's extension (ASCII case-insensitive).
std::optional<treesitter::Grammar> grammar_for_path(std::string_view path);

// Boundaries (0-based line indexes where a chunk may start): from the syntax tree, or nothing
// when the grammar cannot be used or the parse takes longer than two seconds; and from the text
// heuristic.
std::optional<std::vector<std::size_t>> syntax_boundaries(treesitter::Grammar grammar,
                                                          std::string_view text);
std::vector<std::size_t> heuristic_boundaries(const std::vector<std::string_view>& lines);

// Cuts the windows over ascending, repeat-free `boundaries`.
std::vector<Chunk> cut_windows(const std::vector<std::string_view>& lines,
                               const std::vector<std::size_t>& boundaries);

std::vector<Chunk> chunk_file(std::string_view path, std::string_view text);

} // namespace tarn::index
