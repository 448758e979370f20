// Theme parsing, colour map, theme building, trie matching and token metadata.
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "tarn/log.hpp"
#include "tarn/textmate/metadata.hpp"
#include "tarn/textmate/theme/theme.hpp"

namespace tarn::textmate {
namespace {

// These tests push small theme rules through parse_theme or TextMateTheme and check what comes out
// at each stage: parsed rules, colour ids, and the style answered for a scope path. Most trie
// tests run through theme, style and fgc, which build a theme, query it and turn the foreground id
// back into text. Later tests cover the packed token metadata and the walk up a chain of parent
// scopes. Two of them compare the library with deliberately simple reference code, model_style and
// walk_parent_scopes, on random input from fixed seeds. The log sink is process-wide state that
// one test replaces and must put back.
ThemeSettingPayload rule(ThemeScope scope, std::optional<std::string> fg = std::nullopt,
                         std::optional<std::string> font_style = std::nullopt,
                         std::optional<std::string> bg = std::nullopt) {
  ThemeSettingPayload p;
  p.scope = std::move(scope);
  p.settings.foreground = std::move(fg);
  p.settings.font_style = std::move(font_style);
  p.settings.background = std::move(bg);
  return p;
}

// Gives "scope|parents|index" with a comma after each parent, so "source.js meta.function >
// string" reads "string|>,meta.function,source.js,|0". A missing parent list and an empty one
// print alike.
std::string describe(const ThemeRule& r) {
  std::string s = r.scope + "|";
  if (r.parent_scopes)
    for (const auto& p : *r.parent_scopes)
      s += p + ",";
  return s + "|" + std::to_string(r.index);
}

TEST(ThemeParse, ScopeTextsSplitAndStrip) {
  struct Case {
    ThemeScope scope;
    std::vector<std::string> want;
  };
  // Only a plain string is split at commas; list elements stay whole, as "a,b" shows. Leading and
  // trailing commas vanish, but an empty piece in the middle becomes a rule with an empty scope.
  // An empty list yields no rule, while a payload without a scope yields one. The last name is the
  // scope, and the names before it become parents, innermost first.
  const std::vector<Case> cases = {
      {std::string("a, b"), {"a||0", "b||0"}},
      {std::string(",a,,"), {"a||0"}},
      {std::string("a,,b"), {"a||0", "||0", "b||0"}},
      {std::string(""), {"||0"}},
      {std::vector<std::string>{"a,b"}, {"a,b||0"}},
      {std::vector<std::string>{}, {}},
      {std::monostate{}, {"||0"}},
      {std::string("source.js meta.function > string"), {"string|>,meta.function,source.js,|0"}},
      {std::string("\u3000a\u00a0b\t"), {"b|a,|0"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : parse_theme({rule(c.scope)}))
      got.push_back(describe(r));
    EXPECT_EQ(got, c.want);
  }
}

TEST(ThemeParse, EmptyScopeListKeepsItsIndex) {
  // The index counts payloads, not rules: the first payload yields nothing, yet "x" still gets 1.
  auto rules = parse_theme({rule(std::vector<std::string>{}), rule(std::string("x"))});
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].index, 1u);
}

TEST(ThemeParse, FontStyleWordsAndColours) {
  // -1 means the rule says nothing about font style, while 0 explicitly clears it. Words add bits:
  // italic 1, bold 2, underline 4, strikethrough 8, so "strikethrough bold" is 10. Repeats do not
  // add twice, and the unknown word "Bold" adds nothing because case matters.
  const std::vector<std::pair<std::optional<std::string>, std::int32_t>> styles = {
      {std::nullopt, -1},
      {"", 0},
      {"  ", 0},
      {"Bold", 0},
      {"bold italic underline", 7},
      {"strikethrough\u2003bold", 10},
      {"italic italic", 1}};
  for (const auto& [text, want] : styles)
    EXPECT_EQ(parse_theme({rule(std::string("a"), std::nullopt, text)})[0].font_style, want)
        << text.value_or("<none>");
  // Valid colours are "#" plus 3, 4, 6 or 8 hex digits and nothing after them, not even a newline.
  // A rejected colour leaves the foreground unset, but the rule itself is kept.
  const std::vector<std::pair<std::string, bool>> colours = {
      {"#abc", true},  {"#abcd", true},   {"#aabbcc", true},   {"#AABBCC00", true},
      {"red", false},  {"#abcde", false}, {"#aabbcc ", false}, {"#aabbcc\n", false},
      {"#ggg", false}, {"", false},       {"aabbcc", false}};
  for (const auto& [text, ok] : colours) {
    EXPECT_EQ(is_valid_hex_color(text), ok) << text;
    EXPECT_EQ(parse_theme({rule(std::string("a"), text)})[0].foreground.has_value(), ok) << text;
  }
}

std::vector<std::string> colours_of(const std::vector<ThemeSettingPayload>& settings,
                                    std::optional<std::vector<std::string>> list = std::nullopt) {
  // A failed build is reported here and then answered with an empty list, so the caller's
  // comparison fails too instead of reading a theme that does not exist.
  auto t = TextMateTheme::from_raw(settings, list);
  EXPECT_TRUE(t) << (t ? "" : t.error().message());
  return t ? (*t)->color_map().colors() : std::vector<std::string>{};
}

TEST(ThemeBuild, ColourListOrder) {
  using V = std::vector<std::string>;
  // A colour's id is its position in this list. Position 0 holds the empty text that stands for
  // "not set", so the default foreground and background normally take 1 and 2.
  EXPECT_EQ(colours_of({}), (V{"", "#000000", "#FFFFFF"}));
  EXPECT_EQ(colours_of({rule(std::string("string"), "#ff0000")}),
            (V{"", "#000000", "#FFFFFF", "#FF0000"}));
  // A rule without scope replaces the default foreground.
  EXPECT_EQ(colours_of({rule(std::monostate{}, "#112233")}), (V{"", "#112233", "#FFFFFF"}));
  // Equal after upper-casing: one id; #fff and #ffffff stay two colours.
  EXPECT_EQ(colours_of({rule(std::string("a"), "#aabbcc"), rule(std::string("b"), "#AABBCC"),
                        rule(std::string("c"), "#fff")}),
            (V{"", "#000000", "#FFFFFF", "#AABBCC", "#FFF"}));
  // Sorted rule order, foreground before background.
  EXPECT_EQ(colours_of({rule(std::string("b"), "#000001"),
                        rule(std::string("a"), "#000002", std::nullopt, "#000003")}),
            (V{"", "#000000", "#FFFFFF", "#000002", "#000003", "#000001"}));
  // Both defaults equal after upper-casing share id 1.
  EXPECT_EQ(colours_of({rule(std::monostate{}, "#ffffff")}), (V{"", "#FFFFFF"}));
}

TEST(ThemeBuild, FrozenColourMap) {
  using V = std::vector<std::string>;
  auto missing = [](const std::vector<ThemeSettingPayload>& s, const V& list) {
    auto t = TextMateTheme::from_raw(s, list);
    return t ? std::string("ok") : t.error().message();
  };
  EXPECT_EQ(missing({}, {}), "Missing color in color map - #000000");
  // The theme's colour is upper-cased before the lookup but the supplied list is taken as it
  // stands, so a lower-case entry does not satisfy it.
  EXPECT_EQ(missing({rule(std::string("a"), "#aabbcc")}, {"", "#000000", "#FFFFFF", "#aabbcc"}),
            "Missing color in color map - #AABBCC");
  EXPECT_EQ(missing({rule(std::string("a"), "#aabbcc")}, {"", "#000000", "#FFFFFF", "#AABBCC"}),
            "ok");
  // A colour listed twice keeps its last index.
  auto t = TextMateTheme::from_raw({}, V{"", "#000000", "#FFFFFF", "#X", "#Y", "#FFFFFF"});
  ASSERT_TRUE(t);
  // White stands at 2 and at 5, and the default background resolves to 5.
  EXPECT_EQ((*t)->defaults().background, 5u);
  EXPECT_EQ((*t)->color_map().colors().size(), 6u);
}

TEST(ThemeBuild, StartupTheme) {
  auto t = TextMateTheme::startup();
  // The last three values are font style, foreground and background. The defaults are real values
  // (0, 1, 2), unlike the "not set" answer (-1, 0, 0) that the trie root gives.
  EXPECT_EQ(t->defaults(), (StyleAttributes{"", 0.0, 0.0, 0, 1, 2}));
  EXPECT_TRUE(t->root()->children.empty());
}

std::shared_ptr<TextMateTheme> theme(const std::vector<ThemeSettingPayload>& s) {
  // Without a fixed colour list ids are handed out in sorted rule order, so the first new rule
  // colour gets 3. Tests that check raw ids count on this.
  auto t = TextMateTheme::from_raw(s, std::nullopt);
  EXPECT_TRUE(t);
  return *t;
}

std::optional<StyleAttributes> style(const TextMateTheme& t,
                                     const std::vector<std::string>& outermost_first) {
  return t.match_scope_path(*ScopePath::from_names(outermost_first));
}

// The colour text of the answered foreground ("" for not set, "none" for no style).
std::string fgc(const TextMateTheme& t, const std::vector<std::string>& path) {
  auto s = style(t, path);
  // Colours come back upper-cased, so a rule written "#00000a" is expected as "#00000A".
  return s ? t.color_map().colors().at(s->foreground) : "none";
}

TEST(ThemeTrie, InheritanceAndParentScopes) {
  // "a.b.c" walks down to the node for "a.b". Under "p" its parent rule applies; under "q" that
  // rule fails and the node's main rule answers, with the colour inherited from "a".
  auto t = theme({rule(std::string("a"), "#00000a"), rule(std::string("p a.b"), "#00000b")});
  EXPECT_EQ(fgc(*t, {"p", "a.b.c"}), "#00000B");
  EXPECT_EQ(fgc(*t, {"q", "a.b.c"}), "#00000A");
  // Depth counts before parents: "a.b" has two segments and beats "p a", although both hold for
  // the path p, a.b.
  auto t2 = theme({rule(std::string("a.b"), "#00000a"), rule(std::string("p a"), "#00000b")});
  EXPECT_EQ(fgc(*t2, {"p", "a.b"}), "#00000A");
  EXPECT_EQ(fgc(*t2, {"p", "a"}), "#00000B");
  // No node at the first segment: the root's rule, all not set.
  EXPECT_EQ(style(*t, {"zzz"}), (StyleAttributes{"", 0.0, 0.0, -1, 0, 0}));
}

TEST(ThemeTrie, ChildSelectorAndTrailingArrow) {
  // The parents of "p > q s" are stored as q, ">", p. The search for q may skip entries, but ">"
  // then demands that the very next entry up is p, which is why p, x, q, s fails.
  auto t = theme({rule(std::string("p > q s"), "#00000a"), rule(std::string("> a b"), "#00000b")});
  EXPECT_EQ(fgc(*t, {"p", "q", "s"}), "#00000A");
  EXPECT_EQ(fgc(*t, {"p", "q", "x", "s"}), "#00000A"); // q need not directly enclose s
  EXPECT_EQ(fgc(*t, {"p.z", "q", "s"}), "#00000A");
  EXPECT_EQ(fgc(*t, {"p", "x", "q", "s"}), ""); // p must directly enclose q
  EXPECT_EQ(fgc(*t, {"a", "b"}), "");           // a list ending in ">" never matches
}

TEST(ThemeTrie, SegmentsWalkUntilNoTextRemains) {
  // An empty segment is a segment of its own, so "a..b" and "a.b" reach different nodes. A
  // trailing dot leaves no text to walk, and an unknown segment such as "y" stops the walk at the
  // last node found.
  auto t = theme({rule(std::string("a"), "#00000a"), rule(std::string("a..b"), "#00000b"),
                  rule(std::string("a.b"), "#00000c")});
  EXPECT_EQ(fgc(*t, {"a."}), "#00000A");
  EXPECT_EQ(fgc(*t, {"a..b"}), "#00000B");
  EXPECT_EQ(fgc(*t, {"a.b.y.z"}), "#00000C");
  EXPECT_EQ(fgc(*t, {"a.c"}), "#00000A");
  // Rules for deeper scopes land in child nodes and leave the depth of "a" at 1.
  EXPECT_EQ(t->root()->children.at("a")->main_rule.scope_depth, 1u);
}

TEST(ThemeTrie, SelectorNamesMatchWholeSegments) {
  auto t = theme({rule(std::string("source.js x"), "#00000a")});
  // "source.js" matches here because the text after it starts with a dot; in "source.jsx" it ends
  // in the middle of a segment.
  EXPECT_EQ(fgc(*t, {"source.js.embedded", "x"}), "#00000A");
  EXPECT_EQ(fgc(*t, {"source.jsx", "x"}), "");
  EXPECT_TRUE(scope_name_matches("source.js", "source"));
  EXPECT_FALSE(scope_name_matches("source.js", "sour"));
  EXPECT_FALSE(scope_name_matches("source.jsx", "source.js"));
}

TEST(ThemeTrie, SameScopeAndParentsMergeLaterWins) {
  auto t =
      theme({rule(std::string("p a"), "#00000a", "bold"), rule(std::string("p a"), "#00000b")});
  auto s = style(*t, {"p", "a"});
  ASSERT_TRUE(s);
  // The two rule colours take ids 3 and 4, and the later rule's 4 wins. Its missing font style
  // leaves the earlier bold (2) in place.
  EXPECT_EQ(s->foreground, 4u);
  EXPECT_EQ(s->font_style, 2);
  EXPECT_EQ(t->root()->children.at("a")->rules_with_parent_scopes.size(), 1u);
}

TEST(ThemeTrie, OneCacheEntryDifferentAnswers) {
  auto t = theme({rule(std::string("a"), "#00000a"), rule(std::string("p a"), "#00000b")});
  // The same last scope is asked with, without and again with its parent. If the first answer were
  // kept for "a" regardless of parents, the second query would return the wrong colour.
  EXPECT_EQ(fgc(*t, {"p", "a"}), "#00000B");
  EXPECT_EQ(fgc(*t, {"a"}), "#00000A");
  EXPECT_EQ(fgc(*t, {"p", "a"}), "#00000B");
}

TEST(ThemeTrie, ShallowerDepthIsLogged) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::mutex m;
  // The sink refers to the local vector and mutex, so it has to be removed before this test
  // returns.
  log::set_sink([&](const log::Record& r) {
    std::lock_guard lock(m);
    // Other levels are dropped so that they cannot disturb the count of exactly one line.
    if (r.level == log::Level::debug)
      lines.emplace_back(std::string(r.target), std::string(r.message));
  });
  ThemeTrieRule r;
  r.accept_overwrite(3, -1, 0, 0, "", 0.0, 0.0);
  // The shallower depth 1 does not lower the stored 3, but the font style 2 from the same call is
  // still taken over.
  r.accept_overwrite(1, 2, 0, 0, "", 0.0, 0.0);
  log::set_sink({});
  EXPECT_EQ(r.scope_depth, 3u);
  EXPECT_EQ(r.font_style, 2);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, "tarn_textmate::theme::rule");
  EXPECT_EQ(lines[0].second, "theme trie accept_overwrite received shallower depth (have 3 got 1)");
}

