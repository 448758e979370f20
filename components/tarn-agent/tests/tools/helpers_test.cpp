// The tool helpers as tables: skip rules on real files, the symbol pattern through std::regex
// (ECMAScript has the same \b, \s and groups), the reply parsers and the output cap.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "tarn/agent/tools/helpers.hpp"

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;

// Feeds the tool helpers fixed inputs and compares their answers, mostly as small tables. Path and
// text functions are called directly; the size and binary rule needs real files, so FileRules
// makes a folder for each of its tests and removes it afterwards. The language filter is tested as
// a chain, one helper's list going into the next, and the parser and output tests pin what is
// dropped, reordered or cut.
TEST(ToolHelpers, SkippedDirPath) {
  // Whole components count, letter case included, and the last one too: "out" alone is skipped,
  // "a/outs" and "Dist/a" are not.
  const struct {
    const char* path;
    bool skipped;
  } cases[] = {
      {"a/node_modules/b/c.js", true},
      {"out", true},
      {"/w/target/src/x.md", true},
      {".git/config", true},
      {"x/.next/y", true},
      {"dist", true},
      {"output/a", false},
      {"Dist/a", false},
      {"node_modules2/a", false},
      {"src/main.rs", false},
      {"a/outs", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_skipped_dir_path(c.path), c.skipped) << c.path;
}

class FileRules : public ::testing::Test {
protected:
  FileRules() {
    // mkdtemp writes the unique name over the X's, so it needs a string it may change.
    std::string tmpl = (fs::temp_directory_path() / "tarn-helpers-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~FileRules() override { fs::remove_all(dir_); }
  fs::path make(const std::string& name, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are written out
    // before the path is used.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(FileRules, LargeOrBinary) {
  EXPECT_FALSE(is_large_or_binary_file(make("limit.txt", std::string(2'000'000, 'a'))));
  EXPECT_TRUE(is_large_or_binary_file(make("over.txt", std::string(2'000'001, 'a'))));
  std::string zero511(600, 'a');
  // Index 511 is the last of the first 512 bytes, the part searched for a zero byte; at index 512
  // below, the zero goes unnoticed.
  zero511[511] = '\0';
  EXPECT_TRUE(is_large_or_binary_file(make("z511", zero511)));
  std::string zero512(600, 'a');
  zero512[512] = '\0';
  EXPECT_FALSE(is_large_or_binary_file(make("z512", zero512)));
  EXPECT_FALSE(is_large_or_binary_file(make("empty", "")));
  // A file that cannot be opened gets the same answer as a binary one.
  EXPECT_TRUE(is_large_or_binary_file(dir_ / "missing"));
  if (::geteuid() != 0) { // root opens anything
    const auto locked = make("locked.txt", "text");
    ::chmod(locked.c_str(), 0);
    EXPECT_TRUE(is_large_or_binary_file(locked));
  }
  // A directory opens but cannot be read: text, by the rule.
  EXPECT_FALSE(is_large_or_binary_file(dir_));
  // A FIFO or a device is not opened as text at all.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.txt").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero.txt");
  EXPECT_TRUE(is_large_or_binary_file(dir_ / "fifo.txt"));
  EXPECT_TRUE(is_large_or_binary_file(dir_ / "zero.txt"));
}

TEST(ToolHelpers, DocumentFile) {
  // README counts as a case-sensitive prefix of the file name, the other rows go by lower-case
  // extension; ".md" is a name without an extension.
  const struct {
    const char* path;
    bool doc;
  } cases[] = {
      {"README", true},  {"README.rst", true}, {"READMEs", true}, {"a/b.markdown", true},
      {"x.md", true},    {"x.mdx", true},      {"x.txt", true},   {"x.rst", true},
      {"readme", false}, {".md", false},       {"x.MD", false},   {"READM", false},
      {"x.", false},     {"x.json", false},    {"..", false},     {"dir/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_document_file(c.path), c.doc) << c.path;
}

TEST(ToolHelpers, SymbolDeclarationRegex) {
  const std::regex foo(symbol_declaration_regex("Foo"));
  for (const char* line : {"class Foo {", "func (r *Repo) Foo() {", "let mut Foo = 1;",
                           "export function Foo() {}", "pub struct Foo;", "def Foo(x):"})
    EXPECT_TRUE(std::regex_search(line, foo)) << line;
  for (const char* line : {"class FooBar {", "Foo();", "x = Foo", "classFoo"})
    EXPECT_FALSE(std::regex_search(line, foo)) << line;
  // Left unescaped, the dot would match x and b+ would match bb, so both refused lines below would
  // be found.
  const std::regex meta(symbol_declaration_regex("a.b+c"));
  EXPECT_TRUE(std::regex_search("const a.b+c = 1", meta));
  EXPECT_FALSE(std::regex_search("const axbbc = 1", meta));
  EXPECT_FALSE(std::regex_search("const a.bbc = 1", meta));
}

TEST(ToolHelpers, LangFileFilter) {
  using L = std::vector<std::string>;
  EXPECT_EQ(lang_file_filter(".TS"), (L{"ts", "tsx", "mts", "cts"}));
  EXPECT_EQ(lang_file_filter("kotlin"), L{"kotlin"});
  // An empty list stands for no filter, which is why the last line of this test accepts anything.
  EXPECT_EQ(lang_file_filter(""), L{});
  EXPECT_EQ(lang_file_filter("..Python"), L{"py"});
  EXPECT_EQ(lang_file_filter("JavaScript"), (L{"js", "jsx", "mjs", "cjs"}));
  EXPECT_TRUE(lang_filter_accepts(lang_file_filter("ts"), "src/App.TSX"));
  EXPECT_FALSE(lang_filter_accepts(lang_file_filter("ts"), ".ts"));
  EXPECT_FALSE(lang_filter_accepts(lang_file_filter("go"), "main.rs"));
  EXPECT_TRUE(lang_filter_accepts({}, "anything"));
}

TEST(ToolHelpers, ReplyParsers) {
  using I = std::vector<std::uint64_t>;
  EXPECT_EQ(parse_rank_indices("Best order: [2, 0, 1] as asked."), (I{2, 0, 1}));
  // A negative entry is dropped alone, while the fraction and the string below empty the whole
  // list.
  EXPECT_EQ(parse_rank_indices("[2,-1,0]"), (I{2, 0}));
  EXPECT_EQ(parse_rank_indices("[1.5, 0]"), I{});
  EXPECT_EQ(parse_rank_indices("[\"1\"]"), I{});
  EXPECT_EQ(parse_rank_indices("no brackets"), I{});
  EXPECT_EQ(parse_rank_indices("[18446744073709551615]"), I{});

  using S = std::vector<std::string>;
  EXPECT_EQ(parse_json_string_list("Here you go:\n[\"Alpha\", \"Beta\"]\nHope this helps."),
            (S{"Alpha", "Beta"}));
  EXPECT_EQ(parse_json_string_list("[1, 2]"), S{});
  // The text taken runs from the first [ to the last ], here across both arrays, and that is not
  // valid JSON.
  EXPECT_EQ(parse_json_string_list("[\"a\"] and [\"b\"]"), S{});
  EXPECT_EQ(parse_json_string_list("nothing"), S{});
  EXPECT_EQ(extract_json_array("x ] y [ z"), std::nullopt);
  EXPECT_EQ(extract_json_array("a [1] b [2] c"), "[1] b [2]");
}

TEST(ToolHelpers, ReorderAndWebResults) {
  // 2 takes c, the second 2 and the out-of-range 9 are passed over, 0 takes a; b and d follow in
  // their old order.
  EXPECT_EQ(reorder_by_indices(std::vector<char>{'a', 'b', 'c', 'd'}, {2, 2, 9, 0}),
            (std::vector<char>{'c', 'a', 'b', 'd'}));
  struct R {
    std::string title, url, snippet;
  };
  EXPECT_EQ(format_web_results(std::vector<R>{}), "không có kết quả");
  EXPECT_EQ(format_web_results(std::vector<R>{{"T", "https://u/", "s"}, {"T2", "v", ""}}),
            "1. T — https://u/\n   s\n2. T2 — v\n   ");
}

TEST(ToolHelpers, CapToolOutput) {
  const std::string exact(24'000, 'x');
  EXPECT_EQ(cap_tool_output(exact), exact);
  // 24,001 bytes in all: a cut at 24,000 would leave half a character, so it moves back to 23,999.
  const std::string over = std::string(23'999, 'x') + "\xC3\xA9"; // é straddles the cut
  EXPECT_EQ(cap_tool_output(over), std::string(23'999, 'x') + "\n…(đã cắt bớt)");
}

} // namespace
} // namespace tarn::agent
