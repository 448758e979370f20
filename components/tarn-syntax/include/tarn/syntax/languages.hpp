// The built-in table of language configurations and language detection by path and by the first
// line of a text. The table is built once per process and never changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::syntax {

namespace languages {

struct AutoClosingPair {
  std::string open;
  std::string close;
  std::vector<std::string> not_in; // token classes ("string", "comment") where it does not apply
};

struct LanguageConfig {
  std::string id;
  std::string name;
  std::vector<std::string> extensions; // with the leading dot, exact
  std::vector<std::string> filenames;  // whole names, exact
  std::optional<std::string> line_comment;
  std::optional<std::pair<std::string, std::string>> block_comment;
  std::vector<std::pair<std::string, std::string>> brackets;
  std::vector<AutoClosingPair> auto_closing_pairs;
  std::optional<std::string> first_line_pattern;

  // An entry with every field but the id and name at its default (the three brackets, the five
  // auto-closing pairs, nothing else).
  static LanguageConfig make(std::string id, std::string name);
};

// The 31 entries, in table order (the order of listing and of detection).
const std::vector<LanguageConfig>& builtin_language_configs();

// The first entry with exactly this id, or nullptr.
const LanguageConfig* find_language(std::string_view id);

// The language of a path from its file name alone: "/" and "\" both separate components, byte-exact
// comparisons, extensions before file names within an entry, the earlier entry first.
std::optional<std::string> detect_language_from_path(std::string_view path);

// The language whose first-line pattern matches the first line of `content` (trailing white space
// removed), or none.
std::optional<std::string> detect_language_from_first_line(std::string_view content);

// Path detection on `filename` when given, else first-line detection on `content`; a candidate
// stands only when `supported` (when given) lists it.
std::optional<std::string>
detect_language_from_content(const std::optional<std::string>& filename,
                             const std::optional<std::string>& content,
                             const std::optional<std::vector<std::string>>& supported);

} // namespace languages

using languages::detect_language_from_path;

} // namespace tarn::syntax
