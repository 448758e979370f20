// The grammar JSON reader: accepted forms and byte-exact error texts with positions.
#include <gtest/gtest.h>

#include "tarn/textmate/grammar/raw.hpp"

namespace tarn::textmate {
namespace {

// Folds both outcomes into one string, "ok" for a grammar that was read and the exact message
// otherwise, so a single string comparison also catches input that was accepted by mistake.
std::string error_of(std::string_view text) {
  auto g = read_raw_grammar(text);
  return g ? std::string("ok") : g.error().message();
}

TEST(GrammarReader, ErrorTexts) {
  // Columns count from 1, and a wrong scalar is reported at its last byte: in {"scopeName":null}
  // the null fills columns 14 to 17, so the error says 17. A wrong container is reported one byte
  // before its opening bracket: the captures array opens at column 42 and the error says 41. A
  // duplicate field points at the closing quote of the second key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "missing field `scopeName` at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected struct RawGrammar at line 1 column 1"},
      {"\xEF\xBB\xBF{\"scopeName\":\"a\"}", "expected value at line 1 column 1"},
      {R"({"scopeName":null})", "invalid type: null, expected a string at line 1 column 17"},
      {R"({"scopeName":"s","patterns":null})",
       "invalid type: null, expected a sequence at line 1 column 32"},
      {R"({"scopeName":"s","repository":null})",
       "invalid type: null, expected a map at line 1 column 34"},
      {R"({"scopeName":"s","scopeName":"t"})", "duplicate field `scopeName` at line 1 column 28"},
      {R"({"scopeName":"s","patterns":[{"match":"a","applyEndPatternLast":1}]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 65"},
      {R"({"scopeName":"s","patterns":[{"captures":[{"name":"x"}]}]})",
       "invalid type: sequence, expected a map at line 1 column 41"},
      {R"({"scopeName":"s","patterns":["x"]})",
       "invalid type: string \"x\", expected struct RawRule at line 1 column 32"},
      {R"({"scopeName":"s","patterns":[null]})",
       "invalid type: null, expected struct RawRule at line 1 column 33"},
      {R"({"scopeName":"s","$vscodeTextmateLocation":{"filename":"f","line":1}})",
       "missing field `char` at line 1 column 68"},
      {R"({"scopeName":"s","$vscodeTextmateLocation":{"filename":"f","line":-1,"char":0}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 68"},
      {"[]", "invalid length 0, expected struct RawGrammar with 9 elements at line 1 column 2"},
      {R"({"scopeName":"s"}x)", "trailing characters at line 1 column 18"},
      {R"({"scopeName":"s",})", "trailing comma at line 1 column 18"},
      {R"({"scopeName":"s","fileTypes":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 31"},
      {R"({"scopeName":"s","patterns":[{"include":"a","include":null}]})",
       "duplicate field `include` at line 1 column 53"},
  };
  // The input is printed on a mismatch because the rows have no names of their own.
  for (const auto& [text, want] : cases)
    EXPECT_EQ(error_of(text), want) << text;
}

TEST(GrammarReader, AcceptedForms) {
  // Packs the lenient cases into one grammar: an ignored field may hold nested JSON, disabled
  // takes a number although applyEndPatternLast does not, and null stands for an absent optional
  // field.
  auto g = read_raw_grammar(R"({"scopeName":"source.ts","comment":{"x":[1,{}]},"uuid":"u",
    "injections":null,"patterns":[{"match":"a","applyEndPatternLast":true,"disabled":1},
    {"applyEndPatternLast":null,"patterns":null},{},[]],
    "repository":{"b":{"name":"b1"},"a":{},"b":{"name":"b2"}},
    "fileTypes":[]})");
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->scope_name, "source.ts");
  EXPECT_FALSE(g->injections);
  // The fourth pattern is the empty array, which reads as a rule with no fields set. The grammar
  // itself cannot be written that way, as the "[]" row of the error table shows.
  ASSERT_EQ(g->patterns.size(), 4u);
  EXPECT_EQ(g->patterns[0].apply_end_pattern_last, true);
  // Null is accepted for the patterns of a rule, while the same null at grammar level is an error
  // in the table above.
  EXPECT_FALSE(g->patterns[1].patterns);
  // Three entries are written but "b" occurs twice. Repeated map keys are no error, unlike
  // repeated struct fields, and the last one wins.
  ASSERT_EQ(g->repository.size(), 2u);
  // Iteration follows key order, not the order in the text, where "b" comes first.
  EXPECT_EQ(g->repository.begin()->first, "a");
  EXPECT_EQ(g->repository.at("b").name, "b2");
  ASSERT_TRUE(g->file_types);
  EXPECT_TRUE(g->file_types->empty());

  auto caps = read_raw_grammar(
      R"({"scopeName":"s","patterns":[{"captures":{"x":{},"10":{},"2":{},"1":{"name":"a"},"1":{"name":"b"}}}]})");
  ASSERT_TRUE(caps);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *caps->patterns[0].captures)
    keys.push_back(k);
  // Capture keys are ordered as text, not as numbers, so "10" comes before "2", and a key that is
  // no number is kept.
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "10", "2", "x"}));
  EXPECT_EQ(caps->patterns[0].captures->at("1").name, "b");

  // A struct may also be written as an array with its fields by position. The scope name comes
  // first and the fields after it may be left out.
  auto arr = read_raw_grammar(R"(["source.ts"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->scope_name, "source.ts");
  // Nine elements fill the nine fields, so the tenth, the 1 at column 42, is reported as trailing
  // characters.
  EXPECT_EQ(error_of(R"(["s",{},[],null,null,null,null,null,null,1])"),
            "trailing characters at line 1 column 42");
}