// A model of the trie written from the rule list alone: for every candidate (rule scope that is
// a segment prefix of the queried scope, parent-scope list) its merged style and depth, ordered by
// specificity; the first whose parent scopes hold wins.
struct ModelCandidate {
  // Innermost first, as in ThemeRule. It stays empty for the candidate built from rules without
  // parents.
  std::vector<std::string> parents;
  std::uint32_t depth = 0;
  std::int32_t font_style = -1;
  std::uint32_t fg = 0, bg = 0;
};

std::uint32_t depth_of(const std::string& s) {
  // One more than the number of dots: "a.b.c" gives 3.
  return static_cast<std::uint32_t>(std::count(s.begin(), s.end(), '.') + 1);
}

std::optional<StyleAttributes> model_style(std::vector<ThemeRule> rules,
                                           const std::vector<std::string>& path) {
  // Black and white are registered first so that they take ids 1 and 2 as in a built theme;
  // otherwise every later id would differ from the trie's.
  ColorMap ids;
  (void)ids.get_id(std::string("#000000"));
  (void)ids.get_id(std::string("#ffffff"));
  // This order makes the merge below correct. A scope sorts before its extensions ("a" before
  // "a.b"), and rules without parents come before those with parents, so the main style for a
  // scope is complete before any candidate copies it. Shorter parent lists come next, and the
  // index lets later rules win.
  std::stable_sort(rules.begin(), rules.end(), [](const ThemeRule& a, const ThemeRule& b) {
    if (a.scope != b.scope)
      return a.scope < b.scope;
    if (!a.parent_scopes || !b.parent_scopes) {
      if (!a.parent_scopes != !b.parent_scopes)
        return !a.parent_scopes;
    } else if (*a.parent_scopes != *b.parent_scopes) {
      if (a.parent_scopes->size() != b.parent_scopes->size())
        return a.parent_scopes->size() < b.parent_scopes->size();
      return *a.parent_scopes < *b.parent_scopes;
    }
    return a.index < b.index;
  });
  const std::string& s = path.back();
  // If no rule matches, this stays at -1, 0, 0, which is also what the trie's root answers.
  ModelCandidate main;
  std::vector<ModelCandidate> with_parents;
  for (const auto& r : rules) {
    // Ids are requested before the rule can be skipped, foreground first, because even a rule that
    // does not match this scope uses up numbers. Moving this below the check would shift the ids
    // that follow.
    auto f = *ids.get_id(r.foreground);
    auto b = *ids.get_id(r.background);
    if (r.scope.empty() || !scope_name_matches(s, r.scope))
      continue;
    auto apply = [&](ModelCandidate& c) {
      c.depth = std::max(c.depth, depth_of(r.scope));
      // Unset values (-1 here, 0 for colours) leave what a shorter scope contributed.
      if (r.font_style != -1)
        c.font_style = r.font_style;
      if (f)
        c.fg = f;
      if (b)
        c.bg = b;
    };
    if (!r.parent_scopes) {
      apply(main);
      continue;
    }
    // Candidates are shared by equal parent lists, so "p a" and "p a.b" refine one entry and the
    // second raises its depth.
    auto it = std::find_if(with_parents.begin(), with_parents.end(),
                           [&](const ModelCandidate& c) { return c.parents == *r.parent_scopes; });
    if (it == with_parents.end()) {
      ModelCandidate c = main; // filled from the prefix's complete style
      c.parents = *r.parent_scopes;
      c.depth = 0;
      with_parents.push_back(c);
      // The push may have moved the vector's storage, so the iterator is taken afresh.
      it = with_parents.end() - 1;
    }
    apply(*it);
  }
  std::vector<ModelCandidate> all = with_parents;
  all.push_back(main);
  // Greater depth wins, then the longer parent list. Being stable, the sort keeps candidates equal
  // in both in the order they were first met.
  std::stable_sort(all.begin(), all.end(), [](const ModelCandidate& a, const ModelCandidate& b) {
    if (a.depth != b.depth)
      return a.depth > b.depth;
    // The parent lists of these tests hold no ">" and only one-letter names: longer lists first.
    return a.parents.size() > b.parents.size();
  });
  // The parent check starts one entry above the queried scope; for a path of one name that is
  // null.
  auto p = ScopePath::from_names(path);
  for (const auto& c : all)
    if (matches_parent_scopes(p->parent().get(), c.parents))
      return StyleAttributes{"", 0.0, 0.0, c.font_style, c.fg, c.bg};
  return std::nullopt;
}

