// Grammars, selectors and themes built to be deep or to blow up through the headless driver: each
// call answers with its ordinary result and the process serves the next call.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "driver.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

json::Value j(std::string_view text) {
  return *json::parse(text);
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i)
    out += s;
  return out;
}

// One call of a case: the command, its arguments and the answer wanted (compact JSON, or "ERR "
// and the error), or none when only an answer of any kind is wanted.
struct Step {
  std::string cmd;
  json::Value args;
  std::optional<std::string> want;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

Step load(const json::Value& grammar) {
  json::Value args = json::Object{};
  args["scopeName"] = "s";
  args["grammarJson"] = json::to_string(grammar);
  args["initialLanguageId"] = 0;
  return {"textmate_load_grammar", args, "null"};
}

Step load_text(std::string scope, std::string grammar_json) {
  json::Value args = json::Object{};
  args["scopeName"] = std::move(scope);
  args["grammarJson"] = std::move(grammar_json);
  args["initialLanguageId"] = 0;
  return {"textmate_load_grammar", args, "null"};
}

// A text tokenize of `line` with grammar "s"; `tokens` lists [start, end, scopes...] per token.
Step tokenize(std::string line, std::vector<std::vector<std::string>> tokens,
              std::string scope = "s") {
  json::Value args = json::Object{};
  args["scopeName"] = std::move(scope);
  args["lineText"] = std::move(line);
  json::Value list = json::Array{};
  for (const auto& t : tokens) {
    json::Value tok = json::Object{};
    tok["startIndex"] = std::stoi(t[0]);
    tok["endIndex"] = std::stoi(t[1]);
    tok["scopes"] = std::vector<std::string>(t.begin() + 2, t.end());
    list.push_back(tok);
  }
  return {"textmate_tokenize_line", args, json::to_string(list)};
}

// Scope names: "s" then each name `count` times, in turn.
std::vector<std::string> scopes(std::size_t count, std::vector<std::string> names,
                                std::vector<std::string> tail = {}) {
  std::vector<std::string> out{"s"};
  for (std::size_t i = 0; i < count; ++i)
    out.insert(out.end(), names.begin(), names.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::vector<std::string> token(int start, int end, std::vector<std::string> names) {
  std::vector<std::string> t{std::to_string(start), std::to_string(end)};
  t.insert(t.end(), names.begin(), names.end());
  return t;
}

void run(const Case& c) {
  SCOPED_TRACE(c.name);
  Driver d;
  for (const auto& step : c.steps) {
    auto r = d.call(step.cmd, step.args);
    std::string got = r ? json::to_string(*r) : "ERR " + r.error();
    if (!step.want) {
      EXPECT_TRUE(r) << step.cmd << ": " << got.substr(0, 300);
      continue;
    }
    if (step.cmd == "textmate_tokenize_line" && r)
      got = json::to_string((*r)["tokens"]);
    EXPECT_EQ(got, *step.want) << step.cmd;
  }
  // The process is still there and serves the next call.
  auto next = d.call("textmate_update_theme", j(R"({"settings":[]})"));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(json::to_string(*next), R"(["","#000000","#FFFFFF"])");
}

json::Value chain_grammar(std::size_t entries, std::size_t includes_per_entry) {
  json::Value repo = json::Object{};
  for (std::size_t i = 0; i < entries; ++i) {
    json::Value patterns = json::Array{};
    for (std::size_t k = 0; k < includes_per_entry; ++k)
      patterns.push_back(j(R"({"include":"#r)" + std::to_string(i + 1) + R"("})"));
    repo["r" + std::to_string(i)]["patterns"] = patterns;
  }
  repo["r" + std::to_string(entries)] = j(R"({"match":"a","name":"x"})");
  json::Value g = j(R"({"scopeName":"s","patterns":[{"include":"#r0"}]})");
  g["repository"] = repo;
  return g;
}

json::Value injection_grammar(const std::string& selector) {
  json::Value g = j(R"({"scopeName":"s","patterns":[]})");
  g["injections"][selector] = j(R"({"patterns":[{"match":"b","name":"i"}]})");
  return g;
}

std::string latex_grammar() {
  std::ifstream in(TARN_SOURCE_DIR "/third_party/node_modules/tm-grammars/grammars/latex.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

json::Value latex_line(const std::string& arguments) {
  json::Value args = json::Object{};
  args["scopeName"] = "text.tex.latex";
  args["lineText"] = "\\autocites" + arguments;
  return args;
}

json::Value line_of(std::string_view text, std::size_t times) {
  json::Value args = json::Object{};
  args["scopeName"] = "s";
  args["lineText"] = repeat(text, times);
  return args;
}

TEST(TextMateHostileInput, DeepStructuresAnswer) {
  const std::string long_scope = "a" + repeat(".a", 199'999);
  json::Value long_name_grammar = j(R"({"scopeName":"s","patterns":[{"match":"a"}]})");
  long_name_grammar["patterns"][0]["name"] = long_scope;
  json::Value long_scope_theme = j(R"({"settings":[{"settings":{"foreground":"#ff0000"}}]})");
  long_scope_theme["settings"][0]["scope"] = long_scope;
  json::Value long_scope_line = j(R"({"scopeName":"s","lineText":"ab"})");

  const std::vector<Case> cases = {
      // A capture whose patterns include its own rule re-tokenizes 32 captures deep; the 33rd
      // capture gets its name only.
      {"match capture including $self",
       {load(j(R"J({"scopeName":"s","patterns":[{"match":"(a)",
             "captures":{"1":{"name":"c","patterns":[{"include":"$self"}]}}}]})J")),
        tokenize("ab", {token(0, 1, scopes(33, {"c"})), token(1, 3, {"s"})})}},
      {"begin capture including $self",
       {load(j(R"J({"scopeName":"s","patterns":[{"begin":"(x)","end":"y","name":"b",
             "beginCaptures":{"1":{"name":"c","patterns":[{"include":"$self"}]}}}]})J")),
        tokenize("x y", {token(0, 1, scopes(33, {"b", "c"})), token(1, 2, {"s", "b"}),
                         token(2, 3, {"s", "b"})})}},
      {"10,000 repository entries, each including the next",
       {load(chain_grammar(10'000, 1)),
        tokenize("ab", {token(0, 1, {"s", "x"}), token(1, 3, {"s"})})}},
      {"injection selector of 50,000 nested groups",
       {load(injection_grammar(repeat("(", 50'000) + "s")),
        tokenize("ab", {token(0, 1, {"s"}), token(1, 2, {"s", "i"})})}},
      {"injection selector of 50,000 negations",
       {load(injection_grammar(repeat("-", 50'000) + "s")),
        tokenize("ab", {token(0, 1, {"s"}), token(1, 2, {"s", "i"})})}},
      {"injection selector of 50,001 negations",
       {load(injection_grammar(repeat("-", 50'001) + "s")), tokenize("ab", {token(0, 3, {"s"})})}},
      // The theme's 200,000 segments are walked when the scope is pushed (its colour, id 3, is
      // in the token's metadata) and released when the next theme replaces it.
      {"theme scope of 200,000 segments",
       {{"textmate_update_theme", long_scope_theme, R"(["","#000000","#FFFFFF","#FF0000"])"},
        load(long_name_grammar),
        {"textmate_tokenize_line_binary", long_scope_line,
         R"({"ruleStack":1,"stoppedEarly":false,"tokens":[0,33652736,1,33587200]})"}}},
      // Each "{a}" opens one more capture that re-tokenizes the rest of the line.
      {"LaTeX autocites with 10,000 arguments",
       {load_text("text.tex.latex", latex_grammar()),
        {"textmate_tokenize_line_binary", latex_line(repeat("{a}", 10'000)), std::nullopt}}},
  };
  for (const auto& c : cases)
    run(c);
}

TEST(TextMateHostileInput, HugeExpansionsStayLinear) {
  json::Value wide_font = j(R"({"settings":[{"scope":"x","settings":{"foreground":"#00ff00"}},
      {"settings":{"foreground":"#0000ff"}}]})");
  wide_font["settings"][0]["settings"]["fontFamily"] = repeat("f", 100'000);
  wide_font["settings"][1]["scope"] = "x" + repeat(".a", 100'000);
  json::Value many_parents = j(R"({"settings":[{"settings":{"foreground":"#00ff00"}},
      {"settings":{"foreground":"#0000ff"}}]})");
  many_parents["settings"][0]["scope"] = repeat("p ", 2'000) + "x";
  many_parents["settings"][1]["scope"] = "x" + repeat(".a", 100'000);

  const std::vector<Case> cases = {
      // 2^24 include paths, one rule at their end.
      {"24 entries, each including the next twice",
       {load(chain_grammar(24, 2)), tokenize("ab", {token(0, 1, {"s", "x"}), token(1, 3, {"s"})})}},
      // Groups 0 and 1 cover the same text: the inner one has nothing left to re-tokenize at
      // each level, instead of doubling the work per level.
      {"two captures over one text, both including $self",
       {load(j(R"J({"scopeName":"s","patterns":[{"match":"(a)","captures":{
             "0":{"name":"o","patterns":[{"include":"$self"}]},
             "1":{"name":"i","patterns":[{"include":"$self"}]}}}]})J")),
        tokenize("ab", {token(0, 1, scopes(33, {"o"}, {"i"})), token(1, 3, {"s"})})}},
      // Each scan step's injection selector sees the scopes of 20,000 open entries: taking them
      // all again at every step made the line quadratic.
      {"20,000 nested entries under an injection",
       {load(j(R"J({"scopeName":"s","patterns":[
             {"begin":"\\(","end":"\\)","name":"p","patterns":[{"include":"$self"}]}],
             "injections":{"s":{"patterns":[{"match":"z","name":"z"}]}}})J")),
        {"textmate_tokenize_line_binary", line_of("(", 20'000),
         R"({"ruleStack":1,"stoppedEarly":false,"tokens":[0,33587200]})"}}},
      // 50,000 references to a 20,000-byte capture: a name and an end pattern of a gigabyte.
      {"a name of 50,000 capture references",
       {load(j(R"({"scopeName":"s","patterns":[{"match":"a+","name":")" + repeat("$0", 50'000) +
               R"("}]})")),
        {"textmate_tokenize_line_binary", line_of("a", 20'000),
         R"({"ruleStack":1,"stoppedEarly":false,"tokens":[0,33587200]})"}}},
      {"an end pattern of 50,000 back-references",
       {load(j(R"J({"scopeName":"s","patterns":[{"begin":"(a+)","name":"b","end":")J" +
               repeat("\\\\1", 50'000) + R"("}]})")),
        {"textmate_tokenize_line_binary", line_of("a", 20'000),
         R"({"ruleStack":1,"stoppedEarly":false,"tokens":[0,33587200]})"}}},
      // Each of 100,000 nodes below "x" starts with x's rules: not with copies of a 100 KB font
      // family or of 2,000 parent scopes.
      {"theme font family inherited by a long scope",
       {{"textmate_update_theme", wide_font, R"(["","#000000","#FFFFFF","#00FF00","#0000FF"])"}}},
      {"theme parent scopes inherited by a long scope",
       {{"textmate_update_theme", many_parents,
         R"(["","#000000","#FFFFFF","#00FF00","#0000FF"])"}}},
  };
  for (const auto& c : cases)
    run(c);
}

} // namespace
} // namespace tarn::test
