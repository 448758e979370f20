// Workspace search and replace. The preview computes, for every match, the whole new text of its
// line; apply re-runs the preview and rewrites each file, but only when every line it would
// change still reads as the search found it (otherwise the file gets an error entry and is left
// as it was). Lines keep their own endings; files are replaced through a temporary file.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "tarn/workspace/search/content_search.hpp"

namespace tarn::workspace {

struct ReplaceEdit {
  std::uint64_t line_number = 0;
  std::uint64_t match_start = 0;
  std::uint64_t match_end = 0;
  std::string original;
  std::string replacement;
};

struct ReplacePreview {
  std::string path;
  std::vector<ReplaceEdit> edits;
};

struct ReplaceResult {
  std::uint32_t files_modified = 0;
  std::uint32_t replacements_made = 0;
  std::vector<std::pair<std::string, std::string>> errors;
};

// The line with every occurrence of the query replaced (the preview's rule for each mode).
// Literal modes only: case-sensitive runs equal to the pattern, or runs whose lower-case form
// equals the pattern's.
std::string replace_literal(std::string_view line, std::string_view pattern, bool case_sensitive,
                            std::string_view replacement);

std::expected<std::vector<ReplacePreview>, WorkspaceError>
replace_preview(const std::string& root, const SearchQuery& query, const std::string& replacement);

// Rewrites the files of a preview of `root` (in its order), each only when all its edited lines
// still read as the preview's `original` texts. Each file is read and replaced beneath the root,
// through the folder the search found it in.
ReplaceResult apply_replace_preview(const std::string& root,
                                    const std::vector<ReplacePreview>& preview);

std::expected<ReplaceResult, WorkspaceError>
replace_apply(const std::string& root, const SearchQuery& query, const std::string& replacement);

} // namespace tarn::workspace
