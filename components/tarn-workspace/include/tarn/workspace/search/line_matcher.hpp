// The line matcher of the content searches: one query (a literal or a regular expression, with
// case and whole-word options) turned into the fastest finder that gives the same lines: a
// rare-byte substring finder for plain literals, else the search expression with a required-byte
// or literal-run prefilter, else its multi-line candidate form. `scan` reports every match of a
// whole buffer, line by line (LF ends a line, a CR before it is not part of the line).
#pragma once

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TARN_SEARCH_AVX2 1
#endif

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/ascii.hpp"
#include "tarn/workspace/files/path_guard.hpp"
#include "tarn/workspace/search/content_search.hpp"
#include "tarn/workspace/search/search_regex.hpp"
#include "tarn/workspace/search/search_text.hpp"

namespace tarn::workspace {

// One byte of a needle at its offset, in the one or two forms it may take (its two ASCII cases
// when matching ignores case).
struct NeedleByte {
  std::size_t offset = 0;
  unsigned char a = 0, b = 0;
};

// How rare a needle byte is in source text (lower is rarer); both forms count.
inline int needle_byte_rank(const NeedleByte& n) {
  return std::max(common_byte_rank(n.a), common_byte_rank(n.b));
}

// The needle's two rarest bytes at different offsets (the same one twice for a one-byte needle),
// of two different values where the needle has them: a needle of one repeated byte and a rare
// one is then found by the rare one.
// `forms(i)` gives the byte at offset i.
template <class Forms>
std::pair<NeedleByte, NeedleByte> rarest_pair(std::size_t size, Forms&& forms) {
  std::optional<NeedleByte> first, second;
  for (std::size_t i = 0; i < size; ++i) {
    const NeedleByte n = forms(i);
    if (!first || needle_byte_rank(n) < needle_byte_rank(*first))
      first = n;
  }
  const auto same = [](const NeedleByte& x, const NeedleByte& y) { return x.a == y.a; };
  for (std::size_t i = 0; i < size; ++i) {
    const NeedleByte n = forms(i);
    if (n.offset == first->offset)
      continue;
    const bool better = !second || (same(*second, *first) && !same(n, *first)) ||
                        (same(*second, *first) == same(n, *first) &&
                         needle_byte_rank(n) < needle_byte_rank(*second));
    if (better)
      second = n;
  }
  return {*first, second ? *second : *first};
}

// A finder of one needle that stays linear whatever bytes the needle repeats (Knuth, Morris and
// Pratt), folding ASCII case when asked. The fast finders hand over to it once their checks of
// candidate positions cost more than the text they passed.
class LinearFinder {
public:
  LinearFinder() = default;
  LinearFinder(std::string_view needle, bool fold) : needle_(needle), fold_(fold) {
    if (fold_)
      for (char& c : needle_)
        c = lower(c);
    fail_.assign(needle_.size() + 1, 0);
    std::size_t k = 0;
    for (std::size_t i = 1; i < needle_.size(); ++i) {
      while (k > 0 && needle_[i] != needle_[k])
        k = fail_[k];
      if (needle_[i] == needle_[k])
        ++k;
      fail_[i + 1] = static_cast<std::uint32_t>(k);
    }
  }

  // The first p >= from where the needle stands; npos if none.
  std::size_t find(std::string_view text, std::size_t from) const {
    const std::size_t m = needle_.size();
    if (m == 0)
      return from <= text.size() ? from : std::string_view::npos;
    std::size_t k = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
      const char c = fold_ ? lower(text[i]) : text[i];
      while (k > 0 && c != needle_[k])
        k = fail_[k];
      if (c == needle_[k] && ++k == m)
        return i + 1 - m;
    }
    return std::string_view::npos;
  }

private:
  static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

  std::string needle_;
  std::vector<std::uint32_t> fail_;
  bool fold_ = false;
};

// Needles this long or longer get a linear finder to fall back on; shorter ones cost at most their
// length per candidate.
inline constexpr std::size_t kLinearFallbackFrom = 32;

// Finds the positions where a needle's two chosen bytes stand at their distance, sixteen
// positions at a time: two bytes at once leave far fewer candidates than one alone.
class PairScan {
public:
  PairScan() = default;
  PairScan(NeedleByte first, NeedleByte second) : first_(first), second_(second) {}

