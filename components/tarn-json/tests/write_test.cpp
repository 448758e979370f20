// Output forms: the float layout, escapes, key order of free-form values, pretty form.
#include "tarn/json/write.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include <gtest/gtest.h>

#include "demo_records.hpp"
#include "tarn/json/convert.hpp"
#include "tarn/json/record.hpp"

namespace {

using namespace tarn::json;

// write_float appends to the string it is given, so each call starts from an empty one and the
// result holds that number's text alone.
std::string f(double d) {
  std::string out;
  write_float(out, d);
  return out;
}

// The cases sit on both sides of each switch of form: 0.00001 and 1e15 are written out in plain
// digits, while 0.000001 and 1e16 take an exponent. Plain whole numbers gain ".0" so that they
// read back as floats, and a positive exponent carries its plus sign.
TEST(Write, FloatLayout) {
  EXPECT_EQ(f(2.0), "2.0");
  EXPECT_EQ(f(0.25), "0.25");
  EXPECT_EQ(f(0.00001), "0.00001");
  EXPECT_EQ(f(0.000001), "1e-6");
  EXPECT_EQ(f(1.5e-7), "1.5e-7");
  EXPECT_EQ(f(1e16), "1e+16");
  EXPECT_EQ(f(1e15), "1000000000000000.0");
  EXPECT_EQ(f(1.5e300), "1.5e+300");
  EXPECT_EQ(f(123.456), "123.456");
  // The sum is not the double nearest 0.3, so all seventeen digits are needed to read the same
  // value back.
  EXPECT_EQ(f(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(f(-0.0), "-0.0");
  EXPECT_EQ(f(-2.5), "-2.5");
  EXPECT_EQ(f(5e-324), "5e-324");
  // JSON has no spelling for NaN or the infinities, so all three become null.
  EXPECT_EQ(f(std::nan("")), "null");
  EXPECT_EQ(f(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(f(-std::numeric_limits<double>::infinity()), "null");
}

TEST(Write, FloatMemberTakesIntegersAndWritesAFraction) {
  auto o = from_text<demo::Outer>(R"({"name":"a","ratio":85})");
  ASSERT_TRUE(o);
  EXPECT_NE(to_json_string(*o).find(R"("ratio":85.0)"), std::string::npos);
}

// The class follows from the spelling and the range. 18446744073709551615 (2^64-1) and
// -9223372036854775808 (-2^63) stay integers, and one step beyond either becomes a float. A point
// or an exponent also makes a float, even when the value is whole, as in 2.0 and 1e3.
TEST(Write, NumbersKeepTheirClass) {
  EXPECT_EQ(to_string(*parse("18446744073709551615")), "18446744073709551615");
  EXPECT_EQ(to_string(*parse("-9223372036854775808")), "-9223372036854775808");
  EXPECT_EQ(to_string(*parse("-0")), "-0.0"); // "-0" is a float
  EXPECT_TRUE(parse("-0")->is_number_float());
  EXPECT_TRUE(parse("2.0")->is_number_float());
  EXPECT_TRUE(parse("1e3")->is_number_float());
  EXPECT_TRUE(parse("18446744073709551616")->is_number_float());
  EXPECT_TRUE(parse("-9223372036854775809")->is_number_float());
  EXPECT_TRUE(parse("7")->is_number_unsigned());
  EXPECT_TRUE(parse("-7")->is_number_integer());
  // Overflow is an error but underflow is not: 1e400 is refused, while 1e-400 rounds to zero and
  // is accepted. The cause alone carries no line or column; message() adds them.
  EXPECT_EQ(parse("[1e400]").error().cause, "number out of range");
  EXPECT_EQ(to_string(*parse("1e-400")), "0.0");
}

TEST(Write, FloatsInCausesUseTheSameLayout) {
  EXPECT_EQ(describe(Value(10.0)), "floating point `10.0`");
  EXPECT_EQ(describe(Value(1e16)), "floating point `1e+16`");
  EXPECT_EQ(describe(Value(1e-7)), "floating point `1e-7`");
  EXPECT_EQ(describe(Value(-0.0)), "floating point `-0.0`");
  // A whole number too long for 64 bits is a float.
  auto r = from_text<std::uint64_t>("1234567890123456789012345");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "invalid type: floating point `1.2345678901234568e+24`, expected u64 at line 1 column 25");
}

// The slash, 0x7F and the two UTF-8 bytes pass through unchanged. Control characters without a
// short form use four lower-case hex digits.
TEST(Write, StringEscapes) {
  std::string out;
  write_string(out, "a\tb\"c\x01/\xC3\xA9\x7f\\\b\f\n\r\x1f");
  EXPECT_EQ(out, "\"a\\tb\\\"c\\u0001/\xC3\xA9\x7f\\\\\\b\\f\\n\\r\\u001f\"");
}

// Every byte value at every place of a word and across word ends, beside a second escape: the
// escapes of the table, and everything else (bytes above 0x7F included) as it is.
TEST(Write, StringEscapesAtEveryPosition) {
  auto escaped = [](unsigned char c) -> std::string {
    switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    }
    if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      return buf;
    }
    return std::string(1, static_cast<char>(c));
  };
  for (int c = 0; c < 0x100; ++c)
    for (std::size_t at = 0; at < 19; ++at) {
      // The tested byte moves through places 0 to 18 and place 19 always holds the newline. With
      // at = 3 the text is three x, the byte, fifteen x and the newline, hence the 18 - at below.
      std::string text(20, 'x');
      text[at] = static_cast<char>(c);
      text[19] = '\n';
      std::string out;
      write_string(out, text);
      const std::string want = "\"" + std::string(at, 'x') +
                               escaped(static_cast<unsigned char>(c)) + std::string(18 - at, 'x') +
                               "\\n\"";
      ASSERT_EQ(out, want) << "byte " << c << " at " << at;
    }
}

// Texts longer than the escaper's step, written after output already there: escapes straddling
// every step boundary, a text made only of the longest escapes, and text with none.
TEST(Write, LongStringsEscapeWholeAcrossSteps) {
  auto reference = [](std::string_view s) {
    std::string want = "[\"";
    for (const char c : s) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\')
        want += std::string("\\") + c;
      else if (c == '\n')
        want += "\\n";
      else if (c == '\r')
        want += "\\r";
      else if (u < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", u);
        want += buf;
      } else
        want += c;
    }
    return want + "\"";
  };
  std::string lines;
  // The counter grows from one digit to three, so line lengths vary and the escapes fall at
  // shifting offsets.
  for (int i = 0; i < 200; ++i)
    lines += "a line of \"terminal\" output, \xCE\xBB \\ " + std::to_string(i) + "\r\n";
  // Each 0x01 grows to six bytes, so 5000 of them give 30000. In the last text the newline is at
  // offset 1023 and 0x1F at offset 2049, close to multiples of 1024.
  const std::string texts[] = {lines, std::string(5000, '\x01'), std::string(3000, 'x'),
                               std::string(1023, 'y') + "\n" + std::string(1025, 'z') + "\x1f"};
  for (const auto& text : texts) {
    std::string out = "[";
    write_string(out, text);
    ASSERT_EQ(out, reference(text)) << text.size();
  }
}

TEST(Write, StringDescriptionsInCauses) {
  EXPECT_EQ(describe(Value("q\"b\\t\tr\rn\n")), "string \"q\\\"b\\\\t\\tr\\rn\\n\"");
  EXPECT_EQ(describe(Value(std::string("\x01\0", 2))), "string \"\\u{1}\\0\"");
}

// Keys sort by byte value, so "B" (0x42) comes before "a" (0x61) whatever the insertion order. In
// the pretty form empty arrays and objects stay on one line.
TEST(Write, FreeFormObjectsInByteOrder) {
  Value v = Value::object();
  v["b"] = 1;
  v["a"] = 2;
  v["B"] = 3;
  EXPECT_EQ(to_string(v), R"({"B":3,"a":2,"b":1})");
  EXPECT_EQ(to_pretty_string(*parse(R"({"b":[1,{}],"a":{"x":[]}})")),
            "{\n  \"a\": {\n    \"x\": []\n  },\n  \"b\": [\n    1,\n    {}\n  ]\n}");
}

// A repeated key replaces the whole earlier value without merging: {"x":1} followed by null leaves
// null. Records differ, since they refuse a member given twice. In the last case "a" and "a" plus
// a zero byte are separate keys, and the shorter sorts first.
TEST(Write, ReadObjectsKeepTheLastValueOfARepeatedKey) {
  const struct {
    const char* text;
    const char* written;
  } kCases[] = {
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"b":1,"a":2,"b":[3]})", R"({"a":2,"b":[3]})"},
      {R"({"a":{"x":1},"c":0,"a":null})", R"({"a":null,"c":0})"},
      {R"({"z":1,"y":2,"x":3,"y":4})", R"({"x":3,"y":4,"z":1})"},
      {R"({"a":1,"b":2,"c":3,"c":{}})", R"({"a":1,"b":2,"c":{}})"},
      {R"({"a\u0000":1,"a":2,"":3,"a\u0000":4})", R"({"":3,"a":2,"a\u0000":4})"},
  };
  for (const auto& c : kCases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message();
    EXPECT_EQ(to_string(*v), c.written) << c.text;
  }
}

