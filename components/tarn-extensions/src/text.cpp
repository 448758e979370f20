#include "tarn/extensions/text.hpp"

#include "tarn/os_error.hpp"
#include "tarn/read_file.hpp"
#include "tarn/utf8.hpp"

namespace tarn::extensions {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Where the first ill-formed sequence starts and how it fails.
std::string utf8_cause(std::string_view bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      need = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      need = 2;
      lo = b == 0xe0 ? 0xa0 : 0x80;
      hi = b == 0xed ? 0x9f : 0xbf;
    } else if (b >= 0xf0 && b <= 0xf4) {
      need = 3;
      lo = b == 0xf0 ? 0x90 : 0x80;
      hi = b == 0xf4 ? 0x8f : 0xbf;
    }
    if (need == 0)
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n)
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xbf))
        return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " +
               std::to_string(i);
    }
    i += need + 1;
  }
  return "invalid utf-8";
}

} // namespace

std::expected<std::string, Error> decode_utf8_text(std::string_view bytes) {
  if (!valid_utf8(bytes))
    return std::unexpected(Error("extension text is not valid UTF-8", Error(utf8_cause(bytes))));
  if (bytes.starts_with(kBom))
    bytes.remove_prefix(kBom.size());
  return std::string(bytes);
}

std::expected<std::string, Error> read_text_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes)
    return std::unexpected(
        Error("failed to read " + path.string(), Error(os_error_text(bytes.error()))));
  return decode_utf8_text(*bytes);
}

} // namespace tarn::extensions