TEST(ThemeTrie, AgreesWithModelOnRandomRuleSets) {
  // The fixed seed makes a failure repeatable, and the round number in the message locates it.
  std::mt19937 rng(12345);
  const std::vector<std::string> segs = {"a", "b", "c"};
  // "a" is also a scope segment, so one name can act both as a parent and as the queried scope.
  // The small alphabets make rules collide often.
  const std::vector<std::string> parents = {"p", "q", "a"};
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  auto scope = [&] {
    std::string s = pick(segs);
    for (unsigned n = rng() % 3; n > 0; --n)
      s += "." + pick(segs);
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<ThemeSettingPayload> settings;
    for (unsigned n = 1 + rng() % 8; n > 0; --n) {
      std::string text;
      for (unsigned k = rng() % 3; k > 0; --k)
        text += pick(parents) + " ";
      text += scope();
      // Exactly "#", six digits and the terminator; the values 1 to 6 never need more digits, and
      // they avoid black and white, the default colours.
      char colour[8];
      std::snprintf(colour, sizeof colour, "#%06x", static_cast<unsigned>(rng() % 6 + 1));
      settings.push_back(rule(text, rng() % 4 ? std::optional<std::string>(colour) : std::nullopt,
                              rng() % 3 ? std::nullopt : std::optional<std::string>("bold")));
    }
    // Trie and model get the same parsed rules, so this test compares matching and merging only,
    // not parsing.
    auto rules = parse_theme(settings);
    auto t = TextMateTheme::from_parsed(rules, std::nullopt);
    ASSERT_TRUE(t);
    for (int q = 0; q < 20; ++q) {
      std::vector<std::string> path;
      for (unsigned k = rng() % 3; k > 0; --k)
        path.push_back(pick(parents));
      path.push_back(scope());
      auto got = (*t)->match_scope_path(*ScopePath::from_names(path));
      auto want = model_style(rules, path);
      // This has to stop the test on a mismatch, because the block below reads both values.
      ASSERT_EQ(got.has_value(), want.has_value());
      if (got) {
        EXPECT_EQ(got->foreground, want->foreground) << "round " << round;
        EXPECT_EQ(got->font_style, want->font_style) << "round " << round;
      }
    }
  }
}

