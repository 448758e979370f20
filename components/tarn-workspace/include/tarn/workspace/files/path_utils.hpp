// Path computations over the text path model: common parent, relative path, joining, parsing,
// shell-style glob matching and the extension category. None touches the file system.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::workspace {

struct ParsedPath {
  std::string dir;
  std::string base;
  std::string ext;
  std::string name;
  bool is_absolute = false;
  std::string normalized;
};

// The longest common leading components; fails with "No paths provided" on an empty list.
std::expected<std::string, std::string> common_parent(const std::vector<std::string>& paths);

// The lexical path from `base` to `target`; "Failed to compute relative path" when none exists.
std::expected<std::string, std::string> relative_path(std::string_view base,
                                                      std::string_view target);

std::string join_paths(std::string_view base, const std::vector<std::string>& segments);

ParsedPath parse_path(std::string_view path);

// Extension and stem of a file name: no extension without a '.' or when the only '.' leads.
struct NameParts {
  std::string_view stem;
  std::string_view ext;
  bool has_ext = false;
};
NameParts split_extension(std::string_view file_name);

// Whole-path match of a shell glob ('?', '*', '**' as a whole component, '[...]', '[!...]');
// '*' crosses separators and '\' matches '/'. A pattern that does not compile matches nothing.
bool glob_match(std::string_view pattern, std::string_view path);

// "rust", "javascript", ... or "unknown", from the lowercased extension of the file name.
std::string ext_category(std::string_view path);

} // namespace tarn::workspace
