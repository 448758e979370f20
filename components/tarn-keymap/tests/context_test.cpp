// When clauses: tokens, number forms, the value questions and a table of clauses over contexts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarn/keymap/context.hpp"

namespace tarn::keymap::context {
namespace {

using K = WhenToken::Kind;

// Builds a context from a braced list so that each table row can state its own keys and values
// inline.
WhenContext ctx(std::initializer_list<std::pair<std::string, ContextValue>> entries) {
  WhenContext c;
  for (const auto& [k, v] : entries)
    c.set(k, v);
  return c;
}

TEST(WhenNumbers, Syntax) {
  // The results are compared exactly, so parsing must round to the same double as the C++ literal.
  // An exponent out of range is no error: "1e400" becomes infinity and "1e-400" becomes 0.
  const std::pair<std::string_view, double> good[] = {
      {"1", 1},
      {"-3", -3},
      {"+2.5", 2.5},
      {"0.5", 0.5},
      {".5", 0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"1E-2", 0.01},
      {"2e+1", 20},
      {"007", 7},
      {"1e400", INFINITY},
      {"-1e400", -INFINITY},
      {"1e-400", 0},
      {"inf", INFINITY},
      {"INF", INFINITY},
      {"Infinity", INFINITY},
      {"-inf", -INFINITY},
      {"0.1", 0.1},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
  };
  for (const auto& [text, want] : good) {
    auto v = parse_number(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(*v, want) << text;
  }
  // NaN needs its own loop because it is unequal to itself, so the exact comparison above would
  // fail even for a correct result.
  for (std::string_view text : {"nan", "NaN", "-nan", "NAN"}) {
    auto v = parse_number(text);
    ASSERT_TRUE(v) << text;
    EXPECT_TRUE(std::isnan(*v)) << text;
  }
  // Forms that strtod would take but the clause syntax does not.
  for (std::string_view text : {"", "+", "-", ".", "e5", "1e", "1e+", "1.2.3", "0x10", "0x1p3",
                                "1_000", " 1", "1 ", "infinit", "nan(1)", "1f", "--1", "١"})
    EXPECT_FALSE(parse_number(text)) << text;
}

TEST(WhenNumbers, TextForm) {
  // Numbers print in fixed notation without an exponent and with no more digits than are needed to
  // read them back. Negative zero keeps its sign, and NaN is spelled with capitals while the
  // infinities are not. Equality clauses depend on this form, because a number literal is compared
  // with a string value through its text.
  const std::pair<double, std::string_view> cases[] = {
      {2, "2"},
      {0.5, "0.5"},
      {-3, "-3"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-0.0, "-0"},
      {1.0 / 3, "0.3333333333333333"},
      {123.456, "123.456"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
      {NAN, "NaN"},
  };
  for (const auto& [v, want] : cases)
    EXPECT_EQ(ContextValue(v).to_text(), want);
  EXPECT_EQ(ContextValue(true).to_text(), "true");
  EXPECT_EQ(ContextValue(false).to_text(), "false");
  EXPECT_EQ(ContextValue("a b").to_text(), "a b");
  // Smallest subnormal: long fixed text, still the same number when read back.
  const double tiny = std::numeric_limits<double>::denorm_min();
  // A failed parse also fails this check, as an empty result never equals a number.
  EXPECT_EQ(parse_number(ContextValue(tiny).to_text()), tiny);
}

TEST(WhenTokens, Kinds) {
  // Operators need no spaces around them, and the longer one wins: "!=" is one token, while the
  // "!" before c stands alone. The same holds for "<=" against "<" and for "=~" against a stray
  // "=".
  auto t = tokenize_when("a&&b||!c!=d==e=~f<g>h<=i>=j(k)in not true false 'x\"y' \"p'q\" 1.5");
  std::vector<K> kinds;
  for (const auto& tok : t)
    kinds.push_back(tok.kind);
  EXPECT_EQ(kinds, (std::vector<K>{K::Ident, K::And,   K::Ident,  K::Or,    K::Not,    K::Ident,
                                   K::NotEq, K::Ident, K::Eq,     K::Ident, K::Match,  K::Ident,
                                   K::Lt,    K::Ident, K::Gt,     K::Ident, K::LtEq,   K::Ident,
                                   K::GtEq,  K::Ident, K::LParen, K::Ident, K::RParen, K::In,
                                   K::Not,   K::True,  K::False,  K::Str,   K::Str,    K::Num}));
  // The enclosing quotes are dropped, and a quote of the other kind inside is plain text. Indexes
  // 27 to 29 are the last three tokens of the clause.
  EXPECT_EQ(t[27].text, "x\"y");
  EXPECT_EQ(t[28].text, "p'q");
  EXPECT_EQ(t[29].number, 1.5);
}

TEST(WhenTokens, WordsRegexesAndStrays) {
  // Words end only at the listed characters: line breaks, vertical tab, form feed and other
  // white space stay inside a word; a lone "&", "|" or "=" gives no token.
  auto t = tokenize_when("a\nb\x0b"
                         "c & d | e = f");
  ASSERT_EQ(t.size(), 4u);
  // The literal is split because "c" is a hex digit: written together, \x0bc would be read as one
  // escape. The input above is split for the same reason.
  EXPECT_EQ(t[0].text, "a\nb\x0b"
                       "c");
  EXPECT_EQ(t[1].text, "d");
  EXPECT_EQ(t[2].text, "e");
  EXPECT_EQ(t[3].text, "f");
  // Line feed and carriage return are skipped between tokens.
  t = tokenize_when("\n\ra");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].text, "a");

  // Flags move to the front as an inline group, so "/^ab/i" becomes "(?i)^ab". An escaped slash
  // does not end the pattern and keeps its backslash. A pattern without a closing slash runs to
  // the end of the text, and "//" is an empty pattern, not a comment.
  const std::pair<std::string_view, std::string_view> regexes[] = {
      {"/^ab/i", "(?i)^ab"},  {"/a\\/b/", "a\\/b"}, {"/abc", "abc"},
      {"/a/gim1", "(?gim)a"}, {"/a\\", "a\\"},      {"//", ""},
  };
  for (const auto& [src, want] : regexes) {
    t = tokenize_when(src);
    // Guards the t[0] reads below against an empty token list.
    ASSERT_FALSE(t.empty()) << src;
    EXPECT_EQ(t[0].kind, K::Regex) << src;
    EXPECT_EQ(t[0].text, want) << src;
  }
  // The letters right after the closing slash are flags; "1" starts the next token.
  t = tokenize_when("/a/gim1");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1].kind, K::Num);
  // Unclosed strings run to the end; True and NOT are identifiers.
  t = tokenize_when("'abc True NOT");
  // One token in all: the open quote swallows the words that would otherwise be read separately.
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].text, "abc True NOT");
  // Keywords are matched by exact case, so "True" and "NOT" are plain names, but number words are
  // not: "nan" becomes a number token.
  t = tokenize_when("True NOT nan");
  EXPECT_EQ(t[0].kind, K::Ident);
  EXPECT_EQ(t[1].kind, K::Ident);
  EXPECT_EQ(t[2].kind, K::Num);
}

