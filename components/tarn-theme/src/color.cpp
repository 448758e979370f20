// Colour text reading and writing.
#include "tarn/theme/color.hpp"

namespace tarn::theme {

namespace {

// Upper and lower case letters give the same value, so 'a' and 'A' are both 10. Any other
// character gives -1, which no real digit can yield.
int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Two hexadecimal digits, high first; no sign, no space, no other byte.
bool read_pair(std::string_view text, std::size_t at, std::uint8_t& out) {
  const int hi = hex_value(text[at]);
  const int lo = hex_value(text[at + 1]);
  if (hi < 0 || lo < 0)
    return false;
  // Both digits are in 0..15 here, so the result lies in 0..255 and fits the byte: "CE" gives 12 *
  // 16 + 14 = 206.
  out = static_cast<std::uint8_t>(hi * 16 + lo);
  return true;
}

void append_pair(std::string& out, std::uint8_t v) {
  constexpr char kDigits[] = "0123456789abcdef";
  out.push_back(kDigits[v >> 4]);
  out.push_back(kDigits[v & 15]);
}

} // namespace

std::string ColorError::message() const {
  switch (kind_) {
  case Kind::MissingHash:
    return "hex color must start with '#'";
  case Kind::BadLength:
    return "hex color must be 7 (#rrggbb) or 9 (#rrggbbaa) characters, got " +
           std::to_string(length_);
  case Kind::InvalidHexDigit:
    return "invalid hex digit in color string: invalid digit found in string";
  }
  return {};
}

std::expected<Color, ColorError> Color::from_hex(std::string_view text) {
  if (text.empty() || text[0] != '#')
    return std::unexpected(ColorError::missing_hash());
  const std::size_t n = text.size();
  if (n != 7 && n != 9)
    return std::unexpected(ColorError::bad_length(n));
  Color c;
  // read_pair relies on the length check above for both digits of each pair to exist.
  if (!read_pair(text, 1, c.red) || !read_pair(text, 3, c.green) || !read_pair(text, 5, c.blue))
    return std::unexpected(ColorError::invalid_hex_digit());
  if (n == 9 && !read_pair(text, 7, c.alpha))
    return std::unexpected(ColorError::invalid_hex_digit());
  return c;
}

std::string Color::to_hex() const {
  std::string out;
  out.reserve(9);
  out.push_back('#');
  append_pair(out, red);
  append_pair(out, green);
  append_pair(out, blue);
  // Full opacity is left out, and digits are written in lower case: "#1F1F1F" with alpha 255 comes
  // back as "#1f1f1f", while alpha 64 adds "40" at the end.
  if (alpha != 255)
    append_pair(out, alpha);
  return out;
}

} // namespace tarn::theme
