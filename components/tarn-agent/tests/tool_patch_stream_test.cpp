// The applier for texts read in pieces gives the answers of the applier in memory (itself checked
// against GNU patch): the same cases and random texts and patches, read in pieces of many sizes so
// that lines, white space and multi-byte characters are cut at every place.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tarn/agent/tools/patch.hpp"

namespace tarn::agent {
namespace {

// A reader of `text` that hands out at most `piece` bytes at a time.
TextReader reader_of(const std::string& text, std::size_t piece) {
  // The text is captured by reference, so it has to outlive the reader, and a later change to it
  // is seen by the next read. The last test relies on this to alter a text behind a plan.
  return [&text, piece](std::uint64_t offset,
                        std::span<char> into) -> std::expected<std::size_t, int> {
    if (offset >= text.size())
      return 0;
    // The count may be smaller than the space offered although more text follows. The end is
    // signalled by 0 alone.
    const std::size_t n =
        std::min({into.size(), piece, static_cast<std::size_t>(text.size() - offset)});
    std::memcpy(into.data(), text.data() + offset, n);
    return n;
  };
}

// The streamed answer in the form of the applier in memory: the text and hunks, or the error.
std::expected<PatchedText, std::string> streamed(const std::string& text, const std::string& patch,
                                                 std::size_t chunk, std::size_t piece = 1 << 20) {
  // The reader is used twice: plan() reads the text to find the places of the hunks, and write()
  // reads it again to produce the result. The default piece of 1 MiB leaves the chunk size in
  // charge.
  const TextReader read = reader_of(text, piece);
  auto plan = StreamedPatch::plan(read, patch, chunk);
  // Only failures of the patch itself carry a text to compare. The others become a fixed word,
  // which no case compared with the applier in memory should produce.
  if (!plan)
    return std::unexpected(plan.error().kind == StreamedPatchFailure::Kind::patch
                               ? plan.error().text
                               : std::string("unreadable"));
  std::string out;
  auto ok = plan->write(read, [&](std::string_view b) -> std::expected<void, int> {
    out.append(b);
    return {};
  });
  if (!ok)
    return std::unexpected(std::string("write failed"));
  return PatchedText{out, plan->hunks()};
}

// The applier in memory is the reference, so the cases need no expected results of their own.
// Errors must agree to the letter as well, since they are the answers a caller reads.
void expect_same(const std::string& text, const std::string& patch, std::size_t chunk,
                 std::size_t piece = 1 << 20) {
  const auto want = apply_unified_diff(text, patch);
  const auto got = streamed(text, patch, chunk, piece);
  // Both sides must agree on success before either is opened. The assertion leaves this helper
  // only; a caller that wants to stop has to ask for the failure itself.
  ASSERT_EQ(got.has_value(), want.has_value())
      << "chunk " << chunk << ": " << (want ? want->text : want.error()) << " / "
      << (got ? got->text : got.error());
  if (want) {
    EXPECT_EQ(got->text, want->text) << "chunk " << chunk;
    EXPECT_EQ(got->hunks, want->hunks);
  } else {
    EXPECT_EQ(got.error(), want.error()) << "chunk " << chunk;
  }
}

// Closes each line, the last one included. Cases about a missing final line break write their text
// out instead.
std::string lines(std::initializer_list<std::string> names) {
  std::string out;
  for (const auto& n : names)
    out += n + "\n";
  return out;
}

TEST(ToolPatchStream, GivesTheAnswersOfTheApplierInMemory) {
  const std::string abc = lines({"a", "b", "c"});
  const std::string repeated =
      lines({"f0", "x", "f2", "f3", "x", "f5", "f6", "x", "f8", "f9", "x"});
  // Twenty lines "x", each followed by a distinct one, give more than seventeen places for the
  // same hunk.
  std::string seventeen;
  for (int i = 0; i < 20; ++i)
    seventeen += "x\nf" + std::to_string(i) + "\n";
  // 300 spaces are longer than the chunks up to 64, so a run of white space spans several pieces
  // before it is known whether text follows it.
  const std::string spaces(300, ' ');
  struct Case {
    const char* name;
    std::string text, patch;
  };
  const Case cases[] = {
      {"prose only", abc, "please change b to B"},
      {"a complete hunk closes at a file header", abc,
       "@@ -2 +2 @@\n-b\n+B\n--- other\n+++ other\n this is ignored"},
      {"wrong line number, unique context", abc, "@@ -40,2 +40,2 @@\n b\n-c\n+C"},
      {"nearest occurrence", repeated, "@@ -7,1 +7,1 @@\n-x\n+X"},
      {"equally near", lines({"f0", "x", "f2", "x", "f4"}), "@@ -3 +3 @@\n-x\n+X"},
      {"the search skips an earlier hunk's lines", repeated,
       "@@ -8,1 +8,1 @@\n-x\n+X\n@@ -3,1 +3,1 @@\n-x\n+Y"},
      {"the stated line is taken behind an earlier hunk", repeated,
       "@@ -8,1 +8,1 @@\n-x\n+X\n@@ -2,1 +2,1 @@\n-x\n+Y"},
      {"first pass keeps the file's context", lines({"a ", "b\r", "c"}),
       "@@ -9 +9,2 @@\n a\t\n b\n+n"},
      {"second pass", lines({"  a", "\tb", "c"}), "@@ -1,2 +1,2 @@\n a\n-b\n+B"},
      {"CRLF without a final line break", "a\r\nb\r\nc", "@@ -2,2 +2,3 @@\n b\n+n\n c"},
      {"CRLF ending in CRLF", "a\r\nb\r\n", "@@ -1,1 +1,1 @@\n-a\n+A\n"},
      {"a CRLF split between two pieces", "a\r\nb\r\n", "@@ -2,1 +2,1 @@\n-b\n+B\n"},
      {"an adding hunk at the end", abc, "@@ -3,1 +3,2 @@\n c\n+d\n"},
      {"an adding hunk nowhere else", lines({"a", "b", "c", "d"}), "@@ -2,1 +2,2 @@\n b\n+n\n"},
      {"added lines only", lines({"a", "", "b"}), "@@ -1,0 +1,1 @@\n+n\n"},
      {"hunks of several files", abc,
       "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+A\ndiff --git a/y b/y\n@@ -3 +3 @@\n-c\n+C"},
      {"a new-file hunk on the empty text", "", "@@ -0,0 +1,2 @@\n+a\n+b"},
      {"a pure insertion beyond the end", lines({"a", "b"}), "@@ -100,0 +101 @@\n+z"},
      {"context not found", abc, "@@ -1,1 +1,1 @@\n-zz\n+y"},
      {"seventeen candidates", seventeen, "@@ -1000,1 +1000,1 @@\n-x\n+X"},
      {"the second hunk searches the first one's lines", repeated,
       "@@ -2,1 +2,2 @@\n x\n+x\n@@ -3,2 +3,2 @@\n x\n-f2\n+F2"},
      {"trailing white space longer than every piece", "abc" + spaces + "\nd\n",
       "@@ -1 +1 @@\n-abc\n+X"},
      {"leading white space longer than every piece", spaces + "abc\nd\n", "@@ -1 +1 @@\n-abc\n+X"},
      {"text after long white space does not match", "abc" + spaces + "z\nabc\n",
       "@@ -1 +1 @@\n-abc\n+X"},
      {"wide white space (U+3000, U+00A0) at a piece's end", "a\u3000\u3000\n\u00a0b\u00a0\n",
       "@@ -1,2 +1,2 @@\n-a\n-b\n+X"},
      {"a long context line kept as the file wrote it", "key" + spaces + "\nz\n",
       "@@ -1,2 +1,3 @@\n key\n+new\n z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Chunks of 1 and 2 bytes cut the three-byte U+3000 inside, and 1 also splits CRLF and
    // two-byte characters. The largest chunk holds each of these texts in one piece.
    for (std::size_t chunk : {1, 2, 3, 5, 8, 64, 1 << 20})
      expect_same(c.text, c.patch, chunk);
    // Here the chunk is large and the reader gives less than asked, so a short count must not be
    // taken for the end of the text.
    expect_same(c.text, c.patch, 1 << 20, 1); // short reads of one byte
  }
}

TEST(ToolPatchStream, RandomTextsAndPatches) {
  // A fixed seed, used with plain remainders and no library distribution, gives the same rounds on
  // each run, so a failing round can be repeated by its number.
  std::mt19937 rng(817);
  // Few distinct lines make repeats and near matches common. Several differ in white space alone,
  // and those of 40 characters are longer than the small chunks, which reach 16 bytes at most.
  const std::vector<std::string> alphabet = {"x",
                                             "y",
                                             "z",
                                             " x",
                                             "x ",
                                             "\tx",
                                             "x\r",
                                             "",
                                             " ",
                                             "xy",
                                             "\u00a0x",
                                             "x\u3000",
                                             "\u00e9",
                                             std::string(40, 'x'),
                                             std::string(40, 'x') + "   ",
                                             "  " + std::string(40, 'y')};
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  int applied = 0;
  for (int round = 0; round < 1500; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> file;
    const int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i)
      file.push_back(pick(alphabet));
    std::string text;
    // The last line gets its break in about half of the rounds; the lines before it have one
    // without drawing a number.
    for (std::size_t i = 0; i < file.size(); ++i)
      text += file[i] + (i + 1 < file.size() || rng() % 2 ? "\n" : "");
    // Hunks taken from the file (some drifted in white space), or made up.
    std::string patch;
    const int hunks = static_cast<int>(rng() % 4) + 1;
    for (int h = 0; h < hunks; ++h) {
      const std::size_t start = file.empty() ? 0 : rng() % file.size();
      // The length is 0 to 3 and never runs past the file: from the last line the remainder is
      // taken by 2, so at most one line is used and file[start + k] stays in range.
      const std::size_t len =
          file.empty() ? 0 : rng() % std::min<std::size_t>(4, file.size() - start + 1);
      // The stated line is drawn from 0 to two past the last line, without regard to start, so
      // most hunks have to be searched for.
      patch += "@@ -" + std::to_string(rng() % (file.size() + 3)) + "," + std::to_string(len) +
               " +1," + std::to_string(len) + " @@\n";
      for (std::size_t k = 0; k < len; ++k) {
        // One line in five is drawn anew and may not fit, which is what makes some patches fail.
        std::string old = rng() % 5 == 0 ? pick(alphabet) : file[start + k];
        if (rng() % 6 == 0)
          old = " " + old;
        // A dropped "\r" imitates a patch written with plain line breaks for a file with CRLF.
        if (!old.empty() && old.back() == '\r' && rng() % 2)
          old.pop_back();
        patch += (rng() % 2 ? " " : "-") + old + "\n";
      }
      for (unsigned k = rng() % 3; k > 0; --k)
        patch += "+" + pick(alphabet) + "\n";
    }
    // There is at least one hunk header, so the patch is not empty and its final line break can be
    // removed.
    if (rng() % 2)
      patch.pop_back();
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1} + rng() % 16, std::size_t{4096}})
      expect_same(text, patch, chunk);
    // Stops at the first differing round, since the assertion in expect_same() ends that helper
    // but not this loop.
    if (HasFatalFailure() || HasNonfatalFailure())
      return;
    applied += apply_unified_diff(text, patch).has_value();
  }
  // The cases cover both answers.
  EXPECT_GT(applied, 300);
  EXPECT_LT(applied, 1200);
}

