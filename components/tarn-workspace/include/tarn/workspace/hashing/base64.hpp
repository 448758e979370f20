// Base64 in the standard and URL-safe alphabets of RFC 4648: padded output, strict input
// (alphabet characters only, canonical padding, zero trailing bits).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::workspace {

enum class Base64Alphabet { standard, url_safe };

std::string base64_encode(std::span<const std::uint8_t> data, Base64Alphabet alphabet);

// Error: the codec message ("Invalid symbol 10, offset 4.", "Invalid padding", ...).
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text,
                                                                    Base64Alphabet alphabet);

} // namespace tarn::workspace
