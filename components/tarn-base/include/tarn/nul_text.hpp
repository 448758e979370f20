// Texts that cross into the operating system or a C library as C strings. A C string ends at its
// first NUL byte, so such a text holding one would reach the other side cut short: a different
// file, folder, key or program than the one every check above looked at. These texts are refused
// whole before anything is opened or run.
#pragma once

#include <string_view>

namespace tarn {

// The cause for a path, file name or folder holding a NUL byte.
inline constexpr std::string_view kPathNulText = "path must not contain NUL bytes";
// The cause for any other text (a key, a name, a program or argument) holding a NUL byte.
inline constexpr std::string_view kNulByteText = "nul byte found in provided data";

inline bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

} // namespace tarn