// One row: the clause, the context it is evaluated in, and the expected result. The same clause
// often appears with several contexts to show which value decides.
struct Case {
  std::string_view clause;
  WhenContext context;
  bool want;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(evaluate_when(c.clause, c.context), c.want) << "clause: " << c.clause;
}

TEST(WhenEval, BooleanStructure) {
  // Holds only a as true, so in the rows that use it each other name is a missing key and counts
  // as false.
  const auto a = ctx({{"a", true}});
  // An empty or blank clause is true. && binds tighter than ||: with only a true, "a || b && c" is
  // true, but "(a || b) && c" is false. A missing operand counts as false, so "!" alone is true
  // and "()" is false. A lone number or regex is false, whatever its value. Evaluation ends where
  // the grammar does not continue: "a ) b" and "a not in b" both give just the value of a, and an
  // unclosed parenthesis is accepted.
  run({
      {"", {}, true},
      {" \t\n\xE3\x80\x80 ", {}, true},
      {"editorTextFocus && !editorReadonly", ctx({{"editorTextFocus", true}}), true},
      {"editorTextFocus && !editorReadonly",
       ctx({{"editorTextFocus", true}, {"editorReadonly", true}}), false},
      {"a || b && c", ctx({{"a", true}, {"b", false}, {"c", false}}), true},
      {"(a || b) && c", ctx({{"a", true}, {"b", false}, {"c", false}}), false},
      {"!!a", a, true},
      {"!!a", {}, false},
      {"not a", a, false},
      {"not a", {}, true},
      {"!", {}, true},
      {"()", a, false},
      {"a not in b", a, true},
      {"a not in b", {}, false},
      {"(a || b", a, true},
      {"a ) b", a, true},
      {"a ) b", ctx({{"b", true}}), false},
      {")", a, false},
      {"&& a", a, false},
      {"1", {}, false},
      {"/a/", {}, false},
      {"false", {}, false},
      {"true", {}, true},
      {"'x'", {}, true},
      {"''", {}, false},
      {"True", {}, false},
      {"True", ctx({{"True", true}}), true},
      // A stray single character is passed over: "a & b" reads as "a b", which is just a.
      {"a & b", a, true},
      {"a = b", a, true},
      {"a | b", ctx({{"b", true}}), false},
      // Every part is evaluated, even once the value is known (no effect on the value).
      {"a || x =~ /(/", a, true},
  });
}

