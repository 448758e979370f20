// Path computations over the text path model.
#include "tarn/workspace/files/path_utils.hpp"

#include <gtest/gtest.h>

#include "tarn/workspace/files/path_text.hpp"

namespace tarn::workspace {
namespace {

// Puts result and error into one string. The "ERR:" prefix keeps a failure apart from an empty
// result, which is a valid answer here.
std::string cp(std::vector<std::string> paths) {
  auto r = common_parent(paths);
  return r ? *r : "ERR:" + r.error();
}

std::string rel(std::string_view base, std::string_view target) {
  auto r = relative_path(base, target);
  return r ? *r : "ERR:" + r.error();
}

TEST(PathText, ParentAndFileName) {
  using text_path::file_name;
  using text_path::parent;
  EXPECT_EQ(parent("C:\\a"), "C:\\");
  EXPECT_EQ(parent("a\\b"), "a");
  // A lone name has an empty parent, which differs from nullopt, the answer for a path that is
  // only a root, such as "C:\" or a server and share.
  EXPECT_EQ(parent("a.txt"), "");
  EXPECT_EQ(parent("a/./b"), "a");
  EXPECT_EQ(parent("C:\\"), std::nullopt);
  EXPECT_EQ(parent("\\\\server\\share"), std::nullopt);
  EXPECT_EQ(parent("\\\\server\\share\\x"), "\\\\server\\share\\");
  EXPECT_EQ(parent("/x/y//"), "/x");
  EXPECT_EQ(file_name("a/b.txt"), "b.txt");
  EXPECT_EQ(file_name("a/.."), std::nullopt);
  EXPECT_EQ(file_name("C:\\"), std::nullopt);
  EXPECT_TRUE(text_path::is_absolute("C:\\x"));
  EXPECT_TRUE(text_path::is_absolute("\\\\server\\share"));
  // Absolute needs both a prefix and a root: "\x" and "/abs" have no drive or share, and "C:x" has
  // no separator after the drive.
  EXPECT_FALSE(text_path::is_absolute("\\x"));
  EXPECT_FALSE(text_path::is_absolute("C:x"));
  EXPECT_FALSE(text_path::is_absolute("/abs"));
}

TEST(PathUtils, CommonParent) {
  // Drive letters compare without case and both separators are equal. The result is spelled like
  // the first path, joined with backslashes.
  EXPECT_EQ(cp({"C:\\proj\\src\\a.rs", "c:/proj/src/b.rs"}), "C:\\proj\\src");
  EXPECT_EQ(cp({"/a/b", "/a/b/c"}), "\\a\\b");
  EXPECT_EQ(cp({"a/x", "b/y"}), "");
  // A single path comes back untouched, file name and slashes included.
  EXPECT_EQ(cp({"C:/x/f.txt"}), "C:/x/f.txt");
  EXPECT_EQ(cp({"C:\\x", "D:\\x"}), "");
  // Unlike drive letters, folder names compare with case, so "Proj" and "proj" differ and only the
  // root is shared.
  EXPECT_EQ(cp({"C:\\Proj\\a", "C:\\proj\\b"}), "C:\\");
  EXPECT_EQ(cp({"a/x", "b/y", "a/z"}), ""); // stops once empty
  EXPECT_EQ(cp({}), "ERR:No paths provided");
}

TEST(PathUtils, RelativePath) {
  // After the shared "C:\a", the base has "b" left, giving one "..", and then the rest of the
  // target, "c\d", follows.
  EXPECT_EQ(rel("C:\\a\\b", "C:\\a\\c\\d"), "..\\c\\d");
  EXPECT_EQ(rel("C:\\a", "C:\\a\\b\\c"), "b\\c");
  EXPECT_EQ(rel("C:\\a\\b", "C:\\a"), "..");
  EXPECT_EQ(rel("C:\\a\\b", "C:\\a\\b"), "");
  EXPECT_EQ(rel("C:\\a", "x"), "ERR:Failed to compute relative path");
  EXPECT_EQ(rel("x", "C:\\y"), "C:\\y");
  // After the shared "a" the base still holds "..", and no relative path can undo that without
  // knowing the folder's name.
  EXPECT_EQ(rel("a\\..\\b", "a\\c"), "ERR:Failed to compute relative path");
  EXPECT_EQ(rel("/a/b/c", "/a/x"), "..\\..\\x");
  EXPECT_EQ(rel("./a", "b"), "b\\.."); // a base "." takes the target component in its place
}

TEST(PathUtils, JoinPaths) {
  EXPECT_EQ(join_paths("C:\\a", {"b", "c.txt"}), "C:\\a\\b\\c.txt");
  // A part with a root but no drive replaces everything except the drive; one with its own drive,
  // as in the next check, replaces all of it.
  EXPECT_EQ(join_paths("C:\\a", {"/x"}), "C:/x");
  EXPECT_EQ(join_paths("a", {"D:\\x"}), "D:\\x");
  // No separator is added after a bare drive, because "C:\x" would name a different place than
  // "C:x".
  EXPECT_EQ(join_paths("C:", {"x"}), "C:x");
  EXPECT_EQ(join_paths("a/", {"b"}), "a/b");
  EXPECT_EQ(join_paths("a", {}), "a");
  EXPECT_EQ(join_paths("", {"x"}), "x");
  EXPECT_EQ(join_paths("a", {"..", "b"}), "a\\..\\b");
  // After a verbatim prefix ".." is resolved while joining, so "b/../c" adds only "c"; the
  // ordinary join above keeps it.
  EXPECT_EQ(join_paths("\\\\?\\C:\\a", {"b/../c"}), "\\\\?\\C:\\a\\c");
  EXPECT_EQ(join_paths("\\\\?\\C:\\a", {"\\x"}), "\\\\?\\C:\\x");
}

TEST(PathUtils, ParsePath) {
  auto p = parse_path("C:\\src\\archive.tar.gz");
  EXPECT_EQ(p.dir, "C:\\src");
  EXPECT_EQ(p.base, "archive.tar.gz");
  EXPECT_EQ(p.ext, "gz");
  EXPECT_EQ(p.name, "archive.tar");
  EXPECT_TRUE(p.is_absolute);
  EXPECT_EQ(p.normalized, "C:\\src\\archive.tar.gz");
  p = parse_path(".bashrc");
  EXPECT_EQ(p.dir, "");
  EXPECT_EQ(p.base, ".bashrc");
  EXPECT_EQ(p.ext, "");
  EXPECT_EQ(p.name, ".bashrc");
  EXPECT_FALSE(p.is_absolute);
  EXPECT_EQ(parse_path("a/./b/../c").normalized, "a\\c");
  p = parse_path("C:\\");
  EXPECT_EQ(p.dir + p.base + p.ext + p.name, "");
  EXPECT_EQ(parse_path("../x").normalized, "x");
  // The first ".." removes "a" and the second removes the root, leaving "C:". In the next check
  // the first takes the root and the second the drive, so nothing is left.
  EXPECT_EQ(parse_path("C:\\a\\..\\..").normalized, "C:");
  EXPECT_EQ(parse_path("C:\\..\\..").normalized, "");
  EXPECT_EQ(parse_path("a.").ext, "");
  EXPECT_EQ(parse_path("a.").name, "a");
}

TEST(PathUtils, GlobMatch) {
  struct Case {
    const char* pattern;
    const char* path;
    bool expected;
  } cases[] = {
      {"*.rs", "src/main.rs", true},
      {"*.RS", "main.rs", false},
      {"src/*.rs", "src\\main.rs", true},
      {"a**", "a", false},
      {"[", "[", false},
      {"?", "é", true},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[?]", "?", true},
      {"[?]", "a", false},
      {"**/foo", "foo", true},
      {"**/foo", "a/b/foo", true},
      {"a/**", "a/b/c", true},
      {"a/**", "a", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"**", "anything/at/all", true},
      {"*", ".hidden", true},
      {"a\\b", "a/b", true},
      {"[]]", "]", true},
      {"x*y", "x/long/path/y", true},
      {"*.txt", "a.txt.bak", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.path), c.expected) << c.pattern << " ~ " << c.path;
}

// Only the text after the last dot counts, lowered first, so "Dockerfile" has no extension but
// "app.Dockerfile" has one. The Kelvin sign literal is split because the "d" of "down" is a hex
// digit and would be read as part of the escape \xAA.
TEST(PathUtils, ExtCategory) {
  struct Case {
    const char* path;
    const char* category;
  } cases[] = {
      {"main.RS", "rust"},
      {"x.yml", "yaml"},
      {"Dockerfile", "unknown"},
      {"a.tar.gz", "unknown"},
      {"script.PS1", "powershell"},
      {"x.h", "cpp"},
      {"app.Dockerfile", "docker"},
      {".bashrc", "unknown"},
      {"C:\\", "unknown"},
      {"dir\\page.HTM", "html"},
      {"a.mar\xE2\x84\xAA"
       "down",
       "markdown"}, // KELVIN SIGN lowers to k
  };
  for (const auto& c : cases)
    EXPECT_EQ(ext_category(c.path), c.category) << c.path;
}

} // namespace
} // namespace tarn::workspace
