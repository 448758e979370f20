/*
 * Turns bytes or a whole file into checked UTF-8 text; read_text_file hands its bytes to
 * decode_utf8_text, so both share one set of rules.
 */
#include "tarn/extensions/text.hpp"

#include "tarn/os_error.hpp"
#include "tarn/read_file.hpp"
#include "tarn/utf8.hpp"

namespace tarn::extensions {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

} // namespace

std::expected<std::string, Error> decode_utf8_text(std::string_view bytes) {
  // Checked before the mark is removed, so error offsets count from the start of the input.
  if (!valid_utf8(bytes))
    return std::unexpected(
        Error("extension text is not valid UTF-8", Error(utf8_error(bytes)->description())));
  if (bytes.starts_with(kBom))
    bytes.remove_prefix(kBom.size());
  return std::string(bytes);
}

std::expected<std::string, Error> read_text_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes)
    return std::unexpected(
        Error("failed to read " + path.string(), Error(read_error_text(bytes.error()))));
  return decode_utf8_text(*bytes);
}

} // namespace tarn::extensions
