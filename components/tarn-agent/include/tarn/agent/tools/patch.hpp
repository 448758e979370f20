// Applying a unified diff written by a language model to one text: headers and prose outside
// hunks are ignored, line numbers are only a hint (each hunk is found by its content, nearest to
// the stated line), whitespace differences are forgiven in two steps, and the text keeps its own
// line endings. Every hunk applies or nothing does. Pure; no file access.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::agent {

struct PatchedText {
  std::string text;
  std::uint64_t hunks = 0;
};

// The patched text and the number of hunks, or the error text for the model.
std::expected<PatchedText, std::string> apply_unified_diff(std::string_view text,
                                                           std::string_view patch);

// Whether `old_lines` equal the lines from `pos` on: byte for byte or, line by line, after
// trimming trailing white space (`lenient` false) or white space at both ends (`lenient` true).
bool lines_match_at(const std::vector<std::string_view>& lines, std::size_t pos,
                    const std::vector<std::string>& old_lines, bool lenient);

} // namespace tarn::agent
