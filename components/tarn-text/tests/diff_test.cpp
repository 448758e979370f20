// Line diff: the specified examples, a differential test against the full-trace algorithm, and
// edit counts against GNU diff --minimal.
#include "tarn/text/diff.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace tarn::text {
namespace {

// The forward pass with a full trace of V and the backtrack over it, written straight from the
// definition: the reference the linear-space path must reproduce exactly.
std::vector<Hunk> traced_edit_script(const std::vector<std::string_view>& a,
                                     const std::vector<std::string_view>& b) {
  const long n = static_cast<long>(a.size()), m = static_cast<long>(b.size());
  // No edit script is longer than deleting all of a and inserting all of b, so n + m bounds both
  // the rounds and the diagonals k = x - y.
  const long max = n + m;
  // With max = 0 the array below would have one element, and round 0, which reads at(v, 1), would
  // run past its end.
  if (max == 0)
    return {};
  // Holds the furthest x reached on each diagonal from -max to max; at() shifts k by max because k
  // goes negative.
  std::vector<long> v(static_cast<size_t>(2 * max + 1), 0);
  auto at = [&](std::vector<long>& arr, long k) -> long& {
    return arr[static_cast<size_t>(max + k)];
  };
  std::vector<std::vector<long>> trace;
  bool finished = false;
  for (long d = 0; d <= max && !finished; ++d) {
    // The copy is taken before round d writes, so trace[d] holds what round d - 1 reached. The
    // backtrack can then repeat the same comparison on the same values and find the step really
    // taken.
    trace.push_back(v);
    for (long k = -d; k <= d; k += 2) {
      // A step down from k + 1 inserts and keeps x; a step right from k - 1 deletes and adds 1.
      // The strict comparison sends ties to the deletion. Turning {a} into {b} ends in round 2 on
      // k = 0, where 0 < 1 picks the step down from k = 1, so the script deletes first and then
      // inserts.
      long x =
          (k == -d || (k != d && at(v, k - 1) < at(v, k + 1))) ? at(v, k + 1) : at(v, k - 1) + 1;
      long y = x - k;
      // Steps are not clipped to the grid: with one line against none, round 1 sets y = 1 while m
      // = 0. The bounds must therefore be tested before the lines are read.
      while (x < n && y < m && a[static_cast<size_t>(x)] == b[static_cast<size_t>(y)])
        ++x, ++y;
      at(v, k) = x;
      if (x >= n && y >= m) {
        finished = true;
        break;
      }
    }
  }
  std::vector<Hunk> out;
  long x = n, y = m;
  for (long d = static_cast<long>(trace.size()) - 1; d >= 0; --d) {
    auto& tv = trace[static_cast<size_t>(d)];
    long k = x - y;
    // Must stay the same choice as in the forward pass, ties included, or the walk leaves the path
    // that was found.
    long pk = (k == -d || (k != d && at(tv, k - 1) < at(tv, k + 1))) ? k + 1 : k - 1;
    long px = at(tv, pk), py = px - pk;
    // Undoes the run of equal lines that followed the step, leaving x or y exactly one past the
    // predecessor. Each hunk pushed below therefore covers a single line.
    while (x > px && y > py)
      --x, --y;
    // Round 0 has no edit before it: its made-up predecessor is px = 0, py = -1, which the test on
    // y below would take for an insertion.
    if (d == 0)
      break;
    if (x > px)
      out.push_back(
          {static_cast<size_t>(px), static_cast<size_t>(x - px), static_cast<size_t>(py), 0});
    else if (y > py)
      out.push_back(
          {static_cast<size_t>(px), 0, static_cast<size_t>(py), static_cast<size_t>(y - py)});
    x = px;
    y = py;
  }
  // The walk ran from the end of both texts to their start, and the hunks are wanted in text
  // order.
  std::reverse(out.begin(), out.end());
  return out;
}

std::string changes(std::string_view a, std::string_view b) {
  std::string s;
  for (const auto& c : simple_diff(a, b))
    s += std::to_string(c.line_number) + ":" + std::string(c.change_type) + ":" + c.content + ";";
  return s;
}

TEST(SimpleDiff, SpecifiedExamples) {
  // The number is the row in the combined listing, equal rows included: from a, b to b, a the rows
  // are removed a, equal b, added a, hence 1 and 3. Removed rows carry no content. The kind of
  // line break and a missing final one make no difference, but a lone CR does not split a line.
  struct Case {
    const char* old_text;
    const char* new_text;
    const char* expected;
  } cases[] = {
      {"a\nb\n", "a\nb\n", ""},
      {"a\r\nb\r\n", "a\nb", ""},
      {"", "", ""},
      {"a\nb\nc\n", "a\nx\nc\n", "2:modified:x;"},
      {"a\nb\nc\n", "a\nc\n", "2:removed:;"},
      {"a\nc\n", "a\nb\nc\n", "2:added:b;"},
      {"", "a\nb\n", "1:added:a;2:added:b;"},
      {"a\nb\n", "", "1:removed:;2:removed:;"},
      {"a\nb\n", "x\ny\nz\n", "1:modified:x;2:modified:y;3:added:z;"},
      {"a\nb\n", "b\na\n", "1:removed:;3:added:a;"},
      {"a\nb\nc\nd\n", "a\nc\nd\ne\n", "2:removed:;5:added:e;"},
      {"a\rb", "a\nb", "1:modified:a;2:added:b;"},
      {"a \nB\n", "a\nb\n", "1:modified:a;2:modified:b;"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(changes(c.old_text, c.new_text), c.expected) << c.old_text << " | " << c.new_text;
}

TEST(SimpleDiff, DiffLinesKeepsEqualLinesAndPairsModified) {
  std::vector<std::string_view> a{"a", "b", "c"}, b{"a", "x", "c", "d"};
  auto ops = diff_lines(a, b);
  // Replacing b by x counts as one Modified entry, so there are four entries and not five.
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0].kind, DiffOp::Kind::Equal);
  EXPECT_EQ(ops[1].kind, DiffOp::Kind::Modified);
  EXPECT_EQ(ops[1].old_line, "b");
  EXPECT_EQ(ops[1].new_line, "x");
  EXPECT_EQ(ops[2].kind, DiffOp::Kind::Equal);
  EXPECT_EQ(ops[3].kind, DiffOp::Kind::Added);
  EXPECT_EQ(ops[3].new_line, "d");
}

// One-letter lines from a small alphabet repeat often, which yields many equally short scripts and
// so puts the tie-breaking to the test. The alphabet must be at least 1.
std::vector<std::string> random_lines(std::mt19937& rng, int count, int alphabet) {
  std::vector<std::string> out;
  std::uniform_int_distribution<int> pick(0, alphabet - 1);
  for (int i = 0; i < count; ++i)
    out.push_back(std::string(1, static_cast<char>('a' + pick(rng))));
  return out;
}

// The views borrow from v, which has to outlive them.
std::vector<std::string_view> views(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

// Mutates a copy: deletions, insertions and replacements at random places.
std::vector<std::string> mutate(std::mt19937& rng, std::vector<std::string> v, int edits,
                                int alphabet) {
  for (int e = 0; e < edits; ++e) {
    std::uniform_int_distribution<int> op(0, 2);
    // Rebuilt for each edit because the size changes. The upper end is included so that an
    // insertion can append; deletions and replacements drawn there do nothing, so fewer than
    // `edits` changes may result.
    std::uniform_int_distribution<size_t> pos(0, v.size());
    std::string line(1, static_cast<char>('a' + rng() % static_cast<unsigned>(alphabet)));
    size_t p = pos(rng);
    switch (op(rng)) {
    case 0:
      if (p < v.size())
        v.erase(v.begin() + static_cast<long>(p));
      break;
    case 1:
      v.insert(v.begin() + static_cast<long>(p), line);
      break;
    default:
      if (p < v.size())
        v[p] = line;
    }
  }
  return v;
}

TEST(SimpleDiff, SameEditsAsTheFullTraceAlgorithm) {
  std::mt19937 rng(7);
  for (int round = 0; round < 1500; ++round) {
    // Cycles through 1 to 6 letters; with a single letter all lines are equal and just the lengths
    // differ.
    const int alphabet = 1 + round % 6;
    const int n = static_cast<int>(rng() % (round < 1000 ? 12 : 400));
    auto a = random_lines(rng, n, alphabet);
    // The n + 5 keeps the modulus above zero for an empty a and lets b be up to four lines longer
    // than a.
    auto b = round % 3 == 0 ? random_lines(rng, static_cast<int>(rng() % 400 % (n + 5)), alphabet)
                            : mutate(rng, a, 1 + static_cast<int>(rng() % 60), alphabet);
    const auto expected = traced_edit_script(views(a), views(b));
    const auto got = edit_script(views(a), views(b));
    // Compares the hunks themselves, not just their number, so a different script of equal length
    // fails too.
    ASSERT_EQ(got, expected) << "round " << round << " n=" << a.size() << " m=" << b.size();
  }
}

TEST(SimpleDiff, UnrelatedTextsMatchTheFullTraceAlgorithm) {
  // Long edit paths exercise several halving levels and the cut-off of out-of-grid diagonals.
  for (auto [n, m] : {std::pair{300, 5}, {5, 300}, {250, 260}, {0, 90}, {90, 0}}) {
    std::vector<std::string> a, b;
    for (int i = 0; i < n; ++i)
      a.push_back("old" + std::to_string(i));
    for (int i = 0; i < m; ++i)
      b.push_back(i % 7 == 0 && i / 7 < n ? "old" + std::to_string(i / 7 * 3)
                                          : "new" + std::to_string(i));
    ASSERT_EQ(edit_script(views(a), views(b)), traced_edit_script(views(a), views(b)))
        << n << "x" << m;
  }
}

// Counts of removed and added lines equal those of a minimal diff by GNU diff.
TEST(SimpleDiff, EditCountsMatchDiffMinimal) {
  if (std::system("diff --version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "diff not available";
  std::mt19937 rng(11);
  // The process id keeps test runs going on at the same time out of each other's files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("tarn-diff-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (int round = 0; round < 20; ++round) {
    auto a = random_lines(rng, 200 + round * 20, 3 + round % 4);
    auto b = mutate(rng, a, 40 + round * 5, 3 + round % 4);
    std::string ta, tb;
    for (auto& l : a)
      ta += l + "\n";
    for (auto& l : b)
      tb += l + "\n";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before diff reads it.
    std::ofstream(dir / "a") << ta;
    std::ofstream(dir / "b") << tb;
    const std::string cmd = "diff --minimal " + (dir / "a").string() + " " + (dir / "b").string();
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    size_t removed = 0, added = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
      // In diff's default output removed lines start with '<' and added ones with '>'; the
      // position lines and the "---" separators count as neither.
      removed += line[0] == '<';
      added += line[0] == '>';
    }
    ::pclose(p);
    // Just totals are compared, since several minimal scripts can exist for one pair. Added minus
    // removed is fixed by the two lengths, so equal totals mean an equally short script.
    size_t our_removed = 0, our_added = 0;
    for (const auto& h : merge_hunks(edit_script(views(a), views(b)))) {
      our_removed += h.old_len;
      our_added += h.new_len;
    }
    EXPECT_EQ(our_removed, removed) << round;
    EXPECT_EQ(our_added, added) << round;
  }
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace tarn::text
