// find_in_row against ripgrep: the same padded rows written to a file, searched by `rg --json`
// with the same pattern; every submatch byte range must agree. Patterns that can match the empty
// string are left out (the two iterate empty matches differently, a documented difference).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tarn/json/read.hpp"
#include "tarn/process/process.hpp"
#include "tarn/terminal/find.hpp"
#include "tarn/workspace/search/search_regex.hpp"

namespace tarn::terminal {
namespace {

namespace fs = std::filesystem;

using Ranges = std::vector<std::vector<std::pair<std::size_t, std::size_t>>>;

// Gives one list of half-open byte ranges per row. The result is sized up front, so a row that
// ripgrep does not report keeps an empty list and still compares with a search that found nothing.
Ranges ripgrep(const fs::path& file, const std::string& pattern, bool case_insensitive,
               std::size_t rows) {
  // --no-config keeps a user's own ripgrep settings from changing the result, and -e makes the
  // next argument the pattern even when it starts with a dash.
  process::Command c{.program = "rg",
                     .args = {"--json", "--no-config", "-e", pattern, file.string()}};
  // The flag goes in at the front because the argument after -e must stay the pattern.
  if (case_insensitive)
    c.args.insert(c.args.begin(), "-i");
  auto r = process::run(c);
  EXPECT_TRUE(r) << r.error();
  Ranges out(rows);
  std::istringstream lines(r ? r->stdout_bytes : "");
  std::string line;
  while (std::getline(lines, line)) {
    // The JSON stream also carries begin, end and summary messages; only match messages hold
    // ranges.
    auto v = json::parse(line);
    if (!v || (*v)["type"] != "match")
      continue;
    const auto row = (*v)["data"]["line_number"].get<std::size_t>() - 1;
    for (const auto& m : (*v)["data"]["submatches"])
      out[row].emplace_back(m["start"].get<std::size_t>(), m["end"].get<std::size_t>());
  }
  return out;
}

TEST(FindRipgrep, RowsAgreeWithRipgrep) {
  const std::vector<std::string> texts = {
      "a log file with ERROR and error",
      "catalog café Café CAFÉ cafés",
      "naïve résumé Straße STRASSE",
      "日本語のテキスト 日本 x テキスト",
      "한국어 텍스트 한국 and ascii",
      "axb a.b a+b (paren) [br] x*y",
      "été ÉTÉ Été été-été",
      "kelvin K \u212A k long \u017F s bb b",
  };
  std::vector<std::string> rows;
  // Bytes are never fewer than cells by the count below, so taking the longest byte length as a
  // floor keeps width - cells from wrapping below zero.
  std::size_t width = 80;
  for (const auto& t : texts)
    width = std::max(width, t.size());
  const fs::path file =
      fs::temp_directory_path() / ("tarn-find-rg-" + std::to_string(::getpid()) + ".txt");
  {
    // The stream lives in this inner block so that it is flushed and closed before ripgrep opens
    // the file.
    std::ofstream f(file, std::ios::binary);
    for (const auto& t : texts) {
      std::size_t cells = 0;
      for (std::size_t i = 0; i < t.size();) {
        const auto b = static_cast<unsigned char>(t[i]);
        // The lead byte gives the sequence length: "é" starts with 0xC3 and takes two bytes, "日"
        // starts with 0xE6 and takes three.
        const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        cells += len == 3 ? 2 : 1; // the CJK and Hangul here are all wide
        i += len;
      }
      // Padding fills cells, not bytes. The Japanese row has 46 bytes in 32 cells, so at width 80
      // it gets 48 spaces and ends up 94 bytes long.
      rows.push_back(t + std::string(width - cells, ' '));
      f << rows.back() << "\n";
    }
  }
  struct Query {
    std::string query;
    FindOptions options;
  } queries[] = {
      {"log", {}},
      {"log", {.whole_word = true}},
      {"error", {}},
      {"error", {.case_sensitive = true}},
      {"café", {}},
      {"café", {.whole_word = true}},
      {"été", {.whole_word = true}},
      {"straße", {}},
      {"日本", {}},
      {"한국", {.whole_word = true}},
      {"a.b", {}},
      {"a.b", {.regex = true}},
      {"(paren)", {}},
      {"[a-z]+é", {.regex = true}},
      {"\\w+", {.regex = true}},
      {"x|y", {.regex = true, .whole_word = true}},
      {"\\p{Han}+", {.regex = true}},
      // Classes folded before they are negated, set operations, ASCII mode, spaced counts.
      {"[[:^alpha:]]+", {.regex = true}},
      {"[^[:^alpha:]]+", {.regex = true}},
      {"[\\w--\\d]+", {.regex = true}},
      {"[a-z&&[^aeiou]]+", {.regex = true}},
      {"(?-u)\\w+", {.regex = true}},
      {"b{ 1 }", {.case_sensitive = true, .regex = true}},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q.query);
    auto re = compile_query(q.query, q.options);
    ASSERT_TRUE(re);
    // A plain query is escaped, so "a.b" must not match "axb" and "(paren)" is not read as a
    // group.
    std::string pattern = q.options.regex ? q.query : workspace::regex_escape(q.query);
    if (q.options.whole_word)
      pattern = "\\b" + pattern + "\\b";
    const Ranges expected = ripgrep(file, pattern, !q.options.case_sensitive, rows.size());
    workspace::SearchRegex::Scratch scratch;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::vector<FindMatch> got;
      find_in_row(*re, scratch, rows[i], static_cast<std::int32_t>(i), got);
      std::vector<std::pair<std::size_t, std::size_t>> ranges;
      // end_col is inclusive while ripgrep's end is exclusive: "log" in the first row is columns 2
      // to 4 here and 2 to 5 there.
      for (const auto& m : got)
        ranges.emplace_back(m.start_col, m.end_col + 1u);
      EXPECT_EQ(ranges, expected[i]) << "row " << i;
    }
  }
  fs::remove(file);
}

} // namespace
} // namespace tarn::terminal
