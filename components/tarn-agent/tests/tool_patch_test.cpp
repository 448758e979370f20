// The unified-diff applier: a table of the forgiving rules, and a property test against GNU patch
// and diff -u on random files (clean patches give patch's result; CRLF files and whitespace-drifted
// context give the same lines with the file's own endings and context).
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "scratch.hpp"
#include "tarn/agent/tools/patch.hpp"
#include "tarn/process/process.hpp"

namespace tarn::agent {
namespace {

// Holds apply_unified_diff to exact text, exact error message and hunk count. A table covers
// headers, hunk placement, white space and line endings; two short tests pin the limits on
// candidate places and quoted text, and one calls the line matcher directly. The fixture at the
// end runs diff and patch in a temporary folder, compares the applier with them, then repeats each
// patch on CRLF text and with drifted white space. The builders below spell out the expected
// errors in full, so rewording the applier's messages means changing them here too.
const std::string kNoHunk =
    "không thấy @@ hunk nào — patch phải là unified diff (@@ -l,c +l,c @@ với dòng space/+/-)";

// i counts hunks from 1 and n is the total in the patch; first is the first line the hunk looks
// for, without its marker, so "-zz" is quoted as zz.
std::string context_error(int i, int n, const std::string& first) {
  return "hunk " + std::to_string(i) + "/" + std::to_string(n) +
         ": context không khớp file hiện tại (bắt đầu \"" + first +
         "\") — file đã đổi? đọc lại file rồi vá lại, hoặc dùng apply_edit ghi cả nội dung";
}

std::string odd_line(const std::string& piece) {
  return "dòng lạ trong hunk (không bắt đầu bằng space/+/-): \"" + piece + "\"";
}

// "l1\n...ln\n" with the given names.
std::string lines(std::initializer_list<const char*> names) {
  std::string out;
  for (auto n : names)
    out += std::string(n) + "\n";
  return out;
}

TEST(ToolPatch, Table) {
  const std::string abc = lines({"a", "b", "c"});
  // "x" at lines 2, 5, 8, 11 of a file of filler lines.
  const std::string repeated =
      lines({"f0", "x", "f2", "f3", "x", "f5", "f6", "x", "f8", "f9", "x"});
  struct Case {
    const char* name;
    std::string text;
    // Splitting at LF leaves an empty piece after a final LF, and that piece reads as a blank
    // context line. So " c", "+d" and a final LF look for c followed by an empty piece, which
    // "a\nb\nc\n" has only at its end.
    std::string patch;
    std::string want; // result text, or the error when `error` is set
    bool error = false;
    std::uint64_t hunks = 1;
  } cases[] = {
      {"prose only", abc, "please change b to B", kNoHunk, true},
      {"file headers only", abc, "--- a/f\n+++ b/f\n", kNoHunk, true},
      {"header without counts; a complete hunk closes at a file header", abc,
       "@@ -2 +2 @@\n-b\n+B\n--- other\n+++ other\n this is ignored", lines({"a", "B", "c"})},
      {"a --- line inside an incomplete hunk is a removed line", lines({"a", "-- b", "c"}),
       "@@ -1,2 +1,1 @@\n a\n--- b\n c", lines({"a", "c"})},
      {"wrong line number, unique context", abc, "@@ -40,2 +40,2 @@\n b\n-c\n+C",
       lines({"a", "b", "C"})},
      {"nearest occurrence to the stated line", repeated, "@@ -7,1 +7,1 @@\n-x\n+X",
       lines({"f0", "x", "f2", "f3", "x", "f5", "f6", "X", "f8", "f9", "x"})},
      {"equally near: the earlier occurrence", lines({"f0", "x", "f2", "x", "f4"}),
       "@@ -3 +3 @@\n-x\n+X", lines({"f0", "X", "f2", "x", "f4"})},
      {"the search skips what an earlier hunk replaced, the stated line does not", repeated,
       "@@ -8,1 +8,1 @@\n-x\n+X\n@@ -3,1 +3,1 @@\n-x\n+Y",
       lines({"f0", "x", "f2", "f3", "x", "f5", "f6", "X", "f8", "f9", "Y"}), false, 2},
      {"the stated line is taken even behind an earlier hunk", repeated,
       "@@ -8,1 +8,1 @@\n-x\n+X\n@@ -2,1 +2,1 @@\n-x\n+Y",
       lines({"f0", "Y", "f2", "f3", "x", "f5", "f6", "X", "f8", "f9", "x"}), false, 2},
      {"trailing white space and CR in the context: first pass, file's own context kept",
       lines({"a ", "b\r", "c"}), "@@ -9 +9,2 @@\n a\t\n b\n+n", "a \nb\r\nn\r\nc\n"},
      {"indentation differs: second pass", lines({"  a", "\tb", "c"}),
       "@@ -1,2 +1,2 @@\n a\n-b\n+B", lines({"  a", "B", "c"})},
      {"LF patch on a CRLF file without a final line break", "a\r\nb\r\nc",
       "@@ -2,2 +2,3 @@\n b\n+n\n c", "a\r\nb\r\nn\r\nc"},
      {"CRLF file ending in CRLF keeps it", "a\r\nb\r\n", "@@ -1,1 +1,1 @@\n-a\n+A\n",
       "A\r\nb\r\n"},
      {"a final blank context line is trimmed from a replacement", abc, "@@ -2,1 +2,1 @@\n-b\n+B\n",
       lines({"a", "B", "c"})},
      {"an adding hunk keeps the final blank context line: applies at the end", abc,
       "@@ -3,1 +3,2 @@\n c\n+d\n", lines({"a", "b", "c", "d"})},
      {"an adding hunk keeps the final blank context line: nowhere else",
       lines({"a", "b", "c", "d"}), "@@ -2,1 +2,2 @@\n b\n+n\n", context_error(1, 1, "b"), true},
      {"added lines only, patch ending in LF: inserted before the empty piece",
       lines({"a", "", "b"}), "@@ -1,0 +1,1 @@\n+n\n", lines({"a", "n", "", "b"})},
      {"a blank line of a CRLF patch is an odd line", abc, "@@ -1,2 +1,2 @@\r\n a\r\n\r\n-b\r\n",
       odd_line("\r"), true},
      {"a closing code fence after the last hunk", abc, "```diff\n@@ -1 +1 @@\n-a\n+A\n```",
       odd_line("```"), true},
      {"hunks of several files apply to the one text", abc,
       "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+A\ndiff --git a/y b/y\n--- "
       "a/y\n+++ b/y\n@@ -3 +3 @@\n-c\n+C",
       lines({"A", "b", "C"}), false, 2},
      {"a new-file hunk on the empty text", "", "@@ -0,0 +1,2 @@\n+a\n+b", lines({"a", "b"})},
      {"a pure insertion beyond the end goes last", lines({"a", "b"}), "@@ -100,0 +101 @@\n+z",
       "a\nb\n\nz"},
      {"a number too large for 64 bits reads as 1", abc,
       "@@ -99999999999999999999999,1 +1 @@\n-a\n+A", lines({"A", "b", "c"})},
      {"context not found", abc, "@@ -1,1 +1,1 @@\n-zz\n+y", context_error(1, 1, "zz"), true},
      {"the no-newline marker is ignored", "a\nb",
       "@@ -2 +2 @@\n-b\n\\ No newline at end of file\n+B", "a\nB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = apply_unified_diff(c.text, c.patch);
    if (c.error) {
      // ASSERT leaves the test here, since a result that succeeded has no error to read on the
      // next line.
      ASSERT_FALSE(r) << r->text;
      EXPECT_EQ(r.error(), c.want);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->text, c.want);
      EXPECT_EQ(r->hunks, c.hunks);
    }
  }
}

TEST(ToolPatch, OnlyTheFirstSeventeenOccurrencesAreCandidates) {
  std::string text;
  for (int i = 0; i < 20; ++i)
    text += "x\nf" + std::to_string(i) + "\n";
  // Stated near the 20th occurrence (line 39): the nearest candidate is the 17th (line 33).
  auto r = apply_unified_diff(text, "@@ -1000,1 +1000,1 @@\n-x\n+X");
  ASSERT_TRUE(r) << r.error();
  // X replaces one byte by one byte and nothing before it changes, so offsets in both texts agree;
  // f16 follows the 17th x because the fillers count from 0.
  EXPECT_EQ(r->text.find("X"), text.find("x\nf16\n"));
}

TEST(ToolPatch, QuotedLinesAreCutToEightyCharacters) {
  // One character of three UTF-8 bytes: the 90 make 270 bytes and the expected cut keeps 240. A
  // limit of 80 bytes would end inside the 27th character.
  const std::string vn = "ừ";
  std::string line;
  for (int i = 0; i < 90; ++i)
    line += vn;
  auto r = apply_unified_diff("a\n", "@@ -1 +1 @@\n-" + line + "\n+b");
  ASSERT_FALSE(r);
  std::string cut;
  for (int i = 0; i < 80; ++i)
    cut += vn;
  EXPECT_EQ(r.error(), context_error(1, 1, cut));
}

TEST(ToolPatch, LinesMatchAt) {
  // U+3000 is the ideographic space, so trailing white space means more than ASCII blanks and CR.
  // Passing true as the last argument ignores indentation as well.
  const std::vector<std::string_view> file = {"  a \u3000", "b\r", ""};
  EXPECT_TRUE(lines_match_at(file, 0, {"  a"}, false));
  EXPECT_FALSE(lines_match_at(file, 0, {"a"}, false));
  EXPECT_TRUE(lines_match_at(file, 0, {"a"}, true));
  EXPECT_TRUE(lines_match_at(file, 1, {"b", ""}, false));
  EXPECT_FALSE(lines_match_at(file, 2, {"", ""}, false));
  // An empty list of wanted lines matches at the end position itself, index 3, but not beyond it.
  EXPECT_TRUE(lines_match_at(file, 3, {}, false));
  EXPECT_FALSE(lines_match_at(file, 4, {}, false));
}

// Random files of distinct lines and random edits, diffed by diff -u and applied by GNU patch.
class PatchOracle : public ::testing::Test {
protected:
  // The folder is the working directory, so callers can use bare file names. The exit status is
  // not asserted: diff returns 1 whenever the files differ.
  std::string run(const std::string& program, const std::vector<std::string>& args) {
    process::Command cmd{.program = program, .args = args, .cwd = dir_.path().string()};
    auto r = process::run(cmd);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? r->stdout_bytes : std::string();
  }

