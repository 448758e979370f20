// Numbers and strings read from text: the word-at-a-time paths (taken when enough bytes follow)
// and the byte-by-byte paths (near the end of the text) must give the same answers.
#include "tarn/json/read.hpp"
#include "tarn/json/record.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace tarn::json;

// Gives the error message, or the type name, a space and the dumped value, such as "number 12".
// The tests below cut at that first space to get the value alone.
std::string outcome(std::string_view text) {
  auto v = parse(text);
  if (!v)
    return v.error().message();
  return std::string(v->type_name()) + " " + v->dump();
}

// Digit counts on both sides of the eight-byte word, and the limits of 32-bit and 64-bit integers
// with their neighbours just outside, along with signs, fractions and exponents.
const char* const kNumbers[] = {"0",
                                "7",
                                "10",
                                "99",
                                "123",
                                "1000000",
                                "1234567",
                                "12345678",
                                "123456789",
                                "9999999",
                                "4294967295",
                                "4294967296",
                                "18446744073709551615",
                                "18446744073709551616",
                                "123456789012345678901234",
                                "-1",
                                "-0",
                                "-7654321",
                                "-9223372036854775808",
                                "-9223372036854775809",
                                "0.5",
                                "1.25",
                                "1234567.5",
                                "12e3",
                                "7E2",
                                "1e-2",
                                "0e0",
                                "-0.0",
                                "120",
                                "1020304",
                                "9876543210"};

TEST(NumberText, SameValueWhateverFollows) {
  for (const char* n : kNumbers) {
    SCOPED_TRACE(n);
    // With no byte after the number, this is the reference the padded and bracketed forms are
    // compared with.
    const std::string alone = outcome(n);
    // Ten spaces leave more than a whole eight-byte word to load, even after a single digit.
    EXPECT_EQ(outcome(std::string(n) + "          "), alone);
    // Dropping the type name turns "number 12" into "12", so the expected text here is "array
    // [12]".
    EXPECT_EQ(outcome("[" + std::string(n) + "]"),
              "array [" + alone.substr(alone.find(' ') + 1) + "]");
    EXPECT_EQ(outcome("[" + std::string(n) + ",0]          "),
              "array [" + alone.substr(alone.find(' ') + 1) + ",0]");
  }
}

TEST(NumberText, IntegersMatchTheirDigits) {
  // Every length up to 20 digits, starting with each digit, with and without bytes after it.
  for (int len = 1; len <= 20; ++len) {
    for (char lead = '1'; lead <= '9'; ++lead) {
      std::string digits(static_cast<std::size_t>(len), '0');
      digits[0] = lead;
      // Mixes the digits so that a swapped or lost one shows. For length 4 and lead '1' (code 49)
      // the sums are 56, 63 and 70, which gives 1630.
      for (int i = 1; i < len; ++i)
        digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + (i * 7 + lead) % 10);
      std::uint64_t want = 0;
      // std::from_chars supplies the expected value independently of the reader. At 20 digits only
      // the lead 1 still fits in 64 bits; leads 2 to 9 report an error here and skip the integer
      // checks.
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), want);
      SCOPED_TRACE(digits);
      const std::string alone = outcome(digits);
      EXPECT_EQ(outcome(digits + "          "), alone);
      if (ec != std::errc())
        continue; // beyond 64 bits: a float, checked above against the short form
      EXPECT_EQ(alone, "number " + digits);
      // The same digits are read once before a comma and once before the closing bracket.
      auto list = from_text<std::vector<std::uint64_t>>("[" + digits + "," + digits + "]        ");
      ASSERT_TRUE(list);
      EXPECT_EQ(*list, (std::vector<std::uint64_t>{want, want}));
      auto one = from_text<std::uint64_t>(digits + "         ");
      ASSERT_TRUE(one);
      EXPECT_EQ(*one, want);
    }
  }
}

TEST(NumberText, MalformedNumbersFailAlike) {
  // Padded so that the eight-byte path sees them; the byte-by-byte reader gives these texts.
  const std::pair<const char*, const char*> cases[] = {
      {"[01]        ", "invalid number at line 1 column 3"},
      {"[-01]        ", "invalid number at line 1 column 4"},
      {"[00000000001]", "invalid number at line 1 column 3"},
      {"[1.]        ", "invalid number at line 1 column 4"},
      {"[1.e5]        ", "invalid number at line 1 column 4"},
      {"[1e]        ", "invalid number at line 1 column 4"},
      {"[1234567a]  ", "expected `,` or `]` at line 1 column 9"},
      {"[-]         ", "invalid number at line 1 column 3"},
  };
  // The column tells where reading stopped: in "[1234567a]" the seven digits fill columns 2 to 8
  // and form a number, so the complaint is about the separator at column 9.
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome(text), want);
  }
}

