// Path utilities and text commands through the headless driver, with coreutils as oracles for
// the line count and the byte comparison.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "driver.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Value;

Value args(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value(json::Object(members));
}

// Only errors carry a prefix. A reply is shown as JSON, so strings appear in quotes and a line
// break reads as a backslash and an n; hence the raw literals in the expectations.
std::string out(const std::expected<Value, std::string>& r) {
  return r ? json::to_string(*r) : "err:" + r.error();
}

// Collects standard output in pieces of up to 255 characters and ignores the exit status. If the
// command cannot be started the result is empty, on which `std::stoul` in the caller throws and
// fails the test.
std::string shell(const std::string& cmd) {
  std::string s;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p))
    s += buf;
  if (p)
    ::pclose(p);
  return s;
}

TEST(FilesText, TextCommands) {
  Driver d;
  EXPECT_EQ(out(d.call("simple_diff", args({{"oldText", "a\nb\n"}, {"newText", "b\na\n"}}))),
            R"([{"change_type":"removed","content":"","line_number":1},)"
            R"({"change_type":"added","content":"a","line_number":3}])");
  // Neither the CRLF nor the missing final line break counts as a change.
  EXPECT_EQ(out(d.call("simple_diff", args({{"oldText", "a\r\nb"}, {"newText", "a\nb\n"}}))), "[]");
  EXPECT_EQ(out(d.call("simple_diff", args({{"oldText", "x"}}))),
            "err:invalid args `newText` for command `simple_diff`: command simple_diff missing "
            "required key newText");
  // A lone LF, a lone CR and an existing CRLF each become one CRLF; the last is not doubled.
  EXPECT_EQ(out(d.call("to_crlf", args({{"text", "a\nb\rc\r\n"}}))), R"("a\r\nb\r\nc\r\n")");
  EXPECT_EQ(out(d.call("normalize_line_endings_cmd", args({{"text", "a\r\nb\rc"}}))),
            R"("a\nb\nc")");
  EXPECT_EQ(out(d.call("ensure_final_newline", args({{"text", "a"}}))), R"("a\n")");
  // Trimming also turns CRLF into LF and drops the final line break.
  EXPECT_EQ(out(d.call("trim_trailing_whitespace", args({{"text", "a  \r\nb\t\r\n"}}))),
            R"("a\nb")");
  // Column 7 is just past the last character of "foo bar" and still selects the word before it.
  // `bar` covers columns 4 to 6, so `end` is exclusive.
  EXPECT_EQ(out(d.call("get_word_boundaries", args({{"line", "foo bar"}, {"column", 7}}))),
            R"({"end":7,"start":4})");
  EXPECT_EQ(out(d.call("get_word_boundaries", args({{"line", "foo bar"}, {"column", -1}})))
                .rfind("err:invalid args `column` for command `get_word_boundaries`: ", 0),
            0u);
}

TEST(FilesText, PathCommands) {
  Driver d;
  // Slash direction and the case of the drive letter do not matter in the comparison; the result
  // uses the spelling of the first path.
  EXPECT_EQ(
      out(d.call("common_parent",
                 args({{"paths", Value::array({"C:\\proj\\src\\a.rs", "c:/proj/src/b.rs"})}}))),
      R"("C:\\proj\\src")");
  EXPECT_EQ(out(d.call("common_parent", args({{"paths", Value::array()}}))),
            "err:No paths provided");
  EXPECT_EQ(out(d.call("relative_path", args({{"base", "C:\\a"}, {"target", "x"}}))),
            "err:Failed to compute relative path");
  // From /a/b the way leads up one level and then down to c/d. The result has backslashes even for
  // paths written with slashes.
  EXPECT_EQ(out(d.call("relative_path", args({{"base", "/a/b"}, {"target", "/a/c/d"}}))),
            R"("..\\c\\d")");
  EXPECT_EQ(out(d.call("join_paths",
                       args({{"base", "C:\\a"}, {"segments", Value::array({"b", "c.txt"})}}))),
            R"("C:\\a\\b\\c.txt")");
  // Only the last suffix is the extension, given without its dot, so `name` keeps "archive.tar".
  EXPECT_EQ(out(d.call("parse_path", args({{"path", "C:\\src\\archive.tar.gz"}}))),
            R"({"base":"archive.tar.gz","dir":"C:\\src","ext":"gz","is_absolute":true,)"
            R"("name":"archive.tar","normalized":"C:\\src\\archive.tar.gz"})");
  EXPECT_EQ(out(d.call("glob_match", args({{"pattern", "src/*.rs"}, {"path", "src\\main.rs"}}))),
            "true");
  EXPECT_EQ(out(d.call("glob_match", args({{"pattern", "a**"}, {"path", "a"}}))), "false");
  EXPECT_EQ(out(d.call("ext_category", args({{"path", "script.PS1"}}))), R"("powershell")");
  TempDir t;
  // The NUL is the last of 8192 bytes, so a scan that stopped even one byte earlier would call the
  // file text.
  write_file(t / "bin", std::string(8191, 'a') + std::string(1, '\0'));
  EXPECT_EQ(out(d.call("is_binary_file", args({{"path", (t / "bin").string()}}))), "true");
  const std::string missing = (t / "none").string();
  EXPECT_EQ(out(d.call("is_binary_file", args({{"path", missing}}))),
            "err:I/O error at " + missing + ": No such file or directory (os error 2)");
  // No guard here: a parent reference is just text.
  fs::create_directory(t / "x");
  EXPECT_EQ(out(d.call("is_binary_file", args({{"path", (t / "x/../bin").string()}}))), "true");
}

