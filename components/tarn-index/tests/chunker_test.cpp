// The code chunker: windows, boundaries from the six grammars and from the text heuristic.
#include <gtest/gtest.h>

#include "tarn/index/chunker.hpp"

namespace tarn::index {
namespace {

using treesitter::Grammar;

std::string numbered(std::size_t n, const std::string& prefix = "x") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += prefix + std::to_string(i) + "\n";
  return out;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges(const std::vector<Chunk>& chunks) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const Chunk& c : chunks)
    out.emplace_back(c.start_line, c.end_line);
  return out;
}

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST(Chunker, RustFileCutsBeforeDefinitions) {
  // 350 lines; definitions start at 0-based lines 10, 50, 100, 170, 200 and 300.
  std::vector<std::string> lines(350, "    let _ = 1;");
  for (std::size_t i = 0; i < 10; ++i)
    lines[i] = "// header " + std::to_string(i);
  const std::size_t defs[] = {10, 50, 100, 170, 200, 300};
  for (std::size_t k = 0; k < 6; ++k) {
    std::size_t end = k + 1 < 6 ? defs[k + 1] : 350;
    lines[defs[k]] = "fn f" + std::to_string(k) + "() {";
    // The brace overwrites the line just before the next definition, so each function is closed
    // and the parser sees six complete items.
    lines[end - 1] = "}";
  }
  std::string text;
  for (auto& l : lines)
    text += l + "\n";
  auto b = syntax_boundaries(Grammar::rust, text);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (std::vector<std::size_t>{0, 10, 50, 100, 170, 200, 300}));
  auto chunks = chunk_file("src/lib.rs", text);
  // From line index 0 the last boundary within 120 lines is 100; from 100 it is 200, passing over
  // 170; from 200 it is 300. The 50 lines left fit in one window.
  EXPECT_EQ(ranges(chunks), (Ranges{{1, 100}, {101, 200}, {201, 300}, {301, 350}}));
  EXPECT_EQ(chunks[0].text.substr(0, 11), "// header 0");
  EXPECT_EQ(chunks[3].text.back(), '}'); // no final line feed
}

// The rows pin the window rule: text of up to 120 lines is not cut further, and a longer rest is
// cut at the last boundary 41 to 120 lines after the window's start, or else after 120 lines.
TEST(Chunker, WindowTable) {
  struct Case {
    const char* name;
    std::size_t lines;
    std::vector<std::size_t> boundaries;
    Ranges want;
  };
  const Case cases[] = {
      {"exactly 120 lines", 120, {0, 30, 60, 90}, {{1, 120}}},
      {"121 lines, boundary 100", 121, {0, 100}, {{1, 100}, {101, 121}}},
      {"121 lines, early boundaries", 121, {0, 10, 20, 40}, {{1, 120}, {121, 121}}},
      {"boundary at start+40 unused", 300, {0, 40}, {{1, 120}, {121, 240}, {241, 300}}},
      {"boundary at start+41 used", 300, {0, 41}, {{1, 41}, {42, 161}, {162, 281}, {282, 300}}},
      {"boundary at start+120", 300, {0, 120}, {{1, 120}, {121, 240}, {241, 300}}},
      {"no boundaries", 250, {0}, {{1, 120}, {121, 240}, {241, 250}}},
      {"later window uses its own offset",
       400,
       {0, 130, 161, 162},
       {{1, 120}, {121, 162}, {163, 282}, {283, 400}}},
  };
  for (const Case& c : cases) {
    std::string text = numbered(c.lines);
    auto lines = split_lines(text);
    EXPECT_EQ(ranges(cut_windows(lines, c.boundaries)), c.want) << c.name;
  }
}

// The numbered lines hold no blank or indented line, so every window is a full 120 lines. 64
// windows cover 64 * 120 = 7680 lines, and the lines after that get no chunk.
TEST(Chunker, TenThousandLinesGiveSixtyFourChunks) {
  auto chunks = chunk_file("big.txt", numbered(10000));
  ASSERT_EQ(chunks.size(), 64u);
  EXPECT_EQ(chunks.back().end_line, 7680u);
}

// An empty file has no chunks, but a lone line feed makes one empty line. CRLF ends a line and
// leaves no carriage return in the chunk, whereas a carriage return on its own stays inside its
// line.
TEST(Chunker, LinesAndLineEndings) {
  EXPECT_TRUE(chunk_file("a.txt", "").empty());
  auto one = chunk_file("a.txt", "\n");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (Chunk{"", 1, 1}));
  auto crlf = chunk_file("a.txt", "a\r\nb\r\nc\rd\r\n");
  ASSERT_EQ(crlf.size(), 1u);
  EXPECT_EQ(crlf[0], (Chunk{"a\nb\nc\rd", 1, 3}));
  EXPECT_EQ(split_lines("a\n\nb"), (std::vector<std::string_view>{"a", "", "b"}));
}

