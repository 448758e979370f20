// JSON with comments: reading, indented writing and the structural editor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn/json/write.hpp"
#include "tarn/settings/jsonc.hpp"

namespace tarn::settings {
namespace {

// A failed parse is recorded as a non-fatal failure and gives a default-constructed Value, so the
// calling test keeps running and does its own comparison as well.
json::Value parse_ok(std::string_view text) {
  auto v = parse_jsonc(text);
  EXPECT_TRUE(v.has_value()) << text << " -> " << (v ? "" : v.error().full());
  return v ? *v : json::Value();
}

// Object members come out in name order and without spaces, whatever the input's order. Expected
// texts that pass through here must be written that way.
std::string compact(const json::Value& v) {
  return json::to_string(v);
}

// Each input goes through parse_ok and compact, so the expected text is the normalised value and
// not the input with its comments cut out: the second case reads "b" before "a" and expects "a"
// first.
TEST(Jsonc, ReadsCommentsAndTrailingCommas) {
  struct Case {
    std::string input, expected;
  } cases[] = {
      {"{\"a\": 1, // one\n \"b\": [1, 2,],\n}", R"({"a":1,"b":[1,2]})"},
      {"{\"b\":1,/*c*/\"a\":[1,2,],}", R"({"a":[1,2],"b":1})"},
      {"[,]", "[]"},
      {"{ , }", "{}"},
      {"/* a /* b */ 5", "5"}, // "/*" inside a comment is text
      {"[\"//x\", \"/*y*/\", \"a,]\"]", R"(["//x","/*y*/","a,]"])"}, // markers inside strings
      {"{\"é\": \"ü😀\" /* ö */}", "{\"é\":\"ü😀\"}"},
      {"[1,\n// c\n]", "[1]"},
      {"{\"a\":1,\"a\":2}", R"({"a":2})"}, // the later member wins
      {"[\"a\\\"//b\"]", R"(["a\"//b"])"}, // escaped quote does not close
      {"5 // tail without line feed", "5"},
      {"5 /* unterminated", "5"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compact(parse_ok(c.input)), c.expected) << c.input;
}

TEST(Jsonc, RejectsWithParseError) {
  for (std::string_view input : {"", "// only a comment", "/* x */", "{\"a\":1},",
                                 "/* a /* b */ c */ 5", "{\"a\":1,,}", "{'a':1}", "[1] [2]"}) {
    auto v = parse_jsonc(input);
    // A fatal check, because error() may only be called on a result that holds no value.
    ASSERT_FALSE(v.has_value()) << input;
    EXPECT_EQ(v.error().message(), "failed to parse JSONC") << input;
    EXPECT_TRUE(v.error().cause) << input;
  }
}

TEST(Jsonc, StripKeepsLineFeedsAndBlanksComments) {
  EXPECT_EQ(strip_jsonc_comments("a/*x\ny*/b//zz\nc"), "a \n   b  \nc");
  // The comma goes although a space and a line feed stand between it and the bracket, and nothing
  // takes its place. The second comma has no closer after it and stays.
  EXPECT_EQ(strip_trailing_commas("[1 ,\n ] , "), "[1 \n ] , ");
  std::string out;
  // The scan starts just after an opening quote. It passes a, b, the backslash, the escaped quote,
  // c and the closing quote, which makes 6, and copies the closing quote too.
  EXPECT_EQ(copy_string_literal("ab\\\"c\"rest", 0, out), 6u);
  EXPECT_EQ(out, "ab\\\"c\"");
  out.clear();
  // Text that ends in a lone backslash stops at its end, 4, with the backslash copied.
  EXPECT_EQ(copy_string_literal("abc\\", 0, out), 4u);
  EXPECT_EQ(out, "abc\\");
}

// Members are written in name order, empty containers stay on one line, 4.0 keeps its fraction and
// the line feed in "y" stays an escape.
TEST(Jsonc, PrettyForm) {
  const json::Value v = parse_ok(R"({"b":[1,2],"a":{},"c":[],"d":{"x":4.0,"y":"q\n"}})");
  EXPECT_EQ(format_json_pretty(v, "  ", 0), "{\n"
                                            "  \"a\": {},\n"
                                            "  \"b\": [\n"
                                            "    1,\n"
                                            "    2\n"
                                            "  ],\n"
                                            "  \"c\": [],\n"
                                            "  \"d\": {\n"
                                            "    \"x\": 4.0,\n"
                                            "    \"y\": \"q\\n\"\n"
                                            "  }\n"
                                            "}");
  // The last argument is the depth at which the value sits. A scalar has no inner lines, so depth
  // 3 changes nothing.
  EXPECT_EQ(format_json_pretty(json::Value(5), "  ", 3), "5");
  // The opening bracket gets no indentation, since it continues a line already begun. At depth 1
  // the element gets two tabs and the closer one.
  EXPECT_EQ(format_json_pretty(parse_ok("[1]"), "\t", 1), "[\n\t\t1\n\t]");
}

// One edit: the path lists whole member names from the root down, and the value is parsed before
// it is handed to modify_jsonc.
struct Edit {
  std::string input;
  std::vector<std::string> path;
  std::string value; // JSON text
  std::string expected;
};

// A fatal failure here returns from this helper only, so the caller's loop still tries the
// remaining cases.
void expect_edit(const Edit& e) {
  auto r = modify_jsonc(e.input, e.path, parse_ok(e.value));
  ASSERT_TRUE(r.has_value()) << e.input << ": " << r.error().full();
  EXPECT_EQ(*r, e.expected) << e.input;
}

// The new value is written compactly and everything around the old one stays byte for byte. Braces
// inside strings and the "]" inside a comment are there to show that they do not end the old value
// early.
TEST(JsoncEdit, ReplacesOnlyTheValueSpan) {
  const Edit cases[] = {
      {R"({"a": 1 , "b": 2})", {"a"}, "true", R"({"a": true , "b": 2})"},
      {"{\n  // lead\n  \"x\": {\n    \"y\": [1, {\"z\": \"}\"}]\n  }, /* after */\n  \"k\": 1\n}",
       {"x"},
       R"({"q":1})",
       "{\n  // lead\n  \"x\": {\"q\":1}, /* after */\n  \"k\": 1\n}"},
      {"{\"a\": 1 // keep me\n}", {"a"}, "2", "{\"a\": 2 // keep me\n}"},
      {"{\"a\": \"x\\\"y\" /* c */}", {"a"}, "\"z\"", "{\"a\": \"z\" /* c */}"},
      {"{\"a\": [\n 1, // one\n 2 /* ] */\n], \"b\": 0}", {"a"}, "[]", "{\"a\": [], \"b\": 0}"},
      // Names written with escapes are found.
      {R"({"\u0061": 1})", {"a"}, "2", R"({"\u0061": 2})"},
      {R"({"q\"uote": 1, "back\\slash": 2})",
       {"back\\slash"},
       "3",
       R"({"q\"uote": 1, "back\\slash": 3})"},
      // A name given twice: the later member is the one that counts.
      {R"({"a": 1, "a": 2})", {"a"}, "3", R"({"a": 1, "a": 3})"},
      // Dots are part of a name.
      {R"({"editor": {"fontSize": 1}, "editor.fontSize": 2})",
       {"editor.fontSize"},
       "9",
       R"({"editor": {"fontSize": 1}, "editor.fontSize": 9})"},
  };
  for (const auto& e : cases)
    expect_edit(e);
}

