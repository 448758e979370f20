/*
 * Reduces an extension id to the characters kept() admits, copying their original UTF-8 bytes, and
 * refuses a result that is empty, a lone dot or holds two dots in a row.
 */
#include "tarn/extensions/sanitize.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tarn::extensions {
namespace {

bool kept(UChar32 c) {
  if (c == '-' || c == '.' || c == '_')
    return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
    return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

} // namespace

std::expected<std::string, Error> sanitize_extension_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(id.data());
  const std::int32_t n = static_cast<std::int32_t>(id.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT sets c negative for ill-formed bytes, which are dropped too.
    if (c >= 0 && kept(c))
      out.append(id.substr(start, i - start));
  }
  // Tested after filtering because dropped characters can bring dots together: "a./.b" becomes
  // "a..b".
  if (out.empty() || out == "." || out.find("..") != std::string::npos)
    return std::unexpected(Error("invalid extension id: " + std::string(id)));
  return out;
}

} // namespace tarn::extensions