// A first line met more often than the index holds (over a million times) is searched by one
// reading of the whole list, with the same answers: the first seventeen candidates, the context
// after them, and a hunk whose lines earlier hunks moved.
TEST(ToolPatchStream, FrequentFirstLinesAreSearchedByReadingTheList) {
  std::string text;
  for (int i = 0; i < 1'100'000; ++i)
    text += "x\n";
  text += "y\nx\n";
  const std::string patches[] = {
      "@@ -1000000000 +1000000000 @@\n-x\n+X",
      "@@ -5 +5 @@\n x\n-y\n+Y",
      "@@ -2 +2,2 @@\n x\n+added\n@@ -1100001,2 +1100001,1 @@\n x\n-y\n",
      "@@ -3 +3 @@\n x\n-z\n+Z",
  };
  for (const std::string& patch : patches) {
    SCOPED_TRACE(patch);
    // Lines here are two bytes long, so an odd chunk of 61 cuts between a letter and its line
    // break in every other piece.
    for (std::size_t chunk : {std::size_t{61}, std::size_t{1} << 20})
      expect_same(text, patch, chunk);
  }
}

TEST(ToolPatchStream, TextsThatCannotBeReadAsTheyWere) {
  const std::string patch = "@@ -1 +1 @@\n-a\n+b";
  // A character cut by a piece's end is whole; a byte that is no character is not.
  for (std::size_t chunk : {1, 2, 3})
    EXPECT_TRUE(streamed("\u00e9\u3000\n", "@@ -1 +1 @@\n-\u00e9\n+b", chunk)) << chunk;
  for (const std::string text : {"a\n\xff\n", "a\n\xe3\x80", "\xc3", "a\xed\xa0\x80\n"})
    for (std::size_t chunk : {1, 2, 64})
      EXPECT_EQ(streamed(text, patch, chunk).error(), "unreadable") << chunk;
  const TextReader failing = [](std::uint64_t, std::span<char>) -> std::expected<std::size_t, int> {
    return std::unexpected(EIO);
  };
  EXPECT_EQ(StreamedPatch::plan(failing, patch).error().kind,
            StreamedPatchFailure::Kind::unreadable);

  // The text changed between the plan and the write: nothing is handed to the writer as if it
  // were the patched text.
  const std::string first = "a\nb\nc\n";
  std::string now = first;
  auto plan = StreamedPatch::plan(reader_of(now, 64), patch, 64);
  ASSERT_TRUE(plan);
  // The line the hunk changes is the same in all three. They differ behind it: a line less, a line
  // more, and a single extra line break.
  for (const std::string changed : {"a\nb\n", "a\nb\nc\nd\n", "a\nb\nc\n\n"}) {
    now = changed;
    // This writer accepts everything, so the failure can come only from comparing the text with
    // the plan.
    auto ok = plan->write(reader_of(now, 64),
                          [](std::string_view) -> std::expected<void, int> { return {}; });
    ASSERT_FALSE(ok) << changed;
    EXPECT_EQ(ok.error().kind, StreamedPatchFailure::Kind::unreadable);
  }
  // The plan is used again after three failed writes. With the first text back, reading succeeds
  // and the writer's own error is what comes out, with its code unchanged.
  now = first;
  auto full = plan->write(reader_of(now, 64), [](std::string_view) -> std::expected<void, int> {
    return std::unexpected(ENOSPC);
  });
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, StreamedPatchFailure::Kind::write);
  EXPECT_EQ(full.error().code, ENOSPC);
}

} // namespace
} // namespace tarn::agent