TEST(Write, LargestIntegers) {
  std::string out;
  Writer w(out);
  // The writer places the comma between the elements itself; the calls pass only values.
  w.begin_array()
      .unsigned_int(std::numeric_limits<std::uint64_t>::max())
      .signed_int(std::numeric_limits<std::int64_t>::min());
  w.end_array();
  EXPECT_EQ(out, "[18446744073709551615,-9223372036854775808]");
}

// Absence is written per member: Inner's label disappears, while Outer's size and count appear as
// null. flag is false here because a default-constructed Outer holds false; the default of true
// applies when a record is read without that member.
TEST(Write, RecordsOmitOrNullAbsentMembers) {
  demo::Inner in{7, std::nullopt};
  EXPECT_EQ(to_json_string(in), R"({"n":7})"); // label is omitted when absent
  demo::Outer o;
  o.name = "x";
  o.items = {in, {8, "l"}};
  EXPECT_EQ(
      to_json_string(o),
      R"({"name":"x","size":null,"count":null,"tags":[],"items":[{"n":7},{"n":8,"label":"l"}],)"
      R"("flag":false,"ratio":0.0,"extra":null,"delta":0})");
  std::string out;
  Writer w(out);
  w.begin_array();
  // Both records go through one Writer, which must separate them with a comma and carry nothing
  // over from the first, including its omitted label.
  write_record(w, in);
  write_record(w, in);
  w.end_array();
  EXPECT_EQ(out, R"([{"n":7},{"n":7}])");
}

} // namespace