TEST(Metadata, EmbeddedLanguagesAndTokenTypes) {
  ScopeAttributeCache css(1, {{"source.css", 3}});
  EXPECT_EQ(css.lookup("source.css").language_id, 3u);
  EXPECT_EQ(css.lookup("source.css.embedded").language_id, 3u);
  // A scope that no entry covers answers 0, not the 1 passed to the constructor.
  EXPECT_EQ(css.lookup("meta.x").language_id, 0u);
  EXPECT_EQ(css.lookup("source.cssx").language_id, 0u);
  ScopeAttributeCache ab(0, {{"a.b", 4}, {"a.b.c", 5}});
  // Both entries cover this scope and the longer one wins; "a.b.d" falls back to "a.b".
  EXPECT_EQ(ab.lookup("a.b.c.d").language_id, 5u);
  EXPECT_EQ(ab.lookup("a.b.d").language_id, 4u);
  // The earliest known word decides, so "comment.string" is 1 and "string.regexp" is 2. The word
  // must stand on its own: a letter directly before it, accented ones included, gives 8, the
  // answer when nothing is found.
  const std::vector<std::pair<std::string, std::uint32_t>> types = {
      {"string.quoted.double", 2}, {"comment.line.double-slash", 1},
      {"string.regexp", 2},        {"meta.embedded.block", 0},
      {"keyword.control", 8},      {"comment.string", 1},
      {"source.regex", 3},         {"xstring", 8},
      {"\u00e9string", 8}};
  for (const auto& [scope, type] : types)
    EXPECT_EQ(css.lookup(scope).standard_token_type, type) << scope;
}

