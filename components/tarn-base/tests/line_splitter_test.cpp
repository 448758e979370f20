// Bounded line splitting: lines cut at their limit, every chunking of the same stream alike.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tarn/line_splitter.hpp"

namespace tarn {
namespace {

// Each input is fed to a fresh LineSplitter with limit 8 in several chunk sizes, and every run
// must give the same lines.
TEST(LineSplitter, KeepsTheStartOfLongLines) {
  // Of "123456789" the ninth character is dropped, not carried into another line; a '\r' stays in
  // its line.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a\nbc\r\n\nlast", {"a", "bc\r", "", "last"}},
      {"12345678\n123456789\nxyz", {"12345678", "12345678", "xyz"}},
      {std::string(100, 'z') + "\nq\n", {std::string(8, 'z'), "q"}},
  };
  for (const auto& [in, want] : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, in.size()}) {
      LineSplitter lines(8);
      std::vector<std::string> got;
      for (std::size_t at = 0; at < in.size(); at += step)
        lines.feed(std::string_view(in).substr(at, step),
                   [&](std::string_view l) { got.emplace_back(l); });
      // The callback gets only lines ended by a newline, so an unfinished last one is taken from
      // line().
      if (!lines.line().empty())
        got.push_back(lines.line());
      EXPECT_EQ(got, want) << in << " " << step;
    }
  }
}

} // namespace
} // namespace tarn