TEST(GrammarReader, DepthLimitOutsideSkippedValues) {
  // Builds a grammar whose rules nest the given number of levels deep through patterns, with
  // brackets that balance, so that depth is the one thing that can make it fail.
  auto nested = [](int rules) {
    std::string s = R"({"scopeName":"s","patterns":)";
    for (int i = 0; i < rules; ++i)
      s += R"([{"patterns":)";
    s += "[]";
    for (int i = 0; i < rules; ++i)
      s += "}]";
    return s + "}";
  };
  // The grammar object, then two containers per level, then the innermost array.
  EXPECT_EQ(error_of(nested(62)), "ok");
  // Depth is twice the levels plus two: 62 levels make 126 open containers and pass, 63 make 128
  // and fail. This shape gives even depths only, so 127 is not tried.
  EXPECT_NE(error_of(nested(63)).find("recursion limit exceeded"), std::string::npos);
  // 300 nested arrays are far beyond the limit that stops the rules above, yet they pass because
  // the value of comment is skipped and not built.
  std::string skipped =
      R"({"scopeName":"s","comment":)" + std::string(300, '[') + std::string(300, ']') + "}";
  EXPECT_EQ(error_of(skipped), "ok");
}

TEST(GrammarReader, PrepareAddsSelfAndBase) {
  // The grammar brings its own "$self" entry to show that preparation overwrites it.
  auto g = read_raw_grammar(R"({"scopeName":"s","patterns":[{"match":"a"}],
                                "repository":{"$self":{"match":"zzz"}}})");
  ASSERT_TRUE(g);
  // Without a base grammar, "$base" stands for the grammar itself, so both entries carry its scope
  // name.
  auto p = prepare_grammar(*g, std::nullopt);
  ASSERT_EQ(p.repository.at("$self").name, "s");
  ASSERT_EQ(p.repository.at("$self").patterns->size(), 1u);
  EXPECT_EQ(p.repository.at("$base").name, "s");
  // A rule handed in as base takes the place of the grammar under "$base", as for a grammar
  // embedded in a host.
  RawRule base;
  base.name = "host";
  EXPECT_EQ(prepare_grammar(*g, base).repository.at("$base").name, "host");
}

} // namespace
} // namespace tarn::textmate