  // The first p >= from with p + span <= text.size() where both bytes stand; npos if none.
  std::size_t find(std::string_view text, std::size_t from, std::size_t span) const {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if (span > n || from > n - span)
      return std::string_view::npos;
    const std::size_t last = n - span; // the last position a needle can start at
    std::size_t p = from;
#ifdef TARN_SEARCH_AVX2
    if (has_avx2())
      if (const std::size_t at = find_wide(s, p, last); at != std::string_view::npos)
        return at;
#endif
#ifdef __SSE2__
    const __m128i a1 = _mm_set1_epi8(static_cast<char>(first_.a));
    const __m128i b1 = _mm_set1_epi8(static_cast<char>(first_.b));
    const __m128i a2 = _mm_set1_epi8(static_cast<char>(second_.a));
    const __m128i b2 = _mm_set1_epi8(static_cast<char>(second_.b));
    // Offsets are below `span`, so sixteen starts from p read no further than the text's end.
    for (; last >= 15 && p <= last - 15; p += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p + first_.offset));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p + second_.offset));
      const __m128i hit = _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(x, a1), _mm_cmpeq_epi8(x, b1)),
                                        _mm_or_si128(_mm_cmpeq_epi8(y, a2), _mm_cmpeq_epi8(y, b2)));
      if (const int mask = _mm_movemask_epi8(hit))
        return p + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    for (; p <= last; ++p)
      if (is(s[p + first_.offset], first_) && is(s[p + second_.offset], second_))
        return p;
    return std::string_view::npos;
  }

private:
  static bool is(unsigned char c, const NeedleByte& n) {
    return c == n.a || c == n.b;
  }

#ifdef TARN_SEARCH_AVX2
  static bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
  }

  // Thirty-two starts at a time, where the processor has AVX2: the first hit from `p` on, or
  // npos with `p` left where fewer than thirty-two starts remain.
  __attribute__((target("avx2"))) std::size_t find_wide(const unsigned char* s, std::size_t& p,
                                                        std::size_t last) const {
    const __m256i a1 = _mm256_set1_epi8(static_cast<char>(first_.a));
    const __m256i b1 = _mm256_set1_epi8(static_cast<char>(first_.b));
    const __m256i a2 = _mm256_set1_epi8(static_cast<char>(second_.a));
    const __m256i b2 = _mm256_set1_epi8(static_cast<char>(second_.b));
    for (; last >= 31 && p <= last - 31; p += 32) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + p + first_.offset));
      const __m256i y =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + p + second_.offset));
      const __m256i hit =
          _mm256_and_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x, a1), _mm256_cmpeq_epi8(x, b1)),
                           _mm256_or_si256(_mm256_cmpeq_epi8(y, a2), _mm256_cmpeq_epi8(y, b2)));
      if (const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hit)))
        return p + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    return std::string_view::npos;
  }
#endif

  NeedleByte first_, second_;
};

// Finds a needle by its two chosen bytes, then a compare; `same(at)` compares at a candidate.
// Once the compares cost more than the text passed, the rest is left to `linear`.
template <class Same>
std::size_t find_needle(const PairScan& scan, const LinearFinder* linear, std::size_t size,
                        std::string_view text, std::size_t from, Same&& same) {
  std::size_t spent = 0;
  const std::size_t start = from;
  for (;;) {
    const std::size_t p = scan.find(text, from, size);
    if (p == std::string_view::npos || same(p))
      return p;
    from = p + 1;
    if (linear && (spent += size) > 4 * (from - start) + 4 * size)
      return linear->find(text, from);
  }
}

// A plain case-sensitive finder: the needle's two rarest bytes at their distance, then a compare.
class Substring {
public:
  explicit Substring(std::string needle) : needle_(std::move(needle)) {
    if (needle_.empty())
      return;
    auto [a, b] = rarest_pair(needle_.size(), [&](std::size_t i) {
      const auto c = static_cast<unsigned char>(needle_[i]);
      return NeedleByte{i, c, c};
    });
    scan_ = PairScan(a, b);
    if (needle_.size() >= kLinearFallbackFrom)
      linear_ = std::make_shared<const LinearFinder>(needle_, false);
  }

  std::size_t find(std::string_view text, std::size_t from) const {
    return find_needle(scan_, linear_.get(), needle_.size(), text, from, [&](std::size_t p) {
      return std::memcmp(text.data() + p, needle_.data(), needle_.size()) == 0;
    });
  }