TEST(WhenEval, Truthiness) {
  // Empty text and both zeros are false, as is a missing key. NaN is true, since only a number
  // equal to zero counts as false.
  run({
      {"s", ctx({{"s", "x"}}), true},
      {"s", ctx({{"s", ""}}), false},
      {"n", ctx({{"n", 0.0}}), false},
      {"n", ctx({{"n", -0.0}}), false},
      {"n", ctx({{"n", 2.0}}), true},
      {"n", ctx({{"n", NAN}}), true},
      {"b", ctx({{"b", false}}), false},
      {"missing", ctx({{"b", true}}), false},
      // Keys are exact byte strings.
      {"Flag", ctx({{"flag", true}}), false},
  });
}

TEST(WhenEval, Equality) {
  const auto view = ctx({{"focusedView", "workbench.panel.output"}});
  // The type of the context value decides how the two sides compare. Against a string, a number
  // literal is first turned into its text: 1.0 becomes "1", which equals "1", while the string
  // "1.0" does not equal the literal 1. Against a number, the right side is read as a number, so
  // '1.0' equals 1.0 and abc never matches. A bare word on the right is text, not a key. A missing
  // key equals false and '' but not true. Numeric NaN and infinity equal nothing, although their
  // text forms match strings. A missing right side counts as empty text.
  run({
      {"focusedView == 'workbench.panel.output'", view, true},
      {"focusedView == \"workbench.panel.output\"", view, true},
      {"focusedView == workbench.panel.output", view, true},
      {"focusedView != workbench.panel.output", view, false},
      {"focusedView == workbench.panel", view, false},
      {"x == 1", ctx({{"x", 1.0}}), true},
      {"x == 1", ctx({{"x", "1"}}), true},
      {"x == 1", ctx({{"x", "1.0"}}), false},
      {"x == 1.0", ctx({{"x", "1"}}), true},
      {"x == 1e0", ctx({{"x", "1"}}), true},
      {"x == '1.0'", ctx({{"x", 1.0}}), true},
      {"x == abc", ctx({{"x", 1.0}}), false},
      {"x == false", {}, true},
      {"x == ''", {}, true},
      {"x == x", {}, false},
      {"x != false", {}, false},
      {"x == true", {}, false},
      {"flag == true", ctx({{"flag", true}}), true},
      {"flag == 1", ctx({{"flag", true}}), false},
      {"flag == false", ctx({{"flag", false}}), true},
      {"flag != true", ctx({{"flag", false}}), true},
      {"flag == yes", ctx({{"flag", true}}), false},
      {"x == nan", ctx({{"x", "NaN"}}), true},
      {"x == nan", ctx({{"x", NAN}}), false},
      {"x == inf", ctx({{"x", INFINITY}}), false},
      {"x == inf", ctx({{"x", "inf"}}), true},
      {"x == -3", ctx({{"x", "-3"}}), true},
      {"x == 1e21", ctx({{"x", "1000000000000000000000"}}), true},
      // Absolute epsilon: 1 + 1e-16 is within it, 1 + 3e-16 is not; large numbers never are
      // unless equal.
      {"x == 1.0000000000000001", ctx({{"x", 1.0}}), true},
      {"x == 0.1", ctx({{"x", 0.1 + 1e-17}}), true},
      {"x == 0.1", ctx({{"x", 0.1 + 3e-16}}), false},
      {"x == 1e20", ctx({{"x", 1e20 + 16384}}), false},
      {"x == true", ctx({{"x", "true"}}), true},
      {"x ==", {}, true},
      {"x ==", ctx({{"x", ""}}), true},
      {"x ==", ctx({{"x", "a"}}), false},
      {"x == (", {}, true},
  });
}

