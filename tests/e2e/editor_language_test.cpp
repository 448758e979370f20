// Language table, detection, folding, bracket pairs, and the highlighting and simple TextMate
// tokenizers through the headless driver.
#include <gtest/gtest.h>

#include "driver.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

using json::Value;

// Builds the argument object of a call. An empty list gives an empty object, which the tests use
// to provoke the missing-key error.
Value args(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value(json::Object(members));
}

// Gives answers and errors one comparable form: JSON text, or "err:" and the message. Tests that
// pin just the start of a message include that prefix.
std::string out(const std::expected<Value, std::string>& r) {
  return r ? json::to_string(*r) : "err:" + r.error();
}

TEST(EditorLanguage, Languages) {
  Driver d;
  auto list = d.call("syntax_get_languages");
  ASSERT_TRUE(list) << list.error();
  ASSERT_TRUE(list->is_array());
  // Stops the test here on a wrong size, since the checks below index up to entry 30. Together
  // with the first and last ids it pins both ends of the table's order.
  ASSERT_EQ(list->size(), 31u);
  EXPECT_EQ((*list)[0]["id"], "rust");
  EXPECT_EQ((*list)[30]["id"], "r");
  // The driver re-sorts object keys: member order is checked in the app's reply tests.
  EXPECT_EQ(json::to_string((*list)[0]),
            R"j({"extensions":[".rs"],"filenames":[],"id":"rust","name":"Rust"})j");
  EXPECT_EQ(json::to_string((*list)[26]["filenames"]),
            R"j(["Makefile","makefile","GNUmakefile"])j");
  auto python = d.call("syntax_get_language_config", args({{"languageId", "python"}}));
  ASSERT_TRUE(python) << python.error();
  EXPECT_EQ((*python)["line_comment"], "#");
  // A language without block comments has null here, whereas one that has them, such as lua below,
  // gives an array of opening and closing text.
  EXPECT_TRUE((*python)["block_comment"].is_null());
  EXPECT_EQ(json::to_string((*python)["brackets"]), R"j([["(",")"],["[","]"],["{","}"]])j");
  EXPECT_EQ(json::to_string((*python)["auto_closing_pairs"][4]),
            R"j({"close":"'","not_in":["string","comment"],"open":"'"})j");
  auto lua = d.call("syntax_get_language_config", args({{"languageId", "lua"}}));
  EXPECT_EQ(json::to_string((*lua)["block_comment"]), R"j(["--[[","]]"])j");
  // Language ids are matched by exact case, so the display form of a known id is an error.
  EXPECT_EQ(out(d.call("syntax_get_language_config", args({{"languageId", "Python"}}))),
            "err:Unknown language ID 'Python'");
  EXPECT_EQ(out(d.call("syntax_get_language_config", args({}))),
            "err:invalid args `languageId` for command `syntax_get_language_config`: command "
            "syntax_get_language_config missing required key languageId");
}

TEST(EditorLanguage, Detection) {
  Driver d;
  // The third case needs the backslash to count as a path separator, because the match is on the
  // bare name "Makefile". A name with no match is an error here, while detection from content
  // answers null.
  const std::pair<const char*, const char*> cases[] = {
      {"src/main.rs", R"j("rust")j"},
      {"include/util.h", R"j("c")j"},
      {"C:\\work\\Makefile", R"j("makefile")j"},
      {"notes.xyz", "err:No language detected for 'notes.xyz'"},
  };
  for (const auto& [name, want] : cases)
    EXPECT_EQ(out(d.call("syntax_detect_language", args({{"filename", name}}))), want) << name;

  const std::string node = "#!/usr/bin/env node\nconsole.log(1);\n";
  EXPECT_EQ(out(d.call("syntax_detect_from_content", args({{"content", node}}))),
            R"j("javascript")j");
  // The name points to rust and the first line to javascript. The name wins, and as rust is not in
  // the supported list the answer is null instead of falling back to the content.
  EXPECT_EQ(
      out(d.call("syntax_detect_from_content", args({{"filename", "main.rs"},
                                                     {"content", node},
                                                     {"supported", json::Array{"javascript"}}}))),
      "null");
  // An explicit null for an optional argument works like leaving it out.
  EXPECT_EQ(out(d.call("syntax_detect_from_content",
                       args({{"filename", nullptr}, {"content", node}, {"supported", nullptr}}))),
            R"j("javascript")j");
  EXPECT_EQ(out(d.call("syntax_detect_from_content")), "null");
  // rfind with position 0 tests for a prefix, so the decoder's wording after the colon is left
  // open.
  EXPECT_EQ(
      out(d.call("syntax_detect_from_content", args({{"supported", json::Array{1}}})))
          .rfind("err:invalid args `supported` for command `syntax_detect_from_content`: ", 0),
      0u);
}