  const std::string& needle() const { return needle_; }

private:
  std::string needle_;
  PairScan scan_;
  std::shared_ptr<const LinearFinder> linear_;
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
    const bool caseless = !q.case_sensitive || re->inline_case_flag();
    m.choose_prefilter(*re, caseless);
    m.choose_needle(q.is_regex ? re->required_run() : q.pattern, caseless);
    m.regex_.emplace(std::move(*re));
    return m;
  }

  // From a literal query, or the run of literals every match of an expression holds: the longest
  // run of its bytes that every match holds as it is (or in the other ASCII case when ignoring
  // case). Bytes of non-ASCII characters and the letters k and s (whose case partners include
  // U+212A and U+017F) break runs when ignoring case. Candidate positions are checked against it
  // before a line is matched.
  void choose_needle(std::string_view pattern, bool caseless) {
    std::size_t best_start = 0, best_len = 0, start = 0;
    for (std::size_t i = 0; i <= pattern.size(); ++i) {
      bool ok = i < pattern.size();
      if (ok && caseless) {
        const auto c = static_cast<unsigned char>(pattern[i]);
        const unsigned char l = c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
        ok = c < 0x80 && l != 'k' && l != 's';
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
    needle_ = std::string(pattern.substr(best_start, best_len));
    needle_fold_ = caseless;
    if (caseless)
      for (char& c : needle_)
        if (c >= 'A' && c <= 'Z')
          c = static_cast<char>(c + ('a' - 'A'));
    auto [a, b] = rarest_pair(needle_.size(), [&](std::size_t i) {
      const auto c = static_cast<unsigned char>(needle_[i]);
      const bool letter = caseless && c >= 'a' && c <= 'z';
      return NeedleByte{i, c, letter ? static_cast<unsigned char>(c - ('a' - 'A')) : c};
    });
    needle_scan_ = PairScan(a, b);
    if (needle_.size() >= kLinearFallbackFrom)
      needle_linear_ = std::make_shared<const LinearFinder>(needle_, caseless);
  }

  bool needle_at(std::string_view text, std::size_t at) const {
    if (at + needle_.size() > text.size())
      return false;
    const char* p = text.data() + at;
    if (!needle_fold_)
      return std::memcmp(p, needle_.data(), needle_.size()) == 0;
    return ascii_iequal(std::string_view(p, needle_.size()), needle_);
  }

  // A byte that every matching line must contain lets the scan find lines with memchr instead of
  // the candidate expression.
  void choose_prefilter(const SearchRegex& re, bool caseless) {
    if (auto bytes = required_byte_pair(re, caseless))
      prefilter_ = bytes;
  }

  // Calls sink(line_start, content_end, line_number, start, end) per match of a valid UTF-8
  // text, in order; the sink returns false to stop.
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
      substring_lines(text, [&](const LineSpan& l, std::size_t first) {
        const std::string_view line = text.substr(l.start, l.content_end - l.start);
        const std::uint64_t n = lines.at(text, l.start);
        for (std::size_t q = first; q != std::string_view::npos; q = substring_->find(line, q + 1))
          if (!sink(l.start, l.content_end, n, q, q + needle.size()))
            return false;
        return true;
      });
      return;
    }
    const auto match_line = [&](const LineSpan& l) {
      bool go_on = true;
      regex_->for_each_match(text.substr(l.start, l.content_end - l.start), scratch,
                             [&](std::size_t s, std::size_t e) {
                               go_on = sink(l.start, l.content_end, lines.at(text, l.start), s, e);
                               return go_on;
                             });
      return go_on;
    };
    if (prefilter_ || !needle_.empty()) {
      prefiltered_lines(text, match_line);
      return;
    }
    std::size_t pos = 0;
    if (!regex_->has_candidate()) {
      for (; pos < text.size(); pos = line_around(text, pos, pos).next)
        if (!match_line(line_around(text, pos, pos)))
          return;
      return;
    }
    while (pos < text.size()) {
      bool limit = false;
      auto s = regex_->find_candidate(text, pos, scratch, limit);
      if (!s) {
        // The engine gave up somewhere ahead: the rest is matched line by line, where a start
        // position that reaches the limit is left out and nothing else.
        while (limit && pos < text.size()) {
          const LineSpan l = line_around(text, pos, pos);
          if (!match_line(l))
            return;
          pos = l.next;
        }
        return;
      }
      const std::size_t at = *s;
      if (at >= text.size() && text.back() == '\n')
        return;
      const LineSpan l = line_around(text, pos, at);
      if (!match_line(l))
        return;
      pos = l.next;
    }
  }

  // Whether scan_bytes has to decode the whole file first: the candidate form reads the whole
  // buffer, and where the query holds U+FFFD or the prefilter one of its bytes, a line may match
  // only once its invalid sequences are replaced.
  bool needs_decoded_file() const {
    const auto holds_replacement = [](std::string_view s) {
      return s.find("\xEF\xBF\xBD") != std::string_view::npos;
    };
    if (substring_)
      return substring_->needle().empty() || holds_replacement(substring_->needle());
    if (!needle_.empty())
      return holds_replacement(needle_);
    if (!prefilter_)
      return true;
    const auto [a, b] = *prefilter_;
    for (unsigned char c : {a, b})
      if (c == 0xEF || c == 0xBF || c == 0xBD)
        return true;
    return false;
  }

  // The matches of a file's bytes as if each invalid UTF-8 sequence had been replaced by U+FFFD
  // first: only the lines that hold a candidate are checked, and decoded when invalid. Calls
  // sink(line_text, line_number, start, end) per match, in order; the sink returns false to
  // stop. `decoded` is scratch space.
  template <class Sink>
  void scan_bytes(std::string_view bytes, SearchRegex::Scratch& scratch, std::string& decoded,
                  Sink&& sink) const {
    if (needs_decoded_file()) {
      std::string_view text = bytes;
      if (!is_valid_utf8(bytes)) {
        decoded.clear();
        append_utf8_lossy(decoded, bytes);
        text = decoded;
      }
      scan(text, scratch,
           [&](std::size_t ls, std::size_t ce, std::uint64_t n, std::size_t s, std::size_t e) {
             return sink(text.substr(ls, ce - ls), n, s, e);
           });
      return;
    }
    LineCounter lines;
    const auto line_text = [&](const LineSpan& l) {
      std::string_view line = bytes.substr(l.start, l.content_end - l.start);
      if (is_valid_utf8(line))
        return line;
      decoded.clear();
      append_utf8_lossy(decoded, line);
      return std::string_view(decoded);
    };
    if (substring_) {
      const std::size_t size = substring_->needle().size();
      substring_lines(bytes, [&](const LineSpan& l, std::size_t first) {
        const std::string_view raw = bytes.substr(l.start, l.content_end - l.start);
        const std::string_view line = line_text(l);
        const std::uint64_t n = lines.at(bytes, l.start);
        // Decoding moves what follows an invalid sequence: the line is searched again.
        for (std::size_t q = line.data() == raw.data() ? first : substring_->find(line, 0);
             q != std::string_view::npos; q = substring_->find(line, q + 1))
          if (!sink(line, n, q, q + size))
            return false;
        return true;
      });
      return;
    }
    prefiltered_lines(bytes, [&](const LineSpan& l) {
      const std::string_view line = line_text(l);
      bool go_on = true;
      regex_->for_each_match(line, scratch, [&](std::size_t s, std::size_t e) {
        go_on = sink(line, lines.at(bytes, l.start), s, e);
        return go_on;
      });
      return go_on;
    });
  }

