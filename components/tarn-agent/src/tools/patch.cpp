// The unified-diff applier behind "apply_patch".
#include "tarn/agent/tools/patch.hpp"
#include "patch_hunks.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <optional>

#include "tarn/huge_pages.hpp"
#include "tarn/json/take_chars.hpp"
#include "tarn/text/unicode.hpp"

namespace tarn::agent {

using detail::Hunk;
using detail::kMaxCandidates;
using detail::kNoOrigin;
using detail::line_key;
using detail::NewLine;

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// An unsigned decimal of ASCII digits at `s[i]`; 1 when it does not fit 64 bits.
std::optional<std::uint64_t> read_number(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  std::uint64_t v = 0;
  bool overflow = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    const std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      overflow = true;
    v = v * 10 + d;
    ++i;
  }
  if (i == start)
    return std::nullopt;
  return overflow ? 1 : v;
}

// "@@ -<start>[,<count>] +<start>[,<count>] @@", anything after.
std::optional<Hunk> parse_header(std::string_view s) {
  if (!s.starts_with("@@ -"))
    return std::nullopt;
  Hunk h;
  std::size_t i = 4;
  auto start = read_number(s, i);
  if (!start)
    return std::nullopt;
  h.old_start = *start;
  if (i < s.size() && s[i] == ',') {
    ++i;
    auto count = read_number(s, i);
    if (!count)
      return std::nullopt;
    h.old_count = *count;
  }
  if (s.substr(i, 2) != " +")
    return std::nullopt;
  i += 2;
  if (!read_number(s, i))
    return std::nullopt;
  if (i < s.size() && s[i] == ',') {
    ++i;
    auto count = read_number(s, i);
    if (!count)
      return std::nullopt;
    h.new_count = *count;
  }
  if (s.substr(i, 3) != " @@")
    return std::nullopt;
  return h;
}

// A printable ASCII byte: neither white space nor part of a multi-byte character.
bool plain_ascii(char c) {
  return c > 0x20 && c < 0x7F;
}

std::string_view trim_end(std::string_view s) {
  if (!s.empty() && plain_ascii(s.back()))
    return s;
  return text::trim_white_space_end(s);
}

std::string_view trim(std::string_view s) {
  if (!s.empty() && plain_ascii(s.front()) && plain_ascii(s.back()))
    return s;
  return text::trim_white_space(s);
}

