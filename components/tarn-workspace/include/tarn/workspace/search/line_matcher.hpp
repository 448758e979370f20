// The line matcher of the content searches: one query (a literal or a regular expression, with
// case and whole-word options) turned into the fastest finder that gives the same lines: a
// rare-byte substring finder for plain literals, else the search expression with a required-byte
// or literal-run prefilter, else its multi-line candidate form. `scan` reports every match of a
// whole buffer, line by line (LF ends a line, a CR before it is not part of the line).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarn/workspace/files/path_guard.hpp"
#include "tarn/workspace/search/content_search.hpp"
#include "tarn/workspace/search/search_regex.hpp"

namespace tarn::workspace {

// A plain case-sensitive finder: memchr on the needle's rarest byte, then a compare.
class Substring {
public:
  explicit Substring(std::string needle) : needle_(std::move(needle)) {
    int best = std::numeric_limits<int>::max();
    for (std::size_t i = 0; i < needle_.size(); ++i) {
      int r = common_byte_rank(static_cast<unsigned char>(needle_[i]));
      if (r < best) {
        best = r;
        rare_ = i;
      }
    }
  }

  std::size_t find(std::string_view text, std::size_t from) const {
    const std::size_t n = needle_.size();
    if (from + n > text.size())
      return std::string_view::npos;
    const char rare = needle_[rare_];
    const char* base = text.data();
    const char* p = base + from + rare_;
    const char* last = base + text.size() - n + rare_; // last position the rare byte can be at
    while (p <= last) {
      const void* hit = std::memchr(p, rare, static_cast<std::size_t>(last - p) + 1);
      if (!hit)
        return std::string_view::npos;
      const char* h = static_cast<const char*>(hit);
      const char* start = h - rare_;
      if (std::memcmp(start, needle_.data(), n) == 0)
        return static_cast<std::size_t>(start - base);
      p = h + 1;
    }
    return std::string_view::npos;
  }

  const std::string& needle() const { return needle_; }

private:
  std::string needle_;
  std::size_t rare_ = 0;
};

struct LineSpan {
  std::size_t start;       // first byte of the line
  std::size_t content_end; // end of the line text (before "\r\n" or "\n")
  std::size_t next;        // first byte after the line ending
};

inline LineSpan line_around(std::string_view text, std::size_t floor, std::size_t pos) {
  std::size_t ls = floor;
  if (pos > floor) {
    const void* nl = ::memrchr(text.data() + floor, '\n', pos - floor);
    if (nl)
      ls = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
  }
  std::size_t le = text.size();
  if (pos < text.size())
    if (const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos))
      le = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
  std::size_t ce = le;
  if (le < text.size() && le > ls && text[le - 1] == '\r')
    --ce;
  return {ls, ce, le + 1};
}

// Counts line numbers forward as the scan moves on.
class LineCounter {
public:
  std::uint64_t at(std::string_view text, std::size_t line_start) {
    const char* p = text.data() + pos_;
    const char* end = text.data() + line_start;
    while (p < end) {
      const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      if (!nl)
        break;
      ++line_;
      p = static_cast<const char*>(nl) + 1;
    }
    pos_ = line_start;
    return line_;
  }

private:
  std::size_t pos_ = 0;
  std::uint64_t line_ = 1;
};

class LineMatcher {
public:
  static std::expected<LineMatcher, WorkspaceError> build(const SearchQuery& q) {
    LineMatcher m;
    if (q.case_sensitive && !q.is_regex && !q.whole_word) {
      m.substring_.emplace(q.pattern);
      return m;
    }
    std::string text = q.is_regex ? q.pattern : regex_escape(q.pattern);
    if (q.whole_word)
      text = "\\b" + text + "\\b";
    auto re = SearchRegex::compile(text, !q.case_sensitive, true);
    if (!re)
      return std::unexpected(WorkspaceError::regex(re.error()));
    m.choose_prefilter(*re, !q.case_sensitive || re->inline_case_flag());
    if (!q.is_regex)
      m.choose_needle(q.pattern, !q.case_sensitive);
    m.regex_.emplace(std::move(*re));
    return m;
  }

