// The unified-diff applier for a text read in pieces (see patch.hpp). It gives the answers of the
// applier in memory without holding the text: the patched text is a list of runs (lines of the
// text by index, and the lines the hunks built), read from the text again where needed.
//
// A line is compared by its trimmed form (line_key), and a line whose trimmed form is longer
// than every old line's matches none and is never held: only its start up to that length is kept
// while it is read, and what follows must be white space. The first reading validates the text
// and notes where every few lines start, and where the lines of the form of each hunk's first
// old line are; a hunk's expected place and its candidates are then tested by reading just their
// lines. A form too frequent to note is searched by one reading of the list, which maps each line
// to the number of the old line whose form it equals and finds the hunk's numbers with the
// Knuth-Morris-Pratt automaton. Memory is the patch, the index (bounded) and a few buffers.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

#include "patch_hunks.hpp"
#include "tarn/agent/tools/patch.hpp"
#include "tarn/text/unicode.hpp"
#include "tarn/utf8.hpp"

namespace tarn::agent {
namespace {

using detail::Hunk;
using detail::kMaxCandidates;
using detail::kNoOrigin;
using detail::line_key;
using Run = StreamedPatch::Run;
using Kind = StreamedPatchFailure::Kind;

constexpr int kChanged = -1; // the text ended before the lines it had when it was first read

std::unexpected<StreamedPatchFailure> unreadable() {
  return std::unexpected(StreamedPatchFailure{Kind::unreadable, {}, 0});
}

// The text's lines read in order, each one handed over in fragments (the line feed not
// included): `fragment(bytes, last)`, where `last` tells that the line ends with these bytes. A
// line that lies within one buffered piece comes as one fragment; a fragment's bytes stay valid
// until its call returns.
class LineReader {
public:
  LineReader(const TextReader& read, std::size_t chunk, std::uint64_t offset = 0)
      : read_(read), buf_(std::max<std::size_t>(chunk, 1)), offset_(offset) {}

  // Reads on from the line that starts at `offset`.
  void seek(std::uint64_t offset) {
    done_ = false;
    if (offset >= offset_ - len_ && offset < offset_) { // within what is buffered
      at_ = static_cast<std::size_t>(offset - (offset_ - len_));
      return;
    }
    at_ = len_ = 0;
    offset_ = offset;
  }
  // Where the next line starts.
  std::uint64_t position() const { return offset_ - (len_ - at_); }

  // False when the text cannot be read or has no line left.
  template <class F> bool line(F&& fragment) {
    if (done_)
      return false;
    for (;;) {
      if (at_ == len_) {
        auto n = read_(offset_, std::span<char>(buf_.data(), buf_.size()));
        if (!n)
          return false;
        offset_ += *n;
        len_ = *n;
        at_ = 0;
        if (len_ == 0) { // the end: the last line is what followed the last line feed
          done_ = true;
          fragment(std::string_view(), true);
          return true;
        }
      }
      const char* start = buf_.data() + at_;
      if (const void* nl = std::memchr(start, '\n', len_ - at_)) {
        const auto n = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
        at_ += n + 1;
        fragment(std::string_view(start, n), true);
        return true;
      }
      fragment(std::string_view(start, len_ - at_), false);
      at_ = len_;
    }
  }

  bool skip() {
    return line([](std::string_view, bool) {});
  }