// The file's lines while hunks are applied: a sequence of runs, each either original lines (a
// range of the file's own lines) or lines a hunk built. The original lines are kept as the offsets
// of their first bytes in the text (`Off` wide enough for the text), so a large file costs one
// small array rather than a view per line. The search finds the positions whose first line can
// match through an index of the original lines by their trimmed form, built on first use; it
// gives the same positions, in the same order, as testing every position.
template <class Off> class LineList {
public:
  explicit LineList(std::string_view text) : text_(text) {
    const std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    begin_.reserve(n + 1);
    begin_.push_back(0);
    for (const char *p = text.data(), *e = text.data() + text.size();;) {
      const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(e - p));
      if (!nl)
        break;
      p = static_cast<const char*>(nl) + 1;
      begin_.push_back(static_cast<Off>(p - text.data()));
    }
    // The end of the last piece, as if a line feed followed it.
    begin_.push_back(static_cast<Off>(text.size() + 1));
    runs_.push_back({true, 0, original_count(), {}});
    reindex();
  }

  std::size_t size() const { return total_; }
  std::string_view operator[](std::size_t i) const {
    const std::size_t k = run_of(i);
    const Run& r = runs_[k];
    const std::size_t off = i - starts_[k];
    return r.original ? original(r.begin + off) : r.lines[off];
  }

  void replace(std::size_t pos, std::size_t count, std::vector<std::string_view>&& lines) {
    const std::size_t a = split(pos);
    const std::size_t b = split(pos + count);
    runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(a),
                runs_.begin() + static_cast<std::ptrdiff_t>(b));
    if (!lines.empty())
      runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(a),
                   Run{false, 0, 0, std::move(lines)});
    reindex();
  }

  // Calls `visit(pos)`, in increasing order, for every position whose line has the trimmed form
  // `key`, until `visit` returns false.
  template <class F> void for_each_candidate(std::string_view key, bool lenient, F&& visit) {
    const Index& index = index_for(lenient);
    // The original lines of the key's bucket, in file order; the chain also holds lines of
    // other keys that share the bucket, which the key test passes over.
    const std::size_t bucket = std::hash<std::string_view>{}(key)&index.mask;
    Off p = index.head[bucket];
    for (std::size_t k = 0; k < runs_.size(); ++k) {
      const Run& r = runs_[k];
      if (r.original) {
        while (p != kNone && p < r.begin)
          p = index.next[p];
        for (; p != kNone && p < r.end; p = index.next[p])
          if (line_key(original(p), lenient) == key && !visit(starts_[k] + (p - r.begin)))
            return;
      } else {
        for (std::size_t off = 0; off < r.lines.size(); ++off)
          if (line_key(r.lines[off], lenient) == key && !visit(starts_[k] + off))
            return;
      }
    }
  }

  // The pieces joined with line feeds; a run of original lines is one stretch of the text.
  std::string join() const {
    std::size_t bytes = 0;
    for (const Run& r : runs_) {
      if (r.original) {
        bytes += begin_[r.end] - begin_[r.begin];
      } else {
        for (std::string_view l : r.lines)
          bytes += l.size() + 1;
      }
    }
    std::string out;
    if (bytes == 0)
      return out;
    --bytes; // no line feed after the last piece
    reserve_huge(out, bytes);
    out.resize_and_overwrite(bytes, [&](char* d, std::size_t) {
      char* at = d;
      const char* const end = d + bytes;
      auto put = [&](const char* s, std::size_t n) {
        std::memcpy(at, s, n);
        at += n;
        if (at != end)
          *at++ = '\n';
      };
      for (const Run& r : runs_) {
        if (r.original) {
          if (r.end > r.begin)
            put(text_.data() + begin_[r.begin], begin_[r.end] - begin_[r.begin] - 1);
        } else {
          for (std::string_view l : r.lines)
            put(l.data(), l.size());
        }
      }
      return bytes;
    });
    return out;
  }

private:
  static constexpr Off kNone = std::numeric_limits<Off>::max();

  struct Run {
    bool original;
    std::size_t begin, end;              // original: the file's lines [begin, end)
    std::vector<std::string_view> lines; // built
  };
  // Chained buckets of the original lines by the hash of their trimmed form: `head` gives a
  // bucket's first line, `next` the following line of the same bucket, both in file order.
  struct Index {
    std::size_t mask = 0;
    std::vector<Off, HugePageAllocator<Off>> head;
    std::vector<Off, HugePageAllocator<Off>> next;
  };

  std::size_t original_count() const { return begin_.size() - 1; }
  std::string_view original(std::size_t i) const {
    return text_.substr(begin_[i], begin_[i + 1] - begin_[i] - 1);
  }

  std::size_t run_of(std::size_t i) const {
    return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), i) -
                                    starts_.begin()) -
           1;
  }

  // Makes `pos` the start of a run; gives that run's index (the count of runs at the end).
  std::size_t split(std::size_t pos) {
    if (pos >= total_)
      return runs_.size();
    const std::size_t k = run_of(pos);
    const std::size_t off = pos - starts_[k];
    if (off == 0)
      return k;
    Run& r = runs_[k];
    Run tail;
    if (r.original) {
      tail = Run{true, r.begin + off, r.end, {}};
      r.end = r.begin + off;
    } else {
      tail = Run{false, 0, 0,
                 std::vector<std::string_view>(r.lines.begin() + static_cast<std::ptrdiff_t>(off),
                                               r.lines.end())};
      r.lines.resize(off);
    }
    runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(k + 1), std::move(tail));
    reindex();
    return k + 1;
  }

  void reindex() {
    starts_.clear();
    total_ = 0;
    for (const Run& r : runs_) {
      starts_.push_back(total_);
      total_ += r.original ? r.end - r.begin : r.lines.size();
    }
  }

  const Index& index_for(bool lenient) {
    auto& index = index_[lenient ? 1 : 0];
    if (!index) {
      const std::size_t n = original_count();
      index.emplace();
      index->mask = std::bit_ceil(n) - 1;
      index->head.assign(index->mask + 1, kNone);
      index->next.resize(n);
      // Backwards, so that each bucket's chain ends up in file order.
      for (std::size_t i = n; i-- > 0;) {
        Off& head =
            index
                ->head[std::hash<std::string_view>{}(line_key(original(i), lenient)) & index->mask];
        index->next[i] = head;
        head = static_cast<Off>(i);
      }
    }
    return *index;
  }

  std::string_view text_;
  std::vector<Off, HugePageAllocator<Off>>
      begin_; // first byte of each original line, then the end of the last + 1
  std::vector<Run> runs_;
  std::vector<std::size_t> starts_;
  std::size_t total_ = 0;
  std::optional<Index> index_[2];
};