TEST(Metadata, MergeKeepsParentFieldsThatAreNotSet) {
  const auto parent = TokenMetadata::pack(3, 2, false, 1, 7, 9);
  EXPECT_EQ(TokenMetadata::merge(parent, kTokenTypeNotSet, 0, nullptr), parent);
  // A font style of -1 and a background of 0 are "not set", so only the foreground may change in
  // the child.
  StyleAttributes only_fg{"", 0, 0, -1, 12, 0};
  const auto child = TokenMetadata::merge(parent, kTokenTypeNotSet, 0, &only_fg);
  EXPECT_EQ(child.foreground(), 12u);
  EXPECT_EQ(child.font_style(), 1u);
  EXPECT_EQ(child.background(), 9u);
  EXPECT_EQ(child.token_type(), 2u);
  // Token type 0 is a real value and replaces the parent's 2, whereas language 0 keeps the
  // parent's language.
  EXPECT_EQ(TokenMetadata::merge(parent, 0, 0, nullptr).token_type(), 0u);
  // Ids wider than their fields count as not set instead of spilling into the neighbour.
  StyleAttributes wide{"", 0, 0, 0, 512, 256};
  const auto w = TokenMetadata::merge(parent, kTokenTypeNotSet, 256, &wide);
  // Language 256 and background 256 need nine bits where eight exist, and foreground 512 needs ten
  // where nine exist, so the parent's 3, 9 and 7 stay. Font style 0 is a set value and clears the
  // parent's 1.
  EXPECT_EQ(w, TokenMetadata::pack(3, 2, false, 0, 7, 9));
  EXPECT_FALSE(w.balanced_brackets());
  // The font style sits at bit 11, the foreground at 15, the background at 24 and the language at
  // the bottom. A font style of -1 must leave its bits zero rather than spread ones over the word.
  EXPECT_EQ(TokenMetadata::base(-1, 1, 2, 0).bits(), (1u << 15) | (2u << 24));
  EXPECT_EQ(TokenMetadata::base(3, 1, 2, 5).bits(), 5u | (3u << 11) | (1u << 15) | (2u << 24));
}

