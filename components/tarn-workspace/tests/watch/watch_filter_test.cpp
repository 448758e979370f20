// Ignore patterns, extension sets and path texts of the watch filter.
#include <gtest/gtest.h>

#include "tarn/workspace/watch/watch_filter.hpp"

namespace tarn::workspace {
namespace {

// Callers pass patterns that compile; BadPatternsNameThemselves covers the others.
bool ignored(const std::vector<std::string>& patterns, const std::string& path) {
  auto set = compile_ignore_patterns(patterns);
  EXPECT_TRUE(set) << set.error();
  // The first star opens the compile result, the second the optional set inside it. A list without
  // patterns has no set and gives the null that is_ignored_path accepts.
  return is_ignored_path(path, set->has_value() ? &**set : nullptr);
}

TEST(WatchFilter, IgnorePatternsMatchTheWholePathThenEachComponent) {
  struct Case {
    std::vector<std::string> patterns;
    std::string path;
    bool ignored;
  };
  const Case cases[] = {
      {{"node_modules"}, "/p/node_modules/x/y.js", true},
      {{"node_modules"}, "/p/node_modules_old/y.js", false},
      {{"*.log"}, "/p/deep/a.log", true}, // '*' crosses separators
      {{"*.LOG"}, "/p/a.log", false},     // case-sensitive
      {{"src/*.ts"}, "/p/src/a.ts", false},
      {{"**/src/*.ts"}, "/p/src/a.ts", true},
      {{"**/src/*.ts"}, "src/a.ts", true},
      {{"/p/**"}, "/p/a/b", true},
      {{"/p/**"}, "/q/a", false},
      {{"/p/**/b"}, "/p/b", true},
      {{"/p/**/b"}, "/p/x/y/b", true},
      {{"*a\\b"}, "/x/a/b", true}, // a backslash in a pattern stands for '/'
      {{"{foo,bar}"}, "/p/bar", true},
      {{"{foo,bar}"}, "/p/baz", false},
      {{"[!a]x"}, "/p/bx", true},
      {{"[!a]x"}, "/p/ax", false},
      {{"[a-c]?.txt"}, "/p/b1.txt", true},
      {{"x.txt"}, "/p/.git/../x.txt", true},
      {{".."}, "/p/../x", true},
      {{"a.txt", "*.tmp"}, "/p/z.tmp", true},
      {{"a.txt", "*.tmp"}, "/p/z.tmp2", false},
      {{"é*"}, "/p/été", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ignored(c.patterns, c.path), c.ignored) << c.patterns[0] << " on " << c.path;
}

// The whole text "/p/q" is not "/", so the match must come from the root component; the relative
// "p/q" has none.
TEST(WatchFilter, TheRootIsMatchedAsASlash) {
  EXPECT_TRUE(ignored({"/"}, "/p/q"));
  EXPECT_FALSE(ignored({"/"}, "p/q"));
}

TEST(WatchFilter, NoSetIgnoresNothingAndAnEmptyListGivesNoSet) {
  EXPECT_FALSE(is_ignored_path("/p/a", nullptr));
  // An empty list is a success without a set, not an error.
  auto set = compile_ignore_patterns({});
  ASSERT_TRUE(set);
  EXPECT_FALSE(set->has_value());
}

TEST(WatchFilter, BadPatternsNameThemselves) {
  struct Case {
    std::vector<std::string> patterns;
    std::string error;
  };
  // The text names the failing pattern, not the list: "ok" compiles, so the first row blames "[".
  const Case cases[] = {
      {{"ok", "["}, "Invalid pattern '[': unclosed character class; missing ']'"},
      {{"a[b"}, "Invalid pattern 'a[b': unclosed character class; missing ']'"},
      {{"{a,b"}, "Invalid pattern '{a,b': unclosed alternate group; missing '}'"},
      {{"{a,{b}}"}, "Invalid pattern '{a,{b}}': nested alternate groups are not allowed"},
      {{"[z-a]"}, "Invalid pattern '[z-a]': invalid range; 'z' > 'a'"},
      {{"[", "{"}, "Invalid pattern '[': unclosed character class; missing ']'"}, // first fails
  };
  for (const auto& c : cases) {
    auto r = compile_ignore_patterns(c.patterns);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(WatchFilter, PathologicalPatternsStayFast) {
  // A backtracking matcher would take ages here.
  const std::string path = "/" + std::string(3000, 'a');
  // The path has no 'b', so no way of sharing out the 3000 letters among the stars can match. No
  // time is measured; a slow matcher shows only as a long run.
  EXPECT_FALSE(ignored({"*a*a*a*a*a*a*a*a*a*a*a*a*b"}, path));
}

TEST(WatchFilter, ExtensionSets) {
  struct Case {
    std::optional<std::vector<std::string>> extensions;
    std::string path;
    bool allowed;
  };
  // Only the text after the last dot counts, so "a.d.ts" has "ts", while the name ".ts" has no
  // extension. List entries go without a dot, which is why ".ts" does not allow "a.ts". Case is
  // folded on both sides, beyond ASCII too.
  const Case cases[] = {
      {std::nullopt, "/p/Makefile", true},
      {std::vector<std::string>{}, "/p/a.ts", false},
      {std::vector<std::string>{"ts"}, "/p/a.d.ts", true},
      {std::vector<std::string>{"ts"}, "/p/B.TS", true},
      {std::vector<std::string>{"TS"}, "/p/b.Ts", true},
      {std::vector<std::string>{".ts"}, "/p/a.ts", false},
      {std::vector<std::string>{"ts"}, "/p/lib", false},
      {std::vector<std::string>{"ts"}, "/p/.ts", false},
      {std::vector<std::string>{"ts"}, "/p/Makefile", false},
      {std::vector<std::string>{"ts"}, "/p/x.ts/", true},
      {std::vector<std::string>{"ts"}, "/", false},
      {std::vector<std::string>{"ts"}, "/p/..", false},
      {std::vector<std::string>{"ÄBC"}, "/p/x.äBc", true},
      {std::vector<std::string>{"ts"}, "/p/x.t\xff", false},
  };
  for (const auto& c : cases) {
    // No list becomes a null pointer, which allows even "Makefile"; an empty list becomes a set
    // that allows nothing.
    std::optional<ExtensionSet> set;
    if (c.extensions)
      set = build_extension_set(*c.extensions);
    EXPECT_EQ(has_allowed_extension(c.path, set ? &*set : nullptr), c.allowed) << c.path;
  }
}

TEST(WatchFilter, SharedSetCanBeReplaced) {
  SharedIgnoreSet shared(std::move(*compile_ignore_patterns({"*.tmp"})));
  EXPECT_TRUE(shared.is_ignored("/p/x.tmp"));
  shared.replace(std::nullopt);
  EXPECT_FALSE(shared.is_ignored("/p/x.tmp"));
}

TEST(WatchFilter, PathTexts) {
  // The literals are split because a hex escape swallows the hex digits after it, and 'b' is one.
  EXPECT_EQ(watch_lossy_text("a\xff"
                             "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(watch_lossy_text("a\xe2\x82"
                             "b"),
            "a\xEF\xBF\xBD"
            "b"); // one for the maximal part
  EXPECT_EQ(watch_lossy_text("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // surrogate
  EXPECT_EQ(watch_lossy_text("ok é"), "ok é");
  // The key compares components: doubled slashes, "." and a trailing slash vanish, while the root
  // and letter case stay.
  EXPECT_EQ(watch_path_key("/a//b/./c/"), watch_path_key("/a/b/c"));
  EXPECT_NE(watch_path_key("/a/b"), watch_path_key("a/b"));
  EXPECT_NE(watch_path_key("/a/B"), watch_path_key("/a/b"));
  EXPECT_EQ(watch_lower("İX"), "i\xCC\x87x"); // full lower-casing
}

} // namespace
} // namespace tarn::workspace
