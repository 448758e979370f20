// Extension text files: validated as UTF-8, one leading byte-order mark removed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tarn/extensions/error.hpp"

namespace tarn::extensions {

// "extension text is not valid UTF-8", caused by the position of the first bad byte.
std::expected<std::string, Error> decode_utf8_text(std::string_view bytes);
// "failed to read {path}", caused by the system's text; then as decode_utf8_text.
std::expected<std::string, Error> read_text_file(const std::filesystem::path& path);

} // namespace tarn::extensions
