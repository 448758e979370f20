// UTF-8 checks shared by every component: strict validity (no overlong forms, no surrogates,
// nothing above U+10FFFF) and lossy decoding that replaces each maximal ill-formed subsequence
// with one U+FFFD.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

bool valid_utf8(std::string_view bytes);
// Byte index where the first ill-formed sequence starts; none for valid text.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);
void append_utf8_lossy(std::string& out, std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

} // namespace tarn
