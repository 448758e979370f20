// Colours: an RGBA value read from "#rrggbb" / "#rrggbbaa" text (either letter case) and written
// back in lower case, with the alpha pair only when the colour is not opaque.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarn::theme {

class ColorError {
public:
  enum class Kind { MissingHash, BadLength, InvalidHexDigit };

  static ColorError missing_hash() { return ColorError(Kind::MissingHash, 0); }
  static ColorError bad_length(std::size_t n) { return ColorError(Kind::BadLength, n); }
  static ColorError invalid_hex_digit() { return ColorError(Kind::InvalidHexDigit, 0); }

  Kind kind() const { return kind_; }
  std::size_t length() const { return length_; } // BadLength: the whole text's byte length
  std::string message() const;

private:
  ColorError(Kind kind, std::size_t length) : kind_(kind), length_(length) {}
  Kind kind_;
  std::size_t length_;
};

struct Color {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;

  static std::expected<Color, ColorError> from_hex(std::string_view text);
  // "#rrggbb", or "#rrggbbaa" when alpha is not 255.
  std::string to_hex() const;

  friend bool operator==(const Color&, const Color&) = default;
};

} // namespace tarn::theme
