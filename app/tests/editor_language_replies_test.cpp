// Reply texts of the language and editor commands exactly as written (member order included),
// through the registered handlers.
#include <gtest/gtest.h>

#include "tarn/app/command_table.hpp"
#include "tarn/app/run.hpp"

namespace tarn::app {
namespace {

// Calls the registered handlers directly, without dispatch or a responder, so a reply comes back
// as a plain string whatever the command's kind.
class EditorLanguageReplies : public ::testing::Test {
protected:
  EditorLanguageReplies() { register_modules(table_, app_); }

  // The lookup has to come before cmd is moved into the call. A failure is returned as text
  // starting with "err:", so it shows up in the comparison of the calling test.
  std::string run(std::string cmd, json::Value args) {
    const auto* c = table_.find(cmd);
    if (!c)
      return "no such command";
    desktop::IncomingCall in;
    in.command = std::move(cmd);
    in.payload = std::move(args);
    Call call(app_, std::move(in));
    auto r = c->handler(call);
    return r ? *r : "err:" + r.error();
  }

  std::unique_ptr<desktop::Backend> backend_ = desktop::make_headless_backend();
  App app_{*backend_};
  CommandTable table_;
};

TEST_F(EditorLanguageReplies, LanguageListAndConfig) {
  const auto list = run("syntax_get_languages", json::Object{});
  // With start position 0, rfind can match only at the very beginning, so this is a prefix test:
  // rust must be the first entry.
  EXPECT_EQ(list.rfind(R"j([{"id":"rust","name":"Rust","extensions":[".rs"],"filenames":[]},)j", 0),
            0u);
  // Looked up anywhere in the text, so the entry's place in the list is left open.
  EXPECT_NE(list.find(R"j({"id":"makefile","name":"Makefile","extensions":[".mk",".mak"],)j"
                      R"j("filenames":["Makefile","makefile","GNUmakefile"]})j"),
            std::string::npos);
  // The closing bracket of the array is part of the expected text, which pins r as the last entry.
  EXPECT_TRUE(
      list.ends_with(R"j(,{"id":"r","name":"R","extensions":[".r",".R",".rmd"],"filenames":[]}])j"))
      << list;
  EXPECT_EQ(
      run("syntax_get_language_config", json::Object{{"languageId", "python"}}),
      R"j({"line_comment":"#","block_comment":null,"brackets":[["(",")"],["[","]"],["{","}"]],)j"
      R"j("auto_closing_pairs":[{"open":"(","close":")","not_in":[]},)j"
      R"j({"open":"[","close":"]","not_in":[]},{"open":"{","close":"}","not_in":[]},)j"
      R"j({"open":"\"","close":"\"","not_in":["string"]},)j"
      R"j({"open":"'","close":"'","not_in":["string","comment"]}]})j");
  // The cut after 55 characters falls inside the key that follows block_comment, so only the two
  // comment members are compared in full.
  EXPECT_EQ(run("syntax_get_language_config", json::Object{{"languageId", "xml"}}).substr(0, 55),
            R"j({"line_comment":null,"block_comment":["<!--","-->"],"br)j");
}

TEST_F(EditorLanguageReplies, FoldingAndBrackets) {
  EXPECT_EQ(
      run("editor_compute_folding_ranges",
          json::Object{{"content", "a\n  b\n    c\n  d\ne"}, {"language", "x"}}),
      R"j([{"start_line":0,"end_line":3,"kind":null},{"start_line":1,"end_line":2,"kind":null}])j");
  // The brackets cross: ")" arrives while "[" is still open. Both pairs are still reported, with
  // "[" one level deeper.
  EXPECT_EQ(run("editor_compute_bracket_pairs", json::Object{{"content", "([)]"}}),
            R"j([{"open":"(","close":")","nesting_level":0,"color_index":0},)j"
            R"j({"open":"[","close":"]","nesting_level":1,"color_index":1}])j");
}

TEST_F(EditorLanguageReplies, TokenizerReplies) {
  // The first character takes two bytes in UTF-8, and the digit starts at 2, so the offsets count
  // bytes. The final newline yields neither a token nor a second line. The source literal is split
  // because the hex escape would otherwise take in the "1" as well.
  EXPECT_EQ(run("textmate_tokenize_lines",
                json::Object{{"grammarJson",
                              R"j({"scopeName":"s","patterns":[{"match":"[0-9]+","name":"n"}]})j"},
                             {"source", "\xc3\xa9"
                                        "1\n"}}),
            R"j([{"line":0,"tokens":[{"start":0,"end":2,"scopes":["s"]},)j"
            R"j({"start":2,"end":3,"scopes":["s","n"]}]}])j");
  // These tokens carry a start and a length, not an end. Spaces, parentheses and braces give no
  // token.
  EXPECT_EQ(run("syntax_tokenize", json::Object{{"language", "rust"}, {"source", "fn main() {}"}}),
            R"j([{"line":0,"start":0,"length":2,"scope":"keyword"},)j"
            R"j({"line":0,"start":3,"length":4,"scope":"function"}])j");
}

} // namespace
} // namespace tarn::app
