// The tokenize commands through the headless driver: binary and text tokens with theme metadata,
// state ids in sequence, release, unknown grammars and reloads.
#include <gtest/gtest.h>

#include "driver.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

// Follows lines of text through a loaded grammar and checks the tokens and the state id that come
// back. Tests load a small grammar under one scope name, then call the line, binary and document
// commands on the same driver. Those commands draw ids from one shared sequence, so the expected
// numbers depend on the order of the calls, and adding a call in the middle shifts the ids after
// it.
json::Value j(std::string_view text) {
  return *json::parse(text);
}

// The answer as compact JSON (object keys sorted), or "ERR " and the error.
std::string call(Driver& d, const std::string& cmd, std::string_view args) {
  auto r = d.call(cmd, j(args));
  return r ? json::to_string(*r) : "ERR " + r.error();
}
// Parsing and writing the expected text again gives it the same key order and spacing as a real
// answer, so it can be written with "tokens" first although "ruleStack" sorts before it.
std::string norm(std::string_view json_text) {
  return json::to_string(j(json_text));
}

// The only rule is a plain match for a quoted run within a line, so no rule stays open from one
// line to the next.
constexpr std::string_view kGrammar =
    R"({"scopeName":"source.t","patterns":[{"match":"\"[^\"]*\"","name":"string.quoted.t"}]})";

// Returns void because gtest's fatal assertions need that. A failed load ends only this helper,
// and the calling test goes on.
void load_t(Driver& d, std::string_view grammar = kGrammar) {
  json::Value args = json::Object{};
  args["scopeName"] = "source.t";
  args["grammarJson"] = std::string(grammar);
  args["initialLanguageId"] = 0;
  ASSERT_TRUE(d.call("textmate_load_grammar", args));
}

TEST(TextMateTokenize, BinaryTokensCarryThemeMetadata) {
  Driver d;
  // The theme goes in before any tokenizing because the metadata numbers below depend on its
  // colours and font style.
  ASSERT_EQ(call(d, "textmate_update_theme",
                 R"({"settings":[{"scope":"string","settings":{"foreground":"#ff0000",
                     "fontStyle":"bold"}}]})"),
            R"(["","#000000","#FFFFFF","#FF0000"])");
  load_t(d);
  // Binary tokens are a flat list of start offset and metadata: the pairs start at 0 and 2, the
  // same offsets as the text tokens below. The string at 2 gets a different metadata number from
  // the plain text at 0.
  EXPECT_EQ(
      call(d, "textmate_tokenize_line_binary", R"({"scopeName":"source.t","lineText":"a \"x\""})"),
      norm(R"({"tokens":[0,33587200,2,33657344],"ruleStack":1,"stoppedEarly":false})"));
  EXPECT_EQ(call(d, "textmate_tokenize_line", R"({"scopeName":"source.t","lineText":"a \"x\""})"),
            norm(R"({"tokens":[{"startIndex":0,"endIndex":2,"scopes":["source.t"]},)"
                 R"({"startIndex":2,"endIndex":5,"scopes":["source.t","string.quoted.t"]}],)"
                 R"("ruleStack":2,"stoppedEarly":false})"));
}

TEST(TextMateTokenize, StateIdsInSequence) {
  Driver d;
  load_t(d);
  // Each line takes an id of its own, 1 to 3, even the empty one, and finalStack repeats the last.
  EXPECT_EQ(
      call(d, "textmate_tokenize_document", R"({"scopeName":"source.t","lines":["a","\"b\"",""]})"),
      norm(R"({"lines":[{"tokens":[0,33587200],"ruleStack":1,"stoppedEarly":false},)"
           R"({"tokens":[0,33587712],"ruleStack":2,"stoppedEarly":false},)"
           R"({"tokens":[0,33587200],"ruleStack":3,"stoppedEarly":false}],"finalStack":3})"));
  // With no lines finalStack is 0; the given startStack of 2 is not handed back.
  EXPECT_EQ(call(d, "textmate_tokenize_document",
                 R"({"scopeName":"source.t","lines":[],"startStack":2})"),
            norm(R"({"lines":[],"finalStack":0})"));
  EXPECT_EQ(
      call(d, "textmate_tokenize_line_binary", R"({"scopeName":"source.nope","lineText":"a"})"),
      "ERR grammar not loaded: source.nope");
  EXPECT_EQ(call(d, "textmate_tokenize_document", R"({"scopeName":"source.nope","lines":["a"]})"),
            "ERR grammar not loaded: source.nope");
  // The next id is 4: neither the empty document nor the two refused calls used one up.
  const std::string fresh =
      call(d, "textmate_tokenize_line_binary", R"({"scopeName":"source.t","lineText":"x"})");
  EXPECT_EQ(fresh, norm(R"({"tokens":[0,33587200],"ruleStack":4,"stoppedEarly":false})"));
  // Unknown, zero and released ids tokenize like no state.
  EXPECT_EQ(call(d, "textmate_release_stack", R"({"stackId":4})"), "null");
  // Releasing an id twice, or one that was never given out, answers null as well.
  EXPECT_EQ(call(d, "textmate_release_stack", R"({"stackId":4})"), "null");
  EXPECT_EQ(call(d, "textmate_release_stack", R"({"stackId":99})"), "null");
  // Counting goes on at 5, so the released id 4 is not given out again.
  std::uint64_t next = 5;
  // The values are spliced in as raw JSON, which lets null stand beside the numbers. The four
  // calls take ids 5 to 8.
  for (std::string prev : {"0", "4", "77", "null"})
    EXPECT_EQ(call(d, "textmate_tokenize_line_binary",
                   R"({"scopeName":"source.t","lineText":"x","prevStack":)" + prev + "}"),
              norm(R"({"tokens":[0,33587200],"ruleStack":)" + std::to_string(next++) +
                   R"(,"stoppedEarly":false})"));
  // A negative id is refused while the arguments are read, unlike an unknown one, which is
  // accepted.
  EXPECT_EQ(call(d, "textmate_tokenize_line_binary",
                 R"({"scopeName":"source.t","lineText":"x","prevStack":-1})"),
            "ERR invalid args `prevStack` for command `textmate_tokenize_line_binary`: invalid "
            "value: integer `-1`, expected u64");
}

TEST(TextMateTokenize, FailedLoadKeepsEarlierGrammarAndStatesSurviveReload) {
  Driver d;
  load_t(d);
  json::Value bad = json::Object{};
  bad["scopeName"] = "source.t";
  bad["grammarJson"] = "{}";
  bad["initialLanguageId"] = 0;
  ASSERT_FALSE(d.call("textmate_load_grammar", bad));
  // The quoted text still gets the string scope, so the refused "{}" did not displace the working
  // grammar. This call also issues state 1, used after the reload.
  const std::string before =
      call(d, "textmate_tokenize_line", R"({"scopeName":"source.t","lineText":"\"q\""})");
  EXPECT_NE(before.find("string.quoted.t"), std::string::npos) << before;
  load_t(d, R"({"scopeName":"source.t","patterns":[{"match":"q","name":"keyword.q"}]})");
  // State 1 was made under the earlier grammar. Passing it on must still work, with the patterns
  // taken from the new one.
  const std::string after = call(d, "textmate_tokenize_line",
                                 R"({"scopeName":"source.t","lineText":"\"q\"","prevStack":1})");
  EXPECT_NE(after.find("keyword.q"), std::string::npos) << after;
  // The id sequence carries on across the reload instead of starting again at 1.
  EXPECT_NE(after.find("\"ruleStack\":2"), std::string::npos) << after;
}

} // namespace
} // namespace tarn::test
