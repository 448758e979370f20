// The agent's workspace text search and the three tools on it, on real folders; ripgrep as the
// oracle on generated trees.
#include "tarn/agent/tools/search_tools.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>

#include "ripgrep.hpp"
#include "scratch.hpp"
#include "tarn/text/unicode.hpp"

namespace tarn::agent {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// The note that follows a shortened result, starting on a line of its own.
const std::string kCut = "\n\xE2\x80\xA6(\xC4\x91\xC3\xA3 c\xE1\xBA\xAFt b\xE1\xBB\x9Bt)";

// Runs a search that is expected to succeed. A failure is recorded against the test and turned
// into an empty string, so the caller's own comparison can go on. The error is read just when the
// check fails, which is when there is one.
std::string search(const ToolContext& ctx, std::string_view pattern, bool is_regex = false,
                   bool case_sensitive = false) {
  auto r = search_text_body(ctx, pattern, is_regex, case_sensitive);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : "";
}

// Counts line breaks, which equals the number of hits because each hit line ends in one.
std::size_t count_lines(std::string_view s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

TEST(SearchText, LiteralUnlessRegexAndCaseOnlyForJsonTrue) {
  TempDir dir;
  write_file(dir / "a.txt", "a.b\naxb\nA.B\n");
  ToolContext ctx(dir.path().string());
  EXPECT_EQ(search(ctx, "a.b"), "a.txt:1: a.b\na.txt:3: A.B\n");
  EXPECT_EQ(search(ctx, "a.b", true), "a.txt:1: a.b\na.txt:2: axb\na.txt:3: A.B\n");
  EXPECT_EQ(search(ctx, "a.b", false, true), "a.txt:1: a.b\n");
  // No hit gives an empty text, neither an error nor a message.
  EXPECT_EQ(search(ctx, "nothing here"), "");
}

TEST(SearchText, LinesAreTrimmedAndCountOnce) {
  TempDir dir;
  write_file(dir / "w.txt", "\t\tfoo foo foo  \r\nbar\r\n  \xC2\xA0 foo\xE2\x80\x83\n");
  ToolContext ctx(dir.path().string());
  EXPECT_EQ(search(ctx, "foo"), "w.txt:1: foo foo foo\nw.txt:3: foo\n");
}

TEST(SearchText, InvalidUtf8IsShownWithReplacementCharacters) {
  TempDir dir;
  // The byte FF cannot occur in UTF-8. The line is still searched, and the byte is shown as
  // U+FFFD, the three bytes EF BF BD.
  write_file(dir / "bad.txt", "x\xFFneedle\n");
  ToolContext ctx(dir.path().string());
  EXPECT_EQ(search(ctx, "needle"), "bad.txt:1: x\xEF\xBF\xBDneedle\n");
}

TEST(SearchText, UnicodeCaseFoldingAndWordBoundaries) {
  TempDir dir;
  write_file(dir / "u.txt", "Đường phố\nđườngphố\nstraße\n");
  ToolContext ctx(dir.path().string());
  EXPECT_EQ(search(ctx, "ĐƯỜNG"), "u.txt:1: Đường phố\nu.txt:2: đườngphố\n");
  // \b and \s know non-ASCII letters: "đường" followed by "phố" is one word.
  EXPECT_EQ(search(ctx, "\\bđường\\b", true), "u.txt:1: Đường phố\n");
  EXPECT_EQ(search(ctx, "đường\\sphố", true), "u.txt:1: Đường phố\n");
  EXPECT_EQ(search(ctx, "STRASSE"), ""); // simple folding only, as the line engine does
}

// The tool's expressions are the content search's: classes folded before they are negated, set
// operations, and nested repetitions that cannot match cost a linear scan.
TEST(SearchText, ClassSyntaxOfTheContentSearch) {
  TempDir dir;
  write_file(dir / "k.txt", "  --\n\xE2\x84\xAA\nk1\n" + std::string(3000, 'a') + ";\n");
  ToolContext ctx(dir.path().string());
  EXPECT_EQ(search(ctx, "^[[:^alpha:]]+$", true), "k.txt:1: --\n");
  // Word characters minus digits: the Kelvin sign is a letter and passes, while k1 fails on its
  // digit.
  EXPECT_EQ(search(ctx, "^[\\w--\\d]+$", true), "k.txt:2: \xE2\x84\xAA\n");
  // Only the words match; the long line ending in ";" costs a linear scan, not a backtrack.
  EXPECT_EQ(search(ctx, "^(\\w+\\s?)*$", true), "k.txt:2: \xE2\x84\xAA\nk.txt:3: k1\n");
}

TEST(SearchText, InvalidRegexFailsWithTheEngineMessage) {
  TempDir dir;
  ToolContext ctx(dir.path().string());
  // The folder is empty, so the error must come from compiling the pattern and not from reading a
  // file.
  auto r = search_text_body(ctx, "(unclosed", true, false);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // The engine's message is passed on without this phrase in front of it.
  EXPECT_EQ(r.error().find("regex error"), std::string::npos);
  // The same text literally is fine.
  EXPECT_TRUE(search_text_body(ctx, "(unclosed", false, false));
}

TEST(SearchText, PathologicalPatternEnds) {
  TempDir dir;
  write_file(dir / "p.txt", std::string(5000, 'a') + "!\n");
  ToolContext ctx(dir.path().string());
  // Nested stars over 5000 letters with no b to end on would keep a backtracking matcher busy
  // practically without end. There is no timer here: such a matcher would show as a test that
  // hangs.
  auto r = search_text_body(ctx, "(a*)*b", true, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

TEST(SearchText, At200LinesTheWalkStops) {
  TempDir dir;
  std::string many;
  for (int i = 0; i < 250; ++i)
    many += "hit " + std::to_string(i) + "\n";
  write_file(dir / "one" / "a.txt", many);
  // The root is the inner folder, so hits are shown as a.txt and not one/a.txt.
  ToolContext ctx((dir / "one").string());
  write_file(dir / "one" / "b.txt", "hit b\n");
  auto out = search(ctx, "hit");
  EXPECT_EQ(count_lines(out), 200u);
  // Holds for either order of the two files: a.txt gives 200 lines when it comes first, and 199
  // when the one hit of b.txt precedes it.
  EXPECT_EQ(out.find("a.txt:201:"), std::string::npos);
  // When the big file comes first in the listing, no other file is searched after it.
  if (out.starts_with("a.txt:"))
    EXPECT_EQ(out.find("b.txt"), std::string::npos);
  else
    EXPECT_TRUE(out.ends_with("a.txt:199: hit 198\n"));
}

// The limit of 200 lines is shared by the whole search and not counted per file. The order of the
// walk is left open, so the larger and smaller counts are compared instead of naming the files.
TEST(SearchText, TwoFilesOf150GiveTheFirstWalkedAnd50OfTheSecond) {
  TempDir dir;
  std::string lines;
  for (int i = 0; i < 150; ++i)
    lines += "x\n";
  write_file(dir / "a.txt", lines);
  write_file(dir / "b.txt", lines);
  ToolContext ctx(dir.path().string());
  auto out = search(ctx, "x");
  EXPECT_EQ(count_lines(out), 200u);
  std::size_t in_a = 0, in_b = 0;
  // Steps from line start to line start. This needs the text to end in a line break: if none were
  // found, npos + 1 would wrap to 0 and the loop would start over.
  for (std::size_t pos = 0; pos < out.size(); pos = out.find('\n', pos) + 1)
    (out.compare(pos, 6, "a.txt:") == 0 ? in_a : in_b)++;
  EXPECT_EQ(std::max(in_a, in_b), 150u);
  EXPECT_EQ(std::min(in_a, in_b), 50u);
}

TEST(SearchText, OverLongOutputIsCutOnACharacterBoundary) {
  TempDir dir;
  std::string lines;
  // A shown line takes 226 to 228 bytes, so the 150 hits come to 34,092 bytes. That is over the
  // size limit but below 200 lines, so the size alone causes the cut.
  for (int i = 0; i < 150; ++i)
    lines += "needle " + std::string(200, 'x') + "\xE1\xBA\xA1\xE1\xBA\xA1\n";
  write_file(dir / "long.txt", lines);
  ToolContext ctx(dir.path().string());
  auto out = search(ctx, "needle");
  ASSERT_TRUE(out.ends_with(kCut));
  // The limit of 24,000 bytes applies to the hits; the note comes on top of it.
  EXPECT_LE(out.size(), 24000u + kCut.size());
  // The lines end in three-byte letters, and a cut inside one would leave a broken sequence.
  EXPECT_TRUE(valid_utf8(out));
}

TEST(SearchText, SkipsLargeBinaryIgnoredAndExcludedFiles) {
  TempDir dir;
  // The seven bytes of "needle" and its line break are taken off the filler, giving 2,000,001
  // bytes here and exactly 2,000,000 in the next file. The expected set has just the second, so
  // the limit itself is still allowed.
  write_file(dir / "big.txt", "needle\n" + std::string(2'000'001 - 7, 'a'));
  write_file(dir / "limit.txt", "needle\n" + std::string(2'000'000 - 7, 'a'));
  std::string zero_511(600, 'a');
  zero_511[511] = '\0';
  // Dropping seven filler letters makes room for the seven bytes in front, so the zero byte stays
  // at offset 511, the last of the first 512 bytes. In the next file it sits at offset 512, just
  // past them, and that file counts as text.
  write_file(dir / "bin511.txt", "needle\n" + zero_511.substr(7));
  std::string zero_512(600, 'a');
  zero_512[512] = '\0';
  write_file(dir / "bin512.txt", "needle\n" + zero_512.substr(7));
  write_file(dir / "node_modules" / "m.txt", "needle\n");
  // Skipped folder names count at any depth, here below src. The folder output is close to such
  // names but is searched.
  write_file(dir / "src" / "target" / "t.txt", "needle\n");
  write_file(dir / "dist" / "d.txt", "needle\n");
  write_file(dir / "output" / "o.txt", "needle\n");
  // There is no .git folder in this tree, and the ignore file still takes effect.
  write_file(dir / ".gitignore", "ignored.txt\n");
  write_file(dir / "ignored.txt", "needle\n");
  write_file(dir / ".hidden", "needle\n");
  write_file(dir / "sub" / ".ignore", "*.log\n");
  write_file(dir / "sub" / "x.log", "needle\n");
  // The target of the link is itself a hit, so following the link would add link.txt to the set.
  fs::create_symlink(dir / "limit.txt", dir / "link.txt");
  ToolContext ctx(dir.path().string());
  auto out = search(ctx, "needle");
  std::set<std::string> files;
  // Takes the part before the first colon of each line as the file name; the names used here
  // contain no colon.
  for (std::size_t pos = 0; pos < out.size(); pos = out.find('\n', pos) + 1)
    files.insert(out.substr(pos, out.find(':', pos) - pos));
  EXPECT_EQ(files, (std::set<std::string>{".hidden", "bin512.txt", "limit.txt", "output/o.txt"}));
}

TEST(SearchText, WorkspaceInsideASkippedFolderFindsNothing) {
  TempDir dir;
  // The skipped name lies above the workspace root, and it still rules out all that is below.
  write_file(dir / "target" / "ws" / "a.txt", "needle\n");
  ToolContext ctx((dir / "target" / "ws").string());
  EXPECT_EQ(search(ctx, "needle"), "");
}

TEST(SearchText, ParentIgnoreFilesCountOnlyWithGitAtTheRoot) {
  TempDir dir;
  write_file(dir / ".ignore", "secret.txt\n");
  write_file(dir / "ws" / "secret.txt", "needle\n");
  ToolContext ctx((dir / "ws").string());
  EXPECT_EQ(search(ctx, "needle"), "secret.txt:1: needle\n");
  // An empty .git folder is enough to bring in the ignore file of the parent. The same context
  // gives a new answer, so the ignore rules are read again for each search.
  fs::create_directories(dir / "ws" / ".git");
  EXPECT_EQ(search(ctx, "needle"), "");
}

TEST(FindSymbol, DeclarationsInFilesOfTheLanguage) {
  TempDir dir;
  write_file(dir / "a.ts", "export class Foo {}\nclass FooBar {}\nnew Foo();\n");
  write_file(dir / "b.go", "type Foo struct{}\n");
  write_file(dir / "c.TSX", "interface Foo {}\n");
  // A name that consists of a dot and letters has no extension, so this file belongs to no
  // language despite its fitting content.
  write_file(dir / ".ts", "class Foo {}\n");
  ToolContext ctx(dir.path().string());
  // The language may carry a leading dot and capitals, and ts also covers the extension tsx in any
  // case.
  auto r = find_symbol_body(ctx, "Foo", "", ".TS");
  ASSERT_TRUE(r);
  std::set<std::string> lines;
  for (std::size_t pos = 0; pos < r->size(); pos = r->find('\n', pos) + 1)
    lines.insert(r->substr(pos, r->find('\n', pos) - pos));
  EXPECT_EQ(lines,
            (std::set<std::string>{"a.ts:1: export class Foo {}", "c.TSX:1: interface Foo {}"}));
  // The name may come in either of two arguments. The language golang matches no file, although
  // b.go declares Foo, as the search with go at the end shows.
  auto go = find_symbol_body(ctx, "", "Foo", "golang");
  ASSERT_TRUE(go);
  EXPECT_EQ(*go,
            "(kh\xC3\xB4ng th\xE1\xBA\xA5y khai b\xC3\xA1o \"Foo\" \xE2\x80\x94 th\xE1\xBB\xAD "
            "search_text n\xE1\xBA\xBFu symbol sinh \xC4\x91\xE1\xBB\x99ng/macro)");
  // A missing name is answered with a text and is not an error.
  EXPECT_EQ(*find_symbol_body(ctx, "", "", "ts"), "find_symbol: thi\xE1\xBA\xBFu name");
  EXPECT_EQ(*find_symbol_body(ctx, "", "Foo", "go"), "b.go:1: type Foo struct{}\n");
}

TEST(FindSymbol, NameWithMetacharactersMatchesLiterally) {
  TempDir dir;
  write_file(dir / "a.py", "def a.b():\ndef axb():\n");
  ToolContext ctx(dir.path().string());
  // The name is escaped before it goes into the declaration pattern, otherwise its dot would also
  // match axb. An empty language leaves Python files in.
  EXPECT_EQ(*find_symbol_body(ctx, "a.b", "", ""), "a.py:1: def a.b():\n");
}

TEST(FindReferences, WholeWordsBelowTheScope) {
  TempDir dir;
  write_file(dir / "src" / "a.rs", "let x = foo(1);\nlet y = foobar;\n");
  // The folder name src2 begins with src, so this file would be a hit if the scope were compared
  // as a plain string prefix.
  write_file(dir / "src2" / "b.rs", "foo\n");
  ToolContext ctx(dir.path().string());
  EXPECT_EQ(*find_references_body(ctx, "foo", "", "src"), "src/a.rs:1: let x = foo(1);\n");
  // The name comes in the other argument and the empty scope means the whole workspace: one hit in
  // each file, with foobar left out as a longer word.
  auto all = find_references_body(ctx, "", "foo", "");
  ASSERT_TRUE(all);
  EXPECT_EQ(count_lines(*all), 2u);
  EXPECT_EQ(*find_references_body(ctx, "nope", "", ""),
            "(kh\xC3\xB4ng c\xC3\xB3 ch\xE1\xBB\x97 n\xC3\xA0o d\xC3\xB9ng \"nope\")");
  EXPECT_EQ(*find_references_body(ctx, "", "", ""), "find_references: thi\xE1\xBA\xBFu name");
  // A scope that leads out of the workspace is a failure, unlike a missing name or a search
  // without hits.
  auto jail = find_references_body(ctx, "foo", "", "../elsewhere");
  ASSERT_FALSE(jail);
  EXPECT_TRUE(jail.error().starts_with("JAIL: ../elsewhere ")) << jail.error();
}

// ---- ripgrep as the oracle ----

std::string run_capture(const std::string& cmd) {
  // Collects what the command writes to its standard output. The exit status is not looked at,
  // since ripgrep also ends with a nonzero one when it finds nothing; a command that can't be
  // started gives an empty string.
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
      out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Wraps a string in single quotes for the shell, where all but the quote itself stands for itself.
// A quote inside closes the string, adds an escaped one and opens it again: it's becomes
// 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// ripgrep's lines ("path:line:text") in our form, as a sorted list.
std::vector<std::string> rg_lines(const fs::path& root, const std::string& flags,
                                  const std::string& pattern) {
  // The options bring ripgrep to the tool's rules: hidden files are searched, ignore files count
  // without a .git folder, and the size limit is 2,000,000 bytes. The user's own configuration is
  // shut out, and -e keeps a pattern from being taken for an option. Changing into the root makes
  // the paths relative.
  const std::string cmd = "cd " + quote(root.string()) +
                          " && rg --no-config --hidden -n --no-heading -j1 --no-require-git "
                          "--max-filesize 2000000 " +
                          flags + " -e " + quote(pattern) + " 2>/dev/null";
  std::vector<std::string> out;
  const std::string text = run_capture(cmd);
  for (std::size_t pos = 0; pos < text.size();) {
    auto nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    auto c1 = line.find(':');
    auto c2 = line.find(':', c1 + 1);
    // Keeps path and line number, adds the space of our format, and decodes and trims the text as
    // the tool does. The line "a.rs:3:  foo" becomes "a.rs:3: foo".
    out.push_back(line.substr(0, c2) + ": " +
                  std::string(text::trim_white_space(utf8_lossy(line.substr(c2 + 1)))));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Splits the tool's output for comparison. Sorting removes the order of the walk, while a repeated
// line still counts because the list keeps duplicates.
std::vector<std::string> our_lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < text.size();) {
    auto nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SearchTextOracle, AgreesWithRipgrepOnGeneratedTrees) {
  if (!test::have_rg())
    GTEST_SKIP() << "ripgrep not installed";
  // The constant seed gives the same trees on each run of a build, so a mismatch can be
  // reproduced.
  std::mt19937 rng(49);
  const std::vector<std::string> words = {"alpha", "Beta", "gamma_1", "Đường", "đường",  "café",
                                          "CAFÉ",  "a.b",  "a+b",     "foo",   "foobar", "x"};
  for (int round = 0; round < 4; ++round) {
    TempDir dir;
    const fs::path root = dir.path();
    auto word = [&] { return words[rng() % words.size()]; };
    auto line = [&] {
      // Up to four words, each with a tab or space before it. Lines may therefore be empty and
      // often need trimming.
      std::string l;
      int n = static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i)
        l += (rng() % 4 == 0 ? "\t" : " ") + word();
      return l;
    };
    for (int f = 0; f < 12; ++f) {
      const std::string sub =
          std::vector<std::string>{"", "src/", "src/deep/", ".hid/", "lib/"}[rng() % 5];
      std::string text;
      const bool crlf = rng() % 3 == 0;
      for (int l = 0; l < 8; ++l)
        text += line() + (crlf ? "\r\n" : "\n");
      write_file(root / (sub + "f" + std::to_string(f) + (rng() % 2 ? ".txt" : ".rs")), text);
    }
    // The second rule hides f1, f10 and f11 below src/deep, and the third takes keep.log back out
    // of the first, so a.log is hidden while keep.log is searched.
    write_file(root / ".gitignore", "*.log\nsrc/deep/f1*\n!keep.log\n");
    write_file(root / "a.log", "alpha foo\n");
    write_file(root / "keep.log", "alpha foo\n");
    write_file(root / "src" / ".ignore", "f2.*\n");
    std::string bin = "alpha\n";
    // The zero is added as a char, because as the string "\0" it would add nothing. It lands at
    // offset 106, early enough for the file to count as binary.
    bin += std::string(100, 'z') + '\0' + "foo\n";
    write_file(root / "bin.dat", bin);
    // In rounds 1 and 3 the tree also has a .git folder, whose exclude file hides lib/; the other
    // rounds run without it.
    if (round % 2) {
      fs::create_directories(root / ".git" / "info");
      write_file(root / ".git" / "info" / "exclude", "lib/\n");
    }
    ToolContext ctx(root.string());
    struct Case {
      std::string pattern;
      bool is_regex, case_sensitive, whole_word;
    };
    const std::vector<Case> cases = {
        {"alpha", false, true, false},    {"alpha", false, false, false},
        {"đường", false, false, false},   {"café", false, false, false},
        {"a.b", false, true, false},      {"a.b", true, true, false},
        {"foo", false, true, true},       {"gamma_\\d", true, false, false},
        {"^\\s*Beta", true, true, false}, {"(?:foo|x)\\b", true, true, false},
    };
    for (const auto& c : cases) {
      // Translates the case into ripgrep's options: -F for literal text, -i to ignore case and -w
      // for whole words.
      std::string flags = c.is_regex ? "" : "-F ";
      if (!c.case_sensitive)
        flags += "-i ";
      if (c.whole_word)
        flags += "-w ";
      ToolAnswer ours;
      // Whole words are what the reference search looks for, so those cases run through it with an
      // empty scope.
      if (c.whole_word)
        ours = find_references_body(ctx, c.pattern, "", "");
      else
        ours = search_text_body(ctx, c.pattern, c.is_regex, c.case_sensitive);
      ASSERT_TRUE(ours) << ours.error();
      std::string got = *ours;
      // The reference search answers with a sentence when it finds nothing, where ripgrep prints
      // nothing; both must become an empty list.
      if (got.starts_with("(kh\xC3\xB4ng"))
        got.clear();
      EXPECT_EQ(our_lines(got), rg_lines(root, flags, c.pattern))
          << "round " << round << " pattern " << c.pattern;
    }
  }
}

} // namespace
} // namespace tarn::agent