TEST(Chunker, ExtensionChoosesGrammar) {
  struct Case {
    const char* path;
    std::optional<Grammar> want;
  };
  // Case is ignored and only the last extension of the file name counts: "a.rs.bak" and
  // "dir.rs/README" get no grammar, nor does ".py", whose dot starts the name.
  const Case cases[] = {
      {"a.rs", Grammar::rust},         {"x/A.RS", Grammar::rust},
      {"b.Rs", Grammar::rust},         {"c.ts", Grammar::typescript},
      {"c.mts", Grammar::typescript},  {"c.cts", Grammar::typescript},
      {"d.tsx", Grammar::tsx},         {"e.js", Grammar::javascript},
      {"e.mjs", Grammar::javascript},  {"e.cjs", Grammar::javascript},
      {"e.jsx", Grammar::javascript},  {"f.py", Grammar::python},
      {"F.PY", Grammar::python},       {"f.pyi", Grammar::python},
      {"g.go", Grammar::go},           {".py", std::nullopt},
      {"dir.rs/README", std::nullopt}, {"a.md", std::nullopt},
      {"noext", std::nullopt},         {"a.rs.bak", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(grammar_for_path(c.path), c.want) << c.path;
}

TEST(Chunker, AllSixGrammarsParse) {
  struct Case {
    Grammar grammar;
    const char* text;
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      {Grammar::rust,
       "use a;\n\nimpl S {\n    fn f() {}\n}\nmacro_rules! m { () => {} }\n",
       {0, 2, 3, 5}},
      {Grammar::typescript,
       "let a = 1;\ninterface I {}\nenum E { A }\nabstract class C {\n  m() {}\n}\n",
       {0, 1, 2, 3, 4}},
      {Grammar::tsx, "const a = <div/>;\nfunction f() {}\nclass C {\n  m() {}\n}\n", {0, 1, 2, 3}},
      {Grammar::javascript,
       "const a = 1;\nfunction* g() {}\nclass C {\n  m() {}\n}\n",
       {0, 1, 2, 3}},
      {Grammar::python, "import os\n\nclass C:\n    def m(self):\n        pass\n", {0, 2, 3}},
      {Grammar::go, "package p\n\ntype T int\nfunc (t T) M() {}\nfunc F() {}\n", {0, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    auto b = syntax_boundaries(c.grammar, c.text);
    ASSERT_TRUE(b) << treesitter::grammar_name(c.grammar);
    EXPECT_EQ(*b, c.want) << treesitter::grammar_name(c.grammar);
  }
}

TEST(Chunker, ParsedFileWithoutDefinitionsGetsPlainWindows) {
  // Blank lines would be heuristic boundaries; a parsed Rust file never consults the heuristic.
  std::string text;
  // Every tenth line is blank, from index 4 on. The last blank line within the first 120 is 114,
  // so the heuristic cuts at 115, while the parsed file has no boundary to use and is cut at 120.
  for (int i = 0; i < 200; ++i)
    text += i % 10 == 4 ? "\n" : "use a::b" + std::to_string(i) + ";\n";
  EXPECT_EQ(ranges(chunk_file("lib.rs", text)), (Ranges{{1, 120}, {121, 200}}));
  // The same text as a ".py" name with no extension falls back to the heuristic.
  EXPECT_EQ(ranges(chunk_file(".py", text)), (Ranges{{1, 115}, {116, 200}}));
}

// The walk over the tree keeps its own depth: through a list nested 10,000 deep it comes back up
// to the top and still finds the definitions after it (the text heuristic would find none here).
TEST(Chunker, DeeplyNestedFileKeepsItsDefinitions) {
  const std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
  const std::string text =
      "x = " + deep + "\ndef f():\n    return [" + deep + "]\nclass C:\n    pass\n";
  auto b = syntax_boundaries(Grammar::python, text);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (std::vector<std::size_t>{0, 1, 3}));
}

TEST(Chunker, ParseThatRunsTooLongFallsBackToTheHeuristic) {
  // Error recovery over a long run of quotes takes the TypeScript grammar minutes; the chunker
  // gives up on the tree and cuts at the blank line as the heuristic does.
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += i == 99 ? "\n" : "x\n";
  text += std::string(32768, '"');
  EXPECT_EQ(ranges(chunk_file("a.ts", text)), (Ranges{{1, 100}, {101, 201}}));
}

TEST(Chunker, HeuristicBoundaries) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> want;
  };
  // A boundary is the first non-blank line after a blank run, or a line back at column 0 after an
  // indented one. In the last row, index 2 follows a blank line and index 3 returns to column 0
  // from the indented "b".
  const Case cases[] = {
      {"paragraphs", "# T\n\npara one\nmore\n\n\npara two\n", {0, 2, 6}},
      {"return to column 0", "{\n  \"a\": 1,\n  \"b\": 2\n}\nx\n", {0, 3}},
      {"tab counts like four blanks", "a\n\tb\n    c\nd\n", {0, 3}},
      {"white-space-only line is blank", "a\n \t\u00a0\nb\n", {0, 2}},
      {"first line never added", "\n\na\n", {0, 2}},
      {"blank lines keep the indentation", "  a\n\n  b\nc\n", {0, 2, 3}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(heuristic_boundaries(split_lines(c.text)), c.want) << c.name;
}

} // namespace
} // namespace tarn::index