TEST(EditorLanguage, EditorServices) {
  Driver d;
  EXPECT_EQ(
      out(d.call("editor_compute_folding_ranges",
                 args({{"content", "a\n  b\n    c\n  d\ne"}, {"language", "x"}}))),
      R"j([{"end_line":3,"kind":null,"start_line":0},{"end_line":2,"kind":null,"start_line":1}])j");
  EXPECT_EQ(out(d.call("editor_compute_folding_ranges", args({{"content", "a\n b"}}))),
            "err:invalid args `language` for command `editor_compute_folding_ranges`: command "
            "editor_compute_folding_ranges missing required key language");
  // "content" is decoded first.
  EXPECT_EQ(out(d.call("editor_compute_folding_ranges", args({{"language", 1}}))),
            "err:invalid args `content` for command `editor_compute_folding_ranges`: command "
            "editor_compute_folding_ranges missing required key content");
  // Crossed brackets still pair by kind: ")" closes "(" although "[" was opened in between, and
  // "]" then finds its "[". The level is the depth at the opening bracket, 0 and then 1.
  EXPECT_EQ(out(d.call("editor_compute_bracket_pairs", args({{"content", "([)]"}}))),
            R"j([{"close":")","color_index":0,"nesting_level":0,"open":"("},)j"
            R"j({"close":"]","color_index":1,"nesting_level":1,"open":"["}])j");
  EXPECT_EQ(out(d.call("editor_compute_bracket_pairs", args({{"content", ""}}))), "[]");
  EXPECT_EQ(out(d.call("editor_detect_colors", args({{"lineText", "#ff0000"}}))), "[]");
  EXPECT_EQ(out(d.call("editor_detect_colors", args({{"lineText", ""}}))), "[]");
  EXPECT_EQ(out(d.call("editor_detect_colors")),
            "err:invalid args `lineText` for command `editor_detect_colors`: command "
            "editor_detect_colors missing required key lineText");
}

TEST(EditorLanguage, TextMateTokenizeLines) {
  Driver d;
  // Digit runs get the scope "n" on top of the root scope "s", and other text gets "s" alone.
  // Offsets count UTF-8 bytes: in "é1" the letter takes bytes 0 to 2, so the digit runs from 2 to
  // 3. The newline behind it adds no second line.
  const std::string g = R"j({"scopeName":"s","patterns":[{"match":"[0-9]+","name":"n"}]})j";
  auto run = [&](const std::string& grammar, const std::string& source) {
    return out(
        d.call("textmate_tokenize_lines", args({{"grammarJson", grammar}, {"source", source}})));
  };
  // The driver re-sorts object keys; member order is checked in the app's reply tests.
  EXPECT_EQ(run(g, "\xc3\xa9"
                   "1\n"),
            R"j([{"line":0,"tokens":[{"end":2,"scopes":["s"],"start":0},)j"
            R"j({"end":3,"scopes":["s","n"],"start":2}]}])j");
  // Empty source has no lines at all, whereas an empty line inside a text keeps its entry with an
  // empty token list, as the next check shows.
  EXPECT_EQ(run(g, ""), "[]");
  EXPECT_EQ(run(g, "a\n\nb"),
            R"j([{"line":0,"tokens":[{"end":1,"scopes":["s"],"start":0}]},{"line":1,"tokens":[]},)j"
            R"j({"line":2,"tokens":[{"end":1,"scopes":["s"],"start":0}]}])j");
  // The carriage return of a CRLF pair belongs to the line ending and is in no token, so the first
  // line ends at 1.
  EXPECT_EQ(run(g, "a\r\nb"), R"j([{"line":0,"tokens":[{"end":1,"scopes":["s"],"start":0}]},)j"
                              R"j({"line":1,"tokens":[{"end":1,"scopes":["s"],"start":0}]}])j");
  // A lone carriage return does not end a line; it counts as one of the three bytes of text.
  EXPECT_EQ(run(g, "a\rb"), R"j([{"line":0,"tokens":[{"end":3,"scopes":["s"],"start":0}]}])j");

  const std::string prefix = "err:parse grammar: invalid JSON grammar: ";
  // Valid JSON of the wrong shape is rejected like broken JSON: a string, a number, null where the
  // pattern list belongs, and a rule that names the same key twice.
  for (const std::string bad : {"\"grammar\"", "42", "{\"patterns\":null}",
                                R"j({"patterns":[{"name":"a","name":"b"}]})j"}) {
    const auto r = run(bad, "x");
    EXPECT_EQ(r.rfind(prefix, 0), 0u) << r;
    EXPECT_NE(r.find(" at line 1 column "), std::string::npos) << r;
  }
  EXPECT_EQ(out(d.call("textmate_tokenize_lines", args({{"grammarJson", g}}))),
            "err:invalid args `source` for command `textmate_tokenize_lines`: command "
            "textmate_tokenize_lines missing required key source");
  // The source has the wrong type here, yet the missing grammar is what gets reported, because
  // grammarJson is decoded first.
  EXPECT_EQ(out(d.call("textmate_tokenize_lines", args({{"source", 1}}))),
            "err:invalid args `grammarJson` for command `textmate_tokenize_lines`: command "
            "textmate_tokenize_lines missing required key grammarJson");

  // Twelve includes of "$self" before the one real rule: answered at once, not after 12^8 walks.
  std::string hostile = R"j({"scopeName":"s","patterns":[)j";
  for (int i = 0; i < 12; ++i)
    hostile += R"j({"include":"$self"},)j";
  // The matching rule stands last, so a walk in pattern order meets the twelve self-includes
  // before it.
  hostile += R"j({"match":"a","name":"A"}]})j";
  std::string line;
  // The line is 2,000 bytes of alternating letters. Each "a" matches and each "b" is the gap
  // between matches, which makes 2,000 tokens of one byte, the last being the "b" from 1999 to
  // 2000.
  for (int i = 0; i < 1000; ++i)
    line += "ab";
  auto r = d.call("textmate_tokenize_lines", args({{"grammarJson", hostile}, {"source", line}}));
  ASSERT_TRUE(r) << r.error();
  const auto& tokens = (*r)[0]["tokens"];
  ASSERT_EQ(tokens.size(), 2000u);
  EXPECT_EQ(json::to_string(tokens[0]), R"j({"end":1,"scopes":["s","A"],"start":0})j");
  EXPECT_EQ(json::to_string(tokens[1999]), R"j({"end":2000,"scopes":["s"],"start":1999})j");
}