template <class Lines>
bool match_at(const Lines& lines, std::size_t pos, const std::vector<std::string>& old_lines,
              bool lenient) {
  if (pos + old_lines.size() > lines.size())
    return false;
  for (std::size_t j = 0; j < old_lines.size(); ++j) {
    const std::string_view a = old_lines[j];
    const std::string_view b = lines[pos + j];
    if (a == b)
      continue;
    if (lenient ? trim(a) != trim(b) : trim_end(a) != trim_end(b))
      return false;
  }
  return true;
}

std::string quoted_start(std::string_view line) {
  return "\"" + json::take_chars(line, 80) + "\"";
}

} // namespace

namespace detail {

std::string_view line_key(std::string_view line, bool lenient) {
  return lenient ? trim(line) : trim_end(line);
}

std::expected<std::vector<Hunk>, std::string> parse_patch(std::string_view patch) {
  std::vector<Hunk> hunks;
  std::optional<Hunk> open;
  for (std::string_view piece : split_lines(patch)) {
    if (auto header = parse_header(piece)) {
      if (open)
        hunks.push_back(std::move(*open));
      open = std::move(*header);
      continue;
    }
    if (!open)
      continue;
    Hunk& h = *open;
    if (piece.empty()) {
      h.new_lines.push_back({std::string(), h.old_lines.size()});
      h.old_lines.emplace_back();
      continue;
    }
    if (piece[0] == '\\')
      continue;
    if ((piece.starts_with("---") || piece.starts_with("+++") || piece.starts_with("diff ")) &&
        h.old_lines.size() >= h.old_count && h.new_lines.size() >= h.new_count) {
      hunks.push_back(std::move(h));
      open.reset();
      continue;
    }
    const std::string rest(piece.substr(1));
    switch (piece[0]) {
    case ' ':
      h.new_lines.push_back({rest, h.old_lines.size()});
      h.old_lines.push_back(rest);
      break;
    case '-':
      h.old_lines.push_back(rest);
      break;
    case '+':
      h.new_lines.push_back({rest, kNoOrigin});
      break;
    default:
      return std::unexpected("dòng lạ trong hunk (không bắt đầu bằng space/+/-): " +
                             quoted_start(piece));
    }
  }
  if (open)
    hunks.push_back(std::move(*open));
  if (hunks.empty())
    return std::unexpected(std::string("không thấy @@ hunk nào — patch phải là unified diff (@@ "
                                       "-l,c +l,c @@ với dòng space/+/-)"));
  // A patch ending in "\n" leaves a blank context line behind its last line.
  for (Hunk& h : hunks)
    while (!h.old_lines.empty() && !h.new_lines.empty() && h.old_lines.back().empty() &&
           h.new_lines.back().text.empty() && h.old_lines.size() >= h.new_lines.size()) {
      h.old_lines.pop_back();
      h.new_lines.pop_back();
    }
  return hunks;
}

std::string context_failure(std::size_t i, std::size_t n, std::string_view first_old_line) {
  return "hunk " + std::to_string(i + 1) + "/" + std::to_string(n) +
         ": context không khớp file hiện tại (bắt đầu " + quoted_start(first_old_line) +
         ") — file đã đổi? đọc lại file rồi vá lại, hoặc dùng apply_edit ghi cả nội dung";
}

} // namespace detail

