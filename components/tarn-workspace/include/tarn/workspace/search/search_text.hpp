// Byte-level helpers shared by the search units: UTF-8 validation and lossy decoding, the line
// splitting rule of the search (LF ends a line, one CR before it is dropped), and the ordering of
// native paths by their components.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/utf8.hpp"

namespace tarn::workspace {

inline bool is_valid_utf8(std::string_view bytes) {
  return ::tarn::valid_utf8(bytes);
}
using ::tarn::append_utf8_lossy;
using ::tarn::utf8_lossy;

// The lines of a text without their endings: "a\n" is one line, "" none, a lone CR stays.
std::vector<std::string_view> split_lines(std::string_view text);

// One line of a text with the ending it had ("\n", "\r\n" or none for a last line).
struct LineWithEnding {
  std::string_view text;
  std::string_view ending;
};
std::vector<LineWithEnding> split_lines_with_endings(std::string_view text);

// The name components of a native (POSIX) path: empty and non-leading "." texts dropped, a
// leading "/" kept as its own component.
std::vector<std::string_view> native_components(std::string_view path);

// Orders paths by their component lists: the first differing component decides (bytewise), a
// list that is a prefix of the other comes first.
bool path_components_less(std::string_view a, std::string_view b);
bool path_components_equal(std::string_view a, std::string_view b);

// The last normal component of a path, or the whole path when it has none ("/", ".", "a/..").
std::string_view path_file_name(std::string_view path);

} // namespace tarn::workspace