  // Bytes read up to here; the whole text once its last line was read.
  std::uint64_t offset() const { return offset_; }
  bool at_end() const { return done_; }

private:
  const TextReader& read_;
  std::vector<char> buf_;
  std::size_t at_ = 0, len_ = 0;
  std::uint64_t offset_ = 0;
  bool done_ = false;
};

// The bytes of one UTF-8 sequence that starts with `lead` (1 for what cannot start one, which
// the validation then refuses).
std::size_t sequence_length(unsigned char lead) {
  return lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// The length of the longest start of `bytes` that does not end inside a sequence.
std::size_t whole_prefix(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(4, n); ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80)
      continue;
    return sequence_length(c) > back ? n - back : n;
  }
  return n;
}

// The trimmed form of a line handed over in fragments, kept only while it can still be at most
// `limit` bytes long: past that, only white space may follow. A sequence cut short counts as text.
class KeyBuilder {
public:
  void start(std::size_t limit, bool lenient) {
    limit_ = limit;
    started_ = !lenient;
    kept_.clear();
    partial_.clear();
    over_ = spoiled_ = false;
  }
  void feed(std::string_view bytes) {
    for (const char c : bytes)
      byte(c);
  }
  // The form, or nothing when it is longer than the limit.
  std::optional<std::string_view> finish() {
    if (!partial_.empty())
      flush_partial();
    if (spoiled_)
      return std::nullopt;
    const std::string_view key = text::trim_white_space_end(kept_);
    if (key.size() > limit_)
      return std::nullopt;
    return key;
  }

private:
  void byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (!partial_.empty()) {
      if ((u & 0xC0) != 0x80) {
        flush_partial();
        byte(c);
        return;
      }
      partial_.push_back(c);
      if (partial_.size() == sequence_length(static_cast<unsigned char>(partial_[0]))) {
        char32_t cp = static_cast<unsigned char>(partial_[0]) & (0x7F >> partial_.size());
        for (std::size_t i = 1; i < partial_.size(); ++i)
          cp = (cp << 6) | (static_cast<unsigned char>(partial_[i]) & 0x3F);
        character(partial_, text::is_white_space(cp));
        partial_.clear();
      }
      return;
    }
    if (u < 0x80 || sequence_length(u) == 1) {
      character(std::string_view(&c, 1), u < 0x80 && text::is_white_space(u));
      return;
    }
    partial_.push_back(c);
  }
  void flush_partial() {
    const std::string cut = std::move(partial_);
    partial_.clear();
    character(cut, false);
  }
  void character(std::string_view bytes, bool white) {
    if (!started_) {
      if (white)
        return;
      started_ = true;
    }
    if (!over_) {
      kept_.append(bytes);
      over_ = kept_.size() > limit_;
    } else if (!white) {
      spoiled_ = true;
    }
  }

  std::size_t limit_ = 0;
  bool started_ = true, over_ = false, spoiled_ = false;
  std::string kept_;
  std::string partial_;
};

// The two trimmed forms of the line being read, each kept up to its limit (longer: none). Valid
// until the next line is read.
class LineKeys {
public:
  LineKeys(std::size_t strict_limit, std::size_t lenient_limit)
      : strict_limit_(strict_limit), lenient_limit_(lenient_limit) {}

  void bytes(std::string_view b, bool last) {
    if (!split_ && last) { // the whole line in one fragment: no copy
      strict_ = line_key(b, false);
      lenient_ = line_key(b, true);
      return;
    }
    if (!split_) {
      split_ = true;
      strict_key_.start(strict_limit_, false);
      lenient_key_.start(lenient_limit_, true);
    }
    strict_key_.feed(b);
    lenient_key_.feed(b);
    if (last) {
      strict_ = strict_key_.finish();
      lenient_ = lenient_key_.finish();
      split_ = false;
    }
  }
  std::optional<std::string_view> key(bool lenient) const { return lenient ? lenient_ : strict_; }

private:
  std::size_t strict_limit_, lenient_limit_;
  KeyBuilder strict_key_, lenient_key_;
  bool split_ = false;
  std::optional<std::string_view> strict_, lenient_;
};

// The patched text while the hunks are applied: runs of the text's lines and lines held here.
class RunList {
public:
  explicit RunList(std::uint64_t pieces) : runs_{Run{true, 0, pieces, {}}} { reindex(); }

  std::uint64_t size() const { return total_; }
  const std::vector<Run>& runs() const { return runs_; }
  std::vector<Run> take() { return std::move(runs_); }

  // The run holding `pos` and the place of `pos` in it.
  std::pair<std::size_t, std::uint64_t> locate(std::uint64_t pos) const {
    const std::size_t k = run_of(pos);
    return {k, pos - starts_[k]};
  }
  std::uint64_t start(std::size_t k) const { return starts_[k]; }
  static std::uint64_t length(const Run& r) { return r.original ? r.end - r.begin : 1; }

  // The line at `pos`, as a run of its own.
  Run line_at(std::uint64_t pos) const {
    const std::size_t k = run_of(pos);
    const Run& r = runs_[k];
    if (!r.original)
      return r;
    const std::uint64_t at = r.begin + (pos - starts_[k]);
    return Run{true, at, at + 1, {}};
  }

