// Contribution records read from parsed values, and the lenient collection of the view.
#include <gtest/gtest.h>

#include "tarn/extensions/contributions.hpp"
#include "tarn/json/read.hpp"

namespace tarn::extensions {
namespace {

// A parse failure is recorded against the test, and a default value is returned so that the caller
// can go on.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Folds success and failure into one string, so a single comparison also shows the error text when
// a read fails unexpectedly.
template <class R> std::string read_error(std::string_view text) {
  auto r = json::from_value<R>(parse(text));
  return r ? std::string("ok") : r.error();
}

TEST(Contributions, RecordReadErrors) {
  EXPECT_EQ(read_error<CommandContribution>(R"({"command":"a","title":"t","icon":{}})"),
            "invalid type: map, expected a string");
  // The array form may stop early when the members left out are optional: two of four elements are
  // enough here.
  EXPECT_EQ(read_error<CommandContribution>(R"(["a","t"])"), "ok");
  EXPECT_EQ(read_error<CommandContribution>(R"(["a"])"),
            "invalid length 1, expected struct CommandContribution with 4 elements");
  // With too many elements the number in the message is the array's real length.
  EXPECT_EQ(read_error<CommandContribution>(R"(["a","b","c","d","e"])"),
            "invalid length 5, expected fewer elements in array");
  // Keys match by exact case, so "Command" does not supply `command`.
  EXPECT_EQ(read_error<CommandContribution>(R"({"Command":"a","title":"t"})"),
            "missing field `command`");
  // Here the number is the position of the missing required element, not the array's length:
  // "Dark" fills position 0, position 1 may be absent, and position 2 fails.
  EXPECT_EQ(read_error<ThemeContribution>(R"(["Dark"])"),
            "invalid length 2, expected struct ThemeContribution with 3 elements");
  EXPECT_EQ(read_error<ThemeContribution>(R"({"label":"L","path":"p"})"), "ok");
  EXPECT_EQ(read_error<ThemeContribution>("3"),
            "invalid type: integer `3`, expected struct ThemeContribution");
  // A list member may be left out but not be null, unlike the optional embeddedLanguages in the
  // next test.
  EXPECT_EQ(read_error<LanguageContribution>(R"({"id":"x","aliases":null})"),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(read_error<GrammarContribution>(
                R"({"scopeName":"s","path":"p","embeddedLanguages":{"a":1}})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_error<MenuContribution>(R"({"command":"c","when":1})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_error<ConfigurationContribution>("{}"), "ok");
  EXPECT_EQ(read_error<TerminalContribution>("[]"), "ok");
  EXPECT_EQ(read_error<TerminalContribution>("[[],[]]"),
            "invalid length 2, expected fewer elements in array");
}

TEST(Contributions, OptionalMembersAndJsonValues) {
  auto g = json::from_value<GrammarContribution>(
      parse(R"({"scopeName":"s","path":"p","embeddedLanguages":null})"));
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->embedded_languages);
  EXPECT_FALSE(g->language);
  auto pm =
      json::from_value<ProblemMatcherContribution>(parse(R"({"name":"n","pattern":[1,"a",null]})"));
  ASSERT_TRUE(pm);
  // The pattern keeps its JSON as it came, mixed element types and null included.
  EXPECT_EQ(json::to_string(pm->pattern), R"([1,"a",null])");
  auto l = json::from_value<LanguageContribution>(parse(R"({"id":"x"})"));
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->filenames.empty());
  EXPECT_FALSE(l->first_line);
}

// Lists the kinds in the order collect_contributions returns them, so the comparisons below check
// order as well as presence.
std::vector<std::string> kinds(std::string_view manifest) {
  std::vector<std::string> out;
  for (const auto& p : collect_contributions(parse(manifest)))
    out.emplace_back(p.kind());
  return out;
}

using Kinds = std::vector<std::string>;

TEST(Contributions, CollectionKeepsTheFixedOrderAndDropsWhatFails) {
  EXPECT_EQ(kinds(R"({"name":"x"})"), Kinds{});
  EXPECT_EQ(kinds(R"({"contributes":[]})"), Kinds{});
  EXPECT_EQ(kinds(R"([1])"), Kinds{});
  // The input names terminal first, yet commands leads the result. A lone command object also
  // stands in for a list of one.
  EXPECT_EQ(kinds(R"({"contributes":{"terminal":{},"commands":{"command":"c","title":"t"}}})"),
            (Kinds{"commands", "terminal"}));
  // One bad command drops every command; keybindings still count.
  EXPECT_EQ(kinds(R"({"contributes":{"commands":[{"command":"a","title":"A"},{"command":"b"}],
                                      "keybindings":[{"command":"a"}]}})"),
            Kinds{"keybindings"});
  // None of the three yields a point: an empty list has nothing to add, a string is no command,
  // and "Commands" differs in case.
  EXPECT_EQ(kinds(R"({"contributes":{"themes":[],"commands":"x","Commands":[]}})"), Kinds{});
  EXPECT_EQ(kinds(R"({"contributes":{"terminal":[[],[]]}})"), Kinds{});
  // An empty array counts here, unlike for themes, because it is the array form of one terminal
  // record with its member left out.
  EXPECT_EQ(kinds(R"({"contributes":{"terminal":[]}})"), Kinds{"terminal"});
  // A profile holding just an id fails, and takes the whole terminal point with it.
  EXPECT_EQ(kinds(R"({"contributes":{"terminal":{"profiles":[{"id":"p"}]}}})"), Kinds{});
}

// In a point keyed by group name, a failure costs its own group: "bad" has a view without a name
// and "text" is not a list, yet "good" survives.
TEST(Contributions, KeyedPointsLeaveOutOnlyTheFailingGroup) {
  auto points = collect_contributions(parse(R"({"contributes":{"views":{
      "good":[{"id":"v1","name":"V1"},{"id":"v2","name":"V2"}],
      "bad":[{"id":"v3"}], "text":"x", "empty":[]}}})"));
  ASSERT_EQ(points.size(), 1u);
  // std::get<7> selects by position, so reordering the types in content breaks this line.
  const auto& views = std::get<7>(points[0].content);
  // The two groups are "good" and "empty"; a group with no views is still kept.
  EXPECT_EQ(views.size(), 2u);
  EXPECT_EQ(views.at("good").size(), 2u);
  EXPECT_TRUE(views.at("empty").empty());
  // Inside a group a lone object is not taken as a list of one. Its only group gone, menus yields
  // no point.
  EXPECT_TRUE(kinds(R"({"contributes":{"menus":{"m":{"command":"c"}}}})").empty());
}

} // namespace
} // namespace tarn::extensions