TEST(FilesText, CountLinesMatchesWcAndFilesEqualMatchesCmp) {
  Driver d;
  TempDir t;
  // Both sides count LF bytes, not lines of text: "one" gives 1 although it shows two lines, "cr"
  // gives 0 and "big" gives 2.
  const std::pair<const char*, std::string> files[] = {
      {"empty", ""},          {"one", "a\nb"},  {"two", "a\nb\n"},
      {"crlf", "a\r\nb\r\n"}, {"cr", "a\rb\r"}, {"big", std::string(100000, 'x') + "\n\n"},
  };
  for (const auto& [name, content] : files) {
    write_file(t / name, content);
    const std::string path = (t / name).string();
    const std::string wc = shell("wc -l < '" + path + "'");
    // `wc` reads from standard input so that it prints no file name, and `stoul` strips the
    // padding and line break around its number.
    EXPECT_EQ(out(d.call("count_lines", args({{"path", path}}))), std::to_string(std::stoul(wc)))
        << name;
  }
  EXPECT_EQ(out(d.call("count_lines", args({{"path", (t / "nope").string()}}))),
            "err:Failed to open file: No such file or directory (os error 2)");

  // All three files have 70000 bytes and "last" differs in its final byte only, so neither the
  // sizes nor the leading part can settle the comparison.
  write_file(t / "same1", std::string(70000, 'q'));
  write_file(t / "same2", std::string(70000, 'q'));
  write_file(t / "last", std::string(69999, 'q') + "r");
  const std::pair<const char*, const char*> pairs[] = {
      {"empty", "empty"}, {"same1", "same2"}, {"same1", "last"}, {"one", "two"}, {"big", "big"}};
  for (const auto& [a, b] : pairs) {
    const std::string pa = (t / a).string(), pb = (t / b).string();
    // `cmp -s` exits with 0 only for equal content; both a difference and an error give another
    // status.
    const bool cmp_equal = std::system(("cmp -s '" + pa + "' '" + pb + "'").c_str()) == 0;
    EXPECT_EQ(out(d.call("files_equal", args({{"path1", pa}, {"path2", pb}}))),
              cmp_equal ? "true" : "false")
        << a << " " << b;
  }
  EXPECT_EQ(out(d.call("files_equal",
                       args({{"path1", (t / "one").string()}, {"path2", (t / "nope").string()}}))),
            "err:Failed to stat file 2: No such file or directory (os error 2)");

  // The literal is split because a hex escape takes in every hex digit that follows: written as
  // one, `\xBF` would swallow the "a".
  write_file(t / "bom", "\xEF\xBB\xBF"
                        "a\r\nb");
  // The four characters are a, CR, LF and b; the byte order mark is not counted. `line_count` is 2
  // for a single line break, unlike `count_lines`, which counts the breaks.
  EXPECT_EQ(out(d.call("file_summary", args({{"path", (t / "bom").string()}}))),
            R"({"char_count":4,"has_bom":true,"likely_encoding":"UTF-8 with BOM",)"
            R"("line_count":2,"line_endings":"CRLF","word_count":2})");
  EXPECT_EQ(out(d.call("file_summary", args({{"path", (t / "nope").string()}}))),
            "err:Failed to read file: No such file or directory (os error 2)");
}

} // namespace
} // namespace tarn::test