  void replace(std::uint64_t pos, std::uint64_t count, std::vector<Run>&& lines) {
    const std::size_t a = split(pos);
    const std::size_t b = split(pos + count);
    runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(a),
                runs_.begin() + static_cast<std::ptrdiff_t>(b));
    runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(a),
                 std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    // Neighbouring runs of consecutive lines of the text become one.
    std::vector<Run> merged;
    merged.reserve(runs_.size());
    for (Run& r : runs_) {
      if (r.original && r.begin == r.end)
        continue;
      if (r.original && !merged.empty() && merged.back().original && merged.back().end == r.begin)
        merged.back().end = r.end;
      else
        merged.push_back(std::move(r));
    }
    runs_ = std::move(merged);
    reindex();
  }

private:
  std::size_t run_of(std::uint64_t pos) const {
    return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), pos) -
                                    starts_.begin()) -
           1;
  }

  // Makes `pos` the start of a run; that run's index (the number of runs at the end).
  std::size_t split(std::uint64_t pos) {
    if (pos >= total_)
      return runs_.size();
    const std::size_t k = run_of(pos);
    const std::uint64_t off = pos - starts_[k];
    if (off == 0)
      return k;
    Run tail{true, runs_[k].begin + off, runs_[k].end, {}};
    runs_[k].end = runs_[k].begin + off;
    runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(k + 1), std::move(tail));
    reindex();
    return k + 1;
  }

  void reindex() {
    starts_.clear();
    total_ = 0;
    for (const Run& r : runs_) {
      starts_.push_back(total_);
      total_ += length(r);
    }
  }

  std::vector<Run> runs_;
  std::vector<std::uint64_t> starts_;
  std::uint64_t total_ = 0;
};

enum class Visit { done, stopped, failed };

// Reads the list from its start, handing every line to the sink: `bytes(fragment, last)` for its
// content, then `end_line()`, which answers whether to go on. With `to_end` the text's lines after
// the last run are read too, up to `pieces`, so that the text is seen whole.
template <class Sink>
Visit visit(const std::vector<Run>& runs, LineReader& reader, Sink& sink, bool to_end = false,
            std::uint64_t pieces = 0) {
  std::uint64_t next = 0; // the text's next unread line
  for (const Run& r : runs) {
    if (!r.original) {
      sink.bytes(r.text, true);
      if (!sink.end_line())
        return Visit::stopped;
      continue;
    }
    for (; next < r.begin; ++next)
      if (!reader.skip())
        return Visit::failed;
    for (; next < r.end; ++next) {
      if (!reader.line([&](std::string_view b, bool last) { sink.bytes(b, last); }))
        return Visit::failed;
      if (!sink.end_line())
        return Visit::stopped;
    }
  }
  if (to_end)
    for (; next < pieces; ++next)
      if (!reader.skip())
        return Visit::failed;
  return Visit::done;
}

struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One hunk's old lines as a pattern of numbers in one comparison mode, and the automaton that
// finds it in the stream of the list's lines.
class Pattern {
public:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  Pattern(const std::vector<std::string>& old_lines, bool lenient) : lenient_(lenient) {
    for (const std::string& line : old_lines) {
      const std::string_view key = line_key(line, lenient);
      auto [it, fresh] =
          ids_.try_emplace(std::string(key), static_cast<std::uint32_t>(ids_.size()));
      ids_of_.push_back(it->second);
      limit_ = std::max(limit_, key.size());
    }
    lengths_.assign(limit_ + 1, false);
    for (const auto& [key, id] : ids_)
      lengths_[key.size()] = true;
    // The automaton's failure links: for each prefix, the longest proper prefix that is also
    // its suffix.
    fail_.assign(ids_of_.size(), 0);
    for (std::size_t i = 1, k = 0; i < ids_of_.size(); ++i) {
      while (k > 0 && ids_of_[i] != ids_of_[k])
        k = fail_[k - 1];
      if (ids_of_[i] == ids_of_[k])
        ++k;
      fail_[i] = k;
    }
  }

  bool lenient() const { return lenient_; }
  std::size_t limit() const { return limit_; }
  std::size_t size() const { return ids_of_.size(); }
  std::uint32_t at(std::size_t j) const { return ids_of_[j]; }

  std::uint32_t id(std::optional<std::string_view> key) const {
    if (!key || key->size() > limit_ || !lengths_[key->size()])
      return kNone;
    const auto it = ids_.find(*key);
    return it == ids_.end() ? kNone : it->second;
  }

