// Colour texts: reading (every failure kind with its text) and the lower-case writing.
#include <gtest/gtest.h>

#include "tarn/theme/color.hpp"

namespace tarn::theme {
namespace {

// Flattens a result into one string so that good and bad texts fit in one table. The "err:" prefix
// keeps messages apart from the four decimal channels.
std::string read(std::string_view text) {
  auto c = Color::from_hex(text);
  if (!c)
    return "err:" + c.error().message();
  return std::to_string(c->red) + "," + std::to_string(c->green) + "," + std::to_string(c->blue) +
         "," + std::to_string(c->alpha);
}

TEST(Color, Reading) {
  const std::string bad_digit =
      "err:invalid hex digit in color string: invalid digit found in string";
  // The count appended to this text is in bytes and includes the '#', so "#fff" gives 4.
  const std::string length = "err:hex color must be 7 (#rrggbb) or 9 (#rrggbbaa) characters, got ";
  // The checks run in order: first '#', then length, then digits. The bad-digit rows are therefore
  // all 7 or 9 bytes long, such as '#' plus three two-byte characters. The last row splits its
  // literal because "\xA9234" would be read as one long hex escape.
  const std::pair<std::string_view, std::string> cases[] = {
      {"#Ab12Cd", "171,18,205,255"},
      {"#FFAA00", "255,170,0,255"},
      {"#ffffff00", "255,255,255,0"},
      {"#ffffff80", "255,255,255,128"},
      {"#000000ff", "0,0,0,255"},
      {"", "err:hex color must start with '#'"},
      {"fff", "err:hex color must start with '#'"},
      {" #ffffff", "err:hex color must start with '#'"},
      {"#", length + "1"},
      {"#fff", length + "4"},
      {"#ffffff ", length + "8"},
      {"#ffffffffff", length + "11"},
      {"#GG0000", bad_digit},
      {"#12 456", bad_digit},
      {"#+f+f+f", bad_digit},
      {"#-10000", bad_digit},
      {"#0x1234", bad_digit},
      {"#ffffffg0", bad_digit},
      {"#\xC3\xA9\xC3\xA9\xC3\xA9", bad_digit}, // three two-byte characters
      {"#1\xC3\xA9"
       "234",
       bad_digit}, // a character split across two pairs
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(read(text), want) << text;
  // The length is checked before any digit is read.
  EXPECT_EQ(Color::from_hex("#zz").error().kind(), ColorError::Kind::BadLength);
}

TEST(Color, Writing) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"#FFAA00", "#ffaa00"},     {"#ffaa00ff", "#ffaa00"},   {"#ffffff80", "#ffffff80"},
      {"#ABCDEF", "#abcdef"},     {"#ffffff00", "#ffffff00"}, {"#00000000", "#00000000"},
      {"#0a0B0c0D", "#0a0b0c0d"},
  };
  for (const auto& [text, want] : cases) {
    // An alpha of 255 is dropped on writing, so "#ffaa00ff" comes out as "#ffaa00".
    const Color c = Color::from_hex(text).value();
    EXPECT_EQ(c.to_hex(), want) << text;
    // Nothing is lost by that, because six digits read back with alpha 255.
    EXPECT_EQ(Color::from_hex(c.to_hex()).value(), c) << text;
  }
}

} // namespace
} // namespace tarn::theme