TEST(JsoncEdit, SameNameUnderAnotherParentIsNeverTouched) {
  const std::string input = "{\n"
                            "  // \"editor.tabSize\": 8 in a comment\n"
                            "  \"note\": \"editor.tabSize\",\n"
                            "  \"[python]\": {\n"
                            "    \"editor.tabSize\": 4 // py\n"
                            "  },\n"
                            "  \"editor.tabSize\": 2, /* top */\n"
                            "  \"z\": null\n"
                            "}";
  auto top = modify_jsonc(input, {"editor.tabSize"}, json::Value(3));
  ASSERT_TRUE(top);
  std::string want = input;
  // The searched text includes the value 2, so it finds neither the commented name nor the nested
  // member. 19 is its length: 16 for the quoted name, 2 for the colon and space, 1 for the digit.
  want.replace(want.find("\"editor.tabSize\": 2"), 19, "\"editor.tabSize\": 3");
  EXPECT_EQ(*top, want);

  auto nested = modify_jsonc(input, {"[python]", "editor.tabSize"}, json::Value(6));
  ASSERT_TRUE(nested);
  // Starts again from the untouched input, because the two edits are independent of each other.
  want = input;
  want.replace(want.find("\"editor.tabSize\": 4"), 19, "\"editor.tabSize\": 6");
  EXPECT_EQ(*nested, want);
}