  // Takes the next line's number; true when the old lines end at this line.
  bool step(std::uint32_t id) {
    while (state_ > 0 && ids_of_[state_] != id)
      state_ = fail_[state_ - 1];
    if (ids_of_[state_] == id)
      ++state_;
    if (state_ < ids_of_.size())
      return false;
    state_ = fail_[state_ - 1];
    return true;
  }

private:
  bool lenient_;
  std::unordered_map<std::string, std::uint32_t, TransparentHash, std::equal_to<>> ids_;
  std::vector<std::uint32_t> ids_of_;
  std::vector<std::size_t> fail_;
  std::vector<bool> lengths_;
  std::size_t limit_ = 0;
  std::size_t state_ = 0;
};

// Where one hunk can go in one mode: whether its old lines match at the expected position, and
// the first matching positions in list order.
struct Found {
  bool at_expected = false;
  std::vector<std::uint64_t> first;
  bool decided = false;

  // The position the applier in memory chooses: the expected one, or the nearest of the first
  // candidates at or after `lower` (the earlier of two equally near).
  std::optional<std::uint64_t> choice(std::uint64_t expected, std::uint64_t lower) const {
    if (at_expected)
      return expected;
    std::optional<std::uint64_t> best;
    auto distance = [&](std::uint64_t p) { return p > expected ? p - expected : expected - p; };
    for (const std::uint64_t p : first)
      if (p >= lower && (!best || distance(p) < distance(*best)))
        best = p;
    return best;
  }
};

// Reads the list once for one hunk, in both modes at once, and stops as soon as the choice of
// the applier in memory is known.
class HunkSearch {
public:
  HunkSearch(const Hunk& h, std::uint64_t expected, std::uint64_t lower)
      : strict_(h.old_lines, false), lenient_(h.old_lines, true),
        keys_(strict_.limit(), lenient_.limit()), count_(h.old_lines.size()), expected_(expected),
        lower_(lower) {}

  void bytes(std::string_view b, bool last) { keys_.bytes(b, last); }

  bool end_line() {
    const std::uint64_t pos = pos_++;
    if (strict_.step(strict_.id(keys_.key(false))))
      note(strict_found_, pos + 1 - count_);
    if (lenient_.step(lenient_.id(keys_.key(true))))
      note(lenient_found_, pos + 1 - count_);
    // Whether the lines at the expected position matched is known once they are read.
    if (pos + 1 >= expected_ + count_) {
      decide(strict_found_);
      decide(lenient_found_);
    }
    return !(strict_found_.decided &&
             (strict_found_.choice(expected_, lower_) || lenient_found_.decided));
  }

  const Found& found(bool lenient) const { return lenient ? lenient_found_ : strict_found_; }

private:
  void note(Found& f, std::uint64_t start) {
    if (start == expected_)
      f.at_expected = true;
    if (f.first.size() < kMaxCandidates)
      f.first.push_back(start);
  }
  static void decide(Found& f) {
    if (f.at_expected || f.first.size() == kMaxCandidates)
      f.decided = true;
  }

  Pattern strict_, lenient_;
  LineKeys keys_;
  std::uint64_t count_, expected_, lower_;
  std::uint64_t pos_ = 0;
  Found strict_found_, lenient_found_;
};

constexpr std::uint64_t kCheckpointLines = 256;
constexpr std::uint64_t kCheckpointBytes = std::uint64_t{64} << 10;
constexpr std::size_t kMaxIndexed = std::size_t{1}
                                    << 20; // places of first lines, all forms together
constexpr std::size_t kCursorChunk = std::size_t{16} << 10;

// The text's lines that can start a hunk's old lines: for the form of each hunk's first old line
// (in both modes), the lines of that form in order, with where they start. A form met more often
// than the index holds is left out (`overflowed`), and its hunks read the whole list instead.
struct FirstLines {
  struct Where {
    std::uint64_t line, offset;
  };
  struct Entry {
    std::vector<Where> at;
    bool overflowed = false;
  };