  // For a literal query: the longest run of its bytes that every match holds as it is (or in
  // the other ASCII case when ignoring case). Bytes of non-ASCII characters and the letters k, s
  // and i (whose case partners are not ASCII) break runs when ignoring case. Candidate positions
  // are checked against it before a line is matched.
  void choose_needle(std::string_view pattern, bool caseless) {
    std::size_t best_start = 0, best_len = 0, start = 0;
    for (std::size_t i = 0; i <= pattern.size(); ++i) {
      bool ok = i < pattern.size();
      if (ok && caseless) {
        unsigned char c = static_cast<unsigned char>(pattern[i]);
        unsigned char l = static_cast<unsigned char>(std::tolower(c));
        ok = c < 0x80 && l != 'k' && l != 's' && l != 'i';
      }
      if (!ok) {
        if (i - start > best_len) {
          best_len = i - start;
          best_start = start;
        }
        start = i + 1;
      }
    }
    if (best_len < 2)
      return;
    std::string needle(pattern.substr(best_start, best_len));
    int best = std::numeric_limits<int>::max();
    std::size_t off = 0;
    for (std::size_t i = 0; i < needle.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(needle[i]);
      if (caseless)
        c = static_cast<unsigned char>(std::tolower(c));
      int r = std::max(common_byte_rank(c),
                       common_byte_rank(static_cast<unsigned char>(std::toupper(c))));
      if (r < best) {
        best = r;
        off = i;
      }
    }
    unsigned char a = static_cast<unsigned char>(needle[off]), b = a;
    if (caseless && std::isalpha(a)) {
      a = static_cast<unsigned char>(std::tolower(a));
      b = static_cast<unsigned char>(std::toupper(a));
    }
    if (caseless)
      for (char& c : needle)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    prefilter_ = std::make_pair(a, b);
    needle_ = std::move(needle);
    needle_offset_ = off;
    needle_fold_ = caseless;
  }

  bool needle_at(std::string_view text, std::size_t at) const {
    if (at < needle_offset_ || at - needle_offset_ + needle_.size() > text.size())
      return false;
    const char* p = text.data() + at - needle_offset_;
    if (!needle_fold_)
      return std::memcmp(p, needle_.data(), needle_.size()) == 0;
    for (std::size_t i = 0; i < needle_.size(); ++i)
      if (static_cast<char>(std::tolower(static_cast<unsigned char>(p[i]))) != needle_[i])
        return false;
    return true;
  }

  // A byte that every matching line must contain lets the scan find lines with memchr instead of
  // the candidate expression.
  void choose_prefilter(const SearchRegex& re, bool caseless) {
    if (auto bytes = required_byte_pair(re, caseless))
      prefilter_ = bytes;
  }

