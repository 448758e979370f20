// Folding by indentation and bracket pairs.
#include <gtest/gtest.h>

#include "tarn/syntax/editor.hpp"

namespace tarn::syntax::editor {
namespace {

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Keeps the ranges in the order they are returned, so the cases below fix the order as well as the
// 0-based line numbers.
Ranges folds(std::string_view text) {
  Ranges out;
  for (const auto& r : compute_folding_ranges(text)) {
    EXPECT_FALSE(r.kind.has_value());
    out.emplace_back(r.start_line, r.end_line);
  }
  return out;
}

TEST(Folding, Cases) {
  const std::pair<const char*, Ranges> cases[] = {
      {"", {}},
      {"a\n  b", {{0, 1}}},
      {"a\n  b\n", {{0, 1}}},
      {"a\n  b\n    c\n  d\ne", {{0, 3}, {1, 2}}},
      {"a\nb", {}},
      {"a\n\nb", {{0, 1}}},
      {"a\nb\n\n", {{1, 2}}},
      {"a\n\tb\n c", {{0, 2}}}, // a tab counts like a space
      {"a\r\n  b\r\n    c\r\n  d\r\ne", {{0, 3}, {1, 2}}},
      {"a\n \t \n", {{0, 1}}}, // a blank last line joins the open region
      {"a\n \t \nb\n c\n", {{0, 1}, {2, 3}}},
      {"a\n\xc2\xa0\xc2\xa0"
       "b\n  c\nd",
       {{0, 2}}}, // two NBSP are two characters, not four bytes
      {"a\n\xe3\x80\x80"
       "b\n c",
       {{0, 2}}}, // U+3000 indents by one
      {"  a\nb\n  c", {{1, 2}}},
      {"a\n  b\n\n\n", {{0, 3}, {1, 3}}}, // trailing blank lines extend both regions
      {"a\r", {}},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(folds(text), want) << text;
}

struct P {
  char open;
  char close;
  std::uint32_t level;
  bool operator==(const P&) const = default;
};

// Checks the colour slot here and then drops it, so the expected lists need only the brackets and
// the level.
std::vector<P> pairs(std::string_view text) {
  std::vector<P> out;
  for (const auto& p : compute_bracket_pairs(text)) {
    EXPECT_EQ(p.color_index, p.nesting_level % 6);
    out.push_back({static_cast<char>(p.open), static_cast<char>(p.close), p.nesting_level});
  }
  return out;
}

TEST(Brackets, Cases) {
  // Pairs are listed in order of opening, and brackets that are never closed are listed too.
  // Quotes have no effect: in the case with "ü", the ) between the quotes closes the (, so the [
  // after it is at level 0.
  const std::pair<const char*, std::vector<P>> cases[] = {
      {"", {}},
      {"([)]", {{'(', ')', 0}, {'[', ']', 1}}},
      {"a ) b (", {{'(', ')', 0}}},
      {"{[(", {{'{', '}', 0}, {'[', ']', 1}, {'(', ')', 2}}},
      {"(()) ()", {{'(', ')', 0}, {'(', ')', 1}, {'(', ')', 0}}},
      {"{ ( ] ) [", {{'{', '}', 0}, {'(', ')', 1}, {'[', ']', 1}}}, // ] is ignored
      {"([{)}", {{'(', ')', 0}, {'[', ']', 1}, {'{', '}', 2}}},     // ) drops [ and {
      {"([{)(", {{'(', ')', 0}, {'[', ']', 1}, {'{', '}', 2}, {'(', ')', 0}}},
      {"é(\"ü)\"[", {{'(', ')', 0}, {'[', ']', 0}}},
      {"<a>", {}},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(pairs(text), want) << text;
}

// Six slots repeat, so the seventh bracket, at level 6, is back at slot 0.
TEST(Brackets, SevenNestedColourSlots) {
  const auto got = compute_bracket_pairs("(((((((");
  ASSERT_EQ(got.size(), 7u);
  for (std::uint32_t i = 0; i < 7; ++i) {
    EXPECT_EQ(got[i].nesting_level, i);
    EXPECT_EQ(got[i].color_index, i % 6);
  }
}

// The stack search of the plain algorithm, for comparison on mixed inputs.
std::vector<P> reference(std::string_view text) {
  std::vector<P> out;
  // Holds the closer expected for each open bracket, innermost last, so its size is the level of
  // the next one.
  std::string stack;
  for (char c : text) {
    if (c == '(' || c == '[' || c == '{') {
      const char close = c == '(' ? ')' : c == '[' ? ']' : '}';
      out.push_back({c, close, static_cast<std::uint32_t>(stack.size())});
      stack.push_back(close);
    } else if (auto i = stack.rfind(c); i != std::string::npos) {
      // Drops the matched closer and everything opened after it. For "([{" the stack is ")]}"; a )
      // is found at index 0 and empties it, so a following } finds nothing and is ignored.
      stack.resize(i);
    }
  }
  return out;
}

TEST(Brackets, SameAsStackSearchOnMixedInput) {
  // The fixed seed and the wrapping 32-bit arithmetic give the same 200 texts on each run, so a
  // failure can be repeated.
  std::uint32_t seed = 12345;
  const char alphabet[] = "([{)]}x";
  for (int round = 0; round < 200; ++round) {
    std::string text;
    for (int i = 0; i < 200; ++i) {
      seed = seed * 1103515245u + 12345u;
      // Uses the upper bits because the low bits of such a generator repeat quickly. The modulus
      // is 7, not the array size of 8, to leave out the terminating NUL.
      text.push_back(alphabet[(seed >> 16) % 7]);
    }
    ASSERT_EQ(pairs(text), reference(text)) << text;
  }
}

} // namespace
} // namespace tarn::syntax::editor