  explicit FirstLines(const std::vector<Hunk>& hunks) {
    for (const Hunk& h : hunks) {
      if (h.old_lines.empty())
        continue;
      for (const bool lenient : {false, true}) {
        const std::string_view key = line_key(h.old_lines.front(), lenient);
        if (slot[lenient].try_emplace(std::string(key), entries.size()).second)
          entries.emplace_back();
        limit[lenient] = std::max(limit[lenient], key.size());
      }
    }
  }

  const Entry* find(std::string_view key, bool lenient) const {
    const auto it = slot[lenient].find(key);
    return it == slot[lenient].end() ? nullptr : &entries[it->second];
  }

  void note(std::optional<std::string_view> key, bool lenient, std::uint64_t line,
            std::uint64_t offset) {
    if (!key || key->size() > limit[lenient])
      return;
    const auto it = slot[lenient].find(*key);
    if (it == slot[lenient].end())
      return;
    Entry& e = entries[it->second];
    if (e.overflowed)
      return;
    if (kept == kMaxIndexed) {
      kept -= e.at.size();
      e.at = {};
      e.overflowed = true;
      return;
    }
    e.at.push_back({line, offset});
    ++kept;
  }

  std::unordered_map<std::string, std::size_t, TransparentHash, std::equal_to<>> slot[2];
  std::vector<Entry> entries;
  std::size_t limit[2] = {0, 0};
  std::size_t kept = 0;
};

// What the first reading learns of the text: its size and lines, its line endings, where every
// 256th line (and the first line after every 64 KiB) starts, and the first-line index.
struct Text {
  explicit Text(const std::vector<Hunk>& hunks) : first(hunks) {}

  std::uint64_t size = 0;
  std::uint64_t pieces = 1; // lines: the line feeds plus one
  bool uses_crlf = false;
  bool ends_with_cr = false;
  std::vector<FirstLines::Where> checkpoints;
  FirstLines first;
};

// Reads the whole text once; nothing when it cannot be read or is not UTF-8.
std::optional<Text> scan(const TextReader& read, std::size_t chunk,
                         const std::vector<Hunk>& hunks) {
  Text text(hunks);
  LineReader reader(read, chunk);
  LineKeys keys(text.first.limit[0], text.first.limit[1]);
  std::string carry; // a sequence cut at the end of a fragment
  bool valid = true;
  auto validate = [&](std::string_view rest) {
    if (!carry.empty()) {
      const std::size_t need = sequence_length(static_cast<unsigned char>(carry[0]));
      const std::size_t take = std::min(need - carry.size(), rest.size());
      carry.append(rest.substr(0, take));
      rest.remove_prefix(take);
      if (carry.size() < need)
        return;
      valid = valid && valid_utf8(carry);
      carry.clear();
    }
    const std::size_t whole = whole_prefix(rest);
    valid = valid && valid_utf8(rest.substr(0, whole));
    carry.assign(rest.substr(whole));
  };
  for (std::uint64_t line = 0;; ++line) {
    const std::uint64_t start = reader.position();
    if (line % kCheckpointLines == 0 || start - text.checkpoints.back().offset >= kCheckpointBytes)
      text.checkpoints.push_back({line, start});
    bool ends_with_cr = false;
    const bool ok = reader.line([&](std::string_view b, bool last) {
      validate(b);
      if (!b.empty())
        ends_with_cr = b.back() == '\r';
      keys.bytes(b, last);
    });
    if (!ok || !valid || !carry.empty()) // a line feed never ends a sequence
      return std::nullopt;
    text.first.note(keys.key(false), false, line, start);
    text.first.note(keys.key(true), true, line, start);
    if (reader.at_end()) {
      text.pieces = line + 1;
      text.ends_with_cr = ends_with_cr;
      break;
    }
    text.uses_crlf = text.uses_crlf || ends_with_cr;
  }
  text.size = reader.offset();
  return text;
}

// Reads lines of the list at any position: the text's own lines are found from the nearest
// checkpoint before them.
class ListCursor {
public:
  ListCursor(const TextReader& read, const Text& text) : reader_(read, kCursorChunk), text_(text) {}

  // Puts the reader at the start of the text's line `x`; false when the text cannot be read.
  bool go_to(std::uint64_t x) {
    auto cp =
        std::upper_bound(text_.checkpoints.begin(), text_.checkpoints.end(), x,
                         [](std::uint64_t v, const FirstLines::Where& w) { return v < w.line; });
    --cp;
    reader_.seek(cp->offset);
    for (std::uint64_t l = cp->line; l < x; ++l)
      if (!reader_.skip())
        return false;
    return true;
  }

