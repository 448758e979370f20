// Reads a whole file into memory.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tarn {

// The file's bytes, or the errno of the failing open or read (EINVAL for a path holding a NUL
// byte, which is never opened).
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

} // namespace tarn
