// Text rules shared by git's output readers: lines cut at line feeds (a carriage return before
// the feed goes with it; a last line without a feed counts; nothing follows a final feed),
// white space is the Unicode White_Space property, numbers are decimal with one optional "+".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::git {

// Calls f(line) for each line of `text`.
template <class F> void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      f(text.substr(start));
      return;
    }
    std::size_t end = nl;
    if (end > start && text[end - 1] == '\r')
      --end;
    f(text.substr(start, end - start));
    start = nl + 1;
  }
}

std::vector<std::string_view> split_lines(std::string_view text);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
// Words between runs of white space.
std::vector<std::string_view> split_white(std::string_view s);
// At most `n` pieces split at `sep`; the last piece keeps the rest.
std::vector<std::string_view> split_n(std::string_view s, char sep, std::size_t n);

// An unsigned decimal no larger than `max`, one leading "+" allowed; nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max = UINT64_MAX);

} // namespace tarn::git