private:
  static std::size_t next_byte(std::string_view text, std::size_t from, unsigned char c) {
    if (from >= text.size())
      return text.size();
    const void* p = std::memchr(text.data() + from, c, text.size() - from);
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - text.data()) : text.size();
  }

  // Calls on_line(line, first) for each line holding the (non-empty) needle, with the offset of
  // its first occurrence in the line; stops when it returns false.
  template <class OnLine> void substring_lines(std::string_view text, OnLine&& on_line) const {
    const std::size_t size = substring_->needle().size();
    std::size_t pos = 0, floor = 0;
    while (true) {
      const std::size_t p = substring_->find(text, pos);
      if (p == std::string_view::npos)
        return;
      const LineSpan l = line_around(text, floor, p);
      floor = l.start;
      if (p + size <= l.content_end && !on_line(l, p - l.start))
        return;
      pos = floor = l.next;
    }
  }

  // Calls on_line(line) for each line that holds the needle, or else a prefilter byte; stops when
  // it returns false.
  template <class OnLine> void prefiltered_lines(std::string_view text, OnLine&& on_line) const {
    if (!needle_.empty()) {
      std::size_t pos = 0, from = 0;
      while (true) {
        const std::size_t p =
            find_needle(needle_scan_, needle_linear_.get(), needle_.size(), text, from,
                        [&](std::size_t at) { return needle_at(text, at); });
        if (p == std::string_view::npos)
          return;
        const LineSpan l = line_around(text, pos, p);
        if (!on_line(l))
          return;
        pos = from = l.next;
      }
    }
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
      const LineSpan l = line_around(text, pos, at);
      if (!on_line(l))
        return;
      pos = l.next;
    }
  }

  std::optional<Substring> substring_;
  std::optional<SearchRegex> regex_;
  std::optional<std::pair<unsigned char, unsigned char>> prefilter_;
  std::string needle_; // lower-cased when needle_fold_
  bool needle_fold_ = false;
  PairScan needle_scan_;
  std::shared_ptr<const LinearFinder> needle_linear_;
};

} // namespace tarn::workspace
