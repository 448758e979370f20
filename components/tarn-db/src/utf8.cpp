// UTF-8 validity check and lossy decoding.
#include "tarn/db/utf8.hpp"

#include <cstdint>

namespace tarn::db {
namespace {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when there is none.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  auto c = static_cast<std::uint8_t>(s[i]);
  if (c < 0x80)
    return 1;
  std::size_t len;
  std::uint32_t cp;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed, and the bytes past the end are
  // never read.
  if (i + len > n)
    return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto cc = static_cast<std::uint8_t>(s[i + k]);
    if ((cc & 0xC0) != 0x80)
      return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, surrogates and code points above U+10FFFF. E0 80 80 has valid
  // continuation bytes but decodes to 0, which is below 0x800 and so needs no three bytes.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

} // namespace

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = sequence_length(s, i);
    if (len == 0)
      return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = sequence_length(s, i);
    if (len == 0) {
      // Writes U+FFFD and moves on by a single byte, so a cut-off E2 82 becomes two replacement
      // characters and a valid sequence right after a bad byte is still found.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

} // namespace tarn::db