  // Whether the pattern's lines match the list at `pos`; nothing when the text cannot be read.
  // `first_offset` is where the line at `pos` starts, when known.
  std::optional<bool> matches(const RunList& lines, std::uint64_t pos, const Pattern& p,
                              std::optional<std::uint64_t> first_offset = std::nullopt) {
    if (pos > lines.size() || lines.size() - pos < p.size())
      return false;
    LineKeys keys(p.lenient() ? 0 : p.limit(), p.lenient() ? p.limit() : 0);
    auto [k, off] = lines.locate(pos);
    std::optional<std::uint64_t> next; // the text's line the reader is at
    for (std::size_t j = 0; j < p.size(); ++j) {
      const Run& r = lines.runs()[k];
      if (!r.original) {
        keys.bytes(r.text, true);
      } else {
        const std::uint64_t x = r.begin + off;
        if (next != x) {
          if (j == 0 && first_offset)
            reader_.seek(*first_offset);
          else if (!go_to(x))
            return std::nullopt;
        }
        if (!reader_.line([&](std::string_view b, bool last) { keys.bytes(b, last); }))
          return std::nullopt;
        next = x + 1;
      }
      if (p.id(keys.key(p.lenient())) != p.at(j))
        return false;
      if (++off == RunList::length(r)) {
        ++k;
        off = 0;
      }
    }
    return true;
  }

private:
  LineReader reader_;
  const Text& text_;
};

// The first positions (at most 17), in list order, where the pattern matches, found through the
// first-line index; nothing when the text cannot be read.
std::optional<std::vector<std::uint64_t>> indexed_candidates(const RunList& lines,
                                                             ListCursor& cursor, const Pattern& p,
                                                             const FirstLines::Entry& entry,
                                                             std::string_view first_key) {
  std::vector<std::uint64_t> out;
  auto consider = [&](std::uint64_t pos, std::optional<std::uint64_t> offset) {
    const auto m = cursor.matches(lines, pos, p, offset);
    if (m && *m)
      out.push_back(pos);
    return m.has_value();
  };
  const auto& runs = lines.runs();
  for (std::size_t k = 0; k < runs.size() && out.size() < kMaxCandidates; ++k) {
    const Run& r = runs[k];
    if (!r.original) {
      if (line_key(r.text, p.lenient()) == first_key && !consider(lines.start(k), std::nullopt))
        return std::nullopt;
      continue;
    }
    auto it =
        std::lower_bound(entry.at.begin(), entry.at.end(), r.begin,
                         [](const FirstLines::Where& w, std::uint64_t v) { return w.line < v; });
    for (; it != entry.at.end() && it->line < r.end && out.size() < kMaxCandidates; ++it)
      if (!consider(lines.start(k) + (it->line - r.begin), it->offset))
        return std::nullopt;
  }
  return out;
}

// The patched text handed to the writer in pieces of about `chunk` bytes. The last byte is held
// back until the end, where a carriage return the result must not end with is dropped.
class Output {
public:
  Output(const TextWriter& write, std::size_t chunk)
      : write_(write), chunk_(std::max<std::size_t>(chunk, 2)) {}

  void put(std::string_view bytes) {
    if (code_ != 0)
      return;
    buf_.append(bytes);
    if (buf_.size() >= chunk_) {
      flush(buf_.size() - 1);
      buf_.erase(0, buf_.size() - 1);
    }
  }
  int finish(bool drop_final_cr) {
    if (drop_final_cr && !buf_.empty() && buf_.back() == '\r')
      buf_.pop_back();
    flush(buf_.size());
    return code_;
  }

private:
  void flush(std::size_t n) {
    if (code_ != 0 || n == 0)
      return;
    if (auto ok = write_(std::string_view(buf_.data(), n)); !ok)
      code_ = ok.error() != 0 ? ok.error() : EIO;
  }

  const TextWriter& write_;
  std::size_t chunk_;
  std::string buf_;
  int code_ = 0;
};

struct OutputSink {
  Output& out;
  std::uint64_t total;
  std::uint64_t pos = 0;
  void bytes(std::string_view b, bool) { out.put(b); }
  bool end_line() {
    if (++pos < total)
      out.put("\n");
    return true;
  }
};

} // namespace

