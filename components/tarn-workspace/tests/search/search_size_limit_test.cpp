// The compiled-size limit of the search expressions, at its boundary: for each shape the largest
// count that compiles, and the count after it refused with the limit's own text. The counts are
// ripgrep 13's under "--regex-size-limit 10M"; where rg is installed it is asked too.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "ripgrep.hpp"
#include "search_test_util.hpp"
#include "tarn/process/process.hpp"
#include "tarn/workspace/search/content_search.hpp"
#include "tarn/workspace/search/search_regex.hpp"

namespace tarn::workspace {
namespace {

constexpr const char* kLimitText = "Compiled regex exceeds size limit of 10485760 bytes.";

struct Shape {
  const char* pattern; // "N" stands for the count
  bool case_insensitive;
  std::uint32_t largest;
};

std::string with_count(std::string pattern, std::uint32_t n) {
  return pattern.replace(pattern.find('N'), 1, std::to_string(n));
}

// rg's verdict on a pattern: empty when it compiles, else its error's last line.
std::string rg_verdict(const std::string& pattern, bool case_insensitive) {
  auto r =
      process::run({.program = "rg",
                    .args = {"--no-config", "--regex-size-limit", "10M",
                             case_insensitive ? "-i" : "-s", "-e", pattern, "--", "/dev/null"}});
  EXPECT_TRUE(r && r->status) << pattern;
  if (!r || !r->status || r->status->code != 2)
    return {};
  std::string err = r->stderr_bytes;
  while (!err.empty() && err.back() == '\n')
    err.pop_back();
  return err.substr(err.rfind('\n') + 1);
}

const Shape kShapes[] = {
    {"a{N}", false, 327679},
    {"a{N,}", false, 327677},
    {"a{0,N}", false, 163839},
    {"a{1,N}", false, 163840},
    {"x|a{N}", false, 327677},
    {"\\bx{N}", false, 327678},
    {"a{0}a{N}", false, 327678},
    {"\u00E9{N}", false, 163840},
    {"\\x{10FFFF}{N}", false, 81920},
    {"[a-z]{N}", false, 262144},
    {"[\u00E9-\u00EB]{N}", false, 163840},
    {"[^a]{N}", false, 8403},
    {".{N}", false, 8857},
    {"(?s:.){N}", false, 8857},
    {"\\w{N}", false, 89},
    {"\\W{N}", false, 97},
    {"\\d{N}", false, 1568},
    {"\\D{N}", false, 538},
    {"\\s{N}", false, 9635},
    {"\\S{N}", false, 4148},
    {"\\pL{N}", false, 106},
    {"\\p{Lu}{N}", false, 169},
    {"\\p{Greek}{N}", false, 2155},
    {"\\P{Greek}{N}", false, 1523},
    {"(?:ab){N}", false, 163839},
    {"(a){N}", false, 109227},
    {"(a{2}){N}", false, 81920},
    {"(?:a|b){N}", false, 109226},
    {"(?:a|b|c){N}", false, 65535},
    {"a?{N}", false, 163839},
    {"a*{N}", false, 163839},
    {"(?:a+){N}", false, 163840},
    {"(?:a{1000}){N}", false, 327},
    {"(?:){N}", false, 327679},
    {"(?:)a{N}", false, 327678},
    {"(?:|b)a{N}", false, 327676},
    {"a{N}", true, 109227},
    {"(?i)a{N}", false, 109227},
    {"k{N}", true, 46812},
    {"\\w{N}", true, 89},
    {"\\p{Lu}{N}", true, 418},
};

TEST(SearchSizeLimit, BoundaryIsRipgreps) {
  // rg takes a while over patterns this size: all of them are asked at once.
  std::vector<std::future<std::pair<std::string, std::string>>> rg;
  if (test::have_rg())
    for (const Shape& s : kShapes)
      rg.push_back(std::async(std::launch::async, [s] {
        return std::pair{rg_verdict(with_count(s.pattern, s.largest), s.case_insensitive),
                         rg_verdict(with_count(s.pattern, s.largest + 1), s.case_insensitive)};
      }));
  for (std::size_t i = 0; i < std::size(kShapes); ++i) {
    const Shape& s = kShapes[i];
    const std::string fits = with_count(s.pattern, s.largest);
    const std::string past = with_count(s.pattern, s.largest + 1);
    SCOPED_TRACE(std::string(s.pattern) + (s.case_insensitive ? " (-i)" : ""));
    auto ok = SearchRegex::compile(fits, s.case_insensitive);
    EXPECT_TRUE(ok.has_value()) << fits << ": " << (ok ? "" : ok.error());
    auto refused = SearchRegex::compile(past, s.case_insensitive);
    ASSERT_FALSE(refused.has_value()) << past;
    EXPECT_EQ(refused.error(), kLimitText);
    if (!rg.empty()) {
      const auto [rg_fits, rg_past] = rg[i].get();
      EXPECT_EQ(rg_fits, "") << fits;
      EXPECT_EQ(rg_past, kLimitText) << past;
    }
  }
}

TEST(SearchSizeLimit, LargeCountsMatchWhatTheySay) {
  auto re = SearchRegex::compile("^a{65536}$", false);
  ASSERT_TRUE(re.has_value()) << re.error();
  SearchRegex::Scratch scratch;
  EXPECT_TRUE(re->find_at(std::string(65536, 'a'), 0, scratch).has_value());
  EXPECT_FALSE(re->find_at(std::string(65535, 'a'), 0, scratch).has_value());
  EXPECT_FALSE(re->find_at(std::string(65537, 'a'), 0, scratch).has_value());
  auto range = SearchRegex::compile("^a{2,70000}?$", false);
  ASSERT_TRUE(range.has_value()) << range.error();
  EXPECT_TRUE(range->find_at(std::string(69999, 'a'), 0, scratch).has_value());
  EXPECT_FALSE(range->find_at("a", 0, scratch).has_value());
  EXPECT_FALSE(range->find_at(std::string(70001, 'a'), 0, scratch).has_value());
  auto lazy = SearchRegex::compile("a{70000,}?", false);
  ASSERT_TRUE(lazy.has_value()) << lazy.error();
  EXPECT_EQ(lazy->find_at(std::string(80000, 'a'), 0, scratch),
            std::make_optional(std::make_pair(std::size_t{0}, std::size_t{70000})));
  // Programs past 64 KiB, which PCRE2's 8-bit library cannot hold, still match.
  std::string ab;
  for (int i = 0; i < 70000; ++i)
    ab += "ab";
  auto groups = SearchRegex::compile("^(?:ab){70000}$", false, true);
  ASSERT_TRUE(groups.has_value()) << groups.error();
  EXPECT_TRUE(groups->find_at(ab, 0, scratch).has_value());
  EXPECT_FALSE(groups->find_at(ab.substr(2), 0, scratch).has_value());
  // A capture group reports its last repetition under its own number.
  auto last = SearchRegex::compile("x([ab]){70000}(y)", false);
  ASSERT_TRUE(last.has_value()) << last.error();
  const std::string line = "\u00E9x" + std::string(69999, 'a') + "by";
  EXPECT_EQ(last->find_at(line, 0, scratch),
            std::make_optional(std::pair<std::size_t, std::size_t>{2, 70004}));
  EXPECT_EQ(last->group(scratch, 1),
            std::make_optional(std::pair<std::size_t, std::size_t>{70002, 70003}));
  EXPECT_EQ(last->group(scratch, 2),
            std::make_optional(std::pair<std::size_t, std::size_t>{70003, 70004}));
  EXPECT_EQ(regex_replace_all(*last, line, "<$1$2>", scratch), "\u00E9<by>");
  std::string words;
  for (int i = 0; i < 20000; ++i)
    words += (i ? "|w" : "w") + std::to_string(i) + "z";
  auto many = SearchRegex::compile(words, false, true);
  ASSERT_TRUE(many.has_value()) << many.error();
  EXPECT_EQ(many->find_at("x w12345z y", 0, scratch),
            std::make_optional(std::pair<std::size_t, std::size_t>{2, 9}));
  // And the search of a tree takes it: the lines are matched one by one, without the buffer-wide
  // candidate form, which is as large.
  testing::SearchTree t;
  t.write("a.txt", "nothing\nx w7z\n\xFF w19999z w20000z\n");
  auto found = run_search(t.root(), {std::nullopt, words, true, true, false}, {});
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].line_number, 2u);
  EXPECT_EQ((*found)[1].match_start, 4u); // after the U+FFFD that stands for 0xFF

  // A capture group repeated a range of counts that large cannot be written for PCRE2.
  EXPECT_EQ(SearchRegex::compile("(a){1,70000}", false).error(), kLimitText);

  // A repetition count in the billions is refused at once, without building anything.
  for (const char* huge : {"a{4294967295}", "(?:a{1000}){4294967295}", "(?:){4294967295}"}) {
    auto r = SearchRegex::compile(huge, false);
    ASSERT_FALSE(r.has_value()) << huge;
    EXPECT_EQ(r.error(), kLimitText);
  }
}

} // namespace
} // namespace tarn::workspace