// The new member goes right after the last value, ahead of any comment there, which is why "//
// one" ends up behind "y". A trailing comma is kept up by giving the new member one too, and a
// one-line object stays on one line with its own spacing.
TEST(JsoncEdit, MissingMemberIsInsertedKeepingComments) {
  const Edit cases[] = {
      {"{}", {"a", "b"}, "1", "{\n  \"a\": {\n    \"b\": 1\n  }\n}"},
      {"// head\n{\n  \"x\": 1 // one\n}\n// tail",
       {"y"},
       "[1]",
       "// head\n{\n  \"x\": 1,\n  \"y\": [\n    1\n  ] // one\n}\n// tail"},
      {"{\n  \"x\": 1,\n}", {"y"}, "true", "{\n  \"x\": 1,\n  \"y\": true,\n}"},
      {R"({"x": 1})", {"y"}, "2", R"({"x": 1, "y": 2})"},
      {R"({"x":1})", {"y"}, "2", R"({"x":1,"y":2})"},
      {"{\n  \"p\": {\n    \"a\": 1\n  }\n}",
       {"p", "b"},
       "2",
       "{\n  \"p\": {\n    \"a\": 1,\n    \"b\": 2\n  }\n}"},
      {"{\n  // empty\n}", {"a"}, "1", "{\n  \"a\": 1\n  // empty\n}"},
      // Inserted at the innermost existing object, with the rest of the path as nested objects.
      {"{\"p\": {} /* c */}",
       {"p", "q", "r"},
       "0",
       "{\"p\": {\n  \"q\": {\n    \"r\": 0\n  }\n} /* c */}"},
  };
  for (const auto& e : cases)
    expect_edit(e);
}

TEST(JsoncEdit, Errors) {
  // The error names the element that could not be looked up, not its parent: "a" holds 5, so "b"
  // is reported.
  auto bad = modify_jsonc("{\"a\": 5}", {"a", "b"}, json::Value(1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path element 'b' is not an object");
  auto root = modify_jsonc("[]", {"a"}, json::Value(1));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "path element 'a' is not an object");
  // A path as deep as the reader reads is edited; one more element is refused before anything
  // is built.
  auto deepest = modify_jsonc("{}", std::vector<std::string>(127, "a"), json::Value(1));
  ASSERT_TRUE(deepest) << deepest.error().message();
  // Each path element adds one nested object, so 127 elements give 127 levels, which the reader
  // must still accept.
  EXPECT_TRUE(parse_jsonc(*deepest));
  auto deeper = modify_jsonc("{}", std::vector<std::string>(128, "a"), json::Value(1));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().message(), "path has more than 127 elements");
  auto parse = modify_jsonc("{", {"a"}, json::Value(1));
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().message(), "failed to parse JSONC");
  // An empty path never reads the text.
  auto empty = modify_jsonc("not json", {}, parse_ok(R"({"b":[1],"a":null})"));
  // With no path the result is simply the value in its indented form, members in name order.
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "{\n  \"a\": null,\n  \"b\": [\n    1\n  ]\n}");
}

// Makes each edit twice, once on the text and once on the parsed tree, and compares the two by
// value, so layout does not matter here.
TEST(JsoncEdit, ResultReadsBackAsTheEditedDocument) {
  const std::string inputs[] = {
      "{\"a\": {\"b\": [1, {\"c\": 2}]}, \"d\": \"}\", /* { */ \"e\": {}}",
      "{\n\t\"a\": 1,\n\t\"b\": {\n\t\t\"c\": true\n\t}\n}",
      "{\"a\":{\"a\":{\"a\":1}}}",
  };
  const std::vector<std::vector<std::string>> paths = {
      {"a"}, {"b"}, {"a", "a"}, {"b", "c"}, {"e", "f"}, {"new"}, {"a", "a", "a"}};
  for (const auto& in : inputs) {
    for (const auto& path : paths) {
      const json::Value value = parse_ok(R"({"v":[1,"x"]})");
      auto doc = parse_ok(in);
      auto r = modify_jsonc(in, path, value);
      // Only the second input gets here, for the paths "a","a" and "a","a","a", because its "a" is
      // the number 1.
      if (!r)
        continue; // through a non-object
      json::Value* cur = &doc;
      // Stops at the parent of the last element. Indexing has to create absent members on the way,
      // as for "b","c" in the first input, just as the text edit does.
      for (std::size_t i = 0; i + 1 < path.size(); ++i)
        cur = &(*cur)[path[i]];
      (*cur)[path.back()] = value;
      EXPECT_EQ(compact(parse_ok(*r)), compact(doc)) << in << " / " << path.back();
    }
  }
}

} // namespace
} // namespace tarn::settings