// The parent-scope test as a plain walk over the whole chain at every step.
bool walk_parent_scopes(const ScopePath* path, const std::vector<std::string>& parents) {
  const ScopePath* current = path;
  for (std::size_t i = 0; i < parents.size(); ++i) {
    // After ">" the current entry itself must match the following name, with no searching. An
    // arrow with no name after it can never hold.
    if (parents[i] == ">") {
      if (i + 1 == parents.size())
        return false;
      ++i;
      if (!current || !scope_name_matches(current->scope_name(), parents[i]))
        return false;
      current = current->parent().get();
      continue;
    }
    // The nearest match is taken and never reconsidered. For parents q, ">", p on the path p, q,
    // x, q the inner q is chosen, x sits above it, and the answer is false although the outer q
    // lies right under p.
    while (current && !scope_name_matches(current->scope_name(), parents[i]))
      current = current->parent().get();
    if (!current)
      return false;
    // A matched entry is used up, so naming "a" twice needs two such entries.
    current = current->parent().get();
  }
  return true;
}

// Deep chains that branch (as the stacks of many lines share their lower part), asked in random
// order from random entries, so that answers kept by earlier walks serve later ones at every
// distance: the answers must be those of the plain walk.
TEST(ScopePathChain, KeptAnswersAgreeWithPlainWalk) {
  std::mt19937 rng(2024);
  const std::vector<std::string> names = {"a", "a.b", "a.b.c", "b", "b.a", "c", "c.x", "d.a.b"};
  const std::vector<std::string> selectors = {"a", "a.b", "b", "c", "c.x", "d", "d.a", "e"};
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  for (int round = 0; round < 20; ++round) {
    std::vector<ScopePathPtr> entries{ScopePath::push(nullptr, "source.x")};
    for (int i = 0; i < 3000; ++i) {
      // Mostly deeper; now and then a branch from an earlier entry.
      const ScopePathPtr& from = rng() % 8 ? entries.back() : entries[rng() % entries.size()];
      // Long runs of one name, as a rule nested in itself gives.
      const std::string name = rng() % 4 ? from->scope_name() : pick(names);
      // The new entry is built before the vector can grow. Growth may move the storage that the
      // reference above points into, so it must not be used after this.
      entries.push_back(ScopePath::push(from, name));
    }
    for (int q = 0; q < 3000; ++q) {
      const ScopePath* from = entries[rng() % entries.size()].get();
      const std::string sel = pick(selectors);
      const ScopePath* plain = from;
      while (plain && !scope_name_matches(plain->scope_name(), sel))
        plain = plain->parent().get();
      // Compares addresses, not names: with long runs of one name, an entry with the right text
      // could still be the wrong one.
      ASSERT_EQ(ScopePath::nearest_matching(from, sel), plain) << "round " << round;
      std::vector<std::string> parents;
      // One to four items, about a fifth of them arrows, so trailing and doubled arrows turn up as
      // well.
      for (unsigned k = 1 + rng() % 4; k > 0; --k)
        parents.push_back(rng() % 5 ? pick(selectors) : std::string(">"));
      ASSERT_EQ(matches_parent_scopes(from, parents), walk_parent_scopes(from, parents))
          << "round " << round;
    }
  }
}

