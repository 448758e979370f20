// fetch_url's byte-array reply against the general JSON writer, over every byte value.
#include <gtest/gtest.h>

#include "codecs/reply.hpp"

namespace {

using tarn::app::reply_bytes;

TEST(ReplyBytes, EveryByteValueMatchesTheWriter) {
  std::string all;
  // The counter is an int: an unsigned char would wrap before 256 and the loop would never end.
  // Values from 128 up turn negative where char is signed, yet must come out as 128 to 255.
  for (int v = 0; v < 256; ++v)
    all.push_back(static_cast<char>(v));
  std::string expected = "[";
  for (int v = 0; v < 256; ++v)
    expected += (v ? "," : "") + std::to_string(v);
  expected += "]";
  EXPECT_EQ(reply_bytes(all), expected);
}

// The NUL input is built from a count, since a string made from a plain literal stops at its first
// NUL.
TEST(ReplyBytes, EdgeCases) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "[]"},
      {std::string(1, '\0'), "[0]"},
      {"\xff", "[255]"},
      {std::string("\xff\xff\xff", 3), "[255,255,255]"},
      {"\x09\x0a\x63\x64", "[9,10,99,100]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reply_bytes(c.in), c.out) << c.out;
}

} // namespace