TEST(NumberText, TypedIntegersCheckTheirRange) {
  EXPECT_EQ(from_text<std::vector<std::uint32_t>>("[0,4294967295,7]          ").value(),
            (std::vector<std::uint32_t>{0, 4294967295u, 7}));
  // A range error is placed at the last digit of the number, hence column 10 for ten digits and
  // column 3 for 256.
  EXPECT_EQ(from_text<std::uint32_t>("4294967296          ").error().message(),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(from_text<std::uint8_t>("256       ").error().message(),
            "invalid value: integer `256`, expected u8 at line 1 column 3");
  // The column counts from the start of the text, not of the element: the 5 of 2.5 is the sixth
  // character.
  EXPECT_EQ(from_text<std::vector<std::uint16_t>>("[1,2.5]        ").error().message(),
            "invalid type: floating point `2.5`, expected u16 at line 1 column 6");
}

TEST(NumberText, StringsAcrossTheWordBoundary) {
  // Stops (quote, escape, control, non-ASCII) at every place in and around a 16-byte word.
  for (std::size_t at = 0; at < 40; ++at) {
    std::string plain(40, 'a');
    for (const std::string& stop :
         {std::string("\\n"), std::string("\xce\xbb"), std::string("\\u00e9"), std::string("\"")}) {
      SCOPED_TRACE(std::to_string(at) + " " + stop);
      // The stop is inserted, not written over a letter, so 40 letters remain around it and some
      // always follow it.
      std::string body = plain.substr(0, at) + stop + plain.substr(at);
      // Only the two backslash escapes change when read; the raw two-byte character comes through
      // as it is.
      std::string want = plain.substr(0, at) +
                         (stop == "\\n"       ? "\n"
                          : stop == "\\u00e9" ? "\xc3\xa9"
                                              : stop) +
                         plain.substr(at);
      if (stop == "\"") {
        // The string ends at the quote; what follows is trailing.
        auto v = parse("\"" + body + "\"");
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().cause, "trailing characters");
        // The opening quote is column 1 and the inner quote column at + 2, so the first trailing
        // letter is at + 3; with at = 0 that is column 3.
        EXPECT_EQ(v.error().column, at + 3);
        continue;
      }
      // The same body is read as an element of a parsed value and then, below, directly into a
      // std::string.
      auto v = parse("[\"" + body + "\"]");
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ((*v)[0].get<std::string>(), want);
      auto s = from_text<std::string>("\"" + body + "\"");
      ASSERT_TRUE(s);
      EXPECT_EQ(*s, want);
    }
    std::string with_control = std::string(40, 'a');
    // Overwrites one letter, so the length stays 40. The error names the control byte itself, at +
    // 2 once the opening quote is counted.
    with_control[at] = '\x01';
    auto bad = parse("\"" + with_control + "\"");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(at + 2));
    std::string with_bad_utf8 = std::string(40, 'a');
    with_bad_utf8[at] = '\xff';
    auto bad8 = parse("\"" + with_bad_utf8 + "\"");
    ASSERT_FALSE(bad8);
    // The column does not depend on at: bad UTF-8 is reported at the closing quote, after the
    // opening quote and 40 bytes.
    EXPECT_EQ(bad8.error().message(), "invalid unicode code point at line 1 column 42");
  }
}

// A list of integers read into std::vector<uint16_t> (which takes the block-at-a-time path) and
// into std::vector<std::optional<uint16_t>> (which reads element by element): the same values or
// the same error, for texts without null.
template <class List> std::string list_outcome(const std::string& text) {
  auto list = from_text<List>(text);
  if (!list)
    return list.error().message();
  std::string out;
  for (const auto& e : *list) {
    // Picks plain integers or optionals at compile time. The dereference in the other branch needs
    // a value to be present, so a null in the text would break it.
    if constexpr (std::is_integral_v<std::decay_t<decltype(e)>>)
      out += std::to_string(e) + " ";
    else
      out += std::to_string(*e) + " ";
  }
  return out;
}

TEST(NumberText, IntegerListsReadLikeElementByElement) {
  // The order matters: the picks below take indexes 20 to 23, the short numbers 1, 23, 456 and 8,
  // nine times in ten, and otherwise any of the 24 entries. Change those constants along with the
  // list.
  const char* const kElements[] = {"0",         "7",           "42",  "255", "9999", "65535",
                                   "65536",     "01",          "007", "1.5", "2e3",  "3E1",
                                   "-3",        "\"x\"",       "",    " 5",  "6 ",   "12345678",
                                   "123456789", "99999999999", "1",   "23",  "456",  "8"};
  // A fixed seed, and plain remainders instead of library distributions, make the same texts on
  // each run.
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text = "[";
    const int count = static_cast<int>(rng() % 40);
    // Mostly short plain numbers, so that long runs cross the 16-byte blocks at every offset.
    for (int i = 0; i < count; ++i) {
      if (i > 0)
        text += rng() % 50 == 0 ? ", " : ",";
      const auto pick = rng() % 100;
      text += pick < 90 ? kElements[20 + pick % 4] : kElements[rng() % 24];
    }
    // One text in twenty each gets a trailing comma, a space before the bracket, or no bracket at
    // all.
    const auto end = rng() % 20;
    text += end == 0 ? ",]" : end == 1 ? " ]" : end == 2 ? "" : "]";
    // Zero to 19 spaces vary how many bytes remain after the list, and so how close to the end of
    // the text its last elements lie.
    text += std::string(rng() % 20, ' ');
    SCOPED_TRACE(text);
    ASSERT_EQ(list_outcome<std::vector<std::uint16_t>>(text),
              list_outcome<std::vector<std::optional<std::uint16_t>>>(text));
  }
}

TEST(NumberText, LongIntegerListsKeepEveryValue) {
  // Every value of u8 and then one too many, across the blocks: the first value out of range is
  // the error, at its own position.
  std::string text = "[";
  // The bracket stays open here, so the same text can be closed for the good case and extended for
  // the failing one.
  std::vector<std::uint8_t> want;
  for (int n = 0; n <= 255; ++n) {
    text += (n > 0 ? "," : "") + std::to_string(n);
    want.push_back(static_cast<std::uint8_t>(n));
  }
  EXPECT_EQ(from_text<std::vector<std::uint8_t>>(text + "]").value(), want);
  // After the existing text come a comma and then 256 in columns size + 2 to size + 4; the error
  // points at its last digit.
  EXPECT_EQ(from_text<std::vector<std::uint8_t>>(text + ",256,1]").error().message(),
            "invalid value: integer `256`, expected u8 at line 1 column " +
                std::to_string(text.size() + 4));
}

} // namespace