// Each token under N nested arrays asks about the root: the answers stay right at every depth and
// for each of the many selectors that pass the same entries.
TEST(ScopePathChain, ManySelectorsThroughOneDeepChain) {
  ScopePathPtr p = ScopePath::push(nullptr, "source.d");
  std::vector<ScopePathPtr> entries;
  for (int i = 0; i < 3000; ++i) {
    // The vector keeps a reference to each entry; the first one stored is the only one directly
    // under the root.
    p = ScopePath::push(std::move(p), "meta.array.d");
    entries.push_back(p);
  }
  for (int s = 0; s < 100; ++s) { // more selectors than one entry keeps answers for
    const std::string absent = "absent" + std::to_string(s);
    for (std::size_t i = s; i < entries.size(); i += 97) {
      // An absent name can be ruled out only by considering the chain up to the root.
      ASSERT_EQ(ScopePath::nearest_matching(entries[i].get(), absent), nullptr);
      const ScopePath* root = ScopePath::nearest_matching(entries[i].get(), "source");
      ASSERT_NE(root, nullptr);
      EXPECT_EQ(root->scope_name(), "source.d");
      EXPECT_TRUE(matches_parent_scopes(entries[i].get(), {"meta.array", "source.d"}));
      EXPECT_FALSE(matches_parent_scopes(entries[i].get(), {"meta.array", absent}));
      // "meta.array" is satisfied by the asked entry itself, so the arrow demands the root as its
      // parent, which is true for the first entry alone.
      EXPECT_EQ(matches_parent_scopes(entries[i].get(), {"meta.array", ">", "source.d"}), i == 0);
    }
  }
}

TEST(ScopePathChain, LongChainReleasesWithoutRecursion) {
  ScopePathPtr p;
  for (int i = 0; i < 1'000'000; ++i)
    p = ScopePath::push(std::move(p), "s");
  // This drops the only outside owner of a million linked entries. Releasing each one from inside
  // the destructor of the one before would exhaust the call stack.
  p.reset();
  // Getting here without a crash is the whole check.
  SUCCEED();
}

} // namespace
} // namespace tarn::textmate