bool lines_match_at(const std::vector<std::string_view>& lines, std::size_t pos,
                    const std::vector<std::string>& old_lines, bool lenient) {
  return match_at(lines, pos, old_lines, lenient);
}

namespace {

template <class Off>
std::expected<PatchedText, std::string> apply_hunks(std::string_view text,
                                                    std::vector<Hunk>* hunks) {
  const bool uses_crlf = text.find("\r\n") != std::string_view::npos;
  LineList<Off> lines(text);
  std::deque<std::string> added; // storage of the added lines the list points at
  std::size_t lower = 0;
  const std::size_t n = hunks->size();

  for (std::size_t i = 0; i < n; ++i) {
    const Hunk& h = (*hunks)[i];
    std::size_t pos = 0;
    if (h.old_lines.empty()) {
      pos = static_cast<std::size_t>(std::min<std::uint64_t>(h.old_start, lines.size()));
    } else {
      const std::uint64_t expected64 = h.old_start == 0 ? 0 : h.old_start - 1;
      const std::size_t expected = static_cast<std::size_t>(
          std::min<std::uint64_t>(expected64, std::numeric_limits<std::size_t>::max() / 2));
      std::optional<std::size_t> found;
      for (bool lenient : {false, true}) {
        if (match_at(lines, expected, h.old_lines, lenient)) {
          found = expected;
          break;
        }
        // The first matching positions of the whole list, in file order, are the candidates.
        std::size_t seen = 0;
        lines.for_each_candidate(
            line_key(h.old_lines.front(), lenient), lenient, [&](std::size_t p) {
              if (!match_at(lines, p, h.old_lines, lenient))
                return true;
              ++seen;
              if (p >= lower) {
                const std::size_t d = p > expected ? p - expected : expected - p;
                if (!found || d < (*found > expected ? *found - expected : expected - *found))
                  found = p;
              }
              return seen < kMaxCandidates;
            });
        if (found)
          break;
      }
      if (!found)
        return std::unexpected(detail::context_failure(i, n, h.old_lines.front()));
      pos = *found;
    }
    std::vector<std::string_view> built;
    built.reserve(h.new_lines.size());
    for (const NewLine& l : h.new_lines) {
      if (l.origin != kNoOrigin) {
        const std::uint64_t at = pos + l.origin;
        built.push_back(at < lines.size() ? lines[static_cast<std::size_t>(at)]
                                          : std::string_view(l.text));
      } else if (!uses_crlf || l.text.ends_with('\r')) {
        built.push_back(l.text);
      } else {
        added.push_back(l.text + "\r");
        built.push_back(added.back());
      }
    }
    const std::size_t built_count = built.size();
    lines.replace(pos, h.old_lines.size(), std::move(built));
    lower = pos + built_count;
  }

  std::string out = lines.join();
  if (uses_crlf && out.ends_with('\r') && (text.empty() || !text.ends_with('\r')))
    out.pop_back();
  return PatchedText{std::move(out), n};
}

} // namespace

std::expected<PatchedText, std::string> apply_unified_diff(std::string_view text,
                                                           std::string_view patch) {
  auto hunks = detail::parse_patch(patch);
  if (!hunks)
    return std::unexpected(std::move(hunks.error()));
  // Line offsets of 32 bits cover every text below 4 GiB (the line count and the "no line"
  // mark included).
  if (text.size() < std::numeric_limits<std::uint32_t>::max() - 1)
    return apply_hunks<std::uint32_t>(text, &*hunks);
  return apply_hunks<std::uint64_t>(text, &*hunks);
}

} // namespace tarn::agent