  // Calls sink(line_start, content_end, line_number, start, end) per match, in order; the sink
  // returns false to stop.
  template <class Sink>
  void scan(std::string_view text, SearchRegex::Scratch& scratch, Sink&& sink) const {
    LineCounter lines;
    if (substring_) {
      const std::string& needle = substring_->needle();
      if (needle.find('\n') != std::string::npos)
        return;
      if (needle.empty()) {
        for (std::size_t pos = 0; pos < text.size();) {
          LineSpan l = line_around(text, pos, pos);
          std::uint64_t n = lines.at(text, l.start);
          for (std::size_t off = 0; off <= l.content_end - l.start; ++off)
            if (!sink(l.start, l.content_end, n, off, off))
              return;
          pos = l.next;
        }
        return;
      }
      std::size_t pos = 0, floor = 0;
      while (true) {
        std::size_t p = substring_->find(text, pos);
        if (p == std::string_view::npos)
          return;
        LineSpan l = line_around(text, floor, p);
        floor = l.start;
        if (p + needle.size() > l.content_end) {
          pos = floor = l.next;
          continue;
        }
        if (!sink(l.start, l.content_end, lines.at(text, l.start), p - l.start,
                  p - l.start + needle.size()))
          return;
        pos = p + 1;
      }
    }
    if (prefilter_) {
      scan_prefiltered(text, scratch, lines, sink);
      return;
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
      bool limit = false;
      auto s = regex_->find_candidate(text, pos, scratch, limit);
      if (!s) {
        // The engine gave up somewhere ahead: the rest is matched line by line, where a start
        // position that reaches the limit is left out and nothing else.
        if (limit)
          scan_each_line(text, pos, scratch, lines, sink);
        return;
      }
      const std::size_t at = *s;
      if (at >= text.size() && text.back() == '\n')
        return;
      LineSpan l = line_around(text, pos, at);
      std::uint64_t n = lines.at(text, l.start);
      bool go_on = true;
      regex_->for_each_match(text.substr(l.start, l.content_end - l.start), scratch,
                             [&](std::size_t a, std::size_t b) {
                               go_on = sink(l.start, l.content_end, n, a, b);
                               return go_on;
                             });
      if (!go_on)
        return;
      pos = l.next;
    }
  }

private:
  static std::size_t next_byte(std::string_view text, std::size_t from, unsigned char c) {
    if (from >= text.size())
      return text.size();
    const void* p = std::memchr(text.data() + from, c, text.size() - from);
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - text.data()) : text.size();
  }

  template <class Sink>
  void scan_each_line(std::string_view text, std::size_t pos, SearchRegex::Scratch& scratch,
                      LineCounter& lines, Sink& sink) const {
    while (pos < text.size()) {
      const LineSpan l = line_around(text, pos, pos);
      bool go_on = true;
      regex_->for_each_match(text.substr(l.start, l.content_end - l.start), scratch,
                             [&](std::size_t s, std::size_t e) {
                               go_on = sink(l.start, l.content_end, lines.at(text, l.start), s, e);
                               return go_on;
                             });
      if (!go_on)
        return;
      pos = l.next;
    }
  }

  template <class Sink>
  void scan_prefiltered(std::string_view text, SearchRegex::Scratch& scratch, LineCounter& lines,
                        Sink& sink) const {
    const auto [a, b] = *prefilter_;
    std::size_t pos = 0, na = next_byte(text, 0, a), nb = a == b ? na : next_byte(text, 0, b);
    while (pos < text.size()) {
      if (na < pos)
        na = next_byte(text, pos, a);
      if (nb < pos)
        nb = a == b ? na : next_byte(text, pos, b);
      std::size_t at = std::min(na, nb);
      if (at >= text.size())
        return;
      if (!needle_.empty() && !needle_at(text, at)) {
        if (na == at)
          na = next_byte(text, at + 1, a);
        if (nb == at)
          nb = a == b ? na : next_byte(text, at + 1, b);
        continue;
      }
      LineSpan l = line_around(text, pos, at);
      bool go_on = true;
      std::uint64_t n = 0;
      bool numbered = false;
      regex_->for_each_match(text.substr(l.start, l.content_end - l.start), scratch,
                             [&](std::size_t s, std::size_t e) {
                               if (!numbered) {
                                 n = lines.at(text, l.start);
                                 numbered = true;
                               }
                               go_on = sink(l.start, l.content_end, n, s, e);
                               return go_on;
                             });
      if (!go_on)
        return;
      pos = l.next;
    }
  }

  std::optional<Substring> substring_;
  std::optional<SearchRegex> regex_;
  std::optional<std::pair<unsigned char, unsigned char>> prefilter_;
  std::string needle_; // lower-cased when needle_fold_
  std::size_t needle_offset_ = 0;
  bool needle_fold_ = false;
};

} // namespace tarn::workspace