  test::TempDir dir_;
};

TEST_F(PatchOracle, RandomEditsGiveGnuPatchesResult) {
  // The standard fixes the sequence of mt19937 and the code takes plain remainders of it, so a
  // failing round comes back with the same files on the next run.
  std::mt19937 rng(46);
  int next_name = 0;
  // Names do not repeat, not even across rounds, so a context line fits one place in the file.
  auto fresh = [&] { return "line" + std::to_string(next_name++); };
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> before;
    const int n = static_cast<int>(rng() % 80);
    for (int i = 0; i < n; ++i)
      before.push_back(fresh());
    // Random replacements, deletions and insertions.
    std::vector<std::string> after;
    for (std::size_t i = 0; i <= before.size(); ++i) {
      // 0 to 5 inserts one to three lines and then keeps the old one, 6 to 10 deletes, 11 to 15
      // replaces, and the remaining 84 values keep the line.
      const unsigned roll = rng() % 100;
      if (roll < 6)
        for (unsigned k = rng() % 3 + 1; k > 0; --k)
          after.push_back(fresh());
      if (i == before.size())
        break;
      if (roll >= 6 && roll < 11)
        continue; // deleted
      after.push_back(roll >= 11 && roll < 16 ? fresh() : before[i]);
    }
    auto join = [](const std::vector<std::string>& v, const char* end) {
      std::string out;
      for (const auto& l : v)
        out += l + end;
      return out;
    };
    const std::string a = join(before, "\n"), b = join(after, "\n");
    test::write_file(dir_ / "a", a);
    test::write_file(dir_ / "b", b);
    std::string patch = run("diff", {"-u", "a", "b"});
    if (patch.empty())
      continue;
    ASSERT_TRUE(patch.ends_with('\n'));
    // The applier would read a final LF as one more blank context line, which an adding hunk keeps
    // and then fails to find in mid-file. The copy written for GNU patch gets the LF back.
    patch.pop_back();
    test::write_file(dir_ / "p", patch + "\n");
    run("patch", {"-s", "-o", "out", "a", "p"});
    const std::string gnu = test::read_file(dir_ / "out");
    // The two tools have to reproduce the edited text before the applier is judged by them.
    ASSERT_EQ(gnu, b);

    auto ours = apply_unified_diff(a, patch);
    ASSERT_TRUE(ours) << ours.error() << "\n" << patch;
    EXPECT_EQ(ours->text, gnu) << patch;

    // The same patch on the CRLF form of the file: the same lines, all ending in CRLF.
    auto crlf = apply_unified_diff(join(before, "\r\n"), patch);
    ASSERT_TRUE(crlf) << crlf.error();
    EXPECT_EQ(crlf->text, join(after, "\r\n"));

    // Context and removed lines drifted by trailing, then leading white space.
    for (const char* drift : {"trailing", "leading"}) {
      std::string drifted;
      std::size_t start = 0;
      while (start <= patch.size()) {
        auto nl = patch.find('\n', start);
        std::string piece =
            patch.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        // The "---" test spares the file header; no removed line can look like it, since the names
        // start with "line".
        const bool body =
            (piece.starts_with(' ') || piece.starts_with('-')) && !piece.starts_with("---");
        if (body && std::string(drift) == "trailing")
          piece += " \t";
        else if (body)
          piece = piece.substr(0, 1) + "    " + piece.substr(1);
        drifted += piece;
        if (nl == std::string::npos)
          break;
        drifted += '\n';
        start = nl + 1;
      }
      auto r = apply_unified_diff(a, drifted);
      ASSERT_TRUE(r) << drift << ": " << r.error();
      // Equal to b byte for byte, so kept context must come from the file and not from the drifted
      // patch.
      EXPECT_EQ(r->text, b) << drift;
    }
  }
}

} // namespace
} // namespace tarn::agent