TEST(WhenEval, Match) {
  // The pattern is searched for anywhere in the value, so ^ and $ are needed to pin it down.
  // Numbers and booleans are matched through their text, 1.5 as "1.5". A pattern that does not
  // compile gives false, not an error, as "/(/" shows. The g flag turns into the prefix "(?g)" and
  // the result is false even for the value "x". A missing key never matches, not even the empty
  // pattern, which matches any value that is present.
  run({
      {"x =~ /^ab/i", ctx({{"x", "ABc"}}), true},
      {"x =~ /^ab/", ctx({{"x", "ABc"}}), false},
      {"x =~ 'a.c'", ctx({{"x", "abc"}}), true},
      {"x =~ /b/", ctx({{"x", "abc"}}), true},
      {"x =~ /^b/", ctx({{"x", "abc"}}), false},
      {"x =~ /x/g", ctx({{"x", "x"}}), false},
      {"x =~ /x/", {}, false},
      {"x =~ /x/", ctx({{"y", "x"}}), false},
      {"x =~", ctx({{"x", "anything"}}), true},
      {"x =~", {}, false},
      {"x =~ abc", ctx({{"x", "abc"}}), true}, // an identifier gives the empty pattern
      {"x =~ /(/", ctx({{"x", "("}}), false},
      {"x =~ /^1\\.5$/", ctx({{"x", 1.5}}), true},
      {"x =~ /^true$/", ctx({{"x", true}}), true},
      {"x =~ /a\\/b/", ctx({{"x", "a/b"}}), true},
      {"x =~ /^é.$/", ctx({{"x", "éx"}}), true},
      {"x =~ /A/i && y", ctx({{"x", "a"}, {"y", true}}), true},
      {"x =~ /(?s)a.b/", ctx({{"x", "a\nb"}}), true},
      {"x =~ /a.b/s", ctx({{"x", "a\nb"}}), true},
  });
}