std::expected<StreamedPatch, StreamedPatchFailure>
StreamedPatch::plan(const TextReader& read, std::string_view patch, std::size_t chunk) {
  // The patch is read first (its hunks decide what the first reading keeps), but a text that
  // cannot be read is the answer before any fault of the patch.
  auto hunks = detail::parse_patch(patch);
  auto text = scan(read, chunk, hunks ? *hunks : std::vector<Hunk>());
  if (!text)
    return unreadable();
  if (!hunks)
    return std::unexpected(StreamedPatchFailure{Kind::patch, std::move(hunks.error()), 0});

  RunList lines(text->pieces);
  ListCursor cursor(read, *text);
  std::uint64_t lower = 0;
  const std::size_t n = hunks->size();
  for (std::size_t i = 0; i < n; ++i) {
    const Hunk& h = (*hunks)[i];
    std::uint64_t pos = 0;
    if (h.old_lines.empty()) {
      pos = std::min<std::uint64_t>(h.old_start, lines.size());
    } else {
      // A stated line far past any text is kept far enough from the end of the number range.
      const std::uint64_t expected =
          std::min<std::uint64_t>(h.old_start == 0 ? 0 : h.old_start - 1, std::uint64_t{1} << 62);
      std::optional<HunkSearch> whole; // one reading of the whole list, when the index cannot say
      std::optional<std::uint64_t> found;
      for (const bool lenient : {false, true}) {
        const Pattern p(h.old_lines, lenient);
        Found f;
        const auto at_expected = cursor.matches(lines, expected, p);
        if (!at_expected)
          return unreadable();
        f.at_expected = *at_expected;
        const std::string_view first_key = line_key(h.old_lines.front(), lenient);
        const FirstLines::Entry* entry = text->first.find(first_key, lenient);
        if (!f.at_expected && entry && !entry->overflowed) {
          auto first = indexed_candidates(lines, cursor, p, *entry, first_key);
          if (!first)
            return unreadable();
          f.first = std::move(*first);
        } else if (!f.at_expected) {
          if (!whole) {
            whole.emplace(h, expected, lower);
            LineReader reader(read, chunk);
            if (visit(lines.runs(), reader, *whole) == Visit::failed)
              return unreadable();
          }
          f = whole->found(lenient);
        }
        if ((found = f.choice(expected, lower)))
          break;
      }
      if (!found)
        return std::unexpected(StreamedPatchFailure{
            Kind::patch, detail::context_failure(i, n, h.old_lines.front()), 0});
      pos = *found;
    }
    std::vector<Run> built;
    built.reserve(h.new_lines.size());
    for (const detail::NewLine& l : h.new_lines) {
      if (l.origin != kNoOrigin && pos + l.origin < lines.size())
        built.push_back(lines.line_at(pos + l.origin));
      else if (l.origin != kNoOrigin || !text->uses_crlf || l.text.ends_with('\r'))
        built.push_back(Run{false, 0, 0, l.text});
      else
        built.push_back(Run{false, 0, 0, l.text + "\r"});
    }
    const std::uint64_t built_count = built.size();
    lines.replace(pos, h.old_lines.size(), std::move(built));
    lower = pos + built_count;
  }

  StreamedPatch out;
  out.runs_ = lines.take();
  out.hunks_ = n;
  out.size_ = text->size;
  out.pieces_ = text->pieces;
  out.chunk_ = chunk;
  out.drop_final_cr_ = text->uses_crlf && (text->size == 0 || !text->ends_with_cr);
  return out;
}

std::expected<void, StreamedPatchFailure> StreamedPatch::write(const TextReader& read,
                                                               const TextWriter& out) const {
  std::uint64_t total = 0;
  for (const Run& r : runs_)
    total += r.original ? r.end - r.begin : 1;
  Output output(out, chunk_);
  OutputSink sink{output, total};
  LineReader reader(read, chunk_);
  // The text is read to its end: it must be the text the plan was made for.
  if (visit(runs_, reader, sink, true, pieces_) != Visit::done || !reader.at_end() ||
      reader.offset() != size_)
    return unreadable();
  if (const int code = output.finish(drop_final_cr_))
    return std::unexpected(StreamedPatchFailure{Kind::write, {}, code});
  return {};
}

} // namespace tarn::agent