// A catastrophic expression costs a line ten searches at the backtracking limit; the rest of the
// line is gap text. The call answers, and a call sent behind it is answered as well.
TEST(EditorLanguage, TextMateTokenizeLinesGivesUpOnAHopelessLine) {
  Driver d;
  // Both branches of the group match the same letter, so a run of n letters can be split in 2^n
  // ways, and the missing "b" makes every one of them fail.
  const std::string g = R"j({"scopeName":"s","patterns":[{"match":"(a|a)*bd","name":"x"}]})j";
  // send returns an id without waiting for the answer, which lets the next request go out while
  // this one is still pending.
  const auto tokens =
      d.send("textmate_tokenize_lines",
             args({{"grammarJson", g}, {"source", std::string(20'000, 'a') + "d"}}));
  const auto uuid = d.send("uuid_v4");
  // The later request is awaited first, so its answer has to be collected independently of the
  // tokenizing call. A UUID in text form has 32 digits and 4 hyphens.
  auto id = d.wait_answer(uuid);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->get<std::string>().size(), 36u);
  // One token spans the whole line, 20,000 letters and the "d", with the root scope alone.
  EXPECT_EQ(out(d.wait_answer(tokens)),
            R"j([{"line":0,"tokens":[{"end":20001,"scopes":["s"],"start":0}]}])j");
}

TEST(EditorLanguage, SyntaxTokenize) {
  Driver d;
  auto run = [&](const std::string& lang, const std::string& source) {
    return out(d.call("syntax_tokenize", args({{"language", lang}, {"source", source}})));
  };
  // Tokens give a start and a length, unlike the start and end of the TextMate call: "fn" is 2
  // bytes at 0 and "main" 4 bytes at 3. Spaces and punctuation produce no entry.
  EXPECT_EQ(run("rust", "fn main() {}"),
            R"j([{"length":2,"line":0,"scope":"keyword","start":0},)j"
            R"j({"length":4,"line":0,"scope":"function","start":3}])j");
  // A language this tokenizer does not handle, including a known one in the wrong case, gives an
  // empty list and not an error.
  for (const char* lang : {"Rust", "typescript", ""})
    EXPECT_EQ(run(lang, "fn main() {}"), "[]") << lang;
  EXPECT_EQ(run("rust", ""), "[]");
  // The missing argument is still an error for such a language, so arguments are decoded before
  // the language matters.
  EXPECT_EQ(out(d.call("syntax_tokenize", args({{"language", "typescript"}}))),
            "err:invalid args `source` for command `syntax_tokenize`: command syntax_tokenize "
            "missing required key source");
}

} // namespace
} // namespace tarn::test