TEST(WhenEval, InAndComparisons) {
  // "in" is a substring test on a string value, not a search through list items. The right side
  // names the key to look up, even in quotes; a missing, boolean or numeric value there gives
  // false. The left side is looked up too, but falls back to its own word: without a key called
  // name, the text "name" is searched for. A number on the left uses its text, so 2.0 is found as
  // "2" in "1,2,3", and an empty string is found in any string. Ordering needs a numeric context
  // value: the string "3" is not above 2.
  run({
      {"name in list", ctx({{"list", "alpha,beta"}, {"name", "beta"}}), true},
      {"name in list", ctx({{"list", "alpha,beta"}, {"name", "gamma"}}), false},
      {"name in list", ctx({{"list", "a name here"}}), true},
      {"name in 'list'", ctx({{"list", "xnamex"}}), true},
      {"name in list", ctx({{"list", true}, {"name", "true"}}), false},
      {"name in list", ctx({{"list", 12.0}, {"name", "1"}}), false},
      {"name in list", ctx({{"name", "x"}}), false},
      {"name in list", ctx({{"list", "abc"}, {"name", ""}}), true},
      {"n in list", ctx({{"list", "1,2,3"}, {"n", 2.0}}), true},
      {"name in", ctx({{"", "name"}}), true},
      {"n > 2", ctx({{"n", 3.0}}), true},
      {"n > 2", ctx({{"n", "3"}}), false},
      {"n > 2", {}, false},
      {"n > abc", ctx({{"n", 1.0}}), true},
      {"n > '0.5'", ctx({{"n", 1.0}}), true},
      {"n < 2", ctx({{"n", 1.0}}), true},
      {"n <= 1", ctx({{"n", 1.0}}), true},
      {"n >= 1.5", ctx({{"n", 1.0}}), false},
      {"n >= -inf", ctx({{"n", -1e308}}), true},
      {"n > nan", ctx({{"n", 1.0}}), false},
      {"n < 1", ctx({{"n", NAN}}), false},
      {"n >", ctx({{"n", 0.5}}), true},
      {"n >", ctx({{"n", -0.5}}), false},
      {"n > true", ctx({{"n", 0.5}}), true}, // true is no number operand: 0
      {"n > 2 && n < 4", ctx({{"n", 3.0}}), true},
      {"n > m", ctx({{"n", 1.0}, {"m", 5.0}}), true}, // the right side is never looked up
  });
}

TEST(WhenEval, NestingDepth) {
  // Exactly kMaxDepth open parentheses are still evaluated. They need no closing partners, so the
  // clause comes out as the value of a.
  std::string ok(WhenParser::kMaxDepth, '(');
  ok += "a";
  EXPECT_TRUE(evaluate_when(ok, ctx({{"a", true}})));
  std::string deep(WhenParser::kMaxDepth + 1, '(');
  deep += "a";
  // One level past the limit the result is false, although a is true and the same clause one level
  // shallower is true.
  EXPECT_FALSE(evaluate_when(deep, ctx({{"a", true}})));
  // No recursion without bound: a very deep clause is evaluated, not a crash.
  std::string huge(200000, '(');
  EXPECT_FALSE(evaluate_when(huge + "a", ctx({{"a", true}})));
  // An odd number of negations of a true value is false by plain logic as well, so what this line
  // mainly shows is that the call returns without exhausting the stack.
  std::string nots(200001, '!');
  EXPECT_FALSE(evaluate_when(nots + "a", ctx({{"a", true}})));
}

TEST(WhenContextJson, MembersByType) {
  // One member for each kind of JSON value. Booleans, numbers and strings enter the context; null,
  // arrays and objects are left out.
  std::unordered_map<std::string, json::Value> members = {
      {"b", true},
      {"n", 1},
      {"neg", -2},
      {"f", 0.5},
      {"big", json::Value(std::uint64_t{18446744073709551615u})},
      {"s", "text"},
      {"z", nullptr},
      {"arr", json::Value::array({1})},
      {"obj", json::Value::object()},
  };
  const WhenContext c = when_context_from_json(members);
  EXPECT_TRUE(c.is_truthy("b"));
  EXPECT_EQ(c.number_of("n"), 1.0);
  EXPECT_EQ(c.number_of("neg"), -2.0);
  EXPECT_EQ(c.number_of("f"), 0.5);
  // 2^64 - 1 has no exact double, so the stored number is the nearest one, 2^64, one higher than
  // the input.
  EXPECT_EQ(c.number_of("big"), 18446744073709551616.0);
  // find() gives a null pointer for an absent key, so this must hold before the next line
  // dereferences the result.
  ASSERT_NE(c.find("s"), nullptr);
  EXPECT_EQ(*c.find("s")->as_string(), "text");
  for (std::string_view absent : {"z", "arr", "obj"})
    EXPECT_EQ(c.find(absent), nullptr) << absent;
  // The members left out act like keys that were never set: equal to false, equal to empty text,
  // and false on their own. All three parts must hold for the clause to be true.
  EXPECT_TRUE(evaluate_when("z == false && !arr && obj == ''", c));
  EXPECT_TRUE(evaluate_when("n", c)); // the number 1 counts as true
}

} // namespace
} // namespace tarn::keymap::context
